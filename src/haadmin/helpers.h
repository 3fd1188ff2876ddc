// Home Assistant's helpers (switches, numbers, choice lists, texts, dates and times,
// buttons, counters and timers) as the owner lists, creates, changes and operates them.
// Stored helpers live in Home Assistant's storage collections, one per domain; helpers
// written in its configuration files can be operated but not changed. These functions
// check the settings and map actions to services, so that a refused change sends nothing.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::haadmin {

// The helper domains, in their order.
inline constexpr std::array<std::string_view, 8> kHelperDomains = {
    "input_boolean", "input_number", "input_select", "input_text",
    "input_datetime", "input_button", "counter", "timer"};

// The helper domain of an entity id (the part before the first "."), or "" when it is none.
std::string_view HelperDomain(std::string_view entityID);

// One helper of the list.
struct Helper {
  std::string ID;
  std::string Domain;
  std::string Name;
  std::string State;
  bool Editable = false;
  base::Json Attributes = base::Json::Object();
};
void jsonFields(base::JsonRecord& r, Helper& h);

// The 16 helper attributes that the list passes on, from a state's attributes.
base::Json HelperAttributes(const base::Json& attributes);

// The ids (strings) of the items of a storage collection's list result.
std::set<std::string> StoredIDs(const base::Json& list);

// The checked settings of a create (creating) or change: the name, the domain's fields
// with a value that is neither null nor "", the timer duration and input_number and
// input_select rules. A fault fails with code "invalid_config" and its message.
base::Result<base::Json> HelperSettings(std::string_view domain, const std::map<std::string, base::Json>& body,
                                        bool creating);

// domain + "/update" for a stored helper: the unique id, the stored item's members but
// `id`, then the settings, which win.
base::Json HelperUpdate(std::string_view domain, std::string_view uniqueID, const base::Json& stored,
                        const base::Json& settings);

// The service an action on a helper calls, with its data (an empty object for none).
struct HelperCall {
  std::string service;
  base::Json data = base::Json::Object();
};
// None when the action does not fit the domain (actions are exact).
std::optional<HelperCall> HelperService(std::string_view domain, std::string_view action, const base::Json* value);

}  // namespace tarvel::haadmin
