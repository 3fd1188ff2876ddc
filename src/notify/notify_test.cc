/*
 * Tests quiet-hour matching, levels and mute cleaning, the Decide path with release of held
 * messages, and the state file's trimming and set-aside of a damaged file. at() builds times at a
 * fixed +08:00 offset. inQuiet reads a time's own offset, so the hours and minutes in the cases
 * are exactly what gets compared.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::notify {
namespace {

base::Time at(int hour, int minute) { return base::Time::FromCivil(2026, 3, 1, hour, minute, 0, 0, 8 * 3600); }

// Equal bounds, the malformed "7:00", an unset Quiet and the invalid "24:00" all read as not
// quiet, whatever the hour.
TEST(Notify, QuietHoursOnHHMMText) {
  struct Case {
    bool quiet;
    std::string from, to;
    int hour, minute;
    bool want;
  } cases[] = {
      {true, "22:30", "07:00", 23, 0, true},   {true, "22:30", "07:00", 6, 59, true},
      {true, "22:30", "07:00", 7, 0, false},   {true, "22:30", "07:00", 22, 29, false},
      {true, "09:00", "17:00", 12, 0, true},   {true, "09:00", "17:00", 17, 0, false},
      {true, "08:00", "08:00", 8, 0, false},   {true, "7:00", "22:00", 12, 0, false},
      {false, "22:30", "07:00", 23, 0, false}, {true, "24:00", "07:00", 1, 0, false},
  };
  for (const Case& c : cases) {
    Policy p;
    p.Quiet = c.quiet;
    p.QuietFrom = c.from;
    p.QuietTo = c.to;
    EXPECT_EQ(inQuiet(p, at(c.hour, c.minute)), c.want) << c.from << "-" << c.to << " at " << c.hour << ":" << c.minute;
  }
  for (std::string_view bad : {"7:00", "24:00", "12:60", "12-30", "12:3", " 12:30", ""})
    EXPECT_FALSE(validHHMM(bad)) << bad;
  for (std::string_view good : {"00:00", "23:59", "19:05"}) EXPECT_TRUE(validHHMM(good)) << good;
}

TEST(Notify, LevelsAndCleanedMutes) {
  Message m;
  m.Cat = "timer";
  EXPECT_EQ(levelOf(m), "scheduled");
  m.Cat = "whatever";
  EXPECT_EQ(levelOf(m), "important");
  m.Level = "urgent";
  EXPECT_EQ(levelOf(m), "urgent");
  // Twelve: the thirteen table categories less "test".
  EXPECT_EQ(shownCategories().size(), 12u);
  Policy p;
  // "weather" is no known category, so alice keeps one "plugin" and bob, left empty, is dropped.
  p.Muted = {{"alice", {"plugin", "plugin", "weather"}}, {"bob", {"weather"}}};
  Policy clean = cleanPolicy(p);
  ASSERT_EQ(clean.Muted.size(), 1u);
  EXPECT_EQ(clean.Muted["alice"], std::vector<std::string>{"plugin"});
}

TEST(Notify, MutesMergesAndHolds) {
  Notifier n("");
  const base::Time now = at(12, 0);
  Policy p;
  p.Muted = {{"alice", {"plugin"}}};
  const std::vector<Dest> both = {{"mobile_app_alice", "alice"}, {"mobile_app_bob", "bob"}};
  auto decide = [&](const std::string& level, const std::string& cat, const std::string& text, bool quiet,
                    bool away, base::Time t) { return n.Decide(both, p, level, cat, text, quiet, away, t).size(); };
  // Traces one Notifier through the calls below. First, alice is muted for plugin and bob is sent,
  // which records the key bob's target|plugin|door.
  EXPECT_EQ(decide("important", "plugin", "door", false, false, now), 1u) << "alice muted plugin";
  EXPECT_EQ(decide("urgent", "plugin", "smoke", false, false, now), 2u) << "urgent is never muted";
  // At +29 min alice is still muted. For bob, the trimmed text gives the same key, and 29 min is
  // under the 30-minute window, so it merges.
  EXPECT_EQ(decide("important", "plugin", " door ", false, false, now.Add(std::chrono::minutes(29))), 0u)
      << "bob merged; alice still muted";
  EXPECT_EQ(decide("important", "update", "v2", false, false, now), 2u);
  // At +31 min the window from the first send has closed, so both go out again.
  EXPECT_EQ(decide("important", "update", "v2", false, false, now.Add(std::chrono::minutes(31))), 2u);
  EXPECT_EQ(decide("scheduled", "timer", "tea", false, false, now), 2u);
  EXPECT_EQ(decide("scheduled", "timer", "tea", false, false, now), 2u) << "scheduled never merges";
  // Info while both quiet and away: both destinations are held as "away".
  EXPECT_EQ(decide("info", "tank", "empty", true, true, now), 0u);
  EXPECT_EQ(decide("important", "alert", "leak", true, true, now), 2u) << "important is held only when asked";
  std::vector<LogEntry> log = n.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].Status, "muted");
  EXPECT_EQ(log[0].To, "alice");
  // Decide logs nothing for sends, so the log ends with the two held_away entries, alice's then
  // bob's.
  EXPECT_EQ(log[log.size() - 2].Status, "held_away") << "away comes before quiet";
  // Released once the reason ends, oldest first.
  EXPECT_EQ(n.Read().waiting, 2u);
  // Away is still true, so the away holds stay.
  EXPECT_TRUE(n.TakeReleased(false, true).empty());
  std::vector<Held> out = n.TakeReleased(false, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Target, "mobile_app_alice");
  EXPECT_EQ(n.Read().waiting, 0u);
}

// The torn JSON reads as empty and marks the file damaged. The first Logged save sets it aside,
// under a name that starts with "notify_state.json.damaged-", and then writes. Of 205 entries the
// file keeps n5..n204 (kLogKept 200), and Read shows the 60 newest first.
TEST(Notify, TheStateFileKeeps200AndATornOneIsSetAside) {
  base::TempDir dir = base::TempDir::Make().value();
  const std::string path = dir.Join(std::string(kStateFile));
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"held":[],"log":[{"at":"2026-)").ok());
  {
    Notifier n(dir.path());
    EXPECT_EQ(n.Read().log.size(), 0u) << "a torn file reads as empty";
    for (int i = 0; i < 205; i++)
      n.Logged("test", "alice", "n" + std::to_string(i), "sent", "", base::Time::Unix(1700000000 + i));
    Notifier::View v = n.Read();
    ASSERT_EQ(v.log.size(), 60u);
    EXPECT_EQ(v.log[0].Text, "n204") << "newest first";
  }
  // A fresh Notifier rereads the file just written and gets all 200 entries, oldest first.
  Notifier again(dir.path());
  std::vector<LogEntry> log = again.Log();
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().Text, "n5");
  bool keptAside = false;
  for (const base::DirEntry& e : base::ReadDir(dir.path()).value_or(std::vector<base::DirEntry>{}))
    keptAside = keptAside || e.name.starts_with("notify_state.json.damaged-");
  EXPECT_TRUE(keptAside);
}

}  // namespace
}  // namespace tarvel::notify
