/*
 * Implements the update job's JSON shapes, the one-job slot and the helpers that the update run
 * uses around it. UpdateSlot keeps at most one job under one mutex. Start admits a new job only
 * when the slot is empty or holds a final job, Set changes the job only while its id is still
 * current, and Current copies it out. brokenSince compares two Working snapshots to find what
 * stopped working, and backupName and problemsText format the backup label and the pushed message.
 */
#include "setup/updates.h"

#include <algorithm>

#include "base/lang.h"
#include <fmt/format.h>

namespace tarvel::setup {

// State is always written; the three lists and the backup id are left out when empty.
void jsonFields(base::JsonRecord& r, UpdateCheck& c) {
  r.Name("setup.UpdateCheck")
      .Field("state", c.State)
      .Field("broken", c.Broken, base::kJsonOmitEmpty)
      .Field("integrations", c.Integrations, base::kJsonOmitEmpty)
      .Field("backupId", c.BackupID, base::kJsonOmitEmpty);
}

// The id, state, request lists and both times are always written; the other fields carry
// kJsonOmitEmpty and are left out when empty.
void jsonFields(base::JsonRecord& r, UpdateJob& j) {
  r.Name("setup.UpdateJob")
      .Field("id", j.ID)
      .Field("state", j.State)
      .Field("current", j.Current, base::kJsonOmitEmpty)
      .Field("entities", j.Entities)
      .Field("done", j.Done)
      .Field("failed", j.Failed)
      .Field("backup", j.Backup, base::kJsonOmitEmpty)
      .Field("restarted", j.Restarted, base::kJsonOmitEmpty)
      .Field("message", j.Message, base::kJsonOmitEmpty)
      .Field("check", j.Check, base::kJsonOmitEmpty)
      .Field("startedAt", j.StartedAt)
      .Field("updatedAt", j.UpdatedAt);
}

std::optional<UpdateJob> UpdateSlot::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return job_;
}

std::optional<UpdateJob> UpdateSlot::Start(UpdateJob job) {
  std::lock_guard<std::mutex> lock(mu_);
  // A running job wins, and the caller gets its copy back instead of starting a second run. A done
  // or failed job is simply replaced, so its record is gone once the next job starts.
  if (job_ && !job_->Final()) return job_;
  job_ = std::move(job);
  return std::nullopt;
}

bool UpdateSlot::Set(const std::string& id, const std::function<void(UpdateJob&)>& change) {
  // The clock hook is called before mu_ is taken, so it never runs under the lock; the stamp is
  // therefore read just before the change is applied.
  const base::Time now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  // A job started later has a different id, so a late write from an earlier run returns false and
  // never lands in the newer job.
  if (!job_ || job_->ID != id) return false;
  change(*job_);
  job_->UpdatedAt = now;
  return true;
}

std::pair<std::vector<std::string>, std::vector<std::string>> brokenSince(const Working& before,
                                                                          const Working& now) {
  std::vector<std::string> entities, integrations;
  for (const auto& [id, name] : before.entities)
    if (!now.entities.contains(id)) entities.push_back(name);
  // An empty now.integrations is read as a failed query, not as every integration gone. Entities
  // get no such guard: an empty now.entities lists every entity from before.
  if (!now.integrations.empty())
    for (const auto& [id, title] : before.integrations)
      if (!now.integrations.contains(id)) integrations.push_back(title);
  // Sorting makes the lists independent of map and id order; the names come out in byte order.
  std::sort(entities.begin(), entities.end());
  std::sort(integrations.begin(), integrations.end());
  return {std::move(entities), std::move(integrations)};
}

std::string backupName(const base::Time& at, const base::TimeZone& zone) {
  const base::Time::Civil c = zone.In(at).ToCivil();
  // Each field is zero-padded, so 9:05 in the zone is written "09:05".
  return fmt::format("Tarvel · before updating {:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

std::string problemsText(std::string_view lang, std::size_t entities, std::size_t integrations,
                         std::string_view backup) {
  // Any language that LangIndex does not map to zh, ja or ko gets the English text. Each text
  // takes the entity count, the integration count and the backup label, in that order.
  switch (base::LangIndex(lang)) {
    case base::kLangZh:
      return fmt::format("更新后有 {} 个实体、{} 个集成不正常。更新前已备份（{}），可以在塔维里恢复。", entities,
                         integrations, backup);
    case base::kLangJa:
      return fmt::format(
          "更新後、{} 個のエンティティと {} 個の統合が正常に動作していません。更新前のバックアップ（{}）を Tarvel "
          "から復元できます。",
          entities, integrations, backup);
    case base::kLangKo:
      return fmt::format(
          "업데이트 후 엔티티 {}개와 통합 {}개가 제대로 작동하지 않아요. 업데이트 전 백업({})을 Tarvel에서 복원할 수 "
          "있어요.",
          entities, integrations, backup);
    default:
      return fmt::format(
          "After the updates {} entities and {} integrations stopped working. A backup from before ({}) can be "
          "restored in Tarvel.",
          entities, integrations, backup);
  }
}

}  // namespace tarvel::setup
