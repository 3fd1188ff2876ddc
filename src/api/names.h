// The display helpers the family's routes share: the language index of a tag and an
// entity's display name.
#pragma once

#include <string>
#include <string_view>

#include "base/lang.h"
#include "ha/records.h"

namespace tarvel::api {

// 0 for an empty tag or Chinese, 2 Japanese, 3 Korean, 1 anything else (base::LangIndex).
inline int langIndex(std::string_view tag) { return base::LangIndex(tag); }

// The state's "friendly_name" when it is a non-empty text, else the entity id; every
// " * " shown as " · ".
std::string stateName(const ha::State& st);

}  // namespace tarvel::api
