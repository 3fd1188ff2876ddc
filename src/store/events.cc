/*
 * Fans store changes out to subscribers and waiters. Publish stamps an event, bumps the store
 * revision that WaitChange watches, and puts the event into each subscriber's bounded EventQueue.
 * When a queue is full it drops the oldest event and puts a "resync" event instead. Subscribers
 * drain their queue with Pop, TryPop or a notify callback. Listeners registered with Listen are
 * called through notify, with the list copied out of its lock. The JSON field tables give the wire
 * names of the home summary and event records.
 */
#include <chrono>

#include "store/store.h"

namespace tarvel::store {

// Fields marked kJsonOmitEmpty are left out of the encoded object when empty.
void jsonFields(base::JsonRecord& r, Climate& v) {
  r.Name("store.Climate")
      .Field("temperature", v.Temperature, base::kJsonOmitEmpty)
      .Field("humidity", v.Humidity, base::kJsonOmitEmpty)
      .Field("temperatureUnit", v.Unit, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Backend& v) {
  r.Name("store.Backend")
      .Field("kind", v.Kind)
      .Field("connected", v.Connected)
      .Field("version", v.Version, base::kJsonOmitEmpty)
      .Field("dataNodeDown", v.DataNodeDown, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Home& v) {
  r.Name("store.Home")
      .Field("name", v.Name)
      .Field("roomCount", v.RoomCount)
      .Field("deviceCount", v.DeviceCount)
      .Field("devicesOnline", v.Online)
      .Field("devicesOn", v.PoweredOn)
      .Field("climate", v.Climate, base::kJsonOmitEmpty)
      .Field("backend", v.Backend)
      .Field("updatedAt", v.UpdatedAt);
}

void jsonFields(base::JsonRecord& r, Event& v) {
  r.Name("store.Event")
      .Field("type", v.Type)
      .Field("time", v.Time)
      .Field("device", v.Device, base::kJsonOmitEmpty)
      .Field("id", v.ID, base::kJsonOmitEmpty)
      .Field("home", v.Home, base::kJsonOmitEmpty)
      .Field("data", v.Data, base::kJsonOmitEmpty);
}

bool EventQueue::tryPut(Event e) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A full queue refuses the event, and Publish then makes room for a resync.
    if (q_.size() >= kCapacity) return false;
    q_.push_back(std::move(e));
  }
  // Signalled after the lock is released, so the woken reader does not block at once on the mutex.
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::TryPop() {
  std::lock_guard<std::mutex> g(mu_);
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Pop(const base::Context& ctx, base::Duration timeout) {
  // The callback takes the mutex before notifying, so a cancellation cannot fall between the
  // predicate check and the wait and be lost.
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::optional<Event> out;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !q_.empty() || ctx.Done(); });
    // An event already queued is returned even when ctx has ended; on a timeout or cancellation
    // with an empty queue the result is empty.
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  // Removed before returning, so a later cancellation no longer touches this queue.
  ctx.RemoveCallback(id);
  return out;
}

void EventQueue::SetNotify(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  notify_ = std::move(fn);
}

void EventQueue::notify() const {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied under the lock and called outside it, so the callback may call back into the queue
    // without deadlocking on the mutex.
    fn = notify_;
  }
  if (fn) fn();
}

std::size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return q_.size();
}

void Store::Publish(Event e) {
  // A zero time is stamped with the current UTC time before fan-out, so every subscriber sees the
  // same time.
  if (e.Time.IsZero()) e.Time = base::Time::Now().UTC();
  std::vector<EventQueuePtr> queued;
  {
    std::lock_guard<std::mutex> g(subMu_);
    // The revision rises on every publish, even with no subscribers; this is what WaitChange waits
    // on.
    rev_++;
    changed_.notify_all();
    queued.reserve(subs_.size());
    for (const EventQueuePtr& q : subs_) {
      queued.push_back(q);
      if (q->tryPut(e)) continue;
      (void)q->TryPop();  // the oldest, unless the subscriber just took it
      // The resync takes the time of the event that could not be queued; that event itself is not
      // delivered to this subscriber.
      Event resync;
      resync.Type = "resync";
      resync.Time = e.Time;
      (void)q->tryPut(std::move(resync));
    }
  }
  // Readers without a thread of their own are told outside the lock.
  for (const EventQueuePtr& q : queued) q->notify();
}

std::pair<EventQueuePtr, std::function<void()>> Store::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  {
    std::lock_guard<std::mutex> g(subMu_);
    subs_.insert(q);
  }
  // The unsubscribe closure holds only a weak pointer, and calling it twice is harmless. It
  // captures this, so the store must outlive it.
  std::weak_ptr<EventQueue> weak = q;
  return {q, [this, weak] {
            std::lock_guard<std::mutex> g(subMu_);
            if (auto q = weak.lock()) subs_.erase(q);
          }};
}

std::uint64_t Store::Revision() const {
  std::lock_guard<std::mutex> g(subMu_);
  return rev_;
}

std::uint64_t Store::WaitChange(const base::Context& ctx, std::uint64_t rev, base::Duration timeout) {
  {
    std::lock_guard<std::mutex> g(subMu_);
    // Fast path: a revision already past rev returns at once, without registering a callback.
    if (rev_ != rev) return rev_;
  }
  // Registered before the lock is taken: it runs at once when ctx has already ended.
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(subMu_);
    changed_.notify_all();
  });
  std::uint64_t out;
  {
    std::unique_lock<std::mutex> lk(subMu_);
    // The current revision is returned either way; a result equal to rev means a timeout or
    // cancellation.
    changed_.wait_for(lk, timeout, [&] { return rev_ != rev || ctx.Done(); });
    out = rev_;
  }
  ctx.RemoveCallback(id);
  return out;
}

int Store::Subscribers() const {
  std::lock_guard<std::mutex> g(subMu_);
  return static_cast<int>(subs_.size());
}

void Store::Listen(Listener* l) {
  std::lock_guard<std::mutex> g(listenMu_);
  // Listeners are held by raw pointer and must stay alive for as long as the store may call them.
  listeners_.push_back(l);
}

void Store::notify(const std::function<void(Listener&)>& op) {
  std::vector<Listener*> copy;
  {
    std::lock_guard<std::mutex> g(listenMu_);
    // The list is copied so that listeners run outside listenMu_ and may call Listen without
    // deadlocking.
    copy = listeners_;
  }
  for (Listener* l : copy) op(*l);
}

}  // namespace tarvel::store
