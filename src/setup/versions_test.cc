/*
 * Tests version comparison and the release caches against an in-memory HTTP table and a hand-moved
 * clock. Fixture wires Releases to Table, to a fixed now that tests advance themselves, and to a
 * start hook that only queues background work. Each test runs the queued jobs itself, so it can
 * check what was queued and what the cache answers before and after each job.
 */
#include "setup/versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tarvel::setup {
namespace {

// Each row reads current, other, expected. "v2" against "1" is true because "v2" counts 0.
// "2025.2.0b1" against "2025.2.0" is false because "0b1" counts 0 and neither side has a "-". "1.
// 2" equals "1.0" because " 2" counts 0.
TEST(NewerVersion, FollowsTheFourSteps) {
  struct {
    const char* current;
    const char* other;
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false},        {"1.2.0", "1.2", false},         {"1.2.9", "1.10.0", true},
      {"1.10.0", "1.2.9", false},     {"1.3.0-rc1", "1.3.0", true},    {"1.3.0", "1.3.0-rc1", false},
      {"1.3.0-rc1", "1.3.0-rc2", false}, {"1.4.0-rc1", "1.4.0", true}, {"1.4.0", "1.4.0-rc1", false},
      {"v2", "1", true},              {"v2.0", "1.9", true},           {"2025.2.0b1", "2025.2.0", false},
      {"2025.2.0-dev", "2025.2.0", true}, {"2025.1.0", "2025.1.0", false}, {"2025.1.0", "2025.2.0", true},
      {"", "1", true},                {"1", "", false},                {"1. 2", "1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.current, c.other), c.newer) << c.current << " " << c.other;
}

// Answers each address from a table and counts the requests.
class Table : public base::HttpClient {
 public:
  std::map<std::string, base::HttpResponse> replies;
  std::vector<base::HttpRequest> seen;
  // Every request is recorded before the lookup, so attempts are counted even when the address has
  // no reply and fails as a transport error.
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen.push_back(req);
    auto it = replies.find(req.url);
    if (it == replies.end()) return base::Error::Code("transport", "Get \"" + req.url + "\": refused");
    return it->second;
  }
  std::mutex mu_;
};

base::HttpResponse reply(int status, std::string body) {
  base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Fixture {
  std::shared_ptr<Table> http = std::make_shared<Table>();
  base::Time now = base::Time::Unix(1700000000);
  std::vector<std::function<void()>> started;
  // The default mode is not "supervisor", so the downloads path is used. The trailing slash on
  // downloads exercises the constructor's trim.
  ReleaseOptions options(std::string mode = "bundled") {
    ReleaseOptions o;
    o.http = http;
    o.haMode = std::move(mode);
    o.downloads = "http://dl/";
    o.supervisor = "http://sv";
    o.haFeed = "http://feed";
    // The token is empty by default, so supervisor mode makes no request unless a test sets one.
    o.supervisorToken = [] { return std::string(); };
    o.now = [this] { return now; };
    // Background work is only queued here; a test runs it by calling the stored function.
    o.start = [this](std::string, std::function<void()> fn) { started.push_back(std::move(fn)); };
    return o;
  }
};

TEST(Releases, HubReleaseIsCachedForTenMinutesAndOnlyGoodTextsCount) {
  Fixture f;
  Releases r(f.options());
  const base::Context ctx = base::Context::Background();
  f.http->replies["http://dl/stable"] = reply(200, "  1.4.0\n");
  // The reply "  1.4.0\n" is trimmed before versionText, so "1.4.0" is stored.
  EXPECT_EQ(r.latestVersion(ctx), "1.4.0");
  f.http->replies["http://dl/stable"] = reply(200, "1.5.0");
  f.now = f.now.Add(std::chrono::minutes(9));
  // Nine minutes is inside the interval, so the new reply is not fetched and the request count
  // stays at 1.
  EXPECT_EQ(r.latestVersion(ctx), "1.4.0");
  EXPECT_EQ(f.http->seen.size(), 1u);

  // Each reply is rejected in turn: 41 characters exceed 40, "1.5 beta" holds a space, 404 is not
  // 200, "" is empty, and 70 spaces cut at 64 bytes trim to "".
  const std::pair<int, std::string> kept[] = {
      {200, std::string(41, '1')}, {200, "1.5 beta"}, {404, "1.5.0"}, {200, ""}, {200, std::string(70, ' ') + "1.5.0"}};
  for (const auto& [status, body] : kept) {
    f.now = f.now.Add(std::chrono::minutes(10));
    f.http->replies["http://dl/stable"] = reply(status, body);
    EXPECT_EQ(r.latestVersion(ctx), "1.4.0") << status << " " << body;
  }
  f.now = f.now.Add(std::chrono::minutes(10));
  // With the table cleared the fetch fails as a transport error, and the last good value stays.
  f.http->replies.clear();
  EXPECT_EQ(r.latestVersion(ctx), "1.4.0");
}

TEST(Releases, CachedLatestStartsOneBackgroundFetch) {
  Fixture f;
  Releases r(f.options());
  f.http->replies["http://dl/stable"] = reply(200, "1.4.0");
  // hubAt_ is zero before any attempt, so the first call is stale, answers "" and queues one job.
  EXPECT_EQ(r.cachedLatest(), "");
  ASSERT_EQ(f.started.size(), 1u);
  f.started[0]();
  EXPECT_EQ(r.cachedLatest(), "1.4.0");
  // After the job has run, hubAt_ is fresh, so the second call queues nothing.
  EXPECT_EQ(f.started.size(), 1u);
}

TEST(Releases, SupervisorModeAsksTheSupervisorWithTheToken) {
  Fixture f;
  ReleaseOptions o = f.options("supervisor");
  Releases none(o);
  // With an empty token supervisorLatest returns before sending anything, which the empty request
  // log confirms.
  EXPECT_EQ(none.latestVersion(base::Context::Background()), "");
  EXPECT_TRUE(f.http->seen.empty());

  o.supervisorToken = [] { return std::string("tok"); };
  Releases r(o);
  // The status 500 is ignored on purpose; only the body's version_latest counts.
  f.http->replies["http://sv/addons/self/info"] = reply(500, R"({"data":{"version_latest":"1.6.0"}})");
  EXPECT_EQ(r.latestVersion(base::Context::Background()), "1.6.0");
  EXPECT_EQ(f.http->seen.back().headers.Get("Authorization"), "Bearer tok");
}

TEST(Releases, CoreFeedRefreshesInTheBackgroundEverySixHours) {
  Fixture f;
  Releases r(f.options());
  f.http->replies["http://feed/stable.json"] = reply(200, R"({"homeassistant":{"default":"2025.2.0"}})");
  EXPECT_EQ(r.haLatest(), "");
  ASSERT_EQ(f.started.size(), 1u);
  // The first call stamped haAt_, so a second call before the job runs queues nothing more.
  EXPECT_EQ(r.haLatest(), "");
  EXPECT_EQ(f.started.size(), 1u);
  f.started[0]();
  EXPECT_EQ(r.haLatest(), "2025.2.0");
  EXPECT_EQ(f.http->seen.back().headers.Get("User-Agent"), "Tarvel");

  f.http->replies["http://feed/stable.json"] = reply(200, R"({"homeassistant":{"default":""}})");
  // Six hours reaches the interval exactly (the check is >=), so a second refresh is queued.
  f.now = f.now.Add(std::chrono::hours(6));
  EXPECT_EQ(r.haLatest(), "2025.2.0");
  ASSERT_EQ(f.started.size(), 2u);
  f.started[1]();
  // The feed now reports an empty default, which refreshHA ignores, so "2025.2.0" remains.
  EXPECT_EQ(r.haLatest(), "2025.2.0");
}

}  // namespace
}  // namespace tarvel::setup
