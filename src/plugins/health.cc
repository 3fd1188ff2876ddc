// Health reports of running plugins and the community store's withdrawals.
#include <algorithm>

#include "plugins/manager.h"

namespace tarvel::plugins {

namespace {

// The withdrawal reason as a record keeps it: English, else any language given, else
// "withdrawn".
std::string reasonText(const Text& reason) {
  // The English text wins when present and non-empty.
  if (auto en = reason.entries.find("en"); en != reason.entries.end() && !en->second.empty()) return en->second;
  // Otherwise the first non-empty text in the entries' iteration order is used.
  for (const auto& [lang, text] : reason.entries)
    if (!text.empty()) return text;
  return "withdrawn";
}

}  // namespace

base::Status Manager::ReportHealth(std::string_view id, std::string_view status, std::string_view message) {
  // The status is checked before the lock is taken or the record looked up, so a bad status fails
  // even for an id that is not installed.
  if (status != "healthy" && status != "degraded" && status != "failed" && status != "configuration_required")
    return base::Error("status must be healthy, degraded, failed or configuration_required");
  std::lock_guard<std::mutex> lock(mu_);
  Installed* rec = recordLocked(id);
  if (rec == nullptr) return base::Error("not installed");
  const base::Time at = now();
  // The report time is stored on every valid report, repeats included. HealthyWithin and
  // FailedSince therefore see the latest report even when the record is not rewritten.
  health_[std::string(id)] = at;
  const std::string redacted = Redact(message);
  // The same report again changes nothing that is recorded: no count, no write.
  const bool moves = status == "healthy" ? rec->State == kDegraded : status != "failed" && rec->State == kRunning;
  // A repeat with the same status and redacted message and no state switch returns before the
  // error count and the save. In the test, three identical failures leave ErrorCount at 2 and
  // state.json untouched.
  if (rec->Health == status && rec->HealthMessage == redacted && !moves) return base::Ok();
  rec->Health = std::string(status);
  rec->HealthMessage = redacted;
  // Only running and degraded plugins switch state below; a stopped plugin keeps its state but
  // still records the new health.
  if (status == "failed") {
    rec->LastError = redacted;
    rec->ErrorCount++;
    if (rec->State == kRunning) (void)moveState(*rec, kDegraded, at);
  } else if (status == "healthy") {
    if (rec->State == kDegraded) (void)moveState(*rec, kRunning, at);
  } else if (rec->State == kRunning) {
    (void)moveState(*rec, kDegraded, at);
  }
  saveLocked();
  return base::Ok();
}

bool Manager::HealthyWithin(std::string_view id, const base::Time& since) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = doc_.Plugins.find(std::string(id));
  if (it == doc_.Plugins.end()) return false;
  const Installed& rec = it->second;
  // Only a running or degraded plugin can be healthy.
  if (rec.State != kRunning && rec.State != kDegraded) return false;
  // A declarative plugin needs no report: it counts as healthy exactly while it is running.
  if (auto pkg = packages_.find(id); pkg != packages_.end() && pkg->second->Manifest.Runtime.Kind == "declarative")
    return rec.State == kRunning;
  auto reported = health_.find(id);
  // Needs a last status of healthy or degraded and a report time at or after since; the `!(a <
  // since)` test lets a report at that exact moment count.
  return (rec.Health == "healthy" || rec.Health == "degraded") && reported != health_.end() &&
         !(reported->second < since);
}

std::optional<std::string> Manager::FailedSince(std::string_view id, const base::Time& since) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = doc_.Plugins.find(std::string(id));
  auto reported = health_.find(id);
  // A failure only counts if the last status is failed and it was reported at or after since.
  if (it == doc_.Plugins.end() || it->second.Health != "failed" || reported == health_.end() ||
      reported->second < since)
    return std::nullopt;
  return it->second.HealthMessage;
}

std::vector<std::string> Manager::ApplyRevocations(const std::vector<Revocation>& revoked) {
  std::vector<std::string> withdrawn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, rec] : doc_.Plugins) {
      // Only community records not already revoked are looked at, so applying the same list again
      // withdraws nothing.
      if (rec.Tier != kTierCommunity || !rec.Revoked.empty()) continue;
      const std::string& version = rec.Version;
      auto hit = std::find_if(revoked.begin(), revoked.end(), [&, &id = id](const Revocation& r) {
        // An empty version list matches every version of the id.
        return r.ID == id && (r.Versions.empty() ||
                              std::find(r.Versions.begin(), r.Versions.end(), version) != r.Versions.end());
      });
      if (hit == revoked.end()) continue;
      rec.Revoked = reasonText(hit->Reason);
      rec.RevokedReason = hit->Reason;
      withdrawn.push_back(id);
    }
    // The state is saved once, and only if a record changed.
    if (!withdrawn.empty()) saveLocked();
  }
  // Disable and Log run after the lock's scope has ended, once per withdrawn id.
  for (const std::string& id : withdrawn) {
    (void)Disable(id);
    Log(id, "", "error", "withdrawn by the community store", "runtime");
  }
  return withdrawn;
}

}  // namespace tarvel::plugins
