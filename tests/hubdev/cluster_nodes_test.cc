// A Home of hubdev processes on one machine: the hello, adoption, node sync, the owner's
// cluster view and the removal of a node, from outside with curl and python.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

const std::string kTools = [] {
  std::string p = TARVEL_FAKENET;
  return p.substr(0, p.size() - std::string("fakenet/fakenet.py").size()) + "tools/";
}();

// A hub with a cluster store: "owner" has the administrator of hubdev ("admin",
// "right-password"), signed in; "fresh" has no administrator and stays claimable (a home
// deployment with setup not completed) for its first 30 minutes.
class Node {
 public:
  explicit Node(bool fresh)
      : tmp_(*base::TempDir::Make("cluster-node-")), hub(args(fresh, tmp_.Join("c"))) {
    serving = hub.Serving(fresh ? "" : "right-password");
    if (fresh) {
      EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(hub.data, "setup.json"), R"({"completed":false})").ok());
    }
  }
  std::string dir() { return tmp_.Join("c"); }
  base::Json state() {
    return base::ParseJson(base::ReadFile(base::JoinPath(dir(), "cluster_state.json")).value_or("")).value_or(
        base::Json());
  }
  std::string security() { return base::ReadFile(base::JoinPath(dir(), "cluster_security.jsonl")).value_or(""); }
  std::string self() { return state()["self"].string_value(); }

 private:
  static std::vector<std::string> args(bool fresh, const std::string& dir) {
    std::vector<std::string> a{"--data", "DATA", "--cluster-dir", dir};
    if (fresh) a.insert(a.end(), {"--pairing", "--no-admin", "--cfg", "Deployment=home"});
    return a;
  }
  base::TempDir tmp_;

 public:
  Hubdev hub;
  bool serving = false;
};

// curl without cookies: the body, a blank and the status.
std::string anon(const std::string& args) { return output("curl -s --max-time 30 -w ' %{http_code}' " + args); }

std::string nodeSync(const std::string& url, const std::string& dir, const std::string& extra = "") {
  std::string out = output("/usr/bin/python3 " + shellQuote(kTools + "node_sync.py") + " " + shellQuote(url) + " " +
                           shellQuote(dir) + " " + extra + " 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string hostPort(const std::string& url) { return url.substr(std::string("http://").size()); }

TEST(HubdevClusterNodes, AdoptionSyncAndRemoval) {
  Node a(false), b(true);
  ASSERT_TRUE(a.serving && b.serving);

  // B greets as a new, standalone node with its adoption key.
  base::Json hello = base::ParseJson(output("curl -s --max-time 30 " + shellQuote(b.hub.url + "/api/v1/node/hello")))
                         .value_or(base::Json());
  EXPECT_EQ(hello["mode"].string_value(), "standalone");
  EXPECT_EQ(hello["adoptable"].string_value(), "new");
  EXPECT_EQ(hello["kx"].string_value().size(), 44u);
  EXPECT_EQ(base::ToJson(hello["features"]).value_or(""),
            R"(["node.hello.v1","node.sync.v1","node.adopt.v1","placement.v1"])");
  EXPECT_EQ(base::ToJson(hello["protocol"]).value_or(""), R"({"min":1,"max":1})");

  // The probe, then the adoption.
  std::string probe = a.hub.Post("/api/v1/cluster/probe", R"({"url":")" + hostPort(b.hub.url) + R"(/"})");
  EXPECT_NE(probe.find(R"("canJoin":true)"), std::string::npos) << probe;
  EXPECT_NE(probe.find(R"("kxFingerprint":")"), std::string::npos) << probe;
  std::string adopt = a.hub.Post("/api/v1/cluster/adopt", R"({"url":")" + b.hub.url + R"("})");
  ASSERT_EQ(adopt.substr(adopt.size() - 4), " 200") << adopt;
  for (Node* n : {&a, &b}) {
    base::Json st = n->state();
    ASSERT_EQ(st["nodes"].size(), 2u) << n->hub.url;
    EXPECT_EQ(st["homeId"].string_value(), a.state()["homeId"].string_value());
  }
  EXPECT_EQ(base::ReadFile(base::JoinPath(a.dir(), "cluster_secret")).value_or("a"),
            base::ReadFile(base::JoinPath(b.dir(), "cluster_secret")).value_or("b"));
  // The owner's password now signs in on B.
  EXPECT_EQ(anon("-X POST -H 'Content-Type: application/json' -d '{\"username\":\"admin\",\"password\":"
                 "\"right-password\"}' " + shellQuote(b.hub.url + "/api/v1/auth/login")),
            R"({"authenticated":true,"user":"admin"})" "\n 200");
  EXPECT_NE(a.security().find(R"("kind":"node_added")"), std::string::npos) << a.security();
  EXPECT_NE(a.security().find(R"("sealed":true)"), std::string::npos) << a.security();
  EXPECT_NE(b.security().find(R"("kind":"joined")"), std::string::npos) << b.security();

  // A clustered node greets without an adoption key; and it belongs to a Home now.
  hello = base::ParseJson(output("curl -s --max-time 30 " + shellQuote(b.hub.url + "/api/v1/node/hello")))
              .value_or(base::Json());
  EXPECT_EQ(hello["mode"].string_value(), "clustered");
  EXPECT_TRUE(hello["kx"].is_null() && hello["adoptable"].is_null());
  EXPECT_EQ(anon("-X POST --data-binary '{\"invite\":{\"homeId\":\"h_x\"}}' " +
                 shellQuote(b.hub.url + "/api/v1/node/adopt")),
            R"({"error":{"code":"already_in_a_home","message":"this node already belongs to a Home with other nodes"}})"
            "\n 409");

  // The owner's view.
  base::Json view = a.hub.GetJSON("/api/v1/cluster");
  EXPECT_EQ(view["mode"].string_value(), "clustered");
  EXPECT_EQ(view["nodes"].size(), 2u);
  std::size_t plugins = 0;
  for (std::size_t i = 0; i < view["workloads"].size(); ++i)
    if (view["workloads"][i]["Kind"].string_value() == "plugin" || view["workloads"][i]["kind"].string_value() == "plugin")
      plugins++;
  EXPECT_EQ(view["workloads"].size(), 8u + plugins) << base::ToJson(view["workloads"]).value_or("");

  // Sync as A, signed and sealed with the Home secret.
  EXPECT_EQ(nodeSync(b.hub.url, a.dir()), "200 opened " + a.state()["homeId"].string_value());
  EXPECT_EQ(nodeSync(b.hub.url, a.dir(), "--tamper").substr(0, 11), "401 refused");
  EXPECT_EQ(nodeSync(b.hub.url, a.dir(), "--home h_another"), "409 refused a replica of another Home");
  EXPECT_EQ(nodeSync(b.hub.url, a.dir(), "--pad 4194304").substr(0, 11), "401 refused");

  // The owner's policy of a node, and what its leaving would do.
  std::string put = a.hub.Curl("-w ' %{http_code}' -X PUT -H 'Content-Type: application/json' -d '{\"avoid\":true}' " +
                               shellQuote(a.hub.url + "/api/v1/cluster/nodes/" + b.self() + "/policy"));
  EXPECT_EQ(put, R"({"policy":{"avoid":true}})" "\n 200");
  EXPECT_EQ(a.hub.Curl("-w ' %{http_code}' -X PUT -H 'Content-Type: application/json' -d '[1]' " +
                       shellQuote(a.hub.url + "/api/v1/cluster/nodes/" + b.self() + "/policy")),
            R"({"error":{"code":"bad_request","message":"policy expected"}})" "\n 400");
  EXPECT_EQ(a.hub.Curl("-w ' %{http_code}' -X PUT -H 'Content-Type: application/json' -d '{}' " +
                       shellQuote(a.hub.url + "/api/v1/cluster/nodes/n_nobody/policy")),
            R"({"error":{"code":"unknown_node","message":"unknown node"}})" "\n 404");
  base::Json plan = a.hub.GetJSON("/api/v1/cluster/nodes/" + b.self() + "/leave-plan");
  EXPECT_TRUE(plan["steps"].is_array()) << base::ToJson(plan).value_or("");

  // A third node, then its removal: the Home secret is rotated.
  Node c(true);
  ASSERT_TRUE(c.serving);
  adopt = a.hub.Post("/api/v1/cluster/adopt", R"({"url":")" + c.hub.url + R"("})");
  ASSERT_EQ(adopt.substr(adopt.size() - 4), " 200") << adopt;
  std::string removed = a.hub.Post("/api/v1/cluster/nodes/" + c.self() + "/remove", "{}");
  EXPECT_NE(removed.find(R"("rekeyed":true)"), std::string::npos) << removed;
  EXPECT_EQ(removed.substr(removed.size() - 4), " 200") << removed;
  std::string log = a.security();
  std::size_t gone = log.find(R"("kind":"node_removed")"), rekey = log.find(R"("kind":"rekey")");
  EXPECT_NE(gone, std::string::npos) << log;
  EXPECT_NE(rekey, std::string::npos) << log;
  EXPECT_LT(gone, rekey);
  EXPECT_NE(log.find(R"("epoch":)", rekey), std::string::npos) << log;
  EXPECT_EQ(nodeSync(a.hub.url, c.dir()).substr(0, 11), "401 refused");
}

const std::string kFakeNode = [] {
  std::string p = TARVEL_FAKENET;
  return p.substr(0, p.size() - std::string("fakenet/fakenet.py").size()) + "fakenode/fakenode.py";
}();

// fakenode.py's lines, without the tunnel frames it reports.
std::vector<base::Json> fakeNode(const std::string& args) {
  std::string out = output("/usr/bin/python3 " + shellQuote(kFakeNode) + " " + args + " 2>&1");
  std::vector<base::Json> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = out.substr(at, nl - at);
    if (line.rfind("{\"frame\"", 0) == 0) continue;
    lines.push_back(base::ParseJson(line).value_or(base::Json(line)));
  }
  return lines;
}

// The buckets of the keys of a state file's records.
std::vector<int> recordBuckets(const base::Json& st) {
  auto bucket = [](const std::string& key) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    return static_cast<int>(h & 63);
  };
  std::vector<int> out;
  for (std::size_t i = 0; i < st["nodes"].size(); ++i) out.push_back(bucket("n:" + st["nodes"][i]["id"].string_value()));
  for (const base::JsonMember& m : st["placements"].members()) out.push_back(bucket("p:" + m.key));
  for (const base::JsonMember& m : st["clients"].members()) out.push_back(bucket("c:" + m.key));
  if (!st["accounts"].is_null()) out.push_back(bucket("a"));
  if (!st["dataNode"].is_null()) out.push_back(bucket("d"));
  if (!st["rekey"].is_null()) out.push_back(bucket("k"));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(HubdevClusterNodes, TunnelsGossipAndPeerLinks) {
  Node a(false), b(true);
  ASSERT_TRUE(a.serving && b.serving);
  std::string adopt = a.hub.Post("/api/v1/cluster/adopt", R"({"url":")" + b.hub.url + R"("})");
  ASSERT_EQ(adopt.substr(adopt.size() - 4), " 200") << adopt;
  // The first sync, A's request to a member, went over A's peer link to B and brought
  // B's node key (on a loaded machine it may be the next sync, 5 s later, that does).
  base::Json nodesOfA;
  std::string kxOfB;
  EXPECT_TRUE(eventually(
      [&] {
        nodesOfA = a.state()["nodes"];
        for (std::size_t i = 0; i < nodesOfA.size(); ++i)
          if (nodesOfA[i]["id"].string_value() == b.self()) kxOfB = nodesOfA[i]["kx"].string_value();
        return !kxOfB.empty();
      },
      seconds(12)))
      << base::ToJson(nodesOfA).value_or("") << "\nA: " << a.hub.Stderr() << "\nB: " << b.hub.Stderr();

  // A tunnel into B as A: the 101 answer byte for byte, the first frame's length sent
  // with the request, then an http stream served as the forwarded administrator.
  std::vector<base::Json> t = fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " tnp");
  ASSERT_GE(t.size(), 3u);
  std::string answer = t[0]["answer"].string_value();
  ASSERT_EQ(answer.size(), 102u + 64u + 4u) << answer;
  EXPECT_EQ(answer.substr(0, 102),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\n"
            "X-Tarvel-Tunnel-Nonce: ");
  EXPECT_EQ(answer.find_first_not_of("0123456789abcdef", 102), answer.size() - 4);
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  EXPECT_EQ(t[1]["head"]["s"].Int64().value_or(0), 200) << base::ToJson(t[1]).value_or("");
  base::Json home = base::ParseJson(t[2]["body"].string_value()).value_or(base::Json());
  EXPECT_TRUE(home.is_object()) << base::ToJson(t[2]).value_or("");

  // Streams for services this node does not serve are reset, and so is the home view
  // asked of a node that does not hold the data; the session stays up.
  for (const auto& [name, reason] : {std::pair<const char*, const char*>{"foo", "unknown service"},
                                     {"homeview", "this node does not hold the home's data"}})
    EXPECT_EQ(fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " tnp --stream " + name)[1]["reset"]
                  .string_value(),
              reason)
        << name;

  // Refusals: an unknown service before any check; a short nonce and a wrong secret as
  // one security event per address and minute.
  EXPECT_EQ(fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " ssh")[1]["refusal"].string_value(),
            R"({"error":{"code":"not_found","message":"no such service"}})" "\n");
  EXPECT_EQ(b.security().find("tunnel_refused"), std::string::npos);
  const std::string badSig = R"({"error":{"code":"bad_signature","message":"only nodes of this home can open a tunnel"}})" "\n";
  EXPECT_EQ(fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " tnp --nonce-bytes 31")[1]["refusal"]
                .string_value(), badSig);
  EXPECT_EQ(fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " tnp --secret wrong")[1]["refusal"]
                .string_value(), badSig);
  std::string log = b.security();
  std::size_t first = log.find("tunnel_refused");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("tunnel_refused", first + 1), std::string::npos) << log;

  // llama-rpc without a worker.
  EXPECT_EQ(fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " llama-rpc")[1]["refusal"]
                .string_value(),
            R"({"error":{"code":"unavailable","message":"this node has no llama.cpp RPC worker"}})" "\n");

  // Gossip: an offer of 64 zero buckets gets every non-empty bucket and its records.
  std::string zero = "[0";
  for (int i = 1; i < 64; ++i) zero += ",0";
  zero += "]";
  std::string offer = fakeNode("gossip " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " " +
                               shellQuote(R"({"p":"offer","d":{"root":0,"b":)" + zero + "}}"))[0]
                          .string_value();
  ASSERT_EQ(offer.substr(0, 4), "200 ") << offer;
  base::Json reply = base::ParseJson(offer.substr(4)).value_or(base::Json());
  base::Json st = b.state();
  std::vector<int> x;
  for (std::size_t i = 0; i < reply["x"].size(); ++i) x.push_back(static_cast<int>(reply["x"][i].Int64().value_or(-1)));
  EXPECT_EQ(x, recordBuckets(st)) << offer;
  EXPECT_EQ(reply["r"]["nodes"].size(), st["nodes"].size()) << offer;
  EXPECT_EQ(reply["r"]["homeId"].string_value(), st["homeId"].string_value());
  EXPECT_EQ(reply["p"].string_value(), "ok");
  // The same digest computed in Go from B's state file: no difference.
  std::string goOut = output("cd " + shellQuote(kTools) + " && go run gossip_digest.go " +
                             shellQuote(base::JoinPath(b.dir(), "cluster_state.json")) + " 2>&1");
  std::vector<std::string> sums(64, "0");
  std::string root;
  std::vector<int> goBuckets;
  std::size_t at = 0;
  for (std::size_t nl; (nl = goOut.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = goOut.substr(at, nl - at);
    if (line.rfind("root ", 0) == 0) root = line.substr(5);
    if (line.rfind("bucket ", 0) == 0) {
      std::size_t sp = line.find(' ', 7);
      int n = std::stoi(line.substr(7, sp - 7));
      sums[static_cast<std::size_t>(n)] = line.substr(sp + 1);
      goBuckets.push_back(n);
    }
  }
  ASSERT_FALSE(root.empty()) << goOut;
  EXPECT_EQ(goBuckets, recordBuckets(st));
  std::string digest = R"({"p":"offer","d":{"root":)" + root + R"(,"b":[)";
  for (std::size_t i = 0; i < 64; ++i) digest += (i ? "," : "") + sums[i];
  digest += "]}}";
  std::string same = fakeNode("gossip " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " " + shellQuote(digest))[0]
                         .string_value();
  ASSERT_EQ(same.substr(0, 4), "200 ") << same;
  base::Json agreed = base::ParseJson(same.substr(4)).value_or(base::Json());
  EXPECT_TRUE(agreed["x"].is_null() && agreed["r"].is_null()) << same << "\n" << goOut;

  EXPECT_EQ(fakeNode("gossip " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " '{\"p\":\"offer\"}' --tamper")[0]
                .string_value().substr(0, 23),
            R"(401 {"error":{"code":"r)");
  EXPECT_EQ(fakeNode("gossip " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " " +
                     shellQuote(R"({"p":"fill","r":{"homeId":"h_another","clock":1}})"))[0]
                .string_value(),
            R"(409 {"error":{"code":"refused","message":"a replica of another Home"}})" "\n");
  EXPECT_EQ(fakeNode("gossip " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " '{\"p\":\"offer\"}' --twice")[0]
                .string_value(),
            R"(401 {"error":{"code":"refused","message":"replayed message"}})" "\n");

  // B's reads of the home go to the data node A over B's peer link.
  ASSERT_EQ(anon("-c " + shellQuote(b.dir() + "/jar") + " -X POST -H 'Content-Type: application/json' -d "
                 "'{\"username\":\"admin\",\"password\":\"right-password\"}' " +
                 shellQuote(b.hub.url + "/api/v1/auth/login")).substr(0, 20),
            R"({"authenticated":tru)");
  std::string viaB = anon("-b " + shellQuote(b.dir() + "/jar") + " " + shellQuote(b.hub.url + "/api/v1/home"));
  EXPECT_EQ(viaB.substr(viaB.size() - 4), " 200") << viaB;
}

// llama-rpc joins the tunnel to the worker the node starts from TARVEL_LLAMA_RPC_SERVER.
TEST(HubdevClusterNodes, LlamaRPCTunnelReachesTheWorker) {
  std::string worker = kFakeNode.substr(0, kFakeNode.size() - std::string("fakenode.py").size()) + "rpc_echo.py";
  ASSERT_EQ(setenv("TARVEL_LLAMA_RPC_SERVER", worker.c_str(), 1), 0);
  Node a(false), b(true);
  unsetenv("TARVEL_LLAMA_RPC_SERVER");
  ASSERT_TRUE(a.serving && b.serving);
  std::string adopt = a.hub.Post("/api/v1/cluster/adopt", R"({"url":")" + b.hub.url + R"("})");
  ASSERT_EQ(adopt.substr(adopt.size() - 4), " 200") << adopt;
  std::vector<base::Json> t =
      fakeNode("tunnel " + shellQuote(b.hub.url) + " " + shellQuote(a.dir()) + " llama-rpc --send 'through the tunnel'");
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[1]["echo"].string_value(), "through the tunnel") << base::ToJson(t[1]).value_or("");
}

TEST(HubdevClusterNodes, RefusedProbesAndAdoptions) {
  Node a(false), owned(false);
  ASSERT_TRUE(a.serving && owned.serving);
  EXPECT_EQ(a.hub.Post("/api/v1/cluster/probe", R"({"url":"ftp://x"})"),
            R"({"error":{"code":"bad_request","message":"the other Tarvel's address is required"}})" "\n 400");
  EXPECT_EQ(a.hub.Post("/api/v1/cluster/probe", R"({"url":"127.0.0.1:1"})"),
            R"({"error":{"code":"unreachable","message":"that address did not answer"}})" "\n 502");

  // A hub with an owner of its own joins only with that owner's name and password.
  base::Json hello = base::ParseJson(output("curl -s --max-time 30 " + shellQuote(owned.hub.url + "/api/v1/node/hello")))
                         .value_or(base::Json());
  EXPECT_EQ(hello["adoptable"].string_value(), "owner-password");
  EXPECT_EQ(a.hub.Post("/api/v1/cluster/adopt",
                       R"({"url":")" + owned.hub.url + R"(","user":"admin","password":"wrong-password"})"),
            R"({"error":{"code":"owner_password","message":"wrong user name or password for this Tarvel"}})" "\n 403");
  EXPECT_EQ(a.hub.Post("/api/v1/cluster/adopt",
                       R"({"url":")" + owned.hub.url + R"(","user":"family","password":"right-password"})"),
            R"({"error":{"code":"owner_password","message":"this Tarvel has an owner: enter its owner's user name and password"}})"
            "\n 403");
  EXPECT_EQ(owned.state()["nodes"].size(), 1u);
  EXPECT_EQ(a.state()["nodes"].size(), 1u);

  // A hub without an owner that can no longer be claimed must be restarted first.
  Hubdev lost({"--data", "DATA", "--no-admin", "--cluster-dir", base::JoinPath(a.dir(), "lost")});
  ASSERT_TRUE(lost.Serving(""));
  hello = base::ParseJson(output("curl -s --max-time 30 " + shellQuote(lost.url + "/api/v1/node/hello")))
              .value_or(base::Json());
  EXPECT_EQ(hello["adoptable"].string_value(), "restart");
  std::string restart = a.hub.Post("/api/v1/cluster/adopt", R"({"url":")" + lost.url + R"("})");
  EXPECT_EQ(restart.substr(restart.size() - 4), " 409") << restart;
  EXPECT_NE(restart.find(R"("code":"restart_node")"), std::string::npos) << restart;

  // Credentials in the clear are refused before any sign-in.
  std::string clear = anon("-X POST --data-binary '{\"invite\":{\"homeId\":\"h_x\"},\"user\":\"admin\",\"password\":"
                           "\"right-password\"}' " + shellQuote(owned.hub.url + "/api/v1/node/adopt"));
  EXPECT_EQ(clear.substr(clear.size() - 4), " 400") << clear;

  // A request sealed to another key (the hub restarted after its hello): refused, logged
  // once a minute per address; the eleventh attempt within the minute is throttled.
  std::string pair = output("/usr/bin/python3 " + shellQuote(kTools + "node_link.py") + " keypair");
  std::string pub = pair.substr(pair.find(' ') + 1);
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  std::string sealed = output("/usr/bin/python3 " + shellQuote(kTools + "node_link.py") + " seal " + shellQuote(pub) +
                              " 7b7d");
  base::TempDir tmp = *base::TempDir::Make("cluster-adopt-");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("sealed"), sealed).ok());
  std::string post = "-X POST --data-binary @" + shellQuote(tmp.Join("sealed")) + " " +
                     shellQuote(owned.hub.url + "/api/v1/node/adopt");
  // Two were spent above by the owner-password attempts, one by the clear request.
  for (int i = 0; i < 7; ++i) {
    std::string got = anon(post);
    EXPECT_EQ(got.substr(got.size() - 4), " 409") << got;
    EXPECT_NE(got.find("sealed_for_another_key"), std::string::npos) << got;
  }
  std::string throttled = anon(post);
  EXPECT_EQ(throttled, R"({"error":{"code":"throttled","message":"too many pairing attempts, wait a minute"}})" "\n 429");
  std::string log = owned.security();
  std::size_t first = log.find("adopt_refused");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("adopt_refused", first + 1), std::string::npos) << log;
}

TEST(HubdevClusterNodes, WithoutAClusterStoreEveryRouteIsOff) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string off =
      R"({"error":{"code":"cluster_off","message":"the distributed runtime is not running on this node"}})" "\n 404";
  for (const char* route : {"GET /api/v1/node/hello", "POST /api/v1/node/adopt", "POST /api/v1/node/sync",
                            "GET /api/v1/cluster", "POST /api/v1/cluster/scan", "POST /api/v1/cluster/probe",
                            "POST /api/v1/cluster/adopt", "PUT /api/v1/cluster/nodes/n_x/policy",
                            "GET /api/v1/cluster/nodes/n_x/leave-plan", "POST /api/v1/cluster/nodes/n_x/remove"}) {
    std::string r(route);
    std::string method = r.substr(0, r.find(' ')), path = r.substr(r.find(' ') + 1);
    EXPECT_EQ(hub.Curl("-w ' %{http_code}' -X " + method + " -H 'Content-Type: application/json' -d '{}' " +
                       shellQuote(hub.url + path)),
              off)
        << route;
  }
}

// The scan of the LAN the host agent reports, in a network namespace of its own, so that
// no real address is ever probed.
TEST(HubdevClusterNodes, LanScanFindsTheNodeOnceAndTheViewMeasuresTheHost) {
  if (output("unshare -n true 2>/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "no network namespaces here: the LAN scan is not probed";
  base::TempDir tmp = *base::TempDir::Make("cluster-scan-");
  std::string fakenode = kTools.substr(0, kTools.size() - std::string("tools/").size()) + "fakenode/";
  std::string out = output("unshare -n sh " + shellQuote(fakenode + "lan_scan.sh") + " " + shellQuote(TARVEL_HUBDEV) +
                           " " + shellQuote(tmp.path()) + " 2>&1");
  std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::string scan = out.substr(0, nl), view = out.substr(nl + 1);
  EXPECT_EQ(pyCheck(scan,
                    "assert d['scanned'] == 508, d['scanned']\n"
                    "assert len(d['nodes']) == 1, d['nodes']\n"
                    "n = d['nodes'][0]\n"
                    "assert n['url'] == 'http://10.200.0.7' and n['canJoin'] is True, n\n"
                    "assert n['node']['nodeId'] == 'n_fakenode', n"),
            "ok\n")
      << out;
  // The view of a standalone node measures it: 6 of load over 4 cores is capped at 1.
  EXPECT_EQ(pyCheck(view,
                    "assert d['mode'] == 'standalone'\n"
                    "n = d['nodes'][0]\n"
                    "assert n['self'] is True and n['status'] == 'ACTIVE', n\n"
                    "r = n['resources']\n"
                    "assert (r['cpu'], r['cpuLoad'], r['memoryMB'], r['memoryFreeMB'], r['diskFreeGB']) == "
                    "(4, 1, 8192, 4096, 10), r\n"
                    "assert len(d['workloads']) >= 8"),
            "ok\n")
      << view;
}

}  // namespace
}  // namespace tarvel
