// A plugin's automation templates as the rest of the hub uses them: the templates of
// its running package, their listing with the rooms where they fit, and one template
// filled in, checked and stored as a spatial rule owned by the plugin (the store's
// template routes call it; the Plugin API's template operations are templateOps in
// plugin_ops_templates.cc).
//
// Templates are read from the package on every call; nothing is cached. Thread-safe:
// the rule store guards itself and nothing here takes a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "live/spatial_auto.h"
#include "plugins/manager.h"
#include "plugins/template.h"

namespace tarvel::api {

class Server;

// The templates the manifest lists, in its order; a path the package lacks, or a file
// that does not decode as a template, is skipped.
std::vector<plugins::Template> loadTemplates(const plugins::Session& session);

// One template as plugins and people see it listed.
struct TemplateEntry {
  std::string ID;
  plugins::Text Name;
  plugins::Text Description;
  std::vector<plugins::Setting> Slots;
  std::vector<std::string> Requires;  // the template's capabilities, else the manifest's
  std::vector<std::string> Optional;  // the template's optional ones (no fallback)
  base::Json Rooms;                   // the capability match; null while devices are not loaded
};
void jsonFields(base::JsonRecord& r, TemplateEntry& x);

std::vector<TemplateEntry> pluginTemplates(Server& s, const plugins::Session& session);

struct Instantiated {
  live::SpatialRule Rule;  // as stored
  live::Explanation Explanation;
};

// Fills the template (the last of that id) with the slot values (an object of slot key
// to value), checks and stores the rule, enabled as asked. Refusals are operation
// errors, checked in this order: not_found "no template %q"; unavailable "Tarvel
// automations are not running"; bad_request for a key that is no slot, a missing or
// bad slot value, an unknown room, a rule that does not fill, validate or pass the
// plugin condition and action checks; refused when the id is held by someone else's
// rule or the store refuses it. A refusal stores nothing.
base::Result<Instantiated> instantiateTemplate(Server& s, const plugins::Session& session,
                                               std::string_view templateID, const base::Json& slots, bool enable);

}  // namespace tarvel::api
