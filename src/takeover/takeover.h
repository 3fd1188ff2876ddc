// Taking over a Home's data when the node that holds it is gone: which node should take
// over and whether a quorum allows it (takeoverCandidate), the router witness that
// decides in a Home of two nodes (Witness, routerProbe), when the data node counts as
// down (silentLongEnough), and the copy status a node keeps while it copies the data
// node's files for a later takeover.
//
// Everything here is plain logic over what the caller reads from its cluster store; the
// hub's glue (src/api/takeover.h) feeds it and performs the takeover itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace tarvel::takeover {

// The data node counts as down once it has been silent this long.
inline constexpr std::chrono::milliseconds kDownAfter{15000};
// A round-trip time a report does not hold counts as this many milliseconds.
inline constexpr std::int64_t kMissingRTT = 100;
// How long a witness probe's result is reused.
inline constexpr std::chrono::milliseconds kWitnessTTL{5000};
// The limit of one connection attempt of the probe.
inline constexpr std::chrono::milliseconds kProbeConnect{800};

// True when a node silent for that long (none: never heard) counts as down.
bool silentLongEnough(std::optional<std::chrono::milliseconds> silent);

// What a member's last resource report says, as far as the candidate rule reads it.
struct Report {
  std::vector<std::string> capabilities;
  std::map<std::string, std::int64_t> rttMs;  // node id to round-trip time
};

// One node that could take over.
struct Cand {
  std::string id;
  bool devices = false;  // its report lists "ha.devices"
  std::int64_t rtt = 0;  // average round-trip time to the other candidates, divided by 10
};

// What the candidate rule reads of the cluster store.
struct Membership {
  std::string self;
  std::string dataNode;
  std::vector<std::string> members;  // not removed, this node included
  std::function<std::string(const std::string& id)> status;             // "ACTIVE", ...
  std::function<std::optional<Report>(const std::string& id)> report;   // this node's own for self
  std::function<bool()> routerAnswers;  // asked only in a Home of two
};

// The eligible members ordered best first: "ha.devices" first, then the lower rtt, then
// the smaller id in byte order. Empty when no quorum allows a takeover: without a strict
// majority of the members eligible, only a Home of two whose one eligible member is this
// node and whose router answers has one.
std::vector<Cand> rankCandidates(const Membership& m);

// The best candidate and whether a quorum allows it; ("", false) when none.
std::pair<std::string, bool> takeoverCandidate(const Membership& m);

// The ports the witness knocks on, in order.
inline const std::vector<std::string> kWitnessPorts = {"53", "80", "443"};

// Opens TCP connections to address on each port in turn (kWitnessPorts: at most about
// 2.4 s), each with a limit of kProbeConnect; true at the first that opens or that the
// peer refuses, false when none answers. An IPv6 address may come with or without
// brackets.
bool routerProbe(const std::string& address, const std::vector<std::string>& ports = kWitnessPorts);

// The home router as a witness: the gateway address the host agent last reported and
// the cached result of the last probe of it.
//
// Thread-safe. The probe runs under the witness lock, so callers that arrive during a
// probe wait for its result instead of probing again.
class Witness {
 public:
  using Probe = std::function<bool(const std::string& address)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static Probe defaultProbe() {
    return [](const std::string& address) { return routerProbe(address); };
  }

  explicit Witness(Probe probe = defaultProbe(), Now now = std::chrono::steady_clock::now);

  void setGateway(std::string address);
  std::string gateway() const;
  // Replaces the probe (tests point it at a fake); the next answer probes again.
  void setProbe(Probe probe);

  // False without a gateway; else the last probe's result while it is younger than
  // kWitnessTTL, or a new probe's.
  bool answers();

 private:
  const Now now_;
  mutable std::mutex gatewayMu_;
  std::string gateway_;  // guarded by gatewayMu_
  std::mutex mu_;
  Probe probe_;                                // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> at_;  // guarded by mu_
  bool ok_ = false;                            // guarded by mu_
};

// What the copier of the data node's files reports.
struct CopyStatus {
  std::string from;    // the data node it copies from
  base::Time synced;   // when a copy last completed
  int files = 0;       // how many files that copy held
  base::Time downFrom;  // since when the data node has not answered; zero while it does
  bool running = false;  // a copy is in progress
};

}  // namespace tarvel::takeover
