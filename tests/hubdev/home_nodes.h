// Hubs of one Home as separate processes, each in a network namespace of its own
// (`ip netns`, root only), joined by veth links: NodeNs runs hubdev inside on ADDR:8123
// with its own cluster store and reaches it with curl run inside; joinByVeth links two
// of them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

// The output of a shell command with "rc=" and its status on a last line.
inline std::string nsRun(const std::string& command) { return output(command + " 2>&1; echo rc=$?"); }
inline bool nsOK(const std::string& command) { return nsRun(command).ends_with("rc=0\n"); }

// Why hubs cannot run in namespaces of their own here ("" when they can).
inline std::string nodeNsUnavailable() {
  if (::geteuid() != 0) return "needs root";
  if (!nsOK("ip netns list")) return "needs ip netns";
  return "";
}

// One hub in a network namespace of its own.
class NodeNs {
 public:
  // tag names the namespace (with this process's id); addr is the hub's address there.
  NodeNs(const std::string& tag, const std::string& addr)
      : name_("tvh" + tag + std::to_string(::getpid())), addr_(addr), tmp_(*base::TempDir::Make("home-nodes-")) {
    ok_ = nsOK("ip netns add " + name_) && Ip("link set lo up");
  }
  ~NodeNs() {
    hub.reset();
    nsRun("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }
  std::string url() const { return "http://" + addr_ + ":8123"; }
  std::string dir() const { return tmp_.Join("cluster"); }
  // The command that runs a program inside.
  std::vector<std::string> wrap() const { return {"ip", "netns", "exec", name_}; }
  bool Ip(const std::string& args) { return nsOK("ip -n " + name_ + " " + args); }
  // Starts hubdev inside on ADDR:8123 with its cluster store; false unless it serves.
  bool Start(std::vector<std::string> args) {
    std::vector<std::string> all{"--data", "DATA", "--cluster-dir", dir(), "--listen", addr_, "--port", "8123",
                                 "--node-url", url()};
    all.insert(all.end(), args.begin(), args.end());
    hub = std::make_unique<Hubdev>(all, std::vector<std::string>{}, wrap());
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
  // The body, a blank and the status of a request with a JSON body.
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& auth = "") {
    return Curl((auth.empty() ? "" : "-H " + shellQuote("Authorization: Bearer " + auth) + " ") + "-X " + method +
                " -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                shellQuote(url() + path));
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
  // This node's id in the Home.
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

// Joins x and y by a veth pair with the hubs' addresses in one /24; the names of x's
// and y's ends (link x's end down and up to cut the link and mend it), or none.
inline std::optional<std::pair<std::string, std::string>> joinByVeth(NodeNs& x, NodeNs& y, const std::string& tag) {
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string vx = "tv" + tag + "x" + id, vy = "tv" + tag + "y" + id;
  if (vx.size() > 15) return std::nullopt;
  if (!nsOK("ip link add " + vx + " netns " + x.name() + " type veth peer name " + vy + " netns " + y.name()))
    return std::nullopt;
  if (!x.Ip("addr add " + x.addr() + "/24 dev " + vx) || !x.Ip("link set " + vx + " up") ||
      !y.Ip("addr add " + y.addr() + "/24 dev " + vy) || !y.Ip("link set " + vy + " up"))
    return std::nullopt;
  return std::make_pair(vx, vy);
}

}  // namespace tarvel::hubdevtest
