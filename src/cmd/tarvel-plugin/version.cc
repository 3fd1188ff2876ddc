/*
 * Builds the version line from the build-stamped text and the Plugin API version. The version
 * command ignores its arguments and writes that line plus a newline to stdout.
 */
#include "cmd/tarvel-plugin/version.h"

#include <cstdio>

#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/version_text.h"  // generated in the build directory

namespace tarvel::cmd {

std::string_view VersionText() { return TARVEL_VERSION_TEXT; }

std::string VersionLine() {
  return "tarvel-plugin " + std::string(VersionText()) + " · Plugin API " +
         std::string(kPluginAPIVersion);
}

base::Status cmdVersion(const Args&) {
  std::string line = VersionLine() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return base::Ok();
}

}  // namespace tarvel::cmd
