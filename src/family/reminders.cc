/*
 * Stores and edits location reminders in a JSON list file. prepareReminder trims and checks a
 * posted reminder, then resets every field the poster may not set. applyAction moves a stored
 * reminder through done, dismiss or snooze. Reminders::Change loads the file, lets a callback edit
 * the list and saves it durably, all under one mutex, while Read loads without the lock.
 */
#include "family/reminders.h"

#include <chrono>

#include "auth/principal.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "family/list_file.h"

namespace tarvel::family {

namespace {

using Loaded = ListFile<Reminder>;

// A damaged file loads as an empty list flagged damaged; a missing file or empty path loads as an
// empty list.
Loaded load(const std::string& path) { return loadListFile<Reminder>(path); }

}  // namespace

void jsonFields(base::JsonRecord& r, Reminder& m) {
  r.Name("family.Reminder")
      .Field("id", m.ID)
      .Field("person", m.Person)
      .Field("message", m.Message)
      .Field("target", m.Target)
      .Field("daily", m.Daily)
      .Field("fired", m.Fired)
      .Field("by", m.By)
      .Field("from", m.From, base::kJsonOmitEmpty)
      .Field("to", m.To, base::kJsonOmitEmpty)
      .Field("days", m.Days, base::kJsonOmitEmpty)
      .Field("expires", m.Expires, base::kJsonOmitEmpty)
      .Field("state", m.State, base::kJsonOmitEmpty)
      .Field("snoozedUntil", m.SnoozedUntil, base::kJsonOmitEmpty)
      .Field("pending", m.Pending, base::kJsonOmitEmpty)
      .Field("attempts", m.Attempts, base::kJsonOmitEmpty)
      .Field("lastError", m.LastError, base::kJsonOmitEmpty);
}

std::optional<std::string> prepareReminder(Reminder& m) {
  m.Message = std::string(base::TrimSpace(m.Message));
  std::string_view target = base::TrimSpace(m.Target);
  // "notify." is 7 characters, so "notify.pixel_7" and "pixel_7" are stored alike.
  if (target.starts_with("notify.")) target.remove_prefix(7);
  m.Target = std::string(target);
  const std::size_t n = base::RuneCount(m.Message);
  // The message is counted in characters after trimming; the target must be non-empty and contain
  // no space, dot or slash.
  if (!m.Person.starts_with("person.") || n < 1 || n > 200 || m.Target.empty() ||
      m.Target.find_first_of(" ./") != std::string::npos)
    return "who, what (at most 200 characters) and which phone";
  // From and To come both or neither, at most 7 days are allowed and only their count is checked
  // here; the window goes through auth::Valid.
  if (m.From.empty() != m.To.empty() || m.Days.size() > 7 ||
      (!m.From.empty() && !auth::Valid(auth::Hours{m.From, m.To, {}, false})))
    return "a time window needs from and to as HH:MM";
  m.State = "active";
  m.SnoozedUntil.reset();
  m.Pending = false;
  m.Attempts = 0;
  m.LastError.clear();
  // Every sending-side field, the id and the creator are reset, so ID and By come back empty.
  m.Fired = base::Time{};
  m.ID.clear();
  m.By.clear();
  return std::nullopt;
}

std::int64_t snoozeMinutes(std::optional<std::int64_t> asked) {
  // 4 gives 30, 1440 stays 1440, and no value gives 30.
  return asked && *asked >= 5 && *asked <= 1440 ? *asked : 30;
}

bool applyAction(Reminder& m, std::string_view action, std::optional<std::int64_t> minutes, const base::Time& now) {
  if (action == "done") {
    m.State = "done";
  } else if (action == "dismiss") {
    m.State = "dismissed";
  } else if (action == "snooze") {
    // The snooze counts from now; a delivered reminder becomes active again, while other states
    // keep theirs.
    m.SnoozedUntil = now.Add(std::chrono::minutes(snoozeMinutes(minutes)));
    if (m.State == "delivered") m.State = "active";
  } else {
    return false;
  }
  // Every recognised action clears Pending.
  m.Pending = false;
  return true;
}

base::Result<std::string> newReminderID() {
  // 4 random bytes give 8 hex digits; a failure of the random source is returned.
  TRY(std::string bytes, base::RandomBytes(4));
  return base::HexEncode(bytes);
}

// Read takes no lock and sees a damaged file as an empty list.
std::vector<Reminder> Reminders::Read(const std::string& path) const { return load(path).list; }

base::Result<bool> Reminders::Change(const std::string& path,
                                     const std::function<bool(std::vector<Reminder>&)>& change) {
  // Holding the lock from load to save keeps two Changes from each editing the same old list and
  // one losing the other's edit.
  std::lock_guard lock(mu_);
  Loaded l = load(path);
  // When change declines, nothing is written and false comes back, even without a path.
  if (!change(l.list)) return false;
  if (path.empty()) return base::Error("no data directory to keep reminders in");
  // A damaged file is set aside before it is overwritten; if that fails, nothing is written.
  if (l.damaged && !base::KeepDamaged(path)) return base::Error("cannot set aside the unreadable " + path);
  TRY(std::string bytes, base::ToJson(l.list));
  RETURN_IF_ERROR(base::WriteFileDurable(path, bytes));
  return true;
}

}  // namespace tarvel::family
