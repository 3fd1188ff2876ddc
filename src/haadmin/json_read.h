// Reading Home Assistant's loosely typed replies: a member that may be missing, and a
// text that may be of another kind.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::haadmin {

// The member key of obj; null when obj is no object or has no such member.
inline const base::Json& Member(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  const base::Json* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v != nullptr ? *v : kNull;
}

// The text of v; "" when v is not a string.
inline std::string TextOf(const base::Json& v) { return v.is_string() ? v.string_value() : ""; }

}  // namespace tarvel::haadmin
