// The six switches of the plugin runtime, kept by the hub in "plugin_flags.json" of its
// data directory. Each has a default that holds when the file or its key is absent;
// openWrtWriteActions is always off in this build, whatever the file says.
#pragma once

#include <string>

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::plugins {

inline constexpr const char kPluginFlagsFile[] = "plugin_flags.json";

struct Flags {
  bool PluginPlatform = true;              // install and start refuse with "flag" when off
  bool PluginStore = true;                 // the hub's store routes
  bool LocalPluginDevelopment = false;     // developer keys and their packages
  bool ExperimentalPluginActions = false;  // granting the experimental permissions
  bool OpenWrtWriteActions = false;        // always off
  bool CommunityPlugins = false;           // community-signed packages

  friend bool operator==(const Flags&, const Flags&) = default;
};
void jsonFields(base::JsonRecord& r, Flags& f);

// The switches of the file at path read over the defaults. Never fails: an empty path,
// a file that cannot be read or is not valid JSON gives the defaults; a key the file
// leaves out keeps its default. openWrtWriteActions is then forced off.
Flags LoadFlags(const std::string& path);

}  // namespace tarvel::plugins
