// Home Assistant's own backups and its automatic-backup schedule as the owner manages
// them through the hub. Home Assistant keeps the backups and the schedule; these
// functions shape "backup/info" and "backup/config/info", pick the home computer's local
// backup agent and check a schedule before the one "backup/config/update" is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::haadmin {

// Home Assistant's own id of the local agent, the fallback of LocalAgent.
inline constexpr std::string_view kLocalAgent = "backup.local";

// One backup as the list shows it.
struct HABackup {
  std::string ID;
  std::string Name;
  std::optional<base::Time> Date;
  std::int64_t Bytes = 0;
  bool Database = false;
  std::vector<std::string> Agents;
  bool Auto = false;
};
void jsonFields(base::JsonRecord& r, HABackup& b);

// The backups of a "backup/info" result, newest first, those without a date after them.
// A backup's size is the first non-zero size of its agents, else its own size.
std::vector<HABackup> ReadBackups(const base::Json& info);

// The schedule object of the list from "backup/config/info"'s result (null when that
// failed): the defaults "never", "", [], 3 copies, database true, then Home Assistant's.
base::Json ScheduleOf(const base::Json* configInfo);

// The first agent of a "backup/agents/info" result (null when it failed) whose id is
// longer than five bytes and ends in ".local"; kLocalAgent otherwise.
std::string LocalAgent(const base::Json* agentsInfo);

// 1 to 80 characters of A-Z, a-z, 0-9, "_", "." and "-".
bool BackupIDOK(std::string_view id);

// The name of a new backup: the trimmed name when it has 1 to 80 code points, else
// "Tarvel · YYYY-MM-DD HH:MM" of now (already in the home's zone).
std::string BackupName(std::string_view name, const base::Time& now);

// A schedule as the owner sends it.
struct ScheduleBody {
  std::string Recurrence;
  std::string Time;
  std::vector<std::string> Days;
  std::int64_t Copies = 0;
  bool Database = false;
};
void jsonFields(base::JsonRecord& r, ScheduleBody& b);

// The checked "backup/config/update" for the local agent; a refused schedule fails with
// code "bad_schedule".
base::Result<base::Json> ScheduleUpdate(const ScheduleBody& body, std::string_view agent);

}  // namespace tarvel::haadmin
