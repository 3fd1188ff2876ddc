// The security checkup on the hub: gathering its inputs from the hub's components, the
// hub's own HTTPS certificate, and the checkup's source for the attention feed. The
// findings themselves are guardian/security.h; the two routes are routes_security.cc.
//
// securityInputs reads each component through its own readers and locks: the sign-in
// component (guests, recovery codes and questions), the developer store (tokens), the
// pairing store (paired apps), the Home Assistant client (its version) and what
// SecuritySources says of the setup store and the update checks. A missing component
// gives no findings of its kind.
//
// ownCert reads the certificate that a client reaching the hub through an HTTPS proxy
// sees: only for a request with "X-Forwarded-Proto: https" whose Host names this
// machine (an address of one of its interfaces, or a name that resolves to one), so no
// client can make the hub dial another host. It connects to that address on
// Server::ownCertPort with a 3-second limit and judges the certificate for the Host.
//
// securityAttention serves the attention feed from a cache that it refills at most once
// an hour (Server::secMu guards it); the certificate is never known there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/timefmt.h"
#include "guardian/home.h"
#include "guardian/security.h"

namespace tarvel::api {

class Server;

inline constexpr int kOwnCertPort = 443;

// What the checkup reads of the setup store and the update checks. Each is set by its
// component when the hub has one; an unset one reads as: no host actions, no backups,
// off-site backup off with no run reported, and the newest versions unknown ("").
struct SecuritySources {
  std::function<bool()> CanApply;
  std::function<std::vector<base::Time>()> Backups;
  std::function<bool()> OffsiteEnabled;
  std::function<std::optional<guardian::OffsiteRun>()> OffsiteStatus;
  std::function<std::string()> CachedLatest;  // the newest hub version, without waiting
  std::function<std::string()> HALatest;      // the newest Home Assistant release, without waiting
  // Queues a host action ("backup" for the home handover); true when it was queued.
  std::function<bool(std::string_view action)> RequestFile;
};

// The inputs for one run; req is the request (none for the attention feed and the
// Plugin API's summary).
guardian::SecurityInputs securityInputs(Server& s, const base::Request* req);

// The hub's own certificate as req shows it (not known without a request).
guardian::OwnCert ownCert(Server& s, const base::Request* req);

// The attention items of the critical and important findings: key "security:" + id,
// kind "security", score 9 (critical) or 6 (important), action "open_security", ref the
// finding id, since the time the cache was filled.
std::vector<guardian::AttentionEntry> securityAttention(Server& s);

}  // namespace tarvel::api
