// Location reminders: a short message for one Home Assistant person, to go to one phone
// when that person's location triggers it, optionally only inside a daily window and on
// some days. They live in reminders.json in the data directory, one compact JSON list of
// at most 100, written durably. Nothing in the hub sends them yet: the fields of the
// sending side (fired, pending, attempts, lastError and the state "delivered") are kept
// for one and only reset here.
//
// Reminders serialises every change of the file: Change holds its lock from loading the
// list to the end of the save. A file that does not parse reads as an empty list and is
// set aside (base::KeepDamaged) before the next write replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::family {

inline constexpr std::size_t kMaxReminders = 100;
inline constexpr std::string_view kRemindersFile = "reminders.json";

struct Reminder {
  std::string ID;  // 8 lower-case hex digits
  std::string Person;   // "person.<object id>"
  std::string Message;  // 1 to 200 characters, trimmed
  std::string Target;   // notify service name without "notify."
  bool Daily = false;
  base::Time Fired;  // the zero time until it fires
  std::string By;    // the creator's name
  std::string From;  // "HH:MM" or ""
  std::string To;
  std::vector<std::string> Days;
  std::optional<base::Time> Expires;
  std::string State;  // "active", "done", "dismissed" or "delivered"
  std::optional<base::Time> SnoozedUntil;
  bool Pending = false;
  std::int64_t Attempts = 0;
  std::string LastError;
};
void jsonFields(base::JsonRecord& r, Reminder& m);

// Makes a posted reminder a new one: trims message and target (a leading "notify."
// dropped), checks who, what and which phone and the window, and resets every field the
// creator does not set. The message of the first failed check otherwise.
std::optional<std::string> prepareReminder(Reminder& m);

// The minutes of a snooze: 5 to 1440 as asked, else 30.
std::int64_t snoozeMinutes(std::optional<std::int64_t> asked);

// Applies the action "done", "dismiss" or "snooze" (for minutes, from now); false for any
// other action, which changes nothing.
bool applyAction(Reminder& m, std::string_view action, std::optional<std::int64_t> minutes, const base::Time& now);

// A new reminder id from the cryptographic random source.
base::Result<std::string> newReminderID();

class Reminders {
 public:
  // The list in path; empty without a path, a file or when it does not parse.
  std::vector<Reminder> Read(const std::string& path) const;

  // Loads the list, lets change edit it and, when change returns true, saves it. Returns
  // whether it saved; the save's error (an empty path fails) otherwise.
  base::Result<bool> Change(const std::string& path, const std::function<bool(std::vector<Reminder>&)>& change);

 private:
  std::mutex mu_;  // held across each Change's load, edit and save
};

}  // namespace tarvel::family
