// Hubdev nodes of one Home, each in a network namespace of its own (root and `ip netns`
// only: netnsNodesUnavailable says why a test must skip). NetnsNode is one hub in its
// namespace, reached with curl run inside it; NetnsHome joins several through veth pairs
// to a bridge in a namespace of its own (node i at 10.77.0.i+1), adopts them into the
// first node's Home through the cluster routes and takes a node's link down and up.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

// Runs a shell command: what it printed (standard error included), then "rc=STATUS".
inline std::string runRc(const std::string& command) { return output(command + " 2>&1; echo rc=$?"); }
inline bool succeeds(const std::string& command) { return runRc(command).ends_with("rc=0\n"); }

// Why hubs in network namespaces cannot run here ("" when they can).
inline std::string netnsNodesUnavailable() {
  if (::geteuid() != 0) return "needs root";
  if (!succeeds("ip netns list")) return "needs ip netns";
  return "";
}

// One hub in a network namespace of its own, serving on ADDR:8123.
class NetnsNode {
 public:
  NetnsNode(const std::string& tag, const std::string& addr)
      : name_("tvh" + tag + std::to_string(::getpid())), addr_(addr), tmp_(*base::TempDir::Make("home-nodes-")) {
    ok_ = succeeds("ip netns add " + name_) && Ip("link set lo up");
  }
  ~NetnsNode() {
    hub.reset();
    runRc("ip netns del " + name_);
  }
  NetnsNode(const NetnsNode&) = delete;
  NetnsNode& operator=(const NetnsNode&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }
  std::string url() const { return "http://" + addr_ + ":8123"; }
  // The cluster store's directory.
  std::string dir() const { return tmp_.Join("cluster"); }
  // The hub's data directory (once started).
  const std::string& data() const { return hub->data; }
  bool Ip(const std::string& args) { return succeeds("ip -n " + name_ + " " + args); }
  // The command that runs a program inside.
  std::vector<std::string> wrap() const { return {"ip", "netns", "exec", name_}; }
  // What a shell command run inside the namespace printed.
  std::string Exec(const std::string& command) { return output("ip netns exec " + name_ + " " + command); }

  // Starts hubdev inside with its cluster store, args and env added to its environment;
  // false unless it serves.
  bool Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all{"--data", "DATA", "--cluster-dir", dir(), "--listen", addr_, "--port", "8123",
                                 "--node-url", url()};
    all.insert(all.end(), args.begin(), args.end());
    hub = std::make_unique<Hubdev>(all, std::move(env), wrap());
    return Listening();
  }
  // Whether the hub's next line is its "listening on" line (also after it re-executes).
  bool Listening() {
    std::optional<std::string> line = hub->Line();
    EXPECT_EQ(line.value_or(""), "listening on " + url()) << hub->Stderr();
    return line && *line == "listening on " + url();
  }
  bool SignIn() {
    return Curl("-X POST -H 'Content-Type: application/json' -d "
                "'{\"username\":\"admin\",\"password\":\"right-password\"}' " +
                shellQuote(url() + "/api/v1/auth/login")) == R"({"authenticated":true,"user":"admin"})" "\n";
  }
  // curl inside with the administrator's cookies.
  std::string Curl(const std::string& args) {
    const std::string jar = shellQuote(tmp_.Join("jar"));
    return Exec("curl -s --max-time 30 -b " + jar + " -c " + jar + " " + args);
  }
  base::Json Get(const std::string& path) {
    return base::ParseJson(Curl(shellQuote(url() + path))).value_or(base::Json());
  }
  // A request with a JSON body (none when body is empty): the reply's body, a blank and
  // its status.
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& auth = "") {
    return Curl((auth.empty() ? "" : "-H " + shellQuote("Authorization: Bearer " + auth) + " ") + "-X " + method +
                " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(url() + path));
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& auth = "") {
    return Send("POST", path, body, auth);
  }
  // The reply's head, its header names in lower case.
  std::string Head(const std::string& path) {
    std::string head = Curl("-D - -o /dev/null " + shellQuote(url() + path));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
  }
  // The cluster store's state file.
  base::Json State() const {
    return base::ParseJson(base::ReadFile(base::JoinPath(dir(), "cluster_state.json")).value_or(""))
        .value_or(base::Json());
  }
  std::string self() const { return State()["self"].string_value(); }
  // Whether the cluster store lists node as a member.
  bool Lists(const std::string& node) const {
    const base::Json state = State();
    for (const base::Json& n : state["nodes"].items())
      if (n["id"].string_value() == node && !n["removed"].bool_value()) return true;
    return false;
  }

  std::unique_ptr<Hubdev> hub;

 private:
  std::string name_, addr_;
  base::TempDir tmp_;
  bool ok_ = false;
};

// Nodes a, b, c, ... on one bridge; node 0 holds the Home's data once the others join.
class NetnsHome {
 public:
  explicit NetnsHome(int count) : bridge_("tvbr" + std::to_string(::getpid())) {
    ok_ = succeeds("ip netns add " + bridge_) && succeeds("ip -n " + bridge_ + " link add br0 type bridge") &&
          succeeds("ip -n " + bridge_ + " link set br0 up");
    for (int i = 0; ok_ && i < count; ++i) {
      const std::string tag(1, static_cast<char>('a' + i));
      auto n = std::make_unique<NetnsNode>(tag, "10.77.0." + std::to_string(i + 1));
      const std::string port = "tvp" + tag + std::to_string(::getpid() % 100000);
      ok_ = n->ok() &&
            succeeds("ip link add " + veth(i) + " netns " + n->name() + " type veth peer name " + port + " netns " +
                     bridge_) &&
            succeeds("ip -n " + bridge_ + " link set " + port + " master br0") &&
            succeeds("ip -n " + bridge_ + " link set " + port + " up") &&
            n->Ip("addr add " + n->addr() + "/24 dev " + veth(i)) && n->Ip("link set " + veth(i) + " up");
      nodes_.push_back(std::move(n));
    }
  }
  ~NetnsHome() {
    nodes_.clear();
    runRc("ip netns del " + bridge_);
  }
  NetnsHome(const NetnsHome&) = delete;
  NetnsHome& operator=(const NetnsHome&) = delete;

  bool ok() const { return ok_; }
  NetnsNode& operator[](std::size_t i) { return *nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  // The bridge's namespace (10.77.0.0/24 reaches every node from there once it has an
  // address of its own on br0).
  const std::string& bridge() const { return bridge_; }

  // Starts node 0 with hubdev's administrator, signed in.
  bool StartData(std::vector<std::string> args = {}) { return (*this)[0].Start(std::move(args)) && (*this)[0].SignIn(); }
  // Starts node i as a new, claimable hub, has node 0 adopt it through the owner's route
  // and signs its administrator in; true once each lists the other as a member.
  bool Join(std::size_t i, std::vector<std::string> args = {}) {
    NetnsNode& data = (*this)[0];
    NetnsNode& n = (*this)[i];
    args.insert(args.begin(), {"--pairing", "--no-admin", "--cfg", "Deployment=home"});
    if (!n.Start(std::move(args))) return false;
    EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(n.data(), "setup.json"), R"({"completed":false})").ok());
    const std::string adopt = data.Post("/api/v1/cluster/adopt", R"({"url":")" + n.url() + R"("})");
    EXPECT_TRUE(adopt.ends_with(" 200")) << adopt;
    if (!adopt.ends_with(" 200") || !n.SignIn()) return false;
    const std::string dataID = data.self(), id = n.self();
    const bool joined = eventually([&] { return data.Lists(id) && n.Lists(dataID); });
    EXPECT_TRUE(joined) << base::ToJson(data.State()).value_or("") << "\n" << base::ToJson(n.State()).value_or("");
    return joined;
  }
  // Starts node 0 with the data, has it adopt every other node and meshes them: a Home of
  // all the nodes, each listing every member.
  bool StartHome() {
    if (!StartData()) return false;
    for (std::size_t i = 1; i < nodes_.size(); ++i)
      if (!Join(i)) return false;
    return Mesh();
  }
  // Brings every node's view of the membership up to node 0's with a node sync from it
  // (what the Home's gossip would carry in time); true once every node lists them all.
  bool Mesh() {
    std::vector<std::string> ids;
    for (const auto& n : nodes_) ids.push_back(n->self());
    const std::string sync = std::string(TARVEL_FAKENET);
    const std::string script = sync.substr(0, sync.size() - std::string("fakenet/fakenet.py").size()) +
                               "tools/node_sync.py";
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
      const std::string got = (*this)[0].Exec("/usr/bin/python3 " + shellQuote(script) + " " +
                                              shellQuote((*this)[i].url()) + " " + shellQuote((*this)[0].dir()));
      EXPECT_TRUE(got.starts_with("200 ")) << got;
    }
    return eventually([&] {
      for (const auto& n : nodes_)
        for (const std::string& id : ids)
          if (!n->Lists(id)) return false;
      return true;
    });
  }
  // Takes node i's end of its link to the bridge down or up.
  bool Link(std::size_t i, bool up) { return (*this)[i].Ip("link set " + veth(i) + (up ? " up" : " down")); }

 private:
  static std::string veth(std::size_t i) {
    return "tvv" + std::string(1, static_cast<char>('a' + i)) + std::to_string(::getpid() % 100000);
  }

  std::string bridge_;
  std::vector<std::unique_ptr<NetnsNode>> nodes_;
  bool ok_ = false;
};

// Joins a and b directly with a veth pair (no bridge), a's end at aAddr and b's at bAddr
// (/24; the nodes' own addresses unless given), tag telling apart several links of one
// test: the names of a's and b's ends (set a's end down and up to cut the link and mend
// it), or none when it fails.
inline std::optional<std::pair<std::string, std::string>> joinNodes(NetnsNode& a, NetnsNode& b,
                                                                     const std::string& tag = "h",
                                                                     std::string aAddr = "", std::string bAddr = "") {
  if (aAddr.empty()) aAddr = a.addr();
  if (bAddr.empty()) bAddr = b.addr();
  const std::string tail = std::to_string(::getpid() % 100000), va = "tv" + tag + "a" + tail, vb = "tv" + tag + "b" + tail;
  if (!succeeds("ip link add " + va + " netns " + a.name() + " type veth peer name " + vb + " netns " + b.name()) ||
      !a.Ip("addr add " + aAddr + "/24 dev " + va) || !a.Ip("link set " + va + " up") ||
      !b.Ip("addr add " + bAddr + "/24 dev " + vb) || !b.Ip("link set " + vb + " up"))
    return std::nullopt;
  return std::make_pair(va, vb);
}

// How two nodes of a Home start: each one's arguments and added environment.
struct PairOptions {
  std::vector<std::string> aArgs, bArgs, aEnv, bEnv;
};

// Starts a (with the Home's data) and b (pairable, no administrator), signs in to a,
// has a adopt b and signs in to b; false when a step fails. b's setup is left open, as
// a new node's is.
inline bool adoptPair(NetnsNode& a, NetnsNode& b, PairOptions o) {
  if (!a.Start(std::move(o.aArgs), std::move(o.aEnv)) || !a.SignIn()) return false;
  std::vector<std::string> bAll{"--pairing", "--no-admin", "--cfg", "Deployment=home"};
  bAll.insert(bAll.end(), o.bArgs.begin(), o.bArgs.end());
  if (!b.Start(std::move(bAll), std::move(o.bEnv))) return false;
  if (!base::WriteFileAtomic(base::JoinPath(b.data(), "setup.json"), R"({"completed":false})").ok()) return false;
  std::string adopt = a.Post("/api/v1/cluster/adopt", R"({"url":")" + b.url() + R"("})");
  EXPECT_TRUE(adopt.ends_with(" 200")) << adopt;
  return adopt.ends_with(" 200") && b.SignIn() && !b.self().empty();
}

}  // namespace tarvel::hubdevtest
