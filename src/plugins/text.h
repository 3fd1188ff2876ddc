// Text: a display text in several languages, keyed by language code ("en", "zh"), with
// English as the reference language. In(lang) picks the entry to show. In JSON a Text is
// an object of language codes and texts, written with its keys in byte order; a JSON
// string in its place is a decoding error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::plugins {

struct Text {
  std::map<std::string, std::string> entries;  // language code to UTF-8 text

  // The entry of lang if non-empty; else the "en" entry if non-empty; else the entry of
  // some language present (possibly empty); else "".
  std::string In(std::string_view lang) const;

  // True when an entry for lang is present (even an empty one).
  bool Has(std::string_view lang) const { return entries.find(std::string(lang)) != entries.end(); }
  bool empty() const { return entries.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
};

base::Status fromJson(const base::Json& j, Text& t, base::JsonDecoder& d);
void toJson(const Text& t, base::JsonWriter& w);
inline bool IsJsonEmpty(const Text& t) { return t.empty(); }

}  // namespace tarvel::plugins
