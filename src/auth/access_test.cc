#include <gtest/gtest.h>

#include "auth/principal.h"

namespace tarvel::auth {
namespace {

// The instant when the clock on the wall in zone shows the civil time.
base::Time At(const base::TimeZone& zone, int y, int mo, int d, int h, int mi) {
  return zone.In(zone.FromLocal(y, mo, d, h, mi, 0));
}

TEST(Hours, OpenInTheHomeZone) {
  // New York is five hours behind UTC in January, so a UTC reading would get every
  // case below wrong. 2026-01-02 is a Friday.
  auto zone = base::TimeZone::Load("America/New_York");
  ASSERT_TRUE(zone.ok());
  Hours day{"08:00", "20:00", {}, false};
  Hours fridayNight{"22:00", "06:00", {"fri"}, false};
  Hours broken{"8:00", "20:00", {}, false};
  struct Case {
    const Hours* h;
    int day, hour, minute;
    bool open;
  } cases[] = {
      {&day, 2, 19, 59, true},         {&day, 2, 20, 0, false},          {&day, 2, 8, 0, true},
      {&day, 2, 7, 59, false},         {&fridayNight, 3, 5, 30, true},   // Saturday early: Friday's night
      {&fridayNight, 2, 5, 30, false},  // Friday early: Thursday's night
      {&fridayNight, 2, 23, 0, true},  {&fridayNight, 3, 23, 0, false},  // Saturday evening
      {&fridayNight, 3, 6, 0, false},  {&fridayNight, 2, 22, 0, true},
      {&broken, 2, 3, 0, true},        {nullptr, 2, 3, 0, true},
  };
  for (const Case& c : cases) {
    base::Time at = At(*zone, 2026, 1, c.day, c.hour, c.minute);
    EXPECT_EQ(Open(c.h, at), c.open) << (c.h ? c.h->From + "-" + c.h->To : "none") << " on Jan " << c.day << " "
                                     << c.hour << ":" << c.minute;
  }
  // 19:00 in New York is midnight in UTC: the window follows the offset it is given.
  EXPECT_FALSE(Open(&day, At(*zone, 2026, 1, 2, 19, 0).UTC()));
}

TEST(Access, RestrictedIgnoresTheSensitiveFlag) {
  Access open;
  open.Sensitive = false;
  EXPECT_FALSE(Restricted(open));
  Access guest;
  guest.Guest = true;
  EXPECT_TRUE(Restricted(guest));
  Access limited;
  limited.Limits.push_back({"dev-1", 30, false});
  EXPECT_TRUE(Restricted(limited));
  Access hours;
  hours.Hours = Hours{"08:00", "20:00", {}, false};
  EXPECT_TRUE(Restricted(hours));
}

}  // namespace
}  // namespace tarvel::auth
