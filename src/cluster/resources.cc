// Node resources and the scheduler's view of the Home.
#include <cmath>

#include "base/json.h"
#include "cluster/store.h"

namespace tarvel::cluster {
namespace {

// Renders capabilities as text for comparison: absent becomes "null" and a list becomes its JSON
// array, so an absent list and an empty one ("[]") count as different. A failed serialisation
// gives "".
std::string capabilitiesText(const std::optional<std::vector<std::string>>& caps) {
  if (!caps) return "null";
  return base::ToJson(*caps).value_or("");
}

}  // namespace

// Decides whether a new self measurement replaces the kept one. Load and thermal must move by 0.1,
// free memory by a tenth of the kept total, free disk by 1 GB, and the round trip to the data node
// by 3 ms. Any change in total memory, battery state, cpu, strength or capabilities also counts.
bool materiallyDifferent(const Resources& kept, const Resources& next, std::string_view dataNode) {
  if (std::fabs(kept.cpuLoad - next.cpuLoad) >= 0.1) return true;
  if (kept.memoryMB != next.memoryMB) return true;
  if (kept.onBattery != next.onBattery) return true;
  if (std::fabs(kept.thermal - next.thermal) >= 0.1) return true;
  // With 8000 MB total the threshold is 800 MB: free memory going from 3000 to 3700 is ignored,
  // and 3000 to 3800 counts. With a zero total this rule is skipped.
  if (kept.memoryMB > 0 &&
      static_cast<double>(std::llabs(kept.memoryFreeMB - next.memoryFreeMB)) >= static_cast<double>(kept.memoryMB) / 10)
    return true;
  if (std::fabs(kept.diskFreeGB - next.diskFreeGB) >= 1) return true;
  if (kept.cpu != next.cpu || kept.strength != next.strength) return true;
  if (capabilitiesText(kept.capabilities) != capabilitiesText(next.capabilities)) return true;
  // Only the round trip to the data node counts; with no data node the lookup key is "".
  auto a = kept.rttMs.find(std::string(dataNode));
  auto b = next.rttMs.find(std::string(dataNode));
  bool hasA = a != kept.rttMs.end(), hasB = b != next.rttMs.end();
  if (hasA != hasB) return true;
  // 10 to 12 ms is not material, 10 to 13 ms is.
  return hasA && std::llabs(a->second - b->second) >= 3;
}

void Store::SetSelfResources(const Resources& r) {
  std::lock_guard<std::mutex> l(mu_);
  std::string dataNode = st_.dataNode ? st_.dataNode->node : std::string();
  // Small drifts are dropped, so the kept at stays the time of the last material change.
  if (self_ && !materiallyDifferent(*self_, r, dataNode)) return;
  // A fresh object replaces self_ instead of being edited in place, so pointers already handed out
  // by SelfResources keep an unchanged snapshot.
  auto kept = std::make_shared<Resources>(r);
  kept->at = now();
  self_ = std::move(kept);
}

void Store::Observed(std::string_view id, const std::optional<Resources>& r) {
  std::lock_guard<std::mutex> l(mu_);
  // Reports about this node itself are ignored; its own figures come only from SetSelfResources.
  if (id == st_.self) return;
  auto it = peers_.find(id);
  if (it == peers_.end()) it = peers_.emplace(std::string(id), PeerView{}).first;
  it->second.LastSeen = now();
  // A contact without resources still refreshes LastSeen and keeps the previously heard figures.
  if (r) {
    auto heard = std::make_shared<Resources>(*r);
    heard->at = it->second.LastSeen;
    it->second.resources = std::move(heard);
  }
}

std::shared_ptr<const Resources> Store::SelfResources() const {
  std::lock_guard<std::mutex> l(mu_);
  return self_;
}

std::shared_ptr<const Resources> Store::PeerResources(std::string_view id) const {
  std::lock_guard<std::mutex> l(mu_);
  if (id == st_.self) return self_;
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.resources;
}

std::vector<sched::Node> Store::SchedNodes() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<sched::Node> out;
  for (const Node& n : st_.nodes) {
    if (n.removed) continue;
    sched::Node s;
    s.ID = n.id;
    // Only ACTIVE counts as healthy; SUSPECT, UNREACHABLE and UPDATE_REQUIRED nodes are passed on
    // as unhealthy.
    s.Healthy = statusLocked(n.id) == "ACTIVE";
    s.policy = n.policy;
    std::shared_ptr<const Resources> r;
    if (n.id == st_.self) {
      r = self_;
    } else if (auto it = peers_.find(n.id); it != peers_.end()) {
      r = it->second.resources;
    }
    // A node whose resources were never heard is still listed, with its resource fields left as
    // sched::Node sets them.
    if (r) {
      if (r->capabilities) s.Capabilities = *r->capabilities;
      s.CPU = static_cast<double>(r->cpu);
      s.CPULoad = r->cpuLoad;
      s.Strength = r->strength;
      s.MemoryMB = r->memoryMB;
      s.MemoryFreeMB = r->memoryFreeMB;
      s.Thermal = r->thermal;
      s.OnBattery = r->onBattery;
      s.RTTms = r->rttMs;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, sched::Placement> Store::SchedPlacements() const {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, sched::Placement> out;
  for (const auto& [id, p] : st_.placements)
    if (!p.removed) out[id] = sched::Placement{p.node, p.pinned, p.reason, p.since, p.lastMove};
  return out;
}

}  // namespace tarvel::cluster
