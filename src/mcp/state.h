// The MCP server's state: the switch (kept in mcp.json in the data directory, read once
// on first use), the log of MCP calls (newest 200, in memory) and the calls held for the
// owner's confirmation (in memory, valid for 30 minutes). The server's routes and its
// tool calls use it; nothing here calls out.
//
// Thread-safe: one mutex guards everything, held only while values are copied in or out
// or while mcp.json is written.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::mcp {

// The stored settings, mcp.json.
struct Settings {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, Settings& s);

// One line of the call log.
struct Call {
  base::Time At;
  std::string Client;  // the caller's principal name
  std::string Tool;    // or "confirmed by <person>" / "declined by <person>"
  bool Ok = false;
  std::string Note;  // left out when empty
};
void jsonFields(base::JsonRecord& r, Call& c);

// One held call: the id of its change in the assistant's held-action store.
struct Held {
  std::string ID;
  std::string Text;
  std::string Client;
  base::Clock::TimePoint At{};
  auth::Principal Caller;  // not written; the confirmation runs as it
};
// The view's form: id, text, client and at (UTC).
void writeHeld(base::JsonWriter& w, const Held& h);

// How many log lines are kept, and how long a held call may be confirmed.
inline constexpr std::size_t kLogLines = 200;
inline constexpr auto kHeldFor = std::chrono::minutes(30);

class State {
 public:
  // dir: the data directory; "" keeps the switch in memory only.
  explicit State(std::string dir) : dir_(std::move(dir)) {}

  // Whether the server is switched on; mcp.json is read on the first call (missing or
  // unreadable: off).
  bool enabled();
  // Switches, writing mcp.json whole (mode 0600) when there is a data directory; a
  // failed write leaves the switch as it was and returns the error.
  base::Status setEnabled(bool on);

  // Appends a log line, keeping the newest 200.
  void record(Call c);
  // The log, oldest first.
  std::vector<Call> calls() const;

  // Files a held call (replacing one with the same id).
  void hold(Held h);
  // Whether a held call with this id is filed (however old).
  bool holds(const std::string& id) const;
  // Removes the held call; returns it with whether it is still valid (at most 30
  // minutes old at now, exactly 30 included). Nothing when there is none.
  std::optional<std::pair<Held, bool>> take(const std::string& id, base::Clock::TimePoint now);
  // The held calls still valid at now, oldest first; older ones are removed.
  std::vector<Held> pending(base::Clock::TimePoint now);

 private:
  void loadLocked();

  const std::string dir_;
  mutable std::mutex mu_;
  bool loaded_ = false;             // guarded by mu_
  Settings set_;                    // guarded by mu_
  std::vector<Call> calls_;         // guarded by mu_; oldest first
  std::map<std::string, Held> held_;  // guarded by mu_
};

}  // namespace tarvel::mcp
