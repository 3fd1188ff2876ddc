// Automation templates: a file under automations/ holding a room-level rule whose texts
// may hold placeholders ("{{room}}") and the slots a person fills in. Fill turns a
// template and values into a spatial rule owned by the plugin; Validate fills it with
// sample values and checks the rule that comes out.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "live/spatial_rule.h"
#include "plugins/manifest.h"

namespace tarvel::plugins {

struct Template {
  std::string ID;
  Text Name;
  Text Description;
  std::vector<Setting> Slots;  // a slot's key is its placeholder name
  Requirements Requires;
  base::Json Rule;  // a spatial rule as JSON, with placeholders in its texts

  // The first problem of the template for the plugin pluginID, or OK.
  base::Status Validate(std::string_view pluginID) const;
  // The rule made from values (slot key to value), with an id ending in suffix and
  // owned by pluginID; or "the filled template is not a rule: ..." when the result does
  // not read as a rule. The rule is not validated.
  base::Result<live::SpatialRule> Fill(const std::map<std::string, base::Json>& values,
                                       std::string_view suffix, std::string_view pluginID) const;
};

void jsonFields(base::JsonRecord& r, Template& t);

// v with every placeholder whose name is among values replaced: a text that is exactly
// one placeholder becomes the value itself (a number stays a number); other texts get
// the value's plain text in its place. Member names are not filled.
base::Json fill(const base::Json& v, const std::map<std::string, base::Json>& values);

// The templates of a package, in manifest order: each must be a file under automations/
// ("template %s is missing (templates live under automations/)"), decode and pass
// Validate for the manifest's id ("template %s: %v"). Errors have the code
// "bad_manifest".
base::Status checkTemplateFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files);

}  // namespace tarvel::plugins
