/*
 * Checks webhook URLs, sorts IP addresses into the classes the outbound rules need, and puts a
 * chosen rule on an HTTP client's options. CheckURL parses with Boost.URL and refuses anything but
 * a plain http or https address with a host. It also refuses the hub's own names and those IP
 * literals that WebhookAddressAllowed rejects; names are left to be judged when dialled. Internal
 * combines the address class tests with a prefix list built once, and the Internet and LAN rules
 * build on it. GuardConnections applies one shared copy of a rule both when a name is resolved and
 * when an address is dialled.
 */
#include "devapi/addr.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "devapi/errors.h"

namespace tarvel::devapi {

namespace {

// Measured on the trimmed text after parsing: a 500-byte address passes, and one of 501 bytes gets
// the generic message.
constexpr std::size_t kMaxURLBytes = 500;

// Every malformed address gets this one refusal, so the caller learns the expected shape but not
// which check failed.
base::Error mustLookLike() { return ErrInvalidInput("the address must look like https://example.com/hook"); }

const std::vector<base::IPPrefix>& extraInternal() {
  // Built on first use by a function-local static, whose initialisation C++ makes thread-safe.
  // Each literal must be a valid prefix, because the parse result is dereferenced directly.
  static const std::vector<base::IPPrefix> nets = [] {
    std::vector<base::IPPrefix> v;
    for (const char* n : {"0.0.0.0/8", "100.64.0.0/10", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4", "ff00::/8",
                          "64:ff9b::/96", "64:ff9b:1::/48", "2002::/16"})
      v.push_back(*base::ParsePrefix(n));
    return v;
  }();
  return nets;
}

// Expects a lower-cased host. "mylocalhost" passes because only the bare name or a ".localhost"
// suffix matches, while ".localhost" itself matches the suffix.
bool refusedName(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  for (std::string_view s : kServiceHosts)
    if (host == s) return true;
  return false;
}

}  // namespace

base::Result<std::string> CheckURL(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return mustLookLike();
  boost::urls::url u(*parsed);
  std::string scheme = base::ToLower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return mustLookLike();
  if (!u.has_authority() || u.host_address().empty()) return mustLookLike();
  if (u.has_userinfo() || !u.fragment().empty()) return mustLookLike();
  if (trimmed.size() > kMaxURLBytes) return mustLookLike();
  // After an authority the path is empty or begins with "/"; Boost.URL 1.81 lets
  // "host:80a/" through as port 80 and the path "a/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return mustLookLike();

  std::string host = base::ToLower(std::string(u.host_address()));
  if (refusedName(host)) return ErrInvalidInput("webhooks cannot call Tarvel itself");
  boost::urls::host_type kind = u.host_type();
  // Only IP literals are judged here. A name such as "127.1" has host_type name and is judged by
  // its resolved addresses at the dial.
  if (kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6) {
    std::optional<base::IPAddr> ip = base::ParseIP(host);
    if (!ip || !WebhookAddressAllowed(*ip))
      return ErrInvalidInput("webhooks cannot call this machine or link-local addresses");
  } else if (kind != boost::urls::host_type::name) {
    return mustLookLike();  // a future IP form no one dials
  }

  u.set_scheme(scheme);
  // An empty fragment ("hook#") passes the fragment check above and is removed here.
  if (u.has_fragment()) u.remove_fragment();
  return std::string(u.buffer());
}

bool WebhookAddressAllowed(const base::IPAddr& ip) {
  return !(ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsUnspecified() ||
           ip.IsMulticast());
}

bool Internal(const base::IPAddr& ip) {
  if (ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsUnspecified()) return true;
  for (const base::IPPrefix& n : extraInternal())
    if (n.Contains(ip)) return true;
  return false;
}

bool InternetAddressAllowed(const base::IPAddr& ip) { return !Internal(ip); }

bool LANAddressAllowed(const base::IPAddr& ip, bool allowLoopback) {
  // Decided before Internal, which counts both loopback and unspecified as internal and would
  // otherwise always allow them.
  if (ip.IsLoopback() || ip.IsUnspecified()) return allowLoopback;
  return Internal(ip);
}

void GuardConnections(base::HttpClientOptions& o, OutwardRule rule, base::LookupFn lookup) {
  // An empty lookup falls back to the system resolver, so resolution always passes through the
  // guard.
  if (!lookup) lookup = base::SystemLookup;
  o.env_proxy = false;
  // One immutable copy is shared by both callbacks, which can outlive the caller's rule.
  auto shared = std::make_shared<const OutwardRule>(std::move(rule));
  o.resolve = [shared, lookup](const base::Context& ctx,
                               const std::string& host) -> base::Result<std::vector<std::string>> {
    auto addrs = lookup(ctx, host);
    if (!addrs.ok()) {
      // A cancelled or expired context reports its own error instead of "no_host".
      if (ctx.Done()) return ctx.Err().error();
      return base::Error::Code("no_host", "cannot resolve " + host);
    }
    std::vector<std::string> out;
    for (const base::IPAddr& ip : *addrs) {
      if (shared->allowed(ip)) {
        out.push_back(ip.String());
      } else if (shared->every) {
        return base::Error::Code("refused", shared->refusal);
      }
    }
    // Also reached when the lookup returns no addresses at all.
    if (out.empty()) return base::Error::Code("refused", shared->refusal);
    return out;
  };
  // The port is ignored. A text that does not parse as an IP is refused with the same refusal
  // text.
  o.check_dial = [shared](std::string_view ipText, int) -> base::Status {
    std::optional<base::IPAddr> ip = base::ParseIP(ipText);
    if (!ip || !shared->allowed(*ip)) return base::Error::Code("refused", shared->refusal);
    return base::Ok();
  };
}

}  // namespace tarvel::devapi
