// Drafts of automation, scene and script configurations written by the language model:
// the picture of the home the model is given, the two messages, the reading of its
// answer and the refusal of drafts that would unlock, disarm or open a garage door. The
// route (api/routes_draft.cc) builds the picture from the home and calls the model.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::editor {

// The most entities the home picture holds, the longest request in characters and the
// longest current configuration sent along, in bytes.
inline constexpr std::size_t kDraftEntities = 400;
inline constexpr std::size_t kDraftText = 500;
inline constexpr std::size_t kDraftCurrent = 20000;

struct DraftEntity {
  std::string id;
  std::string name;
  std::string room;    // the device's room name
  std::string states;  // the hvac_modes list as JSON text
  std::string now;     // scene drafts: the current state (and brightness)
};
void jsonFields(base::JsonRecord& r, DraftEntity& e);

struct DraftContext {
  std::vector<DraftEntity> entities;
  std::vector<std::string> people;   // "person.x (Name)"
  std::vector<std::string> scenes;
  std::vector<std::string> scripts;
  std::vector<std::string> notify;   // "notify.<service>"
  std::vector<std::string> helpers;  // input_boolean entities, as people
  std::string timezone;
};
void jsonFields(base::JsonRecord& r, DraftContext& c);

// "<entity id> (<friendly name>)", the name empty when the state has none.
std::string namedEntity(const std::string& entityID, const base::Json& attributes);

// The system message for kind ("automation", "scene" or "script"); editing appends the
// paragraph on changing the configuration sent along.
std::string draftSystemPrompt(std::string_view kind, bool editing);

// "Home: <home>\n\n", then "Current configuration:\n<current>\n\n" when current is not
// empty, then "Request: <text>".
std::string draftUserMessage(std::string_view home, std::string_view current, std::string_view text);

// The configuration in the model's answer, without its "id"; the error's message is the
// reason to show when there is none (the model's own refusal included).
base::Result<base::Json> parseDraft(std::string_view answer);

// The first problem of a scene draft; "" when it passes.
std::string checkSceneDraft(const base::Json& config);

// What the draft's entities are to the safety check: the entity's device_class attribute
// ("" when unknown).
using DeviceClassFn = std::function<std::string(const std::string& entityID)>;

// The reason a draft is refused for safety, "" when it passes: a lock set in a scene to
// any state but "locked", an alarm set to "disarmed", an action that unlocks or opens a
// lock (also homeassistant.turn_on, turn_off or toggle on a lock) or disarms an alarm,
// and an action that opens a garage door or gate (a cover whose device_class is garage
// or gate, or whose id says garage) anywhere in the draft.
std::string unsafeDraft(const base::Json& draft, const DeviceClassFn& deviceClass);

}  // namespace tarvel::editor
