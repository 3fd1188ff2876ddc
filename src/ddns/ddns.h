// Dynamic DNS below the routes: the stored settings (Config, kept in "ddns.json"), their
// checks, and the clients of the four DNS providers that write the home's A and AAAA
// records: Cloudflare, DuckDNS, DNSPod and Aliyun.
//
// Clients keeps one outgoing HTTP client for all four providers, with a 15-second limit per
// request, and no other state: every call carries the settings. Error texts never hold the
// settings' credentials: transport errors lose the request's query (where the DuckDNS token
// and the Aliyun signature travel), and any credential a provider echoes is blanked out.
//
// Thread-safe: Clients may be called from any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::ddns {

// DuckDNS's own domain; a DuckDNS name is a subdomain of it.
inline constexpr std::string_view kDuckDomain = "duckdns.org";

// The owner's settings, as stored in "ddns.json". The credentials are left out of the
// file when empty and never leave the hub otherwise.
struct Config {
  bool Enabled = false;
  std::string Provider;  // "cloudflare", "duckdns", "dnspod" or "aliyun"
  std::string Zone;      // the domain at the provider; unused by duckdns
  std::string Name;      // the record name, "@" for the zone itself; the subdomain for duckdns
  bool IPv4 = false;
  bool IPv6 = false;
  std::string Token;   // Cloudflare API token, DuckDNS token, DNSPod "ID,Token"
  std::string KeyID;   // Aliyun AccessKey ID
  std::string Secret;  // Aliyun AccessKey secret

  // The full DNS name: for duckdns the subdomain with DuckDNS's domain once; otherwise
  // the zone alone for "" or "@", else name.zone.
  std::string fqdn() const;
};
void jsonFields(base::JsonRecord& r, Config& c);

// Lowers zone and name and strips dots and blanks from both ends; an empty name becomes
// "@".
void normalise(Config& c);

// The first problem of normalised settings, worded to follow "needs " ("IPv4, IPv6 or
// both"), or "" when they can be stored.
std::string problem(const Config& c);

// "@", or dot-joined labels of letters, digits and inner hyphens (1 to 63 characters,
// the very first may be '*').
bool dnsName(std::string_view text);

// Aliyun's percent-encoding: a query escape with a blank as %20, '*' as %2A and '~' kept.
std::string aliEscape(std::string_view text);
// Aliyun's RPC signature (version 1.0, HMAC-SHA1) of a GET over params with secret:
// standard Base64 with padding.
std::string aliSign(const std::map<std::string, std::string>& params, std::string_view secret);

// The providers' API addresses (scheme and host, no trailing slash).
struct Endpoints {
  std::string cloudflare = "https://api.cloudflare.com";
  std::string duckdns = "https://www.duckdns.org";
  std::string dnspod = "https://dnsapi.cn";
  std::string aliyun = "https://alidns.aliyuncs.com";
};

// The User-Agent DNSPod asks its API callers to send, with a contact address.
inline constexpr std::string_view kDNSPodAgent = "Tarvel DDNS/1.0 (ddns@example.org)";

class Clients {
 public:
  // A null client makes one with the 15-second limit.
  explicit Clients(Endpoints endpoints, base::HttpClientPtr client = nullptr);

  // Points the record of type ("A" or "AAAA") of c's name at address through c's provider:
  // true when the provider's record changed, false when it already held the address.
  // Errors: the provider's refusal or the transport's error as text; "unknown provider".
  base::Result<bool> set(const base::Context& ctx, const std::string& type, const std::string& address,
                         const Config& c) const;

 private:
  base::Result<bool> cloudflare(const base::Context& ctx, const std::string& type, const std::string& address,
                                const Config& c) const;
  base::Result<bool> duck(const base::Context& ctx, const std::string& type, const std::string& address,
                          const Config& c) const;
  base::Result<bool> dnspod(const base::Context& ctx, const std::string& type, const std::string& address,
                            const Config& c) const;
  base::Result<bool> aliyun(const base::Context& ctx, const std::string& type, const std::string& address,
                            const Config& c) const;

  const Endpoints endpoints_;
  const base::HttpClientPtr client_;
};

}  // namespace tarvel::ddns
