// The permission catalog: the one vocabulary of permission ids a plugin may ask for in its
// manifest, with the two-language label and explanation the owner reads before granting
// one, how sensitive it is, the class of household data it exposes, whether it lets the
// plugin change something, whether it may only be asked for as optional, and whether it is
// stable. Beside the catalog stand four fixed sets that narrow it: ids this build never
// grants, ids granted only while experimental plugin actions are on, ids closed to
// community plugins and ids reserved to official plugins. `tierAllows` applies the last two
// when a package is installed or updated.
//
// Everything here is constant data built on first use (at the latest by the first reader)
// and never changed afterwards; readers on any thread use it without a lock. Returned
// references and pointers stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/manifest.h"
#include "plugins/text.h"

namespace tarvel::plugins {

// One catalog row. When written as JSON the keys are label, explain, sensitivity, data
// (left out when empty), acts (left out when false), optionalOnly (left out when false)
// and stability, in that order.
struct PermissionDef {
  Text Label;                 // short name, "en" and "zh"
  Text Explain;               // what the permission gives, "en" and "zh"
  std::string Sensitivity;    // "low", "medium" or "high"
  std::string Data;           // data category it exposes; empty when none
  bool Acts = false;          // lets the plugin change something in the home or the hub
  bool OptionalOnly = false;  // may only be listed as optional
  std::string Stability;      // "stable" or "experimental"; descriptive only
};

// Writes the row with the keys above; Text members as objects of language codes.
void jsonFields(base::JsonRecord& r, PermissionDef& def);

// A row together with its id, as the catalog lists it.
struct Permission {
  std::string ID;
  PermissionDef Def;
};

// The catalog: lookup by id, and the rows in catalog order.
class PermissionCatalog {
 public:
  explicit PermissionCatalog(std::vector<Permission> rows);

  // The row of an id, or nullptr when the id is unknown. Ids are compared exactly.
  const PermissionDef* Find(std::string_view id) const;
  bool Contains(std::string_view id) const { return Find(id) != nullptr; }
  // The position of an id in Rows(), or none when the id is unknown.
  std::optional<std::size_t> Position(std::string_view id) const;
  std::size_t size() const { return rows_.size(); }
  const std::vector<Permission>& Rows() const { return rows_; }

 private:
  std::vector<Permission> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;  // keys view rows_[i].ID
};

// Permission id sets; `contains` takes a string_view.
using PermissionIds = std::set<std::string, std::less<>>;

// The 65 permissions.
const PermissionCatalog& permissionCatalog();

// Never given to plugins in this build: a plugin that requires one is incompatible, an
// optional one is never granted.
const PermissionIds& neverGrantedPermissions();
// Given only while the hub's experimentalPluginActions flag is on; consulted when
// permissions are granted and when compatibility is checked.
const PermissionIds& experimentalActionPermissions();
// A COMMUNITY package may not declare these, as required or as optional.
const PermissionIds& communityClosedPermissions();
// Only an OFFICIAL package may declare these; in the order the developer tool warns.
const std::vector<std::string>& officialOnlyPermissions();

// The trust-tier check run when a package is installed or updated. `tier` is the tier
// that signature verification gave the package ("OFFICIAL", "COMMUNITY",
// "LOCAL_DEVELOPMENT"), `required` and `optional` the manifest's permission lists and
// `runtimeKind` its runtime kind. Returns OK when the tier allows the package, else the
// first refusal as an error with code "permission_review" or "package". Ids that are not
// in the catalog pass (manifest validation refuses them).
base::Status tierAllows(std::string_view tier, std::span<const std::string> required,
                        std::span<const std::string> optional, std::string_view runtimeKind);
// The same check on a package's manifest and tier.
base::Status tierAllows(const Manifest& manifest, std::string_view tier);

}  // namespace tarvel::plugins
