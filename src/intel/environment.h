// Environment history: per room, hourly statistics of temperature, humidity and
// illuminance sampled once a minute from the live engine's room states, kept 30 days in
// environment.json (written by the daily maintenance only, so the samples since the last
// one are lost when the hub stops). From the last week of it comes a per-room, per-metric
// baseline (median and 90th percentile of the hourly means) that tells whether a reading
// is usual.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"

namespace tarvel::intel {

inline constexpr const char kEnvironmentFile[] = "environment.json";

inline constexpr std::string_view kTemperature = "temperature";
inline constexpr std::string_view kHumidity = "humidity";
inline constexpr std::string_view kIlluminance = "illuminance";

// The values of one metric in one hour; all 0 while N is 0.
struct EnvStat {
  int N = 0;
  double Sum = 0;
  double Min = 0;
  double Max = 0;
  void add(double v);
};
void jsonFields(base::JsonRecord& r, EnvStat& s);

// One room, one hour. A metric the room did not report in a sample leaves its statistics
// untouched, so a metric's N can be below the bucket's.
struct EnvBucket {
  base::Time Hour;  // the start of the hour, in the zone of the sample that opened it
  int N = 0;        // minute samples of the room in the hour
  EnvStat T;
  EnvStat H;
  EnvStat L;
};
void jsonFields(base::JsonRecord& r, EnvBucket& b);

struct Baseline {
  std::string Room;
  std::string Metric;
  double Median = 0;  // two decimals
  double P90 = 0;     // two decimals
  int Hours = 0;      // the hourly means it rests on
};
void jsonFields(base::JsonRecord& r, Baseline& b);

struct RoomReading {
  std::string Room;
  std::string Name;
  double Value = 0;  // two decimals
  std::optional<intel::Baseline> Baseline;
  std::optional<bool> Normal;  // only with a baseline
};
void jsonFields(base::JsonRecord& r, RoomReading& x);

// environment.json.
struct EnvDoc {
  int SchemaVersion = 1;
  std::map<std::string, std::vector<EnvBucket>> Rooms;  // oldest bucket first
};
void jsonFields(base::JsonRecord& r, EnvDoc& d);

// Whether a reading of the metric is usual against the baseline: at most p90 plus the
// metric's tolerance and at least the median minus twice it (temperature 1.5, humidity
// 5, illuminance 50).
bool normalReading(std::string_view metric, double value, const Baseline& b);

class EnvHistory {
 public:
  // Loads the file at path ("" keeps everything in memory).
  EnvHistory(std::string path, base::Logger log);

  // Adds one minute sample of every live room that reports any of the three metrics.
  void sample(const LiveEngine& live, base::Time now);
  // Drops every room's buckets whose hour is before cutoff; rooms stay, maybe empty.
  void prune(base::Time cutoff);
  void save();

  // The baseline of a metric from the hourly means of buckets that started between 7
  // days and 1 hour before now; none below 72 means or for an unknown metric.
  std::optional<Baseline> baseline(std::string_view room, std::string_view metric, base::Time now) const;
  // Copies of the room's buckets whose hour is not before since, oldest first.
  std::vector<EnvBucket> history(std::string_view room, base::Time since) const;

  const EnvDoc& doc() const { return doc_; }

 private:
  const base::Logger log_;
  ModelFile file_;
  EnvDoc doc_;
};

// The metric's value in a room state; none for another metric or no reading.
std::optional<double> metricOf(const live::RoomLiveState& s, std::string_view metric);

}  // namespace tarvel::intel
