// Checking an add-on's options against its schema, in the schema language of Home
// Assistant add-ons: a map from option name to a type text such as "port", "str(1,20)?",
// "list(debug|info)" or "match(^[a-z]+$)", a nested map, or a list whose first element
// every option element must pass.
//
// The check stops at the first mismatch and names it with the option's full name
// ("ports.web", "users[1].age") followed by a fixed ending (" is out of range").
// Schema keys are walked in sorted order, so the message for a given pair is always the
// same one. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::apps {

// Empty when options pass schema, else the message. A schema that is not an object
// accepts everything.
std::string CheckOptions(const base::Json& schema, const base::Json& options);

}  // namespace tarvel::apps
