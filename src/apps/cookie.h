// Keeping one cookie away from a request that is passed on to a component's or an
// add-on's own pages.
#pragma once

#include <string_view>

#include "base/http.h"

namespace tarvel::apps {

// Removes the cookie called name (exact, case-sensitive) from every Cookie header and
// merges what is left into one header, pieces joined by "; " in their order; no header
// remains when nothing is left.
void stripCookie(base::Headers& headers, std::string_view name);

}  // namespace tarvel::apps
