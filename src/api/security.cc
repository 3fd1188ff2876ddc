/*
 * Fills the checkup's inputs by asking each component the Server has and leaving defaults for the
 * ones it lacks, probes the hub's own HTTPS certificate only for a request whose Host resolves to
 * this machine, and turns cached findings into attention entries. securityInputs calls ownCert
 * last, so a call without a request leaves the certificate unknown. securityAttention recomputes
 * through securityInputs under secMu, then builds its entries from a copy outside the lock.
 */
#include "api/security.h"

#include <chrono>

#include "api/pairing.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/netaddr.h"
#include "base/tls_probe.h"
#include "devapi/devapi.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

// One context bounds the name lookup and the certificate probe together.
constexpr std::chrono::seconds kDialLimit{3};
// Seven days: questions used within this span count as used recently.
constexpr std::chrono::hours kQuestionsNotice{24 * 7};
constexpr std::chrono::hours kAttentionEvery{1};

// The host of a Host header without its port and without the brackets of an IPv6
// address; a header with more than one ':' and no brackets is a bare IPv6 address.
std::string hostOnly(std::string_view hostport) {
  // "[::1]:8443" gives "::1"; a bracket that never closes gives "".
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    return close == std::string_view::npos ? std::string() : std::string(hostport.substr(1, close - 1));
  }
  // "hub.local:8443" gives "hub.local", while "fe80::1" has a second ':' and is kept whole.
  std::size_t colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos)
    return std::string(hostport.substr(0, colon));
  return std::string(hostport);
}

// The first of addrs that belongs to this machine: a loopback address or an address of
// one of its interfaces.
std::optional<base::IPAddr> ownAddress(const std::vector<base::IPAddr>& addrs) {
  // When the interfaces can't be listed, only loopback addresses can match.
  base::Result<std::vector<base::IPAddr>> local = base::LocalAddresses();
  for (const base::IPAddr& a : addrs) {
    if (a.IsLoopback()) return a;
    if (!local.ok()) continue;
    for (const base::IPAddr& l : *local)
      if (l == a && !a.IsUnspecified()) return a;
  }
  return std::nullopt;
}

}  // namespace

guardian::OwnCert ownCert(Server& s, const base::Request* req) {
  // Not through HTTPS, or no request at all: the default, unknown certificate.
  if (req == nullptr || !base::AsciiEqualFold(req->headers.Get("X-Forwarded-Proto"), "https")) return {};
  std::string host = hostOnly(req->host);
  if (host.empty()) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(req->ctx, kDialLimit);
  std::vector<base::IPAddr> addrs;
  // A literal address skips the name lookup.
  if (std::optional<base::IPAddr> ip = base::ParseIP(host)) {
    addrs.push_back(*ip);
  } else {
    base::Result<std::vector<base::IPAddr>> found = base::SystemLookup(ctx, host);
    if (!found.ok()) {
      cancel();
      return {};
    }
    addrs = std::move(found).value();
  }
  std::optional<base::IPAddr> target = ownAddress(addrs);
  std::optional<base::Context::Clock::duration> left = ctx.Remaining();
  // The probe runs only with a target and time left on the context, which becomes its timeout in
  // milliseconds.
  base::Result<base::PeerCertificate> cert =
      target && left ? base::ProbeCertificate(ctx, *target, s.ownCertPort, host,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(*left))
                     : base::Result<base::PeerCertificate>(base::Error("not this machine"));
  cancel();
  if (!cert.ok()) return {};
  // The leading true marks the certificate as known.
  return guardian::OwnCert{true, cert->notAfter, cert->trusted, cert->problem};
}

guardian::SecurityInputs securityInputs(Server& s, const base::Request* req) {
  guardian::SecurityInputs in;
  in.Now = s.wallNow();
  in.Version = s.cfg.Version;
  const SecuritySources& src = s.securitySources;
  // Each source is optional; one that is not set leaves the input's default.
  if (src.CachedLatest) in.Latest = src.CachedLatest();
  // Short-circuits, so an unset source reads as false without being called.
  in.CanApply = src.CanApply && src.CanApply();
  if (src.Backups) in.Backups = src.Backups();
  in.OffsiteEnabled = src.OffsiteEnabled && src.OffsiteEnabled();
  if (src.OffsiteStatus) in.OffsiteLast = src.OffsiteStatus();
  if (s.ha) in.HAVersion = s.ha->Version();
  if (src.HALatest) in.HALatest = src.HALatest();
  if (s.Dev)
    for (const devapi::Token& t : s.Dev->Tokens())
      in.Tokens.push_back({t.ID, t.Name, t.Scope, t.Sensitive, t.CreatedAt, t.LastUsed, t.ExpiresAt});
  if (s.Pairing)
    for (const PairedClient& c : s.Pairing->Clients()) in.Clients.push_back({c.ID, c.Name, c.PairedAt, c.LastSeen});
  if (s.auth) {
    for (const auth::MemberInfo& m : s.auth->Members())
      if (m.Guest) in.Guests.push_back({m.Name, m.Expired});
    in.RecoveryCodesLeft = s.auth->RecoveryCodesLeft();
    in.QuestionsSet = !s.auth->Questions().empty();
    std::optional<base::Time> used = s.auth->QuestionsLastUsed();
    // Questions last used 3 days ago give true, 8 days ago false, and never used also false.
    in.QuestionsUsedRecently = used && in.Now.Sub(*used) <= kQuestionsNotice;
  }
  in.Cert = ownCert(s, req);
  return in;
}

std::vector<guardian::AttentionEntry> securityAttention(Server& s) {
  std::vector<guardian::SecFinding> findings;
  base::Time at;
  {
    // Held while the findings are recomputed, so that callers at once wait for the one
    // run. Lock order: secMu, then the locks of the components the inputs read.
    std::lock_guard<std::mutex> lock(s.secMu);
    base::Time now = s.wallNow();
    // Recomputes on the first call or when the cache is over an hour old: filled at 10:00, a call
    // at 10:59 reuses it and one at 11:01 refills it.
    if (s.secAt.IsZero() || now.Sub(s.secAt) > kAttentionEvery) {
      s.secCache = guardian::securityFindings(securityInputs(s, nullptr));
      s.secAt = now;
    }
    // Copied under the lock so that building the entries needs no lock.
    findings = s.secCache;
    at = s.secAt;
  }
  std::vector<guardian::AttentionEntry> items;
  for (const guardian::SecFinding& f : findings) {
    bool critical = f.Severity == guardian::kSevCritical;
    // Only critical and important findings become entries; the rest stay on the security page.
    if (!critical && f.Severity != guardian::kSevImportant) continue;
    guardian::AttentionEntry e;
    e.Kind = "security";
    e.Severity = f.Severity;
    e.Score = critical ? 9 : 6;
    e.Title = f.Title;
    e.Key = "security:" + f.ID;
    e.Ref = f.ID;
    // The time the cache was filled, not when the finding first appeared.
    e.Since = at;
    e.Detail = f.Detail.En;
    e.DetailText = f.Detail;
    e.Action = "open_security";
    items.push_back(std::move(e));
  }
  return items;
}

}  // namespace tarvel::api
