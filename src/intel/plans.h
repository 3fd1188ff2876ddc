// Intent plans: a wish about a room or the whole home ("darken", "illuminate",
// "open_covers", "close_covers", "set_temperature", "good_night") turned into one step
// per matching device, against the live state and the owner's home controls, without
// changing anything (Intel::Plan, the dry run); and run step by step through an executor
// the caller supplies, with an undo plan made from each device's state before
// (Intel::Execute). Nothing is stored; Execute always plans afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/verify.h"

namespace tarvel::intel {

struct Intent {
  std::string Kind;
  std::string Room;              // omitted when empty
  std::optional<double> Value;   // omitted when absent
  std::string Source;            // omitted when empty; "agent" turns on the owner's protections
};
void jsonFields(base::JsonRecord& r, Intent& i);

struct PlanStep {
  std::string DeviceID;
  std::string Entity;
  std::string Name;
  std::string Room;
  std::string Action;
  std::map<std::string, base::Json> Params;    // omitted when empty
  std::string Current;
  std::string Expected;
  std::string Status;      // "planned" or "skipped"
  std::string SkipReason;  // omitted when empty
  bool Reversible = false;
  std::map<std::string, base::Json> Previous;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, PlanStep& s);

struct ActionPlan {
  std::string Goal;
  intel::Intent Intent;
  std::vector<PlanStep> Steps;
  std::vector<std::string> Warnings;  // omitted when empty
  std::vector<std::string> Problems;  // omitted when empty
  base::Time At;
  std::int64_t LiveRev = 0;
};
void jsonFields(base::JsonRecord& r, ActionPlan& p);

struct StepResult {
  PlanStep Step;  // inline
  std::string Outcome;
  std::string Reason;  // omitted when empty
};
void jsonFields(base::JsonRecord& r, StepResult& s);

struct PlanResult {
  std::string Goal;
  std::string Outcome;  // "refused", "nothing_to_do", "success", "partial" or "failed"
  std::vector<StepResult> Steps;
  std::vector<std::string> Problems;  // omitted when empty
  std::optional<ActionPlan> Rollback;  // omitted when none
};
void jsonFields(base::JsonRecord& r, PlanResult& p);

// Carries out one step: an action result, no result (the action was only sent), or an
// error.
using StepExecutor = std::function<base::Result<std::optional<live::ActionResult>>(
    const base::Context& ctx, const std::string& deviceID, const std::string& action, const base::Json& params)>;

// The undo of a step from its previous state; none when it has none.
std::optional<PlanStep> inverseStep(const PlanStep& s);

}  // namespace tarvel::intel
