/*
 * Tests energyUsage on sequences that include a restart, a small drop, an oversized jump and no
 * change. It also checks that lastHours aligns its slots to whole hours and that readings before
 * the start time fill only their slots.
 */
#include "energy/usage.h"

#include <gtest/gtest.h>

namespace tarvel::energy {
namespace {

TEST(Usage, CountsRestartsAndDropsJumps) {
  const base::Time now = base::Time::FromCivil(2024, 5, 1, 12, 30, 0, 0, 0);
  auto at = [](int hour, int minute) { return base::Time::FromCivil(2024, 5, 1, hour, minute, 0, 0, 0); };
  struct Case {
    std::vector<double> readings;
    double want;
  } cases[] = {
      {{100, 100.5, 0.2, 0.7}, 1.2},  // the drop to 0.2 is a restart
      {{100, 95, 100}, 5},            // a drop of at most 10 % uses nothing
      {{1, 1002.5, 1003}, 0.5},       // a jump above 1000 kWh counts nothing
      {{5, 5, 5}, 0},
  };
  for (const Case& c : cases) {
    std::vector<EnergyHour> hours = lastHours(now);
    std::vector<EnergyPoint> points;
    // Readings fall ten minutes apart from 09:00, so all of them land in one slot.
    for (std::size_t i = 0; i < c.readings.size(); ++i) points.push_back({at(9, int(i) * 10), c.readings[i]});
    EXPECT_NEAR(energyUsage(points, at(0, 0), hours), c.want, 1e-9);
    EXPECT_NEAR(hours[20].kWh, c.want, 1e-9);  // 09:00 is the 21st of the 24 slots up to 12:30
  }
}

TEST(Usage, HoursBeforeTheStartCountOnlyInTheirSlot) {
  const base::Time now = base::Time::FromCivil(2024, 5, 2, 1, 15, 0, 0, 0);
  std::vector<EnergyHour> hours = lastHours(now);
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours.back().start, base::Time::FromCivil(2024, 5, 2, 1, 0, 0, 0, 0));
  EXPECT_EQ(hours.front().start, base::Time::FromCivil(2024, 5, 1, 2, 0, 0, 0, 0));
  // 22:00 to 22:30 uses 1 kWh before the start, which fills only its slot; 00:30 uses 2, which
  // count in both the slot and the total.
  const std::vector<EnergyPoint> points = {{base::Time::FromCivil(2024, 5, 1, 22, 0, 0, 0, 0), 10},
                                           {base::Time::FromCivil(2024, 5, 1, 22, 30, 0, 0, 0), 11},
                                           {base::Time::FromCivil(2024, 5, 2, 0, 30, 0, 0, 0), 13}};
  EXPECT_DOUBLE_EQ(energyUsage(points, base::Time::FromCivil(2024, 5, 2, 0, 0, 0, 0, 0), hours), 2);
  // The first slot starts at 02:00, so index 20 is 22:00 and index 22 is 00:00.
  EXPECT_DOUBLE_EQ(hours[20].kWh, 1);  // yesterday 22:00
  EXPECT_DOUBLE_EQ(hours[22].kWh, 2);  // today 00:00
}

}  // namespace
}  // namespace tarvel::energy
