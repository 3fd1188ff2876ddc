// The checks of a plugin's setting values against its manifest: the rule of each setting
// type (checkSettingValue, shared with automation template slots), the owner's values
// merged over the defaults (checkSettings), which required settings still lack a value
// (configured), and what counts as a host of the home network (validLANHost).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/manifest.h"
#include "plugins/state.h"

namespace tarvel::plugins {

// The longest value of a text setting, in bytes.
inline constexpr std::size_t kMaxSettingText = 500;

// OK when v is a valid value of setting s, else the refusal ("%s" the key):
//   enum      a text equal to one of the options; "setting %s must be one of %s"
//   host      a home-network host (validLANHost), or with allowLoopback a host part of
//             exactly "127.0.0.1" or "localhost" before an optional port; "setting %s
//             must be an address on your home network (private IP or .lan/.local name)"
//   number,   a number within min and max (each when given); "setting %s is out of range"
//   duration
//   boolean   true or false; "setting %s must be true or false"
//   others    a text of at most 500 bytes; "setting %s must be text"
// A value of the wrong kind gets its type's message.
base::Status checkSettingValue(const Setting& s, const base::Json& v, bool allowLoopback);

// The default of every declared setting that has one, with the owner's values over them.
// Errors, at the first failing value in key order: "setting %q does not exist", "setting
// %q is a secret: set it with the secret endpoint", or checkSettingValue's.
base::Result<std::map<std::string, base::Json>> checkSettings(const std::map<std::string, base::Json>& values,
                                                              bool allowLoopback, const Manifest& m);

// The keys of required settings that have no value, in manifest order: a secret is
// missing unless its key is in rec.SecretKeys; any other is missing when its value is
// absent, null or the empty text.
std::vector<std::string> configured(const Installed& rec, const Manifest& m);

// The record's settings as the hub shows or hands them out: every secret that has a
// value as {"secretRef": key, "set": true} in place of any value.
std::map<std::string, base::Json> shownSettings(const Installed& rec);

// True when text (or its host part, when it is a host and port) is a private or
// link-local IP address, or a lower-cased host name of two or more labels ending in
// ".lan", ".local", ".home.arpa" or ".localdomain". Loopback is not a home-network host.
bool validLANHost(std::string_view text);

}  // namespace tarvel::plugins
