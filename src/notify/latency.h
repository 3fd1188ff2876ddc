// Device command latency: how long each device's verified actions take to show in its
// state, learned from the ACTION_RESULT events of the event log. The verified-action
// executor asks VerifyTimeout how long to wait for a device's change; the prediction
// route hands the devices it predicts to the pre-warm, which asks Home Assistant to
// refresh the slow ones (one batch at a time, each device at most every 15 minutes).
//
// Latency caches the figures for kCacheFor and remembers the pre-warms; nothing is
// stored on disk. The figures are computed by latencyStats from the events that the
// caller's query gives. Thread-safe: one lock guards the cache and the pre-warm state;
// the query runs under it (so concurrent callers wait for one computation), nothing
// else is called while it is held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "live/event.h"

namespace tarvel::notify {

struct LatStat {
  std::int64_t P50Ms = 0;  // "p50Ms": the median
  std::int64_t P95Ms = 0;  // "p95Ms": the 95th percentile
  int N = 0;               // "n": the samples
};
void jsonFields(base::JsonRecord& r, LatStat& s);

using LatencyMap = std::map<std::string, LatStat>;

inline constexpr std::int64_t kSlowMs = 1000;
inline constexpr int kMinSamples = 5;

// The indices of the median and of the 95th percentile among n sorted samples.
inline int medianIndex(int n) { return (n - 1) / 2; }
inline int p95Index(int n) { return std::min((95 * n + 99) / 100 - 1, n - 1); }

// The figures per device from ACTION_RESULT events: each "success_verified" event with
// a positive latencyMs (a fraction truncated) counts for its first device; devices with
// fewer than kMinSamples samples have no entry.
LatencyMap latencyStats(const std::vector<live::HomeEvent>& events);

// How long to wait for a change given the device's p95: 2 × p95 + 1 s, at most 20 s,
// then at least 6 s.
base::Duration verifyTimeoutFor(std::int64_t p95Ms);

class Latency {
 public:
  static constexpr base::Duration kCacheFor = std::chrono::seconds(600);
  static constexpr base::Duration kWarmEvery = std::chrono::minutes(15);

  // query gives the ACTION_RESULT events of the last 14 days (none without an event log).
  using Query = std::function<std::vector<live::HomeEvent>()>;

  // The cached figures, computed anew from query when older than kCacheFor. The map is
  // shared and never changed once returned.
  std::shared_ptr<const LatencyMap> Stats(const base::Time& now, const Query& query);

  // The devices of ids (each once, in order) to pre-warm now: slow ones (median at least
  // kSlowMs) not warmed within kWarmEvery whose entity firstEntity gives (""
  // skips the device); the chosen ones are marked warmed at now. Returns their entities,
  // empty while another batch is under way; a non-empty answer starts a batch that
  // WarmDone ends.
  std::vector<std::string> TakeWarm(const std::vector<std::string>& ids, const LatencyMap& stats,
                                    const base::Time& now,
                                    const std::function<std::string(const std::string& deviceID)>& firstEntity);
  void WarmDone();

 private:
  std::mutex mu_;
  base::Time at_;                                // guarded by mu_
  std::shared_ptr<const LatencyMap> stats_;      // guarded by mu_; replaced whole
  std::map<std::string, base::Time> warmed_;     // guarded by mu_
  bool warming_ = false;                         // guarded by mu_
};

}  // namespace tarvel::notify
