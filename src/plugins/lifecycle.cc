/*
 * Compares plugin versions and works out how permissions change between an installed manifest and
 * its next one. It also decides which grants carry over, names the JSON fields of the diff and the
 * uninstall report, and gives each plugin a startup class, handing a dependent's class down to
 * what it depends on.
 */
#include "plugins/lifecycle.h"

#include <algorithm>

#include "plugins/version.h"

namespace tarvel::plugins {

namespace {

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool declares(const Manifest& m, std::string_view perm) {
  return has(m.Permissions.Required, perm) || has(m.Permissions.Optional, perm);
}

}  // namespace

std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  // An unparsable version gives nullopt rather than an order, so it is never mistaken for an equal
  // one.
  if (!va.ok() || !vb.ok()) return std::nullopt;
  return *va <=> *vb;
}

void jsonFields(base::JsonRecord& r, PermissionDiff& x) {
  r.Name("plugins.PermissionDiff")
      .Field("addedRequired", x.AddedRequired)
      .Field("addedOptional", x.AddedOptional)
      .Field("removed", x.Removed);
}

// A permission is added as required when next requires it and old did not require it, so one
// promoted from optional counts. It is added as optional only when old declared it nowhere. Each
// list skips duplicates, and a permission demoted from required to optional appears in none of
// them. Example: old requires a and offers b, next requires b and offers c: addedRequired [b],
// addedOptional [c], removed [a].
PermissionDiff DiffPermissions(const Manifest& old, const Manifest& next) {
  PermissionDiff d;
  for (const std::string& p : next.Permissions.Required)
    if (!has(old.Permissions.Required, p) && !has(d.AddedRequired, p)) d.AddedRequired.push_back(p);
  for (const std::string& p : next.Permissions.Optional)
    if (!declares(old, p) && !has(d.AddedOptional, p)) d.AddedOptional.push_back(p);
  for (const std::string& p : old.Permissions.All())
    if (!declares(next, p) && !has(d.Removed, p)) d.Removed.push_back(p);
  return d;
}

std::vector<std::string> carriedGrants(const std::vector<std::string>& granted,
                                       const std::vector<std::string>& addedRequired, const Manifest& next) {
  std::vector<std::string> out;
  // Keeps the grants held so far, then the newly required permissions, in that order and once
  // each, dropping any the next manifest no longer declares.
  auto keep = [&](const std::vector<std::string>& list) {
    for (const std::string& p : list)
      if (declares(next, p) && !has(out, p)) out.push_back(p);
  };
  keep(granted);
  keep(addedRequired);
  return out;
}

void jsonFields(base::JsonRecord& r, UninstallReport& x) {
  r.Name("plugins.UninstallReport")
      .Field("id", x.ID)
      .Field("dataKeys", x.DataKeys)
      .Field("dataBytes", x.DataBytes)
      .Field("settings", x.Settings)
      .Field("secrets", x.Secrets)
      .Field("automations", x.Automations)
      .Field("dataDeleted", x.DataDeleted);
}

int startupClass(std::string_view startup) {
  if (startup == "critical") return kStartCritical;
  if (startup == "background") return kStartBackground;
  if (startup == "low") return kStartLow;
  // Any other string, the empty one included, is the interactive class.
  return kStartInteractive;
}

std::map<std::string, int> startupClasses(const std::vector<std::string>& order,
                                          const std::map<std::string, Manifest>& manifests) {
  std::map<std::string, int> cls;
  for (const std::string& id : order) {
    auto m = manifests.find(id);
    cls[id] = startupClass(m == manifests.end() ? "" : m->second.Runtime.Startup);
  }
  // Dependents come after their dependencies, so walking backwards hands a class down
  // a whole chain.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto m = manifests.find(*it);
    if (m == manifests.end()) continue;
    for (const Dependency& dep : m->second.Dependencies) {
      auto d = cls.find(dep.ID);
      // A dependency takes the dependent's class when the dependent's value is lower. Dependencies
      // not in order have no entry and are skipped. Example: order a, b, c with c requiring b and
      // b requiring a: visiting c lowers b to c's value, then visiting b lowers a.
      if (d != cls.end() && cls[*it] < d->second) d->second = cls[*it];
    }
  }
  return cls;
}

}  // namespace tarvel::plugins
