/*
 * Exercises Lab end to end on replay::SyntheticHome, each test in a fresh temporary directory from
 * the fixture. The tests cover the directory layout and modes, and check that the plugin registry
 * is a per-server setting that leaves the environment alone. They check that owner access works
 * only in process and that hub service calls reach the synthetic devices, including an injected
 * failure. They also cover network attention with the router seeded up and down, the error for an
 * unknown plugin tool, and a double Close.
 */
#include "api/lab.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "api/network.h"
#include "api/server.h"
#include "base/files.h"
#include "base/http_client.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// Only the permission bits are kept, because the mask drops the file type. A failed stat is
// recorded as a test failure, and the zeroed struct then yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LabTest : public ::testing::Test {
 protected:
  // tmp_ is optional so that the TempDir made here can be placed in it; SetUp stops the test when
  // no temporary directory can be made.
  void SetUp() override {
    auto tmp = base::TempDir::Make("api-lab-");
    ASSERT_TRUE(tmp.ok());
    tmp_.emplace(std::move(*tmp));
  }
  // On failure the error message is recorded and nullptr is returned, so each test's ASSERT on the
  // pointer stops it.
  std::unique_ptr<Lab> open(const std::string& name) {
    auto lab = Lab::New(tmp_->Join(name), replay::SyntheticHome());
    EXPECT_TRUE(lab.ok()) << lab.error().message();
    return lab.ok() ? std::move(*lab) : nullptr;
  }
  std::optional<base::TempDir> tmp_;
};

TEST_F(LabTest, LaysOutItsDirectoryWithoutTouchingTheEnvironment) {
  ::setenv("TARVEL_PLUGIN_REGISTRY", "/somewhere/else", 1);
  std::unique_ptr<Lab> a = open("a");
  std::unique_ptr<Lab> b = open("b");
  ASSERT_TRUE(a && b);
  const std::string dir = a->Dir();

  auto key = base::ReadFile(base::JoinPath(dir, "session_key"));
  ASSERT_TRUE(key.ok());
  // 16 random bytes give 32 lowercase hex characters; the two labs' keys must differ, so each
  // reads its own random bytes.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
  EXPECT_EQ(modeOf(base::JoinPath(dir, "session_key")), 0600);
  EXPECT_NE(*key, *base::ReadFile(base::JoinPath(b->Dir(), "session_key")));

  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(base::JoinPath(dir, "data")), 0700);
  const std::pair<const char*, const char*> flags[] = {
      {"live_flags.json", R"({"spatialAutomation":true})"},
      {"plugin_flags.json", R"({"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true})"}};
  for (const auto& [name, text] : flags) {
    const std::string path = base::JoinPath(dir, std::string("data/") + name);
    EXPECT_EQ(*base::ReadFile(path), text);
    EXPECT_EQ(modeOf(path), 0600);
  }
  // The registry directory is only named, never created, and the lab never writes an admin
  // password hash.
  EXPECT_FALSE(base::Exists(base::JoinPath(dir, "registry")));
  EXPECT_FALSE(base::Exists(base::JoinPath(dir, "admin_password_hash")));

  // The lab's registry is a setting of its own server; the process keeps its variable.
  EXPECT_EQ(a->server().pluginRegistryDir(), base::JoinPath(dir, "registry"));
  EXPECT_EQ(b->server().pluginRegistryDir(), base::JoinPath(b->Dir(), "registry"));
  EXPECT_STREQ(std::getenv("TARVEL_PLUGIN_REGISTRY"), "/somewhere/else");
  ::unsetenv("TARVEL_PLUGIN_REGISTRY");
  EXPECT_TRUE(a->server().Plugins != nullptr);
}

TEST_F(LabTest, OwnerRequestsInProcessButNotOverTheListener) {
  std::unique_ptr<Lab> lab = open("lab");
  ASSERT_TRUE(lab);
  // The in-process owner request passes the guard; the synthetic home has four rooms.
  AdminReply rooms = lab->Admin("GET", "/api/v1/rooms");
  EXPECT_EQ(rooms.Status, 200);
  EXPECT_EQ(rooms.Body["rooms"].size(), 4u);

  // The same path over the listener without credentials is refused with 401 "unauthenticated".
  base::HttpRequest req;
  req.url = lab->URL() + "/api/v1/rooms";
  auto reply = base::NewHttpClient({})->Do(base::Context::Background(), req);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 401);
  EXPECT_NE(reply->body.find(R"("code":"unauthenticated")"), std::string::npos) << reply->body;

  // An unknown route still answers a JSON error object with code "not_found".
  AdminReply missing = lab->Admin("GET", "/api/v1/nothing-here");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body["error"]["code"].string_value(), "not_found");
}

TEST_F(LabTest, ServiceCallsOfTheHubReachTheSyntheticDevices) {
  std::unique_ptr<Lab> lab = open("lab");
  ASSERT_TRUE(lab);
  base::Json data = base::Json::Object();
  data.Set("brightness_pct", 50);
  // The hub's own callService goes through the service hook, so exactly one call is recorded and
  // marked applied.
  ASSERT_TRUE(lab->server().callService(base::Context::Background(), "light", "turn_on", {"light.bedroom"}, data).ok());
  std::vector<LabCall> calls = lab->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Entity, "light.bedroom");
  EXPECT_TRUE(calls[0].Applied);

  // The store sees the change after the lab's delay.
  std::optional<ha::State> st;
  // The device change lands after the lab's 40 ms delay, so the test polls up to 200 times 20 ms,
  // 4 s in all.
  for (int i = 0; i < 200; ++i) {
    st = lab->server().store->StateOf("light.bedroom");
    if (st && st->state == "on") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(st && st->state == "on");
  // brightness_pct 50 becomes brightness 127.5, half of 255.
  EXPECT_EQ(st->attributes["brightness"].Double(), 127.5);
  EXPECT_EQ(lab->State("light.bedroom").attributes["friendly_name"].string_value(), "卧室灯");

  // With failure mode "error" set, the next call on the entity fails with a "synthetic failure"
  // message.
  lab->Fail("light.bedroom", "error");
  base::Status failed = lab->server().callService(base::Context::Background(), "light", "turn_off", {"light.bedroom"}, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("synthetic failure"), std::string::npos) << failed.error().message();
}

TEST_F(LabTest, NetworkAttentionAndPluginTools) {
  std::unique_ptr<Lab> lab = open("lab");
  ASSERT_TRUE(lab);
  // No attention before any observation, and none while the WAN is up; a WAN-down observation
  // gives exactly one item.
  EXPECT_TRUE(lab->Attention().empty());
  lab->SeedNetwork(true);
  EXPECT_TRUE(lab->Attention().empty());
  lab->SeedNetwork(false);
  std::vector<LabAttention> items = lab->Attention();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Key, "net:wan:lab:router");
  EXPECT_EQ(items[0].Title, "Internet down");
  // The same synthetic router reaches the plugins' summary and the owner's topology.
  base::Json summary = networkSummary(lab->server());
  EXPECT_EQ(summary["wan"]["known"], base::Json(true));
  EXPECT_EQ(summary["wan"]["up"], base::Json(false));
  EXPECT_EQ(summary["accessPoints"], base::Json(2));
  EXPECT_EQ(summary["clients"]["online"], base::Json(5));
  EXPECT_EQ(summary["lastIssue"]["type"], base::Json("WAN_DOWN"));
  AdminReply topology = lab->Admin("GET", "/api/v1/network/topology");
  EXPECT_EQ(topology.Status, 200);
  ASSERT_EQ(topology.Body["nodes"].size(), 1u);
  EXPECT_EQ(topology.Body["nodes"][0]["provider"], base::Json("lab:router"));
  EXPECT_EQ(topology.Body["nodes"][0]["status"], base::Json("UNKNOWN"));
  // A WAN-up observation after the outage clears the attention item again.
  lab->SeedNetwork(true);
  EXPECT_TRUE(lab->Attention().empty());

  // No running plugin provides this tool, so the error is not_found with the tool name quoted.
  auto run = lab->RunPluginTool("plugin_x_y", base::Json::Object());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), R"(not_found: no assistant tool "plugin_x_y")");
  EXPECT_TRUE(run.error().Is("not_found"));
}

// Close twice, then destroy; the destructor's own Close is then a no-op, and the directory
// remains.
TEST_F(LabTest, CloseTwiceAndDestroy) {
  std::unique_ptr<Lab> lab = open("lab");
  ASSERT_TRUE(lab);
  lab->Close();
  lab->Close();
  lab.reset();
  EXPECT_TRUE(base::Exists(tmp_->Join("lab")));  // the owner removes the directory
}

}  // namespace
}  // namespace tarvel::api
