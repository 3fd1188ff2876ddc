/*
 * Scores nodes for workloads and plans placements. refusal applies the hard rules in order and
 * returns the first that fails. Score calls it with the load and free memory the node would have
 * once the workload arrives, then sums weighted terms. Rank scores every node against the
 * strongest healthy one and sorts the fits. Planner::Plan walks workloads critical first and turns
 * the rankings into place, failover, rebalance or suggest moves, limited by an hourly budget kept
 * in moves_ and by the pressure map.
 */
#include "sched/sched.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarvel::sched {

void jsonFields(base::JsonRecord& r, Resources& v) {
  r.Name("sched.Resources")
      .Field("cpu", v.CPU)
      .Field("memoryMB", v.MemoryMB)
      .Field("gpu", v.GPU, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Workload& v) {
  r.Name("sched.Workload")
      .Field("id", v.ID)
      .Field("kind", v.Kind)
      .Field("class", v.Class)
      .Field("need", v.Need)
      .Field("hardware", v.Hardware, base::kJsonOmitEmpty)
      .Field("prefer", v.Prefer, base::kJsonOmitEmpty)
      .Field("localTo", v.LocalTo, base::kJsonOmitEmpty)
      .Field("latencyBudgetMs", v.LatencyBudgetMs, base::kJsonOmitEmpty)
      .Field("priority", v.Priority, base::kJsonOmitEmpty)
      .Field("migration", v.Migration)
      .Field("scope", v.Scope)
      .Field("critical", v.Critical, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Policy& v) {
  r.Name("sched.Policy")
      .Field("prefer", v.Prefer, base::kJsonOmitEmpty)
      .Field("avoid", v.Avoid, base::kJsonOmitEmpty)
      .Field("never", v.Never, base::kJsonOmitEmpty)
      .Field("noAI", v.NoAI, base::kJsonOmitEmpty)
      .Field("noStorage", v.NoStorage, base::kJsonOmitEmpty)
      .Field("noPlugins", v.NoPlugins, base::kJsonOmitEmpty)
      .Field("noDevices", v.NoDevices, base::kJsonOmitEmpty)
      .Field("avoidOnBattery", v.AvoidOnBattery, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Node& v) {
  r.Name("sched.Node")
      .Field("id", v.ID)
      .Field("healthy", v.Healthy)
      .Field("capabilities", v.Capabilities, base::kJsonOmitEmpty)
      .Field("cpu", v.CPU)
      .Field("cpuLoad", v.CPULoad)
      .Field("strength", v.Strength)
      .Field("memoryMB", v.MemoryMB)
      .Field("memoryFreeMB", v.MemoryFreeMB)
      .Field("thermal", v.Thermal)
      .Field("onBattery", v.OnBattery, base::kJsonOmitEmpty)
      .Field("rttMs", v.RTTms, base::kJsonOmitEmpty)
      .Field("policy", v.policy);
}

void jsonFields(base::JsonRecord& r, Term& v) { r.Name("sched.Term").Field("name", v.Name).Field("value", v.Value); }

void jsonFields(base::JsonRecord& r, Fit& v) {
  r.Name("sched.Fit")
      .Field("node", v.NodeID)
      .Field("eligible", v.Eligible)
      .Field("reason", v.Reason, base::kJsonOmitEmpty)
      .Field("score", v.Score)
      .Field("terms", v.Terms, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Placement& v) {
  r.Name("sched.Placement")
      .Field("node", v.NodeID)
      .Field("pinned", v.Pinned, base::kJsonOmitEmpty)
      .Field("reason", v.Reason, base::kJsonOmitEmpty)
      .Field("since", v.Since);
  // A time is a record, never empty by itself: the zero time is left out by hand.
  if (r.reading() || !v.LastMove.IsZero()) r.Field("lastMove", v.LastMove);
}

void jsonFields(base::JsonRecord& r, Move& v) {
  r.Name("sched.Move")
      .Field("workload", v.Workload)
      .Field("from", v.From, base::kJsonOmitEmpty)
      .Field("to", v.To)
      .Field("kind", v.Kind)
      .Field("reason", v.Reason)
      .Field("benefit", v.Benefit, base::kJsonOmitEmpty)
      .Field("terms", v.Terms, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Degraded& v) {
  r.Name("sched.Degraded")
      .Field("workload", v.Workload)
      .Field("node", v.NodeID, base::kJsonOmitEmpty)
      .Field("reason", v.Reason);
}

void jsonFields(base::JsonRecord& r, Plan& v) {
  r.Name("sched.Plan").Field("moves", v.Moves).Field("degraded", v.degraded, base::kJsonOmitEmpty);
}

// std::round rounds halves away from zero; e.g. -3.456 becomes round(-345.6)/100 = -3.46.
double Round2(double x) { return std::round(x * 100) / 100; }

namespace {

// Weights of the locality, capacity and compute terms; an unknown class gets all zeros, so those
// three terms drop out for it.
struct Weights {
  double locality = 0, capacity = 0, compute = 0;
};

Weights classWeights(std::string_view cls) {
  if (cls == "REALTIME") return {60, 5, 5};
  if (cls == "INTERACTIVE") return {30, 15, 15};
  if (cls == "BACKGROUND") return {10, 30, 5};
  if (cls == "BULK") return {10, 20, 40};
  if (cls == "OPPORTUNISTIC") return {5, 30, 5};
  return {};
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The workload stays where it runs: an empty or node-bound scope, or no migration.
bool staysPut(const Workload& w) {
  return w.Scope.empty() || w.Scope == "LOCAL_TO_CURRENT_NODE" || w.Migration == "NEVER";
}

// The strength a node is measured by: its own when known, else its core count.
double strengthOf(const Node& n) { return n.Strength > 0 ? n.Strength : n.CPU; }

// The memory kept for the Home itself: 15 % of the total, rounded up, at least 256 MiB.
std::int64_t reserveMB(std::int64_t totalMB) {
  // Adding 99 before the integer division rounds up: 8000 MB reserves 1200, while 1000 MB gives
  // 150, which rises to 256.
  return std::max<std::int64_t>(256, (totalMB * 15 + 99) / 100);
}

// The first refusal of the rules in order, or "" when the node may take the workload.
std::string refusal(const Workload& w, const Node& n, std::string_view current, double load, std::int64_t freeMB) {
  const bool isCurrent = !current.empty() && n.ID == current;
  if (!n.Healthy) return "node not healthy";
  // Once a workload runs somewhere, a stays-put workload is refused by every other node; with no
  // current node, the rule does not apply.
  if (staysPut(w) && !current.empty() && n.ID != current) return "stays on its current node";
  if (!w.LocalTo.empty() && !w.Hardware.empty() && n.ID != w.LocalTo) return "needs the hardware of node " + w.LocalTo;
  // Never still admits workloads whose LocalTo names this node.
  if (n.policy.Never && n.ID != w.LocalTo) return "owner: never schedule workloads here";
  if ((w.Kind == "ai" && n.policy.NoAI) || (w.Kind == "storage" && n.policy.NoStorage) ||
      (w.Kind == "plugin" && n.policy.NoPlugins))
    return "owner: not allowed on this node";
  if (n.OnBattery && n.policy.AvoidOnBattery &&
      (w.Class == "BULK" || w.Class == "BACKGROUND" || w.Class == "OPPORTUNISTIC"))
    return "owner: not while on battery";
  for (const std::string& hw : w.Hardware)
    if (!has(n.Capabilities, hw)) return "missing " + hw;
  if (w.Need.GPU && !has(n.Capabilities, "gpu")) return "missing gpu";
  // Capacity rules apply only to a node the workload would join. Critical work is refused only on
  // negative projected memory, and only when total memory is known. Other work is refused above
  // 0.8 load or below the reserve; e.g. 8000 MB total, 2000 free and a need of 1000 leave 1000,
  // under 1200.
  if (!isCurrent) {
    if (w.Critical) {
      if (n.MemoryMB > 0 && freeMB < 0) return "not enough memory";
    } else {
      if (load > 0.8) return "would use the CPU reserved for the Home";
      if (n.MemoryMB >= 1 && freeMB < reserveMB(n.MemoryMB)) return "would use the memory reserved for the Home";
    }
    if (w.Class == "OPPORTUNISTIC" && n.CPULoad > 0.5) return "no spare capacity";
  }
  // Remote realtime work needs twice the round trip within budget: a budget of 30 passes an RTT of
  // 12 (24) and fails 16 (32). A node without an RTT to LocalTo is refused.
  if (!w.LocalTo.empty() && w.LocalTo != n.ID && w.Class == "REALTIME" && w.LatencyBudgetMs > 0) {
    auto rtt = n.RTTms.find(w.LocalTo);
    if (rtt == n.RTTms.end() || w.LatencyBudgetMs < 2 * rtt->second) return "outside the latency budget";
  }
  return "";
}

}  // namespace

Fit Score(const Workload& w, const Node& n, std::string_view current, double refStrength) {
  Fit fit;
  fit.NodeID = n.ID;
  const bool isCurrent = !current.empty() && n.ID == current;
  double load = n.CPULoad;
  std::int64_t freeMB = n.MemoryFreeMB;
  // Load and memory are projected with the workload added, except on its current node, where they
  // already include it; e.g. 4 cores at 0.5 load plus a need of 1 core gives 0.75.
  if (!isCurrent) {
    if (n.CPU > 0) load += w.Need.CPU / n.CPU;
    freeMB -= w.Need.MemoryMB;
  }
  fit.Reason = refusal(w, n, current, load, freeMB);
  if (!fit.Reason.empty()) return fit;

  fit.Eligible = true;
  const Weights wt = classWeights(w.Class);
  double sum = 0;
  // Zero terms are neither summed nor listed. The sum uses unrounded values and is rounded once at
  // the end, so it can differ slightly from the total of the listed terms.
  auto term = [&](std::string name, double value) {
    if (value == 0) return;
    sum += value;
    fit.Terms.push_back(Term{std::move(name), Round2(value)});
  };
  if (!w.LocalTo.empty()) {
    if (n.ID == w.LocalTo) {
      term("locality", wt.locality);
    } else if (auto rtt = n.RTTms.find(w.LocalTo); rtt != n.RTTms.end() && w.Class == "INTERACTIVE") {
      // Only interactive work pays for distance: an RTT of 50 ms costs 10, capped at 20 from 100
      // ms on.
      term("latency", -std::min(20.0, static_cast<double>(rtt->second) / 5));
    }
  }
  // A projected load of 1 or more gives zero headroom, and the term is dropped.
  term("capacity", wt.capacity * (1 - std::min(1.0, load)));
  // Compute is measured against Rank's strongest healthy node; e.g. with weight 15, strength 4
  // against a reference of 8 gives 7.5.
  if (refStrength > 0) term("compute", wt.compute * strengthOf(n) / refStrength);
  if (n.MemoryMB > 0)
    term("memory pressure", -15 * (1 - static_cast<double>(freeMB) / static_cast<double>(n.MemoryMB)));
  term("thermal", -20 * n.Thermal);
  if (n.OnBattery) term("on battery", -15);
  if (n.policy.Prefer) term("owner prefers", 10);
  if (n.policy.Avoid) term("owner avoids", -10);
  for (const std::string& p : w.Prefer)
    if (has(n.Capabilities, p)) term("has " + p, 5);
  if (!current.empty()) {
    // Applies only when a current node is given: staying earns 15, while leaving costs 10 for
    // checkpointed work and 2 otherwise.
    if (isCurrent)
      term("already here", 15);
    else
      term("migration cost", w.Migration == "CHECKPOINT" ? -10 : -2);
  }
  fit.Score = Round2(sum);
  return fit;
}

std::vector<Fit> Rank(const std::vector<Node>& nodes, std::string_view current, const Workload& w) {
  // With no healthy node, ref stays 0 and no node gets a compute term.
  double ref = 0;
  for (const Node& n : nodes)
    if (n.Healthy) ref = std::max(ref, strengthOf(n));
  std::vector<Fit> fits;
  fits.reserve(nodes.size());
  for (const Node& n : nodes) fits.push_back(Score(w, n, current, ref));
  // Ineligible fits all keep Score 0, so they trail in node id order.
  std::stable_sort(fits.begin(), fits.end(), [](const Fit& a, const Fit& b) {
    if (a.Eligible != b.Eligible) return a.Eligible;
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.NodeID < b.NodeID;
  });
  return fits;
}

namespace {

// The first fit with a reason, as "node: reason"; fallback when none has one.
std::string firstReason(const std::vector<Fit>& fits, std::string fallback) {
  // Eligible fits have no reason, so on a ranked list this finds the first ineligible node by id.
  for (const Fit& f : fits)
    if (!f.Reason.empty()) return f.NodeID + ": " + f.Reason;
  return fallback;
}

}  // namespace

sched::Plan Planner::Plan(base::Time now, const std::vector<Node>& nodes, const std::vector<Workload>& workloads,
                          const std::map<std::string, Placement>& placements) {
  // The pointers point into nodes and are valid only during this call.
  std::map<std::string, const Node*> index;
  int healthy = 0;
  for (const Node& n : nodes) {
    index[n.ID] = &n;
    if (n.Healthy) ++healthy;
  }
  std::vector<Workload> order = workloads;
  // Workloads sorted earlier claim the rebalance budget first.
  std::stable_sort(order.begin(), order.end(), [](const Workload& a, const Workload& b) {
    if (a.Critical != b.Critical) return a.Critical;
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.ID < b.ID;
  });
  const base::Time hourAgo = now.Add(-std::chrono::hours(1));
  // Moves at or before one hour ago expire; e.g. BudgetPerHour 3 with two recent moves leaves 1.
  std::erase_if(moves_, [&](const base::Time& t) { return !(t > hourAgo); });
  int budget = cfg_.BudgetPerHour - static_cast<int>(moves_.size());

  sched::Plan plan;
  for (const Workload& w : order) {
    auto p = placements.find(w.ID);
    // An unplaced workload, or one placed on an empty node id, is ranked with no current node: it
    // is placed on the best node if eligible, otherwise degraded with the first refusal.
    if (p == placements.end() || p->second.NodeID.empty()) {
      std::vector<Fit> fits = Rank(nodes, "", w);
      if (!fits.empty() && fits.front().Eligible)
        plan.Moves.push_back(Move{w.ID, "", fits.front().NodeID, "place", "best eligible node", 0, fits.front().Terms});
      else
        plan.degraded.push_back(sched::Degraded{w.ID, "", firstReason(fits, "no node")});
      continue;
    }
    const Placement& place = p->second;
    auto known = index.find(place.NodeID);
    if (known != index.end() && known->second->Healthy) {
      // Rebalancing needs a second healthy node and a workload that may move.
      if (healthy < 2 || staysPut(w)) continue;
      std::vector<Fit> fits = Rank(nodes, place.NodeID, w);
      auto cur = std::find_if(fits.begin(), fits.end(), [&](const Fit& f) { return f.NodeID == place.NodeID; });
      Fit current;
      current.NodeID = place.NodeID;
      if (cur != fits.end()) current = *cur;
      const Fit& best = fits.front();
      // Nothing happens when the current node still ranks first or no node is eligible.
      if (!best.Eligible || best.NodeID == place.NodeID) continue;
      // Example: best 40.2 against current 31.7 gives 8.5; an ineligible current node gives the
      // best's whole score.
      double benefit = current.Eligible ? Round2(best.Score - current.Score) : Round2(best.Score);
      if (place.Pinned) {
        // Pinned work is never rebalanced; a suggestion needs 1.5 × MinBenefit (15 for a
        // MinBenefit of 10) and ignores cooldown and budget.
        if (benefit >= 1.5 * cfg_.MinBenefit)
          plan.Moves.push_back(Move{w.ID, place.NodeID, best.NodeID, "suggest",
                                    "pinned; another node would suit it clearly better", benefit, best.Terms});
        continue;
      }
      if (current.Eligible) {
        auto since = pressure.find(place.NodeID);
        // An eligible current node must have been under pressure for at least Sustain; the benefit
        // then gains 15, e.g. 8.5 becomes 23.5.
        if (since == pressure.end() || now.Sub(since->second) < cfg_.Sustain) continue;
        benefit = Round2(benefit + 15);
      }
      if (!place.LastMove.IsZero() && now.Sub(place.LastMove) < cfg_.Cooldown) continue;
      // A current node that refuses the workload skips the pressure and MinBenefit checks; only
      // cooldown and budget can delay its move.
      if (current.Eligible && benefit < cfg_.MinBenefit) continue;
      if (budget < 1) continue;
      std::string reason = current.Eligible
                               ? "sustained pressure on " + place.NodeID
                               : "not allowed on " + place.NodeID + " any more: " + current.Reason;
      plan.Moves.push_back(Move{w.ID, place.NodeID, best.NodeID, "rebalance", std::move(reason), benefit, best.Terms});
      // Only rebalances spend this call's budget; moves the caller records with Moved count
      // against later calls.
      --budget;
      continue;
    }
    // The node is unknown or unhealthy. Work bound to it, by stay-put scope or hardware local to
    // it, cannot leave and is reported degraded.
    if (staysPut(w) || (!w.Hardware.empty() && w.LocalTo == place.NodeID)) {
      plan.degraded.push_back(
          sched::Degraded{w.ID, place.NodeID, "its node is unavailable and it cannot run elsewhere"});
      continue;
    }
    // Failover ignores pinning, cooldown and budget.
    std::vector<Fit> fits = Rank(nodes, "", w);
    if (!fits.empty() && fits.front().Eligible)
      plan.Moves.push_back(Move{w.ID, place.NodeID, fits.front().NodeID, "failover",
                                "node " + place.NodeID + " is unavailable", 0, fits.front().Terms});
    else
      plan.degraded.push_back(sched::Degraded{w.ID, place.NodeID, firstReason(fits, "no other node can run it")});
  }
  return plan;
}

}  // namespace tarvel::sched
