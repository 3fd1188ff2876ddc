// The event log. Every semantic event the live engine emits, and every event another
// subsystem appends, passes through Append, which refuses an id it has already seen.
// Accepted events stay in memory (the newest maxMem, in time order) for quick queries,
// and are written as JSON Lines to one file per UTC calendar day ("2025-05-01.jsonl",
// mode 0600, in a directory of mode 0700) for history, learning and export.
//
// Appending never waits for the disk in the normal case: the line goes to a queue of
// 4096 entries drained by the log's one writer thread, which keeps the current day's
// file open between lines. When the queue is full, the line is written directly by the
// appending caller. A log with an empty directory keeps events in memory only.
//
// At construction the last three day files are read back, so the ids they hold are
// refused again after a restart. Reading skips lines that are not events (not JSON, no
// id) and lines longer than 1 MiB, whose bytes are dropped unread into memory.
//
// Thread-safe: any thread may call any operation. One read-write lock guards the log;
// the writer takes it only to count a failed line, and Flush, Stats, History, Prune,
// Clear and the destructor wait for the writer without holding it. The destructor
// writes every queued line before it returns.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/event.h"

namespace tarvel::live {

// What Query matches; every member is optional (zero time, empty text, limit 0).
struct EventQuery {
  base::Time Since;  // no event earlier than this
  base::Time Until;  // no event later than this
  std::string RoomID;
  std::string Entity;  // among the entity ids or the device ids
  std::string Type;
  int Limit = 0;  // at most this many; 0 or less: every match
};

class EventStore {
 public:
  static constexpr base::Duration kDefaultRetention = std::chrono::hours(24 * 30);
  static constexpr int kDefaultMaxMem = 5000;
  static constexpr std::size_t kQueueSize = 4096;
  static constexpr std::size_t kMaxLine = 1 << 20;

  // A log over dir ("" for memory only) that keeps day files for retention (30 days when
  // 0 or less) and maxMem events in memory (5000 when 0 or less). Creates the directory
  // and reads the recent day files; never fails (a directory that cannot be made shows
  // up later as write failures). Day files are deleted through ops (the default file
  // operations when null), the seam tests use to make a deletion fail; *ops must outlive
  // the log.
  explicit EventStore(std::string dir, base::Duration retention = base::Duration(0), int maxMem = 0,
                      base::FileOps* ops = nullptr);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Accepts the event unless its id was seen before (schema version 0 becomes 1). An
  // accepted event is in memory at once and queued for its day file; a line that cannot
  // be written counts as a write failure and never reaches the caller.
  bool Append(HomeEvent e);
  // Matching events in memory, newest first.
  std::vector<HomeEvent> Query(const EventQuery& q) const;
  // Matching events of the day files (of memory without a directory), oldest first,
  // without a limit: every event not earlier than since (the file of the UTC day before
  // since's is read as well), of the type when one is given.
  std::vector<HomeEvent> History(base::Time since, std::string_view type = {});
  // Returns once every line queued before the call is written and the writer has closed
  // its file.
  void Flush();
  // Deletes the day files older than the retention before now; returns how many.
  int Prune(base::Time now);
  // "duplicatesSkipped", "inMemory", "writeFailures", "written" (after a Flush).
  std::map<std::string, std::int64_t> Stats();
  // Raised by every accepted event and by Clear.
  std::uint64_t Revision() const;
  // Forgets every event in memory and every seen id, raises the revision and deletes
  // every ".jsonl" file of the directory; the counters stay. The first deletion error is
  // returned, after memory was emptied and the other files were deleted.
  base::Status Clear();

  // The day file of an instant.
  std::string file(base::Time t) const;
  const std::string& dir() const { return dir_; }

 private:
  struct Line;
  class Queue;

  void loadRecent();
  void enqueueLocked(std::string path, std::string bytes);
  void writer();
  void countFailure();
  base::Result<std::vector<std::string>> dayFiles() const;  // the "*.jsonl" names, sorted
  std::size_t trimBound() const { return 2 * maxMem_ + 1000; }

  const std::string dir_;
  const base::Duration retention_;
  const std::size_t maxMem_;
  base::FileOps& ops_;

  mutable std::shared_mutex mu_;
  std::deque<HomeEvent> events_;                    // guarded by mu_; time order, oldest first
  std::unordered_map<std::string, base::Time> seen_;  // guarded by mu_
  // guarded by mu_; seen_ is trimmed once it holds more ids than this: trimBound(), or
  // twice what the last trim left when that is more
  std::size_t trimAt_;
  std::int64_t written_ = 0;                        // guarded by mu_
  std::int64_t dupes_ = 0;                          // guarded by mu_
  std::int64_t failures_ = 0;                       // guarded by mu_
  std::uint64_t revision_ = 0;                      // guarded by mu_

  // The writer's queue and thread, made with the first line (under mu_ held for
  // writing); once made they stay until destruction.
  std::unique_ptr<Queue> queue_;  // guarded by mu_ until made
  std::thread writer_;
};

}  // namespace tarvel::live
