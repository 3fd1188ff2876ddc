/*
 * Derives per-device action latency statistics from verified action events and turns a p95 into a
 * clamped verify timeout. Latency caches the statistics and chooses slow devices to warm, allowing
 * one warm batch at a time. Its cache, warm times and warming flag are all guarded by mu_.
 */
#include "notify/latency.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tarvel::notify {

void jsonFields(base::JsonRecord& r, LatStat& s) {
  r.Name("notify.LatStat").Field("p50Ms", s.P50Ms).Field("p95Ms", s.P95Ms).Field("n", s.N);
}

// Counts only events that have a device, the outcome "success_verified" and a numeric latencyMs,
// and files each sample under the first device.
LatencyMap latencyStats(const std::vector<live::HomeEvent>& events) {
  std::map<std::string, std::vector<std::int64_t>> samples;
  for (const live::HomeEvent& e : events) {
    if (e.DeviceIDs.empty()) continue;
    auto outcome = e.Payload.find("outcome");
    auto latency = e.Payload.find("latencyMs");
    if (outcome == e.Payload.end() || !outcome->second.is_string() ||
        outcome->second.string_value() != "success_verified" || latency == e.Payload.end() ||
        !latency->second.is_number())
      continue;
    std::int64_t ms = 0;
    if (std::optional<std::int64_t> whole = latency->second.Int64()) {
      ms = *whole;
    } else {
      std::optional<double> d = latency->second.Double();
      // Values not below 9e18, and NaN (for which the comparison is false), are skipped so the
      // cast stays in range; fractions are truncated, so 12.9 gives 12.
      if (!d || !(*d < 9.0e18)) continue;
      ms = static_cast<std::int64_t>(std::trunc(*d));
    }
    // Zero and negative latencies are dropped.
    if (ms <= 0) continue;
    samples[e.DeviceIDs.front()].push_back(ms);
  }
  LatencyMap out;
  for (auto& [device, list] : samples) {
    const int n = static_cast<int>(list.size());
    // Devices with fewer than kMinSamples samples get no entry.
    if (n < kMinSamples) continue;
    std::sort(list.begin(), list.end());
    out[device] = LatStat{list[medianIndex(n)], list[p95Index(n)], n};
  }
  return out;
}

base::Duration verifyTimeoutFor(std::int64_t p95Ms) {
  // Twice the p95 plus one second, clamped to between 6 and 20 seconds: a p95 of 1500 ms gives 4 s
  // and becomes 6 s, 4000 ms gives 9 s, and 12000 ms gives 25 s and becomes 20 s.
  base::Duration t = std::chrono::milliseconds(2 * p95Ms) + std::chrono::seconds(1);
  if (t > std::chrono::seconds(20)) t = std::chrono::seconds(20);
  if (t <= std::chrono::seconds(6)) t = std::chrono::seconds(6);
  return t;
}

std::shared_ptr<const LatencyMap> Latency::Stats(const base::Time& now, const Query& query) {
  std::lock_guard<std::mutex> lock(mu_);
  // The cache is reused while younger than kCacheFor; a clock that went backwards forces a fresh
  // computation. With no query the map is empty.
  if (stats_ && now.Sub(at_) < kCacheFor && now >= at_) return stats_;
  stats_ = std::make_shared<const LatencyMap>(query ? latencyStats(query()) : LatencyMap{});
  at_ = now;
  return stats_;
}

std::vector<std::string> Latency::TakeWarm(const std::vector<std::string>& ids, const LatencyMap& stats,
                                           const base::Time& now,
                                           const std::function<std::string(const std::string& deviceID)>& firstEntity) {
  std::vector<std::string> batch;
  std::lock_guard<std::mutex> lock(mu_);
  // While a batch is still warming, nothing new is handed out.
  if (warming_) return batch;
  std::set<std::string> taken;
  for (const std::string& id : ids) {
    if (!taken.insert(id).second) continue;
    auto st = stats.find(id);
    if (st == stats.end() || st->second.P50Ms < kSlowMs) continue;
    if (auto w = warmed_.find(id); w != warmed_.end() && now.Sub(w->second) < kWarmEvery) continue;
    std::string entity = firstEntity(id);
    if (entity.empty()) continue;
    // The time is stamped when the device is handed out, so it is not picked again within
    // kWarmEvery even if warming fails.
    warmed_[id] = now;
    batch.push_back(std::move(entity));
  }
  // The flag is set only for a non-empty batch, and WarmDone must then be called before another
  // batch can be taken.
  if (!batch.empty()) warming_ = true;
  return batch;
}

void Latency::WarmDone() {
  std::lock_guard<std::mutex> lock(mu_);
  warming_ = false;
}

}  // namespace tarvel::notify
