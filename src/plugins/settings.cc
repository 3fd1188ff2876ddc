/*
 * Checks the values a plugin's settings may take against the setting declarations of its manifest.
 * A host setting must name a place on the home network: a private or link-local IP address (IPv4
 * also in IPv6-mapped form) or a name ending in .lan, .local, .home.arpa or .localdomain, with or
 * without a port. checkSettings lays the given values over the declared defaults and checks each
 * one with checkSettingValue. configured lists the required settings still unset, and
 * shownSettings hides secret values behind references.
 */
#include "plugins/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/gofmt.h"
#include "base/text.h"
#include "plugins/validate.h"

namespace tarvel::plugins {

namespace {

base::Error refuse(std::string message) { return base::Error(std::move(message)); }

// The host of "host:port" or "[host]:port"; false when s is not such a pair (a bare host,
// an IPv6 address without brackets, stray brackets).
bool splitHostPort(std::string_view s, std::string_view& host) {
  // The last colon is the port separator. "[fe80::1]:80" gives host fe80::1, while "fe80::1:80"
  // still has a colon in its host and is refused, so hostPart keeps the whole text.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // No other bracket may appear, in the host or in the port.
  return s.find('[', j) == std::string_view::npos && s.find(']', k) == std::string_view::npos;
}

// Compares the first bits bits a byte at a time, masking the high bits of a last partial byte. For
// 12 bits the second byte is masked with 0xf0, so 172.16 through 172.31 match.
bool inPrefix(const std::uint8_t* a, const std::uint8_t* net, int bits) {
  for (int i = 0; bits > 0; i++, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool privateOrLinkLocalV4(const std::uint8_t* a) {
  static const std::uint8_t ten[] = {10}, b172[] = {172, 16}, b192[] = {192, 168}, b169[] = {169, 254};
  // These are 10/8, 172.16/12, 192.168/16 and the 169.254/16 link-local block.
  return inPrefix(a, ten, 8) || inPrefix(a, b172, 12) || inPrefix(a, b192, 16) || inPrefix(a, b169, 16);
}

// Whether host is an IP address; when it is, *lan says whether it is private or
// link-local unicast (an IPv4 address written in IPv6 form counts as IPv4).
bool ipAddress(std::string_view host, bool* lan) {
  std::string text(host);
  std::uint8_t v4[4], v6[16];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    *lan = privateOrLinkLocalV4(v4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, mapped, sizeof mapped) == 0) {
    *lan = privateOrLinkLocalV4(v6 + 12);
    return true;
  }
  static const std::uint8_t fc00[] = {0xfc}, fe80[] = {0xfe, 0x80};
  *lan = inPrefix(v6, fc00, 7) || inPrefix(v6, fe80, 10);
  return true;
}

// The host part of text, as validLANHost and the loopback rule read it.
std::string_view hostPart(std::string_view text) {
  std::string_view host;
  return splitHostPort(text, host) ? host : text;
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

std::string joinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (std::size_t i = 0; i < options.size(); i++) out += (i ? ", " : "") + options[i];
  return out;
}

}  // namespace

bool validLANHost(std::string_view text) {
  std::string_view host = hostPart(text);
  bool lan = false;
  if (ipAddress(host, &lan)) return lan;
  std::string name = base::ToLower(host);
  if (!validHost(name)) return false;
  return endsWith(name, ".lan") || endsWith(name, ".local") || endsWith(name, ".home.arpa") ||
         endsWith(name, ".localdomain");
}

base::Status checkSettingValue(const Setting& s, const base::Json& v, bool allowLoopback) {
  const std::string& t = s.Type;
  if (t == "enum") {
    if (!v.is_string() || !contains(s.Options, v.string_value()))
      return refuse(fmt::format("setting {} must be one of {}", s.Key, joinOptions(s.Options)));
  } else if (t == "host") {
    const std::string& text = v.string_value();  // "" for a value that is not a text
    std::string_view host = hostPart(text);
    // Loopback is allowed only when the caller asks for it, and only for these two exact
    // spellings.
    bool loopback = allowLoopback && (host == "127.0.0.1" || host == "localhost");
    if (!loopback && !validLANHost(text))
      return refuse(fmt::format(
          "setting {} must be an address on your home network (private IP or .lan/.local name)", s.Key));
  } else if (t == "number" || t == "duration") {
    auto d = v.Double();
    // A value that is not a number fails, as does one outside whichever of Min and Max is set.
    if (!d || (s.Min && *d < *s.Min) || (s.Max && *d > *s.Max))
      return refuse(fmt::format("setting {} is out of range", s.Key));
  } else if (t == "boolean") {
    if (!v.is_bool()) return refuse(fmt::format("setting {} must be true or false", s.Key));
  } else if (!v.is_string() || v.string_value().size() > kMaxSettingText) {
    return refuse(fmt::format("setting {} must be text", s.Key));
  }
  return base::Ok();
}

base::Result<std::map<std::string, base::Json>> checkSettings(const std::map<std::string, base::Json>& values,
                                                              bool allowLoopback, const Manifest& m) {
  std::map<std::string, base::Json> out;
  // Defaults come first, so unset keys keep them. The first bad key or value refuses the whole
  // map.
  for (const Setting& s : m.Settings)
    if (s.HasDefault()) out[s.Key] = s.Default;
  for (const auto& [key, value] : values) {
    auto it = std::find_if(m.Settings.begin(), m.Settings.end(), [&key = key](const Setting& s) { return s.Key == key; });
    if (it == m.Settings.end()) return refuse(fmt::format("setting {} does not exist", base::QuoteCut(key)));
    if (it->Type == "secret")
      return refuse(fmt::format("setting {} is a secret: set it with the secret endpoint", base::QuoteCut(key)));
    RETURN_IF_ERROR(checkSettingValue(*it, value, allowLoopback));
    out[key] = value;
  }
  return out;
}

// Returns the required keys that have no value, in manifest order. A secret must be among
// SecretKeys; any other setting must be present, not null and not empty text.
std::vector<std::string> configured(const Installed& rec, const Manifest& m) {
  std::vector<std::string> missing;
  for (const Setting& s : m.Settings) {
    if (!s.Required) continue;
    if (s.Type == "secret") {
      if (std::find(rec.SecretKeys.begin(), rec.SecretKeys.end(), s.Key) == rec.SecretKeys.end())
        missing.push_back(s.Key);
      continue;
    }
    auto it = rec.Settings.find(s.Key);
    if (it == rec.Settings.end() || it->second.is_null() ||
        (it->second.is_string() && it->second.string_value().empty()))
      missing.push_back(s.Key);
  }
  return missing;
}

std::map<std::string, base::Json> shownSettings(const Installed& rec) {
  // A secret key replaces any plain value under the same name with {secretRef: key, set: true}, so
  // secret values are never shown.
  std::map<std::string, base::Json> out = rec.Settings;
  for (const std::string& key : rec.SecretKeys) {
    base::Json ref = base::Json::Object();
    ref.Set("secretRef", base::Json(key));
    ref.Set("set", base::Json(true));
    out[key] = std::move(ref);
  }
  return out;
}

}  // namespace tarvel::plugins
