// The tool's version. The version text is stamped in at build time from the source
// checkout ("app-v2.0.0-190-g7498d5e3": the last release tag, the commits since it and
// the commit's short hash), or "dev" when the tool was built outside a checkout.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::cmd {

// The Plugin API version this tool builds plugins for.
inline constexpr std::string_view kPluginAPIVersion = "0.1";

std::string_view VersionText();

// "tarvel-plugin <version> · Plugin API 0.1".
std::string VersionLine();

}  // namespace tarvel::cmd
