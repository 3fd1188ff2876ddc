// Bringing the intelligence to life with the live world: StartIntel builds the one Intel
// of the hub from the data directory ("intel_flags.json" for the switches, "intel" for
// the models, "spatial.json" for the room topology) and starts the intelligence loop,
// which runs Tick every 30 seconds while this node runs the home's jobs. There is no
// tick at start: the first comes one period after StartIntel.
//
// The hub calls StartIntel from its live-world start, after the spatial automations and
// before the guardian, and keeps the Intel for the rest of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/intel.h"
#include "intel/live_engine.h"

namespace tarvel::intel {

// Runs fn on a task of its own, which the hub waits for when it stops; fn returns once
// the hub's context ends.
using TaskStarter = std::function<void(std::string name, std::function<void()> fn)>;

struct StartOptions {
  // The data directory; "" keeps the intelligence in memory and reads no files.
  std::string dataDir;
  // The home's time zone (the home state store's); the system's local zone when none.
  std::optional<base::TimeZone> zone;
  // The current spatial rules; none gives an empty list.
  RulesSupplier rules;
  // Whether this node runs the home's jobs now; none means always.
  std::function<bool()> homeJobsHere;
  // Starts the loop; required.
  TaskStarter go;
  base::Logger log;
  std::chrono::milliseconds period{30000};
};

// Builds the intelligence over live (which must outlive it), installs the rules and the
// topology, and starts the loop, which ends with ctx, through options.go.
std::shared_ptr<Intel> StartIntel(const base::Context& ctx, LiveEngine& live, StartOptions options);

// The intelligence loop: until ctx ends, waits one period and then, when homeJobsHere
// answers true (or is none), runs in.Tick() under the recovering runner "intel tick".
void RunIntelLoop(const base::Context& ctx, Intel& in, const std::function<bool()>& homeJobsHere,
                  const base::Logger& log, std::chrono::milliseconds period);

}  // namespace tarvel::intel
