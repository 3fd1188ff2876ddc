/*
 * Implements the takeover decision and the router witness. rankCandidates filters the members to
 * eligible ones, applies the quorum rule (with the router as witness only in a Home of two), and
 * sorts by devices, averaged round-trip time and id; takeoverCandidate takes the head of that
 * order. routerProbe knocks on ports with nonblocking TCP connects bounded by kProbeConnect, and
 * Witness caches its result for kWitnessTTL. The gateway has its own lock, so setting or reading
 * it never waits behind a probe that holds mu_.
 */
#include "takeover/takeover.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarvel::takeover {

namespace {

// No report means no capabilities.
bool lists(const std::optional<Report>& r, std::string_view capability) {
  return r && std::find(r->capabilities.begin(), r->capabilities.end(), capability) != r->capabilities.end();
}

// One connection attempt: true when it opened or the peer refused it.
bool answersOn(const addrinfo& ai) {
  // Nonblocking so connect returns EINPROGRESS and the wait is bounded by poll rather than by the
  // kernel's connect timeout.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  int err = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      // Retried on EINTR; each retry waits the full limit again.
      do n = ::poll(&p, 1, static_cast<int>(kProbeConnect.count()));
      while (n < 0 && errno == EINTR);
      // Preset so a poll that times out or fails counts as no answer; only a writable socket lets
      // SO_ERROR overwrite it with the real outcome.
      err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (n > 0) (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  // A refusal still proves a host is there to refuse, so it answers as well as a connection does.
  return err == 0 || err == ECONNREFUSED;
}

}  // namespace

bool silentLongEnough(std::optional<std::chrono::milliseconds> silent) { return !silent || *silent >= kDownAfter; }

std::vector<Cand> rankCandidates(const Membership& m) {
  std::vector<Cand> cands;
  std::map<std::string, std::optional<Report>> reports;
  for (const std::string& id : m.members) {
    // The data node never competes; this node is eligible whatever its status, and any other
    // member only when status says "ACTIVE".
    if (id == m.dataNode) continue;
    if (id != m.self && (!m.status || m.status(id) != "ACTIVE")) continue;
    std::optional<Report> r = m.report ? m.report(id) : std::nullopt;
    cands.push_back(Cand{id, lists(r, "ha.devices"), 0});
    reports[id] = std::move(r);
  }
  if (cands.empty()) return {};
  // Strict majority: 4 members with 2 eligible gives 4 >= 4, no quorum; 3 eligible gives 4 < 6,
  // quorum. routerAnswers is called only inside this branch.
  if (m.members.size() >= 2 * cands.size()) {
    const bool witnessed =
        m.members.size() == 2 && cands.size() == 1 && cands[0].id == m.self && m.routerAnswers && m.routerAnswers();
    if (!witnessed) return {};
  }
  if (cands.size() > 1) {
    for (Cand& c : cands) {
      const std::optional<Report>& r = reports[c.id];
      std::int64_t sum = 0;
      for (const Cand& o : cands) {
        if (o.id == c.id) continue;
        // Each candidate's time comes from its own report; a missing report or entry counts as
        // kMissingRTT.
        auto at = r ? r->rttMs.find(o.id) : std::map<std::string, std::int64_t>::const_iterator{};
        sum += r && at != r->rttMs.end() ? at->second : kMissingRTT;
      }
      // Average over the other candidates, then divided by 10 in integer steps: one other at 30 ms
      // gives 30 / 1 / 10 = 3, a missing time 100 / 1 / 10 = 10.
      c.rtt = sum / static_cast<std::int64_t>(cands.size() - 1) / 10;
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.devices != b.devices) return a.devices;
    if (a.rtt != b.rtt) return a.rtt < b.rtt;
    return a.id < b.id;
  });
  return cands;
}

std::pair<std::string, bool> takeoverCandidate(const Membership& m) {
  std::vector<Cand> ranked = rankCandidates(m);
  if (ranked.empty()) return {"", false};
  return {ranked.front().id, true};
}

bool routerProbe(const std::string& address, const std::vector<std::string>& ports) {
  std::string host = address;
  // getaddrinfo needs the bare IPv6 text, so surrounding brackets are dropped.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  for (const std::string& port : ports) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Ports must be numeric; any lookup failure ends the probe as false without trying the
    // remaining ports.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    // Only the first address returned is tried.
    const bool ok = found != nullptr && answersOn(*found);
    ::freeaddrinfo(found);
    if (ok) return true;
  }
  return false;
}

Witness::Witness(Probe probe, Now now) : now_(std::move(now)), probe_(std::move(probe)) {}

void Witness::setGateway(std::string address) {
  std::lock_guard<std::mutex> l(gatewayMu_);
  gateway_ = std::move(address);
}

std::string Witness::gateway() const {
  std::lock_guard<std::mutex> l(gatewayMu_);
  return gateway_;
}

void Witness::setProbe(Probe probe) {
  std::lock_guard<std::mutex> l(mu_);
  probe_ = std::move(probe);
  // Clearing the timestamp makes the next answers probe again with the new function.
  at_.reset();
}

bool Witness::answers() {
  const std::string address = gateway();
  if (address.empty()) return false;
  std::lock_guard<std::mutex> l(mu_);
  const auto now = now_();
  if (at_ && now - *at_ < kWitnessTTL) return ok_;
  // A missing probe counts as false, and that result is cached like any other.
  ok_ = probe_ && probe_(address);
  // Timestamped after the probe returns, so the TTL counts from the end of a slow probe.
  at_ = now_();
  return ok_;
}

}  // namespace tarvel::takeover
