// Fuzz target for the event log's day files as a restored backup brings them back: any
// bytes as the newest day file. The log reads it back at start (lines that are no event
// are skipped), answers queries and the history from disk, and appends an event; a new
// log over the same directory refuses that event's id again (when the file ended with a
// whole line). Built as a libFuzzer binary
// with TARVEL_FUZZ=ON, and as the plain test eventlog_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "live/event_store.h"

using namespace tarvel;

// Long enough that no day file of the corpus is pruned as too old.
constexpr base::Duration kRetention = std::chrono::hours(24 * 365 * 50);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  files.Put("events/2025-05-01.jsonl", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string dir = files.dir() + "/events";
  live::HomeEvent e;
  e.ID = "ev_fuzz";
  e.Type = "DOOR_OPENED";
  e.At = base::Time::FromCivil(2025, 5, 1, 12, 0, 0, 0, 0);
  e.Source = "ha";
  bool appended = false;
  {
    live::EventStore log(dir, kRetention);
    (void)log.Query(live::EventQuery{});
    (void)log.History(base::Time());
    (void)log.Stats();
    appended = log.Append(e);
    log.Flush();
  }
  live::EventStore again(dir, kRetention);
  // The new line follows the file's last one: after a torn last line it is torn too.
  const bool wholeLines = size == 0 || data[size - 1] == '\n';
  if (appended && wholeLines && again.Append(e)) __builtin_trap();
  return 0;
}
