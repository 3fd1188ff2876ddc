/*
 * Builds the yearly report from counts its caller has already gathered, so it never reads storage
 * itself. annualReport keeps only the dated entries whose civil year, written in decimal, equals
 * the requested year text. It copies the intelligence's year summary and the device count through
 * unchanged, adds fixed notes for energy and savings, and fills a small card of headline figures.
 * The two jsonFields functions fix the key order in which the summary and the report are written.
 * validYear is the check on the year text.
 */
#include "guardian/annual.h"

#include <charconv>

namespace tarvel::guardian {

// The keys follow the struct's order; verifiedShare is omitted while unset, so a year with no
// share has no such key at all.
void jsonFields(base::JsonRecord& r, YearSummary& y) {
  r.Name("guardian.YearSummary")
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

// The card is written generically from a std::map, so its keys come out sorted, whatever order
// annualReport fills them in.
void jsonFields(base::JsonRecord& r, AnnualReport& a) {
  r.Name("guardian.AnnualReport")
      .Field("year", a.Year)
      .Field("home", a.Home)
      .Field("outageRecoveries", a.OutageRecoveries)
      .Field("lightsRestoredAfterOutages", a.LightsRestored)
      .Field("maintenanceEntries", a.Maintenance)
      .Field("consumablesReplaced", a.Consumables)
      .Field("incidents", a.Incidents)
      .Field("devices", a.Devices)
      .Field("energy", a.Energy)
      .Field("savings", a.Savings)
      .Field("coverage", a.Coverage)
      .Field("card", a.Card, base::kJsonGeneric);
}

// The length test comes first, so from_chars only ever sees four characters. Requiring ptr at the
// end rejects "20 6" and "2026x", and a parse error rejects "abcd". Leading zeros pass, as in
// "0042".
bool validYear(std::string_view text) {
  if (text.size() != 4) return false;
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && ptr == text.data() + text.size();
}

AnnualReport annualReport(const AnnualInputs& in) {
  // An entry's year as stored, in decimal, against the year asked for.
  auto inYear = [&](const base::Time& t) { return std::to_string(t.ToCivil().year) == in.Year; };
  // Counts the times whose year matches; an empty list gives 0.
  auto count = [&](const std::vector<base::Time>& times) {
    std::int64_t n = 0;
    for (const base::Time& t : times) n += inYear(t) ? 1 : 0;
    return n;
  };
  AnnualReport a;
  a.Year = in.Year;
  a.Home = in.Home;
  // An outage counts by the year it started: one that starts on 2025-12-31 is left out of 2026
  // even if it was restored in 2026.
  for (const auto& [start, restored] : in.Outages)
    if (inYear(start)) {
      a.OutageRecoveries++;
      // restored is the number of lights brought back by that recovery, summed over the year's
      // recoveries.
      a.LightsRestored += restored;
    }
  a.Maintenance = count(in.ServiceEntries);
  a.Consumables = count(in.ConsumablesReplaced);
  a.Incidents = count(in.Incidents);
  a.Devices = in.Devices;
  a.Energy = "see the energy page: measured meters only";
  a.Savings = "not estimated: there is no baseline to compare against";
  a.Coverage = std::to_string(a.Home.Days) + " day(s) of records this year";
  a.Card["year"] = base::Json(a.Year);
  a.Card["automationRuns"] = base::Json(a.Home.AutomationRuns);
  a.Card["devices"] = base::Json(a.Devices);
  // The card's maintenance figure adds service entries and consumable replacements: 3 + 2 gives 5.
  a.Card["maintenance"] = base::Json(a.Maintenance + a.Consumables);
  a.Card["outagesHandled"] = base::Json(a.OutageRecoveries);
  // The key is added only when the summary carries a share, so a report with no share has no
  // actionsConfirmedShare.
  if (a.Home.VerifiedShare) a.Card["actionsConfirmedShare"] = base::Json(*a.Home.VerifiedShare);
  return a;
}

}  // namespace tarvel::guardian
