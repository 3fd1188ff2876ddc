/*
 * Keeps a member-to-group index, rewrites device events of group members into "device.updated" of
 * the group, and relays store events into a bounded queue. mergedEvent asks GroupIndex for the
 * group id and reads the grouped device from homeDevices. MergedQueue is either a deque guarded by
 * a mutex and a condition variable that readers and writers both wait on, or a pass-through to a
 * store queue. mergedEvents starts a task that pops the store subscription, merges each event and
 * waits in PutWait for room, and returns a stop that unsubscribes and then cancels that task once.
 */
#include "federation/merged.h"

#include <atomic>
#include <memory>

namespace tarvel::federation {

std::string GroupIndex::grouped(const std::string& deviceID, bool force) {
  std::lock_guard<std::mutex> l(mu_);
  // With no clock the system wall clock decides freshness.
  const base::Clock::TimePoint now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  if (force || !built_ || now - at_ > kIndexFresh) {
    idx_.clear();
    // A missing group function or a failed read leaves the index empty but still marks it built,
    // so it is not retried until it is a second old or a caller forces it.
    if (base::Result<Grouping> g = group_ ? group_() : base::Result<Grouping>(base::Error("no devices")); g.ok())
      for (const auto& [group, members] : g->members)
        for (const model::Device& m : members) idx_[m.ID] = group;
    built_ = true;
    at_ = now;
  }
  auto it = idx_.find(deviceID);
  return it == idx_.end() ? "" : it->second;
}

store::Event mergedEvent(store::Event e, GroupIndex& index,
                         const std::function<base::Result<std::vector<model::Device>>()>& homeDevices) {
  // Only events whose type starts with "device." and that name a device are candidates.
  if (e.Type.rfind("device.", 0) != 0 || e.ID.empty()) return e;
  const std::string first = index.grouped(e.ID, false);
  // The second lookup forces a rebuild for added, removed or other non-update types, whose
  // membership may have just changed, and for ids the cached index does not know.
  const std::string second = index.grouped(e.ID, e.Type != "device.updated" || first.empty());
  // When the forced rebuild no longer finds the id, the cached group is kept: a removed member,
  // say m of group g, still maps to g.
  const std::string group = second.empty() ? first : second;
  if (group.empty() || !homeDevices) return e;
  base::Result<std::vector<model::Device>> devices = homeDevices();
  if (!devices.ok()) return e;
  // The group's device is searched in the Home's list; a group id not in the list leaves the event
  // unchanged.
  for (model::Device& d : *devices) {
    if (d.ID != group) continue;
    store::Event out;
    out.Type = "device.updated";
    out.Time = e.Time;
    out.ID = group;
    // The new event carries only type, time, id and device; any Data of the member event is
    // dropped.
    out.Device = std::move(d);
    return out;
  }
  return e;
}

std::optional<store::Event> MergedQueue::TryPop() {
  if (source_) return source_->TryPop();
  std::optional<store::Event> e;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.empty()) return std::nullopt;
    e = std::move(q_.front());
    q_.pop_front();
  }
  // Notifying after a pop wakes a PutWait blocked on a full queue.
  cv_.notify_all();
  return e;
}

std::optional<store::Event> MergedQueue::Pop(const base::Context& ctx, base::Duration timeout) {
  if (source_) return source_->Pop(ctx, timeout);
  // Taking mu_ before notifying keeps a waiter from missing the wake-up between its predicate
  // check and its wait.
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::optional<store::Event> out;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The wait ends on an event, on ctx ending or on timeout; the last two give nullopt.
    cv_.wait_for(lk, timeout, [&] { return !q_.empty() || ctx.Done(); });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  ctx.RemoveCallback(id);
  // Room was freed, so a waiting writer is woken.
  if (out) cv_.notify_all();
  return out;
}

std::size_t MergedQueue::Size() const {
  if (source_) return source_->Size();
  std::lock_guard<std::mutex> g(mu_);
  return q_.size();
}

void MergedQueue::SetNotify(std::function<void()> fn) {
  if (source_) return source_->SetNotify(std::move(fn));
  std::lock_guard<std::mutex> g(mu_);
  notify_ = std::move(fn);
}

void MergedQueue::Offer(store::Event e) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    // At capacity the oldest event is dropped and e itself is replaced by "resync" carrying e's
    // time, so the size stays at kCapacity.
    if (q_.size() >= kCapacity) {
      q_.pop_front();
      store::Event resync;
      resync.Type = "resync";
      resync.Time = e.Time;
      e = std::move(resync);
    }
    q_.push_back(std::move(e));
    // The callback is copied under the lock and run outside it, so it may call back into the
    // queue.
    fn = notify_;
  }
  cv_.notify_all();
  if (fn) fn();
}

bool MergedQueue::PutWait(const base::Context& ctx, store::Event e) {
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::function<void()> fn;
  bool put = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The wait ends when there is room or ctx ends.
    cv_.wait(lk, [&] { return q_.size() < kCapacity || ctx.Done(); });
    // An ended ctx queues nothing even when room is free.
    if (!ctx.Done()) {
      q_.push_back(std::move(e));
      put = true;
      fn = notify_;
    }
  }
  ctx.RemoveCallback(id);
  if (!put) return false;
  cv_.notify_all();
  if (fn) fn();
  return true;
}

std::pair<MergedQueuePtr, std::function<void()>> mergedEvents(
    const base::Context& ctx, store::EventQueuePtr in, std::function<void()> unsubscribe,
    std::function<store::Event(store::Event)> merge, const std::function<void(std::function<void()>)>& spawn) {
  auto out = std::make_shared<MergedQueue>();
  // Cancelling the derived context ends the relay without ending the caller's ctx.
  auto [stopCtx, cancel] = base::Context::WithCancel(ctx);
  spawn([in, out, stopCtx = stopCtx, merge = std::move(merge)] {
    while (!stopCtx.Done()) {
      // Pop also returns early when stopCtx ends; a timeout just loops back to the check.
      std::optional<store::Event> e = in->Pop(stopCtx, std::chrono::seconds(5));
      if (!e) continue;
      // PutWait fails only once stopCtx ended, so the task ends there; with no merge the event
      // passes through.
      if (!out->PutWait(stopCtx, merge ? merge(std::move(*e)) : std::move(*e))) return;
    }
  });
  // The flag is shared by every copy of stop, so unsubscribing and cancelling happen once in all.
  auto once = std::make_shared<std::once_flag>();
  auto stop = [once, unsubscribe = std::move(unsubscribe), cancel = cancel] {
    std::call_once(*once, [&] {
      if (unsubscribe) unsubscribe();
      cancel();
    });
  };
  return {out, stop};
}

}  // namespace tarvel::federation
