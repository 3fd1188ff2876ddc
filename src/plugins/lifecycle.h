// The rules of the plugin lifecycle that update, rollback, uninstall and start-all share,
// as plain functions: the version order that decides what "newer" means, what a new
// version changes in the permissions (shown to the owner before an update and checked by
// it), the permissions a record keeps across an update, the report of an uninstall, and
// the startup classes in which start-all starts the installed plugins.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plugins/manifest.h"

namespace tarvel::plugins {

// How version text a compares with b in the version order (major, minor and patch as
// numbers; a release above its pre-releases; pre-releases by their bytes); none when
// either is not a version.
std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b);

// What a new manifest changes in the permissions of the old one. Every list is written,
// [] when empty.
struct PermissionDiff {
  // Required by the new manifest and not by the old one (optional there or absent), in
  // the new manifest's order.
  std::vector<std::string> AddedRequired;
  // Optional in the new manifest and not declared at all by the old one.
  std::vector<std::string> AddedOptional;
  // Declared by the old manifest (required first, then optional) and nowhere in the new.
  std::vector<std::string> Removed;

  friend bool operator==(const PermissionDiff&, const PermissionDiff&) = default;
};
void jsonFields(base::JsonRecord& r, PermissionDiff& x);

PermissionDiff DiffPermissions(const Manifest& old, const Manifest& next);

// The granted list of a record updated to the manifest next: the old granted permissions
// followed by the newly required ones, keeping only those next declares, each once.
std::vector<std::string> carriedGrants(const std::vector<std::string>& granted,
                                       const std::vector<std::string>& addedRequired, const Manifest& next);

// What an uninstall removed.
struct UninstallReport {
  std::string ID;
  std::int64_t DataKeys = 0;   // keys of the private store before removal
  std::int64_t DataBytes = 0;  // its size before removal
  std::int64_t Settings = 0;   // setting values the record held
  std::int64_t Secrets = 0;    // secret settings that had a value
  std::vector<std::string> Automations;  // ids the hub's uninstall hook switched off
  bool DataDeleted = false;

  friend bool operator==(const UninstallReport&, const UninstallReport&) = default;
};
void jsonFields(base::JsonRecord& r, UninstallReport& x);

// Startup classes, in start order.
inline constexpr int kStartCritical = 0;
inline constexpr int kStartInteractive = 1;
inline constexpr int kStartBackground = 2;
inline constexpr int kStartLow = 3;

// The class of a manifest's runtime.startup; a missing or unknown one is interactive.
int startupClass(std::string_view startup);

// The class of every plugin of order (dependencies first): its own, made earlier where a
// plugin of the list that depends on it starts earlier, so that no dependency starts in
// a later class than a plugin that needs it. Dependencies outside manifests are ignored.
std::map<std::string, int> startupClasses(const std::vector<std::string>& order,
                                          const std::map<std::string, Manifest>& manifests);

}  // namespace tarvel::plugins
