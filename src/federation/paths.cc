/*
 * Groups devices that several nodes reach into one listed device, keeps path latency statistics,
 * and runs an action over a group's members. groupDevices first joins list positions through
 * shared hardware keys with a union-find. It then ranks each group's members, takes the grouped
 * device's fields from a primary member, and builds one path per member. PathStats lends expected
 * latencies to the ranking, and actOnPaths writes measured times and failures back into it.
 */
#include "federation/paths.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvel::federation {

// With no cluster, self is "" and every device has an empty Node, so all devices compare as one
// node and are never joined.
std::string nodeOf(const model::Device& d, const std::string& self) { return d.Node.empty() ? self : d.Node; }

namespace {

// Disjoint sets over list positions; finding a root halves the path as it goes.
struct Sets {
  // Each position starts as its own root.
  explicit Sets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      // Path halving: each visited entry is pointed at its grandparent, which shortens later
      // finds.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a), b = find(b);
    if (a == b) return;
    // The smaller position stays the root, so a set is named by its first member.
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
  std::vector<std::size_t> parent;
};

}  // namespace

// The tiny offset toward the value's sign guards against a product that lands just short of a
// whole tenth. 12.3 * 10 can come out as 122.999…, which would cut to 12.2 without the offset and
// is 12.3 with it. For 12.349 the product is 123.49, which truncates to 123, giving 12.3.
double shownLatency(double ms) { return std::trunc(ms * 10 + (ms >= 0 ? 1e-9 : -1e-9)) / 10; }

Grouping groupDevices(const std::vector<model::Device>& list, const GroupEnv& env) {
  const std::size_t n = list.size();
  Sets sets(n);
  std::map<std::string, std::size_t> owner;
  // The first device that lists a key owns it. A later device joins the owner only when it is on
  // another node, so two devices on one node never join directly, though both may land in one set
  // through others.
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& key : list[i].Hardware) {
      auto [it, fresh] = owner.emplace(key, i);
      if (fresh) continue;
      if (nodeOf(list[it->second], env.self) != nodeOf(list[i], env.self)) sets.join(i, it->second);
    }
  std::map<std::size_t, std::vector<std::size_t>> byRoot;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t root = sets.find(i);
    // A root is its set's smallest position, so order lists each group where its first member
    // stood in the input.
    auto [it, fresh] = byRoot.try_emplace(root);
    if (fresh) order.push_back(root);
    it->second.push_back(i);
  }

  Grouping out;
  for (std::size_t root : order) {
    const std::vector<std::size_t>& at = byRoot[root];
    // A device in a set of its own is passed through unchanged, paths included.
    if (at.size() == 1) {
      out.devices.push_back(list[at.front()]);
      continue;
    }
    struct Ranked {
      model::Device d;
      double ms = 0;
      bool estimated = true;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i : at) {
      Ranked r{list[i]};
      // Without env.latency, every member keeps 0 ms and counts as estimated, so the input order
      // decides among equally online members.
      if (env.latency) std::tie(r.ms, r.estimated) = env.latency(r.d.ID, nodeOf(r.d, env.self));
      ranked.push_back(std::move(r));
    }
    // Online members come before offline ones, then lower expected latency wins; the stable sort
    // keeps input order on ties.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.d.Online != b.d.Online) return a.d.Online;
      return a.ms < b.ms;
    });
    // The first member on this node is the primary, else the best-ranked one. A member with an
    // empty Node counts as on this node.
    const Ranked* primary = &ranked.front();
    for (const Ranked& r : ranked)
      if (nodeOf(r.d, env.self) == env.self) {
        primary = &r;
        break;
      }
    model::Device g = primary->d;
    // Starts from the best-ranked member and moves only to an online member that was updated
    // later. When every member is offline, the first member's state is used.
    const model::Device* fresh = &ranked.front().d;
    for (const Ranked& r : ranked)
      if (r.d.Online && r.d.UpdatedAt > fresh->UpdatedAt) fresh = &r.d;
    g.State = fresh->State;
    g.UpdatedAt = fresh->UpdatedAt;
    g.Online = std::any_of(ranked.begin(), ranked.end(), [](const Ranked& r) { return r.d.Online; });
    g.Paths.clear();
    std::vector<model::Device> members;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const Ranked& r = ranked[i];
      model::DevicePath p;
      p.node = nodeOf(r.d, env.self);
      p.nodeName = !r.d.NodeName.empty() ? r.d.NodeName : (env.nodeName ? env.nodeName(p.node) : "");
      p.deviceId = r.d.ID;
      p.online = r.d.Online;
      p.latencyMs = shownLatency(r.ms);
      p.estimated = r.estimated;
      // Only the best-ranked path can be active, and only while that member is online.
      p.active = i == 0 && r.d.Online;
      g.Paths.push_back(std::move(p));
      members.push_back(r.d);
    }
    if (primary->d.Node.empty()) g.NodeName.clear();
    // The members are keyed by the grouped device's id, which is the primary's id.
    out.members[g.ID] = std::move(members);
    out.devices.push_back(std::move(g));
  }
  return out;
}

// Without an injected clock, the wall clock is used.
base::Clock::TimePoint PathStats::now() const { return clock_ ? clock_->Now() : std::chrono::system_clock::now(); }

std::pair<double, bool> PathStats::latency(const std::string& deviceID, const std::function<double()>& estimate) const {
  std::optional<double> avg;
  std::optional<base::Clock::TimePoint> failedAt;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = ewma_.find(deviceID); it != ewma_.end()) avg = it->second;
    if (auto it = failed_.find(deviceID); it != failed_.end()) failedAt = it->second;
  }
  // A failure 60 s old or more is not reported here. It still hides the average, so the next line
  // is skipped and the result is an estimate until a success clears the failure.
  if (failedAt && now() - *failedAt < kFailureMemory) return {kFailedLatencyMs, false};
  if (avg && !failedAt) return {*avg, false};
  // A null estimate gives the 20 ms base latency.
  return {estimate ? estimate() : kBaseLatencyMs, true};
}

void PathStats::note(const std::string& deviceID, std::chrono::nanoseconds elapsed) {
  // Truncates to whole microseconds: 40500 µs gives 40.5 ms.
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000.0;
  std::lock_guard<std::mutex> l(mu_);
  // The first success after a recorded failure drops the old average, so the new one starts from
  // this single measurement.
  if (failed_.erase(deviceID) != 0) ewma_.erase(deviceID);
  auto it = ewma_.find(deviceID);
  if (it == ewma_.end()) {
    ewma_[deviceID] = ms;
  } else {
    // For example, a first 100 ms and then 200 ms give 0.3*200 + 0.7*100 = 130.
    it->second = 0.3 * ms + 0.7 * it->second;
  }
}

void PathStats::failed(const std::string& deviceID) {
  const base::Clock::TimePoint t = now();
  std::lock_guard<std::mutex> l(mu_);
  // A repeated failure moves the recorded time forward, which restarts the 60 s window.
  failed_[deviceID] = t;
}

PathResult actOnPaths(const base::Context& ctx, const std::vector<model::Device>& members, const std::string& action,
                      const PathActor& actor) {
  std::vector<const model::Device*> online;
  for (const model::Device& m : members)
    if (m.Online) online.push_back(&m);
  if (online.empty()) return {std::nullopt, base::Error(std::string(kNoPathOnline))};
  std::string act = action;
  // Resolving "toggle" from the first online member's power turns every path the same way. It
  // applies only with two or more online members and a known power state; with a single member,
  // "toggle" is passed on unchanged.
  if (action == "toggle" && online.size() > 1 && online.front()->State.power)
    act = *online.front()->State.power ? "turnOff" : "turnOn";
  base::Status last = base::Ok();
  for (std::size_t i = 0; i < online.size(); ++i) {
    const model::Device& m = *online[i];
    const bool lastTry = i + 1 == online.size();
    const auto began = std::chrono::steady_clock::now();
    base::Status st;
    // The last try runs under the caller's context, with its full remaining time. Earlier tries
    // run under a child context limited to perTry, which cancel() releases right after.
    if (lastTry) {
      st = actor.act(ctx, m, act);
    } else {
      auto [limited, cancel] = base::Context::WithTimeout(ctx, actor.perTry);
      st = actor.act(limited, m, act);
      cancel();
    }
    if (st.ok()) {
      // The time noted covers only the successful try.
      if (actor.stats) actor.stats->note(m.ID, std::chrono::steady_clock::now() - began);
      return {m, base::Ok()};
    }
    // A final error returns the member that answered, and that path is not marked failed.
    if (actor.final && actor.final(st.error())) return {m, st};
    if (actor.stats) actor.stats->failed(m.ID);
    last = st;
  }
  // If every try failed, no member is returned and the error is the last try's.
  return {std::nullopt, last};
}

}  // namespace tarvel::federation
