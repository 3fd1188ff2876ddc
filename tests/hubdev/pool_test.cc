// The compute pool through the hub as a process: a hub without a cluster store starts
// nothing and says so; two nodes of one Home, each in a network namespace of its own,
// pool one model over their RPC workers (python stand-ins for the model programs).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "netns_nodes.h"
#include "netns_support.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

TEST(HubdevPool, WithoutClusterStoreNothingStarts) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  struct Case {
    std::string method, body, want;
  } cases[] = {
      {"GET", "", R"({"models":{},"workers":[],"running":[]})" "\n 200"},
      {"POST", R"({"model":"qwen2.5-7b"})",
       R"({"error":{"code":"unavailable","message":"not available on this edition"}})" "\n 409"},
      {"POST", R"({"model":"Qwen"})", R"({"error":{"code":"bad_request","message":"which model"}})" "\n 400"},
      {"POST", "", R"({"error":{"code":"bad_request","message":"which model"}})" "\n 400"},
      {"DELETE", "", R"({"stopped":true})" "\n 200"},
  };
  for (const Case& c : cases) {
    std::string args = "-w ' %{http_code}' -X " + c.method + " ";
    if (c.method == "POST") args += "-H 'Content-Type: application/json' -d " + shellQuote(c.body) + " ";
    EXPECT_EQ(hub.Curl(args + shellQuote(hub.url + "/api/v1/cluster/pool")), c.want) << c.method << " " << c.body;
  }
}

const std::string kFakes = [] {
  std::string p = TARVEL_FAKENET;
  return p.substr(0, p.size() - std::string("fakenet/fakenet.py").size()) + "fakenode/";
}();

// The pids the fake model server recorded in dir, in start order.
std::vector<int> starts(const base::TempDir& dir) {
  std::vector<int> out;
  std::istringstream in(base::ReadFile(dir.Join("starts")).value_or(""));
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

bool groupGone(int pgid) { return output("pgrep -g " + std::to_string(pgid)).empty(); }

TEST(HubdevPool, TwoNodesPoolOneModel) {
  if (std::string why = netnsNodesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  base::TempDir fake = *base::TempDir::Make("pool-fake-");
  ASSERT_TRUE(base::MkdirAll(fake.Join("models"), 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(fake.Join("models/tiny.gguf"), "").ok());
  // A runs the model server; B only offers its worker, so the start lands on A.
  const std::vector<std::string> worker{"TARVEL_LLAMA_RPC_SERVER=" + kFakes + "rpc_echo.py"};
  std::vector<std::string> aEnv = worker;
  aEnv.insert(aEnv.end(), {"TARVEL_LLAMA_SERVER=" + kFakes + "llama_server.py", "TARVEL_GGUF_DIR=" + fake.Join("models"),
                           "FAKE_LLAMA_DIR=" + fake.path(), "TMPDIR=" + fake.path()});
  NetnsNode a("a", "10.77.0.1"), b("b", "10.77.0.2");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(joinNodes(a, b));
  PairOptions pair;
  pair.aEnv = aEnv;
  pair.bEnv = worker;
  ASSERT_TRUE(adoptPair(a, b, std::move(pair)));
  const std::string aID = a.self(), bID = b.self();

  // B's worker is known to A once B, a member now, has reported its resources.
  ASSERT_EQ(b.hub->Command("nodesync"), "ok");
  EXPECT_EQ(pyCheck(*base::ToJson(a.Get("/api/v1/cluster/pool")),
                    "assert sorted(w['node'] for w in d['workers']) == sorted(['" + aID + "', '" + bID + "']), d"),
            "ok\n");

  // Two starts at once: one model server, members A and B with equal shares.
  std::string first, second;
  std::thread other([&] { second = a.Post("/api/v1/cluster/pool", R"({"model":"tiny"})"); });
  first = a.Post("/api/v1/cluster/pool", R"({"model":"tiny"})");
  other.join();
  EXPECT_TRUE(second.ends_with(" 200")) << second;
  ASSERT_TRUE(eventually([&] { return starts(fake).size() == 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(starts(fake).size(), 1u);
  const int pid = starts(fake)[0];
  EXPECT_EQ(ok200(first, "p = d['pool']\n"
                           "assert d['node'] == '" + aID + "', d\n"
                           "assert [m['node'] for m in p['members']] == ['" + aID + "', '" + bID + "'], p\n"
                           "assert [m['share'] for m in p['members']] == [0.5, 0.5], p\n"
                           "assert p['model'] == 'tiny' and p['ready'] is False, p"),
            "ok\n");

  // The exact command line, the two workers on A's loopback.
  std::vector<std::string> argv;
  std::istringstream lines(base::ReadFile(fake.Join("argv-" + std::to_string(pid))).value_or(""));
  for (std::string l; std::getline(lines, l);) argv.push_back(l);
  ASSERT_EQ(argv.size(), 17u) << base::ReadFile(fake.Join("argv-" + std::to_string(pid))).value_or("");
  EXPECT_TRUE(argv[12].starts_with("127.0.0.1:") && argv[12].find(",127.0.0.1:") != std::string::npos) << argv[12];
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", fake.Join("models/tiny.gguf"), "--host", "127.0.0.1", "--port", argv[5],
                                            "-ngl", "999", "-c", "4096", "--jinja", "--rpc", argv[12], "--device",
                                            "RPC0,RPC1", "-ts", "0.5,0.5"}));

  // Both workers echo; the second is B's, over the node link.
  ASSERT_TRUE(eventually([&] { return base::ReadFile(fake.Join("echo-1")).ok(); }));
  EXPECT_EQ(base::ReadFile(fake.Join("echo-0")).value_or(""), "ping 0");
  EXPECT_EQ(base::ReadFile(fake.Join("echo-1")).value_or(""), "ping 1");
  // B's worker is a child of B's hub (in a network of its own, not B's).
  const std::string inB = output("for p in $(ip netns pids " + b.name() + "); do pgrep -a -P $p; done");
  const std::size_t bWorker = inB.find("rpc_echo.py -H 127.0.0.1 -p ");
  ASSERT_NE(bWorker, std::string::npos) << inB;

  // Yet no process on either node's own loopback reaches a worker, nor a forwarder.
  const std::size_t comma = argv[12].find(',');
  struct Port {
    NetnsNode& node;
    std::string port;
  } ports[] = {{a, argv[12].substr(10, comma - 10)},
               {a, argv[12].substr(comma + 11)},
               {b, std::to_string(std::atoi(inB.c_str() + bWorker + 28))}};
  for (const Port& p : ports)
    EXPECT_EQ(output("ip netns exec " + p.node.name() +
                     " python3 -c 'import socket,sys; socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), 2)' " +
                     p.port + " 2>&1 | tail -1"),
              "ConnectionRefusedError: [Errno 111] Connection refused\n")
        << p.node.name() << " " << p.port;

  // Ready once /health answers 200; then A runs pool/tiny and its chats reach the model
  // server.
  EXPECT_FALSE(a.Get("/api/v1/cluster/pool")["here"]["ready"].bool_value());
  ASSERT_TRUE(base::WriteFileAtomic(fake.Join("ready"), "").ok());
  ASSERT_TRUE(eventually([&] { return a.Get("/api/v1/cluster/pool")["here"]["ready"].bool_value(); }));
  EXPECT_EQ(pyCheck(*base::ToJson(a.Get("/api/v1/cluster/pool")),
                    "assert d['running'] == [{'model': 'tiny', 'node': d['here']['members'][0]['name']}], d"),
            "ok\n");
  ASSERT_TRUE(a.Send("PUT", "/api/v1/intelligence/ai",
                     R"({"enabled":true,"provider":"local","baseURL":"http://localai:11434/v1","model":"pool/tiny"})")
                  .ends_with(" 200"));
  std::string asked = a.Post("/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":"hello"}]})");
  EXPECT_NE(base::ReadFile(fake.Join("chat")).value_or("").find(R"("model":"pool/tiny")"), std::string::npos)
      << asked;

  // The model server killed: not ready, with the reason.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return a.Get("/api/v1/cluster/pool")["here"]["error"].is_string(); }));
  base::Json here = a.Get("/api/v1/cluster/pool")["here"];
  EXPECT_FALSE(here["ready"].bool_value());
  EXPECT_TRUE(here["error"].string_value().starts_with("the model stopped: ")) << *base::ToJson(here);

  // A new start, then the stop leaves no process of it; both logs stay.
  ASSERT_TRUE(a.Post("/api/v1/cluster/pool", R"({"model":"tiny"})").ends_with(" 200"));
  ASSERT_TRUE(eventually([&] { return starts(fake).size() == 2; }));
  const int again = starts(fake)[1];
  EXPECT_EQ(a.Send("DELETE", "/api/v1/cluster/pool", ""), "{\"stopped\":true}\n 200");
  EXPECT_TRUE(eventually([&] { return groupGone(again); })) << output("pgrep -a -g " + std::to_string(again));
  EXPECT_TRUE(groupGone(pid));
  EXPECT_TRUE(a.Get("/api/v1/cluster/pool")["here"].is_null());
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(fake.path()))
    if (e.path().filename().string().starts_with("tarvel-pool-") && e.path().extension() == ".log") ++logs;
  EXPECT_EQ(logs, 2);
}

}  // namespace
}  // namespace tarvel
