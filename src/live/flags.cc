#include "live/flags.h"

#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tarvel::live {
namespace {

struct FlagKey {
  std::string_view key;
  bool Flags::*field;
};

constexpr FlagKey kKeys[] = {
    {"liveWorldV1", &Flags::LiveWorldV1},
    {"unifiedDeviceIdentity", &Flags::UnifiedDeviceIdentity},
    {"worldDeviceBinding", &Flags::WorldDeviceBinding},
    {"unifiedLiveState", &Flags::UnifiedLiveState},
    {"occupancyBelief", &Flags::OccupancyBelief},
    {"semanticEvents", &Flags::SemanticEvents},
    {"possibleShowerSession", &Flags::PossibleShowerSession},
    {"spatialAutomation", &Flags::SpatialAutomation},
    {"agentWorldContext", &Flags::AgentWorldContext},
    {"actionVerification", &Flags::ActionVerification},
};

// The flag a member key names: the exact key first, else the first that matches
// without regard to case.
const FlagKey* findKey(std::string_view key) {
  for (const FlagKey& k : kKeys)
    if (k.key == key) return &k;
  for (const FlagKey& k : kKeys)
    if (base::EqualFold(k.key, key)) return &k;
  return nullptr;
}

// Flag files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxFlagsFile = 1 << 20;

}  // namespace

Flags LoadFlags(const std::string& path) {
  Flags flags;
  if (path.empty()) return flags;
  auto bytes = base::ReadFileLimited(path, kMaxFlagsFile);
  if (!bytes.ok()) return flags;
  // A document that does not parse as a whole sets nothing.
  auto doc = base::ParseJson(*bytes);
  if (!doc.ok() || !doc->is_object()) return flags;
  for (const base::JsonMember& m : doc->members()) {
    const FlagKey* k = findKey(m.key);
    if (k != nullptr && m.value.is_bool()) flags.*(k->field) = m.value.bool_value();
  }
  return flags;
}

// Written from the key table LoadFlags reads by, which skips a value that is not a bool
// rather than refusing the file, so the pair stays by hand.
void toJson(const Flags& flags, base::JsonWriter& w) {
  w.BeginObject();
  for (const FlagKey& k : kKeys) {
    w.Key(k.key);
    w.Bool(flags.*(k.field));
  }
  w.EndObject();
}

}  // namespace tarvel::live
