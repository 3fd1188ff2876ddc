/*
 * Text helpers for the model: thin wrappers over base, plus printedForm, which renders any JSON
 * value as text by recursing through arrays, joined with listText, and objects.
 */
#include "model/text.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::model {

std::string lower(std::string_view s) { return base::ToLower(s); }

std::string withoutSpace(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    // Decoding rune by rune copies multi-byte characters whole and drops only the runes
    // base::IsSpace reports.
    base::DecodedRune r = base::DecodeRune(s);
    if (!base::IsSpace(r.rune)) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string formatG(double v) { return base::FormatG(v); }

std::string printedForm(const ha::Json& v) {
  switch (v.kind()) {
    case base::JsonKind::kNull:
      return "<nil>";
    case base::JsonKind::kBool:
      return v.bool_value() ? "true" : "false";
    case base::JsonKind::kNumber:
      // Numbers go through FormatG, so 1000000 prints as "1e+06".
      return base::FormatG(v.Double().value_or(0));
    case base::JsonKind::kString:
      return v.string_value();
    case base::JsonKind::kArray: {
      std::vector<std::string> items;
      for (const ha::Json& e : v.items()) items.push_back(printedForm(e));
      return listText(items);
    }
    case base::JsonKind::kObject: {
      // A map prints with its keys in ascending order; the last of duplicate keys wins.
      std::map<std::string, std::string> items;
      for (const base::JsonMember& m : v.members()) items[m.key] = printedForm(m.value);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
  }
  return "";
}

// Items are joined by single spaces inside brackets: {"1","2"} gives "[1 2]" and an empty list
// gives "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

std::string quoted(std::string_view s) { return base::Quote(s); }

}  // namespace tarvel::model
