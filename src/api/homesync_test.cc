// Home-file replication between two hubs of one Home in one process: "n1" holds the
// data, "n2" does not; each reaches the other over an in-memory node session.
#include "api/homesync.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/node_channel.h"
#include "api/test_hubs.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/netconn.h"
#include "tnp/test_peer.h"

namespace tarvel::api {
namespace {

std::string sum(std::string_view text) { return base::HexEncode(base::Sha256(text)); }

class Replicated : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Hub* h : {&n1, &n2}) {
      auto dir = base::MakeTempDir("homesync");
      ASSERT_TRUE(dir.ok());
      h->server->setupDir = *dir;
      h->cluster->members = {mem("n1", "http://127.0.0.1:1"), mem("n2", "http://127.0.0.1:2")};
      h->cluster->dataNode = "n1";
      attachHomeSync(*h->server);
    }
    to2 = std::make_unique<PeerLink>(*n1.server, "n2", [this](const tnp::StreamPtr& s) { serveHomeFiles(*n2.server, s); });
    to1 = std::make_unique<PeerLink>(*n2.server, "n1", [this](const tnp::StreamPtr& s) { serveHomeFiles(*n1.server, s); });
  }
  void TearDown() override {
    for (Hub* h : {&n1, &n2}) closeNodeLinks(*h->server);
    to1.reset();
    to2.reset();
    for (Hub* h : {&n1, &n2}) (void)base::RemoveAll(h->server->setupDir);
  }
  // Scans until the hub's index is made: a holder's first scan records nothing until a
  // peer has told it the versions it knows, and on a loaded machine the first ask may go
  // unanswered.
  static bool indexed(Hub& h) {
    return eventually([&] {
      (void)homeSyncScan(*h.server);
      return !homeReplica(*h.server)->load();
    });
  }
  static std::string path(Hub& h, std::string_view p) { return base::JoinPath(h.server->setupDir, p); }
  static void write(Hub& h, std::string_view p, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path(h, p)), 0700).ok());
    ASSERT_TRUE(base::WriteFileDurable(path(h, p), text).ok());
  }
  static std::string read(Hub& h, std::string_view p) { return base::ReadFile(path(h, p)).value_or("<none>"); }
  static std::string version(Hub& h, const std::string& p) {
    std::optional<homesync::FileVer> v = homeReplica(*h.server)->recorded(p);
    return v ? std::to_string(v->Ver) + "/" + v->Node : "none";
  }

  // One request to a hub's stream server from a peer speaking raw frames: its reset
  // reason, or "answer:" and the bytes it sent before closing.
  static std::string ask(Hub& h, const homesync::FilesReq& q, std::string_view content = "") {
    return askRaw(h, base::ToJson(q).value(), content);
  }
  static std::string askRaw(Hub& h, const std::string& meta, std::string_view content = "") {
    auto pair = base::SocketPair();
    if (!pair.ok()) return "no socket pair";
    tnp::SessionPtr session = tnp::Session::New(pair->second, {}, 2);
    std::thread serve([&] {
      for (base::Result<tnp::StreamPtr> st = session->Accept(); st.ok(); st = session->Accept())
        serveHomeFiles(*h.server, *st);
    });
    tnp::testpeer::RawPeer raw(pair->first);
    raw.Send(tnp::testpeer::Encode(tnp::kOpen, 0, 1, tnp::testpeer::OpenPayload("homefiles", 1, meta)));
    raw.Send(tnp::testpeer::Encode(tnp::kData, tnp::kFlagFin, 1, content));
    std::string out = "answer:";
    for (;;) {
      std::optional<tnp::testpeer::RawFrame> f = raw.Next();
      if (!f) {
        out = "no frame";
        break;
      }
      if (f->typ == tnp::kReset) {
        out = f->payload;
        break;
      }
      if (f->typ != tnp::kData) continue;
      out += f->payload;
      if (f->flags & tnp::kFlagFin) break;
    }
    (void)session->Close();
    serve.join();
    return out;
  }
  static homesync::FilesReq req(std::string op, std::string name, std::int64_t offset = 0) {
    homesync::FilesReq q;
    q.op = std::move(op);
    q.name = std::move(name);
    q.offset = offset;
    return q;
  }
  static homesync::FilesReq push(std::string name, std::uint64_t v, std::string s, std::string from = "n1") {
    homesync::FilesReq q = req("push", std::move(name));
    q.v = v;
    q.n = "n1";
    q.s = std::move(s);
    q.from = std::move(from);
    return q;
  }

  Hub n1{"n1", {}};
  Hub n2{"n2", {}};
  std::unique_ptr<PeerLink> to1, to2;
};

TEST_F(Replicated, ChangesTravelByPushAndLargeFilesByPull) {
  ASSERT_TRUE(indexed(n1));
  write(n1, "dashboards.json", R"({"cards":[1]})");
  EXPECT_TRUE(homeSyncScan(*n1.server));
  ASSERT_TRUE(eventually([&] { return read(n2, "dashboards.json") == R"({"cards":[1]})"; }));
  EXPECT_TRUE(eventually([&] { return version(n2, "dashboards.json") == version(n1, "dashboards.json"); }));
  EXPECT_EQ(version(n1, "dashboards.json"), "1/n1");
  EXPECT_TRUE(homeFileLive(*n2.server, "dashboards.json"));

  // Over 1 MiB: not pushed; n1 is nudged and fetches it.
  const std::string plan(1536 * 1024, 'p');
  write(n2, "floorplan.json", plan);
  EXPECT_TRUE(homeSyncScan(*n2.server));
  ASSERT_TRUE(eventually([&] { return read(n1, "floorplan.json") == plan; }));
  EXPECT_EQ(version(n1, "floorplan.json"), "2/n2");

  // A job-written file changed away from the jobs gets no version; the data node's next
  // one replaces it.
  write(n1, "light.json", "[1]");
  EXPECT_TRUE(homeSyncScan(*n1.server));
  ASSERT_TRUE(eventually([&] { return read(n2, "light.json") == "[1]"; }));
  write(n2, "light.json", "[2, local]");
  EXPECT_FALSE(homeSyncScan(*n2.server));
  EXPECT_EQ(version(n2, "light.json"), version(n1, "light.json"));
  write(n1, "light.json", "[3]");
  EXPECT_TRUE(homeSyncScan(*n1.server));
  EXPECT_TRUE(eventually([&] { return read(n2, "light.json") == "[3]"; }));

  // A deletion travels as a version too.
  ASSERT_TRUE(base::RemoveAll(path(n1, "dashboards.json")).ok());
  EXPECT_TRUE(homeSyncScan(*n1.server));
  EXPECT_TRUE(eventually([&] { return !base::Exists(path(n2, "dashboards.json")); }));
}

// A local write that a push found before the write's own scan ran gets its version from
// the push's apply, and travels from there: the older push loses everywhere.
TEST_F(Replicated, ALocalWriteAPushRecordedIsSpread) {
  ASSERT_TRUE(indexed(n1));
  write(n1, "dashboards.json", R"({"cards":[1]})");
  EXPECT_TRUE(homeSyncScan(*n1.server));
  ASSERT_TRUE(eventually([&] { return version(n2, "dashboards.json") == "1/n1"; }));
  write(n2, "dashboards.json", R"({"cards":["mine"]})");
  const std::string theirs = R"({"cards":["theirs"]})";
  EXPECT_EQ(ask(n2, push("dashboards.json", 2, sum(theirs)), theirs), "answer:");
  EXPECT_EQ(version(n2, "dashboards.json"), "2/n2");
  EXPECT_TRUE(eventually([&] { return read(n1, "dashboards.json") == R"({"cards":["mine"]})"; }))
      << read(n1, "dashboards.json");
  EXPECT_EQ(version(n1, "dashboards.json"), "2/n2");
}

TEST_F(Replicated, LogsMergeOnEveryNode) {
  for (Hub* h : {&n1, &n2}) ASSERT_TRUE(indexed(*h));
  write(n1, "versions.jsonl", "{\"at\":\"1\"}\n");
  write(n2, "versions.jsonl", "{\"at\":\"2\"}\n{\"at\":\"1\"}\n");
  EXPECT_TRUE(homeSyncScan(*n2.server));
  (void)homeSyncScan(*n1.server);  // may already have merged n2's log
  const std::string want = "{\"at\":\"1\"}\n{\"at\":\"2\"}\n";
  EXPECT_TRUE(eventually([&] { return read(n1, "versions.jsonl") == want && read(n2, "versions.jsonl") == want; }))
      << read(n1, "versions.jsonl") << "|" << read(n2, "versions.jsonl");
  EXPECT_TRUE(eventually([&] { return version(n1, "versions.jsonl") == version(n2, "versions.jsonl"); }));
}

TEST_F(Replicated, RefusesWhatIsNotItsToServe) {
  write(n1, "events/2026-12-16.jsonl", "abcdef");
  struct Case {
    Hub* hub;
    homesync::FilesReq q;
    std::string content, want;
  } cases[] = {
      {&n2, req("get", "dashboards.json"), "", "not the home's data node"},
      {&n2, req("manifest", ""), "", "not the home's data node"},
      {&n1, req("frob", ""), "", "unknown"},
      {&n2, req("vget", "../live_flags.json"), "", "not a home file"},
      {&n2, req("vget", "secrets.json"), "", "not a home file"},
      {&n2, req("vget", "timers.json"), "", "gone"},
      {&n1, req("get", "events/latest.jsonl"), "", "not a home file"},
      {&n1, req("get", "events/2026-12-16.jsonl"), "", "answer:abcdef"},
      {&n1, req("tail", "events/2026-12-16.jsonl", 4), "", "answer:ef"},
      {&n1, req("tail", "events/2026-12-16.jsonl", 99), "", "answer:"},
      {&n1, req("tail", "events/2026-12-16.jsonl", -1), "", "not an event file"},
      {&n1, req("tail", "timers.json"), "", "not an event file"},
      {&n1, req("tail", "events/2026-12-15.jsonl"), "", "gone"},
      {&n2, push("timers.json", 5, sum("[]"), "n9"), "[]", "not a home file"},
      {&n2, push("secrets.json", 5, sum("[]")), "[]", "not a home file"},
      {&n2, push("timers.json", 5, sum("other")), "[]", "answer:"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(*c.hub, c.q, c.content), c.want) << c.q.op << " " << c.q.name;
  // The push whose sum did not match changed nothing.
  EXPECT_FALSE(base::Exists(path(n2, "timers.json")));
  // Metadata that is not a request.
  EXPECT_EQ(askRaw(n1, ""), "bad request");
  EXPECT_EQ(askRaw(n2, "[\"get\"]"), "bad request");

  // The versions exchange: the same digest gets "same".
  auto [dig, files] = homeReplica(*n1.server)->manifest();
  EXPECT_EQ(ask(n1, req("versions", dig)), "answer:{\"same\":true}\n");
  // The manifest lists the files that exist and the recent event files.
  base::Json list = base::ParseJson(ask(n1, req("manifest", "")).substr(7)).value_or(base::Json());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"].string_value(), "events/2026-12-16.jsonl");
}

TEST_F(Replicated, PushesUpToOneMebibyte) {
  base::Result<tnp::SessionPtr> session = base::Error("not yet");
  ASSERT_TRUE(eventually([&] { return (session = peerSession(*n1.server, base::Context::Background(), "n2")).ok(); }));
  // The stream's end as the pusher sees it: "" after a clean end, else the error.
  auto send = [&](const std::string& content, std::uint64_t v) {
    auto st = (*session)->Open("homefiles", 1, base::ToJson(push("floorplan.json", v, sum(content))).value());
    if (!st.ok()) return st.error().message();
    (void)(*st)->Write(content);
    (void)(*st)->Close();
    char buf[16];
    auto n = (*st)->Read(buf, sizeof buf);
    return n.ok() ? std::string() : n.error().message();
  };
  EXPECT_NE(send(std::string(homesync::kMaxPush + 1, 'x'), 7), "");
  EXPECT_FALSE(base::Exists(path(n2, "floorplan.json")));
  EXPECT_EQ(send(std::string(homesync::kMaxPush, 'x'), 7), "");
  EXPECT_TRUE(eventually([&] { return read(n2, "floorplan.json").size() == homesync::kMaxPush; }));
  EXPECT_EQ(version(n2, "floorplan.json"), "7/n1");
}

TEST(HomeSync, NothingWithoutAClusterOrInAHomeOfOne) {
  auto dir = base::MakeTempDir("homesync");
  ASSERT_TRUE(dir.ok());
  {
    Hub alone("n1", {});
    alone.server->setupDir = *dir;
    alone.server->Cluster = nullptr;
    attachHomeSync(*alone.server);
    EXPECT_EQ(homeReplica(*alone.server), nullptr);
    EXPECT_FALSE(homeSyncScan(*alone.server));
  }
  {
    Hub one("n1", {});
    one.server->setupDir = *dir;
    one.cluster->members = {mem("n1", "http://127.0.0.1:1")};
    attachHomeSync(*one.server);
    ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(*dir, "timers.json"), "[]").ok());
    one.server->homeSyncNow();
    EXPECT_FALSE(homeSyncScan(*one.server));
  }
  EXPECT_FALSE(base::Exists(base::JoinPath(*dir, "home-files.index.json")));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace tarvel::api
