#include "api/notify.h"

#include <gtest/gtest.h>

#include "api/server.h"

namespace tarvel::api {
namespace {

NotifyMessage message(std::string cat, std::string level, std::string title, std::string text) {
  NotifyMessage m;
  m.Cat = std::move(cat);
  m.Level = std::move(level);
  m.Title = std::move(title);
  m.Text = std::move(text);
  return m;
}

TEST(Notify, LevelAndTitleFromTheCategoryAndTheHome) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  std::vector<std::string> pushed;
  s.pushHook = [&](const base::Context&, const NotifyMessage& m) -> base::Status {
    pushed.push_back(m.Level + " " + m.Title);
    return m.Text == "fail" ? base::Status(base::Error("no phone")) : base::Ok();
  };
  struct Case {
    NotifyMessage m;
    std::string want;
  } cases[] = {
      {message("timer", "", "", "t"), "scheduled 塔维"},
      {message("plugin", "", "", "p"), "important 塔维"},
      {message("chore", "urgent", "Chores", "c"), "urgent Chores"},
      {message("whatever", "", "", "fail"), "important 塔维"},
  };
  for (Case& c : cases) (void)notify(s, base::Context::Background(), c.m);
  ASSERT_EQ(pushed.size(), 4u);
  for (std::size_t i = 0; i < pushed.size(); i++) EXPECT_EQ(pushed[i], cases[i].want) << i;
  std::vector<NotifyRecord> kept = s.notices.Records();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].Status, "sent");
  EXPECT_EQ(kept[3].Status, "failed");
  EXPECT_EQ(kept[3].Error, "no phone");
}

TEST(Notices, TheNewest300NotesWithIdsOfTheirOwn) {
  Notices n;
  const base::Time now = base::Time::Unix(1700000000), earlier = base::Time::Unix(1600000000);
  CenterNote given;
  given.ID = "mine";
  given.At = earlier;
  given.Text = "first";
  CenterNote stored = n.AddNote(given, now);
  EXPECT_EQ(stored.At, earlier);
  EXPECT_TRUE(stored.ID.starts_with("n-") && stored.ID.size() == 18) << stored.ID;
  for (int i = 0; i < 300; i++) EXPECT_EQ(n.AddNote(CenterNote{}, now).At, now);
  std::vector<CenterNote> notes = n.Notes();
  ASSERT_EQ(notes.size(), 300u);
  EXPECT_NE(notes.front().ID, stored.ID) << "the 301st note pushes out the oldest";
  EXPECT_NE(notes.front().ID, notes.back().ID);
}

}  // namespace
}  // namespace tarvel::api
