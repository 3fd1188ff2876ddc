// The name rule of rooms and of everything named beside them (floors, labels, users):
// the words of a text joined with single blanks, 1 to 60 characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::rooms {

inline constexpr std::size_t kNameMax = 60;  // code points

// The text's words (split at any white space) joined with single blanks; none when the
// result is empty or longer than 60 code points.
std::optional<std::string> CleanName(std::string_view text);

}  // namespace tarvel::rooms
