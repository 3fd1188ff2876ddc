#include "editor/config_cache.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tarvel::editor {

base::Clock::TimePoint ConfigCache::now() const {
  return clock_ != nullptr ? clock_->Now() : std::chrono::system_clock::now();
}

std::shared_ptr<const ConfigMap> ConfigCache::Get(const base::Context& ctx, const ListFn& list,
                                                  const FetchFn& fetch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (map_ && filledAt_ != base::Clock::TimePoint{} && now() - filledAt_ < kFresh) return map_;

  const std::vector<std::string> ids = list();
  auto fresh = std::make_shared<ConfigMap>();
  std::mutex mapMu;  // guards *fresh while the fetches run
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> fetched{0};
  // kParallel workers share the ids, so at most that many fetches are in flight.
  auto work = [&] {
    for (std::size_t i; (i = next++) < ids.size();) {
      base::Result<base::Json> config = fetch(ctx, ids[i]);
      if (!config.ok()) continue;
      fetched++;
      std::lock_guard<std::mutex> g(mapMu);
      (*fresh)[ids[i]] = std::move(*config);
    }
  };
  std::vector<std::thread> workers;
  const std::size_t n = std::min<std::size_t>(kParallel, ids.size());
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  map_ = std::move(fresh);
  // A fill the caller's context cut short, or one that fetched nothing of a non-empty
  // list, is not kept as fresh: the next reader tries again.
  const bool whole = !ctx.Done() && (ids.empty() || fetched > 0);
  filledAt_ = whole ? now() : base::Clock::TimePoint{};
  return map_;
}

void ConfigCache::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  filledAt_ = base::Clock::TimePoint{};
}

}  // namespace tarvel::editor
