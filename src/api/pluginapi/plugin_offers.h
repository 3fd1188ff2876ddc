// What running plugins offer the spatial rules, as the hub holds it: the automation
// actions each plugin publishes (automation.actions.publish) and the last report of each
// condition a plugin declares (automation.condition.report). Both tables live in memory
// only: they are empty when the hub starts, and a plugin's entries stay after it stops
// (they simply do not count while it has no session). plugin_actions.h and
// plugin_conditions.h decide from them what a rule may use.
//
// Thread-safe: each table has its own lock, held only while it is read or written;
// nothing is called out of either while its lock is held.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

// A short text a plugin gives in English and Chinese (an action's title, a condition's
// detail); both members are always written.
struct EnZh {
  std::string EN;
  std::string ZH;
  friend bool operator==(const EnZh&, const EnZh&) = default;
};
void jsonFields(base::JsonRecord& r, EnZh& t);
// Empty when both texts are, so that an omitted-when-empty member leaves it out.
inline bool IsJsonEmpty(const EnZh& t) { return t.EN.empty() && t.ZH.empty(); }

// s cut to its first n characters (whole characters; an invalid byte counts as one).
std::string firstChars(std::string_view s, std::size_t n);
// A two-language text of a plugin's arguments: when v is an object with at least one
// member, its "en" and "zh" texts (a member that is not a text counts as empty), each
// trimmed of white space and cut to max characters; none otherwise.
std::optional<EnZh> enZhArg(const base::Json* v, std::size_t max);

// One action a plugin offers the rules: a pointer to one of its manifest commands with
// fixed arguments.
struct PublishedAction {
  std::string ID;       // unique within the plugin
  EnZh Title;           // EN is never empty
  std::string Command;  // the manifest command it runs
  base::Json Args;      // an object, or null when none were given
};

// Plugin id to the actions it published last, in the order it gave them.
class OfferedActions {
 public:
  // Replaces the plugin's whole list.
  void Replace(const std::string& plugin, std::vector<PublishedAction> actions);
  // The plugin's action of that id, if it offers one.
  std::optional<PublishedAction> Find(std::string_view plugin, std::string_view id) const;
  // A copy of the whole table.
  std::map<std::string, std::vector<PublishedAction>> Copy() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<PublishedAction>, std::less<>> byPlugin_;  // guarded by mu_
};

// The last report of one condition of one plugin.
struct ConditionReport {
  bool Value = false;
  std::optional<EnZh> Detail;  // none when the report gave no detail
  base::Time At;               // when the hub received it (UTC)
};

// Plugin id to condition id to its last report.
class ConditionReports {
 public:
  // Stores each report over the condition's earlier one; the plugin's other conditions
  // keep theirs.
  void Merge(const std::string& plugin, std::map<std::string, ConditionReport> reports);
  std::optional<ConditionReport> Find(std::string_view plugin, std::string_view condition) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, ConditionReport, std::less<>>, std::less<>> byPlugin_;  // guarded by mu_
};

}  // namespace tarvel::api
