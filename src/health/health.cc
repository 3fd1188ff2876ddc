/*
 * Health checks for devices and for the hub. healthKind sorts entities into battery, low-battery,
 * signal-strength and link-quality kinds, and unclearName flags device names that look
 * machine-made. checkupText and predictText build sentences in four languages from parameter maps,
 * falling back to English for an unknown language. The item builders turn disk use, memory use,
 * backup age and heap growth into CheckItems that carry a status of ok, warn or bad, a message key
 * with arguments, an optional fix and an auto flag. sortItems then puts bad items first.
 */
#include "health/health.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace tarvel::health {

namespace {


// The attribute when it is text, else "".
std::string textAttr(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Any language index outside 0..3 becomes 1, the English column of the tables below.
int langOf(int lang) { return lang >= 0 && lang <= 3 ? lang : 1; }

// The integer part of a percentage, as the app shows it.
base::Json percent(double p) {
  // NaN, infinities and values outside the int64 range become 0; otherwise the value is cut toward
  // zero, so 89.9 gives 89 and -3.7 gives -3.
  if (!std::isfinite(p)) return base::Json(0);
  const double cut = std::trunc(p);
  if (cut >= static_cast<double>(std::numeric_limits<std::int64_t>::max()) ||
      cut <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return base::Json(0);
  return base::Json(static_cast<std::int64_t>(cut));
}

// Any status other than "bad" or "warn" ranks with "ok".
int statusRank(const std::string& status) {
  if (status == "bad") return 0;
  if (status == "warn") return 1;
  return 2;
}

}  // namespace

// The checks run in this order, so a sensor with a battery device_class and "%" is "battery" even
// when its id mentions linkquality. A battery sensor in any other unit goes on to the later checks
// and usually ends as "".
std::string healthKind(std::string_view entityID, const base::Json& attributes) {
  const std::string dc = textAttr(attributes, "device_class");
  const std::string unit = textAttr(attributes, "unit_of_measurement");
  const bool sensor = entityID.starts_with("sensor.");
  if (sensor && dc == "battery" && unit == "%") return "battery";
  if (entityID.starts_with("binary_sensor.") && dc == "battery") return "battery_low";
  if (sensor && dc == "signal_strength" && (unit == "dBm" || unit == "dB")) return "rssi";
  // Link quality is judged from the id alone, with no attribute check.
  if (sensor && (entityID.find("linkquality") != std::string_view::npos || entityID.ends_with("_lqi"))) return "lqi";
  return "";
}

// A case-insensitive full match that flags hex ids, dotted entity-style ids, names that contain
// one of the listed vendor words, and any word that mixes letters with digits. "sensor th01" is
// flagged for "th01"; "Kitchen Light" is not. Blank names are never flagged.
bool unclearName(std::string_view name) {
  static const RE2 kUnclear(
      R"((?i)^(0x[0-9a-f]+|[a-z]+\.[a-z0-9_.]+|.*\b(zigbee|tuya|xiaomi|aqara|sonoff|shelly|lumi)\b.*|.*\b([a-z]+\d+[a-z0-9]*|\d+[a-z]+[a-z0-9]*)\b.*)$)");
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return false;
  return RE2::FullMatch(trimmed, kUnclear);
}

// Phrases follow the order of kPhrases, not the order of the map, and appear only for keys that
// are present. The value goes in only when a phrase has an after-part, so the values of "room" and
// "offline" are ignored. In English, {"device": "Plug", "room": "", "battery": "8"} gives
// "Check-up of the new device “Plug”: put it in a room; battery at 8%: replace it."
std::string checkupText(int lang, const std::map<std::string, std::string>& params) {
  struct Phrase {
    const char* key;
    const char* parts[4][2];  // per language: before and after the value
  };
  static const Phrase kPhrases[] = {
      {"name",
       {{"起个好认的名字（现在叫“", "”）"},
        {"give it a clear name (now “", "”)"},
        {"わかりやすい名前に（今は「", "」）"},
        {"알아보기 쉬운 이름으로(지금 “", "”)"}}},
      {"room", {{"放到一个房间里", nullptr}, {"put it in a room", nullptr}, {"部屋を設定", nullptr}, {"방 지정", nullptr}}},
      {"battery",
       {{"电量只有 ", "%，先换电池"}, {"battery at ", "%: replace it"}, {"電池残量 ", "%：交換を"}, {"배터리 ", "%: 교체하세요"}}},
      {"signal",
       {{"信号偏弱（", "），可以挪近网关或加一个中继"},
        {"weak signal (", "): move it closer or add a repeater"},
        {"電波が弱い（", "）：近づけるか中継器を"},
        {"신호 약함(", "): 가까이 두거나 중계기를"}}},
      {"firmware",
       {{"有固件更新（", "）"},
        {"a firmware update is available (", ")"},
        {"ファームウェア更新あり（", "）"},
        {"펌웨어 업데이트 있음(", ")"}}},
      {"offline",
       {{"现在离线，检查电源或网络", nullptr},
        {"offline now: check its power or network", nullptr},
        {"オフライン：電源か接続を確認", nullptr},
        {"오프라인: 전원이나 연결 확인", nullptr}}},
  };
  static const char* const kSep[4] = {"；", "; ", "；", "; "};
  static const char* const kOpen[4][2] = {
      {"新设备“", "”的体检："}, {"Check-up of the new device “", "”: "}, {"新しい機器「", "」のチェック："}, {"새 기기 “", "” 점검: "}};
  static const char* const kClose[4] = {"。", ".", "。", "."};

  const int l = langOf(lang);
  std::string joined;
  for (const Phrase& p : kPhrases) {
    auto it = params.find(p.key);
    if (it == params.end()) continue;
    if (!joined.empty()) joined += kSep[l];
    joined += p.parts[l][0];
    if (p.parts[l][1] != nullptr) joined += it->second + p.parts[l][1];
  }
  // A missing "device" leaves the quotes empty.
  return std::string(kOpen[l][0]) + param(params, "device") + kOpen[l][1] + joined + kClose[l];
}

std::string predictText(int lang, const std::map<std::string, std::string>& params, std::string_view id) {
  const int l = langOf(lang);
  const std::string days = param(params, "days");
  int n = 0;
  {
    auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
    // The whole text must be digits, so "12x" counts as 0, and the raw text is still what the day
    // form prints.
    if (ec != std::errc() || end != days.data() + days.size()) n = 0;
  }
  std::string when;
  if (n >= 14) {
    static const char* const kWeeks[4][2] = {{"大约 ", " 周后"}, {"in about ", " weeks"}, {"約 ", " 週間後"}, {"약 ", "주 뒤"}};
    // (n + 3) / 7 rounds to the nearest week: 17 days gives 2 weeks and 18 days gives 3.
    when = std::string(kWeeks[l][0]) + std::to_string((n + 3) / 7) + kWeeks[l][1];
  } else {
    static const char* const kDays[4][2] = {{"大约 ", " 天后"}, {"in about ", " days"}, {"約 ", " 日後"}, {"약 ", "일 뒤"}};
    when = std::string(kDays[l][0]) + days + kDays[l][1];
  }
  const std::string kind = param(params, "kind");
  const std::string name = param(params, "name");
  const std::string rise = param(params, "rise");
  if (kind == "filter") {
    static const char* const k[4][2] = {{"的滤网", "需要更换。"},
                                        {"'s filter needs replacing ", "."},
                                        {"のフィルターは", "に交換時期です。"},
                                        {" 필터는 ", " 교체해야 해요."}};
    return name + k[l][0] + when + k[l][1];
  }
  // The fridge sentence uses the rise percentage instead of the time estimate.
  if (kind == "fridge") {
    static const char* const k[4][2] = {
        {"最近一周压缩机工作时间比之前多了约 ", "%，可能是门封老化或散热不好，留意一下。"},
        {"'s compressor has run about ", "% more this week than before: a worn door seal or poor ventilation, perhaps."},
        {"のコンプレッサーの稼働がこの 1 週間で約 ", "% 増えています。ドアパッキンの劣化や放熱不足かもしれません。"},
        {" 압축기 가동 시간이 최근 일주일 동안 약 ", "% 늘었어요. 문 패킹 노화나 방열 문제일 수 있어요."}};
    return name + k[l][0] + rise + k[l][1];
  }
  if (kind == "battery") {
    static const char* const k[4][2] = {{"的电池", "耗尽，可以提前备好电池。"},
                                        {"'s battery runs out ", ": get a spare ready."},
                                        {"の電池は", "に切れそうです。予備を用意しておきましょう。"},
                                        {" 배터리가 ", " 떨어질 것 같아요. 미리 준비해 두세요."}};
    return name + k[l][0] + when + k[l][1];
  }
  // An unknown kind returns the given id as the text.
  return std::string(id);
}

// args, fix and auto are left out when empty or false.
void jsonFields(base::JsonRecord& r, CheckItem& i) {
  r.Name("health.CheckItem")
      .Field("id", i.ID)
      .Field("status", i.Status)
      .Field("say", i.Say)
      .Field("args", i.Args, base::kJsonOmitEmpty)
      .Field("fix", i.Fix, base::kJsonOmitEmpty)
      .Field("auto", i.Auto, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, MemPoint& p) {
  r.Name("health.MemPoint").Field("at", p.At).Field("heapMB", p.HeapMB).Field("tasks", p.Tasks);
}

void jsonFields(base::JsonRecord& r, CheckSettings& s) {
  r.Name("health.CheckSettings").Field("autoFix", s.AutoFix).Field("samples", s.Samples).Field("fixed", s.Fixed);
}

// A failed decode returns the defaults, not a half-filled record.
CheckSettings decodeCheckSettings(std::string_view text) {
  CheckSettings s;
  base::JsonDecoder d;
  if (!d.Decode(text, s).ok()) return CheckSettings{};
  return s;
}

// At 90% or more the item is bad and marked auto; from 80% it is warn. 85.7 gives warn with p =
// 85. Only items that are not ok get the housekeeping fix.
CheckItem diskItem(double p) {
  CheckItem it{"disk", "ok", "ck_disk", {{"p", percent(p)}}, "", false};
  if (p >= 90) {
    it.Status = "bad";
    it.Auto = true;
  } else if (p >= 80) {
    it.Status = "warn";
  }
  if (it.Status != "ok") it.Fix = "housekeeping";
  return it;
}

// Memory is never bad; from 92% it is warn and links to the nodes page.
CheckItem memoryItem(double p) {
  CheckItem it{"memory", "ok", "ck_mem", {{"p", percent(p)}}, "", false};
  if (p >= 92) {
    it.Status = "warn";
    it.Fix = "link:#/system/nodes";
  }
  return it;
}

// The fix "backup" is set even when the item is ok. Days are whole hours divided by 24, so 47
// hours counts as 1 day; 7 days gives warn and 30 gives bad, and either one sets auto.
CheckItem backupItem(std::optional<base::Time> newest, base::Time now) {
  CheckItem it{"backup", "ok", "ck_backup", {}, "backup", false};
  if (!newest) {
    it.Status = "bad";
    it.Say = "ck_backup_none";
    it.Auto = true;
    return it;
  }
  const std::int64_t hours = std::chrono::duration_cast<std::chrono::hours>(now.Sub(*newest)).count();
  const std::int64_t days = hours / 24;
  it.Args["d"] = base::Json(days);
  if (days >= 30)
    it.Status = "bad";
  else if (days >= 7)
    it.Status = "warn";
  it.Auto = it.Status != "ok";
  return it;
}

// Nothing is judged with fewer than 48 samples. The smallest heap among the first 24 samples is
// compared with the smallest among the last 24, and growth must both double and exceed 100 MB:
// 120→260 warns, while 80→170 does not, since the rise is only 90.
CheckItem growthItem(const std::vector<MemPoint>& samples, double heapNowMB) {
  CheckItem it{"core-memory", "ok", "ck_core_mem", {{"mb", percent(heapNowMB)}}, "", false};
  constexpr std::size_t kHalf = 24;
  if (samples.size() < 2 * kHalf) return it;
  auto least = [](auto first, auto last) {
    return std::min_element(first, last, [](const MemPoint& a, const MemPoint& b) { return a.HeapMB < b.HeapMB; })
        ->HeapMB;
  };
  const double from = least(samples.begin(), samples.begin() + kHalf);
  const double to = least(samples.end() - kHalf, samples.end());
  if (to > 2 * from && to - from > 100) {
    it.Status = "warn";
    it.Say = "ck_core_mem_grows";
    it.Fix = "link:#/system/restart";
    it.Args["from"] = percent(from);
    it.Args["to"] = percent(to);
  }
  return it;
}

// The stable sort keeps items of equal status in the order given.
void sortItems(std::vector<CheckItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const CheckItem& a, const CheckItem& b) { return statusRank(a.Status) < statusRank(b.Status); });
}

}  // namespace tarvel::health
