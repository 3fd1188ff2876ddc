/*
 * Builds catalog entities from an entity's state and attributes, along with the JSON shapes of
 * catalog entities and devices. Whether a state is numeric comes from parsesAsFloat. It accepts
 * the special values directly; otherwise numberForm rewrites the text into a form strtod reads,
 * and any value that overflows to infinity is rejected.
 */
#include "editor/catalog.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace tarvel::editor {

void jsonFields(base::JsonRecord& r, CatalogEntity& e) {
  r.Name("editor.CatalogEntity")
      .Field("id", e.id)
      .Field("name", e.name)
      .Field("domain", e.domain)
      .Field("deviceClass", e.deviceClass, base::kJsonOmitEmpty)
      .Field("unit", e.unit, base::kJsonOmitEmpty)
      .Field("numeric", e.numeric, base::kJsonOmitEmpty)
      .Field("state", e.state)
      .Field("options", e.options, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, CatalogDevice& d) {
  r.Name("editor.CatalogDevice")
      .Field("id", d.id)
      .Field("name", d.name)
      .Field("room", d.room, base::kJsonOmitEmpty)
      .Field("type", d.type)
      .Field("entities", d.entities);
}

namespace {

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The special values: an optional sign before "inf" or "infinity", or "nan" alone.
bool special(std::string_view s) {
  std::string lower = base::ToLower(s);
  if (lower == "nan") return true;
  // The sign is stripped only after the "nan" check, so "-nan" and "+nan" are not special.
  if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) lower.erase(0, 1);
  return lower == "inf" || lower == "infinity";
}

// The number's form, with the underscores that may stand between the digits of a
// hexadecimal number (or after its prefix) taken out; "" when it has no valid form.
std::string numberForm(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    out += "0x";
    i += 2;
  }
  bool digits = false, dot = false, exponent = false;
  char last = hex ? 'x' : 0;  // what stood before an underscore
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      // An underscore is allowed only in a hexadecimal mantissa, after a hex digit or the prefix
      // and before a hex digit, and it is dropped from out. So "0x_1p0" becomes "0x1p0", while
      // "1_000" and "0x1__2p0" give "".
      if (!hex || !(isDigit(last, true) || last == 'x') || i + 1 >= s.size() || !isDigit(s[i + 1], true)) return "";
      last = c;
      continue;
    }
    last = c;
    if (isDigit(c, hex)) {
      digits = true;
      out += c;
    } else if (c == '.' && !dot) {
      dot = true;
      out += c;
    } else if ((hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E')) && digits) {
      exponent = true;
      out += c;
      i++;
      break;
    } else {
      return "";
    }
  }
  if (!digits) return "";
  if (exponent) {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    // An exponent with no digits after it, or after its sign, is rejected: "1e" and "1e+" both
    // give "".
    if (i >= s.size()) return "";
    for (; i < s.size(); i++) {
      // In a hexadecimal number's exponent, an underscore between two decimal digits is skipped.
      if (s[i] == '_' && hex && i > 0 && isDigit(s[i - 1], false) && i + 1 < s.size() && isDigit(s[i + 1], false))
        continue;
      if (!isDigit(s[i], false)) return "";
      out += s[i];
    }
  } else if (hex) {
    return "";  // a hexadecimal mantissa needs a "p" exponent
  }
  return out;
}

}  // namespace

bool parsesAsFloat(std::string_view text) {
  if (special(text)) return true;
  const std::string form = numberForm(text);
  if (form.empty()) return false;
  errno = 0;
  const double v = std::strtod(form.c_str(), nullptr);
  // A decimal overflow such as "1e400" comes back as infinity and fails here.
  return !std::isinf(v);
}

CatalogEntity catalogEntity(const std::string& entityID, const std::string& state, const base::Json& attributes) {
  CatalogEntity e;
  e.id = entityID;
  // With no dot, find gives npos and substr keeps the whole id as the domain.
  e.domain = entityID.substr(0, entityID.find('.'));
  const base::Json* name = attributes.Find("friendly_name");
  // A missing, non-string or empty friendly_name falls back to the entity id.
  e.name = name != nullptr && name->is_string() && !name->string_value().empty() ? name->string_value() : entityID;
  e.deviceClass = attributes["device_class"].string_value();
  e.unit = attributes["unit_of_measurement"].string_value();
  e.state = state;
  // Only these four domains can be numeric, so a light whose state is "1" is not.
  e.numeric = (e.domain == "sensor" || e.domain == "input_number" || e.domain == "number" || e.domain == "counter") &&
              parsesAsFloat(state);
  // Options from both keys are appended in this order, and items that are not strings are skipped.
  for (std::string_view key : {"options", "hvac_modes"}) {
    const base::Json* list = attributes.Find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const base::Json& o : list->items())
      if (o.is_string()) e.options.push_back(o.string_value());
  }
  return e;
}

}  // namespace tarvel::editor
