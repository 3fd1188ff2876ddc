/*
 * Tests the center's action tables, the feed's merging and de-duplication, the undo steps for both
 * event kinds, and Center's persistence through a torn state file.
 */
#include "notify/center.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::notify {
namespace {

const base::Time kT0 = base::Time::Unix(1700000000);

// Every action built here is on light.desk and device d_desk, with action turnOn, at kT0 plus the
// offset.
live::HomeEvent action(const std::string& id, base::Duration after, const std::string& via, const std::string& before,
                       const std::string& outcome = "success_verified", const std::string& source = "agent") {
  live::HomeEvent e;
  e.ID = id;
  e.Type = "ACTION_RESULT";
  e.At = kT0.Add(after);
  e.EntityIDs = {"light.desk"};
  e.DeviceIDs = {"d_desk"};
  e.Source = source;
  e.Payload = {{"via", base::Json(via)}, {"before", base::Json(before)}, {"outcome", base::Json(outcome)},
               {"action", base::Json("turnOn")}};
  return e;
}

// A rule run at kT0 with one acting outcome on light.desk and one skipped outcome on fan.desk.
live::HomeEvent ruleRun() {
  live::HomeEvent e;
  e.ID = "run";
  e.Type = "AUTOMATION_FIRED";
  e.At = kT0;
  e.Payload["name"] = base::Json("Evening");
  e.Payload["summary"] = base::Json("dusk");
  base::Json outcomes = base::Json::Array();
  base::Json light = base::Json::Object(), fan = base::Json::Object();
  light.Set("entity", "light.desk");
  light.Set("action", "turnOn");
  light.Set("outcome", "success_verified");
  fan.Set("entity", "fan.desk");
  fan.Set("action", "turnOff");
  fan.Set("outcome", "skipped");
  outcomes.Push(light);
  outcomes.Push(fan);
  e.Payload["outcomes"] = outcomes;
  return e;
}

TEST(Center, WhoActedAndWhatPutsItBack) {
  struct Case {
    std::string via, who;
  } cases[] = {{"anticipate", "anticipate"}, {"ai:mcp", "mcp"},        {"ai:chat", "assistant"},
               {"plugin:a@1", "plugin"},     {"guardian.leave", "guardian"}, {"automation", "rule"},
               {"", "rule"}};
  for (const Case& c : cases) EXPECT_EQ(whoOf(c.via), c.who) << c.via;
  EXPECT_EQ(restoringAction("closed"), "close");
  EXPECT_EQ(restoringAction("128"), "");
  EXPECT_EQ(inverseOf("open"), "close");
  EXPECT_EQ(inverseOf("setBrightness"), "");
}

TEST(Center, TheFeedShowsEachActionOnce) {
  using std::chrono::minutes;
  std::vector<live::HomeEvent> actions = {
      action("assist", minutes(2), "ai:chat", "off"),
      action("auto", minutes(10), "automation", "off"),
      action("person", minutes(3), "user", "off", "success_verified", "user"),
      action("failed", minutes(40), "ai:chat", "off", "failed"),
      action("dim", minutes(50), "ai:chat", "128"),
  };
  // Trace with since at kT0 minus one minute. "person" is dropped as user-made, and "auto" falls
  // within 15 minutes of the run on the same entity. "assist", at 2 minutes, is past its 60-second
  // window and stays. The sort then gives dim (50), failed (40), assist (2), run (0).
  std::vector<CenterItem> items =
      buildFeed({}, {"dim"}, {ruleRun()}, actions, kT0.Add(-minutes(1)), FeedHome{});
  std::vector<std::string> ids;
  for (const CenterItem& i : items) ids.push_back(i.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"dim", "failed", "assist", "run"}));
  EXPECT_EQ(items[2].Who, "assistant");
  EXPECT_TRUE(items[2].CanUndo);
  EXPECT_EQ(items[2].Device, "light.desk");
  EXPECT_FALSE(items[1].CanUndo) << "a failed action";
  EXPECT_TRUE(items[0].Undone);
  // "dim" is already undone, and its prior state "128" has no restoring action either.
  EXPECT_FALSE(items[0].CanUndo);
  // The run has no "reason", so its summary is used.
  EXPECT_EQ(items[3].Why, "dusk");
  // Undoable because the light's turnOn has an inverse, even though the fan was skipped.
  EXPECT_TRUE(items[3].CanUndo);
  ASSERT_EQ(items[3].Outcomes.size(), 2u);

  // A rule run is put back by the inverse of what it did, skipped actions left alone.
  auto deviceOf = [](const std::string& entity) { return entity == "light.desk" ? std::string("d_desk") : "d_fan"; };
  // The skipped fan outcome gives no step, so only the desk light is turned back off.
  EXPECT_EQ(undoActions(ruleRun(), deviceOf),
            (std::vector<std::pair<std::string, std::string>>{{"d_desk", "turnOff"}}));
  EXPECT_EQ(undoActions(action("x", minutes(0), "ai", "closed"), deviceOf),
            (std::vector<std::pair<std::string, std::string>>{{"d_desk", "close"}}));
}

TEST(Center, NotesPauseAndATornFile) {
  base::TempDir dir = base::TempDir::Make().value();
  // A truncated JSON document, so the state file fails to parse.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join(std::string(kCenterFile)), "{\"notes\":[").ok());
  const base::Time until = kT0.Add(std::chrono::minutes(30));
  {
    Center c(dir.path());
    EXPECT_TRUE(c.Load().IsZero()) << "a torn file reads as empty";
    CenterNote first;
    first.ID = "mine";
    first.Text = "first";
    CenterNote stored = c.AddNote(first, "0123456789abcdef", kT0);
    EXPECT_EQ(stored.ID, "n-0123456789abcdef");
    EXPECT_EQ(stored.At, kT0);
    // With these 300 notes there are 301 in total, so the first stored note is dropped and "n-id0"
    // becomes the oldest.
    for (int i = 0; i < 300; i++) (void)c.AddNote(CenterNote{}, "id" + std::to_string(i), kT0);
    c.SetPause(until);
    c.MarkUndone("n-id5", kT0);
    EXPECT_TRUE(c.Find("n-id5").first);
  }
  Center again(dir.path());
  EXPECT_EQ(again.Load(), until);
  Center::Snapshot s = again.Read();
  ASSERT_EQ(s.notes.size(), 300u);
  EXPECT_EQ(s.notes.front().ID, "n-id0") << "the 301st note pushed out the oldest";
  EXPECT_TRUE(s.undone.empty()) << "what was put back is not stored";
}

}  // namespace
}  // namespace tarvel::notify
