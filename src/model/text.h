// Small text helpers of the model: lower-casing, white space, and the printed forms of
// values used in messages (a list as "[a b]", a quoted name, a number as %g prints it).
#pragma once

#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "ha/values.h"

namespace tarvel::model {

std::string lower(std::string_view s);
// s without any white space.
std::string withoutSpace(std::string_view s);
std::string trimSpace(std::string_view s);
bool contains(std::string_view s, std::string_view part);

// A JSON value in its default printed form: text as it is, numbers as %g (shortest),
// true/false, "<nil>" for null, lists as "[a b]" and objects as "map[k:v]".
std::string printedForm(const ha::Json& v);
// A number as %g writes it: 0, 100, -50, 12000, 0.35, 1e+06.
std::string formatG(double v);
// A list as its elements separated by single spaces inside square brackets.
std::string listText(const std::vector<std::string>& items);
// Text in double quotes with backslash escapes.
std::string quoted(std::string_view s);

}  // namespace tarvel::model
