// Versions of plugins and of the system, version ranges of dependencies, and the Plugin
// API version rule.
//
// A plugin version and the system's minimum version are "major.minor.patch" with an
// optional pre-release after a hyphen ("1.4.0-beta.2"). Versions are ordered part by part;
// a release sorts above its pre-releases, and pre-releases compare as byte strings. A
// dependency names a Range: "^1.2.3", "~1.2.3", an exact version, or terms such as
// ">=1.0.0 <2.0.0". The Plugin API version a plugin is written for is "major.minor" and
// is served when its major equals PluginAPIVersion's and its minor is not newer.
//
// The readers return the messages that manifest validation prefixes with the member
// name ("version: \"1.2\" is not major.minor.patch"). Everything here is a pure function.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tarvel::plugins {

// The Plugin API version this system serves.
inline constexpr std::string_view PluginAPIVersion = "0.1";

struct Version {
  int Major = 0;  // each part 0..99999
  int Minor = 0;
  int Patch = 0;
  std::string Pre;  // the pre-release, empty for a release

  // "1.2.3" or "1.2.3-beta.1".
  std::string String() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

struct Range {
  std::optional<Version> Lower;
  std::optional<Version> Upper;
  bool IncludeLower = false;
  bool IncludeUpper = false;

  // True when v lies inside the range; a range without bounds allows every version.
  bool Allows(const Version& v) const;
};

// Reads "major.minor.patch[-pre]" after trimming white space. Fails with
// "%q is not major.minor.patch" or "%q has an invalid pre-release" (the text as given).
base::Result<Version> ParseVersion(std::string_view text);

// Reads "^v", "~v", or white-space separated terms with the operators >=, <=, >, <, =
// (or none, meaning exactly). A later term replaces the bound an earlier term set on the
// same side. Fails with "empty version range" or the error of the version inside.
base::Result<Range> ParseRange(std::string_view text);

// Reads a Plugin API version "major.minor" (no trimming; leading zeros allowed). Fails
// with "%q must be major.minor (this Tarvel serves 0.1)".
base::Result<std::pair<std::int64_t, std::int64_t>> parseAPI(std::string_view text);

// True when this system serves the Plugin API version given as text.
bool APICompatible(std::string_view text);

}  // namespace tarvel::plugins
