/*
 * Watches activity in a home through sensor states and raises care notices when a day looks unlike
 * the recent ones. careSensors picks the lights and binary sensors to watch; careEval, called
 * repeatedly with the current time, folds the newest sensor change into today's entry of the day
 * table in CareState (first activity minute, longest daytime gap, whether the fridge opened),
 * prunes old days and compares today with the earlier ones. careLoad and careSave read and write
 * that table, with Dirt marking changes not yet written; careSettings and saveCareSettings do the
 * same for the settings file. careText renders a notice in one of four languages.
 */
#include "guardian/care.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"

namespace tarvel::guardian {

// Binds each settings field to its JSON key for both encoding and decoding.
void jsonFields(base::JsonRecord& r, CareSettings& s) {
  r.Name("guardian.CareSettings")
      .Field("enabled", s.Enabled)
      .Field("person", s.Person)
      .Field("entities", s.Entities)
      .Field("fridge", s.Fridge)
      .Field("morningBy", s.MorningBy);
}

void jsonFields(base::JsonRecord& r, CareDay& d) {
  r.Name("guardian.careDay").Field("first", d.First).Field("maxGap", d.MaxGap).Field("fridge", d.Fridge);
}

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Days older than this many days are dropped from the table.
constexpr int kKeepDays = 21;
constexpr int kMinDays = 5;  // known days before the morning and fridge notices
// Minutes of daytime silence needed for the quiet notice before the history can raise the
// threshold.
constexpr int kQuietFloor = 180;

// The stored form of the day table, "care_days.json".
struct CareDays {
  std::map<std::string, CareDay> Days;
};
// The table is written as an object with one "days" map keyed by date.
void jsonFields(base::JsonRecord& r, CareDays& d) { r.Name("guardian.careState").Field("days", d.Days); }

// An empty data directory gives an empty path, meaning no storage.
std::string dataFile(const std::string& dataDir, std::string_view name) {
  return dataDir.empty() ? std::string() : base::JoinPath(dataDir, std::string(name));
}

// Zero-padded keys such as "2024-03-07" sort by date as strings.
std::string dateKey(const base::Time::Civil& c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day); }

// The two parts of "HH:MM" split at ":", when there are exactly two.
bool splitMorning(std::string_view text, std::string_view& h, std::string_view& m) {
  std::size_t colon = text.find(':');
  // Rejects text with no colon or with a second one.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  h = text.substr(0, colon);
  m = text.substr(colon + 1);
  return true;
}

int number(std::string_view s) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Any text that is not wholly a number gives 0 rather than failing.
  return ec == std::errc() && ptr == s.data() + s.size() ? n : 0;
}

// "07:30" gives 7 * 60 + 30 = 450; text without exactly one colon gives 600.
int morningMinutes(std::string_view text) {
  std::string_view h, m;
  if (!splitMorning(text, h, m)) return 600;
  return number(h) * 60 + number(m);
}

bool unknownState(const ha::State& s) { return s.state == "unavailable" || s.state == "unknown"; }

std::string deviceClass(const ha::State& s) {
  const base::Json* v = s.attributes.Find("device_class");
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

}  // namespace

// Missing, unreadable or undecodable settings leave the defaults, and an empty MorningBy is always
// filled with the default.
CareSettings careSettings(const std::string& dataDir) {
  CareSettings s;
  if (!dataDir.empty()) {
    base::Result<std::string> text = base::ReadFileLimited(dataFile(dataDir, kCareFile), base::kStateFileMax);
    if (text.ok()) {
      CareSettings read;
      if (base::JsonDecoder().Decode(*text, read).ok()) s = std::move(read);
    }
  }
  if (s.MorningBy.empty()) s.MorningBy = std::string(kCareMorningDefault);
  return s;
}

base::Status saveCareSettings(const std::string& dataDir, const CareSettings& s) {
  if (dataDir.empty()) return base::Error("no data directory");
  TRY(std::string text, base::ToJson(s));
  return base::WriteFileDurable(dataFile(dataDir, kCareFile), text);
}

// Demands exactly two characters on each side of a single colon; the digits themselves are not
// checked.
bool careMorningShape(std::string_view morningBy) {
  std::string_view h, m;
  return splitMorning(morningBy, h, m) && h.size() == 2 && m.size() == 2;
}

std::vector<ha::State> careSensors(const std::vector<ha::State>& states, const CareSettings& s) {
  std::vector<ha::State> out;
  for (const ha::State& st : states) {
    bool light = st.entity_id.starts_with("light.");
    bool binary = st.entity_id.starts_with("binary_sensor.");
    if (!light && !binary) continue;
    bool watched;
    // With no chosen entities every light and any binary sensor of a motion, presence or opening
    // class is watched; a chosen list still only admits lights and binary sensors.
    if (s.Entities.empty()) {
      std::string cls = deviceClass(st);
      watched = light || cls == "motion" || cls == "occupancy" || cls == "presence" || cls == "door" ||
                cls == "window" || cls == "opening" || cls == "garage_door";
    } else {
      watched = std::find(s.Entities.begin(), s.Entities.end(), st.entity_id) != s.Entities.end();
    }
    if (watched) out.push_back(st);
  }
  // Sorted by entity id so the result does not depend on the order of the input.
  std::sort(out.begin(), out.end(), [](const ha::State& a, const ha::State& b) { return a.entity_id < b.entity_id; });
  return out;
}

// Takes a time already moved into the zone and gives its minute of the day.
int minuteOf(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return c.hour * 60 + c.minute;
}

// Counts the minutes of [start, end) that fall between 07:00 and 22:00 local on each day touched;
// 21:00 to 08:00 the next day gives 60 + 60 = 120.
int gapInDaytime(const base::Time& start, const base::Time& end, const base::TimeZone& zone) {
  base::Time::Civil c = zone.In(start).ToCivil();
  int total = 0;
  for (int day = 0;; day++) {
    base::Time midnight = zone.FromLocal(c.year, c.month, c.day + day, 0, 0, 0);
    // The loop ends at the first local midnight that is not before end.
    if (!(midnight < end)) break;
    base::Time from = std::max(start, zone.FromLocal(c.year, c.month, c.day + day, 7, 0, 0));
    base::Time to = std::min(end, zone.FromLocal(c.year, c.month, c.day + day, 22, 0, 0));
    if (from < to) total += static_cast<int>(std::chrono::duration_cast<minutes>(to.Sub(from)).count());
  }
  return total;
}

std::vector<CareInsight> careEval(const base::Time& now, const base::TimeZone& zone, CareState& state,
                                  const CareSettings& s, const std::vector<ha::State>& sensors,
                                  const std::optional<ha::State>& fridge) {
  std::vector<CareInsight> out;
  if (!s.Enabled) return out;
  base::Time local = zone.In(now);
  base::Time::Civil c = local.ToCivil();
  std::string today = dateKey(c);
  // The day counts from 04:00 local, so activity after midnight and before that belongs to no
  // first-activity or gap measure of today.
  base::Time dayStart = zone.FromLocal(c.year, c.month, c.day, 4, 0, 0);

  auto it = state.Days.find(today);
  bool had = it != state.Days.end();
  CareDay day = had ? it->second : CareDay{};

  base::Time latest;
  for (const ha::State& st : sensors)
    if (!unknownState(st) && !(now < st.last_changed) && latest < st.last_changed) latest = st.last_changed;
  // Only a change newer than the last one seen updates the day, so repeated calls with no new
  // activity change nothing.
  if (!latest.IsZero() && state.Last < latest) {
    if (!state.Last.IsZero() && dayStart < latest)
      day.MaxGap = std::max(day.MaxGap, gapInDaytime(std::max(state.Last, dayStart), latest, zone));
    state.Last = latest;
    if (day.First == -1 && dayStart < latest) day.First = minuteOf(zone.In(latest));
  }
  // Once the fridge has changed after 04:00 today, the day stays marked as a fridge day.
  if (!s.Fridge.empty() && fridge) day.Fridge = day.Fridge || dayStart < fridge->last_changed;

  CareDay before = had ? it->second : CareDay{0, 0, false};
  // The table is written, and marked for saving, only when today's entry differs from what it
  // held.
  if (!(day == before)) {
    state.Days[today] = day;
    state.Dirt = true;
  }
  for (auto d = state.Days.begin(); d != state.Days.end();) {
    int y = 0, m = 0, dd = 0;
    // Keys that do not parse as dates are never pruned.
    bool parsed = std::sscanf(d->first.c_str(), "%d-%d-%d", &y, &m, &dd) == 3;
    if (parsed && now.Sub(zone.FromLocal(y, m, dd, 0, 0, 0)) > hours(24 * kKeepDays)) {
      d = state.Days.erase(d);
      state.Dirt = true;
    } else {
      ++d;
    }
  }

  int known = 0, fridgeDays = 0;
  std::vector<int> firsts, gaps;
  for (const auto& [date, rec] : state.Days) {
    // Today is left out, so only finished days form the baseline.
    if (date == today) continue;
    known++;
    if (rec.First >= 0) firsts.push_back(rec.First);
    gaps.push_back(rec.MaxGap);
    if (rec.Fridge) fridgeDays++;
  }
  int by = morningMinutes(s.MorningBy);
  int minute = minuteOf(local);

  // Needs five earlier days, no activity yet today, the morning time passed and the time past
  // 04:00.
  if (known >= kMinDays && day.First == -1 && minute >= by && dayStart < now) {
    int early = static_cast<int>(std::count_if(firsts.begin(), firsts.end(), [by](int f) { return f < by; }));
    // Fires when at least 60% of earlier days began before the morning time: with 5 known days, 3
    // early days suffice.
    if (early * 10 >= known * 6)
      out.push_back({"care|morning", "care", "alert", {{"by", s.MorningBy}, {"name", s.Person}}});
  }
  // Quiet notices are limited to 07:00 to 22:00 and to days that already had activity.
  if (!state.Last.IsZero() && minute >= 420 && minute < 1320 && day.First >= 0) {
    int silence = static_cast<int>(std::chrono::duration_cast<minutes>(now.Sub(state.Last)).count());
    int threshold = kQuietFloor;
    if (gaps.size() >= kMinDays) {
      std::sort(gaps.begin(), gaps.end());
      // The 90th-percentile gap times 1.5: with 10 sorted gaps the index is 9, so a largest gap of
      // 200 gives 300, which beats the floor of 180.
      int v = gaps[gaps.size() * 9 / 10] * 3 / 2;
      if (v > threshold) threshold = v;
    }
    if (silence >= threshold) {
      base::Time::Civil at = zone.In(state.Last).ToCivil();
      out.push_back({"care|quiet",
                     "care",
                     "warn",
                     {{"h", std::to_string(silence / 60)},
                      {"since", fmt::format("{:02d}:{:02d}", at.hour, at.minute)},
                      {"name", s.Person}}});
    }
  }
  // After 20:00, an unopened fridge is reported when at least 80% of earlier days had it opened.
  if (!s.Fridge.empty() && known >= kMinDays && minute >= 1200 && !day.Fridge && fridgeDays * 10 >= known * 8)
    out.push_back({"care|fridge", "care", "warn", {{"name", s.Person}}});
  return out;
}

// Language 0 to 3 picks Chinese, English, Japanese or Korean, any other value gives English, and
// an empty name becomes the word for home.
std::string careText(int lang, const CareInsight& in) {
  auto param = [&](const char* key) {
    auto it = in.Params.find(key);
    return it == in.Params.end() ? std::string() : it->second;
  };
  static const char* const kHome[] = {"家里", "home", "家", "집"};
  if (lang < 0 || lang > 3) lang = 1;
  std::string name = param("name");
  if (name.empty()) name = kHome[lang];
  std::string h = param("h"), since = param("since"), by = param("by");
  if (in.ID == "care|quiet") {
    switch (lang) {
      case 0: return name + "已经 " + h + " 小时没有活动了（最后一次在 " + since + "），比平时安静得多。";
      case 2: return name + "で " + h + " 時間動きがありません（最後は " + since + "）。普段よりずっと静かです。";
      case 3: return name + "에서 " + h + "시간째 움직임이 없어요(마지막 " + since + "). 평소보다 훨씬 조용해요.";
      default: return "No movement at " + name + " for " + h + " hours (last at " + since + "): much quieter than usual.";
    }
  }
  if (in.ID == "care|fridge") {
    switch (lang) {
      case 0: return name + "今天一次都没开过冰箱，平时每天都会开。可能没吃饭，问问看？";
      case 2: return name + "では今日一度も冷蔵庫が開いていません（普段は毎日開きます）。食事をしたか確認してみますか？";
      case 3: return name + "에서 오늘 냉장고를 한 번도 안 열었어요(평소엔 매일 열어요). 식사했는지 물어볼까요?";
      default:
        return "The fridge at " + name + " has not been opened today, though it is every day. Maybe check they have eaten?";
    }
  }
  if (in.ID == "care|morning") {
    switch (lang) {
      case 0: return "到 " + by + " 了，" + name + "还没有任何活动（平时这时已经起来了）。要不要打个电话问问？";
      case 2: return by + " になりましたが、" + name + "でまだ動きがありません（普段はこの時間には起きています）。電話してみますか？";
      case 3: return by + "인데 " + name + "에서 아직 움직임이 없어요(평소엔 이 시간이면 일어나 있어요). 전화해 볼까요?";
      default:
        return "It is " + by + " and there has been no movement at " + name +
               " yet (usually there is by now). Maybe give a call?";
    }
  }
  // An unknown notice ID is returned as its own text.
  return in.ID;
}

// On a missing or undecodable file the days already in state are left untouched.
void careLoad(const std::string& dataDir, CareState& state) {
  if (dataDir.empty()) return;
  base::Result<std::string> text = base::ReadFileLimited(dataFile(dataDir, kCareDaysFile), base::kStateFileMax);
  if (!text.ok()) return;
  CareDays read;
  if (base::JsonDecoder().Decode(*text, read).ok()) state.Days = std::move(read.Days);
}

// Dirt is cleared only after a successful write, so a failed save is tried again on the next call.
void careSave(const std::string& dataDir, CareState& state) {
  if (!state.Dirt || dataDir.empty()) return;
  CareDays doc{state.Days};
  base::Result<std::string> text = base::ToJson(doc);
  if (text.ok() && base::WriteFileDurable(dataFile(dataDir, kCareDaysFile), *text).ok()) state.Dirt = false;
}

}  // namespace tarvel::guardian
