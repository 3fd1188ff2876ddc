// The cache of every automation configuration of the home, as Home Assistant's
// configuration API returns them (one request each): a map from config id to the
// configuration object, fresh for kFresh after a fill and stale after that or after
// Forget. The static checks, the habit suggestions and the assistant's repair tools read
// it; every writer of an automation configuration calls Forget after its write.
//
// Thread-safe. One lock covers the freshness test, the refill and the swap of the map, so
// readers that arrive during a refill wait for it and get the new map; a refill runs at
// most kParallel fetches at once. A published map is never changed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::editor {

using ConfigMap = std::map<std::string, base::Json>;

class ConfigCache {
 public:
  static constexpr std::chrono::seconds kFresh{60};
  static constexpr int kParallel = 6;

  // The config ids to fetch (the "automation." entities' non-empty `id` attributes).
  using ListFn = std::function<std::vector<std::string>()>;
  // One automation's configuration; an error drops it from the map.
  using FetchFn = std::function<base::Result<base::Json>(const base::Context& ctx, const std::string& id)>;

  // clock (the wall clock when null) must outlive the cache.
  explicit ConfigCache(const base::Clock* clock = nullptr) : clock_(clock) {}

  // The map, refilled first when it is stale: list, then fetch under ctx. A refill that
  // ctx cut short, or in which every fetch failed, is answered but stays stale.
  std::shared_ptr<const ConfigMap> Get(const base::Context& ctx, const ListFn& list, const FetchFn& fetch);
  // Makes the map stale; the next Get refills it.
  void Forget();

 private:
  base::Clock::TimePoint now() const;

  const base::Clock* const clock_;
  std::mutex mu_;
  std::shared_ptr<const ConfigMap> map_;  // guarded by mu_
  base::Clock::TimePoint filledAt_{};     // guarded by mu_; zero while stale
};

}  // namespace tarvel::editor
