// The words of the insight cards in Chinese, English, Japanese and Korean, made from a
// card's id and its parameters when the list is served, and the automation-fight notices.
#include <array>

#include "api/insights.h"
#include "base/lang.h"
#include "guardian/care.h"
#include "guardian/recovery.h"
#include "habit/automation.h"

namespace tarvel::api {

namespace {

using Params = std::map<std::string, std::string>;
using Words = std::array<const char*, 4>;

// The text of the language index among the four.
std::string pick(int lang, std::string zh, std::string en, std::string ja, std::string ko) {
  // Any index other than English, Japanese or Korean, unknown ones included, gets the Chinese
  // text; all four texts are built before the choice.
  switch (lang) {
    case base::kLangEn: return en;
    case base::kLangJa: return ja;
    case base::kLangKo: return ko;
    default: return zh;
  }
}

// A missing key gives an empty string, so an absent parameter leaves a blank in the text instead
// of failing.
std::string param(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// The words of value in the table, empty ones for a value it does not hold.
template <std::size_t N>
std::vector<std::string> lookup(const std::pair<const char*, Words> (&table)[N], const std::string& value) {
  // Linear scan, first matching key wins; a value not in the table gives four empty strings, so
  // callers can still index 0 to 3.
  for (const auto& [key, words] : table)
    if (value == key) return {words[0], words[1], words[2], words[3]};
  return {"", "", "", ""};
}

// Keyed by the "what" parameter of "safety|" cards.
const std::pair<const char*, Words> kAlarmWords[] = {
    {"moisture", {"漏水", "water", "水漏れ", "누수"}},
    {"smoke", {"烟雾", "smoke", "煙", "연기"}},
    {"gas", {"燃气", "gas", "ガス", "가스"}},
    {"carbon_monoxide", {"一氧化碳", "carbon monoxide", "一酸化炭素", "일산화탄소"}},
};

// The verb for a habit's action, in the form used in the middle of the sentence; kTriggerWords
// below holds the same states in the form used for the trigger clause, which differs in Japanese
// and Korean.
const std::pair<const char*, Words> kActionWords[] = {
    {"on", {"打开", "switch on", "オンにして", "켜고"}},
    {"off", {"关掉", "switch off", "オフにして", "끄고"}},
    {"open", {"打开", "open", "開けて", "열고"}},
    {"closed", {"关上", "close", "閉めて", "닫고"}},
};

const std::pair<const char*, Words> kTriggerWords[] = {
    {"on", {"打开", "switch on", "オンにする", "켜면"}},
    {"off", {"关掉", "switch off", "オフにする", "끄면"}},
    {"open", {"打开", "open", "開ける", "열면"}},
    {"closed", {"关上", "close", "閉める", "닫으면"}},
};

// Keyed by the "sun" parameter of sun-kind habit cards.
const std::pair<const char*, Words> kSunWords[] = {
    {"sunset", {"日落", "sunset", "日没", "일몰"}},
    {"sunrise", {"日出", "sunrise", "日の出", "일출"}},
};

// English past participles only, used by the "arrive" sentence; any other state gives an empty
// string.
std::string pastForm(const std::string& state) {
  if (state == "on") return "switched on";
  if (state == "off") return "switched off";
  if (state == "open") return "opened";
  if (state == "closed") return "closed";
  return "";
}

// The whole text must parse as one int: "-30" gives -30, while "30x", "", non-numbers and values
// out of int range all give 0.
int offsetOf(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t used = 0;
  try {
    int v = std::stoi(text, &used);
    return used == text.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// The texts of the engine's own cards; nullopt for a prefix it does not word.
std::optional<std::string> ownText(const std::string& prefix, int lang, const Params& p) {
  // Each branch below matches the id's prefix including its bar and reads only the parameters it
  // needs.
  const std::string name = param(p, "name");
  if (prefix == "safety|") {
    // An alarm kind not in the table leaves the detected word empty.
    std::vector<std::string> w = lookup(kAlarmWords, param(p, "what"));
    return pick(lang, name + "检测到" + w[0] + "！请马上查看。", name + " detects " + w[1] + "! Check it now.",
                name + "が" + w[2] + "を検知しました！すぐに確認してください。",
                name + "이(가) " + w[3] + "을(를) 감지했습니다! 지금 확인하세요.");
  }
  if (prefix == "door|") {
    const std::string min = param(p, "min");
    return pick(lang, name + "已经开了 " + min + " 分钟。", name + " has been open for " + min + " minutes.",
                name + "が " + min + " 分間開いたままです。", name + "이(가) " + min + "분째 열려 있습니다.");
  }
  if (prefix == "away|")
    return pick(lang, "家里没人，" + name + "还开着。", "Nobody is home, but " + name + " is on.",
                "家に誰もいませんが、" + name + "がついたままです。",
                "집에 아무도 없는데 " + name + "이(가) 켜져 있습니다.");
  if (prefix == "high|") {
    const std::string now = param(p, "now"), usual = param(p, "usual");
    return pick(lang, name + "现在 " + now + " W，比平时这个时候（约 " + usual + " W）高很多。",
                name + " draws " + now + " W, far more than usual at this hour (about " + usual + " W).",
                name + "は今 " + now + " W で、この時間帯のいつもの値（約 " + usual + " W）よりかなり高いです。",
                name + "이(가) 지금 " + now + " W를 쓰고 있어 이 시간대 평소(약 " + usual + " W)보다 훨씬 많습니다.");
  }
  if (prefix == "silent|") {
    const std::string usual = param(p, "usual");
    return pick(lang, name + "已经 2 小时没耗电了（平时约 " + usual + " W），可能断电或跳闸了。",
                name + " has drawn no power for 2 hours (usually about " + usual + " W): it may have lost power.",
                name + "は 2 時間電力を使っていません（普段は約 " + usual + " W）。電源が切れたかもしれません。",
                name + "이(가) 2시간 동안 전력을 쓰지 않았습니다(평소 약 " + usual + " W). 전원이 끊겼을 수 있습니다.");
  }
  if (prefix == "temp|") {
    const std::string v = param(p, "v");
    // Only the exact string "true" gets the too-hot wording; any other value, missing included,
    // gets too-cold.
    if (param(p, "hot") == "true")
      return pick(lang, name + "已经 " + v + "°C，太热了。", name + " is at " + v + "°C: too hot.",
                  name + "は " + v + "°C です。暑すぎます。", name + "이(가) " + v + "°C입니다. 너무 덥습니다.");
    return pick(lang, name + "只有 " + v + "°C，太冷了，注意防冻。", name + " is down to " + v + "°C: too cold.",
                name + "は " + v + "°C まで下がっています。寒すぎます。",
                name + "이(가) " + v + "°C까지 내려갔습니다. 너무 춥습니다.");
  }
  if (prefix == "humid|") {
    const std::string v = param(p, "v");
    return pick(lang, name + "湿度 " + v + "% 已持续 2 小时，可以开除湿或通风。",
                name + " has been at " + v + "% humidity for 2 hours: dehumidify or air the room.",
                name + "の湿度が " + v + "% のまま 2 時間続いています。除湿か換気をしましょう。",
                name + "의 습도가 2시간째 " + v + "%입니다. 제습하거나 환기하세요.");
  }
  if (prefix == "unusual|") {
    const std::string h = param(p, "h");
    return pick(lang, name + "平时 " + h + " 前后不开，现在开了半小时以上。",
                name + " is usually off around " + h + ", and has been on for over half an hour.",
                name + "は普段 " + h + " ごろは消えていますが、30 分以上ついています。",
                name + "은(는) 평소 " + h + " 무렵에는 꺼져 있는데 30분 넘게 켜져 있습니다.");
  }
  if (prefix == "offline|") {
    const std::string h = param(p, "h");
    return pick(lang, name + "已经离线 " + h + " 小时。", name + " has been offline for " + h + " hours.",
                name + "は " + h + " 時間オフラインです。", name + "이(가) " + h + "시간째 오프라인입니다.");
  }
  if (prefix == "battery|") {
    const std::string v = param(p, "v");
    return pick(lang, name + "电量只剩 " + v + "%，该换电池了。", name + " battery is at " + v + "%: replace it soon.",
                name + "の電池残量は " + v + "% です。そろそろ交換してください。",
                name + "의 배터리가 " + v + "% 남았습니다. 곧 교체하세요.");
  }
  if (prefix == "habit|") {
    std::vector<std::string> act = lookup(kActionWords, param(p, "state"));
    // habitText words the sun, after and arrive kinds; for any other kind it returns empty and the
    // generic time-of-day sentence below is used.
    std::string text = habitText(p, lang, act);
    if (!text.empty()) return text;
    const std::string days = param(p, "days"), of = param(p, "of"), time = param(p, "time");
    return pick(lang, "最近 " + of + " 天里有 " + days + " 天，你在 " + time + " 左右手动" + act[0] + name + "。要做成自动化吗？",
                "On " + days + " of the last " + of + " days you " + act[1] + " " + name + " around " + time +
                    " by hand. Make it automatic?",
                "最近 " + of + " 日のうち " + days + " 日、" + time + " ごろに手動で" + name + "を" + act[2] +
                    "います。自動化しますか？",
                "최근 " + of + "일 중 " + days + "일, " + time + " 무렵 직접 " + name + "을(를) " + act[3] +
                    " 있습니다. 자동화할까요?");
  }
  // nullopt makes lightText show the card's raw id.
  return std::nullopt;
}

}  // namespace

// Builds the sentence for the habit kinds "sun", "after" and "arrive", and returns "" for any
// other. act is read through at(), so a vector shorter than four gives empty words rather than
// reading past its end.
std::string habitText(const Params& p, int lang, const std::vector<std::string>& act) {
  const std::string kind = param(p, "kind"), name = param(p, "name"), days = param(p, "days"), of = param(p, "of");
  const std::string trigger = param(p, "trigger");
  auto at = [&act](int i) { return static_cast<std::size_t>(i) < act.size() ? act[i] : std::string(); };
  if (kind == "sun") {
    std::vector<std::string> sun = lookup(kSunWords, param(p, "sun"));
    // A missing or malformed "offset" parameter becomes 0 through offsetOf.
    std::array<std::string, 4> when = habit::sunWhen(param(p, "sun"), offsetOf(param(p, "offset")));
    return pick(lang, "最近 " + of + " 天里有 " + days + " 天，你在" + sun[0] + "前后手动" + at(0) + name +
                    "。要让它每天跟着" + sun[0] + "自动做吗？（" + when[0] + "）",
                "On " + days + " of the last " + of + " days you " + at(1) + " " + name + " around " + sun[1] +
                    " by hand. Make it follow the " + sun[1] + " automatically? (" + when[1] + ")",
                "最近 " + of + " 日のうち " + days + " 日、" + sun[2] + "のころに手動で" + name + "を" + at(2) +
                    "います。" + sun[2] + "に合わせて自動にしますか？（" + when[2] + "）",
                "최근 " + of + "일 중 " + days + "일, " + sun[3] + " 무렵 직접 " + name + "을(를) " + at(3) +
                    " 있습니다. " + sun[3] + "에 맞춰 자동으로 할까요? (" + when[3] + ")");
  }
  if (kind == "after") {
    std::vector<std::string> tw = lookup(kTriggerWords, param(p, "tstate"));
    return pick(lang, "最近 " + of + " 天里有 " + days + " 天，" + tw[0] + trigger + "后几分钟内你都会" + at(0) + name +
                    "。要做成自动化吗？",
                "On " + days + " of " + of + " days, when you " + tw[1] + " " + trigger + " you " + at(1) + " " +
                    name + " within minutes. Make it automatic?",
                of + " 日のうち " + days + " 日、" + trigger + "を" + tw[2] + "と数分以内に" + name + "を" + at(2) +
                    "います。自動化しますか？",
                of + "일 중 " + days + "일, " + trigger + "을(를) " + tw[3] + " 몇 분 안에 " + name + "을(를) " +
                    at(3) + " 있습니다. 자동화할까요?");
  }
  if (kind == "arrive") {
    // The English sentence here is passive and uses pastForm of "state" instead of act's verb.
    return pick(lang, trigger + "到家的 " + of + " 天里有 " + days + " 天，随后你手动" + at(0) + name + "。要做成自动化吗？",
                "On " + days + " of the " + of + " days " + trigger + " got home, " + name + " was then " +
                    pastForm(param(p, "state")) + " by hand. Make it automatic?",
                trigger + "が帰宅した " + of + " 日のうち " + days + " 日、その後手動で" + name + "を" + at(2) +
                    "います。自動化しますか？",
                trigger + "이(가) 귀가한 " + of + "일 중 " + days + "일, 그 뒤 직접 " + name + "을(를) " + at(3) +
                    " 있습니다. 자동화할까요?");
  }
  return "";
}

// The prefix is the id up to and including its first bar, e.g. "door|front" gives "door|". An id
// without a bar, an unknown prefix, or a health card healthCardText cannot word comes back as the
// raw id; every worded text passes through base::KoParticles before it is returned, whatever the
// language.
std::string lightText(std::string_view tag, const Insight& in) {
  const std::size_t bar = in.ID.find('|');
  if (bar == std::string::npos) return in.ID;
  const std::string prefix = in.ID.substr(0, bar + 1);
  const int lang = base::LangIndex(tag);
  std::string text;
  if (prefix == "care|") {
    text = guardian::careText(lang, guardian::CareInsight{in.ID, in.Rule, in.Level, in.Params});
  } else if (prefix == "outage|") {
    text = guardian::outageText(lang, in.Params);
  } else if (prefix == "predict|" || prefix == "checkup|") {
    std::optional<std::string> t = healthCardText(lang, in);
    if (!t) return in.ID;
    text = std::move(*t);
  } else if (prefix == "fight|") {
    text = fightText(lang, in);
  } else if (std::optional<std::string> own = ownText(prefix, lang, in.Params)) {
    text = std::move(*own);
  } else {
    return in.ID;
  }
  return base::KoParticles(text);
}

// The checks run in order: "warn" of "agent" or "safety", then "warn" of "manual", then a "tarvel"
// parameter of "1", then a non-empty "paused", and last the device-fault wording. E.g. an empty
// warn, a "tarvel" of "0" and "paused" of "Hall" gives the fighting-automations text.
std::string fightText(int lang, const Insight& in) {
  const Params& p = in.Params;
  const std::string name = param(p, "name"), n = param(p, "n"), all = param(p, "all"), paused = param(p, "paused");
  const std::string warn = param(p, "warn");
  if (warn == "agent" || warn == "safety")
    return pick(lang, name + "在 3 分钟内被来回开关了 " + n +
                    " 次以上。涉及 AI 助手或安全相关的设备/自动化，Tarvel 只提醒、不自动暂停，请检查：" + all + "。",
                name + " was switched on and off " + n +
                    "+ times in 3 minutes. The assistant or a safety device/automation is involved, so Tarvel only "
                    "warns: please check " + all + ".",
                name + "が 3 分間に " + n + " 回以上オンとオフを繰り返しました。安全に関わるため、Tarvel は通知のみ行います。",
                name + "이(가) 3분 동안 " + n + "번 넘게 켜졌다 꺼졌습니다. 안전과 관련되어 있어 Tarvel은 알림만 보냅니다.");
  if (warn == "manual")
    return pick(lang, name + "在 3 分钟内被来回开关了 " + n +
                    " 次以上；其中有人手动操作过，Tarvel 没有暂停任何自动化（以你的操作为准）。涉及的自动化：" + all + "。",
                name + " was switched on and off " + n +
                    "+ times in 3 minutes; someone changed it by hand, so Tarvel paused nothing (your choice wins). "
                    "Automations involved: " + all + ".",
                name + "が 3 分間に " + n + " 回以上オンとオフを繰り返しました。手動の操作があったため、Tarvel は何も停止していません（あなたの操作が優先です）。",
                name + "이(가) 3분 동안 " + n + "번 넘게 켜졌다 꺼졌습니다. 누군가 직접 조작했기 때문에 Tarvel은 아무것도 멈추지 않았습니다(직접 조작이 우선입니다).");
  // Only the exact value "1" selects this wording.
  if (param(p, "tarvel") == "1")
    return pick(lang, name + "在 3 分钟内被来回开关了 " + n + " 次以上。Tarvel 的空间自动化「" + paused +
                    "」参与其中，已暂停它 30 分钟（你的 Home Assistant 自动化没有被改动）。",
                name + " was switched on and off " + n + "+ times in 3 minutes. Tarvel's spatial automation “" +
                    paused + "” was part of it and is paused for 30 minutes (your Home Assistant automations are "
                    "untouched).",
                name + "で操作の衝突が起きています。Tarvel の空間自動化「" + paused + "」を 30 分間停止しました。",
                name + "에서 조작 충돌이 일어나고 있습니다. Tarvel의 공간 자동화 「" + paused + "」을(를) 30분 동안 멈췄습니다.");
  if (!paused.empty())
    return pick(lang, name + "在 3 分钟内被来回开关了 " + n + " 次以上，是自动化 " + all + " 在互相打架。已暂停「" + paused +
                    "」30 分钟，之后会自动恢复；建议改好它的条件。",
                name + " was switched on and off " + n + "+ times in 3 minutes: the automations " + all +
                    " are fighting. “" + paused + "” is paused for 30 minutes and comes back by itself; consider "
                    "fixing its conditions.",
                name + "が 3 分間に " + n + " 回以上オンとオフを繰り返しました。自動化 " + all + " が衝突しています。「" +
                    paused + "」を停止しました。条件を直してから再びオンにしてください。",
                name + "이(가) 3분 동안 " + n + "번 넘게 켜졌다 꺼졌습니다. 자동화 " + all + "이(가) 서로 충돌하고 있습니다. 「" +
                    paused + "」을(를) 멈췄습니다. 조건을 고친 뒤 다시 켜 주세요.");
  return pick(lang, name + "在 3 分钟内开关了 " + n + " 次以上，但不是自动化造成的：可能是设备本身或它的集成有问题。",
              name + " switched on and off " + n +
                  "+ times in 3 minutes, not because of an automation: the device or its integration may be faulty.",
              name + "が 3 分間に " + n + " 回以上オンとオフを繰り返しましたが、自動化によるものではありません。機器かその統合に問題があるかもしれません。",
              name + "이(가) 3분 동안 " + n + "번 넘게 켜졌다 꺼졌지만 자동화 때문이 아닙니다. 기기나 통합 구성요소에 문제가 있을 수 있습니다.");
}

// Under f.mu, drops each note that has no end time or whose end time is before now, and returns
// copies of the rest in the map's key order. A note ending exactly at now is kept; expiry happens
// only when this is called.
std::vector<Insight> fightNotes(FightState& f, base::Time now) {
  std::lock_guard<std::mutex> g(f.mu);
  std::vector<Insight> out;
  for (auto it = f.notes.begin(); it != f.notes.end();) {
    auto end = f.until.find(it->first);
    if (end == f.until.end() || end->second < now) {
      // The end time goes with its note, so neither map keeps the expired key.
      if (end != f.until.end()) f.until.erase(end);
      it = f.notes.erase(it);
      continue;
    }
    out.push_back(it->second);
    ++it;
  }
  return out;
}

}  // namespace tarvel::api
