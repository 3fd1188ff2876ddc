#include "api/once.h"

#include <gtest/gtest.h>

#include "api/world_tools.h"
#include "base/lang.h"

namespace tarvel::api {
namespace {

base::Time at(const char* text) { return base::ParseRFC3339(text).value(); }

TEST(OnceWhen, ClockTimesDateTimesAndMinutes) {
  const base::TimeZone zone = base::TimeZone::Load("Asia/Shanghai").value();
  struct Case {
    const char* now;
    const char* at;
    double minutes;
    const char* want;  // the moment, or the error's text
  };
  const Case cases[] = {
      {"2026-03-10T22:30:00+08:00", "23:00", 0, "2026-03-10T23:00:00+08:00"},
      {"2026-03-10T23:30:00+08:00", "23:00", 0, "2026-03-11T23:00:00+08:00"},
      {"2026-03-10T23:00:00+08:00", "23:00", 0, "2026-03-11T23:00:00+08:00"},
      {"2026-03-10T06:00:00+08:00", " 7:30 ", 0, "2026-03-10T07:30:00+08:00"},
      {"2026-03-10T06:00:00+08:00", "24:00", 0, R"(give at ("23:00" or "2026-09-28T07:30") or in (minutes))"},
      {"2026-03-10T06:00:00+08:00", "23:00:00", 0, R"(give at ("23:00" or "2026-09-28T07:30") or in (minutes))"},
      {"2026-03-10T06:00:00+08:00", "23:00", 1.5, "2026-03-10T06:01:30+08:00"},
      {"2026-03-10T06:00:00+08:00", "", 10080, "2026-03-17T06:00:00+08:00"},
      {"2026-03-10T06:00:00+08:00", "", 10081, "at most a week ahead"},
      {"2026-03-10T06:00:00+08:00", "07:00", -5, "2026-03-10T07:00:00+08:00"},
      {"2026-03-10T06:00:00+08:00", "2026-03-17T06:00", 0, "2026-03-17T06:00:00+08:00"},
      {"2026-03-10T06:00:00+08:00", "2026-03-17 06:01", 0, "the time must be in the next seven days"},
      {"2026-03-10T06:00:00+08:00", "2026-03-18T06:00", 0, "the time must be in the next seven days"},
      {"2026-03-10T06:00:00+08:00", "2026-03-09T06:00", 0, "the time must be in the next seven days"},
      {"2026-03-10T06:00:00+08:00", "2026-03-11T01:00:00Z", 0, "2026-03-11T09:00:00+08:00"},
      {"2026-03-10T06:00:00+08:00", "2026-04-31T06:00", 0, R"(give at ("23:00" or "2026-09-28T07:30") or in (minutes))"},
  };
  for (const Case& c : cases) {
    base::Result<base::Time> got = onceWhen(c.at, at(c.now), zone, c.minutes);
    std::string text = got.ok() ? base::FormatRFC3339(zone.In(*got)) : got.error().message();
    EXPECT_EQ(text, c.want) << c.now << " " << c.at << " " << c.minutes;
  }
}

TEST(OnceTask, WrittenWithTheZeroTimeAndAScopeNumber) {
  OnceTask t;
  t.ID = "0123456789abcdef";
  t.Owner = "user:ann";
  t.By = "ann";
  t.Scope = 1;
  t.Kind = "arrive";
  t.Person = "person.ann";
  t.Scene = "scene.evening";
  t.Text = "🏠 When Ann gets home: ▶ Evening";
  t.Created = at("2026-03-10T22:30:00.5+08:00");
  EXPECT_EQ(*base::ToJson(t),
            R"({"id":"0123456789abcdef","owner":"user:ann","by":"ann","scope":1,"kind":"arrive",)"
            R"("at":"0001-01-01T00:00:00Z","person":"person.ann","scene":"scene.evening",)"
            R"("text":"🏠 When Ann gets home: ▶ Evening","created":"2026-03-10T22:30:00.5+08:00"})");
}

TEST(OnceText, KoreanParticlesAfterHangulAndLatinNames) {
  const char* const cases[][2] = {
      {"🏠 민준이(가) 집에 오면 ▶ 저녁", "🏠 민준이 집에 오면 ▶ 저녁"},
      {"🏠 지아이(가) 집에 오면 ▶ 저녁", "🏠 지아가 집에 오면 ▶ 저녁"},
      {"🏠 Ann이(가) 집에 오면 ▶ 저녁", "🏠 Ann이(가) 집에 오면 ▶ 저녁"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::KoParticles(c[0]), c[1]) << c[0];
}

TEST(WorldDist, OnTheFloorPlane) {
  live::WorldEntity a, b;
  a.Position = {1, 0, 1};
  struct Case {
    live::Vec3 at;
    double want;
  };
  const Case cases[] = {{{1, 5, 3}, 2.0}, {{3, 0, 1}, 2.0}, {{1, -2, 3.01}, 2.01}, {{4, 9, 5}, 5.0}};
  for (const Case& c : cases) {
    b.Position = c.at;
    EXPECT_NEAR(dist(a, b), c.want, 1e-9);
  }
}

TEST(WorldMatch, ExactLabelsOutrankPartialCategories) {
  live::WorldEntity e;
  e.ID = "obj_1";
  e.Label = "Lamp";
  e.Category = "floor lamp";
  EXPECT_EQ(matchEntity(" lamp ", "", e), 3);
  EXPECT_EQ(matchEntity("floor", "", e), 2);
  EXPECT_EQ(matchEntity("reading light", "Reading Light", e), 3);
  EXPECT_EQ(matchEntity("sofa", "", e), 0);
  EXPECT_EQ(matchEntity("", "", e), 0);
}

}  // namespace
}  // namespace tarvel::api
