// The placement scheduler: which node of a Home suits a piece of work.
//
// Everything here is a pure function over plain records. Score judges one node for one
// workload (eligible or not, with the first refusal's reason, and a score made of named
// terms), Rank scores every node and sorts the fits, and Planner::Plan proposes moves
// for all of a Home's workloads given where they run now: first placements, failover
// off unavailable nodes, rebalancing under sustained pressure, suggestions for pinned
// workloads, and the workloads that cannot run anywhere.
//
// Score and Rank keep no state and may be called from any thread. A Planner has no lock
// of its own: calls of Plan and Moved on one planner must not overlap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::sched {

// What a workload needs of a node.
struct Resources {
  double CPU = 0;           // cores
  std::int64_t MemoryMB = 0;
  bool GPU = false;
};
void jsonFields(base::JsonRecord& r, Resources& v);

// Something to place. Class is one of "REALTIME", "INTERACTIVE", "BACKGROUND", "BULK",
// "OPPORTUNISTIC"; Migration one of "STATELESS", "CHECKPOINT", "NEVER"; Scope "ANY" or
// "LOCAL_TO_CURRENT_NODE" (an empty scope counts as the latter). Kinds "ai", "storage"
// and "plugin" can be refused by a node's policy; other kinds never are.
struct Workload {
  std::string ID;  // tasks use "task:" + the task name
  std::string Kind;
  std::string Class;
  Resources Need;
  std::vector<std::string> Hardware;  // capabilities a node must have, all of them
  std::vector<std::string> Prefer;    // capabilities that earn a bonus
  std::string LocalTo;                // the node holding the hardware or data it is bound to
  std::int64_t LatencyBudgetMs = 0;   // round-trip budget to LocalTo for "REALTIME" work
  std::int64_t Priority = 0;          // larger first
  std::string Migration;
  std::string Scope;
  bool Critical = false;  // may use the capacity reserved for the Home; planned first
};
void jsonFields(base::JsonRecord& r, Workload& v);

// The owner's rules for one node. The scheduler does not consult NoDevices.
struct Policy {
  bool Prefer = false;
  bool Avoid = false;
  bool Never = false;
  bool NoAI = false;
  bool NoStorage = false;
  bool NoPlugins = false;
  bool NoDevices = false;
  bool AvoidOnBattery = false;
};
void jsonFields(base::JsonRecord& r, Policy& v);

// A node as the scheduler sees it.
struct Node {
  std::string ID;
  bool Healthy = false;  // the cluster store reports the node as active
  std::vector<std::string> Capabilities;
  double CPU = 0;       // cores
  double CPULoad = 0;   // fraction of the node's capacity, 0 to 1
  double Strength = 0;  // relative compute strength; 0 when unknown
  std::int64_t MemoryMB = 0;  // total; 0 when unknown
  std::int64_t MemoryFreeMB = 0;
  double Thermal = 0;  // thermal pressure, 0 for none
  bool OnBattery = false;
  std::map<std::string, std::int64_t> RTTms;  // node id to round-trip time
  Policy policy;
};
void jsonFields(base::JsonRecord& r, Node& v);

// One named part of a score, rounded to two decimals.
struct Term {
  std::string Name;
  double Value = 0;
};
void jsonFields(base::JsonRecord& r, Term& v);

// How one node suits one workload.
struct Fit {
  std::string NodeID;
  bool Eligible = false;
  std::string Reason;  // why the node is not eligible
  double Score = 0;    // rounded to two decimals; 0 when not eligible
  std::vector<Term> Terms;  // in the order they were added
};
void jsonFields(base::JsonRecord& r, Fit& v);

// Where a workload runs now.
struct Placement {
  std::string NodeID;
  bool Pinned = false;  // the owner fixed the workload to this node
  std::string Reason;
  base::Time Since;
  base::Time LastMove;  // zero when it never moved
};
void jsonFields(base::JsonRecord& r, Placement& v);

// One proposed move; Kind is "place", "failover", "rebalance" or "suggest" (the
// cluster store's leave plan adds "leave").
struct Move {
  std::string Workload;
  std::string From;
  std::string To;
  std::string Kind;
  std::string Reason;
  double Benefit = 0;
  std::vector<Term> Terms;  // of the target node's fit
};
void jsonFields(base::JsonRecord& r, Move& v);

// A workload that cannot run where it should.
struct Degraded {
  std::string Workload;
  std::string NodeID;  // the node it is placed on, if any
  std::string Reason;
};
void jsonFields(base::JsonRecord& r, Degraded& v);

struct Plan {
  std::vector<Move> Moves;
  std::vector<sched::Degraded> degraded;  // workloads that cannot run where they should
};
void jsonFields(base::JsonRecord& r, Plan& v);

// x rounded to two decimals, halves away from zero.
double Round2(double x);

// The fit of node for w, where current is the node w runs on now ("" when it runs
// nowhere or the question is where to start it) and refStrength the strength the
// compute term is measured against.
Fit Score(const Workload& w, const Node& node, std::string_view current, double refStrength);

// One fit per node: eligible first, then the higher score, then the smaller node id.
std::vector<Fit> Rank(const std::vector<Node>& nodes, std::string_view current, const Workload& w);

struct PlannerConfig {
  base::Duration Sustain{};   // how long a node must be under pressure before work leaves it
  base::Duration Cooldown{};  // the least time between two moves of one workload
  double MinBenefit = 0;      // the least score gain that justifies a move
  int BudgetPerHour = 0;      // the most "rebalance" moves in any hour; 0 allows none
};

class Planner {
 public:
  explicit Planner(PlannerConfig cfg) : cfg_(cfg) {}

  // The moves and degraded workloads for the workloads given their placements (by
  // workload id). Drops the move times older than one hour.
  sched::Plan Plan(base::Time now, const std::vector<Node>& nodes, const std::vector<Workload>& workloads,
                   const std::map<std::string, Placement>& placements);

  // Records a move made at t.
  void Moved(base::Time t) { moves_.push_back(t); }

  // Since when each node (by id) has been under pressure; Plan only reads it.
  std::map<std::string, base::Time> pressure;

 private:
  PlannerConfig cfg_;
  std::vector<base::Time> moves_;  // times of the moves made
};

}  // namespace tarvel::sched
