// The hub's one notification path, its rules and its memory. Every feature that tells a
// person something builds one Message; the hub's glue (api/notify.h) resolves it into
// destinations (phones of family members, explicit notify targets) and hands them to
// Notifier::Decide, which mutes, merges or holds each destination under the owner's
// Policy and keeps the delivery log. What Decide lets through is pushed by the glue
// outside every lock, and each result comes back through Notifier::Logged.
//
// The policy lives in notify.json and is read on every use (ReadPolicy); the state (the
// held messages and the newest 200 decisions) lives in notify_state.json, read once and
// rewritten whole after every change. A state file that cannot be parsed reads as empty
// and is set aside (base::KeepDamaged) before the next write replaces it. Without a data
// directory nothing is read or written and the state stays in memory.
//
// Held messages are released by TakeReleased once their reason has ended (quiet hours
// over, the home no longer away); at most kHeldKept are held, the oldest dropped.
//
// Thread-safe: one lock guards the state; no method calls out while holding it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::notify {

// One message for people. Passed by value; never stored as it is. JSON members are the
// field names themselves ("Cat", "Members", ...), as the hub's test tools write them.
struct Message {
  std::string Cat;    // the category: "plugin", "alert", "timer", ... (free text accepted)
  std::string Level;  // "" for the category's level
  bool HomeOnly = false;
  std::vector<std::string> Members;  // member names; "*" for every member
  std::vector<std::string> Targets;  // explicit notify targets
  std::string Title;                 // "" for the app's name in the home's language
  std::string Text;
};
void jsonFields(base::JsonRecord& r, Message& m);

// The owner's rules, notify.json.
struct Policy {
  bool Quiet = true;                  // "quiet"
  std::string QuietFrom = "22:30";    // "quietFrom", HH:MM in the home's time zone
  std::string QuietTo = "07:00";      // "quietTo", exclusive
  bool QuietImportant = false;        // "quietImportant": hold important messages too
  bool AwayHold = true;               // "awayHold": hold info messages while away
  std::map<std::string, std::vector<std::string>> Muted;  // "muted", left out when empty
};
void jsonFields(base::JsonRecord& r, Policy& p);

// A message that was held and not yet sent.
struct Held {
  std::string Target;  // "target"
  std::string Member;  // "member", left out when empty
  std::string Cat;     // "cat"
  std::string Text;    // "text"
  std::string Why;     // "why": "away" or "quiet"
  base::Time At;       // "at"
};
void jsonFields(base::JsonRecord& r, Held& h);

// One decision of the delivery log.
struct LogEntry {
  base::Time At;       // "at"
  std::string Cat;     // "cat"
  std::string To;      // "to": the member's name, else the target
  std::string Text;    // "text"
  std::string Status;  // "status": sent, failed, muted, merged, held_away, held_quiet
  std::string Error;   // "error", left out when empty
};
void jsonFields(base::JsonRecord& r, LogEntry& e);

// One destination: a notify target and the member it belongs to ("" for none).
struct Dest {
  std::string Target;
  std::string Member;
};

// The category's level: "scheduled" for timer, reminder, brief, task and test;
// "important" for alert, mcp, update and plugin; "info" for laundry, tank, date and
// chore; "" for any other category.
std::string_view categoryLevel(std::string_view cat);
// The level a message takes: its own, else its category's, else "important".
std::string levelOf(const Message& m);
// Laundry, tank and chore reach only members who are at home.
bool homeOnlyCat(std::string_view cat);
// The categories shown to the owner, in their order (every listed one but "test").
const std::vector<std::string_view>& shownCategories();

// Whether s is a 24-hour time HH:MM with two digits each.
bool validHHMM(std::string_view s);
// Whether t, in its own offset (the home's zone), lies in the policy's quiet hours. Off,
// malformed or equal times are never quiet; a window that wraps past midnight covers
// both ends.
bool inQuiet(const Policy& p, const base::Time& t);

// The policy of notify.json in dir: the defaults overlaid by the keys the file holds; the
// defaults when there is no file, it cannot be read or dir is "".
Policy ReadPolicy(const std::string& dir);
// The policy with muted cleaned: per member only listed categories, each once, in the
// given order; members left without one are dropped.
Policy cleanPolicy(Policy p);
// Writes p as notify.json in dir, indented by two spaces; nothing without a data
// directory (dir ""). Errors: the write's.
base::Status WritePolicy(const std::string& dir, const Policy& p);

inline constexpr std::string_view kPolicyFile = "notify.json";
inline constexpr std::string_view kStateFile = "notify_state.json";

class Notifier {
 public:
  static constexpr std::size_t kLogKept = 200;
  static constexpr std::size_t kHeldKept = 200;
  static constexpr std::size_t kLogShown = 60;
  static constexpr base::Duration kMergeWindow = std::chrono::minutes(30);

  // The state in dir's notify_state.json; memory only when dir is "".
  explicit Notifier(std::string dir);

  // The decisions of one message, under one holding of the lock: each destination is
  // muted, merged, held (each logged) or returned for sending (its merge key recorded
  // first, so a failed send still merges repeats). quiet and away are the hub's state
  // for the whole message; now stamps the decisions.
  std::vector<Dest> Decide(const std::vector<Dest>& dests, const Policy& p, const std::string& level,
                           const std::string& cat, const std::string& text, bool quiet, bool away,
                           const base::Time& now);
  // Logs the result of one push (status "sent" or "failed" with the error's text).
  void Logged(const std::string& cat, const std::string& to, const std::string& text, const std::string& status,
              const std::string& error, const base::Time& now);
  // Removes and returns, oldest first, the held messages whose reason has ended: "quiet"
  // ones when quiet is false, "away" ones when away is false.
  std::vector<Held> TakeReleased(bool quiet, bool away);

  // The log newest first, at most kLogShown entries, and the number of held messages.
  struct View {
    std::vector<LogEntry> log;
    std::size_t waiting = 0;
  };
  View Read();
  // The whole log, oldest first.
  std::vector<LogEntry> Log();

 private:
  void loadLocked();
  void saveLocked();
  void logLocked(const std::string& cat, const std::string& to, const std::string& text, const std::string& status,
                 const std::string& error, const base::Time& now);

  const std::string path_;  // "" without a data directory
  std::mutex mu_;
  bool loaded_ = false;                       // guarded by mu_
  bool damaged_ = false;                      // guarded by mu_; the file read was unparsable
  std::vector<Held> held_;                    // guarded by mu_; oldest first
  std::vector<LogEntry> log_;                 // guarded by mu_; oldest first, the newest kLogKept
  std::map<std::string, base::Time> recent_;  // guarded by mu_; merge key to last send or hold
};

}  // namespace tarvel::notify
