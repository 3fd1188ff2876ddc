/*
 * Tests of the takeover rules. Table cases build small Homes from Node descriptions through home,
 * and ranked prints the order as id, "+" for devices and "/" with rtt, so each case compares one
 * string and also checks takeoverCandidate's pick. Further tests cover the silence threshold, the
 * Witness cache with an injected clock and probe, callers sharing one probe, and routerProbe
 * against real loopback sockets.
 */
#include "takeover/takeover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvel::takeover {
namespace {

using namespace std::chrono_literals;

// A member as a case names it: its status and its report (none: no report).
struct Node {
  Node(std::string i, std::string st = "ACTIVE", bool d = false, std::map<std::string, std::int64_t> r = {},
       bool rep = true)
      : id(std::move(i)), status(std::move(st)), devices(d), rtt(std::move(r)), reported(rep) {}
  std::string id;
  std::string status;
  bool devices;
  std::map<std::string, std::int64_t> rtt;
  bool reported;
};

Membership home(const std::string& self, const std::string& data, const std::vector<Node>& nodes, bool router) {
  Membership m;
  m.self = self;
  m.dataNode = data;
  for (const Node& n : nodes) m.members.push_back(n.id);
  // Lookups answer from a copy of the list; an unknown id reads as "SUSPECT".
  m.status = [nodes](const std::string& id) {
    for (const Node& n : nodes)
      if (n.id == id) return n.status;
    return std::string("SUSPECT");
  };
  // A node marked as not reported yields no report, so its times count as missing.
  m.report = [nodes](const std::string& id) -> std::optional<Report> {
    for (const Node& n : nodes)
      if (n.id == id && n.reported)
        return Report{n.devices ? std::vector<std::string>{"ha", "ha.devices"} : std::vector<std::string>{"ha"}, n.rtt};
    return std::nullopt;
  };
  m.routerAnswers = [router] { return router; };
  return m;
}

std::string ranked(const Membership& m) {
  std::string out;
  for (const Cand& c : rankCandidates(m))
    out += (out.empty() ? "" : " ") + c.id + (c.devices ? "+" : "") + "/" + std::to_string(c.rtt);
  return out;
}

// In the devices case b's 10 ms gives 10 / 1 / 10 = 1 and c's 900 ms gives 90, yet c ranks first;
// three members with two eligible is a majority, so the router is not needed.
TEST(TakeoverCandidate, QuorumAndOrder) {
  const Node dead{"a", "UNREACHABLE"};
  struct Case {
    const char* name;
    Membership m;
    std::string want;  // the ranking, "" for no quorum
  } cases[] = {
      {"two nodes, router answers", home("b", "a", {dead, {"b"}}, true), "b/0"},
      {"two nodes, router silent", home("b", "a", {dead, {"b"}}, false), ""},
      {"two nodes, the witness speaks only for this node", home("c", "a", {{"a", "SUSPECT"}, {"b"}}, true), ""},
      {"devices win over a shorter round trip",
       home("b", "a", {dead, {"b", "ACTIVE", false, {{"c", 10}}}, {"c", "ACTIVE", true, {{"b", 900}}}}, false),
       "c+/90 b/1"},
      {"a missing time counts as 100 ms",
       home("b", "a", {dead, {"b", "ACTIVE", false, {{"c", 30}}}, {"c", "ACTIVE", false, {}, false}}, false),
       "b/3 c/10"},
      {"a tie goes to the smaller id", home("c", "a", {dead, {"c"}, {"b"}}, false), "b/10 c/10"},
      {"a suspect member is not eligible", home("b", "a", {dead, {"b"}, {"c", "SUSPECT"}}, true), ""},
      {"four members, two eligible", home("b", "a", {dead, {"b"}, {"c"}, {"d", "UNREACHABLE"}}, true), ""},
      {"three of four eligible", home("b", "a", {dead, {"b"}, {"c"}, {"d"}}, false), "b/10 c/10 d/10"},
      {"the data node itself is never a candidate", home("a", "a", {{"a"}, {"b", "SUSPECT"}}, true), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranked(c.m), c.want) << c.name;
    auto [id, quorum] = takeoverCandidate(c.m);
    EXPECT_EQ(quorum, !c.want.empty()) << c.name;
    // The expected id is the ranking up to its first "+" or "/", and empty when there is no
    // quorum.
    EXPECT_EQ(id, c.want.substr(0, c.want.find_first_of("+/"))) << c.name;
  }
}

TEST(TakeoverCandidate, RouterAskedOnlyWithoutAMajority) {
  int asked = 0;
  // Two of three members eligible is a majority, so the router must never be asked.
  Membership m = home("b", "a", {{"a", "UNREACHABLE"}, {"b"}, {"c"}}, true);
  m.routerAnswers = [&] { return ++asked, false; };
  EXPECT_EQ(takeoverCandidate(m).second, true);
  EXPECT_EQ(asked, 0);
}

TEST(TakeoverDown, FifteenSecondsOfSilence) {
  EXPECT_FALSE(silentLongEnough(14900ms));
  EXPECT_TRUE(silentLongEnough(15000ms));
  EXPECT_TRUE(silentLongEnough(std::nullopt));
}

TEST(Witness, CachesAProbeForFiveSeconds) {
  // The clock starts an hour past its zero so that time points stay well clear of it.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  int probes = 0;
  bool up = true;
  std::string probed;
  Witness w([&](const std::string& a) { return probed = a, ++probes, up; }, [&] { return now; });
  EXPECT_FALSE(w.answers());  // no gateway yet: nothing probed
  EXPECT_EQ(probes, 0);
  w.setGateway("192.168.1.1");
  EXPECT_TRUE(w.answers());
  EXPECT_EQ(probed, "192.168.1.1");
  up = false;
  // 4900 ms is under the TTL, so the cached true is returned although the router is now down.
  now += 4900ms;
  EXPECT_TRUE(w.answers());
  EXPECT_EQ(probes, 1);
  // At exactly 5000 ms the cache is no longer younger than the TTL, so it probes again and sees
  // false.
  now += 100ms;
  EXPECT_FALSE(w.answers());
  EXPECT_EQ(probes, 2);
}

// The probe holds the witness lock for 200 ms; the other callers wait for it and then find a fresh
// cached result, so one probe serves all four.
TEST(Witness, ConcurrentCallersShareOneProbe) {
  std::atomic<int> probes{0};
  Witness w([&](const std::string&) {
    ++probes;
    std::this_thread::sleep_for(200ms);
    return true;
  });
  w.setGateway("10.0.0.1");
  std::vector<std::thread> callers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { yes += w.answers() ? 1 : 0; });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(yes.load(), 4);
}

// A TCP listener on a free loopback port; closing it leaves a port that refuses.
struct Listener {
  explicit Listener(int family = AF_INET) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address leaves port 0, so the kernel picks a free port that getsockname reads back.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // ok is false when any step fails; a host without IPv6 loopback skips the IPv6 checks.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 4) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port = std::to_string(ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  bool ok = false;
  std::string port;
};

TEST(RouterProbe, AnOpenOrRefusingPortAnswers) {
  Listener open, refusing;
  ASSERT_TRUE(open.ok && refusing.ok);
  // With nothing listening, connects to this port are refused.
  refusing.Close();
  EXPECT_TRUE(routerProbe("127.0.0.1", {open.port}));
  EXPECT_TRUE(routerProbe("127.0.0.1", {refusing.port}));
  // The refused port already answers, so the probe stops before trying the open one.
  EXPECT_TRUE(routerProbe("127.0.0.1", {refusing.port, open.port}));
  Listener six(AF_INET6);
  if (six.ok) {
    EXPECT_TRUE(routerProbe("[::1]", {six.port}));
    EXPECT_TRUE(routerProbe("::1", {six.port}));
  }
  // An empty host is rejected before any lookup.
  EXPECT_FALSE(routerProbe("", {open.port}));
  // Text that is not an address fails the lookup, so the probe answers false.
  EXPECT_FALSE(routerProbe("not an address", {open.port}));
}

}  // namespace
}  // namespace tarvel::takeover
