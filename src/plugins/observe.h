// The small blocks that keep running plugins in check and observable:
//
//   - Redact, the one redactor of every text that comes from a plugin or describes its
//     failure: it hides bearer credentials, values of secret-looking keys and plugin
//     session tokens as "[redacted]" and cuts the text after 2000 bytes with "…";
//   - LogRing, the last 300 log entries of one plugin;
//   - Bucket, a per-minute budget that refills continuously (Plugin API calls, device
//     actions of one session);
//   - Inbox, the bounded queue of messages the hub hands one running plugin, which the
//     plugin fetches by long polling.
//
// Each ring, bucket and inbox has its own lock, held only for a few steps; they are
// innermost locks: nothing else is locked or called while one is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::plugins {

// The marker that replaces hidden text, and the longest redacted text before the cut.
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kRedactMaxBytes = 2000;

// The redacted text. Three rules run one after the other over the whole text: the
// credential after "bearer" and white space; the value after a secret-looking key name
// (password, passwd, token, secret, authorization, session, apikey, api_key, api-key, in
// any case, also at the end of a longer word) and its ":" or "="; and "tvxt_" tokens.
// A result longer than 2000 bytes keeps its first 2000 bytes, then "…"; the cut counts
// bytes and may split a UTF-8 sequence (a JSON writer turns the stray bytes into U+FFFD).
std::string Redact(std::string_view text);

// One line of a plugin's log.
struct LogEntry {
  base::Time At;        // by the manager's clock
  std::string Plugin;
  std::string Version;  // may be empty
  std::string Level;    // debug, info, warn or error
  std::string Message;  // already redacted
  std::string Op;       // omitted when empty: runtime, start, install, stdout, an operation...
  std::string Correlation;  // omitted when empty

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
void jsonFields(base::JsonRecord& r, LogEntry& x);

// The latest kSize entries of one plugin, in memory only. Thread-safe.
class LogRing {
 public:
  static constexpr std::size_t kSize = 300;

  // Writes one entry with its message redacted, over the oldest once the ring is full.
  void Add(const base::Time& at, std::string_view plugin, std::string_view version, std::string_view level,
           std::string_view message, std::string_view op, std::string_view correlation);
  // The entries, oldest first.
  std::vector<LogEntry> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> slots_;  // guarded by mu_; grows to kSize, then written in place
  std::size_t next_ = 0;         // guarded by mu_; the slot written next once full
};

// A budget of `cap` units a minute that refills continuously and holds at most `cap`.
// Thread-safe.
class Bucket {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Full at `start`.
  Bucket(double cap, TimePoint start) : tokens_(cap), cap_(cap), last_(start) {}

  // Refills for the time since the last call, then spends one unit when at least one is
  // there; false when none was. A clock that went back refills nothing.
  bool Take(TimePoint now);
  double Capacity() const { return cap_; }

 private:
  std::mutex mu_;
  double tokens_;    // guarded by mu_
  const double cap_;
  TimePoint last_;   // guarded by mu_
};

// One message for a plugin.
struct InboxMessage {
  std::string ID;    // an empty id is never deduplicated
  std::string Kind;  // event, simulated_event, settings or a request kind
  base::Time At;
  base::Json Payload;
  std::string Correlation;  // omitted when empty

  friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};
void jsonFields(base::JsonRecord& r, InboxMessage& x);

// The bounded queue of one session's messages. Thread-safe; any number of tasks push
// while one poller takes.
class Inbox {
 public:
  static constexpr std::size_t kTakeMax = 100;
  static constexpr std::chrono::minutes kSeenFor{10};

  explicit Inbox(std::size_t cap = 500) : cap_(cap) {}

  // Queues a message; true when an older one had to be dropped to make room (the oldest
  // "event", else the oldest of any kind). A non-empty id seen before is queued no
  // second time (false). Ids are remembered until more than 4 × cap are held; then
  // those older than kSeenFor by `wallNow` are forgotten. Wakes a waiting poller.
  bool Push(InboxMessage m, const base::Time& wallNow);
  // Removes and returns the oldest n messages (n outside 1..100 counts as 100).
  std::vector<InboxMessage> Take(int n);
  std::size_t Len() const;
  // Messages dropped for lack of room so far.
  std::int64_t Dropped() const;

  // Blocks until a push arrives after the last wake-up was consumed, `wait` passes or
  // ctx ends, whichever comes first. A push that came while no one waited leaves one
  // wake-up pending, so a poller that finds the queue empty and then waits misses none.
  void Wait(const base::Context& ctx, std::chrono::milliseconds wait);

  // The form of Wait that holds no thread: runs fn once, when a push arrives after the
  // last wake-up was consumed (at once, on this thread, when one is pending), on the
  // pushing thread outside the lock. Returns 0 when fn ran at once, else an id that
  // CancelOnPush takes to forget fn before it runs.
  std::uint64_t OnPush(std::function<void()> fn);
  void CancelOnPush(std::uint64_t id);

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InboxMessage> q_;                        // guarded by mu_
  std::unordered_map<std::string, base::Time> seen_;  // guarded by mu_
  std::int64_t dropped_ = 0;                          // guarded by mu_
  bool signal_ = false;  // guarded by mu_; the one pending wake-up
  std::map<std::uint64_t, std::function<void()>> waiters_;  // guarded by mu_; OnPush's
  std::uint64_t nextWaiter_ = 1;                              // guarded by mu_
};

}  // namespace tarvel::plugins
