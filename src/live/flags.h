// The live engine's feature flags, read once from "live_flags.json" in the data
// directory and fixed for the life of the engine. Every flag has a default that holds
// when the file or its key is absent; there is no route that writes them (the plugin lab
// writes the file itself before the hub starts).
#pragma once

#include <string>

namespace tarvel::base {
class JsonWriter;
}

namespace tarvel::live {

inline constexpr const char kFlagsFile[] = "live_flags.json";

struct Flags {
  bool LiveWorldV1 = true;             // "liveWorldV1": the live world as a whole
  bool UnifiedDeviceIdentity = true;   // "unifiedDeviceIdentity": aliasing of device identities
  bool WorldDeviceBinding = true;      // "worldDeviceBinding": world bindings
  bool UnifiedLiveState = true;        // "unifiedLiveState": room states view from the engine
  bool OccupancyBelief = true;         // "occupancyBelief": occupancy evaluation
  bool SemanticEvents = true;          // "semanticEvents": derivation and delivery of events
  bool PossibleShowerSession = false;  // "possibleShowerSession": the shower deriver
  bool SpatialAutomation = false;      // "spatialAutomation": spatial automations and their tick
  bool AgentWorldContext = true;       // "agentWorldContext": the assistant's world context
  bool ActionVerification = true;      // "actionVerification": verified device actions

  friend bool operator==(const Flags&, const Flags&) = default;
};

// The flags of the file at path. Never fails: an empty path, a file that cannot be read
// or is not valid JSON gives the defaults. In a JSON object, a key that names a flag
// (exactly, or else ignoring case) and holds true or false sets it; other keys and
// values of other kinds are ignored, and a later duplicate wins.
Flags LoadFlags(const std::string& path);

// The flags as one JSON object, keys in the order of the struct.
void toJson(const Flags& flags, base::JsonWriter& w);

}  // namespace tarvel::live
