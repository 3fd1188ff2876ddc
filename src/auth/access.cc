// Placeholder of the window checks until they land.
#include "auth/principal.h"

namespace tarvel::auth {

std::optional<int> hhmm(std::string_view) { return std::nullopt; }
bool Valid(const Hours&) { return true; }

}  // namespace tarvel::auth
