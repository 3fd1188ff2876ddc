// Benchmark of the planner: Plan over 16 nodes and 40 placed workloads (640 fits),
// beside a plain sort of the same 640 fits, in the same run. Prints the time of one of
// each (the best of the rounds) and their ratio.
//
//   sched_bench [rounds=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sched/sched.h"

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<sched::Node> nodes;
  for (int i = 0; i < 16; ++i) {
    sched::Node n;
    n.ID = "node-" + std::to_string(i);
    n.Healthy = i % 7 != 3;
    n.CPU = 4 + i % 4;
    n.CPULoad = 0.05 * (i % 10);
    n.Strength = 1 + i % 3;
    n.MemoryMB = 4096 << (i % 3);
    n.MemoryFreeMB = n.MemoryMB / 2;
    n.Capabilities = {"gpu", "model:m:latest"};
    if (i % 2) n.Capabilities.resize(1);
    nodes.push_back(n);
  }
  std::vector<sched::Workload> workloads;
  std::map<std::string, sched::Placement> placements;
  const char* classes[] = {"REALTIME", "INTERACTIVE", "BACKGROUND", "BULK", "OPPORTUNISTIC"};
  const base::Time now = base::Time::Unix(1700000000);
  for (int i = 0; i < 40; ++i) {
    sched::Workload w;
    w.ID = "w" + std::to_string(i);
    w.Class = classes[i % 5];
    w.Migration = "STATELESS";
    w.Scope = "ANY";
    w.Need = {0.5, 256, false};
    w.Prefer = {"gpu"};
    workloads.push_back(w);
    placements[w.ID] = sched::Placement{nodes[i % 16].ID, i % 9 == 0, "", now, {}};
  }
  sched::Planner planner({std::chrono::minutes(5), std::chrono::minutes(10), 5, 1000});
  for (const sched::Node& n : nodes) planner.pressure[n.ID] = now.Add(-std::chrono::hours(1));

  std::vector<sched::Fit> fits;
  for (const sched::Workload& w : workloads)
    for (const sched::Node& n : nodes) fits.push_back(sched::Score(w, n, "", 8));

  Clock::duration bestPlan = Clock::duration::max(), bestSort = Clock::duration::max();
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    sched::Plan p = planner.Plan(now, nodes, workloads, placements);
    auto t1 = Clock::now();
    std::vector<sched::Fit> copy = fits;
    std::stable_sort(copy.begin(), copy.end(), [](const sched::Fit& a, const sched::Fit& b) {
      if (a.Eligible != b.Eligible) return a.Eligible;
      if (a.Score != b.Score) return a.Score > b.Score;
      return a.NodeID < b.NodeID;
    });
    auto t2 = Clock::now();
    sink += p.Moves.size() + copy.front().NodeID.size();
    bestPlan = std::min(bestPlan, t1 - t0);
    bestSort = std::min(bestSort, t2 - t1);
  }
  std::printf("plan 16 nodes x 40 workloads: %.1f us\nsort of the same 640 fits: %.1f us\nratio: %.1f\n(%zu)\n",
              micros(bestPlan), micros(bestSort), micros(bestPlan) / micros(bestSort), sink);
  return 0;
}
