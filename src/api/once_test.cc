/*
 * Tests for the one-off moment parser and for the assistant's world helpers: onceWhen turning a
 * clock time, a date-time or a count of minutes into a moment in a given zone, the stored JSON
 * form of a request, Korean particle choice, floor-plane distance, entity match scores and room
 * resolution. Most tests run a table of cases in a loop, and each failed expectation prints its
 * inputs. RoomsHub builds a server whose live engine knows five named areas and cancels its
 * context when the hub goes out of scope.
 */
#include "api/once.h"

#include <gtest/gtest.h>

#include "api/ai_agent.h"
#include "api/server.h"
#include "api/world_tools.h"
#include "base/lang.h"
#include "intel/intel.h"
#include "live/engine.h"

namespace tarvel::api {
namespace {

// Every time in these tables is RFC 3339 text; the parse result is taken with value(), so each
// literal must parse.
base::Time at(const char* text) { return base::ParseRFC3339(text).value(); }

TEST(OnceWhen, ClockTimesDateTimesAndMinutes) {
  const base::TimeZone zone = base::TimeZone::Load("Asia/Shanghai").value();
  struct Case {
    const char* now;
    const char* at;
    double minutes;
    const char* want;  // the moment, or the error's text
  };
  // A clock time equal to now counts as passed: "23:00" at 23:00 moves to the next day. Minutes
  // above 0 win over at: 06:00 plus 1.5 minutes gives 06:01:30. A negative count falls back to at.
  // 10080 minutes (exactly seven days) is accepted and 10081 is refused. A date-time must lie
  // within seven days of now, so 06:00 seven days on passes and 06:01 fails. A "Z" time of 01:00
  // shows as 09:00 at +08:00, and April 31 gets the format error.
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
    // Folds both outcomes into one string, the moment shown in zone or the error's text, so a
    // single column of expected values covers both.
    std::string text = got.ok() ? base::FormatRFC3339(zone.In(*got)) : got.error().message();
    EXPECT_EQ(text, c.want) << c.now << " " << c.at << " " << c.minutes;
  }
}

// An arrive request still writes "at" as the zero time "0001-01-01T00:00:00Z". Its empty entity,
// value, device and action, and its false Armed, do not appear in the expected JSON. Created keeps
// its half second and its +08:00 offset.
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

// "이(가)" becomes 이 after 민준, which ends in a final consonant, and 가 after 지아, which ends in a
// vowel. After a Latin name the pair is left as written.
TEST(OnceText, KoreanParticlesAfterHangulAndLatinNames) {
  const char* const cases[][2] = {
      {"🏠 민준이(가) 집에 오면 ▶ 저녁", "🏠 민준이 집에 오면 ▶ 저녁"},
      {"🏠 지아이(가) 집에 오면 ▶ 저녁", "🏠 지아가 집에 오면 ▶ 저녁"},
      {"🏠 Ann이(가) 집에 오면 ▶ 저녁", "🏠 Ann이(가) 집에 오면 ▶ 저녁"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::KoParticles(c[0]), c[1]) << c[0];
}

// Only x and z count, so a height difference changes nothing. For example, (1,0,1) to (4,9,5) has
// dx 3 and dz 4, giving 5.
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

// A label equal after trimming and case folding scores 3, and a word of the category scores 2. A
// match on the second argument also scores 3, though the label is Lamp. No match, or an empty
// query, scores 0.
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

// A hub whose live engine knows the rooms Bedroom, Guest bedroom, Kitchen, The den and Den attic.
struct RoomsHub {
  Server s{Config{}, base::Logger(base::DiscardSink())};
  std::pair<base::Context, std::function<void()>> ctx = base::Context::WithCancel(base::Context::Background());
  RoomsHub() {
    s.StartLive(ctx.first);
    auto snap = std::make_shared<model::Snapshot>();
    for (auto [id, name] : {std::pair{"bedroom", "Bedroom"}, std::pair{"guest", "Guest bedroom"},
                            std::pair{"kitchen", "Kitchen"}, std::pair{"den", "The den"},
                            std::pair{"attic", "Den attic"}}) {
      ha::Area a;
      a.area_id = id;
      a.name = name;
      snap->Areas[id] = a;
    }
    // The snapshot carries only the five areas, and the built model is empty.
    s.Live->StoreInstalled(snap, std::make_shared<model::Built>());
  }
  ~RoomsHub() { ctx.second(); }
};

std::string resolved(Server& s, const auth::Principal* p, std::string_view text) {
  base::Result<std::string> r = resolveRoom(s, p, text);
  return r.ok() ? *r : r.error().message();
}

// The cases show the tiers in order. An exact name matches, then a trimmed or case-folded one,
// then a partial match. "bed" matches two names and asks which one. "den" resolves by id although
// "The den" and "Den attic" contain it, and "kitchen island" resolves because it contains a room's
// name.
TEST(ResolveRoom, TiersExactFoldedPartial) {
  RoomsHub h;
  auth::Principal owner;
  owner.Kind = "user";
  owner.Name = "ann";
  owner.Scope = auth::kScopeAdmin;
  const char* const cases[][2] = {
      {"Bedroom", "bedroom"},
      {" bedroom ", "bedroom"},
      {"GUEST BEDROOM", "guest"},
      {"bed", R"("bed" matches several rooms (Bedroom, Guest bedroom); ask which one)"},
      {"den", "den"},  // an id, though two names contain it
      {"the DEN", "den"},
      {"kitchen island", "kitchen"},
      {"", "room is required; call get_home_world_summary for room names"},
      {"garage", R"(no room called "garage"; call get_home_world_summary for room names)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(h.s, &owner, c[0]), c[1]) << c[0];

  // A guest sees no room of this hub, as if none existed, and whole-home goals are not theirs.
  auth::Principal guest;
  guest.Kind = "user";
  guest.Name = "gus";
  guest.Scope = auth::kScopeControl;
  guest.Access.emplace().Guest = true;
  EXPECT_EQ(resolved(h.s, &guest, "Kitchen"), R"(no room called "Kitchen"; call get_home_world_summary for room names)");
  AiCall call;
  call.principal = guest;
  // The tool counts here and at the end pin the tool sets, so adding or removing a tool changes
  // these expectations.
  ASSERT_EQ(worldTools(h.s).size(), 8u);
  for (const AiTool& t : worldTools(h.s))
    if (t.Name == "get_home_world_summary") {
      EXPECT_EQ(*base::ToJson(t.Run(base::Context::Background(), call, base::Json::Object()).value()["rooms"]), "[]");
    }
  std::vector<AiTool> intel = intelTools(h.s);
  for (const AiTool& t : intel)
    if (t.Name == "run_intent" || t.Name == "plan_intent") {
      base::Json args = base::Json::Object();
      args.Set("kind", "good_night");
      base::Result<base::Json> r = t.Run(base::Context::Background(), call, args);
      ASSERT_FALSE(r.ok()) << t.Name;
      EXPECT_EQ(r.error().message(), "whole-home goals are not for guests");
    }
  EXPECT_EQ(intel.size(), 11u);
}

}  // namespace
}  // namespace tarvel::api
