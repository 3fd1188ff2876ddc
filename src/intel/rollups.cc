/*
 * Condenses each day's summary into one small rollup record, keeps the rollups in memory and in a
 * line-per-day file, and sums the rollups of a year. rollupsLocked loads the file once, under the
 * caller's lock, and every other method reads and changes that same in-memory list. writeRollup
 * adds a day only if its date is not already present, and it releases the lock while it computes
 * that day's summary. pruneRollups drops dates older than 730 days and replaces the whole file.
 * Rollups copies and sorts the list, filtered by year, and Year sums that copy.
 */
#include "intel/rollups.h"

#include <algorithm>

#include "intel/intel.h"
#include "intel/model_file.h"

namespace tarvel::intel {

// These keys are the ones rollupsLocked decodes from lines already on disk, so renaming one leaves
// that field at its default for every older line.
void jsonFields(base::JsonRecord& r, Rollup& x) {
  r.Name("intel.Rollup")
      .Field("date", x.Date)
      .Field("complete", x.Complete)
      .Field("visits", x.Visits)
      .Field("occupiedMinutes", x.OccupiedMin)
      .Field("awayMinutes", x.AwayMin)
      .Field("episodes", x.Episodes)
      .Field("automationRuns", x.AutomationRuns)
      .Field("actionsVerified", x.ActionsVerified)
      .Field("actionsNotVerified", x.ActionsNotVerified)
      .Field("agentActions", x.AgentActions)
      .Field("manualLightChanges", x.ManualLightChanges)
      .Field("anomalies", x.Anomalies);
}

void jsonFields(base::JsonRecord& r, YearSummary& y) {
  r.Name("intel.YearSummary")
      .Field("year", y.Year)
      .Field("days", y.Days)
      .Field("completeDays", y.CompleteDays)
      .Field("automationRuns", y.AutomationRuns)
      .Field("actionsVerified", y.ActionsVerified)
      .Field("actionsNotVerified", y.ActionsNotVerified)
      .Field("verifiedShare", y.VerifiedShare, base::kJsonOmitEmpty)
      .Field("agentActions", y.AgentActions)
      .Field("manualLightChanges", y.ManualLightChanges)
      .Field("anomalies", y.Anomalies)
      .Field("awayDays", y.AwayDays)
      .Field("episodes", y.Episodes);
}

// Room visits and occupied minutes are summed over all rooms, so the per-room split is lost. For
// example, visits of 3 in one room and 2 in another give Visits 5. Anomalies counts the anomalies
// raised that day.
Rollup rollupOf(const DailySummary& d) {
  Rollup r;
  r.Date = d.Date;
  r.Complete = d.Complete;
  for (const auto& [room, n] : d.RoomVisits) r.Visits += n;
  for (const auto& [room, n] : d.RoomOccupiedMin) r.OccupiedMin += n;
  r.AwayMin = d.AwayMinutes;
  r.Episodes = d.Episodes;
  r.AutomationRuns = d.AutomationRuns;
  r.ActionsVerified = d.ActionsVerified;
  r.ActionsNotVerified = d.ActionsNotVerified;
  r.AgentActions = d.AgentActions;
  r.ManualLightChanges = d.ManualLightChanges;
  r.Anomalies = static_cast<std::int64_t>(d.AnomaliesRaised.size());
  return r;
}

// Days counts rollups, not distinct dates. Away minutes become fractional days that are summed
// unrounded and rounded once at the end: 720 and 1440 minutes give 0.5 + 1.0 = 1.5.
YearSummary sumYear(std::string year, const std::vector<Rollup>& rollups) {
  YearSummary y;
  y.Year = std::move(year);
  double away = 0;
  for (const Rollup& r : rollups) {
    y.Days++;
    if (r.Complete) y.CompleteDays++;
    y.AutomationRuns += r.AutomationRuns;
    y.ActionsVerified += r.ActionsVerified;
    y.ActionsNotVerified += r.ActionsNotVerified;
    y.AgentActions += r.AgentActions;
    y.ManualLightChanges += r.ManualLightChanges;
    y.Anomalies += r.Anomalies;
    away += static_cast<double>(r.AwayMin) / 1440;
    for (const auto& [kind, n] : r.Episodes) y.Episodes[kind] += n;
  }
  // For example, 3 verified and 1 not verified give 0.75. With no action counted the share stays
  // empty, which avoids dividing by zero, and the JSON then omits it.
  if (std::int64_t all = y.ActionsVerified + y.ActionsNotVerified; all > 0)
    y.VerifiedShare = round2(static_cast<double>(y.ActionsVerified) / static_cast<double>(all));
  y.AwayDays = round2(away);
  return y;
}

namespace {

// If encoding fails, the text is empty, and rollupsLocked skips any line that fails to decode or
// has no date.
std::string compact(const Rollup& r) {
  return base::ToJson(r).value_or("");
}

}  // namespace

// Callers must hold mu_. The read flag is set before reading, so an empty or unreadable file is
// not read again. Without a directory, the list lives in memory only.
const std::vector<Rollup>& Intel::rollupsLocked() {
  if (rollupsRead_) return rollups_;
  rollupsRead_ = true;
  if (dir_.empty()) return rollups_;
  readLines(path(kRollupsFile), 64 * 1024, [&](std::string_view line) {
    Rollup r;
    if (base::DecodeJson(line, r).ok() && !r.Date.empty()) rollups_.push_back(std::move(r));
  });
  return rollups_;
}

// lock must be held on entry and is held again on return. It is released only around Daily, so
// other calls can proceed while the summary is computed. forgets_ is read first so that a forget
// during that gap can be detected afterwards.
void Intel::writeRollup(std::unique_lock<std::mutex>& lock, base::Time day) {
  std::string date = dateText(day);
  for (const Rollup& r : rollupsLocked())
    if (r.Date == date) return;
  std::uint64_t generation = forgets_;
  lock.unlock();
  base::Result<DailySummary> d = Daily(date);
  lock.lock();
  // A forget while the lock was released drops this day's figures with the rest.
  if (!d.ok() || forgets_ != generation) return;
  Rollup r = rollupOf(*d);
  rollups_.push_back(r);
  if (!dir_.empty()) appendLine(path(kRollupsFile), compact(r), log_);
}

void Intel::pruneRollups(base::Time now) {
  // 730 days is about two years. Dates are compared as text, which orders them correctly because
  // dateText gives year-month-day with fixed widths.
  std::string cutoff = dateText(now.Add(-std::chrono::hours(24 * 730)));
  std::vector<Rollup> kept;
  for (const Rollup& r : rollupsLocked())
    if (r.Date >= cutoff) kept.push_back(r);
  // If nothing was dropped, the file is left untouched.
  if (kept.size() == rollups_.size()) return;
  rollups_ = std::move(kept);
  if (dir_.empty()) return;
  // The whole file is replaced through a temporary file, never rewritten in place.
  std::string text;
  for (const Rollup& r : rollups_) text += compact(r) + "\n";
  ModelFile(path(kRollupsFile), log_).Write(text);
}

// An empty year gives every rollup. Any other year must be exactly four characters equal to the
// start of the date: "2024" matches "2024-06-03", while "24" matches nothing. The sort runs on the
// copy after the lock is released, and being stable it keeps file order for repeated dates.
std::vector<Rollup> Intel::Rollups(std::string_view year) {
  std::vector<Rollup> out;
  {
    std::lock_guard lock(mu_);
    for (const Rollup& r : rollupsLocked())
      if (year.empty() || (year.size() == 4 && r.Date.compare(0, 4, year) == 0)) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const Rollup& a, const Rollup& b) { return a.Date < b.Date; });
  return out;
}

// Year("") sums every rollup held, not just one year's.
YearSummary Intel::Year(std::string_view year) { return sumYear(std::string(year), Rollups(year)); }

}  // namespace tarvel::intel
