// The OAuth callback relay's check: an address the owner pasted is a callback of
// Home Assistant's webhook path carrying an authorisation code and state, and only its
// path and query travel on, to the hub's own Home Assistant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::haadmin {

// The relay target of a pasted address (white space trimmed): its path, "?" and the whole
// query encoded again (keys sorted, values escaped, blanks as "+"), when the address is
// http(s), its path is "/api/webhook/" and an id of 1 to 128 letters, digits, "_", "."
// or "-", and its query has a non-empty first `code` and `state`; none otherwise. Host,
// port, user part and fragment are dropped. No side effect.
std::optional<std::string> oauthRelayTarget(std::string_view pasted);

}  // namespace tarvel::haadmin
