/*
 * Tests for the reminder list file and for reminder actions. The first test covers Change on one
 * temporary file: a change that returns false saves nothing; a file that does not parse reads as
 * empty and is set aside as exactly one "damaged" copy before the new list is written. It also
 * checks that Change fails for a path it cannot write and for an empty path. The second test
 * traces snooze lengths and other actions through applyAction at a fixed time.
 */
#include "family/reminders.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::family {
namespace {

TEST(Reminders, ChangeSavesOnlyWhatChangedAndKeepsADamagedFile) {
  auto dir = base::TempDir::Make().value();
  const std::string path = dir.Join("reminders.json");
  Reminders r;
  // A change that returns false reports false and leaves no file behind, so nothing is created
  // just by looking.
  EXPECT_EQ(r.Change(path, [](std::vector<Reminder>&) { return false; }).value(), false);
  EXPECT_FALSE(base::Exists(path));

  // Truncated JSON, so the next load marks the file as damaged.
  ASSERT_TRUE(base::WriteFileDurable(path, "[{\"id\":").ok());
  EXPECT_TRUE(r.Read(path).empty());
  EXPECT_TRUE(r.Change(path, [](std::vector<Reminder>& list) {
                 EXPECT_TRUE(list.empty());
                 Reminder m;
                 m.ID = "0000000a";
                 m.Person = "person.a";
                 m.Message = "m";
                 m.Target = "t";
                 list.push_back(m);
                 return true;
               }).value());
  // The save is one compact JSON list, and unset fields are written with their defaults, the zero
  // time among them.
  EXPECT_EQ(base::ReadFile(path).value(),
            R"([{"id":"0000000a","person":"person.a","message":"m","target":"t","daily":false,)"
            R"("fired":"0001-01-01T00:00:00Z","by":""}])");
  // Counts the set-aside copies by name prefix; exactly one shows the unreadable file was kept
  // before being replaced.
  int damaged = 0;
  for (const base::DirEntry& e : base::ReadDir(dir.path()).value())
    damaged += e.name.starts_with("reminders.json.damaged-") ? 1 : 0;
  EXPECT_EQ(damaged, 1);
  EXPECT_EQ(r.Read(path).size(), 1u);

  // A save that cannot be made is the caller's error; so is a hub without a directory.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("file"), "x").ok());
  // The parent "file" is a regular file, so the write under it must fail and be returned as an
  // error.
  EXPECT_FALSE(r.Change(dir.Join("file/reminders.json"), [](std::vector<Reminder>&) { return true; }).ok());
  EXPECT_FALSE(r.Change("", [](std::vector<Reminder>&) { return true; }).ok());
}

TEST(Reminders, ActionsAndSnoozes) {
  const base::Time now = base::ParseRFC3339("2024-05-01T10:00:00Z").value();
  struct Case {
    std::optional<std::int64_t> minutes;
    std::int64_t want;
  } cases[] = {{std::nullopt, 30}, {4, 30}, {0, 30}, {5, 5}, {1440, 1440}, {1441, 30}};
  for (const Case& c : cases) {
    Reminder m;
    m.State = "delivered";
    m.Pending = true;
    ASSERT_TRUE(applyAction(m, "snooze", c.minutes, now));
    EXPECT_EQ(m.SnoozedUntil->Sub(now), std::chrono::minutes(c.want));
    EXPECT_EQ(m.State, "active");
    EXPECT_FALSE(m.Pending);
  }
  Reminder m;
  m.State = "active";
  // An unknown action is refused (false) and leaves the state alone, so the dismiss that follows
  // starts from "active".
  EXPECT_FALSE(applyAction(m, "later", std::nullopt, now));
  EXPECT_TRUE(applyAction(m, "dismiss", std::nullopt, now));
  EXPECT_EQ(m.State, "dismissed");
}

}  // namespace
}  // namespace tarvel::family
