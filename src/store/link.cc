/*
 * Keeps a change log of linked entity states, so a client can ask what changed since the revision
 * it last saw. noteReload compares held and incoming state maps and calls note for each change.
 * note bumps the revision and records it in a per-id map, a removal map and a bounded ring.
 * LinkSince answers from the ring when it still reaches back far enough, from the maps otherwise,
 * and in full when the generation differs. WakeSignal and WatchLink give waiters a coalescing
 * wake-up that wakeLinks raises.
 */
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "store/store.h"

namespace tarvel::store {

namespace {

std::string newGen() {
  // Eight random bytes give a 16-character hex generation; if randomness fails, the generation is
  // sixteen zeros.
  base::Result<std::string> raw = base::RandomBytes(8);
  return raw.ok() ? base::HexEncode(*raw) : std::string(16, '0');
}

// The same for the link log: state text and both times; attributes are not compared.
bool sameState(const ha::State& a, const ha::State& b) {
  return a.state == b.state && a.last_updated == b.last_updated && a.last_changed == b.last_changed;
}

}  // namespace

void Store::note(const std::string& id, bool removed) {
  LinkLog& l = link_;
  l.rev++;
  if (removed) {
    l.revs.erase(id);
    l.gone[id] = l.rev;
    // Too many removals: a new generation forces every client holding the old one to take a full
    // answer, so the removal history and ring can be dropped.
    if (l.gone.size() > kGoneMax) {
      l.gen = newGen();
      l.gone.clear();
      l.ring.clear();
    }
  } else {
    l.revs[id] = l.rev;
    l.gone.erase(id);
  }
  l.ring.push_back(LinkChange{l.rev, id});
  // Ring entries carry consecutive revisions, so trimming to the last kRingKeep keeps a contiguous
  // tail.
  if (l.ring.size() > kRingMax)
    l.ring = std::vector<LinkChange>(l.ring.end() - kRingKeep, l.ring.end());
}

void Store::noteReload(const std::map<std::string, ha::State>& held,
                       const std::map<std::string, ha::State>& incoming) {
  for (const auto& [id, s] : incoming) {
    auto h = held.find(id);
    // New ids, and ids whose state text or times differ, are noted as changed; attribute-only
    // changes are not.
    if (h == held.end() || !sameState(h->second, s)) note(id, false);
  }
  for (const auto& [id, s] : held)
    if (!incoming.count(id)) note(id, true);
  // The registry revision rises on every reload, whether anything changed or not.
  link_.regRev++;
}

LinkAnswer Store::LinkSince(std::string_view gen, std::uint64_t since) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  LinkAnswer a;
  // Before the first build the answer is empty, with Loaded false.
  if (!built_) return a;
  const LinkLog& l = link_;
  a.Gen = l.gen;
  a.Rev = l.rev;
  a.RegRev = l.regRev;
  a.Loaded = true;
  auto add = [&](const std::string& id) {
    auto s = snap_.States.find(id);
    if (s != snap_.States.end())
      a.States.push_back(s->second);
    else
      a.Removed.push_back(id);
  };
  // An unknown generation, or a revision ahead of the log, gets every current state.
  if (gen != l.gen || since > l.rev) {
    a.Full = true;
    for (const auto& [id, s] : snap_.States) a.States.push_back(s);
  } else if (since == l.rev) {
    // nothing new
  } else if (!l.ring.empty() && l.ring.front().rev <= since + 1) {
    // The ring is used only when its oldest entry is at most since + 1, so every change after
    // since is in it. Walking newest first, each id is added once, with its current state or as
    // removed. Example: rev 10, since 7, ring starting at 5: entries 10, 9 and 8 are read.
    std::set<std::string_view> seen;
    for (auto it = l.ring.rbegin(); it != l.ring.rend() && it->rev > since; ++it)
      if (seen.insert(it->id).second) add(it->id);
  } else {
    // For a since older than the ring: every id whose latest revision is past since, plus the
    // removals recorded after it.
    for (const auto& [id, r] : l.revs)
      if (r > since) add(id);
    for (const auto& [id, r] : l.gone)
      if (r > since) a.Removed.push_back(id);
  }
  return a;
}

void Store::LinkHome(const std::function<void(const ha::Config&, const std::map<std::string, ha::Area>&,
                                              const std::map<std::string, ha::Device>&,
                                              const std::map<std::string, ha::Entity>&)>& viewer) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // The viewer runs under the shared lock, so the four maps form one consistent snapshot; the
  // references are valid only during the call.
  viewer(snap_.Config, snap_.Areas, snap_.Devices, snap_.Entities);
}

void WakeSignal::put() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Repeated puts before a take coalesce into one pending flag.
    pending_ = true;
    fn = notify_;
  }
  cv_.notify_all();
  // The notify callback runs outside the lock, so it may call back into the signal without
  // deadlocking.
  if (fn) fn();
}

void WakeSignal::SetNotify(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  notify_ = std::move(fn);
}

bool WakeSignal::TryTake() {
  std::lock_guard<std::mutex> g(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeSignal::Wait(const base::Context& ctx, base::Duration timeout) {
  // The callback notifies under the mutex, so a cancellation cannot slip between the predicate
  // check and the wait.
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return pending_ || ctx.Done(); });
    // The flag is consumed here, so one put satisfies at most one Wait or TryTake.
    got = pending_;
    pending_ = false;
  }
  ctx.RemoveCallback(id);
  return got;
}

std::pair<WakeSignalPtr, std::function<void()>> Store::WatchLink() {
  auto w = std::make_shared<WakeSignal>();
  {
    std::lock_guard<std::mutex> g(subMu_);
    watch_.insert(w);
  }
  std::weak_ptr<WakeSignal> weak = w;
  // The unsubscribe closure holds only a weak pointer and captures this, so the store must outlive
  // it.
  return {w, [this, weak] {
            std::lock_guard<std::mutex> g(subMu_);
            if (auto w = weak.lock()) watch_.erase(w);
          }};
}

void Store::wakeLinks() {
  std::vector<WakeSignalPtr> watchers;
  {
    std::lock_guard<std::mutex> g(subMu_);
    watchers.assign(watch_.begin(), watch_.end());
  }
  // Signals are raised after subMu_ is released, since each put may run a notify callback.
  for (const WakeSignalPtr& w : watchers) w->put();
}

}  // namespace tarvel::store
