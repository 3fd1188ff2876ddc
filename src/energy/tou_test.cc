/*
 * Table-driven tests for time reading, band lookup, tariff validity, rounding and the movable word
 * list. They end with a worked touAdvise case in one time zone that checks cost, band totals,
 * device order and saving, plus the 30-day scaling of a shorter period.
 */
#include "energy/tou.h"

#include <gtest/gtest.h>

namespace tarvel::energy {
namespace {

// Checks that signs, a missing part, an out-of-range hour or minute and an extra colon are all
// rejected, while hour 24 is accepted.
TEST(Tou, ReadsTimes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"8:0", 480}, {"08:00", 480}, {"24:00", 1440}, {"0:00", 0}, {"23:59", 1439}, {"7", std::nullopt},
      {"25:00", std::nullopt}, {"12:60", std::nullopt}, {"-1:00", std::nullopt}, {"1:2:3", std::nullopt},
      {"a:00", std::nullopt}, {":30", std::nullopt}, {"+8:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hm(c.text), c.want) << c.text;
}

// In the default tariff 07:59 falls in "谷" (index 1) and 08:00 in "峰" (index 0), and 22:00
// switches back to "谷".
TEST(Tou, BandOfMinute) {
  const TouSettings def = defaultTou();
  // Overlapping bands: the later one holds the shared minutes.
  const TouSettings overlap{true, {{"a", "00:00", "24:00", 1}, {"b", "10:00", "12:00", 2}}};
  const TouSettings whole{true, {{"a", "06:00", "06:00", 1}}};
  // The period with "x" as its start is skipped, so 03:00 lies in no band (-1) while 01:00 is held
  // by "b".
  const TouSettings broken{true, {{"a", "x", "06:00", 1}, {"b", "01:00", "02:00", 1}}};
  struct Case {
    const TouSettings* t;
    int minute, want;
  } cases[] = {
      {&def, 7 * 60 + 59, 1}, {&def, 8 * 60, 0},  {&def, 21 * 60 + 59, 0}, {&def, 22 * 60, 1}, {&def, 0, 1},
      {&overlap, 9 * 60, 0},  {&overlap, 10 * 60, 1}, {&overlap, 12 * 60, 0}, {&overlap, 1439, 0},
      {&whole, 0, 0},         {&whole, 1439, 0},    {&broken, 3 * 60, -1},   {&broken, 60, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t->band(c.minute), c.want) << c.minute;
}

TEST(Tou, ValidTariffs) {
  auto bands = [](std::vector<TouPeriod> p) { return TouSettings{false, std::move(p)}; };
  std::vector<TouPeriod> seven;
  // Seven periods that each cover the whole day fail only on the count limit of six.
  for (int i = 0; i < 7; ++i) seven.push_back({"b", "00:00", "00:00", 1});
  struct Case {
    TouSettings t;
    bool want;
  } cases[] = {
      {defaultTou(), true},
      {bands({{"all", "00:00", "00:00", 1}}), true},
      {bands({{"a", "00:00", "12:00", 1}, {"b", "12:00", "24:00", 2}}), true},
      {bands({{"a", "00:00", "12:00", 1}, {"b", "12:30", "24:00", 2}}), false},
      // A gap shorter than half an hour misses no half hour.
      {bands({{"a", "00:00", "12:10", 1}, {"b", "12:20", "24:00", 2}}), true},
      {bands({}), false},
      {bands(seven), false},
      {bands({{"a", "00:00", "00:00", 20}}), true},
      {bands({{"a", "00:00", "00:00", 20.01}}), false},
      {bands({{"a", "00:00", "00:00", -0.1}}), false},
      {bands({{"十个字的名字一二三四", "00:00", "00:00", 1}}), true},
      {bands({{"abcdefghijk", "00:00", "00:00", 1}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.valid(), c.want) << base::ToJson(c.t).value_or("");
}

TEST(Tou, RoundsHalfAwayFromZero) {
  EXPECT_DOUBLE_EQ(round2(0.125), 0.13);
  EXPECT_DOUBLE_EQ(round2(-0.125), -0.13);
  // The input is what 10 × 0.28 yields in floating point, the washer's saving below.
  EXPECT_DOUBLE_EQ(round2(2.8000000000000003), 2.8);
}

TEST(Tou, MovableWords) {
  EXPECT_TRUE(movable("Washing machine switch.washer_energy"));
  EXPECT_TRUE(movable("Garage EV charger"));
  EXPECT_TRUE(movable("厨房 洗碗机"));
  EXPECT_FALSE(movable("Fridge sensor.fridge"));
  // "eve" has no space after "ev", so this name must not count as movable.
  EXPECT_FALSE(movable("Level sensor.eve"));
}

TEST(Tou, AdviseMovesUseToTheCheapestBand) {
  const base::TimeZone zone = *base::TimeZone::Load("Asia/Shanghai");
  const TouSettings t{true, {{"峰", "08:00", "22:00", 0.568}, {"谷", "22:00", "08:00", 0.288}}};
  auto at = [&](int hour) { return zone.FromLocal(2024, 5, 1, hour, 0, 0); };
  // 2 kWh at 09:00 fall in the peak band and 3 kWh at 23:00 in the valley band, which gives the
  // expected cost and band totals below.
  const HourUses grid = {{"sensor.grid", {{at(9), 2}, {at(23), 3}}}};
  const HourUses devices = {
      {"sensor.washer", {{at(10), 6}, {at(20), 4}}},  // 10 kWh in the peak band
      {"sensor.fridge", {{at(10), 1}, {at(23), 1}}},  // not movable
      {"sensor.boiler_a", {{at(23), 5}}},             // movable, already cheap: save 0
      {"sensor.boiler_b", {{at(2), 7}}},
      {"sensor.idle", {{at(3), 0.004}}},
  };
  std::map<std::string, std::string> names = {{"sensor.washer", "Washing machine"}, {"sensor.fridge", "Fridge"}};
  auto name = [&](const std::string& id) { return names.count(id) ? names[id] : id; };
  const TouAdvice a = touAdvise(t, grid, devices, 30, zone, name);
  EXPECT_EQ(a.Days, 30);
  EXPECT_EQ(a.Cheapest, "谷");
  EXPECT_DOUBLE_EQ(a.Cost, round2(2 * 0.568 + 3 * 0.288));
  EXPECT_EQ(a.ByBand, (std::map<std::string, double>{{"峰", 2}, {"谷", 3}}));
  ASSERT_EQ(a.Devices.size(), 4u);
  EXPECT_EQ(a.Devices[0].ID, "sensor.washer");
  // 10 kWh × (0.568 − 0.288) = 2.8, with the scale at 1 for 30 days.
  EXPECT_DOUBLE_EQ(a.Devices[0].Save, 2.8);
  EXPECT_DOUBLE_EQ(a.Devices[0].KWh, 10);
  // 10 kWh all in the peak band at 0.568 cost 5.68.
  EXPECT_DOUBLE_EQ(a.Devices[0].Cost, 5.68);
  EXPECT_TRUE(a.Devices[0].Movable);
  // Equal saves (0) by kWh, largest first.
  EXPECT_EQ(a.Devices[1].ID, "sensor.boiler_b");
  EXPECT_EQ(a.Devices[2].ID, "sensor.boiler_a");
  EXPECT_EQ(a.Devices[3].ID, "sensor.fridge");
  EXPECT_FALSE(a.Devices[3].Movable);
  EXPECT_DOUBLE_EQ(a.Devices[3].Save, 0);
  EXPECT_DOUBLE_EQ(a.Save, 2.8);
  // Seven days of use are scaled to thirty.
  EXPECT_DOUBLE_EQ(touAdvise(t, {}, {{"sensor.washer", {{at(10), 1}}}}, 7, zone, name).Devices[0].Save,
                   round2(0.28 * 30 / 7));
}

}  // namespace
}  // namespace tarvel::energy
