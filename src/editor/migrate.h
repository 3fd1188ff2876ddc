// Rules written in plain language made automation configurations without a model: a
// small grammar of Chinese and English phrases finds one trigger (a device changing
// state, sunrise or sunset with an offset, or a time of day on weekdays or weekends) and
// splits the rest of the line into actions on devices found by name. The route
// (api/routes_migrate.cc) brings the home's devices.
//
// Thread-safe: nothing here keeps state; the patterns are compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarvel::editor {

// One device a phrase can name: its name, its first backing entity and that entity's domain.
struct NameTarget {
  std::string Name;
  std::string Entity;
  std::string Domain;
};

// Sorts targets by the length of their names in characters, longest first, so that a
// longer name wins over a shorter one it contains.
void sortTargets(std::vector<NameTarget>& targets);

// The first target, in order, whose non-empty name occurs in text, both in lower case.
const NameTarget* findTarget(std::string_view text, const std::vector<NameTarget>& targets);

// The actions of a text: split at commas, semicolons and words for "and" and "then",
// a piece without a verb word borrowing the verb of the piece before.
std::vector<base::Json> actionsOf(std::string_view text, const std::vector<NameTarget>& targets);

// "+HH:MM:00" or "-HH:MM:00" of a sun offset in minutes.
std::string sunOffset(int minutes);

// The automation configuration of one trimmed line, or none when no pattern yields one.
std::optional<base::Json> parseAutomation(std::string_view line, const std::vector<NameTarget>& targets);

}  // namespace tarvel::editor
