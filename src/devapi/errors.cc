/*
 * Builds the store's three refusals as coded errors: each carries its code constant and a fixed
 * message, and the detailed form appends the detail after "invalid input: ".
 */
#include "devapi/errors.h"

#include <string>

namespace tarvel::devapi {

base::Error ErrNotFound() { return base::Error::Code(std::string(kNotFound), "not found"); }
base::Error ErrLimitReached() { return base::Error::Code(std::string(kLimitReached), "limit reached"); }
base::Error ErrInvalidInput() { return base::Error::Code(std::string(kInvalidInput), "invalid input"); }
base::Error ErrInvalidInput(std::string_view detail) {
  return base::Error::Code(std::string(kInvalidInput), "invalid input: " + std::string(detail));
}

}  // namespace tarvel::devapi
