// The home's people as Home Assistant links them to its users: the `person.` states
// whose `user_id` attribute names a user.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ha/records.h"

namespace tarvel::editor {

// Home Assistant user id to the person's name (friendly name, else the entity id), for
// every `person.` state among states with a non-empty text `user_id`.
std::map<std::string, std::string> PeopleByUser(const std::vector<ha::State>& states);

}  // namespace tarvel::editor
