/*
 * Maps the AI settings records to and from JSON and checks what a settings write may hold.
 * AIBody::check runs its tests in a fixed order and returns the first failing message, normalising
 * BaseURL through checkModelURL and trimming Model as it goes. The address helpers all parse with
 * Boost.URL: checkModelURL decides what may be stored, localModelURL classifies an address by its
 * host, and addressOrigin reduces one to scheme, host and port for comparison.
 */
#include "ai/settings.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "ai/probe.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

constexpr std::size_t kMaxURLBytes = 300;
constexpr std::size_t kMaxProviderBytes = 20;
constexpr std::size_t kMaxModelChars = 100;
constexpr std::size_t kMaxKeyBytes = 500;

}  // namespace

void jsonFields(base::JsonRecord& r, AIPrivacy& p) {
  r.Name("ai.AIPrivacy").Field("history", p.History).Field("logs", p.Logs).Field("cloudCamera", p.CloudCamera);
}

void jsonFields(base::JsonRecord& r, AICaps& c) {
  r.Name("ai.AICaps")
      .Field("model", c.Model)
      .Field("baseURL", c.BaseURL)
      .Field("reply", c.Reply)
      .Field("json", c.JSON)
      .Field("tools", c.Tools)
      .Field("vision", c.Vision)
      .Field("latencyMs", c.LatencyMs)
      .Field("checkedAt", c.CheckedAt)
      .Field("errors", c.Errors, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, AISettings& s) {
  r.Name("ai.AISettings")
      .Field("enabled", s.Enabled)
      .Field("provider", s.Provider)
      .Field("baseURL", s.BaseURL)
      .Field("model", s.Model)
      .Field("hasKey", s.HasKey)
      .Field("caps", s.Caps, base::kJsonOmitEmpty)
      .Field("privacy", s.Privacy)
      .Field("off", s.Off, base::kJsonOmitEmpty)
      .Field("floorPlanLocal", s.FloorPlanLocal, base::kJsonOmitEmpty)
      .Field("local", s.Local);
}

void jsonFields(base::JsonRecord& r, AIBody& b) {
  r.Name("ai.aiBody")
      .Field("enabled", b.Enabled)
      .Field("provider", b.Provider)
      .Field("baseURL", b.BaseURL)
      .Field("model", b.Model)
      .Field("apiKey", b.APIKey)
      .Field("clearKey", b.ClearKey)
      .Field("privacy", b.Privacy)
      .Field("off", b.Off)
      .Field("floorPlanLocal", b.FloorPlanLocal);
}

// Matching is exact and case-sensitive, so "Ask" in Off does not turn off "ask"; with Enabled
// false every key reads as off.
bool AISettings::FeatureOn(std::string_view key) const {
  return Enabled && std::find(Off.begin(), Off.end(), key) == Off.end();
}

// Built once on first call; AIBody::check looks each Off entry up here, so a feature missing from
// this list cannot be switched off.
const std::vector<std::string_view>& featureKeys() {
  static const std::vector<std::string_view> keys = {"ask",     "act",     "write",  "explain", "digest", "organize",
                                                     "energy",  "suggest", "camera", "voice",   "memory", "push"};
  return keys;
}

// The first failure wins: provider, then address, then model, then key, then Off. The address is
// checked only when Enabled or given, so a disabled body with an empty address and a 100-character
// model returns "".
std::string AIBody::check() {
  if (Provider.size() > kMaxProviderBytes) return "unknown provider";
  if (Enabled || !BaseURL.empty()) {
    base::Result<std::string> url = checkModelURL(BaseURL);
    if (!url.ok()) return url.error().message();
    BaseURL = *url;
  }
  Model = std::string(base::TrimSpace(Model));
  if ((Enabled && Model.empty()) || base::RuneCount(Model) > kMaxModelChars)
    return "choose a model (at most 100 characters)";
  // The whitespace test uses the trimmed key but the size the untrimmed one: "   " trims to "" and
  // passes, "a b" is refused.
  if (APIKey) {
    std::string_view key = base::TrimSpace(*APIKey);
    if (APIKey->size() > kMaxKeyBytes || key.find_first_of(" \r\n\t") != std::string_view::npos)
      return "that does not look like an API key";
  }
  if (Off)
    for (const std::string& k : *Off)
      if (std::find(featureKeys().begin(), featureKeys().end(), k) == featureKeys().end())
        return "unknown AI feature " + k;
  return "";
}

const std::string& addressError() {
  static const std::string text = "the address must look like https://models.example.com/v1";
  return text;
}

base::Result<std::string> checkModelURL(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(s);
  if (!parsed) return base::Error(addressError());
  boost::urls::url_view u = *parsed;
  // Boost.URL 1.81 reads "host:80a/" as port 80 and the path "a/"; after an authority
  // a path begins with "/".
  bool pathOK = u.encoded_path().empty() || u.encoded_path().front() == '/';
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_authority() || u.encoded_host().empty() ||
      u.has_userinfo() || u.has_fragment() || s.size() > kMaxURLBytes || !pathOK)
    return base::Error(addressError());
  return std::string(s);
}

bool localModelURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(address));
  if (!parsed) return false;
  boost::urls::url_view u = *parsed;
  std::string host = base::ToLower(std::string(u.host_address()));
  if (host.empty()) return false;
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipv4) {
    std::optional<base::IPAddr> ip = base::ParseIP(host);
    if (!ip) return false;
    if (ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast()) return true;
    // 100.64.0.0/10, the carrier-grade NAT range home VPNs hand out.
    return ip->v4 && ip->bytes[0] == 100 && (ip->bytes[1] & 0xC0) == 0x40;
  }
  if (u.host_type() != boost::urls::host_type::name) return false;
  if (host == "localhost" || host == kContainerHostAlias) return true;
  // A name without any dot, such as "gpu-box", counts as a single-label home name.
  return host.ends_with(".local") || host.ends_with(".lan") || host.ends_with(".home.arpa") ||
         host.find('.') == std::string::npos;
}

std::string addressOrigin(std::string_view address) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(address));
  if (!parsed) return "";
  boost::urls::url_view u = *parsed;
  std::string scheme = base::ToLower(std::string(u.scheme()));
  std::string port(u.port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + base::ToLower(std::string(u.encoded_host())) +
         ":" + port;
}

}  // namespace tarvel::ai
