// Text: a display text in several languages, keyed by language code ("en", "zh"), with
// English as the reference language. In(lang) picks the entry to show.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvel::plugins {

struct Text {
  std::map<std::string, std::string> entries;  // language code to UTF-8 text

  // The entry of lang if non-empty; else the "en" entry if non-empty; else the entry of
  // any language present (possibly empty); else "".
  std::string In(std::string_view lang) const;

  // True when an entry for lang is present (even an empty one).
  bool Has(std::string_view lang) const { return entries.find(std::string(lang)) != entries.end(); }
  bool empty() const { return entries.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
};

// The text in double quotes with backslash escapes, as messages quote names and values.
std::string quote(std::string_view s);

}  // namespace tarvel::plugins
