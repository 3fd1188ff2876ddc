// A habit made into a Home Assistant automation: the automation config and its one-line
// sentence in the person's language (Chinese, English, Japanese, Korean by
// base::LangIndex). Pure: the hub's proposal route holds the result for confirmation.
//
// Errors: "this habit cannot become an automation" (a domain and state without a
// service, or a follow habit without trigger or trigger state), "bad time %q",
// "bad sun event %q", "unknown habit kind %q".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "habit/suggestion.h"

namespace tarvel::habit {

struct HabitAutomation {
  base::Json Config;
  std::string Sentence;
};

base::Result<HabitAutomation> habitAutomation(std::string_view lang, const Suggestion& s);

// When, relative to the sun event, in Chinese, English, Japanese and Korean.
std::array<std::string, 4> sunWhen(std::string_view event, int offset);

// A signed offset in Home Assistant's form: -00:15:00, +01:30:00, +00:00:00.
std::string sunOffset(int minutes);

}  // namespace tarvel::habit
