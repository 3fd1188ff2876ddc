// Export of a spatial rule as a Home Assistant automation, so that an owner can preview
// it or copy it into Home Assistant. The export names today's entities: room and object
// targets become the entities they resolve to now, and room-level notions (occupancy,
// emptiness) become the room's raw sensors, each approximation reported as a warning.
// What Home Assistant cannot express (plugin conditions and actions, actions without a
// service mapping, rooms without the needed sensors) fails with a sentence saying why.
//
// The document uses Home Assistant's configuration format (plural "triggers",
// "conditions", "actions"); it is a plain JSON object meant to be written as a generic
// value (JsonStyle::kGeneric), so its keys come out in ascending order and its numbers as
// the shortest float texts (26, not 26.0). Nothing is stored anywhere.
//
// Pure functions of the rule and the home's readers; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "live/spatial_auto.h"

namespace tarvel::live {

inline constexpr const char kHAFirstWarning[] =
    "a Home Assistant copy names today's entities; Tarvel's own runtime follows device replacements, this copy "
    "does not";

struct HAExport {
  std::optional<base::Json> Document;  // absent when the rule cannot be exported
  std::vector<std::string> Warnings;   // gathered so far, also on an error
  base::Status Status;                 // the first problem, in trigger, condition, action order
};

// The rule as a Home Assistant automation. A rule that fails Validate gives its
// validation error unchanged.
HAExport CompileHA(const RuleHome& home, const SpatialRule& rule);

// The Home Assistant service ("domain.service") of a device action on an entity and its
// service data (none when the service takes none). Errors: "%s is missing its parameter"
// for a known action without a readable parameter; "%s cannot be compiled to Home
// Assistant yet" for any other action.
struct HAService {
  std::string Service;
  std::optional<base::Json> Data;
};
base::Result<HAService> haService(std::string_view entityID, std::string_view action,
                                  const std::map<std::string, base::Json>& params);

}  // namespace tarvel::live
