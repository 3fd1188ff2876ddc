/*
 * Reads the plugin flag file over the defaults and maps each Flags member to its JSON key; the
 * file is read with a 1 MiB cap.
 */
#include "plugins/flags.h"

#include "base/files.h"
#include "base/json.h"

namespace tarvel::plugins {

namespace {
// Flag files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxFlagsFile = 1 << 20;
}  // namespace

void jsonFields(base::JsonRecord& r, Flags& f) {
  r.Name("plugins.Flags")
      .Field("pluginPlatform", f.PluginPlatform)
      .Field("pluginStore", f.PluginStore)
      .Field("localPluginDevelopment", f.LocalPluginDevelopment)
      .Field("experimentalPluginActions", f.ExperimentalPluginActions)
      .Field("openWrtWriteActions", f.OpenWrtWriteActions)
      .Field("communityPlugins", f.CommunityPlugins);
}

Flags LoadFlags(const std::string& path) {
  Flags flags;
  if (!path.empty()) {
    if (auto bytes = base::ReadFileLimited(path, kMaxFlagsFile); bytes.ok()) {
      // Decoding goes into a separate Flags that starts at the defaults and is copied over only on
      // success, so a failed decode leaves no partial values.
      Flags read;
      if (base::DecodeJson(*bytes, read, {.strict = false, .first_value_only = false}).ok()) flags = read;
    }
  }
  // Forced off after reading, whatever the file held.
  flags.OpenWrtWriteActions = false;
  return flags;
}

}  // namespace tarvel::plugins
