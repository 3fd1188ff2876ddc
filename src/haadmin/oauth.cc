/*
 * Checks that a pasted OAuth callback address points at a Home Assistant webhook and carries a
 * code and a state, then rebuilds only its path and a re-encoded query for relaying.
 */
#include "haadmin/oauth.h"

#include "base/encoding.h"
#include "base/text.h"
#include "haadmin/address.h"

namespace tarvel::haadmin {

namespace {

constexpr std::string_view kWebhookPrefix = "/api/webhook/";

bool webhookPath(std::string_view path) {
  if (!path.starts_with(kWebhookPrefix)) return false;
  std::string_view id = path.substr(kWebhookPrefix.size());
  // The id must have 1 to 128 bytes, each a letter, digit, "_", "." or "-", so any further "/" or
  // decoded space is refused.
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool firstNonEmpty(const base::UrlValues& q, const std::string& key) {
  auto it = q.find(key);
  // Only the first value counts, so "code=&code=1" fails even though a later value is set.
  return it != q.end() && !it->second.empty() && !it->second.front().empty();
}

}  // namespace

std::optional<std::string> oauthRelayTarget(std::string_view pasted) {
  base::Result<Address> a = ParseAddress(base::TrimSpace(pasted));
  if (!a.ok() || (a->scheme != "http" && a->scheme != "https")) return std::nullopt;
  if (!webhookPath(a->path)) return std::nullopt;
  base::UrlValues q = a->Query();
  if (!firstNonEmpty(q, "code") || !firstNonEmpty(q, "state")) return std::nullopt;
  return a->path + "?" + base::EncodeQuery(q);
}

}  // namespace tarvel::haadmin
