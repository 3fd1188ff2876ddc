// The secrets of the two remote-access components as the owner pastes them: the
// Tailscale machine name and auth key, and the Cloudflare tunnel token. Each check
// gives the value as it is stored in the component's settings file, or an error whose
// code and message the settings routes answer with 400.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::modules {

// What every Tailscale auth key begins with ("tskey-auth-...", "tskey-...").
inline constexpr char kTailscaleKeyPrefix[] = "tskey-";

// The machine name trimmed and in lower case: empty, or 1 to 63 lower-case letters,
// digits and hyphens that neither begins nor ends with a hyphen; else bad_hostname.
base::Result<std::string> TailscaleHostname(std::string_view raw);
// The key trimmed: empty, or the prefix and 8 to 200 letters, digits, "_" or "-"; else
// bad_key.
base::Result<std::string> TailscaleKey(std::string_view raw);
// The token trimmed and, when it still holds a blank, cut after its last blank (a pasted
// "cloudflared service install <token>"): 40 to 4096 bytes of letters, digits and
// "_.=+/-"; else bad_token.
base::Result<std::string> TunnelToken(std::string_view raw);

}  // namespace tarvel::modules
