// Store events as a Home with grouped devices shows them: an event of a member device
// comes out as "device.updated" of its group (with the grouped device), whatever its
// type, so that a client following the events stream sees one device where the list
// shows one. Events of devices in no group, and every other event, pass unchanged.
//
// GroupIndex maps member ids to group ids, rebuilt at most once a second unless a
// caller forces it. mergedEvents relays a store subscription through mergedEvent on a
// task of its own into a queue of the same depth; a slow reader first holds the task,
// then the store drops the oldest events of the subscription and sends "resync", so the
// publisher never waits.
//
// Thread-safe. The index's lock is taken before every lock its rebuild reads under
// (store, federation, path statistics, peers, cluster store), never after them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "federation/paths.h"
#include "store/store.h"

namespace tarvel::federation {

inline constexpr auto kIndexFresh = std::chrono::seconds(1);

class GroupIndex {
 public:
  // group reads and groups the Home's raw device list; clock may be null (the wall
  // clock) and must outlive the index.
  GroupIndex(std::function<base::Result<Grouping>()> group, const base::Clock* clock = nullptr)
      : group_(std::move(group)), clock_(clock) {}

  // The group id of the device, or "". Rebuilds first when forced, when there is no
  // index or when it is older than a second; a list that cannot be read leaves the
  // index empty until the next rebuild.
  std::string grouped(const std::string& deviceID, bool force);

 private:
  std::function<base::Result<Grouping>()> group_;
  const base::Clock* clock_;
  std::mutex mu_;
  bool built_ = false;                      // guarded by mu_
  base::Clock::TimePoint at_;               // guarded by mu_
  std::map<std::string, std::string> idx_;  // guarded by mu_: member id to group id
};

// The queue mergedEvents fills, as deep as a store subscription. TryPop, Pop and
// SetNotify work as the store's queue's do; PutWait waits for room.
class MergedQueue {
 public:
  static constexpr std::size_t kCapacity = store::EventQueue::kCapacity;

  MergedQueue() = default;
  // A queue that hands on source's events as they are, with no relay task: what a hub
  // that shares no devices with other nodes gives its streams.
  explicit MergedQueue(store::EventQueuePtr source) : source_(std::move(source)) {}

  std::optional<store::Event> TryPop();
  std::optional<store::Event> Pop(const base::Context& ctx, base::Duration timeout);
  std::size_t Size() const;
  // fn is called after each event is queued, on the relay's thread and outside the
  // queue's lock; it must not block. Empty to stop.
  void SetNotify(std::function<void()> fn);
  // Waits until the queue has room, queues e and tells the reader; false (nothing
  // queued) once ctx ended.
  bool PutWait(const base::Context& ctx, store::Event e);
  // Queues e without waiting: a full queue first loses its oldest event, and gets
  // "resync" in place of e, as a store subscription does.
  void Offer(store::Event e);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;           // readers and the relay wait on it
  std::deque<store::Event> q_;           // guarded by mu_
  std::function<void()> notify_;         // guarded by mu_
  store::EventQueuePtr source_;          // set once: every call goes to it
};
using MergedQueuePtr = std::shared_ptr<MergedQueue>;

// The event as a grouped Home shows it. homeDevices reads the Home's grouped list.
store::Event mergedEvent(store::Event e, GroupIndex& index,
                         const std::function<base::Result<std::vector<model::Device>>()>& homeDevices);

// Relays in (a store subscription whose cancel operation is unsubscribe) through merge
// into a new queue on a task that spawn starts; the task ends when the returned stop
// operation is called or ctx ends. Stop acts once (it unsubscribes, then ends the
// task) and may be called from any thread any number of times. The new queue is never
// closed.
std::pair<MergedQueuePtr, std::function<void()>> mergedEvents(
    const base::Context& ctx, store::EventQueuePtr in, std::function<void()> unsubscribe,
    std::function<store::Event(store::Event)> merge, const std::function<void(std::function<void()>)>& spawn);

}  // namespace tarvel::federation
