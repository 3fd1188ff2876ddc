/*
 * Normalizes and checks the remote-access secrets an owner pastes. Each function trims the input
 * first and returns either the stored form or a coded error. An empty hostname or key passes as
 * empty, but a token must always meet its length range.
 */
#include "modules/remote_settings.h"

#include "base/text.h"

namespace tarvel::modules {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for an empty string, since the loop never runs.
template <typename Pred>
bool all(std::string_view s, Pred ok) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

base::Result<std::string> TailscaleHostname(std::string_view raw) {
  std::string name = base::ToLower(base::TrimSpace(raw));
  if (name.empty()) return name;
  // Checked after lower-casing, so " MyPi " passes as "mypi" while "-pi" fails.
  const bool ok = name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
                  all(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!ok) return base::Error::Code("bad_hostname", "letters, digits and hyphens, up to 63");
  return name;
}

base::Result<std::string> TailscaleKey(std::string_view raw) {
  std::string key(base::TrimSpace(raw));
  if (key.empty()) return key;
  const std::string_view prefix = kTailscaleKeyPrefix;
  // The min keeps substr in range when the key is shorter than the prefix; such a key then fails
  // starts_with anyway.
  const std::string_view rest = std::string_view(key).substr(std::min(key.size(), prefix.size()));
  const bool ok = key.starts_with(prefix) && rest.size() >= 8 && rest.size() <= 200 &&
                  all(rest, [](char c) { return alnum(c) || c == '_' || c == '-'; });
  if (!ok) return base::Error::Code("bad_key", "a Tailscale auth key starts with " + std::string(prefix));
  return key;
}

base::Result<std::string> TunnelToken(std::string_view raw) {
  std::string_view token = base::TrimSpace(raw);
  // Keeps only the last blank-separated word, so a whole pasted install command yields its final
  // argument.
  if (std::size_t sp = token.rfind(' '); sp != std::string_view::npos) token = token.substr(sp + 1);
  const bool ok = token.size() >= 40 && token.size() <= 4096 && all(token, [](char c) {
                    return alnum(c) || c == '_' || c == '.' || c == '=' || c == '+' || c == '/' || c == '-';
                  });
  if (!ok) return base::Error::Code("bad_token", "paste the tunnel token from the Cloudflare dashboard");
  return std::string(token);
}

}  // namespace tarvel::modules
