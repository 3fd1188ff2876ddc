/*
 * Serializes the plugin records to JSON and enforces the lifecycle table. Each jsonFields overload
 * names a record and lists its members in the order they are written, marking some to be left out
 * when empty. EncodeStateDoc drives the StateDoc overload, which reaches the Installed and
 * JournalEntry overloads through its map, its vector and the optional previous record.
 * lifecycleAllows looks a pair of states up in kLifecycle, and moveState uses it to change a
 * record's state and stamp UpdatedAt.
 */
#include "plugins/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarvel::plugins {

using base::kJsonOmitEmpty;

void jsonFields(base::JsonRecord& r, Installed& x) {
  // The order of the Field calls is the order of members in state.json. PreviousVersion,
  // SecretKeys, LastError, Revoked, RevokedReason and HealthMessage are left out when empty, while
  // unset times are still written, as the zero time.
  r.Name("plugins.Installed")
      .Field("id", x.ID)
      .Field("version", x.Version)
      .Field("previousVersion", x.PreviousVersion, kJsonOmitEmpty)
      .Field("tier", x.Tier)
      .Field("source", x.Source)
      .Field("state", x.State)
      .Field("enabled", x.Enabled)
      .Field("granted", x.Granted)
      .Field("settings", x.Settings)
      .Field("secretKeys", x.SecretKeys, kJsonOmitEmpty)
      .Field("installedAt", x.InstalledAt)
      .Field("updatedAt", x.UpdatedAt)
      .Field("lastStart", x.LastStart)
      .Field("lastError", x.LastError, kJsonOmitEmpty)
      .Field("revoked", x.Revoked, kJsonOmitEmpty)
      .Field("revokedReason", x.RevokedReason, kJsonOmitEmpty)
      .Field("errorCount", x.ErrorCount)
      .Field("restartCount", x.RestartCount)
      .Field("health", x.Health)
      .Field("healthMessage", x.HealthMessage, kJsonOmitEmpty)
      .Field("packageHash", x.PackageHash);
}

void jsonFields(base::JsonRecord& r, JournalEntry& x) {
  // PrevRecord is an optional Installed: when present it is written as a full nested record
  // through the Installed overload, and it is left out when absent.
  r.Name("plugins.journalEntry")
      .Field("op", x.Op)
      .Field("id", x.ID)
      .Field("from", x.From, kJsonOmitEmpty)
      .Field("to", x.To, kJsonOmitEmpty)
      .Field("stage", x.Stage)
      .Field("at", x.At)
      .Field("prevRecord", x.PrevRecord, kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, StateDoc& x) {
  // Plugins is a std::map, so records are written in ascending id order whatever order they were
  // inserted in.
  r.Name("plugins.stateDoc")
      .Field("schemaVersion", x.SchemaVersion)
      .Field("plugins", x.Plugins)
      .Field("journal", x.Journal, kJsonOmitEmpty)
      .Field("bootFailures", x.BootFailures)
      .Field("safeMode", x.SafeMode)
      .Field("devKeys", x.DevKeys, kJsonOmitEmpty);
}

std::string EncodeStateDoc(const StateDoc& doc) {
  // One space per nesting level, no HTML escaping and a closing newline give the exact layout the
  // state tests compare against.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 1, .escape_html = false, .final_newline = true});
  toJson(doc, w);
  // Every time of a record comes from the clock or from a parsed RFC 3339 text, so the
  // writer has nothing to refuse; should it ever, the text written so far is not used.
  auto text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string();
}

namespace {

// One row of the lifecycle table: a source state and up to seven targets, the most any row needs
// (RUNNING and DEGRADED each list seven).
struct Move {
  std::string_view from;
  std::array<std::string_view, 7> to;  // unused slots are empty
};

// Twelve rows, one per lifecycle state, holding 47 moves in all; no row lists its own state, and
// UNINSTALLING lists none, so nothing leaves it.
constexpr Move kLifecycle[] = {
    {kDiscovered, {kValidated}},
    {kValidated, {kInstalled}},
    {kInstalled, {kStarting, kDisabled, kUpdating, kUninstalling, kStopped}},
    {kStarting, {kRunning, kDegraded, kFailed, kStopped}},
    {kRunning, {kDegraded, kFailed, kStopped, kUpdating, kUninstalling, kDisabled, kStarting}},
    {kDegraded, {kRunning, kFailed, kStopped, kUpdating, kUninstalling, kDisabled, kStarting}},
    {kFailed, {kStarting, kStopped, kUpdating, kUninstalling, kDisabled, kRollingBack}},
    {kStopped, {kStarting, kUpdating, kUninstalling, kDisabled}},
    {kDisabled, {kStarting, kUpdating, kUninstalling, kInstalled}},
    {kUpdating, {kStarting, kRollingBack, kStopped, kDisabled}},
    {kRollingBack, {kStarting, kStopped, kFailed, kDisabled}},
    {kUninstalling, {}},
};

}  // namespace

bool lifecycleAllows(std::string_view from, std::string_view to) {
  // Needed because unused slots of Move::to are empty views: without this check an empty target
  // would match them and be allowed from every row shorter than seven.
  if (to.empty()) return false;
  // Only the first row whose source matches is consulted; an unknown source finds no row and falls
  // through to false.
  for (const Move& m : kLifecycle)
    if (m.from == from) return std::find(m.to.begin(), m.to.end(), to) != m.to.end();
  return false;
}

base::Status moveState(Installed& rec, std::string_view to, const base::Time& now) {
  // Checked before the table because no row allows a move to its own state; this makes a move to
  // the current state succeed while leaving UpdatedAt as it was.
  if (rec.State == to) return base::Ok();
  if (!lifecycleAllows(rec.State, to))
    return base::Error(fmt::format("plugin {} cannot go from {} to {}", rec.ID, rec.State, to));
  // State and UpdatedAt change only after the check passes, so a refused move leaves the record
  // untouched.
  rec.State = std::string(to);
  rec.UpdatedAt = now;
  return base::Ok();
}

void jsonFields(base::JsonRecord& r, Metrics& x) {
  r.Name("plugins.Metrics")
      .Field("startupMs", x.StartupMs)
      .Field("apiCalls", x.APICalls)
      .Field("apiErrors", x.APIErrors)
      .Field("denied", x.Denied)
      .Field("rateLimited", x.RateLimited)
      .Field("actionRequests", x.ActionRequests)
      .Field("actionFailures", x.ActionFailures)
      .Field("eventsQueued", x.EventsQueued)
      .Field("eventsDropped", x.EventsDropped)
      .Field("netRequests", x.NetRequests)
      .Field("restarts", x.Restarts)
      .Field("lastCall", x.LastCall)
      .Field("byOp", x.ByOp);
}

void jsonFields(base::JsonRecord& r, InstallError& x) {
  r.Name("plugins.InstallError")
      .Field("code", x.Code)
      .Field("message", x.Message)
      .Field("reasons", x.Reasons, kJsonOmitEmpty)
      .Field("permissions", x.Perms, kJsonOmitEmpty);
}

}  // namespace tarvel::plugins
