// The log ring: a fixed number of the hub's latest log records, kept in memory so that
// the administrator can read them over the logs route. Sink is the logger's side: a
// LogSink that writes every record it is given into a Buffer (and passes it on to
// another sink, such as standard error); Records is the reader's side.
//
// Level texts are those the logger writes: "DEBUG", "INFO", "WARN", "ERROR", with a
// signed offset for the levels in between ("WARN+2" is 6, "INFO-1" is -1). ParseLevel
// reads them back in any case.
//
// Thread-safe: a Buffer has one lock, taken by the writer for each record and by
// Records while it copies. Sink calls the next sink without that lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tarvel::logbuf {

// The capacity the hub's builder uses unless it picks another.
inline constexpr std::size_t kDefaultCapacity = 500;

// One log line of the ring.
struct Record {
  base::Time Time;
  std::string Level;                         // the level text as the logger writes it
  std::string Message;
  std::map<std::string, std::string> Attrs;  // left out of JSON when empty
};

// {"time","level","message","attrs"}.
void jsonFields(base::JsonRecord& r, Record& x);

// The text of a numeric level: the name of the nearest named level at or below it,
// followed by the signed distance when there is one ("WARN", "WARN+2", "DEBUG-1").
std::string LevelText(int level);

// The level a text names: "DEBUG", "INFO", "WARN" or "ERROR" in any case, optionally
// followed by a signed whole offset ("warn+2", "ERROR-1"); none for anything else.
std::optional<int> ParseLevel(std::string_view text);

class Buffer {
 public:
  // capacity must be at least 1 (0 is taken as 1).
  explicit Buffer(std::size_t capacity = kDefaultCapacity);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Writes r into the next slot, overwriting the oldest record once the ring is full.
  void Add(Record r);

  // Copies of the held records, newest first, whose level is at least min. A level text
  // that does not read as a level counts as info.
  std::vector<Record> Records(base::LogLevel min) const;

  std::size_t capacity() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Record> ring_;  // guarded by mu_; fixed length, the capacity
  std::size_t next_ = 0;      // guarded by mu_; the slot written next
  bool full_ = false;         // guarded by mu_; true once the ring has wrapped
};

// A sink that writes each record at or above min into buf (time, level text, message,
// fields as attributes; a later field of the same key wins) and then hands the record
// to next when next is set. The default minimum leaves out debug records, which the
// logs route never shows, so they do not push out lines that it does.
base::LogSinkPtr NewSink(std::shared_ptr<Buffer> buf, base::LogSinkPtr next = nullptr,
                         base::LogLevel min = base::LogLevel::kInfo);

}  // namespace tarvel::logbuf
