/*
 * Explains an automation's recent runs by replaying it through a Rehearser over the history
 * window. whyNot gathers every trigger time from every trigger, tries the conditions in order at
 * each time, and counts the first one that fails. It then picks one verdict, in this priority:
 * off, unknown (no times and some triggers the replay could not handle), never triggered, ran,
 * blocked. describeTrigger and describeCondition turn the triggers or the worst condition into
 * words, together with an entity's state at the moment in question. Every sentence is built in
 * four languages through pick, and the chosen one goes through base::KoParticles at the end.
 */
#include "habit/why.h"

#include <chrono>
#include <optional>

#include "base/lang.h"

namespace tarvel::habit {

namespace {

// A value that is not an object is read as an empty one, so the Find calls that follow find
// nothing instead of working on an array or a scalar; the static gives the returned reference a
// lifetime beyond the call.
const base::Json& objectOf(const base::Json& j) {
  static const base::Json empty = base::Json::Object();
  return j.is_object() ? j : empty;
}

// A missing key and a non-string value both give "".
std::string textAt(const base::Json& j, std::string_view key) {
  const base::Json* v = j.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// For {"a", "b", "c"} and "/" this gives "a/b/c"; an empty list gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Picks one of four texts by language index (0 zh, 1 en, 2 ja, 3 ko).
std::string pick(int li, std::string zh, std::string en, std::string ja, std::string ko) {
  // Every index other than 0, 2 and 3, including ones out of range, falls to English.
  switch (li) {
    case 0: return zh;
    case 2: return ja;
    case 3: return ko;
    default: return en;
  }
}

// The English and Korean notes start with a space because they are appended straight after a name;
// the Chinese and Japanese ones use full-width brackets that need none.
std::string noRecords(int li) {
  return pick(li, "（没有记录：离线或改名了？）", " (no records: offline or renamed?)", "（記録なし：オフラインか名前の変更？）",
              " (기록 없음: 오프라인이거나 이름이 바뀌었나요?)");
}

// The first entity's state at t, or the no-records note; "" without entities.
std::string stateSuffix(const std::vector<std::string>& ids, int li, const Rehearser& r, base::Time t) {
  // An entity with no records gets the note even when stateAt reports a known state.
  if (ids.empty()) return "";
  auto [state, known] = r.stateAt(ids.front(), t);
  if (!r.hasRecords(ids.front()) || !known) return noRecords(li);
  return pick(li, "（现在 " + state + "）", " (now " + state + ")", "（現在 " + state + "）", " (현재 " + state + ")");
}

// Works like stateSuffix but reads as the state at that past moment, to follow a condition.
std::string conditionSuffix(const std::vector<std::string>& ids, int li, const Rehearser& r, base::Time t) {
  if (ids.empty()) return "";
  auto [state, known] = r.stateAt(ids.front(), t);
  if (!r.hasRecords(ids.front()) || !known) return noRecords(li);
  return pick(li, "，当时是 " + state, ", it was " + state, "、そのときは " + state, ", 당시 " + state);
}

}  // namespace

// blocked and last are left out when empty, which happens on every verdict other than "ran" and
// "blocked".
void jsonFields(base::JsonRecord& r, WhyNot& w) {
  r.Name("habit.WhyNot")
      .Field("verdict", w.Verdict)
      .Field("triggers", w.Triggers)
      .Field("ran", w.Ran)
      .Field("blocked", w.Blocked, base::kJsonOmitEmpty)
      .Field("last", w.Last, base::kJsonOmitEmpty)
      .Field("text", w.Text);
}

// Without a namer the raw ids are shown.
std::string joinNames(const std::vector<std::string>& ids, const Namer& namer, int langIndex) {
  std::vector<std::string> names;
  for (const std::string& id : ids) names.push_back(namer ? namer(id) : id);
  return joined(names, listSeparator(langIndex));
}

// The text depends on the trigger kind. A sun trigger with any other event gives "", and a kind
// not handled here comes back as its bare kind text.
std::string describeTrigger(const base::Json& trigger, int li, const Namer& namer, const Rehearser& r,
                            base::Time t) {
  const base::Json& tr = objectOf(trigger);
  const std::string kind = triggerKind(tr);
  const std::vector<std::string> ids = texts(tr.Find("entity_id"));
  const std::string names = joinNames(ids, namer, li);
  if (kind == "sun") {
    const std::string event = textAt(tr, "event");
    if (event == "sunset") return pick(li, "日落", "sunset", "日の入り", "일몰");
    if (event == "sunrise") return pick(li, "日出", "sunrise", "日の出", "일출");
    return "";
  }
  if (kind == "time") {
    // Several times are joined with "/", so ["07:00", "19:00"] reads "every day at 07:00/19:00".
    const std::string at = joined(texts(tr.Find("at")), "/");
    return pick(li, "每天 " + at, "every day at " + at, "毎日 " + at, "매일 " + at);
  }
  if (kind == "state") {
    const std::string to = joined(texts(tr.Find("to")), "/");
    const std::string suffix = stateSuffix(ids, li, r, t);
    // With a target the text reads like "Hall light becoming on (now off)"; without one it reads
    // "changing".
    if (!to.empty())
      return pick(li, names + " 变为 " + to, names + " becoming " + to, names + " が " + to + " になる",
                  names + "이(가) " + to + "(으)로 바뀜") +
             suffix;
    return pick(li, names + " 发生变化", names + " changing", names + " が変わる", names + " 변경") + suffix;
  }
  if (kind == "numeric_state") {
    auto [above, hasAbove] = numOf(tr.Find("above"));
    auto [below, hasBelow] = numOf(tr.Find("below"));
    std::vector<std::string> bounds;
    if (hasAbove)
      bounds.push_back(pick(li, "高于 " + numberText(above), "above " + numberText(above),
                            numberText(above) + " より上", numberText(above) + " 초과"));
    if (hasBelow)
      bounds.push_back(pick(li, "低于 " + numberText(below), "below " + numberText(below),
                            numberText(below) + " より下", numberText(below) + " 미만"));
    // Both bounds join with a space, so above 20 and below 30 read "above 20 below 30".
    const std::string b = joined(bounds, " ");
    return pick(li, names + " " + b, names + " " + b, names + " が " + b, names + "이(가) " + b) +
           stateSuffix(ids, li, r, t);
  }
  return kind;
}

std::string describeCondition(const base::Json& cond, int li, const Namer& namer, const Rehearser& r,
                              base::Time t) {
  const base::Json& c = objectOf(cond);
  const std::string kind = conditionKind(c);
  const std::vector<std::string> ids = texts(c.Find("entity_id"));
  const std::string names = joinNames(ids, namer, li);
  if (kind == "state") {
    const std::string states = joined(texts(c.Find("state")), "/");
    return pick(li, names + " 须为 " + states, names + " must be " + states, names + " が " + states + " であること",
                names + "이(가) " + states + "여야 함") +
           conditionSuffix(ids, li, r, t);
  }
  if (kind == "numeric_state") {
    std::vector<std::string> bounds;
    // Numeric bounds use the symbols > and < in every language instead of translated words.
    if (auto [above, ok] = numOf(c.Find("above")); ok) bounds.push_back("> " + numberText(above));
    if (auto [below, ok] = numOf(c.Find("below")); ok) bounds.push_back("< " + numberText(below));
    return names + " " + joined(bounds, " ") + conditionSuffix(ids, li, r, t);
  }
  // after and before are used only when they are text, and weekdays join with commas. For example,
  // after 22:00 on sat and sun, checked at 23:10, reads "only after 22:00 sat,sun, it was 23:10".
  if (kind == "time") {
    std::vector<std::string> parts;
    if (const base::Json* a = c.Find("after"); a != nullptr && a->is_string())
      parts.push_back(pick(li, "晚于 " + a->string_value(), "after " + a->string_value(), a->string_value() + " 以降",
                           a->string_value() + " 이후"));
    if (const base::Json* b = c.Find("before"); b != nullptr && b->is_string())
      parts.push_back(pick(li, "早于 " + b->string_value(), "before " + b->string_value(),
                           b->string_value() + " より前", b->string_value() + " 이전"));
    const std::string days = joined(texts(c.Find("weekday")), ",");
    if (!days.empty()) parts.push_back(days);
    const std::string p = joined(parts, " "), at = clockText(t, r.zone());
    return pick(li, "仅在 " + p + "，当时是 " + at, "only " + p + ", it was " + at, p + " のみ、そのときは " + at,
                p + "에만, 당시 " + at);
  }
  // A sun condition gets one generic phrase, whatever its fields say.
  if (kind == "sun") return pick(li, "仅在天黑/天亮时", "only when dark / light", "暗い／明るいときのみ", "어두울 때 / 밝을 때만");
  // Combined conditions are named by their kind and not expanded into their parts.
  if (kind == "and" || kind == "or" || kind == "not")
    return pick(li, "组合条件（" + kind + "）", "a combined condition (" + kind + ")", "複合条件（" + kind + "）",
                "복합 조건(" + kind + ")");
  return kind;
}

WhyNot whyNot(const base::Json& config, bool on, const History& h, base::Time from, base::Time to,
              const base::TimeZone& zone, std::string_view lang, const Namer& namer) {
  Rehearser r(h, zone, from, to);
  const int li = base::LangIndex(lang);
  const std::vector<const base::Json*> triggers = triggerList(config);
  const std::vector<const base::Json*> conditions = conditionList(config);
  std::vector<base::Time> times;
  // Times are appended trigger by trigger, without sorting or merging, so two triggers firing at
  // the same moment count as two triggers.
  for (const base::Json* t : triggers) {
    std::vector<base::Time> got = r.triggerTimes(*t);
    times.insert(times.end(), got.begin(), got.end());
  }
  WhyNot out;
  out.Triggers = static_cast<std::int64_t>(times.size());
  std::vector<std::int64_t> tally(conditions.size(), 0);
  std::optional<base::Time> lastRun, lastBlocked;
  // Only the first failing condition of each time is tallied, so a later condition that would also
  // fail gets no count for it. With no conditions, every time counts as a run.
  for (const base::Time& t : times) {
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < conditions.size(); i++) {
      if (!r.condition(*conditions[i], t)) {
        failed = i;
        break;
      }
    }
    if (failed.has_value()) {
      tally[*failed]++;
      if (!lastBlocked.has_value() || *lastBlocked < t) lastBlocked = t;
    } else {
      out.Ran++;
      if (!lastRun.has_value() || *lastRun < t) lastRun = t;
    }
  }
  // The window is rounded to the nearest whole hour: 36.4 hours shows as "36" and 36.5 as "37".
  const double windowHours = std::chrono::duration<double>(to.Sub(from)).count() / 3600.0;
  const std::string hours = std::to_string(static_cast<std::int64_t>(windowHours + 0.5));
  const std::string sep = std::string(listSeparator(li));
  // The branch order sets the priority: a switched-off automation is "off" whatever the history
  // shows.
  if (!on) {
    out.Verdict = "off";
    out.Text = pick(li, "这个自动化已关闭，所以不会运行。请把它打开。",
                    "This automation is turned off, so it does not run. Turn it on.",
                    "この自動化はオフになっているため実行されません。オンにしてください。",
                    "이 자동화는 꺼져 있어서 실행되지 않습니다. 켜 주세요.");
  } else if (times.empty() && !r.unsupported().empty()) {
    // This verdict applies only when nothing triggered and the replay reported triggers it could
    // not judge; the reported names are listed.
    out.Verdict = "unknown";
    const std::string list =
        joined(std::vector<std::string>(r.unsupported().begin(), r.unsupported().end()), sep);
    out.Text = pick(li, "无法根据历史判断它的触发器（" + list + "）。请在 Home Assistant 中查看它的运行记录。",
                    "Its trigger cannot be judged from the history (" + list + "). See its traces in Home Assistant.",
                    "履歴からはトリガーを判断できません（" + list + "）。Home Assistant のトレースを確認してください。",
                    "기록으로는 트리거를 판단할 수 없습니다(" + list + "). Home Assistant에서 추적 기록을 확인하세요.");
  } else if (times.empty()) {
    // Each trigger is described with its entity's state at the end of the window.
    out.Verdict = "never_triggered";
    std::vector<std::string> descs;
    for (const base::Json* t : triggers) descs.push_back(describeTrigger(*t, li, namer, r, to));
    out.Text = pick(li, "过去 " + hours + " 小时里它的触发条件从未发生：" + joined(descs, "；") + "。",
                    "In the last " + hours + " hours its trigger never happened: " + joined(descs, "; ") + ".",
                    "直近 " + hours + " 時間、トリガーは一度も起きていません：" + joined(descs, "；") + "。",
                    "최근 " + hours + "시간 동안 트리거가 한 번도 일어나지 않았습니다: " + joined(descs, "; ") + ".");
  } else if (out.Ran > 0) {
    // A single run is enough for "ran", even when most trigger times were blocked.
    out.Verdict = "ran";
    out.Last = clockText(*lastRun, zone);
    const std::string ran = std::to_string(out.Ran);
    out.Text = pick(li, "按记录它确实运行了 " + ran + " 次（最近一次 " + out.Last + "）。如果什么都没发生，可能是动作本身失败了，或设备离线。",
                    "By the records it did run " + ran + " times (last at " + out.Last +
                        "). If nothing happened, the action itself may have failed or the device was offline.",
                    "記録では " + ran + " 回実行されています（最後は " + out.Last +
                        "）。何も起きなかったなら、アクション自体が失敗したか、デバイスがオフラインだった可能性があります。",
                    "기록상 " + ran + "번 실행되었습니다(마지막 " + out.Last +
                        "). 아무 일도 없었다면 동작 자체가 실패했거나 기기가 오프라인이었을 수 있습니다.");
  } else {
    // Every trigger time was blocked here, so lastBlocked is set. worst is the highest tally, and
    // ties go to the earlier condition because the comparison is strict: tallies {3, 5, 5} choose
    // index 1. The condition is described as it stood at the last blocked time.
    out.Verdict = "blocked";
    std::size_t worst = 0;
    for (std::size_t i = 1; i < tally.size(); i++)
      if (tally[i] > tally[worst]) worst = i;
    out.Last = clockText(*lastBlocked, zone);
    const std::string desc = describeCondition(*conditions[worst], li, namer, r, *lastBlocked);
    out.Blocked.push_back(desc);
    const std::string n = std::to_string(out.Triggers);
    out.Text = pick(li, "过去 " + hours + " 小时里它被触发了 " + n + " 次，但每次都被条件拦下：" + desc + "（最近一次 " + out.Last + "）。",
                    "In the last " + hours + " hours it was triggered " + n +
                        " times, but a condition stopped it each time: " + desc + " (last at " + out.Last + ").",
                    "直近 " + hours + " 時間に " + n + " 回トリガーされましたが、毎回条件で止められました：" + desc +
                        "（最後は " + out.Last + "）。",
                    "최근 " + hours + "시간 동안 " + n + "번 트리거되었지만 매번 조건에 막혔습니다: " + desc + " (마지막 " +
                        out.Last + ").");
  }
  // The Korean particle fix-up runs on every verdict's text; it is called whatever the language.
  out.Text = base::KoParticles(out.Text);
  return out;
}

}  // namespace tarvel::habit
