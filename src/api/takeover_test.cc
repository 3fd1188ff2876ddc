// Takeover between two hubs of one Home in one process: "n1" holds the data, "n2" copies
// it and takes over; each reaches the other over an in-memory node session.
#include "api/takeover.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "api/homesync.h"
#include "api/node_channel.h"
#include "api/test_hubs.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;

// Log records kept for a test to read.
struct Kept : base::LogSink {
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(base::FormatLogLine(r));
  }
  std::string all() {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (const std::string& s : lines) out += s + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class Takeovers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Hub* h : {&n1, &n2}) {
      auto dir = base::MakeTempDir("takeover");
      ASSERT_TRUE(dir.ok());
      h->server->setupDir = *dir;
      h->cluster->members = {mem("n1", "http://127.0.0.1:1"), mem("n2", "http://127.0.0.1:2")};
      h->cluster->dataNode = "n1";
      attachHomeSync(*h->server);
      takeoverOf(*h->server).restart = [this] { restarted = true; };
      takeoverOf(*h->server).restartDelay = 10ms;
    }
    to1 = std::make_unique<PeerLink>(*n2.server, "n1", [this](const tnp::StreamPtr& s) { serveHomeFiles(*n1.server, s); });
  }
  void TearDown() override {
    for (Hub* h : {&n1, &n2}) closeNodeLinks(*h->server);
    to1.reset();
    for (Hub* h : {&n1, &n2}) (void)base::RemoveAll(h->server->setupDir);
  }
  static std::string path(Hub& h, std::string_view p) { return base::JoinPath(h.server->setupDir, p); }
  static void write(Hub& h, std::string_view p, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path(h, p)), 0700).ok());
    ASSERT_TRUE(base::WriteFileDurable(path(h, p), text).ok());
  }
  static std::string read(Hub& h, std::string_view p) { return base::ReadFile(path(h, p)).value_or("<none>"); }
  // One copy on n2 once its link to n1 is up; the number of files, -1 when it failed.
  int copy() {
    int files = -1;
    (void)eventually([&] {
      base::Result<int> n = copyHomeReplica(*n2.server, base::Context::Background());
      files = n.ok() ? *n : -1;
      return n.ok();
    });
    return files;
  }
  static std::string reply(const base::ResponseRecorder& r) { return std::to_string(r.code()) + " " + r.body(); }

  Hub n1{"n1", {}};
  Hub n2{"n2", {}};
  std::unique_ptr<PeerLink> to1;
  std::atomic<bool> restarted{false};
};

TEST_F(Takeovers, CopiesTheDataNodesFilesAndRestoresWhatItLacks) {
  const std::string day = "events/" + today() + ".jsonl", older = "events/2000-01-01.jsonl";
  write(n1, "dashboards.json", R"({"from":"n1"})");
  write(n1, "reminders.json", R"([{"id":"r1"}])");
  write(n1, day, "{\"a\":1}\n");
  write(n1, older, "too old to be listed\n");
  EXPECT_EQ(copy(), 3);
  EXPECT_EQ(read(n2, "home-replica/reminders.json"), R"([{"id":"r1"}])");
  EXPECT_FALSE(base::Exists(path(n2, "home-replica/" + older)));

  // The day file grew on the data node: the copy fetches the rest of it.
  write(n1, day, "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(copy(), 3);
  EXPECT_EQ(read(n2, "home-replica/" + day), "{\"a\":1}\n{\"a\":2}\n");
  {
    Takeover& t = takeoverOf(*n2.server);
    std::lock_guard<std::mutex> l(t.copyMu);
    EXPECT_EQ(t.copy.from, "n1");
    EXPECT_EQ(t.copy.files, 3);
    EXPECT_FALSE(t.copy.synced.IsZero());
    EXPECT_TRUE(t.copy.downFrom.IsZero());
    EXPECT_FALSE(t.copy.running);
  }

  // n2's own dashboards carry a version of their own; its event file of an older day is
  // longer than the copy, that of today shorter.
  const std::string mine = R"({"from":"n2"})";
  ASSERT_TRUE(homeReplica(*n2.server)->apply("dashboards.json", 7, "n2", base::HexEncode(base::Sha256(mine)), mine));
  write(n2, day, "{\"a\":1}\n");
  write(n2, "home-replica/events/2000-01-02.jsonl", "short\n");
  write(n2, "events/2000-01-02.jsonl", "longer here\n");
  n1.cluster->status["n1"] = "UNREACHABLE";
  n2.cluster->status["n1"] = "UNREACHABLE";
  ASSERT_TRUE(takeOver(*n2.server, "asked by the owner").ok());
  EXPECT_EQ(n2.cluster->dataNode, "n2");
  EXPECT_EQ(read(n2, "dashboards.json"), mine);
  EXPECT_EQ(read(n2, "reminders.json"), R"([{"id":"r1"}])");
  EXPECT_EQ(read(n2, day), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(read(n2, "events/2000-01-02.jsonl"), "longer here\n");
  EXPECT_TRUE(eventually([&] { return restarted.load(); }));

  // Once this node holds the data there is nothing to copy and nothing to take over.
  EXPECT_EQ(copyHomeReplica(*n2.server, base::Context::Background()).value_or(-1), 0);
  EXPECT_TRUE(takeOver(*n2.server, "again").ok());
}

// A version whose pushes never reached n2 (recorded without a spread, as when n2 was
// down or not yet a member) comes with the next copy.
TEST_F(Takeovers, TheCopyBringsVersionsThePushesMissed) {
  homesync::Replica& data = *homeReplica(*n1.server);
  if (data.load()) (void)data.settleRebuild(0);
  write(n1, "reminders.json", R"([{"id":"r2"}])");
  ASSERT_EQ(data.scan(), std::vector<std::string>{"reminders.json"});
  EXPECT_EQ(copy(), 1);
  EXPECT_EQ(read(n2, "reminders.json"), R"([{"id":"r2"}])");
  std::optional<homesync::FileVer> got = homeReplica(*n2.server)->recorded("reminders.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Node, "n1");
  EXPECT_EQ(got->Ver, data.recorded("reminders.json")->Ver);
}

TEST_F(Takeovers, RoutesRefuseWhatTheyMayNotDo) {
  n2.cluster->status["n1"] = "ACTIVE";
  struct Case {
    Hub* hub;
    const char* method;
    std::string body, want;
  } cases[] = {
      {&n1, "POST", "", R"(409 {"error":{"code":"already","message":"this node already holds the home's data"}})"},
      {&n2, "POST", "",
       R"(409 {"error":{"code":"data_node_alive","message":"the node holding the home's data is online"}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reply(call(*c.hub, c.method, "/api/v1/cluster/takeover", c.body)), c.want + "\n");

  // The data node went silent; with no router to witness, a Home of two has no quorum
  // until the owner insists.
  n2.cluster->status["n1"] = "UNREACHABLE";
  EXPECT_EQ(reply(call(n2, "GET", "/api/v1/cluster/takeover")),
            R"(200 {"dataNode":"n1","self":"n2","dataNodeStatus":"UNREACHABLE","copyFrom":"","copySynced":)"
            R"("0001-01-01T00:00:00Z","copyFiles":0,"candidate":"","quorum":false})" "\n");
  EXPECT_EQ(reply(call(n2, "POST", "/api/v1/cluster/takeover")).substr(0, 33),
            R"(409 {"error":{"code":"no_quorum",)");
  takeoverOf(*n2.server).witness.setGateway("192.168.1.1");
  takeoverOf(*n2.server).witness.setProbe([](const std::string&) { return true; });
  EXPECT_NE(reply(call(n2, "GET", "/api/v1/cluster/takeover")).find(R"("candidate":"n2","quorum":true})"),
            std::string::npos);
  takeoverOf(*n2.server).witness.setProbe([](const std::string&) { return false; });
  EXPECT_EQ(reply(call(n2, "POST", "/api/v1/cluster/takeover", R"({"force":true})")), R"(200 {"dataNode":"n2"})" "\n");
  EXPECT_EQ(n2.cluster->dataNode, "n2");
}

TEST(TakeoverRoutes, OffWithoutAClusterStore) {
  Hub h("n1", {});
  h.server->Cluster = nullptr;
  for (const char* method : {"GET", "POST"})
    EXPECT_EQ(call(h, method, "/api/v1/cluster/takeover").body(),
              R"({"error":{"code":"cluster_off","message":"the distributed runtime is not running on this node"}})" "\n")
        << method;
  EXPECT_FALSE(hubDown(*h.server));
  EXPECT_EQ(takeOver(*h.server, "x").error().message(), "a single node already holds its data");
}

TEST_F(Takeovers, HubDownAfterFifteenSilentSeconds) {
  // The cluster store's answers change only before the copier starts reading them.
  n2.cluster->silent["n1"] = 14900ms;
  EXPECT_FALSE(hubDown(*n2.server));
  n1.cluster->silent["n1"] = 60s;
  EXPECT_FALSE(hubDown(*n1.server));  // the data node itself
  n2.cluster->silent["n1"] = 15000ms;
  n2.cluster->members[0].URL = "";
  EXPECT_FALSE(hubDown(*n2.server));  // no address to forward to
  n2.cluster->members[0].URL = "http://127.0.0.1:1";
  EXPECT_TRUE(hubDown(*n2.server));
  // Attached, the server's own hook gives the same answer.
  attachTakeover(*n2.server);
  EXPECT_TRUE(n2.server->hubDown());
}

TEST_F(Takeovers, ARestartWithoutItsExecutableKeepsRunning) {
  auto kept = std::make_shared<Kept>();
  n2.server->log = base::Logger(kept);
  ASSERT_EQ(copy(), 0);
  reexec(*n2.server, path(n2, "no-such-link"));
  EXPECT_NE(kept->all().find("msg=\"restart after takeover: cannot find the executable\" err="), std::string::npos)
      << kept->all();
  // The node links are still there: a copy still reaches the data node.
  base::Result<int> copied = copyHomeReplica(*n2.server, base::Context::Background());
  EXPECT_TRUE(copied.ok()) << copied.error().message();
}

// The descriptors of this process that an exec would keep, each with what it refers to.
std::set<std::string> keptByExec() {
  std::set<std::string> out;
  for (const base::DirEntry& e : base::ReadDir("/proc/self/fd").value_or(std::vector<base::DirEntry>{})) {
    const int fd = std::stoi(e.name);
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    char target[256] = {0};
    (void)::readlink(("/proc/self/fd/" + e.name).c_str(), target, sizeof target - 1);
    out.insert(e.name + " " + target);
  }
  return out;
}

// What the test program inherited from whoever started it.
const std::set<std::string> kInherited = keptByExec();

// Every descriptor the hub holds is closed by an exec: a listener, accepted and
// outgoing connections, peer links and files.
TEST_F(Takeovers, EveryDescriptorIsCloseOnExec) {
  n1.Serve();
  base::HttpClientPtr client = base::NewHttpClient();
  base::HttpRequest req;
  req.url = n1.url + "/api/v1/cluster/takeover";
  ASSERT_TRUE(client->Do(base::Context::Background(), req).ok());
  ASSERT_EQ(copy(), 0);
  std::string leaked;
  for (const std::string& fd : keptByExec())
    if (!kInherited.contains(fd)) leaked += fd + "\n";
  EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace tarvel::api
