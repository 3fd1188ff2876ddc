/*
 * Turns Home Assistant's backup and backup-configuration results into the hub's own shapes, and
 * builds the one configuration update it sends. The readers never fail: missing or mistyped fields
 * fall back to zero, empty or the defaults. ScheduleUpdate is the only function that refuses
 * input, with code "bad_schedule", before any command is built. LocalAgent's result is meant as
 * the agent passed to ScheduleUpdate.
 */
#include "haadmin/backups.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace tarvel::haadmin {

namespace {

constexpr std::size_t kBackupNameMax = 80;  // code points
constexpr std::int64_t kDefaultCopies = 3;
// Only these day names survive into the command sent to Home Assistant; any other entry is
// dropped.
constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};


// Returns 0 for a non-number, NaN or infinity; otherwise truncates toward zero, so 1234.9 gives
// 1234 and -3.5 gives -3.
std::int64_t sizeOf(const base::Json& v) {
  if (!v.is_number()) return 0;
  std::optional<double> d = v.Double();
  if (!d || !std::isfinite(*d)) return 0;
  return static_cast<std::int64_t>(std::trunc(*d));
}

}  // namespace

void jsonFields(base::JsonRecord& r, HABackup& b) {
  r.Name("haadmin.HABackup")
      .Field("id", b.ID)
      .Field("name", b.Name)
      .Field("date", b.Date, base::kJsonOmitEmpty)
      .Field("bytes", b.Bytes)
      .Field("database", b.Database)
      .Field("agents", b.Agents)
      .Field("automatic", b.Auto, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ScheduleBody& b) {
  r.Name("haadmin.ScheduleBody")
      .Field("recurrence", b.Recurrence)
      .Field("time", b.Time)
      .Field("days", b.Days)
      .Field("copies", b.Copies)
      .Field("database", b.Database);
}

std::vector<HABackup> ReadBackups(const base::Json& info) {
  std::vector<HABackup> out;
  const base::Json& list = info["backups"];
  if (!list.is_array()) return out;
  for (const base::Json& item : list.items()) {
    if (!item.is_object()) continue;
    HABackup b;
    if (const base::Json& id = item["backup_id"]; id.is_string()) b.ID = id.string_value();
    if (const base::Json& name = item["name"]; name.is_string()) b.Name = name.string_value();
    if (const base::Json& date = item["date"]; date.is_string() && !date.string_value().empty())
      if (base::Result<base::Time> t = base::ParseRFC3339(date.string_value()); t.ok()) b.Date = *t;
    // Counts only a real JSON true, so a string or number here leaves Database false.
    b.Database = item["database_included"].is_bool() && item["database_included"].bool_value();
    b.Auto = item["with_automatic_settings"].bool_value();
    const base::Json& agents = item["agents"];
    if (agents.is_object()) {
      for (const base::JsonMember& m : agents.members()) {
        b.Agents.push_back(m.key);
        // Takes the size of the first agent, in the order members() yields them, that gives a
        // non-zero size; later agents are still listed but not sized.
        if (b.Bytes == 0 && m.value.is_object()) b.Bytes = sizeOf(m.value["size"]);
      }
    }
    if (b.Bytes == 0) b.Bytes = sizeOf(item["size"]);
    // Sorting first lets std::unique remove duplicate agent ids, which must be adjacent.
    std::sort(b.Agents.begin(), b.Agents.end());
    b.Agents.erase(std::unique(b.Agents.begin(), b.Agents.end()), b.Agents.end());
    out.push_back(std::move(b));
  }
  // Dated backups come first, newest first; undated ones follow, and the stable sort keeps them in
  // Home Assistant's order.
  std::stable_sort(out.begin(), out.end(), [](const HABackup& a, const HABackup& b) {
    if (a.Date.has_value() != b.Date.has_value()) return a.Date.has_value();
    return a.Date && *a.Date > *b.Date;
  });
  return out;
}

// Every key is set first, so the page always gets the full shape even when configInfo is null or
// Home Assistant leaves fields out.
base::Json ScheduleOf(const base::Json* configInfo) {
  base::Json out = base::Json::Object();
  out.Set("recurrence", "never");
  out.Set("time", "");
  out.Set("days", base::Json::Array());
  out.Set("copies", kDefaultCopies);
  out.Set("database", true);
  out.Set("next", base::Json());
  out.Set("lastCompleted", base::Json());
  if (configInfo == nullptr) return out;
  const base::Json& config = (*configInfo)["config"];
  if (const base::Json& schedule = config["schedule"]; schedule.is_object()) {
    const base::Json& rec = schedule["recurrence"];
    // An empty or non-string recurrence becomes "never" rather than the raw value.
    out.Set("recurrence", rec.is_string() && !rec.string_value().empty() ? rec.string_value() : "never");
    const base::Json& time = schedule["time"];
    out.Set("time", time.is_string() ? time.string_value() : "");
    if (const base::Json& days = schedule["days"]; days.is_array()) out.Set("days", days);
  }
  if (const base::Json& retention = config["retention"]; retention.is_object()) {
    // Copies is copied as Home Assistant gave it, without the 1 to 50 check that ScheduleUpdate
    // applies.
    if (const base::Json* copies = retention.Find("copies")) out.Set("copies", *copies);
  }
  if (const base::Json& db = config["create_backup"]["include_database"]; db.is_bool())
    out.Set("database", db.bool_value());
  // These two are taken over as they come, whatever their type.
  out.Set("next", config["next_automatic_backup"]);
  out.Set("lastCompleted", config["last_completed_automatic_backup"]);
  return out;
}

std::string LocalAgent(const base::Json* agentsInfo) {
  if (agentsInfo != nullptr) {
    const base::Json& agents = (*agentsInfo)["agents"];
    if (agents.is_array()) {
      for (const base::Json& a : agents.items()) {
        const base::Json& id = a["agent_id"];
        // The list order decides: the first match wins, so "nas.local" is chosen before a later
        // "backup.local".
        if (id.is_string() && id.string_value().size() > 5 && id.string_value().ends_with(".local"))
          return id.string_value();
      }
    }
  }
  return std::string(kLocalAgent);
}

bool BackupIDOK(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

std::string BackupName(std::string_view name, const base::Time& now) {
  std::string_view trimmed = base::TrimSpace(name);
  // Length is counted in code points, not bytes, so 80 two-byte characters (160 bytes) still pass.
  if (!trimmed.empty() && base::RuneCount(trimmed) <= kBackupNameMax) return std::string(trimmed);
  base::Time::Civil c = now.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
  return std::string("Tarvel · ") + buf;
}

base::Result<base::Json> ScheduleUpdate(const ScheduleBody& body, std::string_view agent) {
  if (body.Recurrence != "never" && body.Recurrence != "daily" && body.Recurrence != "custom_days")
    return base::Error::Code("bad_schedule", "never, daily or custom_days");
  // Any count outside 1 to 50, including 0 and negatives, falls back to 3 instead of failing.
  const std::int64_t copies = body.Copies >= 1 && body.Copies <= 50 ? body.Copies : kDefaultCopies;
  base::Json days = base::Json::Array();
  for (const std::string& d : body.Days)
    if (std::find(std::begin(kDays), std::end(kDays), d) != std::end(kDays)) days.Push(d);
  // The day check runs after unknown names are dropped, so ["xyz"] alone still fails for
  // custom_days.
  if (body.Recurrence == "custom_days" && days.items().empty())
    return base::Error::Code("bad_schedule", "choose at least one day");
  // Only the shape is checked, five bytes with ":" third, so "8:00" and "08-00" fail while "ab:cd"
  // passes. An empty time is allowed and is sent as null.
  if (!body.Time.empty() && (body.Time.size() != 5 || body.Time[2] != ':'))
    return base::Error::Code("bad_schedule", "time is HH:MM");

  // The backup goes to the given agent only, with no add-ons or folders and a null name and
  // password.
  base::Json create = base::Json::Object();
  create.Set("name", base::Json());
  create.Set("password", base::Json());
  base::Json agents = base::Json::Array();
  agents.Push(agent);
  create.Set("agent_ids", std::move(agents));
  create.Set("include_database", body.Database);
  create.Set("include_all_addons", false);
  create.Set("include_folders", base::Json::Array());
  create.Set("include_addons", base::Json::Array());
  base::Json retention = base::Json::Object();
  retention.Set("days", base::Json());
  retention.Set("copies", copies);
  base::Json schedule = base::Json::Object();
  schedule.Set("recurrence", body.Recurrence);
  schedule.Set("time", body.Time.empty() ? base::Json() : base::Json(body.Time));
  schedule.Set("days", std::move(days));

  base::Json cmd = base::Json::Object();
  cmd.Set("type", "backup/config/update");
  cmd.Set("create_backup", std::move(create));
  cmd.Set("retention", std::move(retention));
  cmd.Set("schedule", std::move(schedule));
  // Sent as true on every update the hub makes.
  cmd.Set("automatic_backups_configured", true);
  return cmd;
}

}  // namespace tarvel::haadmin
