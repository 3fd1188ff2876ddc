// The rules of the owner's automation, scene and script editor that hold without a hub:
// new config ids, the checks of a configuration before it is written, the keys of new
// scripts and what a scene keeps of an entity's current state. The routes that use them
// are in api/routes_editor.cc; the editor drafts, the run traces and the assistant's
// tools use them too.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::editor {

// The longest name of an automation, scene or script, in code points.
inline constexpr std::size_t kMaxName = 100;
// The longest script key the hub makes from a name, before "tarvel_" or a suffix.
inline constexpr std::size_t kMaxKey = 40;

// A new config id for an automation or scene: now's Unix milliseconds in decimal.
std::string newConfigID(base::Time now);

// Whether v is a name of 1 to kMaxName code points (counted untrimmed) that is not blank.
bool goodName(const base::Json* v);

// The first problem of an automation configuration as a message for people; "" when it
// passes: a name, then (unless it uses a blueprint) a trigger list and an action list,
// each under its plural or singular key (an object counts as a list of one).
std::string checkAutomation(const base::Json& config);

// The first problem of a script configuration; "" when it passes: a name, then a
// sequence of at least one step.
std::string checkScript(const base::Json& config);

// The key of a new script named name: lower-cased, runs of anything but a-z, 0-9 and "_"
// made one "_", "_" trimmed, cut to kMaxKey characters, "tarvel_" before an empty or
// digit-led key and one trailing "_" dropped. A key that taken says is in use gets "_"
// and six hexadecimal digits of secure randomness, without a second test.
std::string scriptKey(std::string_view name, const std::function<bool(const std::string&)>& taken);

// What a scene keeps of an entity in this state: {"state"} and the attributes its domain
// keeps (for a light that is on, its colour in its colour mode); none for a domain that
// no scene holds or an entity that is "unavailable" or "unknown".
std::optional<base::Json> captureEntity(std::string_view entityID, std::string_view state,
                                        const base::Json& attributes);

}  // namespace tarvel::editor
