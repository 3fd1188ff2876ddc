/*
 * Tests which year texts validYear accepts and which it refuses. It then feeds annualReport
 * entries inside and outside 2026 and checks that only the 2026 ones are counted. It also checks
 * the card's sorted JSON, that the share is left out until the summary has one, and the order of
 * the report's closing keys.
 */
#include "guardian/annual.h"

#include <gtest/gtest.h>

namespace tarvel::guardian {
namespace {

// Every test time is noon on its date, well inside its day and year.
base::Time day(int y, int m, int d) { return base::Time::FromCivil(y, m, d, 12, 0, 0, 0, 0); }

TEST(AnnualReport, Years) {
  for (const char* ok : {"2026", "1999", "0042"}) EXPECT_TRUE(validYear(ok)) << ok;
  for (const char* bad : {"24", "20266", "abcd", "", "20 6", "2026x"}) EXPECT_FALSE(validYear(bad)) << bad;
}

TEST(AnnualReport, CountsOnlyTheYearAndTheCardIsSorted) {
  AnnualInputs in;
  in.Year = "2026";
  // Only the 2026 outage counts: 1 recovery and 4 lights; the 9 lights from 2025 are ignored.
  in.Outages = {{day(2026, 3, 1), 4}, {day(2025, 12, 31), 9}};
  // Three of the four entries fall in 2026, so Maintenance is expected to be 3.
  in.ServiceEntries = {day(2026, 1, 2), day(2026, 5, 6), day(2026, 7, 8), day(2025, 7, 8)};
  in.ConsumablesReplaced = {day(2026, 2, 1), day(2026, 9, 1)};  // one consumable replaced twice
  // The 2027 incident is outside the year, which leaves 1.
  in.Incidents = {day(2026, 4, 4), day(2027, 1, 1)};
  in.Devices = 19;
  AnnualReport a = annualReport(in);
  EXPECT_EQ(a.OutageRecoveries, 1);
  EXPECT_EQ(a.LightsRestored, 4);
  EXPECT_EQ(a.Maintenance, 3);
  EXPECT_EQ(a.Consumables, 2);
  EXPECT_EQ(a.Incidents, 1);
  EXPECT_EQ(a.Coverage, "0 day(s) of records this year");
  // With an empty summary the card has no share, automationRuns is 0, and maintenance is 3 + 2 =
  // 5.
  EXPECT_EQ(*base::ToJson(a.Card), R"({"automationRuns":0,"devices":19,"maintenance":5,"outagesHandled":1,"year":"2026"})")
      << "no actionsConfirmedShare without a verified share";
  std::string text = *base::ToJson(a);
  EXPECT_EQ(text.find(R"("verifiedShare")"), std::string::npos) << text;
  // Finding energy, savings, coverage and the start of card side by side checks that these keys
  // are written in this order.
  EXPECT_NE(text.find(R"("energy":"see the energy page: measured meters only","savings":"not estimated: there is no )"
                      R"(baseline to compare against","coverage":"0 day(s) of records this year","card":{"automationRuns")"),
            std::string::npos)
      << text;

  // A second run with summary figures: coverage now reads 200 days, and a share of 0.93 adds
  // actionsConfirmedShare, which sorts first.
  in.Home.Days = 200;
  in.Home.AutomationRuns = 1234;
  in.Home.VerifiedShare = 0.93;
  a = annualReport(in);
  EXPECT_EQ(a.Coverage, "200 day(s) of records this year");
  EXPECT_EQ(*base::ToJson(a.Card),
            R"({"actionsConfirmedShare":0.93,"automationRuns":1234,"devices":19,"maintenance":5,"outagesHandled":1,)"
            R"("year":"2026"})");
}

}  // namespace
}  // namespace tarvel::guardian
