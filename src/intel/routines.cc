/*
 * Learns at what minutes of the local day things happen, and derives time-of-day routines from
 * those samples. event and episode turn home events and finished episodes into keyed samples
 * through add. add files each sample under its key and date, and also creates the date's day
 * record through day. eligibleDays picks the recent days that count, pattern scores one key over
 * them, and patterns keeps, for each key, the first group that yields a pattern. prune and save
 * are called separately, and only save writes the document.
 */
#include "intel/routines.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "live/event.h"

namespace tarvel::intel {
namespace {

// At most this many samples per key and date; further ones that day are dropped.
constexpr std::size_t kMaxPerDay = 12;
constexpr int kKeepDays = 28;
// Eligible dates lie after the date this many days back, so the window holds 21 dates including
// today.
constexpr int kWindowDays = 21;
// Two minutes within this many minutes on the clock count as the same time of day.
constexpr int kNear = 30;
constexpr int kLastDays = 7;

// Events with these causes are not recorded, so routines come only from changes with any other
// cause.
constexpr std::string_view kSystemCauses[] = {"tarvel_agent", "tarvel_automation", "tarvel_user", "tarvel_plugin",
                                              "ha_automation"};
constexpr std::string_view kEpisodeKeys[] = {kQuietNight, kPossibleShower, kPossibleCooking, kTVOnWhileOccupied};

// Distance on a 1440-minute clock: 1430 and 10 give a raw 1420, which is over 720, so the result
// is 20.
int circleDist(int a, int b) {
  int d = std::abs(a - b);
  return d > 720 ? 1440 - d : d;
}

int minuteOf(base::Time local) {
  base::Time::Civil c = local.ToCivil();
  return c.hour * 60 + c.minute;
}

std::string_view groupNoun(std::string_view group) {
  if (group == "weekdays") return "weekdays";
  if (group == "weekends") return "weekend days";
  return "days";
}

}  // namespace

void jsonFields(base::JsonRecord& r, DayMeta& d) {
  r.Name("intel.dayMeta")
      .Field("weekend", d.Weekend)
      .Field("excluded", d.Excluded, base::kJsonOmitEmpty)
      .Field("occupied", d.Occupied, base::kJsonOmitEmpty)
      .Field("awayHours", d.AwayHours, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RoutineDoc& d) {
  r.Name("intel.routineDoc").Field("schemaVersion", d.SchemaVersion).Field("days", d.Days).Field("keys", d.Keys);
}

void jsonFields(base::JsonRecord& r, HomeRoutinePattern& p) {
  r.Name("intel.HomeRoutinePattern")
      .Field("id", p.ID)
      .Field("key", p.Key)
      .Field("kind", p.Kind)
      .Field("subject", p.Subject)
      .Field("group", p.Group)
      .Field("center", p.Center)
      .Field("from", p.From)
      .Field("to", p.To)
      .Field("samples", p.Samples)
      .Field("eligible", p.Eligible)
      .Field("consistency", p.Consistency)
      .Field("spreadMin", p.SpreadMin)
      .Field("lastObserved", p.LastObserved)
      .Field("status", p.Status)
      .Field("strength", p.Strength)
      .Field("explanation", p.Explanation);
}

// std::lround rounds halves away from zero, and % keeps the sign of a negative dividend, hence the
// wrap. -0.5 becomes -1, then 1439, giving "23:59"; 1439.5 becomes 1440, then 0, giving "00:00".
std::string hhmm(double minutes) {
  long m = std::lround(minutes) % 1440;
  if (m < 0) m += 1440;
  return fmt::format("{:02d}:{:02d}", m / 60, m % 60);
}

// If readDoc yields nothing, the model starts empty. A document whose "days" is not an object, or
// that does not bind, is passed to refuseDoc and the model keeps an empty document.
RoutineModel::RoutineModel(std::string path, const HomeZone& zone, base::Logger log)
    : zone_(zone), log_(log), file_(std::move(path), std::move(log)) {
  std::optional<base::Json> j = readDoc(file_, "keys", base::JsonKind::kObject, log_);
  if (!j) return;
  RoutineDoc doc;
  if (!(*j)["days"].is_object() || !base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  doc_ = std::move(doc);
}

// Weekend is fixed only when the day is first created, from weekday 0 or 6.
DayMeta& RoutineModel::day(base::Time local) {
  auto [it, made] = doc_.Days.try_emplace(dateText(local));
  if (made) {
    int wd = local.ToCivil().weekday;
    it->second.Weekend = wd == 0 || wd == 6;
  }
  return it->second;
}

// The day is created even when the sample is dropped by the cap, which keeps the date eligible.
// The cap keeps the first 12 minutes of the day.
void RoutineModel::add(const std::string& key, base::Time local) {
  day(local);
  std::vector<int>& list = doc_.Keys[key][dateText(local)];
  if (list.size() < kMaxPerDay) list.push_back(minuteOf(local));
}

// Any event creates its day and, in "vacation" or "guest" mode, excludes the whole day, including
// events that are otherwise ignored. A missing cause reads as "", which is recorded but makes the
// method return false. Each entity ID in the event gets its own sample.
bool RoutineModel::event(const live::HomeEvent& ev, std::string_view mode) {
  base::Time local = zone_.In(ev.At);
  DayMeta& d = day(local);
  if (mode == "vacation" || mode == "guest") d.Excluded = true;
  if (ev.Type == live::kRoomBecameOccupied) {
    d.Occupied = true;
    return false;
  }
  bool on = ev.Type == live::kLightTurnedOn;
  if (!on && ev.Type != live::kLightTurnedOff) return false;
  std::string cause;
  if (auto it = ev.Payload.find("cause"); it != ev.Payload.end()) cause = it->second.string_value();
  if (std::find(std::begin(kSystemCauses), std::end(kSystemCauses), cause) != std::end(kSystemCauses)) return false;
  for (const std::string& e : ev.EntityIDs) add(std::string(on ? "light_on:" : "light_off:") + e, local);
  return on && (cause == "ha_user" || cause == "device" || cause == "unknown");
}

// Only completed episodes count, and each is sampled at its start minute. roomSuspect is called
// only for room visits. Away adds one to AwayHours for every hour begun from Start, charged to
// that hour's local date: 22:00 to 01:01 charges 22:00 and 23:00 to the first date, then 00:00 and
// 01:00 to the next.
void RoutineModel::episode(const Episode& e, const std::function<bool(std::string_view)>& roomSuspect) {
  if (e.State != kCompleted) return;
  base::Time local = zone_.In(e.Start);
  if (e.Kind == kAway) {
    add("away", local);
    if (e.End)
      for (base::Time h = e.Start; h < *e.End; h = h.Add(std::chrono::hours(1))) day(zone_.In(h)).AwayHours++;
    return;
  }
  if (e.Rooms.empty()) return;
  if (e.Kind == kRoomVisit) {
    if (!roomSuspect(e.Rooms[0])) add("occupied:" + e.Rooms[0], local);
    return;
  }
  if (std::find(std::begin(kEpisodeKeys), std::end(kEpisodeKeys), e.Kind) != std::end(kEpisodeKeys))
    add(e.Kind + ":" + e.Rooms[0], local);
}

// Dates are compared as text. A key is erased once all of its dates are gone.
void RoutineModel::prune(base::Time localNow) {
  const std::string cutoff = dateTextPlusDays(localNow, -kKeepDays);
  std::erase_if(doc_.Days, [&](const auto& kv) { return kv.first < cutoff; });
  for (auto it = doc_.Keys.begin(); it != doc_.Keys.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return kv.first < cutoff; });
    it = it->second.empty() ? doc_.Keys.erase(it) : std::next(it);
  }
}

void RoutineModel::save() { writeJSON(file_, doc_, log_); }

// A day is skipped if it is excluded, if it has 12 or more away hours without any occupancy, or if
// it is outside the group. Dates come out in map order, oldest first, and pattern relies on this
// for its last-seven check.
std::vector<std::string> RoutineModel::eligibleDays(base::Time localNow, std::string_view group) const {
  const std::string after = dateTextPlusDays(localNow, -kWindowDays);
  const std::string today = dateText(localNow);
  std::vector<std::string> out;
  for (const auto& [date, d] : doc_.Days) {
    if (date <= after || date > today || d.Excluded) continue;
    if (!d.Occupied && d.AwayHours >= 12) continue;
    if ((group == "weekdays" && d.Weekend) || (group == "weekends" && !d.Weekend)) continue;
    out.push_back(date);
  }
  return out;
}

// The chosen center is the sample minute that the most eligible days come within 30 minutes of,
// with ties going to the smallest minute. Example: the samples 10, 1430, 10, 1430, 1430 each match
// 5 days, so 10 wins. The offsets become 0 or -20, since 1420 wraps to -20. Their mean is -12,
// which gives a center of "23:58" and a window of "23:50" to "00:10".
std::optional<HomeRoutinePattern> RoutineModel::pattern(const std::string& key, std::string_view group,
                                                        base::Time localNow) const {
  std::vector<std::string> days = eligibleDays(localNow, group);
  // At least five eligible days are needed.
  if (days.size() <= 4) return std::nullopt;
  auto k = doc_.Keys.find(key);
  if (k == doc_.Keys.end()) return std::nullopt;
  static const std::vector<int> kNone;
  std::vector<const std::vector<int>*> samples;
  std::vector<int> candidates;
  for (const std::string& d : days) {
    auto it = k->second.find(d);
    samples.push_back(it == k->second.end() ? &kNone : &it->second);
    candidates.insert(candidates.end(), samples.back()->begin(), samples.back()->end());
  }
  if (candidates.empty()) return std::nullopt;
  auto matches = [&](const std::vector<int>& s, int m) {
    return std::any_of(s.begin(), s.end(), [&](int x) { return circleDist(x, m) <= kNear; });
  };
  int best = 0, bestCount = -1;
  for (int m : candidates) {
    int n = 0;
    for (const auto* s : samples) n += matches(*s, m) ? 1 : 0;
    if (n > bestCount || (n == bestCount && m < best)) {
      best = m;
      bestCount = n;
    }
  }
  // Fewer than five matching days gives no pattern. This also guarantees that offsets below holds
  // at least five entries, since every counted day has a nearest sample.
  if (bestCount <= 4) return std::nullopt;
  std::vector<int> offsets;
  std::string lastDate;
  for (std::size_t i = 0; i < days.size(); i++) {
    const int* nearest = nullptr;
    for (const int& x : *samples[i])
      if (circleDist(x, best) <= kNear && (nearest == nullptr || circleDist(x, best) < circleDist(*nearest, best)))
        nearest = &x;
    if (nearest == nullptr) continue;
    // Offsets are wrapped into ±720 so that samples on either side of midnight stay close to the
    // center.
    int off = *nearest - best;
    if (off > 720) off -= 1440;
    if (off < -720) off += 1440;
    offsets.push_back(off);
    lastDate = days[i];
  }
  // Consistency is matching days over eligible days, for example 10 of 15, which gives 0.67.
  double consistency = static_cast<double>(bestCount) / days.size();
  if (consistency < 0.6) return std::nullopt;
  double mean = 0;
  for (int o : offsets) mean += o;
  mean /= offsets.size();
  double var = 0;
  for (int o : offsets) var += (o - mean) * (o - mean);
  // This is the population standard deviation of the offsets. 5, 15, 0, 10, 20 give a variance of
  // 50 and a spread of 7.07.
  double spread = std::sqrt(var / offsets.size());
  if (spread > 40) return std::nullopt;

  HomeRoutinePattern p;
  int y = 0, mo = 0, d = 0;
  // LastObserved is local midnight of the last date that matched.
  std::sscanf(lastDate.c_str(), "%d-%d-%d", &y, &mo, &d);
  p.LastObserved = zone_.get().FromLocal(y, mo, d, 0, 0, 0);
  p.Status = "active";
  // The last seven eligible days must match on at least three: two of seven is 0.29, below 0.35,
  // and three is 0.43.
  if (days.size() >= static_cast<std::size_t>(kLastDays)) {
    int recent = 0;
    for (std::size_t i = samples.size() - kLastDays; i < samples.size(); i++) recent += matches(*samples[i], best);
    if (recent / 7.0 < 0.35) p.Status = "weakening";
  }
  // Age is measured in days. There is no decay for the first day; after that the strength falls by
  // a factor of e every seven days, so last seen 8 days ago gives consistency × e^-1.
  double age = std::chrono::duration<double, std::ratio<3600>>(localNow.Sub(p.LastObserved)).count() / 24;
  p.Strength = round2(consistency * std::exp(-std::max(0.0, age - 1) / 7));
  p.ID = hashID({"routine", key, std::string(group)});
  p.Key = key;
  // Kind is the text before the first colon and Subject is the rest. A key with no colon gives the
  // whole key as Kind and an empty Subject.
  std::size_t colon = key.find(':');
  p.Kind = key.substr(0, colon);
  p.Subject = colon == std::string::npos ? "" : key.substr(colon + 1);
  p.Group = std::string(group);
  auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
  p.Center = hhmm(best + mean);
  p.From = hhmm(best + *lo);
  p.To = hhmm(best + *hi);
  p.Samples = bestCount;
  p.Eligible = static_cast<int>(days.size());
  p.Consistency = round2(consistency);
  p.SpreadMin = std::round(spread * 10) / 10;
  p.Explanation = fmt::format("occurred on {} of the last {} {} between {} and {}", p.Samples, p.Eligible,
                              groupNoun(group), p.From, p.To);
  return p;
}

std::vector<HomeRoutinePattern> RoutineModel::patterns(base::Time localNow) const {
  std::vector<HomeRoutinePattern> out;
  // Groups are tried in the order "all", "weekdays", "weekends", and the first hit wins. The
  // stable sort keeps key order among equal strengths.
  for (const auto& [key, dates] : doc_.Keys)
    for (std::string_view group : {"all", "weekdays", "weekends"})
      if (std::optional<HomeRoutinePattern> p = pattern(key, group, localNow)) {
        out.push_back(std::move(*p));
        break;
      }
  std::stable_sort(out.begin(), out.end(),
                   [](const HomeRoutinePattern& a, const HomeRoutinePattern& b) { return a.Strength > b.Strength; });
  return out;
}

}  // namespace tarvel::intel
