/*
 * Turns a habit suggestion into a Home Assistant automation config plus its sentence in Chinese,
 * English, Japanese or Korean. habitAutomation first picks the service from the entity's domain
 * and target state. It then builds the trigger by kind: a clock time (empty kind), a sun event, or
 * another entity's state change ("arrive" or "after"). Every Texts array is indexed by the
 * language index li, and config wraps the single trigger and action with the sentence as alias.
 */
#include "habit/automation.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/gofmt.h"
#include "base/lang.h"

namespace tarvel::habit {

namespace {

using Texts = std::array<std::string, 4>;  // zh, en, ja, ko

const char kCannot[] = "this habit cannot become an automation";

// The verb of a state; the Japanese and Korean verbs follow the name.
Texts verbOf(const std::string& state) {
  // habitAutomation calls this only after a service was found for one of these four states, so the
  // empty fallback is not reached from there.
  if (state == "on") return {"打开", "switch on", "をつける", "을(를) 켜기"};
  if (state == "off") return {"关闭", "switch off", "を消す", "을(를) 끄기"};
  if (state == "open") return {"打开", "open", "を開ける", "을(를) 열기"};
  if (state == "closed") return {"关上", "close", "を閉める", "을(를) 닫기"};
  return {"", "", "", ""};
}

const Texts kDescription = {"塔维根据习惯创建", "Made by Tarvel from a habit", "Tarvel が習慣から作成",
                            "Tarvel이 습관으로 만듦"};

// What the person's sentence says after its opening, in each language.
std::string tail(int li, const std::string& opening, const Texts& verb, const std::string& name, bool jaNi) {
  // jaNi adds "に" after a Japanese opening that ends in a time, as the sun openings do; the arrive
  // and after openings end in their own comma. In English, the opening "15 minutes before sunset"
  // with the verb "switch off" and the name Lamp gives "15 minutes before sunset, switch off
  // Lamp".
  switch (li) {
    case base::kLangZh: return opening + verb[0] + name;
    case base::kLangJa: return opening + (jaNi ? "に" : "") + name + verb[2];
    case base::kLangKo: return opening + " " + name + verb[3];
    default: return opening + ", " + verb[1] + " " + name;
  }
}

std::string stateWord(int li, const std::string& state) {
  static const std::map<std::string, Texts> words = {
      {"on", {"被打开时", "is switched on", "がオンになったら", "이(가) 켜지면"}},
      {"off", {"被关闭时", "is switched off", "がオフになったら", "이(가) 꺼지면"}},
      {"open", {"打开时", "opens", "が開いたら", "이(가) 열리면"}},
      {"closed", {"关上时", "closes", "が閉まったら", "이(가) 닫히면"}},
  };
  auto it = words.find(state);
  // A state outside the four gives "", leaving only the trigger's name in the opening.
  return it == words.end() ? "" : it->second[li];
}

base::Json config(const std::string& sentence, int li, base::Json trigger, base::Json conditions, base::Json action) {
  base::Json c = base::Json::Object();
  c.Set("alias", sentence);
  c.Set("description", kDescription[li]);
  base::Json triggers = base::Json::Array();
  triggers.Push(std::move(trigger));
  c.Set("triggers", std::move(triggers));
  c.Set("conditions", std::move(conditions));
  base::Json actions = base::Json::Array();
  actions.Push(std::move(action));
  c.Set("actions", std::move(actions));
  // Every habit automation uses mode "single" with one trigger and one action.
  c.Set("mode", "single");
  return c;
}

}  // namespace

// The sign comes from minutes and the magnitude is split into hours and minutes: -15 gives
// "-00:15:00" and 90 gives "+01:30:00".
std::string sunOffset(int minutes) {
  const int a = std::abs(minutes);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d:%02d:00", minutes < 0 ? "-" : "+", a / 60, a % 60);
  return buf;
}

std::array<std::string, 4> sunWhen(std::string_view event, int offset) {
  // An event other than sunset or sunrise leaves the event words empty; habitAutomation refuses
  // such events before calling this.
  Texts ev = {"", "", "", ""};
  if (event == "sunset") ev = {"日落", "sunset", "日没", "일몰"};
  if (event == "sunrise") ev = {"日出", "sunrise", "日の出", "일출"};
  const std::string n = std::to_string(std::abs(offset));
  // Zero means the event itself. Otherwise the absolute value is spelled out with before or after,
  // so -15 at sunset reads "15 minutes before sunset".
  if (offset == 0) return {ev[0] + "时", "At " + ev[1], ev[2] + "の時刻", ev[3] + " 시각"};
  if (offset < 0)
    return {ev[0] + "前 " + n + " 分钟", n + " minutes before " + ev[1], ev[2] + "の " + n + " 分前",
            ev[3] + " " + n + "분 전"};
  return {ev[0] + "后 " + n + " 分钟", n + " minutes after " + ev[1], ev[2] + "の " + n + " 分後",
          ev[3] + " " + n + "분 후"};
}

base::Result<HabitAutomation> habitAutomation(std::string_view lang, const Suggestion& s) {
  const int li = base::LangIndex(lang);
  // The domain is the text before the first dot, or the whole id when there is no dot.
  const std::string domain = s.Entity.substr(0, s.Entity.find('.'));
  std::string service;
  // Covers take open and closed through their own services. Any entity, covers included, takes on
  // and off through homeassistant.turn_on or turn_off, and any other pair is refused.
  if (domain == "cover" && s.State == "open") service = "cover.open_cover";
  else if (domain == "cover" && s.State == "closed") service = "cover.close_cover";
  else if (s.State == "on") service = "homeassistant.turn_on";
  else if (s.State == "off") service = "homeassistant.turn_off";
  else return base::Error(kCannot);
  base::Json action = base::Json::Object();
  action.Set("action", service);
  base::Json target = base::Json::Object();
  target.Set("entity_id", s.Entity);
  action.Set("target", std::move(target));
  const Texts verb = verbOf(s.State);

  if (s.Kind.empty()) {
    // The time must be exactly five characters such as "07:30" with a non-negative clockMinute;
    // the trigger then fires at "07:30:00".
    if (clockMinute(s.Time) < 0 || s.Time.size() != 5) return base::Error("bad time " + base::Quote(s.Time));
    const Texts day = s.Weekdays ? Texts{"工作日", "On weekdays", "平日", "평일"}
                                 : Texts{"每天", "Every day", "毎日", "매일"};
    std::string sentence;
    switch (li) {
      case base::kLangZh: sentence = day[0] + " " + s.Time + " " + verb[0] + s.Name; break;
      case base::kLangJa: sentence = day[2] + " " + s.Time + " に" + s.Name + verb[2]; break;
      case base::kLangKo: sentence = base::KoParticles(day[3] + " " + s.Time + "에 " + s.Name + verb[3]); break;
      // In English a weekday habit at 07:30 that switches on Lamp reads "On weekdays at 07:30,
      // switch on Lamp".
      default: sentence = day[1] + " at " + s.Time + ", " + verb[1] + " " + s.Name;
    }
    base::Json trigger = base::Json::Object();
    trigger.Set("trigger", "time");
    trigger.Set("at", s.Time + ":00");
    base::Json conditions = base::Json::Array();
    // A weekday habit gets one time condition for Monday to Friday, and a daily habit has no
    // conditions.
    if (s.Weekdays) {
      base::Json cond = base::Json::Object();
      cond.Set("condition", "time");
      base::Json days = base::Json::Array();
      for (const char* d : {"mon", "tue", "wed", "thu", "fri"}) days.Push(d);
      cond.Set("weekday", std::move(days));
      conditions.Push(std::move(cond));
    }
    return HabitAutomation{config(sentence, li, std::move(trigger), std::move(conditions), std::move(action)),
                           sentence};
  }

  base::Json trigger = base::Json::Object();
  std::string sentence;
  if (s.Kind == "sun") {
    if (s.Sun != "sunset" && s.Sun != "sunrise") return base::Error("bad sun event " + base::Quote(s.Sun));
    trigger.Set("trigger", "sun");
    trigger.Set("event", s.Sun);
    // No offset is sent for zero, so the trigger fires at the event itself.
    if (s.Offset != 0) trigger.Set("offset", sunOffset(s.Offset));
    sentence = tail(li, sunWhen(s.Sun, s.Offset)[li], verb, s.Name, true);
  } else if (s.Kind == "arrive" || s.Kind == "after") {
    if (s.Trigger.empty() || s.TriggerState.empty()) return base::Error(kCannot);
    // The trigger's display name is used when given, otherwise its entity id.
    const std::string who = s.TriggerName.empty() ? s.Trigger : s.TriggerName;
    std::string opening;
    if (s.Kind == "arrive") {
      const Texts o = {who + "到家时，", "When " + who + " gets home", who + "が帰宅したら、", who + "이(가) 귀가하면"};
      opening = o[li];
    } else {
      const Texts o = {who + stateWord(0, s.TriggerState) + "，", "When " + who + " " + stateWord(1, s.TriggerState),
                       who + stateWord(2, s.TriggerState) + "、", who + stateWord(3, s.TriggerState)};
      opening = o[li];
    }
    sentence = tail(li, opening, verb, s.Name, false);
    // The Korean sentence goes through base::KoParticles after assembly, as the time sentence
    // does.
    if (li == base::kLangKo) sentence = base::KoParticles(sentence);
    trigger.Set("trigger", "state");
    trigger.Set("entity_id", s.Trigger);
    // The trigger fires when the trigger entity changes to TriggerState; the arrive and after
    // kinds differ only in their sentence.
    trigger.Set("to", s.TriggerState);
  } else {
    return base::Error("unknown habit kind " + base::Quote(s.Kind));
  }
  return HabitAutomation{config(sentence, li, std::move(trigger), base::Json::Array(), std::move(action)), sentence};
}

}  // namespace tarvel::habit
