// The update job's records and rules: the job record (UpdateJob) and the check after it
// (UpdateCheck), the one slot that holds the current job of a hub (UpdateSlot), the
// comparison of what worked before the updates with what works now (brokenSince), and
// the texts the job writes: the name of the backup made first and the message pushed
// when the home is damaged afterwards. The run itself (backup, installs, restart, check)
// is the hub's (api/updates.h).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::setup {

// The outcome of the check after an update job.
struct UpdateCheck {
  std::string State;                      // "checking", then "ok" or "problems"
  std::vector<std::string> Broken;        // names, sorted, at most 30; omitted when empty
  std::vector<std::string> Integrations;  // titles, sorted; omitted when empty
  std::string BackupID;                   // omitted when empty
};
void jsonFields(base::JsonRecord& r, UpdateCheck& c);

// One update run.
struct UpdateJob {
  std::string ID;     // the creation time in Unix milliseconds
  std::string State;  // "backup", "installing", "restarting", "done" or "failed"
  std::string Current;                // omitted when empty
  std::vector<std::string> Entities;  // as requested
  std::vector<std::string> Done;
  std::vector<std::string> Failed;
  std::string Backup;  // the backup's label; omitted when empty
  bool Restarted = false;
  std::string Message;
  std::optional<UpdateCheck> Check;
  base::Time StartedAt;
  base::Time UpdatedAt;

  bool Final() const { return State == "done" || State == "failed"; }
};
void jsonFields(base::JsonRecord& r, UpdateJob& j);

// The current job of a hub, in memory only: none until the first job after start.
// Thread-safe; its lock is held only to copy, replace or change the record.
class UpdateSlot {
 public:
  // now stamps updatedAt on every change.
  explicit UpdateSlot(std::function<base::Time()> now) : now_(std::move(now)) {}

  // A copy of the current job.
  std::optional<UpdateJob> Current() const;
  // Under one hold of the lock: when the current job is not final, nothing changes and
  // a copy of it comes back; otherwise job becomes the current job and none comes back.
  std::optional<UpdateJob> Start(UpdateJob job);
  // Applies change to the current job when it is the job with that id (a later job is
  // never touched) and stamps its updatedAt; false when the job is no longer current.
  bool Set(const std::string& id, const std::function<void(UpdateJob&)>& change);

 private:
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::optional<UpdateJob> job_;  // guarded by mu_
};

// What works in the home: entity id to display name, config entry id to title.
struct Working {
  std::map<std::string, std::string> entities;
  std::map<std::string, std::string> integrations;
};

// The names (from before) of the entities working before and not now, and the titles of
// the integrations loaded before and not now, each sorted by byte order. No integration
// counts as broken when now has none, so a failed query never blames them all.
std::pair<std::vector<std::string>, std::vector<std::string>> brokenSince(const Working& before,
                                                                          const Working& now);

// "Tarvel · before updating YYYY-MM-DD HH:MM", at in the given zone.
std::string backupName(const base::Time& at, const base::TimeZone& zone);

// The message pushed when the home is damaged after the updates, in the language of
// lang (base::LangIndex), with the counts and the backup's label.
std::string problemsText(std::string_view lang, std::size_t entities, std::size_t integrations,
                         std::string_view backup);

}  // namespace tarvel::setup
