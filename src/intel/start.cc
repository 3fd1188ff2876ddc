/*
 * Starts the intelligence: StartIntel derives the flag and model paths from the data directory,
 * loads the switches, builds the Intel, installs a rules supplier and the room topology, then
 * hands RunIntelLoop to the caller's task starter.
 */
#include "intel/start.h"

#include "base/files.h"
#include "base/recover.h"
#include "intel/spatial.h"

namespace tarvel::intel {

std::shared_ptr<Intel> StartIntel(const base::Context& ctx, LiveEngine& live, StartOptions o) {
  // With no data directory both paths stay "", so nothing is read or written.
  std::string dir = o.dataDir.empty() ? "" : base::JoinPath(o.dataDir, kIntelDir);
  std::string flagsPath = o.dataDir.empty() ? "" : base::JoinPath(o.dataDir, kFlagsFile);
  Flags flags = LoadFlags(flagsPath);
  std::shared_ptr<Intel> in = Intel::New(live, std::move(dir), std::move(o.zone), flags, o.log);
  RulesSupplier rules = o.rules;
  // The lambda holds its own copy of the supplier and turns a missing one into an empty list.
  in->SetRules([rules] { return rules ? rules() : std::vector<live::SpatialRule>{}; });
  // Reads spatial.json from the data directory itself, not from the intel subdirectory; "" gives
  // an empty topology.
  in->SetTopology(RoomTopology(o.dataDir));
  // The task's capture holds a shared_ptr, so the Intel stays alive for as long as the loop runs.
  o.go("intel tick", [ctx, in, jobs = std::move(o.homeJobsHere), log = o.log, period = o.period] {
    RunIntelLoop(ctx, *in, jobs, log, period);
  });
  return in;
}

void RunIntelLoop(const base::Context& ctx, Intel& in, const std::function<bool()>& homeJobsHere,
                  const base::Logger& log, std::chrono::milliseconds period) {
  // The wait comes first, which is why there is no tick at start; the loop ends once ctx ends.
  while (ctx.WaitFor(period)) {
    if (homeJobsHere && !homeJobsHere()) continue;
    // A failure inside Tick is caught and logged under "intel tick", so one bad tick does not stop
    // the loop.
    base::RunRecovered(log, "intel tick", [&] { in.Tick(); });
  }
}

}  // namespace tarvel::intel
