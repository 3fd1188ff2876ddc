// The rules behind the assistant's integration first aid, kept apart from the hub so they
// can be checked on plain values: which entity ids an automation or script configuration
// refers to (configRefs) and a copy with some of them replaced (replaceRefs); the existing
// entity most likely meant by a missing id (suggestReplacement); device names that are
// factory codes (factoryName); the secret fields of a configuration-flow step
// (secretFields); and the playbook of known integration issues (knownIssues).
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tarvel::ai {

// The distinct entity ids the configuration refers to, in byte order. A text counts when
// it is one entity id of a known domain as a whole, or when it is a template or a
// comma-separated list naming some; texts under keys such as alias or action never count.
std::vector<std::string> configRefs(const base::Json& config);

// A copy of config with every reference to an old id of replace (pairs old, new) written
// as the new id, and the number of replacements made.
std::pair<base::Json, int> replaceRefs(const base::Json& config,
                                       const std::vector<std::pair<std::string, std::string>>& replace);

// A replacement candidate: one entity of Home Assistant's entity registry.
struct KnownEntity {
  std::string ID;
  std::string Name;  // friendly_name of its state, else the id
  std::string Platform;
  std::string DeviceID;
};

struct Suggestion {
  std::string id;   // "" when no candidate is likely enough
  std::string why;
};
// The candidate (in registry order) most likely meant by the missing entity id.
Suggestion suggestReplacement(std::string_view missing, const std::vector<KnownEntity>& candidates);

// Whether a device name holds a factory code as a whole word ("lumi.sensor_ht.v1",
// "0x00158d0001a2b3c4", a long hexadecimal word).
bool factoryName(std::string_view name);

// The names of the secret ("password") fields of a flow step, those of its sections
// included, in list order.
std::vector<std::string> secretFields(const base::Json& step);

// One known issue of an integration and the fix to use.
struct Playbook {
  std::string ID;
  std::string Problem;
  std::string Fix;
};
base::Json playbookJSON(const std::vector<Playbook>& items);  // null when empty

struct IssueCounts {
  int userDisabled = 0;
  int restored = 0;
  int unavailable = 0;
  int total = 0;
};
// The known issues of the domain, in playbook order, from its entries' states (in entry
// order), its kept log lines and the entity counts.
std::vector<Playbook> knownIssues(std::string_view domain, const std::vector<std::string>& entryStates,
                                  const std::vector<std::string>& logLines, const IssueCounts& n);

}  // namespace tarvel::ai
