/*
 * Checks the report arithmetic with fixed times in real time zones, then the bill split, its
 * rounding and its refusals, and the drying comparison that Energy keeps in a file. Expectations
 * are UTC RFC 3339 strings or serialised JSON, so each case reads as one comparison.
 */
#include "energy/report.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "energy/dry.h"
#include "energy/energy.h"
#include "energy/split.h"

namespace tarvel::energy {
namespace {

// Dereferences the parse result unchecked, so every literal time must be valid RFC 3339.
base::Time at(const char* text) { return *base::ParseRFC3339(text); }
// Formats in UTC so every expectation is a Z string, whatever zone the case uses.
std::string utc(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

TEST(EnergyReport, WindowOfEachPeriod) {
  // Shanghai has no clock change, so its local midnight is always 16:00Z the day before. Berlin
  // covers the 23- and 25-hour days.
  const base::TimeZone shanghai = *base::TimeZone::Load("Asia/Shanghai");
  const base::TimeZone berlin = *base::TimeZone::Load("Europe/Berlin");
  const char* sunday = "2025-12-14T04:00:00Z";  // Sunday 12:00 in Shanghai
  struct Case {
    const char* period;
    const char* offset;
    const char* now;
    const base::TimeZone* zone;
    const char *start, *end, *step;
  } cases[] = {
      {"day", "0", sunday, &shanghai, "2025-12-13T16:00:00Z", "2025-12-14T16:00:00Z", "hour"},
      {"day", "-1", sunday, &shanghai, "2025-12-12T16:00:00Z", "2025-12-13T16:00:00Z", "hour"},
      {"week", "0", sunday, &shanghai, "2025-12-07T16:00:00Z", "2025-12-14T16:00:00Z", "day"},
      {"week", "-1", sunday, &shanghai, "2025-11-30T16:00:00Z", "2025-12-07T16:00:00Z", "day"},
      {"week", "-121", sunday, &shanghai, "2025-12-07T16:00:00Z", "2025-12-14T16:00:00Z", "day"},
      {"month", "0", sunday, &shanghai, "2025-11-30T16:00:00Z", "2025-12-31T16:00:00Z", "day"},
      {"month", "-1", sunday, &shanghai, "2025-10-31T16:00:00Z", "2025-11-30T16:00:00Z", "day"},
      // Three months back from January is October of the year before.
      {"month", "-3", "2026-01-15T04:00:00Z", &shanghai, "2025-09-30T16:00:00Z", "2025-10-31T16:00:00Z", "day"},
      {"year", "0", sunday, &shanghai, "2024-12-31T16:00:00Z", "2025-12-31T16:00:00Z", "month"},
      {"year", "-1", sunday, &shanghai, "2023-12-31T16:00:00Z", "2024-12-31T16:00:00Z", "month"},
      {"year", "1", sunday, &shanghai, "2024-12-31T16:00:00Z", "2025-12-31T16:00:00Z", "month"},
      {"fortnight", "0", sunday, &shanghai, "2025-12-13T16:00:00Z", "2025-12-14T16:00:00Z", "hour"},
      // The days the clocks change in Berlin: 23 and 25 hours.
      {"day", "0", "2025-03-30T12:00:00Z", &berlin, "2025-03-29T23:00:00Z", "2025-03-30T22:00:00Z", "hour"},
      {"day", "0", "2025-10-26T12:00:00Z", &berlin, "2025-10-25T22:00:00Z", "2025-10-26T23:00:00Z", "hour"},
  };
  for (const Case& c : cases) {
    // Each case goes through reportPeriod and periodOffset with a floor of -120 first. So -121 and
    // 1 both read as 0, and "fortnight" reads as a day.
    const EnergyWindow w = energyWindow(reportPeriod(c.period), periodOffset(c.offset, -120), at(c.now), *c.zone);
    EXPECT_EQ(utc(w.start), c.start) << c.period << " " << c.offset << " " << c.now;
    EXPECT_EQ(utc(w.end), c.end) << c.period << " " << c.offset << " " << c.now;
    EXPECT_EQ(w.step, c.step) << c.period;
  }
}

TEST(EnergyReport, OffsetReading) {
  struct Case {
    const char* text;
    int lo, want;
  } cases[] = {{"0", -120, 0},    {"-1", -120, -1}, {"-120", -120, -120}, {"-121", -120, 0}, {"1", -120, 0},
               {"x", -120, 0},    {"", -120, 0},    {"-1.5", -120, 0},    {"-24", -24, -24}, {"-25", -24, 0}};
  // -24 passes with a floor of -24 and -25 fails, so the floor is inclusive; fractions, text and
  // empty text give 0.
  for (const Case& c : cases) EXPECT_EQ(periodOffset(c.text, c.lo), c.want) << c.text;
}

TEST(EnergyReport, BucketsAndTotals) {
  const base::Time h0 = at("2025-12-14T00:00:00Z"), h1 = at("2025-12-14T01:00:00Z");
  // sensor.g is both a grid import and a device meter; a reset shows as a negative change.
  const StatChanges answer = {
      {"sensor.g", {{h1, 4}, {h0, 6}, {std::nullopt, 100}, {h0, std::nullopt}}},
      {"sensor.r", {{h0.WithOffset(8 * 3600), 7}}},
      {"sensor.s", {{h0, 5}}},
      {"sensor.d", {{h1, -2}}},
  };
  // sensor.g's rows without a start or a change are skipped, leaving 6 at h0 and 4 at h1.
  // sensor.r's row is h0 written at an eight-hour offset, the same instant, so it joins the h0
  // bucket as returned 7.
  const std::vector<EnergyBucket> b =
      energyBuckets(answer, {"sensor.g"}, {"sensor.r"}, {"sensor.s"}, {}, {}, {"sensor.g", "sensor.d"});
  // Two buckets, not three, because the offset row merged.
  ASSERT_EQ(b.size(), 2u);
  // Device keys serialise sorted, sensor.d before sensor.g, and sensor.g appears both as grid and
  // as a device.
  EXPECT_EQ(base::ToJson(b).value_or(""),
            R"([{"start":"2025-12-14T00:00:00Z","grid":6,"returned":7,"solar":5,"gas":0,"water":0,)"
            R"("devices":{"sensor.g":6}},)"
            R"({"start":"2025-12-14T01:00:00Z","grid":4,"returned":0,"solar":0,"gas":0,"water":0,)"
            R"("devices":{"sensor.d":-2,"sensor.g":4}}])");
  // Solar below what was returned adds nothing to use; above it, the difference.
  EXPECT_EQ(energyTotals(b).at("used"), 10);
  // Grid 10, returned 5, solar 7: used = 10 + (7 - 5) = 12.
  EnergyBucket more{h0, 10, 5, 7, 0, 0, {}};
  EXPECT_EQ(energyTotals({more}).at("used"), 12);
  EXPECT_EQ(base::ToJson(energyTotals({})).value_or(""), R"({"used":0})");
}

TEST(EnergyReport, TariffCostByBand) {
  const base::TimeZone shanghai = *base::TimeZone::Load("Asia/Shanghai");
  // A gap from 06:00 to 07:00 local that no band covers.
  const TouSettings t{true, {{"peak", "07:00", "22:00", 1}, {"valley", "22:00", "06:00", 0.5}}};
  const std::vector<EnergyBucket> b = {
      {at("2025-12-14T02:00:00Z"), 2, 0, 0, 0, 0, {}},  // 10:00 peak
      {at("2025-12-14T16:00:00Z"), 4, 0, 0, 0, 0, {}},  // 00:00 valley
      {at("2025-12-13T22:30:00Z"), 9, 0, 0, 0, 0, {}},  // 06:30, no band
  };
  const TouCost c = touCost(t, b, shanghai);
  // 2 kWh at 1 plus 4 kWh at 0.5 gives 4; the 9 kWh at 06:30 is left out.
  EXPECT_EQ(c.total, 4);
  EXPECT_EQ(base::ToJson(c.bands).value_or(""),
            R"([{"name":"peak","price":1,"kWh":2,"cost":2},{"name":"valley","price":0.5,"kWh":4,"cost":2}])");
}

TEST(EnergySplit, WorkedExampleAndModes) {
  const std::vector<Tenant> two = {{"A", {"living"}}, {"B", {"living", "bedroom", "bedroom"}}};
  const std::map<std::string, double> rooms = {{"living", 10}, {"bedroom", 4}};
  // Living's 10 kWh halves to 5 each, and B's bedroom 4 counts once though listed twice. The 16
  // left of 30 splits 8 and 8, and each cost is kWh × 0.5.
  SplitResult r = splitBill(two, rooms, 0.5, "", 30);
  EXPECT_EQ(base::ToJson(r.bills).value_or(""),
            R"([{"name":"A","own":5,"shared":8,"kWh":13,"cost":6.5,"estimated":true},)"
            R"({"name":"B","own":9,"shared":8,"kWh":17,"cost":8.5,"estimated":true}])");
  EXPECT_EQ(r.shared, 16);
  // Room energy beyond the total leaves nothing shared.
  r = splitBill(two, rooms, std::nullopt, "equal", 12);
  EXPECT_EQ(r.shared, 0);
  EXPECT_FALSE(r.bills[0].estimated);
  EXPECT_FALSE(r.bills[0].cost.has_value());

  std::vector<Tenant> weighted = {{"A", {}, 1, 0}, {"B", {}, 3, 0}};
  // Weights 1 and 3 give 0.25 and 0.75.
  EXPECT_EQ(shareWeights(weighted, "proportional"), (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(shareWeights(weighted, "manual"), (std::vector<double>{0.5, 0.5}));  // all shares 0
  weighted[0].share = -4;
  weighted[1].share = 2;
  // A negative share counts as nothing: -4 and 2 give 0 and 1, while equal ignores the shares.
  EXPECT_EQ(shareWeights(weighted, "manual"), (std::vector<double>{0, 1}));
  EXPECT_EQ(shareWeights(weighted, "equal"), (std::vector<double>{0.5, 0.5}));
}

TEST(EnergySplit, Rounding) {
  struct Case {
    double own, total, price;
    double wantOwn, wantShared, wantKWh, wantCost;
  } cases[] = {
      // own to 0.01, shared to 0.1, the sum of the rounded parts to 0.01
      {2.456, 2.456 + 2.46, 1, 2.46, 2.5, 4.96, 4.96},
      {1.005 + 0.0001, 1.0051, 1, 1.01, 0, 1.01, 1.01},
      {0, 0.25, 1, 0, 0.3, 0.3, 0.3},     // a half rounds away from zero
      {1, 1.04, 0.125, 1, 0, 1, 0.13},    // the cost of 0.125 too
  };
  for (const Case& c : cases) {
    // One tenant owns the only room, so shared is the total less own, e.g. 4.916 - 2.456 = 2.46,
    // which rounds to 2.5.
    SplitResult r = splitBill({{"A", {"room"}}}, {{"room", c.own}}, c.price, "", c.total);
    ASSERT_EQ(r.bills.size(), 1u);
    EXPECT_DOUBLE_EQ(r.bills[0].own, c.wantOwn) << c.own;
    EXPECT_DOUBLE_EQ(r.bills[0].shared, c.wantShared) << c.total;
    EXPECT_DOUBLE_EQ(r.bills[0].kWh, c.wantKWh) << c.own;
    EXPECT_DOUBLE_EQ(*r.bills[0].cost, c.wantCost) << c.own;
  }
  // Negative halves round away from zero too.
  EXPECT_EQ(roundTo(-0.25, 1), -0.3);
}

TEST(EnergySplit, Refusals) {
  SplitSettings s;
  // Default settings are accepted.
  EXPECT_EQ(splitRefusal(s), "");
  s.tenants.assign(21, Tenant{"a", {}});
  EXPECT_EQ(splitRefusal(s), "at most 20 tenants");
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "租";
  s.tenants = {{thirty, {}}};
  // Thirty multi-byte characters pass and thirty-one fail, so names are counted in characters, not
  // bytes. An empty name fails the same check.
  EXPECT_EQ(splitRefusal(s), "");
  s.tenants = {{thirty + "客", {}}};
  EXPECT_EQ(splitRefusal(s), "each tenant needs a name of at most 30 characters");
  s.tenants = {{"", {}}};
  EXPECT_EQ(splitRefusal(s), "each tenant needs a name of at most 30 characters");
  s.tenants = {{"a", {}}};
  s.mode = "x";
  EXPECT_EQ(splitRefusal(s), "mode is equal, proportional or manual");
  s.mode = "manual";
  s.price = 100.5;
  EXPECT_EQ(splitRefusal(s), "price per kWh must be between 0 and 100");
}

TEST(EnergyDry, Verdict) {
  struct Case {
    double dehumW;
    int dehumN;
    double acW;
    int acN;
    const char* want;
  } cases[] = {
      {400, 25, 350, 30, "ac"},
      {400, 25, 360, 30, "dehumidifier"},  // exactly 0.9×: the air conditioner loses
      {400, 25, 500, 30, "dehumidifier"},
      {400, 19, 350, 30, ""},
      {400, 25, 350, 19, ""},
      {400, 20, 350, 20, "ac"},
  };
  // Each way needs 20 samples, and 19 gives no verdict. The air conditioner wins only below 0.9 of
  // the dehumidifier's watts: for 400 W that is under 360, so 350 wins and 360 loses.
  for (const Case& c : cases) {
    const DryRoom r{"bath", {c.dehumW, c.dehumN}, {c.acW, c.acN}, "", ""};
    EXPECT_EQ(dryVerdict(r), c.want) << c.acW << " " << c.dehumN << " " << c.acN;
  }
}

TEST(EnergyDry, SamplesAreKeptAndLoadedOnce) {
  base::TempDir dir = *base::TempDir::Make("dry-");
  const std::string file = dir.Join("dry_compare.json");
  const base::Time t0 = at("2025-12-14T04:00:00Z");
  {
    Energy e;
    // Alternating 300 and 400 W average to the 350 kept in the file. With no dehumidifier samples
    // there is no verdict.
    for (int i = 0; i < 20; ++i) e.AddDrySample(file, "bath", DryWay::kAC, i % 2 ? 300 : 400, "Bath AC", "", t0);
    EXPECT_EQ(e.DryBy(file, "bath"), "");
    // Only the first sample was written so far; the next save waits its turn.
    for (int i = 0; i < 20; ++i)
      e.AddDrySample(file, "bath", DryWay::kDehumidifier, 500, "", "dev-1", t0.Add(std::chrono::minutes(11)));
    // The twenty dehumidifier samples held in memory complete the comparison, and 350 below 0.9 ×
    // 500 picks the air conditioner.
    EXPECT_EQ(e.DryBy(file, "bath"), "ac");
  }
  // The file shows what was saved, not what was in memory: one dehumidifier sample and no
  // dehumidifier id.
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            R"({"bath":{"room":"bath","dehumidifier":{"w":500,"samples":1},"ac":{"w":350,"samples":20},)"
            R"("acName":"Bath AC"}})");
  Energy again;
  // A fresh Energy sees the saved room with its average of 350 and an empty dehumidifier id.
  again.WithDryRooms(file, [](const std::map<std::string, DryRoom>& rooms) {
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms.at("bath").ac.w, 350);
    EXPECT_EQ(rooms.at("bath").dehumidifierID, "");
  });
  // The file is read once: a later change of it is not seen.
  ASSERT_TRUE(base::WriteFileDurable(file, "{}").ok());
  EXPECT_EQ(again.DryBy(file, "bath"), "");  // 1 dehumidifier sample
  again.WithDryRooms(file, [](const std::map<std::string, DryRoom>& rooms) { EXPECT_EQ(rooms.size(), 1u); });
  // Without a file nothing is kept.
  Energy none;
  none.AddDrySample("", "bath", DryWay::kAC, 1, "", "", t0);
  none.WithDryRooms("", [](const std::map<std::string, DryRoom>& rooms) { EXPECT_TRUE(rooms.empty()); });
}

}  // namespace
}  // namespace tarvel::energy
