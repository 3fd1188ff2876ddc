/*
 * Tests ConfigCache against a fake configuration API: freshness and Forget under a manual clock,
 * the cap on parallel fetches, one fill shared by concurrent readers, and fills that are not kept
 * as fresh.
 */
#include "editor/config_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace tarvel::editor {
namespace {

using namespace std::chrono_literals;

// Home Assistant's configuration API as the cache sees it: counts the requests per id
// and the most that were in flight at once; ids beginning "bad" fail.
struct FakeConfigs {
  std::mutex mu;
  std::map<std::string, int> requests;  // guarded by mu
  // inFlight counts fetches running now, and most holds the highest value inFlight reached.
  std::atomic<int> inFlight{0}, most{0};
  std::chrono::milliseconds hold{0};

  ConfigCache::FetchFn fetch() {
    return [this](const base::Context&, const std::string& id) -> base::Result<base::Json> {
      {
        std::lock_guard<std::mutex> g(mu);
        requests[id]++;
      }
      const int now = ++inFlight;
      // Raises most to now when now is larger; a failed compare_exchange_weak reloads m, and the
      // test is repeated.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(hold);
      --inFlight;
      // The request is counted before the failure, so a failing id still adds to total.
      if (id.rfind("bad", 0) == 0) return base::Error("home assistant answered 404: not found");
      base::Json config = base::Json::Object();
      config.Set("id", id);
      return config;
    };
  }
  int total() {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& [id, count] : requests) n += count;
    return n;
  }
};

ConfigCache::ListFn idsOf(std::vector<std::string> ids) {
  return [ids] { return ids; };
}

TEST(ConfigCache, FreshForSixtySecondsUntilForgotten) {
  base::ManualClock clock;
  ConfigCache cache(&clock);
  FakeConfigs ha;
  // bad3 fails, so two configurations are kept from three requests.
  const auto list = idsOf({"a1", "a2", "bad3"});
  std::shared_ptr<const ConfigMap> first = cache.Get(base::Context::Background(), list, ha.fetch());
  ASSERT_EQ(first->size(), 2u) << "a failed fetch is left out";
  EXPECT_EQ((*first).at("a2")["id"].string_value(), "a2");
  EXPECT_EQ(ha.total(), 3);

  clock.Advance(59s);
  // 59 s is under kFresh, so the same map comes back without any request.
  EXPECT_EQ(cache.Get(base::Context::Background(), list, ha.fetch()), first);
  EXPECT_EQ(ha.total(), 3) << "each automation fetched once within 60 s";

  cache.Forget();
  std::shared_ptr<const ConfigMap> again = cache.Get(base::Context::Background(), list, ha.fetch());
  EXPECT_NE(again, first);
  EXPECT_EQ(ha.total(), 6);
  EXPECT_EQ(first->size(), 2u) << "a published map is never changed";

  // Filled at 59 s and read at 119 s, the map's age is exactly 60 s, which is not under kFresh, so
  // all three ids are fetched again.
  clock.Advance(60s);
  (void)cache.Get(base::Context::Background(), list, ha.fetch());
  EXPECT_EQ(ha.total(), 9) << "stale after 60 s";
}

TEST(ConfigCache, AtMostSixFetchesInFlight) {
  ConfigCache cache;
  FakeConfigs ha;
  // Holding each fetch for 30 ms keeps several in flight at once, so the six-worker cap can be
  // observed.
  ha.hold = 30ms;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("a" + std::to_string(i));
  EXPECT_EQ(cache.Get(base::Context::Background(), idsOf(ids), ha.fetch())->size(), 12u);
  EXPECT_EQ(ha.total(), 12);
  EXPECT_LE(ha.most.load(), 6);
  EXPECT_GE(ha.most.load(), 2) << "the fetches overlap";
}

TEST(ConfigCache, ConcurrentReadersShareOneFill) {
  ConfigCache cache;
  FakeConfigs ha;
  ha.hold = 20ms;
  const auto list = idsOf({"a1", "a2"});
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<const ConfigMap>> got(4);
  // The cache lock spans the whole fill, so the first reader fetches both ids and the others wait
  // and get that same map.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] { got[i] = cache.Get(base::Context::Background(), list, ha.fetch()); });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(ha.total(), 2);
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
}

TEST(ConfigCache, AFillThatFetchedNothingOrWasCutShortIsNotKept) {
  ConfigCache cache;
  FakeConfigs ha;
  EXPECT_TRUE(cache.Get(base::Context::Background(), idsOf({"bad1", "bad2"}), ha.fetch())->empty());
  // A different list is used so that a size of 1 proves the failed fill was not served as fresh.
  EXPECT_EQ(cache.Get(base::Context::Background(), idsOf({"a1"}), ha.fetch())->size(), 1u)
      << "every fetch failing leaves the cache stale";

  cache.Forget();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The fake ignores ctx, so both fetches succeed, but ctx.Done() leaves the fill stale.
  EXPECT_EQ(cache.Get(ctx, idsOf({"a1", "a2"}), ha.fetch())->size(), 2u) << "the caller gets what was fetched";
  const int before = ha.total();
  EXPECT_EQ(cache.Get(base::Context::Background(), idsOf({"a1", "a2"}), ha.fetch())->size(), 2u);
  EXPECT_EQ(ha.total(), before + 2) << "a cut-short fill is refilled by the next reader";

  // An empty home is a whole fill.
  ConfigCache empty;
  (void)empty.Get(base::Context::Background(), idsOf({}), ha.fetch());
  int listed = 0;
  (void)empty.Get(base::Context::Background(), [&] { return ++listed, std::vector<std::string>{}; }, ha.fetch());
  // An empty list is a whole fill, so the second Get within kFresh does not list again.
  EXPECT_EQ(listed, 0);
}

}  // namespace
}  // namespace tarvel::editor
