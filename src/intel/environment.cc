/*
 * Keeps per-room hourly statistics of three environment metrics and derives usual-value baselines
 * from them. sample adds one reading per live room to that room's newest bucket, opening a new
 * bucket when the hour changes, so each room's list stays in time order; prune and history rely on
 * that order. baseline gathers the hourly means of one metric inside a one-hour-to-one-week age
 * window, sorts them and picks the median and 90th percentile by index. The constructor loads the
 * saved document; one that does not bind leaves the history empty and is handed to refuseDoc. The
 * jsonFields functions fix the field names of the file.
 */
#include "intel/environment.h"

#include <algorithm>
#include <chrono>

#include "intel/shared.h"

namespace tarvel::intel {
namespace {

// The fewest hourly means a baseline may rest on: three days of full hours out of the week window.
constexpr int kMinMeans = 72;
constexpr base::Duration kHour = std::chrono::hours(1);
constexpr base::Duration kWeek = std::chrono::hours(24 * 7);

// Null for any other metric; baseline turns that into no result.
const EnvStat* statOf(const EnvBucket& b, std::string_view metric) {
  if (metric == kTemperature) return &b.T;
  if (metric == kHumidity) return &b.H;
  if (metric == kIlluminance) return &b.L;
  return nullptr;
}

// now cut down to a whole hour counted from the zero time, in now's own zone.
base::Time hourOf(base::Time now) {
  // Hours are counted from kZeroTimeUnix and the offset is kept unchanged; the tests expect T0 =
  // 1717149630 to land in the bucket starting at 1717149600.
  std::int64_t s = now.sec - base::kZeroTimeUnix;
  return base::Time{now.sec - s % 3600, 0, now.offset};
}

}  // namespace

void EnvStat::add(double v) {
  // The N == 0 test lets the first value set both bounds, so a first reading of 22 gives Min 22
  // rather than the default 0.
  if (N == 0 || v < Min) Min = v;
  if (N == 0 || v > Max) Max = v;
  N++;
  Sum += v;
}

void jsonFields(base::JsonRecord& r, EnvStat& s) {
  r.Name("intel.stat").Field("n", s.N).Field("sum", s.Sum).Field("min", s.Min).Field("max", s.Max);
}

void jsonFields(base::JsonRecord& r, EnvBucket& b) {
  r.Name("intel.EnvBucket").Field("hour", b.Hour).Field("n", b.N).Field("t", b.T).Field("h", b.H).Field("l", b.L);
}

void jsonFields(base::JsonRecord& r, Baseline& b) {
  r.Name("intel.Baseline")
      .Field("room", b.Room)
      .Field("metric", b.Metric)
      .Field("median", b.Median)
      .Field("p90", b.P90)
      .Field("hours", b.Hours);
}

void jsonFields(base::JsonRecord& r, RoomReading& x) {
  r.Name("intel.RoomReading")
      .Field("room", x.Room)
      .Field("name", x.Name)
      .Field("value", x.Value)
      .Field("baseline", x.Baseline, base::kJsonOmitEmpty)
      .Field("normal", x.Normal, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, EnvDoc& d) {
  r.Name("intel.envDoc").Field("schemaVersion", d.SchemaVersion).Field("rooms", d.Rooms);
}

std::optional<double> metricOf(const live::RoomLiveState& s, std::string_view metric) {
  if (metric == kTemperature) return s.Environment.Temperature;
  if (metric == kHumidity) return s.Environment.Humidity;
  if (metric == kIlluminance) return s.Environment.Illuminance;
  return std::nullopt;
}

bool normalReading(std::string_view metric, double value, const Baseline& b) {
  // Any metric other than temperature and humidity gets 50. Example: temperature with median 21
  // and p90 23 is normal from 21 - 3 = 18 up to 23 + 1.5 = 24.5, both ends included.
  double tol = metric == kTemperature ? 1.5 : metric == kHumidity ? 5 : 50;
  return value <= b.P90 + tol && value >= b.Median - 2 * tol;
}

EnvHistory::EnvHistory(std::string path, base::Logger log) : log_(log), file_(std::move(path), std::move(log)) {
  // When nothing usable is read, doc_ keeps its defaults: schema version 1 and no rooms.
  std::optional<base::Json> j = readDoc(file_, "rooms", base::JsonKind::kObject, log_);
  if (!j) return;
  EnvDoc doc;
  // Decodes into a local first, so a bind that fails partway never leaves doc_ half filled.
  if (!base::JsonDecoder().Bind(*j, doc).ok()) {
    refuseDoc(file_, log_);
    return;
  }
  doc_ = std::move(doc);
}

void EnvHistory::sample(const LiveEngine& live, base::Time now) {
  const base::Time hour = hourOf(now);
  for (const live::RoomLiveState& s : live.RoomStates()) {
    const live::Environment& e = s.Environment;
    // Offline or stale rooms and rooms reporting none of the three metrics are skipped before the
    // map lookup, so they never get an entry in Rooms.
    if (s.Freshness != "live" || (!e.Temperature && !e.Humidity && !e.Illuminance)) continue;
    std::vector<EnvBucket>& list = doc_.Rooms[s.RoomID];
    // Only the newest bucket is compared, so samples must arrive in time order; a new hour appends
    // a bucket at the back.
    if (list.empty() || list.back().Hour != hour) {
      list.emplace_back();
      list.back().Hour = hour;
    }
    EnvBucket& b = list.back();
    // The bucket's N counts every sample of the room; each metric's own N counts only the samples
    // that carried it.
    b.N++;
    if (e.Temperature) b.T.add(*e.Temperature);
    if (e.Humidity) b.H.add(*e.Humidity);
    if (e.Illuminance) b.L.add(*e.Illuminance);
  }
}

void EnvHistory::prune(base::Time cutoff) {
  for (auto& [room, list] : doc_.Rooms) {
    // The first bucket not before cutoff; since buckets run oldest first, everything ahead of it
    // is erased as one prefix. A room whose buckets are all older keeps an empty list.
    auto keep = std::find_if(list.begin(), list.end(), [&](const EnvBucket& b) { return !(b.Hour < cutoff); });
    list.erase(list.begin(), keep);
  }
}

void EnvHistory::save() { writeJSON(file_, doc_, log_); }

std::optional<Baseline> EnvHistory::baseline(std::string_view room, std::string_view metric, base::Time now) const {
  auto it = doc_.Rooms.find(std::string(room));
  if (it == doc_.Rooms.end()) return std::nullopt;
  std::vector<double> means;
  for (const EnvBucket& b : it->second) {
    // The hour still under way is younger than one hour and is skipped; a bucket exactly one hour
    // or exactly seven days old still counts.
    base::Duration age = now.Sub(b.Hour);
    if (age < kHour || age > kWeek) continue;
    const EnvStat* st = statOf(b, metric);
    // An unknown metric ends the search at the first bucket inside the window.
    if (st == nullptr) return std::nullopt;
    // Hours in which the metric never reported are left out rather than counted as zero.
    if (st->N > 0) means.push_back(st->Sum / st->N);
  }
  if (means.size() < static_cast<std::size_t>(kMinMeans)) return std::nullopt;
  std::sort(means.begin(), means.end());
  // Index floor(q × n), clamped to the last mean. With 100 means, 0.5 picks index 50 and 0.9 index
  // 90; with 72, they pick 36 and 64.
  auto at = [&](double q) { return means[std::min(means.size() - 1, static_cast<std::size_t>(q * means.size()))]; };
  return Baseline{std::string(room), std::string(metric), round2(at(0.5)), round2(at(0.9)),
                  static_cast<int>(means.size())};
}

// Returns copies, oldest first, of the room's buckets whose hour is not before since; an unknown
// room gives an empty list.
std::vector<EnvBucket> EnvHistory::history(std::string_view room, base::Time since) const {
  std::vector<EnvBucket> out;
  auto it = doc_.Rooms.find(std::string(room));
  if (it == doc_.Rooms.end()) return out;
  for (const EnvBucket& b : it->second)
    if (!(b.Hour < since)) out.push_back(b);
  return out;
}

}  // namespace tarvel::intel
