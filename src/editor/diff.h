// What an edit of an automation changes, part by part, for the person who confirms it:
// the six sections (name, description, triggers, conditions, actions, mode) before and
// after, and one line naming any other top-level member that differs.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarvel::editor {

// The configuration's member key (also when null); else, for a key ending in "s", the
// member without that "s" (the older singular forms); else nullptr.
const base::Json* sectionOf(const base::Json& config, std::string_view key);

// "—" for nullptr or null, a text as it is, anything else as compact JSON with members
// in key order and <, >, & escaped.
std::string compactJSON(const base::Json* value);

// The change lines from old to new in the language of index lang (base::LangIndex):
// "label: before → after" per differing section in order, each side cut at 120 bytes;
// a new configuration without a mode keeps the old one and shows no mode line. Other
// top-level members that differ (the id aside) add one last line naming them.
std::vector<std::string> automationDiff(const base::Json& oldConfig, const base::Json& newConfig, int lang);

}  // namespace tarvel::editor
