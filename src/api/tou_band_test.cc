/*
 * Checks touBand against tariffs of two and three periods, one of equal prices and one where a
 * whole-day period overlaps another, plus the inputs that give no band at all.
 */
#include "api/tou_band.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(TouBand, BandsByPriceAndTime) {
  // With only two periods, the dearer one is "flat" rather than "peak", because peak needs at
  // least three periods. So 12:00 gives "flat" and 23:30 gives "valley".
  const TouSettings two{true, {{"peak", "08:00", "22:00", 0.568}, {"valley", "22:00", "08:00", 0.288}}};
  const TouSettings three{true, {{"a", "0:00", "8:00", 0.2}, {"b", "8:00", "18:00", 0.5}, {"c", "18:00", "0:00", 0.9}}};
  // Both prices are 0.3, so every period is at or below the lowest. The valley check comes first
  // and wins.
  const TouSettings same{true, {{"a", "00:00", "12:00", 0.3}, {"b", "12:00", "00:00", 0.3}}};
  // The second period covers the whole day and wins over the first.
  const TouSettings wholeDay{true, {{"a", "06:00", "07:00", 0.1}, {"b", "05:00", "05:00", 0.4}}};
  struct Case {
    const TouSettings* t;
    int hour, minute;
    const char* want;
  } cases[] = {
      {&two, 12, 0, "flat"},      {&two, 23, 30, "valley"}, {&two, 7, 59, "valley"}, {&two, 8, 0, "flat"},
      {&three, 3, 0, "valley"},   {&three, 9, 0, "flat"},   {&three, 19, 0, "peak"}, {&same, 13, 0, "valley"},
      {&wholeDay, 6, 30, "flat"},
  };
  for (const Case& c : cases) {
    // Each time is built at offset +9h, and touBand reads hour and minute in that same offset, so
    // each case's hour:minute is what gets banded.
    const base::Time at = base::Time::FromCivil(2024, 5, 1, c.hour, c.minute, 0, 0, 9 * 3600);
    EXPECT_EQ(touBand(*c.t, at), c.want) << c.hour << ":" << c.minute;
  }
  const base::Time noon = base::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  EXPECT_EQ(touBand(TouSettings{false, two.Periods}, noon), "");
  EXPECT_EQ(touBand(TouSettings{true, {two.Periods[0]}}, noon), "");
  // Noon falls in neither the 01:00–02:00 nor the 03:00–04:00 period, so the band is "".
  EXPECT_EQ(touBand(TouSettings{true, {{"a", "01:00", "02:00", 1}, {"b", "03:00", "04:00", 2}}}, noon), "");
  EXPECT_EQ(touBand(TouSettings{true, {{"a", "25:00", "02:00", 1}, {"b", "x", "04:00", 2}}}, noon), "");
}

}  // namespace
}  // namespace tarvel::api
