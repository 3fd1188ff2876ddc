/*
 * Tests the card check and the owner key on their own, then the /api/v1/dashboard routes served in
 * process. The fixture replaces the route guard with one that sets a chosen principal. Route tests
 * cover how pages are keyed, the choice between the setup and sync directories and the refusal
 * when there is neither. They also cover the edge sync after a write, concurrent writers from
 * distinct callers and a failing write.
 */
#include "api/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/guard.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

auth::Principal principalOf(std::string kind, std::string id, std::string name) {
  auth::Principal p;
  p.Kind = std::move(kind);
  p.ID = std::move(id);
  p.Name = std::move(name);
  return p;
}

TEST(Dashboard, CardCheck) {
  struct Case {
    const char* what;
    Dashboard page;
    std::string error;  // "" when it passes
  };
  // cards(n) gives n valid "rooms" cards for the count limit. one(c) puts c after a valid greeting
  // card, so the check must reach the second card to fail.
  auto cards = [](std::size_t n) { return Dashboard{std::vector<DashCard>(n, DashCard{"rooms", "", {}, ""})}; };
  auto one = [](DashCard c) { return Dashboard{{DashCard{"greeting", "", {}, ""}, std::move(c)}}; };
  std::string zh21;
  // "客" is 3 bytes in UTF-8: 21 of them make 63 bytes, over the 60-byte title limit, and dropping
  // the first 3 bytes leaves 20 characters, exactly 60 bytes.
  for (int i = 0; i < 21; ++i) zh21 += "客";
  std::string zh20 = zh21.substr(3);
  // The "every limit reached" case sits exactly on each bound and passes, since checkDashboard
  // tests with strict greater-than.
  const Case cases[] = {
      {"no cards", Dashboard{}, ""},
      {"60 cards", cards(60), ""},
      {"61 cards", cards(61), "at most 60 cards"},
      {"every limit reached", one({"device", std::string(200, 'i'), std::vector<std::string>(100, std::string(200, 'd')),
                                   std::string(60, 't')}),
       ""},
      {"a title of 20 Chinese characters", one({"room", "", {}, zh20}), ""},
      {"a title of 21 Chinese characters", one({"room", "", {}, zh21}), "card too large"},
      {"an id of 201 bytes", one({"room", std::string(201, 'i'), {}, ""}), "card too large"},
      {"101 devices", one({"devices", "", std::vector<std::string>(101, "d"), ""}), "card too large"},
      {"a device of 201 bytes", one({"devices", "", {std::string(201, 'd')}, ""}), "card too large"},
      {"type weather", one({"weather", "", {}, ""}), "unknown card weather"},
      {"type in another case", one({"Rooms", "", {}, ""}), "unknown card Rooms"},
      {"the first failing card decides",
       Dashboard{{DashCard{"room", "", {}, zh21}, DashCard{"weather", "", {}, ""}}}, "card too large"},
  };
  for (const Case& c : cases) {
    base::Status st = checkDashboard(c.page);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.what;
  }
  EXPECT_EQ(cardTypes().size(), 15u);
}

TEST(Dashboard, OwnerKeyComesFromThePrincipal) {
  struct Case {
    auth::Principal p;
    std::string key;
  };
  // A user's ID is not part of the key ("ignored" vanishes); the lab principal shows the
  // kind:id:name form for a service.
  const Case cases[] = {
      {principalOf("user", "", "admin"), "user:admin"},
      {principalOf("user", "ignored", "小明"), "user:小明"},
      {principalOf("token", "tok123", "ci bot"), "token:tok123:ci bot"},
      {principalOf("client", "app-7", "Kitchen tablet"), "client:app-7:Kitchen tablet"},
      {labPrincipal(), "service:lab:lab owner"},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboardOwnerKey(c.p), c.key);
}

// The routes in process, with the caller's principal set by a stand-in for the guard.
class DashboardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("dashboards-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    s_.need = [this](int, base::Handler h) -> base::Handler {
      return [this, h](base::ResponseWriter& w, base::Request& req) {
        auth::Principal p = caller_;
        if (std::string id = req.headers.Get("X-Test-Caller"); !id.empty()) p.ID = id;
        req.SetValue(kPrincipalKey, p);
        h(w, req);
      };
    };
  }

  base::ResponseRecorder call(std::string_view method, std::string body = "", std::string callerID = "") {
    base::Request req = base::NewRequest(method, "/api/v1/dashboard", std::move(body));
    req.headers.Set("Content-Type", "application/json");
    if (!callerID.empty()) req.headers.Set("X-Test-Caller", callerID);
    return s_.serveInProcess(std::move(req));
  }

  // "<absent>" marks a missing file, so comparisons against it never match real content.
  std::string file() { return base::ReadFile(dir_->Join("dashboards.json")).value_or("<absent>"); }

  // A default Config leaves both the setup and the sync directory empty, so dashboardsFile is ""
  // until a test sets one.
  Server s_{Config{}, base::Logger(base::DiscardSink())};
  std::optional<base::TempDir> dir_;
  auth::Principal caller_ = principalOf("token", "tok123", "ci bot");
};

TEST_F(DashboardRoutes, ATokensPageIsKeyedByItsIdAndName) {
  s_.setupDir = dir_->path();
  base::ResponseRecorder r = call("PUT", R"({"cards":[{"type":"greeting"},{"type":"room","id":"kitchen"}]})");
  EXPECT_EQ(r.code(), 200) << r.body();
  EXPECT_EQ(r.body(), R"({"custom":true,"dashboard":{"cards":[{"type":"greeting"},{"type":"room","id":"kitchen"}]}})"
                      "\n");
  // The file uses one space of indent per level, has no final newline, keeps a card's fields in
  // the order type then id, and omits empty ones.
  EXPECT_EQ(file(),
            "{\n \"token:tok123:ci bot\": {\n  \"cards\": [\n   {\n    \"type\": \"greeting\"\n   },\n"
            "   {\n    \"type\": \"room\",\n    \"id\": \"kitchen\"\n   }\n  ]\n }\n}");
  r = call("GET");
  EXPECT_EQ(r.body().rfind(R"({"custom":true,"dashboard":{"cards":[{"type":"greeting"},{"type":"room")", 0), 0u)
      << r.body();

  // Another token of the same name is another caller.
  caller_.ID = "tok456";
  r = call("GET");
  EXPECT_EQ(r.body(),
            R"({"custom":false,"dashboard":{"cards":[]},"cardTypes":{"activity":true,"camera":true,)"
            R"("cameras":true,"climate":true,"device":true,"devices":true,"energy":true,"greeting":true,)"
            R"("health":true,"notices":true,"people":true,"room":true,"rooms":true,"scenes":true,)"
            R"("suggestions":true}})"
            "\n");
  // Deleting a page that does not exist still answers custom false, and tok123's page stays in the
  // file.
  r = call("DELETE");
  EXPECT_EQ(r.body(), "{\"custom\":false}\n");
  EXPECT_NE(file().find("token:tok123:ci bot"), std::string::npos);
}

TEST_F(DashboardRoutes, TheSyncDirectoryServesWithoutASetupStore) {
  // The sync subdirectory is not created by the test, so the write itself must create it.
  s_.cfg.SyncDir = dir_->Join("sync");
  EXPECT_EQ(call("PUT", R"({"cards":[]})").code(), 200);
  EXPECT_EQ(*base::ReadFile(dir_->Join("sync/dashboards.json")), "{\n \"token:tok123:ci bot\": {\n  \"cards\": []\n }\n}");
}

TEST_F(DashboardRoutes, NoFileMeansNoPages) {
  // With neither directory the PUT answers 409 "unsupported".
  base::ResponseRecorder r = call("PUT", R"({"cards":[]})");
  EXPECT_EQ(r.code(), 409);
  EXPECT_EQ(r.body(), "{\"error\":{\"code\":\"unsupported\",\"message\":\"home pages are arranged on the server\"}}\n");
  // Refused before the body is read: a body that is no JSON gets the same answer.
  EXPECT_EQ(call("PUT", "{").code(), 409);
  // Reads and deletes still answer 200 with the default page.
  r = call("GET");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body().rfind(R"({"custom":false,"dashboard":{"cards":[]},"cardTypes":{"activity":true,)", 0), 0u)
      << r.body();
  r = call("DELETE");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(), "{\"custom\":false}\n");
}

// The edge sync starts after each written change, on its own task, and never for a
// refused one.
TEST_F(DashboardRoutes, AWriteStartsTheEdgeSync) {
  s_.setupDir = dir_->path();
  std::mutex mu;
  std::condition_variable cv;
  int syncs = 0;
  // The sync runs on its own task, so the count is kept under mu and announced on cv.
  s_.SyncEdge = [&] {
    std::lock_guard<std::mutex> l(mu);
    syncs++;
    cv.notify_all();
  };
  auto waitFor = [&](int n) {
    std::unique_lock<std::mutex> l(mu);
    // Bounded at 30 seconds so that a missing sync fails the test instead of hanging it.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return syncs >= n; });
  };
  // An unknown card type is refused with 400 and must not start a sync.
  EXPECT_EQ(call("PUT", R"({"cards":[{"type":"weather"}]})").code(), 400);
  EXPECT_EQ(call("PUT", R"({"cards":[]})").code(), 200);
  EXPECT_TRUE(waitFor(1));
  EXPECT_EQ(call("DELETE").code(), 200);
  EXPECT_TRUE(waitFor(2));
  std::lock_guard<std::mutex> l(mu);
  // Exactly two syncs for the two accepted writes, so the refused PUT started none.
  EXPECT_EQ(syncs, 2);
}

// Changes made at the same time by different callers all survive: each holds the
// hub-wide lock from reading the file until its write is done.
TEST_F(DashboardRoutes, ConcurrentWritesLoseNoPage) {
  s_.setupDir = dir_->path();
  // Twelve distinct callers each write three times. Lost updates from overlapping
  // read-modify-write cycles would leave fewer than twelve owners in the file.
  constexpr int kCallers = 12;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round)
        if (call("PUT", R"({"cards":[{"type":"scenes"}]})", "tok" + std::to_string(i)).code() == 200) ok++;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCallers * 3);
  HomePages pages = loadDashboards(dir_->Join("dashboards.json"));
  EXPECT_FALSE(pages.damaged);
  EXPECT_EQ(pages.byOwner.size(), static_cast<std::size_t>(kCallers));
}

TEST_F(DashboardRoutes, AWriteThatFailsAnswersInternal) {
  // The setup directory is a file, so nothing can be written below it.
  s_.setupDir = dir_->Join("not-a-dir");
  ASSERT_TRUE(base::WriteFileAtomic(s_.setupDir, "x").ok());
  base::ResponseRecorder r = call("PUT", R"({"cards":[]})");
  EXPECT_EQ(r.code(), 500);
  EXPECT_NE(r.body().find("\"code\":\"internal\""), std::string::npos) << r.body();
  // A DELETE hits the same failure and answers 500 too.
  EXPECT_EQ(call("DELETE").code(), 500);
}

}  // namespace
}  // namespace tarvel::api
