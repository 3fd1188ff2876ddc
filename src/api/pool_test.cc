/*
 * Tests the pool's routes, capabilities and start and stop against fake model server and RPC
 * worker scripts, with fake Homes for member choice. PoolEnv points the pool's environment at the
 * fakes and a scratch directory, and the tests read back the traces the fakes leave there: start
 * pids, argument files, echo and chat files. Creating a ready file in that directory is what makes
 * the pool become ready. The longest test runs two hubs in one process, the second hub's RPC
 * worker reached over a PeerLink.
 */
#include "api/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/dispatch.h"
#include "api/test_hubs.h"
#include "base/json.h"
#include "base/privnet.h"
#include "tnp/http.h"
#include "tunnel/conn.h"

namespace tarvel::api {
namespace {

namespace fs = std::filesystem;

// The fake llama_server.py and rpc_echo.py scripts live here.
const std::string kFakes = std::string(TARVEL_SOURCE_DIR) + "/tests/fakenode/";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An unparsable body gives an empty Json, so lookups read as null.
base::Json parse(const base::ResponseRecorder& r) { return base::ParseJson(r.body()).value_or(base::Json()); }

// A Home whose peers are all active and offer an RPC worker with the given free memory.
class PoolCluster : public FakeCluster {
 public:
  using FakeCluster::FakeCluster;
  // Every member is active, so chooseMembers never drops one for its status.
  std::string Status(std::string_view) const override { return "ACTIVE"; }
  std::optional<Resources> SelfResources() const override { return Resources{{}, {}, selfMB}; }
  // Self reports no capabilities and selfMB free; every other node reports llama.rpc and peerMB
  // free.
  std::optional<Resources> PeerResources(std::string_view id) const override {
    if (id == Self()) return std::nullopt;
    return Resources{{"llama.rpc"}, {}, peerMB};
  }
  std::int64_t selfMB = 0, peerMB = 0;
};

// The pool's programs and model directory in a fresh directory, set in the environment
// for the test's life.
struct PoolEnv {
  // TMPDIR is the scratch directory too, so the model server logs made by openLog land there for
  // the last test to count.
  PoolEnv() {
    // The pid keeps separate test processes apart; remove_all clears leftovers of an earlier run.
    dir = fs::path(::testing::TempDir()) / ("pool_env_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "models");
    // An empty tiny.gguf is enough for the node to offer gguf:tiny.
    std::ofstream(dir / "models" / "tiny.gguf").flush();
    ::setenv("TARVEL_GGUF_DIR", (dir / "models").c_str(), 1);
    ::setenv("TARVEL_LLAMA_SERVER", (kFakes + "llama_server.py").c_str(), 1);
    ::setenv("TARVEL_LLAMA_RPC_SERVER", (kFakes + "rpc_echo.py").c_str(), 1);
    ::setenv("FAKE_LLAMA_DIR", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~PoolEnv() {
    // All five variables are removed so later tests see none of the fakes.
    for (const char* v : {"TARVEL_GGUF_DIR", "TARVEL_LLAMA_SERVER", "TARVEL_LLAMA_RPC_SERVER", "FAKE_LLAMA_DIR", "TMPDIR"})
      ::unsetenv(v);
    fs::remove_all(dir);
  }
  // The starts file holds one pid per model server launch; an absent file reads as none.
  std::vector<int> starts() const {
    std::vector<int> out;
    std::istringstream in(slurp(dir / "starts"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  fs::path dir;
};

// Signal 0 checks that the process still exists without signalling it.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(Pool, WithoutClusterStoreNothingStarts) {
  // With Cluster cleared, the view is empty with no here, a valid start answers 409, invalid
  // bodies still answer 400 and DELETE still answers 200.
  Hub h("a", {});
  h.server->Cluster = nullptr;
  struct Case {
    std::string method, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "", 200, R"({"models":{},"workers":[],"running":[]})"},
      {"POST", R"({"model":"qwen2.5-7b"})", 409, "not available on this edition"},
      {"POST", R"({"model":"Qwen"})", 400, "which model"},
      {"POST", "{}", 400, "which model"},
      {"POST", "not json", 400, "which model"},
      {"DELETE", "", 200, R"({"stopped":true})"},
  };
  for (const Case& c : cases) {
    base::ResponseRecorder r = call(h, c.method, "/api/v1/cluster/pool", c.body);
    EXPECT_EQ(r.code(), c.status) << c.method << " " << c.body;
    EXPECT_NE(r.body().find(c.want), std::string::npos) << r.body();
  }
}

TEST(Pool, StartRefusalsLeaveNothingRunning) {
  PoolEnv env;
  Hub h("a", {});
  // A Home of this node alone, so only the local worker would be needed.
  h.cluster->members = {mem("a", "")};
  base::ResponseRecorder r = call(h, "POST", "/api/v1/cluster/pool", R"({"model":"other"})");
  EXPECT_EQ(r.code(), 409);
  EXPECT_NE(r.body().find(R"("code":"no_model","message":"this node does not have other")"), std::string::npos)
      << r.body();

  ::setenv("TARVEL_LLAMA_RPC_SERVER", (env.dir / "missing").c_str(), 1);
  // With the RPC program path pointing at nothing, ensureRPC fails and the start answers
  // no_worker.
  r = call(h, "POST", "/api/v1/cluster/pool", R"({"model":"tiny"})");
  EXPECT_EQ(r.code(), 409);
  EXPECT_NE(r.body().find(R"("code":"no_worker","message":"this node has no llama.cpp RPC worker")"),
            std::string::npos)
      << r.body();
  // Neither refusal spawned a model server or left a head.
  EXPECT_TRUE(env.starts().empty());
  EXPECT_TRUE(parse(call(h, "GET", "/api/v1/cluster/pool"))["here"].is_null());
}

TEST(Pool, CapabilitiesAndView) {
  PoolEnv env;
  // Llama-3.gguf is offered lowercased as gguf:llama-3, and notes.txt is not offered at all.
  std::ofstream(env.dir / "models" / "Llama-3.gguf").flush();
  std::ofstream(env.dir / "models" / "notes.txt").flush();
  Hub h("a", {});
  EXPECT_EQ(poolCapabilities(*h.server),
            (std::vector<std::string>{"gguf:llama-3", "gguf:tiny", "llama.rpc", "llama.server"}));
  ::unsetenv("TARVEL_LLAMA_SERVER");
  // Without the model server program, neither llama.server nor any gguf: entry is offered.
  EXPECT_EQ(poolCapabilities(*h.server), (std::vector<std::string>{"llama.rpc"}));
}

// Two hubs in one process: a starts the pool, b's worker is reached over their peer link.
TEST(Pool, StartsAcrossNodesAndStops) {
  PoolEnv env;
  Hub a("a", {}), b("b", {});
  auto cluster = std::make_shared<PoolCluster>("a", "home secret");
  // b's worker is reached over the peer link below rather than through its URL.
  ClusterMember ma = mem("a", ""), mb = mem("b", "http://127.0.0.1:1");
  ma.Name = "Alpha";
  mb.Name = "Beta";
  cluster->members = {ma, mb};
  // 8192 and 4096 MB free give shares 0.666 and 0.333, checked in the answer and the server's
  // arguments.
  cluster->selfMB = 8192;
  cluster->peerMB = 4096;
  a.server->Cluster = cluster;
  a.Serve();
  // Each stream a's forwarder opens to b arrives here: b's worker is ensured and the stream piped
  // to it.
  PeerLink link(*a.server, "b", [&b](const tnp::StreamPtr& st) {
    base::Result<std::string> addr = ensureRPC(*b.server);
    ASSERT_TRUE(addr.ok());
    base::Result<base::NetConnPtr> c = dialPoolWorker(*b.server, base::Context::Background(), *addr);
    ASSERT_TRUE(c.ok());
    tunnel::Pipe(*tnp::StreamNetConn(st), **c);
  });

  // Two starts at once give one model server.
  base::ResponseRecorder r1, r2;
  // The two starts race; startMu makes the second return the first's pool.
  std::thread other([&] { r2 = call(a, "POST", "/api/v1/cluster/pool", R"({"model":"tiny"})"); });
  r1 = call(a, "POST", "/api/v1/cluster/pool", R"({"model":"tiny"})");
  other.join();
  ASSERT_EQ(r1.code(), 200) << r1.body();
  ASSERT_EQ(r2.code(), 200) << r2.body();
  base::Json got = parse(r1);
  EXPECT_EQ(got["node"].string_value(), "a");
  EXPECT_EQ(got["pool"]["model"].string_value(), "tiny");
  EXPECT_FALSE(got["pool"]["ready"].bool_value());
  const base::Json& members = got["pool"]["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["node"].string_value(), "a");
  EXPECT_EQ(members[0]["name"].string_value(), "Alpha");
  EXPECT_EQ(members[0]["memoryFreeMB"].number_text(), "8192");
  EXPECT_EQ(members[0]["share"].number_text(), "0.666");
  EXPECT_EQ(members[1]["node"].string_value(), "b");
  EXPECT_EQ(members[1]["share"].number_text(), "0.333");
  // The extra wait shows the second start did not spawn a server of its own.
  ASSERT_TRUE(eventually([&] { return env.starts().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(env.starts().size(), 1u);
  const int pid = env.starts()[0];

  std::vector<std::string> argv;
  std::istringstream lines(slurp(env.dir / ("argv-" + std::to_string(pid))));
  for (std::string l; std::getline(lines, l);) argv.push_back(l);
  // 17 arguments: the model path, host and port, fixed settings, the --rpc list of both worker
  // addresses, the devices and the shares.
  ASSERT_EQ(argv.size(), 17u);
  EXPECT_EQ(argv[0], "-m");
  EXPECT_EQ(argv[1], (env.dir / "models" / "tiny.gguf").string());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.begin() + 5),
            (std::vector<std::string>{"--host", "127.0.0.1", "--port"}));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.begin() + 12),
            (std::vector<std::string>{"-ngl", "999", "-c", "4096", "--jinja", "--rpc"}));
  EXPECT_EQ(argv[12].rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(argv[12].find(",127.0.0.1:"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"--device", "RPC0,RPC1", "-ts", "0.666,0.333"}));

  // Both workers echo: the local one directly, b's over the peer link.
  ASSERT_TRUE(eventually([&] { return fs::exists(env.dir / "echo-0") && fs::exists(env.dir / "echo-1"); }));
  // echo-0 comes from this node's worker, echo-1 from b's over the peer link.
  EXPECT_EQ(slurp(env.dir / "echo-0"), "ping 0");
  EXPECT_EQ(slurp(env.dir / "echo-1"), "ping 1");

  // Where namespaces are allowed, neither worker's port is open on the host's loopback.
  if (base::PrivateNet::Make().ok()) {
    // The worker addresses live inside the private network, so dialling them on the host fails.
    std::size_t comma = argv[12].find(',');
    for (const std::string& w : {argv[12].substr(0, comma), argv[12].substr(comma + 1)})
      EXPECT_FALSE(base::DialTcp("127.0.0.1", std::stoi(w.substr(w.rfind(':') + 1))).ok()) << w;
  }

  // Ready once the health probe answers 200.
  EXPECT_EQ(poolURL(*a.server, "pool/tiny"), "");
  std::ofstream(env.dir / "ready").flush();
  ASSERT_TRUE(eventually([&] { return parse(call(a, "GET", "/api/v1/cluster/pool"))["here"]["ready"].bool_value(); }));
  std::vector<std::string> caps = poolCapabilities(*a.server);
  EXPECT_NE(std::find(caps.begin(), caps.end(), "model:pool/tiny:latest"), caps.end());
  EXPECT_NE(poolURL(*a.server, "pool/tiny"), "");
  // pool/tiny:latest resolves like pool/tiny, but a bare tiny does not reach the pool.
  EXPECT_EQ(poolURL(*a.server, "pool/tiny:latest"), poolURL(*a.server, "pool/tiny"));
  EXPECT_EQ(poolURL(*a.server, "tiny"), "");
  // Behind a private network the model server's address is the hub's own bridge, which
  // another process cannot use.
  if (base::PrivateNet::Make().ok()) {
    const std::string url = poolURL(*a.server, "pool/tiny");
    const std::string probe =
        "import socket, sys\n"
        "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 5)\n"
        "c.sendall(b'GET /health HTTP/1.0\\r\\n\\r\\n')\n"
        "try:\n"
        "    got = c.recv(100)\n"
        "except ConnectionResetError:\n"
        "    got = b''\n"
        "print(repr(got))\n";
    // The probe runs in another process, so the bridge closes its connection; an empty read and a
    // reset both print b''.
    FILE* p = ::popen(("python3 -c \"" + probe + "\" " + url.substr(url.rfind(':') + 1)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char got[256] = {0};
    std::size_t n = std::fread(got, 1, sizeof got - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(got, n), "b''\n");
  }
  // A chat for pool/tiny is served by the fake model server through the pool's address.
  TaskRun chat = runTaskJSON(*a.server, base::Context::Background(), "ai.chat",
                             R"({"model":"pool/tiny","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(chat.result.ok()) << chat.result.error().message();
  EXPECT_NE(chat.result->find("pooled hello"), std::string::npos) << *chat.result;
  EXPECT_NE(slurp(env.dir / "chat").find("pool/tiny"), std::string::npos);

  // The model server dies: the pool stays, not ready, with the reason.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // After the kill the process watcher marks the head not ready and sets an error; the head itself
  // stays in the view.
  ASSERT_TRUE(eventually([&] {
    return !parse(call(a, "GET", "/api/v1/cluster/pool"))["here"]["error"].string_value().empty();
  }));
  base::Json here = parse(call(a, "GET", "/api/v1/cluster/pool"))["here"];
  EXPECT_FALSE(here["ready"].bool_value());
  EXPECT_EQ(here["error"].string_value().rfind("the model stopped: ", 0), 0u) << here["error"].string_value();
  caps = poolCapabilities(*a.server);
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "model:pool/tiny:latest"), caps.end());

  // A new start after the failure, then the stop ends its process; the logs stay.
  ASSERT_EQ(call(a, "POST", "/api/v1/cluster/pool", R"({"model":"tiny"})").code(), 200);
  // A head with an error is replaced, so this start spawns a second server.
  ASSERT_TRUE(eventually([&] { return env.starts().size() == 2; }));
  const int second = env.starts()[1];
  base::ResponseRecorder stop = call(a, "DELETE", "/api/v1/cluster/pool");
  EXPECT_EQ(stop.code(), 200);
  EXPECT_NE(stop.body().find(R"("stopped":true)"), std::string::npos);
  // The stop cancels the run and the second process ends.
  EXPECT_TRUE(eventually([&] { return !alive(second); }));
  EXPECT_TRUE(parse(call(a, "GET", "/api/v1/cluster/pool"))["here"].is_null());
  int logs = 0;
  for (const auto& e : fs::directory_iterator(env.dir))
    if (e.path().filename().string().starts_with("tarvel-pool-") && e.path().extension() == ".log") ++logs;
  // Each start opened its own log, and the stop removed neither.
  EXPECT_EQ(logs, 2);
  link.Close();
}

}  // namespace
}  // namespace tarvel::api
