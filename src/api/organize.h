// The assistant's plan of room and device changes (organize_home): checkPlan validates
// and resolves the steps against the home as it is before anything changes; applyPlan
// carries a confirmed plan out through the hub's own room and device routes as the
// person who confirmed it, and undoes the steps already done when one fails.
//
// Thread-safe: both read copies from the store; applyPlan calls the routes one after
// another and keeps no state between calls.
#pragma once

#include <string>
#include <vector>

#include "api/held.h"
#include "auth/principal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The most steps one plan may have.
inline constexpr std::size_t kMaxPlanSteps = 40;

// One checked step.
struct OrgStep {
  std::string Op;      // create_room, rename_room, delete_room, move_device, rename_device
  std::string Device;  // device steps: the device id
  std::string Room;    // a room id, "" (no room) or "new:" and the lower-cased name of a room the plan creates
  std::string Name;    // the cleaned new name of create_room, rename_room and rename_device
};

struct CheckedPlan {
  std::vector<OrgStep> steps;
  std::vector<std::string> lines;  // what each step does, in words, in step order
};

// The steps as the model sent them, checked in order; the first failing step is the
// error ("step N (op): ...").
base::Result<CheckedPlan> checkPlan(Server& s, const std::vector<base::Json>& steps);

// Runs the steps as p. On a failure the steps done so far are undone, last first, and
// the error says whether that worked; on success the function that undoes them all.
base::Result<HeldUndo> applyPlan(Server& s, const base::Context& ctx, const auth::Principal& p,
                                 const std::vector<OrgStep>& steps);

}  // namespace tarvel::api
