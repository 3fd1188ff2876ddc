// Hubdev processes of one Home, each in a network namespace of its own (`ip netns`,
// root only), and the veth link that joins two of them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

// Runs a shell command; its output with "rc=<exit code>" after it.
inline std::string run(const std::string& command) { return output(command + " 2>&1; echo rc=$?"); }

// Why two-node tests cannot run here ("" when they can).
inline std::string nodesUnavailable() {
  if (::geteuid() != 0 || !run("ip netns list").ends_with("rc=0\n")) return "needs root and ip netns";
  return "";
}

// One hub in a network namespace of its own, reached with curl run inside it.
class NodeNs {
 public:
  NodeNs(const std::string& tag, const std::string& addr)
      : name_("tvh" + tag + std::to_string(::getpid())), addr_(addr), tmp_(*base::TempDir::Make("home-nodes-")) {
    ok_ = run("ip netns add " + name_).ends_with("rc=0\n") && Ip("link set lo up");
  }
  ~NodeNs() {
    hub.reset();
    run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }
  std::string url() const { return "http://" + addr_ + ":8123"; }
  std::string dir() const { return tmp_.Join("cluster"); }
  bool Ip(const std::string& args) { return run("ip -n " + name_ + " " + args).ends_with("rc=0\n"); }
  // Starts hubdev inside on ADDR:8123 with its cluster store and env added to its
  // environment; false unless it serves.
  bool Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all{"--data", "DATA", "--cluster-dir", dir(), "--listen", addr_, "--port", "8123",
                                 "--node-url", url()};
    all.insert(all.end(), args.begin(), args.end());
    hub = std::make_unique<Hubdev>(all, std::move(env), std::vector<std::string>{"ip", "netns", "exec", name_});
    std::optional<std::string> first = hub->Line();
    EXPECT_EQ(first.value_or(""), "listening on " + url()) << hub->Stderr();
    return first && *first == "listening on " + url();
  }
  bool SignIn() {
    return Curl("-X POST -H 'Content-Type: application/json' -d "
                "'{\"username\":\"admin\",\"password\":\"right-password\"}' " +
                shellQuote(url() + "/api/v1/auth/login")) == R"({"authenticated":true,"user":"admin"})" "\n";
  }
  // curl inside with the administrator's cookies.
  std::string Curl(const std::string& args) {
    const std::string jar = shellQuote(tmp_.Join("jar"));
    return output("ip netns exec " + name_ + " curl -s --max-time 30 -b " + jar + " -c " + jar + " " + args);
  }
  base::Json Get(const std::string& path) {
    return base::ParseJson(Curl(shellQuote(url() + path))).value_or(base::Json());
  }
  // "BODY STATUS" of a request with a JSON body (none when body is empty).
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& auth = "") {
    return Curl((auth.empty() ? "" : "-H " + shellQuote("Authorization: Bearer " + auth) + " ") + "-X " + method +
                " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(url() + path));
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& auth = "") {
    return Send("POST", path, body, auth);
  }
  std::string self() {
    return base::ParseJson(base::ReadFile(base::JoinPath(dir(), "cluster_state.json")).value_or(""))
        .value_or(base::Json())["self"]
        .string_value();
  }

  std::unique_ptr<Hubdev> hub;

 private:
  std::string name_, addr_;
  base::TempDir tmp_;
  bool ok_ = false;
};

// Joins a and b (on 10.77.0.1 and 10.77.0.2) with a veth pair; false when it fails.
inline bool joinNodes(NodeNs& a, NodeNs& b) {
  const std::string tail = std::to_string(::getpid() % 100000), va = "tvha" + tail, vb = "tvhb" + tail;
  return run("ip link add " + va + " netns " + a.name() + " type veth peer name " + vb + " netns " + b.name())
             .ends_with("rc=0\n") &&
         a.Ip("addr add " + a.addr() + "/24 dev " + va) && a.Ip("link set " + va + " up") &&
         b.Ip("addr add " + b.addr() + "/24 dev " + vb) && b.Ip("link set " + vb + " up");
}

// How two nodes of a Home start: each one's arguments and added environment.
struct PairOptions {
  std::vector<std::string> aArgs, bArgs, aEnv, bEnv;
};

// Starts a (with the Home's data) and b (pairable, no administrator), signs in to a,
// has a adopt b and signs in to b; false when a step fails. b's setup is left open, as
// a new node's is.
inline bool adoptPair(NodeNs& a, NodeNs& b, PairOptions o) {
  if (!a.Start(std::move(o.aArgs), std::move(o.aEnv)) || !a.SignIn()) return false;
  std::vector<std::string> bAll{"--pairing", "--no-admin", "--cfg", "Deployment=home"};
  bAll.insert(bAll.end(), o.bArgs.begin(), o.bArgs.end());
  if (!b.Start(std::move(bAll), std::move(o.bEnv))) return false;
  if (!base::WriteFileAtomic(base::JoinPath(b.hub->data, "setup.json"), R"({"completed":false})").ok()) return false;
  std::string adopt = a.Post("/api/v1/cluster/adopt", R"({"url":")" + b.url() + R"("})");
  EXPECT_TRUE(adopt.ends_with(" 200")) << adopt;
  return adopt.ends_with(" 200") && b.SignIn() && !b.self().empty();
}

}  // namespace tarvel::hubdevtest
