// The display helpers the family's routes share: the language index of a tag, an
// entity's display name and its area.
#pragma once

#include <string>
#include <string_view>

#include "base/lang.h"
#include "ha/records.h"

namespace tarvel::store {
class Store;
}

namespace tarvel::api {

// 0 for an empty tag or Chinese, 2 Japanese, 3 Korean, 1 anything else (base::LangIndex).
inline int langIndex(std::string_view tag) { return base::LangIndex(tag); }

// The state's "friendly_name" when it is a non-empty text, else the entity id; every
// " * " shown as " · ".
std::string stateName(const ha::State& st);

// The Home Assistant area of an entity: its own when set, else its device's; "" when
// neither is known.
std::string entityRoom(const store::Store& home, std::string_view entityID);

}  // namespace tarvel::api
