// The seam through which the views read the learned models: anomalies, automation
// suggestions, routines, the last change of an entity and static rule conflicts. Each is
// one function of Learned; one installed on the Intel (Intel::SetLearned) replaces the
// Intel's own model for it, and every function not installed reads the Intel's own
// models (anomalies.h, suggestions.h, routines.h, outcomes.h).
//
// The records are the fields the views use; the model's own record may hold more and
// hands these over.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/spatial_rule.h"

namespace tarvel::intel {

// The anomaly record as the model keeps it (its JSON is the model's, key for key).
struct AnomalyView {
  std::string ID;
  std::string Kind;
  std::string Severity;
  std::string Subject;  // entity or rule id
  std::string Room;
  base::Time Since;
  base::Time LastSeen;
  std::string State;  // "active" or "resolved"
  std::optional<base::Time> ResolvedAt;
  std::string Expected;
  std::string Observed;
  std::vector<std::string> Evidence;
  std::optional<std::map<std::string, double>> Params;  // absent: no parameter table

  bool resolved() const { return State == "resolved"; }
};
void jsonFields(base::JsonRecord& r, AnomalyView& a);

struct SuggestionView {
  std::string ID;
  std::string Kind;
  std::string State;  // "new", "accepted", "dismissed"
  std::string Room;
  std::string RoomName;
  std::string Reason;
  base::Time CreatedAt;
  std::map<std::string, base::Json> Pattern;
  std::optional<live::SpatialRule> Draft;  // the rule to create when accepted
};
void jsonFields(base::JsonRecord& r, SuggestionView& s);

struct ConflictView {
  std::string ID;
  std::string Entity;
  std::vector<std::string> Actors;  // the rule ids
  std::string Explanation;
  std::string Mitigation;
};
void jsonFields(base::JsonRecord& r, ConflictView& c);

struct Learned {
  // Active anomalies, resolved ones too when asked.
  std::function<std::vector<AnomalyView>(bool resolved)> anomalies;
  // Suggestions newest first: only those in state "new" unless all.
  std::function<std::vector<SuggestionView>(bool all)> suggestions;
  // Marks a new suggestion accepted (answering it) or dismissed with the feedback.
  std::function<base::Result<SuggestionView>(const std::string& id)> accept;
  std::function<base::Status(const std::string& id, const std::string& feedback)> dismiss;
  // Puts an accepted suggestion back to "new" (its draft rule could not be stored).
  std::function<void(const std::string& id)> reopen;
  // The routines (their JSON list).
  std::function<base::Json()> routines;
  // The last recorded change of an entity (its cause and time), as the automation
  // outcomes keep them; none without one.
  std::function<std::optional<std::pair<std::string, base::Time>>(const std::string& entity)> lastChange;
  // Conflicts two spatial rules could have.
  std::function<std::vector<ConflictView>(const std::vector<live::SpatialRule>&)> staticConflicts;
};

}  // namespace tarvel::intel
