/*
 * Tests the assists' pure helpers and the two per-hub state holders: arrival prediction and its
 * minute rounding, the washer, bathroom and fan matchers, the tank text, the settings file read
 * once over the defaults and written back, and the bridge record's JSON status. Every time is
 * built with at() as a Shanghai wall-clock time and printed back through hhmm(), so each
 * expectation reads as a local clock time or "none".
 */
#include "engines/assists.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::engines {
namespace {

using std::chrono::minutes;

// Dereferenced directly, so the zone database must hold this zone; every time in the file is built
// and printed in it.
const base::TimeZone kShanghai = *base::TimeZone::Load("Asia/Shanghai");

// A local wall-clock time in one fixed year, at second zero, turned into an absolute time through
// the Shanghai zone.
base::Time at(int month, int day, int hour, int minute) { return kShanghai.FromLocal(2026, month, day, hour, minute, 0); }

// An absent prediction prints as "none", so hit and miss cases compare as plain strings.
std::string hhmm(const std::optional<base::Time>& t) {
  if (!t) return "none";
  const base::Time::Civil c = kShanghai.In(*t).ToCivil();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// The three Monday arrivals sort to 18:02, 18:10 and 18:20, so the median is 18:10. From 15:00 on
// the Tuesday that is 3 h 10 min ahead and counts; from 11:00 it is 7 h 10 min ahead and does not.
TEST(PredictArrival, SameKindOfDayWithinSixHours) {
  // Mondays 2, 9 and 16 March 2026; the 17th is a Tuesday, the 21st a Saturday.
  const std::vector<base::Time> mondays = {at(3, 2, 18, 2), at(3, 9, 18, 10), at(3, 16, 18, 20)};
  const std::vector<base::Time> spread = {at(3, 2, 8, 0), at(3, 9, 12, 0), at(3, 16, 18, 0)};
  // Without the old arrival only two remain, below the minimum of three.
  const std::vector<base::Time> old = {at(1, 5, 18, 0), at(3, 9, 18, 10), at(3, 16, 18, 20)};
  struct Case {
    const std::vector<base::Time>* arrivals;
    base::Time now;
    const char* want;
  } cases[] = {
      {&mondays, at(3, 17, 15, 0), "18:10"},
      {&mondays, at(3, 21, 15, 0), "none"},  // no weekend arrivals
      {&mondays, at(3, 17, 11, 0), "none"},  // more than 6 hours ahead
      {&mondays, at(3, 17, 18, 30), "none"},  // already past
      {&mondays, at(3, 17, 18, 10), "18:10"},
      {&spread, at(3, 17, 11, 0), "none"},  // 600 minutes between the fifths
      {&old, at(3, 17, 15, 0), "none"},     // one of them is older than 42 days
  };
  // now is passed in UTC, so the kind of day and the minute of day must come from zone rather than
  // from the time's own zone.
  for (const Case& c : cases)
    EXPECT_EQ(hhmm(predictArrival(*c.arrivals, c.now.UTC(), kShanghai)), c.want) << hhmm(c.now);
  // Mixed into outliers, the fifths are left out of the spread.
  std::vector<base::Time> many = {at(3, 2, 7, 0), at(3, 3, 18, 0), at(3, 4, 18, 5), at(3, 5, 18, 10), at(3, 6, 23, 0)};
  // These five weekday times sort to 07:00, 18:00, 18:05, 18:10 and 23:00, with median 18:05. If
  // both outliers counted, the spread would be 960 minutes and nothing would be predicted.
  EXPECT_EQ(hhmm(predictArrival(many, at(3, 17, 15, 0), kShanghai)), "18:05");
}

TEST(PredictArrival, MinutesRoundToFive) {
  struct Case {
    base::Duration until;
    std::int64_t want;
  } cases[] = {{minutes(42), 40}, {minutes(43), 45}, {std::chrono::seconds(150), 5}, {minutes(0), 0}};
  // 150 s is 2.5 minutes, a half, so it rounds away from zero to 5; 42 goes down to 40 and 43 up
  // to 45.
  for (const Case& c : cases) EXPECT_EQ(arrivalInMinutes(c.until), c.want) << c.until.count();
}

TEST(Matchers, WashersBathroomsAndFans) {
  struct Name {
    const char* name;
    bool want;
  };
  // A dishwasher is refused even when its name also holds washer words, in either language.
  for (const Name& c : std::vector<Name>{{"Dishwasher power", false}, {"洗碗机洗衣模式", false}, {"洗衣机", true},
                                         {"Washing machine", true}, {"WASHER plug", true}, {"Dryer", false}})
    EXPECT_EQ(isWasher(c.name), c.want) << c.name;
  for (const Name& c : std::vector<Name>{{"Bathroom", true}, {"主卫生间", true}, {"Guest Toilet", true},
                                         {"Kitchen", false}, {"浴室", true}})
    EXPECT_EQ(isBathroom(c.name), c.want) << c.name;
  // fan matches on its type alone, whatever its name; vent and fresh match on a word in the name.
  model::Device vent, fan, lamp, fresh;
  vent.Name = "Living room Vent";
  fan.Type = "fan";
  fan.Name = "Ceiling";
  lamp.Name = "Lamp";
  fresh.Name = "新风换气机";
  EXPECT_TRUE(isExhaustFan(vent));
  EXPECT_TRUE(isExhaustFan(fan));
  EXPECT_FALSE(isExhaustFan(lamp));
  EXPECT_TRUE(isExhaustFan(fresh));
  EXPECT_EQ(tankText("小明", "卧室除湿机", 70), "小明到家了：卧室除湿机的水箱 70%，记得倒水。");
  // The percent is printed without decimals, so 99.6 prints as 100.
  EXPECT_EQ(tankText("a", "b", 99.6), "a到家了：b的水箱 100%，记得倒水。");
}

TEST(SmartSettings, DefaultsTheFileAndWrites) {
  base::TempDir dir = *base::TempDir::Make("smart-");
  const std::string file = dir.Join(kSmartFile);
  const std::string defaults =
      R"({"preArrival":true,"weatherPreDry":true,"laundryBoost":true,"showerFan":false,"tankAtArrival":true})";
  // The first Settings call with no file on disk returns the defaults in field order.
  Smart none;
  EXPECT_EQ(*base::ToJson(none.Settings(file)), defaults);

  // A file naming one key overrides only that switch; the other four keep their defaults.
  ASSERT_TRUE(base::WriteFileDurable(file, R"({"showerFan":true})").ok());
  Smart some;
  SmartSettings s = some.Settings(file);
  EXPECT_EQ(*base::ToJson(s),
            R"({"preArrival":true,"weatherPreDry":true,"laundryBoost":true,"showerFan":true,"tankAtArrival":true})");
  // Read once: a later change of the file is not seen.
  ASSERT_TRUE(base::WriteFileDurable(file, R"({"showerFan":false})").ok());
  EXPECT_TRUE(some.Settings(file).ShowerFan);

  s.PreArrival = false;
  // Store writes all five switches, not just the ones the file held before.
  ASSERT_TRUE(some.Store(file, s).ok());
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            R"({"preArrival":false,"weatherPreDry":true,"laundryBoost":true,"showerFan":true,"tankAtArrival":true})");

  // An undecodable file also leaves the defaults in force.
  ASSERT_TRUE(base::WriteFileDurable(file, "{not json").ok());
  Smart broken;
  EXPECT_EQ(*base::ToJson(broken.Settings(file)), defaults);
  // A write that fails changes nothing.
  s.TankAtArrival = false;
  // The path runs through a regular file, so the write fails and TankAtArrival stays true in
  // memory.
  EXPECT_FALSE(broken.Store(file + "/under-a-file.json", s).ok());
  EXPECT_TRUE(broken.Settings(file).TankAtArrival);
}

// "fail" has only a failure, so it reports no delivery. "bad" delivered a non-object text, which
// shows as an empty context object; its later failure keeps the delivery and adds failedAt.
TEST(Bridge, StatusOfDeliveriesAndFailures) {
  Bridge b;
  const base::Time t1 = *base::ParseRFC3339("2026-03-17T10:00:00Z"), t2 = *base::ParseRFC3339("2026-03-17T10:05:00Z");
  b.Failed("fail", t1);
  b.Delivered("ok", R"({"home_mode":"away","n":1})", t1);
  b.Delivered("bad", "[1]", t1);
  b.Failed("bad", t2);
  EXPECT_EQ(*base::ToJson(b.Status("never")), R"({"delivered":false})");
  EXPECT_EQ(*base::ToJson(b.Status("fail")), R"({"delivered":false,"failedAt":"2026-03-17T10:00:00Z"})");
  EXPECT_EQ(*base::ToJson(b.Status("ok")),
            R"({"delivered":true,"at":"2026-03-17T10:00:00Z","context":{"home_mode":"away","n":1}})");
  EXPECT_EQ(*base::ToJson(b.Status("bad")),
            R"({"delivered":true,"at":"2026-03-17T10:00:00Z","context":{},"failedAt":"2026-03-17T10:05:00Z"})");
}

}  // namespace
}  // namespace tarvel::engines
