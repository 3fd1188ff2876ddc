/*
 * Turns the home's current state into a ranked list of insight cards and keeps learned per-entity
 * usage statistics between evaluations. lightEval reads the rule switches from light.json, then
 * takes the LightEngine mutex and runs entity, device and habit rules against one shared
 * LightState, followed by cards adopted from checkup, fight, outage, health and care sources. The
 * seen map records when each condition key was first met, so rules can require a condition to last
 * before showing a card. Keys not touched in a pass are dropped from seen, so a condition that
 * clears and comes back starts its timer over. Statistics are written to disk at most once per
 * thirty minutes, and safety alarms reach the incident log only after the engine lock is released.
 */
#include "api/insights.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "api/care.h"
#include "api/names.h"
#include "api/server.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "guardian/guardian.h"
#include "guardian/incidents.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Cap on bytes read from light.json (1 MiB); a file that is larger or unreadable yields the empty
// settings object.
constexpr std::size_t kMaxLightFile = 1 << 20;
// Byte cap for the statistics file read once by LightState::init.
constexpr std::size_t kMaxStatsFile = 64 << 20;
// An outage card is shown only while its recovery time is less than this old.
constexpr auto kOutageInsightFor = std::chrono::hours(12);
// lightEvalDue skips evaluation while the last one is no older than this.
constexpr auto kEvalEvery = std::chrono::minutes(2);
constexpr auto kSaveEvery = std::chrono::minutes(30);
// Cap on MeanCount::N; once reached, addSample weights each new sample by 1/840, so old history
// fades instead of freezing the mean.
constexpr double kMaxSamples = 840;

using Params = std::map<std::string, std::string>;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The light.json document, an empty object when missing or unreadable.
base::Json lightDoc(const std::string& dir) {
  if (dir.empty()) return base::Json::Object();
  base::Result<std::string> bytes = base::ReadFileLimited(base::JoinPath(dir, kLightFile), kMaxLightFile);
  if (!bytes.ok()) return base::Json::Object();
  base::Result<base::Json> doc = base::ParseJson(*bytes);
  // A valid document that is an array or scalar also falls back to an empty object, so Find and
  // Set in callers always act on an object.
  return doc.ok() && doc->is_object() ? std::move(*doc) : base::Json::Object();
}

std::string whole(double v) { return std::to_string(static_cast<long long>(std::floor(v))); }

std::string fmtFixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

// Rule names that light.json can switch off; each is a rule string checked through Eval::isOff
// during evaluation.
const std::vector<std::string>& lightRules() {
  static const std::vector<std::string> rules = {"safety",  "door",    "away",  "climate", "power", "unusual",
                                                 "battery", "offline", "habit", "care",    "outage", "fight"};
  return rules;
}

// Returns the "off" list from light.json; non-string entries are skipped, and an empty or missing
// file means every rule is on.
std::vector<std::string> lightSettings(const std::string& dir) {
  std::vector<std::string> out;
  base::Json doc = lightDoc(dir);
  const base::Json* off = doc.Find("off");
  if (off == nullptr || !off->is_array()) return out;
  for (const base::Json& r : off->items())
    if (r.is_string()) out.push_back(r.string_value());
  return out;
}

// Only the "off" key is replaced, so other keys already in light.json are kept. With no setup dir
// this succeeds without writing.
base::Status saveLightSettings(const std::string& dir, const std::vector<std::string>& off) {
  if (dir.empty()) return base::Ok();
  base::Json doc = lightDoc(dir);
  base::Json list = base::Json::Array();
  for (const std::string& r : off) list.Push(base::Json(r));
  doc.Set("off", std::move(list));
  TRY(std::string text, base::ToJson(doc));
  return base::WriteFileDurable(base::JoinPath(dir, kLightFile), text);
}

base::Status setLightRule(const std::string& dir, const std::string& rule, bool on) {
  if (dir.empty()) return base::Ok();
  std::vector<std::string> off = lightSettings(dir);
  // Every copy of the rule is removed before it may be appended once, so repeated toggles never
  // pile up duplicates: off=[door,door] with on=false becomes [door].
  off.erase(std::remove(off.begin(), off.end(), rule), off.end());
  if (!on) off.push_back(rule);
  return saveLightSettings(dir, off);
}

// An empty dir gives an empty path, which LightState::init and lightEval treat as "do not
// persist".
std::string lightStatsFile(const std::string& dir) { return dir.empty() ? "" : base::JoinPath(dir, kLightStatsFile); }

void jsonFields(base::JsonRecord& r, LightSettings& s) { r.Name("api.LightSettings").Field("off", s.Off); }

void jsonFields(base::JsonRecord& r, InsightAction& a) {
  r.Name("api.InsightAction")
      .Field("label", a.Label)
      .Field("device", a.Device, base::kJsonOmitEmpty)
      .Field("action", a.Action, base::kJsonOmitEmpty)
      .Field("href", a.Href, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Insight& i) {
  r.Name("api.Insight")
      .Field("id", i.ID)
      .Field("rule", i.Rule)
      .Field("level", i.Level)
      .Field("text", i.Text)
      .Field("device", i.Device, base::kJsonOmitEmpty)
      .Field("entity", i.Entity, base::kJsonOmitEmpty)
      .Field("since", i.Since)
      .Field("actions", i.Actions, base::kJsonOmitEmpty);
}

// m is the running mean and n the sample count behind it.
void jsonFields(base::JsonRecord& r, MeanCount& m) { r.Name("api.meanCount").Field("m", m.M).Field("n", m.N); }

void jsonFields(base::JsonRecord& r, LightStats& s) {
  // Power and On map an entity to 24 hour-of-day means, Days counts the distinct local dates an
  // entity was sampled, and Last holds the most recent of those dates.
  r.Name("api.lightStats").Field("power", s.Power).Field("on", s.On).Field("days", s.Days).Field("last", s.Last);
}

// Incremental mean: with M=10 and N=1, a sample of 20 makes N=2 and M=10+(20-10)/2=15. Once N
// reaches 840 it stays there, and each sample moves M by 1/840 of its difference.
void addSample(MeanCount& m, double v) {
  if (m.N < kMaxSamples) m.N += 1;
  m.M += (v - m.M) / m.N;
}

// Any other level, such as "alert", ranks 0 and so sorts ahead of warn.
int levelRank(std::string_view level) {
  if (level == "warn") return 1;
  if (level == "info") return 2;
  if (level == "tip") return 3;
  return 0;
}

// Most severe level first; within a level the newest Since comes first. The stable sort keeps
// equal cards in the order the rules produced them.
void sortInsights(std::vector<Insight>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Insight& a, const Insight& b) {
    int ra = levelRank(a.Level), rb = levelRank(b.Level);
    if (ra != rb) return ra < rb;
    return a.Since > b.Since;
  });
}

// Runs once per state: inited is set before reading, so a missing or bad file is not retried and
// stats keep their defaults. Decoding goes into a temporary, so a failed decode leaves stats
// untouched.
void LightState::init(const std::string& statsPath) {
  if (inited) return;
  inited = true;
  if (statsPath.empty()) return;
  base::Result<std::string> bytes = base::ReadFileLimited(statsPath, kMaxStatsFile);
  if (!bytes.ok()) return;
  LightStats read;
  if (base::DecodeJson(*bytes, read).ok()) stats = std::move(read);
}

// All access to the state goes through mu_, and statistics are loaded lazily on the first call.
// std::mutex is not recursive, so fn must not call this engine's other locking methods.
void LightEngine::With(const std::string& dir, const std::function<void(LightState&)>& fn) {
  std::lock_guard<std::mutex> g(mu_);
  st_.init(lightStatsFile(dir));
  fn(st_);
}

// Returns a copy of the last evaluation's cards, so callers can use it outside the lock.
std::vector<Insight> LightEngine::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_.insights;
}

base::Time LightEngine::EvaluatedAt() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_.evalAt;
}

SimState LightEngine::Sim() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_.sim;
}

void LightEngine::WithSim(const std::function<void(SimState&)>& fn) {
  std::lock_guard<std::mutex> g(mu_);
  fn(st_.sim);
}

// Care data is reset under the engine lock along with the simulation state; cards and learned
// statistics are left as they are.
void LightEngine::ForgetHousehold(CareWatch& care) {
  std::lock_guard<std::mutex> g(mu_);
  care.Reset();
  st_.sim = SimState{};
}

std::vector<habit::Suggestion> LightEngine::Habits() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_.habits;
}

base::Time LightEngine::HabitsAt() const {
  std::lock_guard<std::mutex> g(mu_);
  return st_.habitsAt;
}

// Replaces the whole suggestion list; habitRules turns each entry into a card on the next
// evaluation.
void LightEngine::SetHabits(std::vector<habit::Suggestion> list, base::Time at) {
  std::lock_guard<std::mutex> g(mu_);
  st_.habits = std::move(list);
  st_.habitsAt = at;
}

std::optional<habit::Suggestion> LightEngine::FindHabit(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const habit::Suggestion& h : st_.habits)
    if (h.ID == id) return h;
  return std::nullopt;
}

// Clearing evalAt makes the next lightEvalDue call evaluate, so the dropped habit's card goes away
// quickly.
void LightEngine::DropHabit(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(st_.habits, [&](const habit::Suggestion& h) { return h.ID == id; });
  st_.evalAt = base::Time{};
}

// An id already present is not added twice; evalAt is cleared for the same reason as in DropHabit.
void LightEngine::RestoreHabit(const habit::Suggestion& h) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::none_of(st_.habits.begin(), st_.habits.end(), [&](const habit::Suggestion& x) { return x.ID == h.ID; }))
    st_.habits.push_back(h);
  st_.evalAt = base::Time{};
}

// Parses sensor state text as a decimal number. Leading whitespace is skipped and trailing text
// after the number is ignored, so "12.5 W" gives 12.5; hex, NaN and infinity are refused, with
// error text in the style of Go's strconv.
base::Result<double> parseNum(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::string s(text.substr(i));
  if (s.empty()) return base::Error("strconv.ParseFloat: parsing \"\": invalid syntax");
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // On overflow strtod returns HUGE_VAL, which the isinf check below rejects.
  double v = std::strtod(begin, &end);
  if (end == begin) return base::Error("strconv.ParseFloat: parsing " + base::Quote(s) + ": invalid syntax");
  // strtod also reads hexadecimal numbers; only decimal ones count.
  std::string_view read(begin, static_cast<std::size_t>(end - begin));
  // Without this check "0x1A" would parse as 26.
  if (read.find_first_of("xX") != std::string_view::npos)
    return base::Error("strconv.ParseFloat: parsing " + base::Quote(s) + ": invalid syntax");
  if (std::isnan(v) || std::isinf(v)) return base::Error("not a number");
  return v;
}

// Case-insensitive substring match on name plus entity id. tolower works per byte, so the
// multi-byte Chinese words match unchanged. A match keeps outdoor, appliance and processor sensors
// out of the climate rule.
bool outdoorish(std::string_view name, std::string_view entityID) {
  static const char* const kWords[] = {
      "outdoor", "outside", "室外",  "户外",     "weather",   "天气", "balcony", "阳台", "fridge", "冰箱",
      "freezer", "冷冻",    "water_heater", "热水", "cpu", "processor", "battery", "电池", "电磁炉", "灶",
      "induction", "cooker", "水壶", "kettle", "烤箱", "oven", "炸锅", "fryer", "电饭", "rice",
      "咖啡", "coffee", "洗碗", "dishwasher", "洗衣", "washer", "烘干", "dryer", "nozzle", "printer"};
  std::string hay = std::string(name) + " " + std::string(entityID);
  for (char& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : kWords)
    if (hay.find(w) != std::string::npos) return true;
  return false;
}

// True only with at least one person entity and none of them home, unknown or unavailable; a
// missing store or no people gives false.
bool everyoneAway(Server& s) {
  if (s.store == nullptr) return false;
  std::vector<ha::State> people = s.store->StatesWithPrefix({"person."});
  if (people.empty()) return false;
  for (const ha::State& p : people)
    if (p.state == "home" || p.state == "unknown" || p.state == "unavailable") return false;
  return true;
}

// Night runs from 23:00 through 05:59 local time.
bool isNight(const base::Time& local) {
  int h = local.ToCivil().hour;
  return h >= 23 || h < 6;
}

// A live clock, when set, wins over the server's wall clock.
base::Time lightNow(Server& s) {
  if (s.liveClock != nullptr) return base::Time::FromSys(s.liveClock->Now());
  return s.wallNow();
}

namespace {

struct Alarm {
  std::string kind, entity, name;
};

// One evaluation's working state.
struct Eval {
  // The engine's shared state; only valid inside the LightEngine::With callback that built this
  // Eval.
  LightState& st;
  base::Time now;
  std::vector<std::string> off;
  // Keys touched in this pass; any seen entry not in here is erased when evaluation ends.
  std::set<std::string> active;
  std::vector<Insight> out;
  std::vector<Alarm> alarms;
  bool night = false;  // now is night in the home's zone

  bool isOff(std::string_view rule) const { return contains(off, rule); }
  // Tracks the key; true when it was not seen before.
  bool track(const std::string& key) {
    active.insert(key);
    // emplace leaves an existing entry alone, so the first-seen time survives across passes.
    return st.seen.emplace(key, now).second;
  }
  // Zero for a key never tracked, which fails every atLeast hold check.
  base::Duration held(const std::string& key) const {
    auto it = st.seen.find(key);
    return it == st.seen.end() ? base::Duration{} : now.Sub(it->second);
  }
  void add(std::string id, std::string rule, std::string level, Params params, std::string entity = "",
           std::string device = "") {
    Insight in;
    in.ID = std::move(id);
    in.Rule = std::move(rule);
    in.Level = std::move(level);
    in.Params = std::move(params);
    in.Entity = std::move(entity);
    in.Device = std::move(device);
    auto it = st.seen.find(in.ID);
    // Since is the key's first-seen time, so callers track the id before adding to get a stable
    // start.
    in.Since = it == st.seen.end() ? now : it->second;
    out.push_back(std::move(in));
  }
  // Cards of other parts: tracked under their own ids.
  void adopt(std::vector<Insight> cards) {
    for (Insight& in : cards) {
      track(in.ID);
      // The entry always exists here because track just ran.
      in.Since = st.seen[in.ID];
      out.push_back(std::move(in));
    }
  }
};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Makes sure the entity has 24 hourly buckets, creating them on first use and resizing a list of
// another length read from disk.
std::vector<MeanCount>& hours(std::map<std::string, std::vector<MeanCount>>& m, const std::string& entity) {
  std::vector<MeanCount>& v = m[entity];
  if (v.size() != 24) v.resize(24);
  return v;
}

template <typename D>
bool atLeast(base::Duration held, D d) {
  return held >= std::chrono::duration_cast<base::Duration>(d);
}

// Fractional units; whole() floors them, so 14.9 minutes shows as 14.
double minutesOf(base::Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }
double hoursOf(base::Duration d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); }

// One pass over the matching states. Each entity falls into at most one rule group by domain and
// device_class; only the power and on/off groups learn statistics and count days.
void entityRules(Server& s, Eval& e, int hour, const std::string& today) {
  LightStats& stats = e.st.stats;
  for (const ha::State& st : s.store->StatesWithPrefix(
           {"binary_sensor.", "sensor.", "light.", "switch.", "fan.", "media_player.", "cover."})) {
    const std::string& id = st.entity_id;
    const std::string cls = guardian::textAttr(st, "device_class");
    const std::string name = stateName(st);
    const std::string domain = id.substr(0, id.find('.'));
    bool learns = false;
    if (domain == "binary_sensor" && oneOf(cls, {"moisture", "smoke", "gas", "carbon_monoxide"}) && st.state == "on") {
      const std::string key = "safety|" + id;
      // The alarm is queued only when the key is new, so an episode reaches the incident log once
      // while its card shows on every pass. It is queued even when the safety rule is off.
      if (e.track(key)) e.alarms.push_back({cls, id, name});
      if (!e.isOff("safety")) e.add(key, "safety", "alert", {{"name", name}, {"what", cls}}, id);
      continue;
    }
    if ((domain == "binary_sensor" && oneOf(cls, {"door", "garage_door", "window", "opening"}) && st.state == "on") ||
        (domain == "cover" && oneOf(cls, {"garage", "door", "gate"}) && st.state == "open")) {
      const std::string key = "door|" + id;
      e.track(key);
      const base::Duration held = e.held(key);
      // An open door must stay open 5 minutes at night and 15 minutes otherwise.
      if (!e.isOff("door") &&
          (e.night ? atLeast(held, std::chrono::minutes(5)) : atLeast(held, std::chrono::minutes(15))))
        e.add(key, "door", "warn", {{"name", name}, {"min", whole(minutesOf(held))}}, id);
      continue;
    }
    if (domain == "sensor" && cls == "power") {
      base::Result<double> read = parseNum(st.state);
      if (!read.ok()) continue;
      double w = *read;
      // kW readings are turned into watts, so 1.2 kW is handled as 1200.
      if (guardian::textAttr(st, "unit_of_measurement") == "kW") w *= 1000;
      std::vector<MeanCount>& h = hours(stats.Power, id);
      // The copy from before the sample lets the spike check compare the reading with history that
      // does not yet include it.
      const MeanCount before = h[hour];
      addSample(h[hour], w);
      if (stats.Days[id] >= 3) {
        if (e.isOff("power")) continue;
        // Averages the previous, current and next hour, wrapping at midnight: hour 0 uses buckets
        // 23, 0 and 1.
        const double usual = (h[(hour + 23) % 24].M + h[hour].M + h[(hour + 1) % 24].M) / 3;
        if (usual > 20 && w < 1) {
          const std::string key = "silent|" + id;
          e.track(key);
          if (atLeast(e.held(key), std::chrono::hours(2)))
            e.add(key, "power", "warn", {{"name", name}, {"usual", fmtFixed(usual, 0)}}, id);
        }
        // The spike threshold is the larger of three times the mean and mean plus 500 W: a mean of
        // 100 needs more than 500 W, a mean of 400 needs more than 1200 W, and both need over 60
        // earlier samples for this hour.
        if (before.N > 60 && w > std::max(3 * before.M, before.M + 500)) {
          const std::string key = "high|" + id;
          e.track(key);
          const base::Duration held = e.held(key);
          if (atLeast(held, std::chrono::minutes(30)))
            e.add(key, "power", atLeast(held, std::chrono::hours(1)) ? "warn" : "info",
                  {{"name", name}, {"now", fmtFixed(w, 0)}, {"usual", fmtFixed(before.M, 0)}}, id);
        }
      }
      learns = true;
    } else if (domain == "sensor" && (cls == "temperature" || cls == "humidity")) {
      base::Result<double> read = parseNum(st.state);
      if (!read.ok() || outdoorish(name, id) || e.isOff("climate")) continue;
      const double v = *read;
      // Readings above 60 are ignored; at or above 35 counts as hot, at or below 5 as cold.
      if (cls == "temperature" && v <= 60 && (v >= 35 || v <= 5)) {
        const std::string key = "temp|" + id;
        e.track(key);
        if (atLeast(e.held(key), std::chrono::minutes(10)))
          e.add(key, "climate", "warn", {{"name", name}, {"v", fmtFixed(v, 1)}, {"hot", v >= 35 ? "true" : "false"}},
                id);
      }
      if (cls == "humidity" && v >= 80) {
        const std::string key = "humid|" + id;
        e.track(key);
        if (atLeast(e.held(key), std::chrono::hours(2)))
          e.add(key, "climate", "info", {{"name", name}, {"v", whole(v)}}, id);
      }
      continue;
    } else if (oneOf(domain, {"light", "switch", "fan", "media_player"})) {
      if (st.state == "unavailable" || st.state == "unknown") continue;
      // Only "on" and "playing" count as in use; "off", "paused" and similar states sample 0.
      const double sample = st.state == "on" || st.state == "playing" ? 1 : 0;
      std::vector<MeanCount>& h = hours(stats.On, id);
      const MeanCount before = h[hour];
      addSample(h[hour], sample);
      // Needs 7 days of data, over 120 earlier samples for this hour and a usual on-share below
      // 3%. Switches learn statistics but never raise this card.
      if (sample == 1 && stats.Days[id] >= 7 && before.N > 120 && before.M < 0.03 && domain != "switch" &&
          !e.isOff("unusual")) {
        const std::string key = "unusual|" + id;
        e.track(key);
        char hh[8];
        // Formats the hour as a label, e.g. 7 gives "07:00".
        std::snprintf(hh, sizeof hh, "%02d:00", hour);
        if (atLeast(e.held(key), std::chrono::minutes(30)))
          e.add(key, "unusual", "info", {{"name", name}, {"h", hh}}, id);
      }
      learns = true;
    }
    // Days grows once per local date, however many passes run that day.
    if (learns && stats.Last[id] != today) {
      stats.Last[id] = today;
      stats.Days[id] += 1;
    }
  }
}

void deviceRules(Server& s, Eval& e) {
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return;
  std::map<std::string, std::string> roomNames;
  // The room name is prefixed unless the device name already contains it: room "Kitchen" with
  // "Lamp" gives "Kitchen Lamp", while "Kitchen Lamp" stays as is.
  if (base::Result<std::vector<model::Room>> rooms = s.store->Rooms(); rooms.ok())
    for (const model::Room& r : *rooms) roomNames[r.id] = r.name;
  // Stays zero unless everyone is away, so the away rule needs ten minutes of shared absence.
  base::Duration away{};
  if (everyoneAway(s)) {
    e.track("away");
    away = e.held("away");
  }
  for (const model::Device& d : *devices) {
    std::string name = d.Name;
    if (auto it = roomNames.find(d.Room); it != roomNames.end() && !it->second.empty() &&
                                          d.Name.find(it->second) == std::string::npos)
      name = it->second + " " + d.Name;
    // Low battery shows at once, with no hold time.
    if (d.Online && d.State.battery && *d.State.battery < 20 && !e.isOff("battery")) {
      const std::string key = "battery|" + d.ID;
      e.track(key);
      e.add(key, "battery", "info", {{"name", name}, {"v", whole(*d.State.battery)}}, "", d.ID);
    }
    if (d.Online && atLeast(away, std::chrono::minutes(10)) && !e.isOff("away") && d.State.power &&
        *d.State.power && oneOf(d.Type, {"light", "climate", "fan", "mediaPlayer", "tv"})) {
      const std::string key = "away|" + d.ID;
      e.track(key);
      e.add(key, "away", "warn", {{"name", name}}, "", d.ID);
      // Attaches a turn-off action to the card add just pushed.
      if (contains(d.Actions, "turnOff")) e.out.back().Actions.push_back({"Turn off", d.ID, "turnOff", ""});
    }
    // Tracked even when the rule is off, so the hold timer keeps running and the real duration
    // shows if the rule is switched back on.
    if (!d.Online) {
      const std::string key = "offline|" + d.ID;
      e.track(key);
      const base::Duration held = e.held(key);
      if (!e.isOff("offline") && atLeast(held, std::chrono::hours(2)))
        e.add(key, "offline", "info", {{"name", name}, {"h", whole(hoursOf(held))}}, "", d.ID);
    }
  }
}

// Each stored suggestion becomes one tip card with no hold time and an Automate link.
void habitRules(Eval& e) {
  if (e.isOff("habit")) return;
  for (const habit::Suggestion& h : e.st.habits) {
    const std::string key = "habit|" + h.ID;
    e.track(key);
    e.add(key, "habit", "tip",
          {{"name", h.Name},
           {"time", h.Time},
           {"state", h.State},
           {"days", std::to_string(h.Days)},
           {"of", std::to_string(h.Of)},
           {"kind", h.Kind},
           {"trigger", h.TriggerName},
           {"tstate", h.TriggerState},
           {"sun", h.Sun},
           {"offset", std::to_string(h.Offset)}},
          h.Entity, h.DeviceID);
    e.out.back().Actions.push_back({"Automate", "", "automate", "#/automations"});
  }
}

// Without a guardian the stored outage note is shown, if any. Otherwise only the first report
// counts, and only while recently recovered, not a plain restart; a partial recovery is a warning.
std::vector<Insight> outageCards(Server& s, Eval& e) {
  std::vector<Insight> out;
  if (s.guardian == nullptr) {
    if (!e.isOff("outage") && e.st.outageNote) out.push_back(*e.st.outageNote);
    return out;
  }
  std::vector<guardian::RecoveryReport> reports = s.guardian->recovery().Reports();
  if (reports.empty()) return out;
  const guardian::RecoveryReport& rep = reports.front();
  if (!rep.Recovered || e.now.Sub(*rep.Recovered) >= std::chrono::duration_cast<base::Duration>(kOutageInsightFor))
    return out;
  if (rep.Type == "tarvel_restart" || rep.Type == "ha_restart") return out;
  guardian::Text t = guardian::ReportText(rep);
  Insight in;
  in.ID = "outage|" + rep.ID;
  in.Rule = "outage";
  in.Level = rep.Partial ? "warn" : "info";
  in.Params = {{"zh", t.Zh}, {"en", t.En}};
  out.push_back(std::move(in));
  return out;
}

std::vector<Insight> careCards(Server& s, Eval& e) {
  std::vector<Insight> out;
  // Hosts whose role is "local" get no care cards.
  if (e.isOff("care") || s.role() == "local") return out;
  for (const guardian::CareInsight& c : s.care.Evaluate(s.setupDir, e.now, s.store->TimeZone(), *s.store)) {
    Insight in;
    in.ID = c.ID;
    in.Rule = c.Rule;
    in.Level = c.Level;
    in.Params = c.Params;
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace

std::vector<Insight> lightEval(Server& s, base::Time now) {
  // Without a store there is nothing to evaluate, so the last cached cards are returned.
  if (s.store == nullptr) return s.light.Current();
  // Settings are read before the engine lock is taken.
  std::vector<std::string> off = lightSettings(s.setupDir);
  const base::Time local = s.store->TimeZone().In(now);
  const base::Time::Civil civil = local.ToCivil();
  char today[16];
  // Local date such as "2024-03-09", used to count sampled days.
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", civil.year, civil.month, civil.day);
  std::vector<Insight> result;
  std::vector<Alarm> alarms;
  s.light.With(s.setupDir, [&](LightState& st) {
    Eval e{st, now, std::move(off), {}, {}, {}, isNight(local)};
    entityRules(s, e, civil.hour, today);
    deviceRules(s, e);
    habitRules(e);
    // Adopted cards keep their source's ids but gain first-seen times here, so they sort and
    // persist like the rule cards.
    if (!e.isOff("offline")) e.adopt(checkupCards(s, st, now));
    if (!e.isOff("fight")) e.adopt(fightNotes(s.fights, now));
    e.adopt(outageCards(s, e));
    if (!e.isOff("battery")) e.adopt(healthCards(s, st));
    e.adopt(careCards(s, e));
    // Forgets conditions not met in this pass, so their hold timers restart if they come back.
    std::erase_if(st.seen, [&](const auto& kv) { return !e.active.contains(kv.first); });
    // Dismissals expire once their time has passed.
    std::erase_if(st.dismissed, [&](const auto& kv) { return kv.second < now; });
    sortInsights(e.out);
    st.insights = e.out;
    st.evalAt = now;
    // savedAt moves forward even if the write fails, so the next attempt comes at least thirty
    // minutes later.
    if (st.savedAt.IsZero() || now.Sub(st.savedAt) > std::chrono::duration_cast<base::Duration>(kSaveEvery)) {
      st.savedAt = now;
      if (std::string path = lightStatsFile(s.setupDir); !path.empty())
        if (base::Result<std::string> text = base::ToJson(st.stats); text.ok())
          (void)base::WriteFileDurable(path, *text);
    }
    result = std::move(e.out);
    alarms = std::move(e.alarms);
  });
  // The incident log has a lock of its own, taken after the engine's is released.
  for (const Alarm& a : alarms) (void)guardian::noteIncident(s.setupDir, s.log, a.kind, a.entity, a.name, now);
  return result;
}

// Returns true only when an evaluation actually ran.
bool lightEvalDue(Server& s, base::Time now) {
  if (s.store == nullptr || !s.store->Ready()) return false;
  base::Time at = s.light.EvaluatedAt();
  // An evaluation exactly two minutes old still counts as fresh.
  if (!at.IsZero() && now.Sub(at) <= std::chrono::duration_cast<base::Duration>(kEvalEvery)) return false;
  lightEval(s, now);
  return true;
}

}  // namespace tarvel::api
