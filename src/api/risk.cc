/*
 * Rates an action "high", "medium" or "low" from the device type and the action name, both
 * compared without case. The rules are tried in order and the first match decides, so unlock is
 * high on any type.
 */
#include "api/risk.h"

#include <cctype>

namespace tarvel::api {

namespace {

// Equal when the lengths match and every byte matches after tolower; the cast to unsigned char
// keeps tolower defined for bytes above 127.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string aiRisk(const model::Device& device, std::string_view action) {
  const std::string& t = device.Type;
  bool lock = same(t, "lock");
  if (same(action, "unlock")) return "high";
  if (same(action, "open") && (same(t, "garageDoor") || lock)) return "high";
  if (same(t, "securitySystem")) return "high";
  if (lock && !same(action, "lock")) return "high";
  // Every way of moving a garage door but closing it can open it.
  if (same(t, "garageDoor") && !same(action, "close")) return "high";
  if ((same(action, "turnOff") || same(action, "toggle")) && (same(t, "switch") || same(t, "outlet") || same(t, "plug")))
    return "medium";
  return "low";
}

}  // namespace tarvel::api
