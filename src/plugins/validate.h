// Manifest validation: the rules a decoded manifest must pass before it is packed,
// opened, installed or run.
//
// Validate never stops at the first fault. It runs every rule group in a fixed order;
// each group adds one problem text per fault to the same Problems list, and at the end
// the list is sorted in byte order and returned as a ManifestError. The groups are the
// identity and runtime rules, permissions, events and network, settings (validate.cc),
// capabilities and files, views, commands and conditions, skills, storage, dependencies
// and conflicts, and the data disclosure (validate_features.cc), and uiExtensions
// (validate_uix.cc). A new group is one more function with the RuleGroup signature
// added to the list in validate.cc.
//
// Validate reads only constant tables (vocabularies, patterns, the permission catalog)
// and may change the manifest: an empty localization default becomes "en". Do not
// validate one manifest from two threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.h"

namespace tarvel::plugins {

// Applies every rule. Returns nothing when the manifest passes, else every problem
// found, sorted in byte order (identical problems stay separate entries).
std::optional<ManifestError> Validate(Manifest& m);

// True when id is at most 100 bytes and a reverse-domain plugin id of three to five
// labels ("demo.plugins.room-status").
bool ValidID(std::string_view id);

// True when host is at most 253 bytes and a plain host name of two or more labels.
bool validHost(std::string_view host);

// Whole-text patterns the rules share: a safe package path (1 to 151 bytes of lower-case
// letters, digits, "_", ".", "/" and "-", not starting with punctuation) and a camelCase
// key (1 to 40 bytes, a lower-case letter first).
bool safePackagePath(std::string_view path);
bool camelCaseKey(std::string_view key);

// The problem list the rule groups add to.
class Problems {
 public:
  void Add(std::string problem) { list_.push_back(std::move(problem)); }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

// What every rule group reads besides the manifest.
struct RuleContext {
  bool official = false;                 // the id begins with "com.tarvel."
  std::vector<std::string> declared;     // required then optional permission ids, in order
  bool Declares(std::string_view permission) const;
};

using RuleGroup = void (*)(const Manifest&, const RuleContext&, Problems&);

// Adds one problem text to the list of Validate.
using AddProblem = std::function<void(std::string)>;

// The rules of uiExtensions; does nothing when the manifest has none.
void validateUIExtensions(const Manifest& m, const AddProblem& add);

// The rule groups, in the order Validate runs them.
void validateIdentity(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateRuntime(const Manifest& m, const RuleContext& ctx, Problems& out);
void validatePermissions(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateEventsAndNetwork(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateSettings(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateCapabilitiesAndFiles(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateViews(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateUIExtensionRules(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateCommandsAndConditions(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateSkills(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateStorage(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateDependencies(const Manifest& m, const RuleContext& ctx, Problems& out);
void validateDisclosure(const Manifest& m, const RuleContext& ctx, Problems& out);

}  // namespace tarvel::plugins
