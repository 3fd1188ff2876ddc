// The three refusals of the developer store. Callers tell them apart with Is(code), which
// also matches an error that wraps one: a refusal with detail reads "invalid input: the
// address must look like ..." and still answers true to Is(kInvalidInput).
#pragma once

#include <string_view>

#include "base/result.h"

namespace tarvel::devapi {

inline constexpr std::string_view kNotFound = "devapi_not_found";          // "not found"
inline constexpr std::string_view kLimitReached = "devapi_limit_reached";  // "limit reached"
inline constexpr std::string_view kInvalidInput = "devapi_invalid_input";  // "invalid input"

base::Error ErrNotFound();
base::Error ErrLimitReached();
base::Error ErrInvalidInput();
// "invalid input: " + detail, matching kInvalidInput.
base::Error ErrInvalidInput(std::string_view detail);

}  // namespace tarvel::devapi
