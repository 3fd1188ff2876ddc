/*
 * Implements the out-of-line parts of the manifest header: the combined permission list, the text
 * and error value of a manifest refusal, a membership test, and the fixed vocabularies. Each
 * vocabulary is a function that returns a reference to a function-local static vector. The vector
 * is built on the first call and only read after that, so callers may keep the reference.
 */
#include "plugins/manifest.h"

#include <algorithm>

namespace tarvel::plugins {

std::vector<std::string> PermissionSet::All() const {
  // Copying Required first keeps the required permissions ahead of the optional ones; a name in
  // both lists appears twice.
  std::vector<std::string> all = Required;
  all.insert(all.end(), Optional.begin(), Optional.end());
  return all;
}

std::string ManifestError::Error() const {
  std::string text = "invalid manifest: ";
  for (size_t i = 0; i < Problems.size(); i++) {
    // The separator goes before every problem but the first: ["a","b"] gives "invalid manifest: a;
    // b", and an empty list gives "invalid manifest: " alone.
    if (i > 0) text += "; ";
    text += Problems[i];
  }
  return text;
}

base::Error ManifestError::ToError() const {
  return base::Error::Code("bad_manifest", Error());
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  // Linear scan with exact, case-sensitive comparison of each std::string against the string_view.
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The language initialises a function-local static exactly once, even when the first calls come
// from several threads at once.
#define TARVEL_VOCABULARY(fn, ...)                                  \
  const std::vector<std::string>& fn() {                            \
    static const std::vector<std::string> values = {__VA_ARGS__};   \
    return values;                                                  \
  }

// The argument order here is the fixed order each vocabulary is returned in.
TARVEL_VOCABULARY(RuntimeKinds, "declarative", "process", "wasm")
TARVEL_VOCABULARY(RuntimeTargets, "LOCAL_REQUIRED", "LOCAL_PREFERRED", "CLOUD_ALLOWED",
                  "CLIENT_ONLY")
TARVEL_VOCABULARY(StartupClasses, "critical", "interactive", "background", "low")
TARVEL_VOCABULARY(ProcessPlatforms, "linux-amd64", "linux-arm64", "darwin-arm64", "darwin-amd64")
TARVEL_VOCABULARY(StoreCategories, "official", "smart-rooms", "guardian-safety",
                  "home-intelligence", "spatial", "energy", "family", "maintenance", "network",
                  "data-sources", "utilities", "developer-tools")
TARVEL_VOCABULARY(ExtensionTypes, "integration", "capability", "world", "event", "automation",
                  "agent", "ui", "datasource", "report", "guardian", "network")
TARVEL_VOCABULARY(EventClasses, "occupancy", "door", "device", "environment", "automation",
                  "action", "mode", "safety", "network", "plugin")
TARVEL_VOCABULARY(DeviceCapabilities, "power", "brightness", "color", "colorTemperature",
                  "temperature", "humidity", "presence", "motion", "illuminance", "fanSpeed",
                  "oscillation", "openClose", "position", "mediaPlayback", "volume", "energy",
                  "powerConsumption", "battery", "signalStrength", "door", "window", "climate",
                  "lock", "leak", "smoke")
TARVEL_VOCABULARY(DataCategories, "home_metadata", "external_context", "household_state",
                  "energy", "presence", "history", "network", "family", "camera")
TARVEL_VOCABULARY(SettingTypes, "boolean", "number", "string", "enum", "duration", "room",
                  "device", "entity", "secret", "host")
TARVEL_VOCABULARY(ViewPlacements, "plugin", "room", "device", "dashboard")
TARVEL_VOCABULARY(InternetUses, "none", "optional", "required")
TARVEL_VOCABULARY(StorageBackups, "include", "exclude")
TARVEL_VOCABULARY(StorageOnUninstall, "delete", "ask")

#undef TARVEL_VOCABULARY

}  // namespace tarvel::plugins
