#include "plugins/text.h"

namespace tarvel::plugins {

std::string Text::In(std::string_view lang) const {
  if (auto it = entries.find(std::string(lang)); it != entries.end() && !it->second.empty())
    return it->second;
  if (auto it = entries.find("en"); it != entries.end() && !it->second.empty()) return it->second;
  if (!entries.empty()) return entries.begin()->second;
  return "";
}

// A Text is a map of texts under its own type name, not a record, so its pair is by hand.
base::Status fromJson(const base::Json& j, Text& t, base::JsonDecoder& d) {
  if (d.mode() != base::JsonDecoder::Mode::kBind) return d.Name("plugins.Text");
  if (j.is_null()) {
    t.entries.clear();
    return base::Ok();
  }
  if (!j.is_object()) return d.WrongKind(base::JsonKindName(j.kind()), "plugins.Text");
  return fromJson(j, t.entries, d);
}

void toJson(const Text& t, base::JsonWriter& w) { base::toJson(t.entries, w); }

}  // namespace tarvel::plugins
