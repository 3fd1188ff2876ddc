/*
 * Loads the guardian's switches from a small JSON file and builds the guardian, which creates its
 * four components over one home and executor, registers its gated attention sources and paces
 * their periodic work. Tick holds tickMu_ for the whole run, holds mu_ only to read the clock mark
 * and switches, then runs each enabled component outside that lock. Attention builds the
 * guardian's own feed items from the last leave-home check and the latest outage report.
 */
#include "guardian/guardian.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::guardian {

namespace {

constexpr std::size_t kMaxFlagsFile = 64 * 1024;
// How long a leave-home check and a recovery report stay in the feed, measured on the live clock.
constexpr auto kLeaveItemFor = std::chrono::hours(2);
constexpr auto kRecoveryItemFor = std::chrono::hours(24);

}  // namespace

void jsonFields(base::JsonRecord& r, Flags& f) {
  r.Name("guardian.Flags")
      .Field("outageRecovery", f.OutageRecovery)
      .Field("leaveHomeTriggers", f.LeaveHomeTriggers)
      .Field("weatherActions", f.WeatherActions)
      .Field("attention", f.Attention)
      .Field("incidentTriggers", f.IncidentTriggers);
}

Flags LoadFlags(const std::string& path) {
  Flags flags;
  if (path.empty()) return flags;
  base::Result<std::string> bytes = base::ReadFileLimited(path, kMaxFlagsFile);
  if (!bytes.ok()) return flags;
  // The keys present override the defaults; a file that does not decode sets nothing.
  Flags read = flags;
  base::JsonDecoder d;
  // Decoding into a copy means a partly decoded file, such as one with a wrong-typed key, leaves
  // every switch at its default.
  if (d.Decode(*bytes, read).ok()) flags = read;
  return flags;
}

std::string guardianDir(std::string_view dataDir) {
  return dataDir.empty() ? std::string() : base::JoinPath(dataDir, kGuardianDir);
}

// The cabinet gets the data directory itself; the other components get the guardian directory
// derived from it, which is "" for an in-memory hub.
Guardian::Guardian(GuardianParts parts)
    : home_(*parts.home), dir_(guardianDir(parts.dataDir)), exec_(std::move(parts.exec)),
      anomalies_(parts.anomalies) {
  rec_ = std::make_unique<Recovery>(home_, dir_, exec_, parts.log);
  // anomalies_ was copied in the initialiser list before this body runs, so moving parts.anomalies
  // here leaves the guardian's own copy intact.
  leave_ = std::make_unique<Leave>(home_, std::move(parts.anomalies), dir_, exec_, parts.log);
  cab_ = std::make_shared<Cabinet>(home_, std::move(parts.ids), std::move(parts.usage), parts.dataDir, parts.log);
  wx_ = parts.systemClock != nullptr ? std::make_unique<Weather>(home_, parts.log, *parts.systemClock)
                                     : std::make_unique<Weather>(home_, parts.log);
  // The components are built before any source is registered, because each source reads one of
  // them.
  if (!parts.attention) return;
  // The sources hold the components through the cabinet's shared pointer or this
  // guardian, which the hub keeps for its whole life.
  parts.attention(gated([this] { return Attention(); }));
  parts.attention(gated([cab = cab_] { return cab->Attention(); }));
  parts.attention(gated([this] { return wx_->Attention(); }));
}

Flags Guardian::flags() const {
  std::lock_guard<std::mutex> g(mu_);
  return flags_;
}

void Guardian::SetFlags(Flags f) {
  std::lock_guard<std::mutex> g(mu_);
  flags_ = f;
}

void Guardian::SetForecast(ForecastProvider provider) { wx_->SetForecast(std::move(provider)); }

// The switch is read on each call of the returned source, not when it is wrapped, so SetFlags
// takes effect at once; the source captures this, so the guardian must outlive it.
AttentionSource Guardian::gated(AttentionSource source) const {
  return [this, source = std::move(source)] {
    if (!flags().Attention) return std::vector<AttentionEntry>{};
    return source();
  };
}

void Guardian::Tick(const base::Context& ctx) {
  std::lock_guard<std::mutex> ticking(tickMu_);
  Flags f;
  {
    std::lock_guard<std::mutex> g(mu_);
    base::Time now = home_.Now();
    // Example: the first call (zero mark) runs; calls 30 and 59 seconds after a run return early;
    // a call 60 seconds after it runs and resets the mark.
    bool due = last_.IsZero() || now.Sub(last_) >= kGuardianTickGate;
    if (!due) return;
    // The mark is set before the components run, so a tick whose components fail is not retried
    // until the next gate.
    last_ = now;
    // The switches are copied so the components run without holding mu_.
    f = flags_;
  }
  if (f.OutageRecovery) rec_->Tick(ctx);
  if (f.LeaveHomeTriggers) leave_->Tick();
  // The forecast refresh runs whatever the weather switch says; only the actions depend on it, and
  // wxDone_ keeps an action that was done from running again on later ticks.
  wx_->Refresh(ctx);
  if (f.WeatherActions) (void)wx_->RunAllowed(ctx, exec_, wxDone_);
}

std::vector<AttentionEntry> Guardian::Attention() const {
  std::vector<AttentionEntry> out;
  base::Time now = home_.Now();
  // Only a check that found something and is younger than two hours; at exactly two hours it drops
  // out.
  if (std::optional<LeaveCheck> c = leave_->Last(); c && !c->AllGood && now.Sub(c->At) < kLeaveItemFor) {
    int handy = 0;
    for (const CheckItem& i : c->Items)
      if (!i.SafeAction.empty() && i.Risk == "low") ++handy;
    int n = static_cast<int>(c->Items.size());
    AttentionEntry e;
    e.Kind = "leave_home";
    e.Severity = "notice";
    e.Title = {"出门检查", "Leaving-home check"};
    e.Score = 4.0;
    e.Action = "open_leave_check";
    e.Key = "leave:" + base::FormatRFC3339(c->At);
    e.Since = c->At;
    e.DetailText = {fmt::format("出门时还有 {} 件事：其中 {} 件可以一键处理", n, handy),
                    fmt::format("{} thing(s) still open or on after leaving; {} can be handled with one tap", n, handy)};
    e.Detail = e.DetailText.En;
    out.push_back(std::move(e));
  }
  // The report with the latest recovery time of the last day (reports are newest first,
  // so on equal times the earlier in the list wins); restarts of the hub or of Home
  // Assistant changed nothing and are left out.
  const RecoveryReport* pick = nullptr;
  std::vector<RecoveryReport> reports = rec_->Reports();
  for (const RecoveryReport& r : reports) {
    // Reports not yet recovered or recovered more than a day ago are skipped; exactly 24 hours
    // still counts.
    if (!r.Recovered || now.Sub(*r.Recovered) > kRecoveryItemFor) continue;
    if (r.Type == "tarvel_restart" || r.Type == "ha_restart") continue;
    if (pick == nullptr || *pick->Recovered < *r.Recovered) pick = &r;
  }
  if (pick != nullptr) {
    AttentionEntry e;
    e.Kind = "recovery";
    e.Title = {"停电/断网恢复报告", "Outage recovery report"};
    e.Action = "open_recovery";
    e.Key = "recovery:" + pick->ID;
    e.Ref = pick->ID;
    e.Since = *pick->Recovered;
    // A partial recovery is a notice scored 3.5; a full one is info scored 1.5.
    e.Severity = pick->Partial ? "notice" : "info";
    e.Score = pick->Partial ? 3.5 : 1.5;
    e.DetailText = ReportText(*pick);
    e.Detail = e.DetailText.En;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarvel::guardian
