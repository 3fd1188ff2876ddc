// What other route families share with the family members routes (routes_members.cc).
#pragma once

#include "base/http.h"
#include "base/result.h"

namespace tarvel::api {

// The reply of a refused member change (auth/members.h codes): 400 "bad_name",
// "weak_password" or "bad_access", 409 "name_taken" or "unsupported", 404 "not_found",
// anything else 500 "internal"; the message is always the error's own.
void memberError(base::ResponseWriter& w, const base::Error& e);

}  // namespace tarvel::api
