/*
 * Checks the backup helpers against fixed inputs: name fallback in a named time zone, local-agent
 * choice, id rules, and the copies and time checks of ScheduleUpdate.
 */
#include "haadmin/backups.h"

#include <gtest/gtest.h>

namespace tarvel::haadmin {
namespace {

TEST(Backups, NameFallsBackToTheHomeTime) {
  base::Result<base::TimeZone> berlin = base::TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  // 07:05:59 UTC is 08:05 in Berlin on this date, so the fallback name shows 08:05 with seconds
  // dropped.
  base::Time now = berlin->In(*base::ParseRFC3339("2026-03-07T07:05:59Z"));
  std::string eighty;
  // Eighty "é" are 80 code points but 160 bytes, which sits exactly at the code-point limit.
  for (int i = 0; i < 80; i++) eighty += "é";
  EXPECT_EQ(BackupName("", now), "Tarvel · 2026-03-07 08:05");
  EXPECT_EQ(BackupName(" \t", now), "Tarvel · 2026-03-07 08:05");
  EXPECT_EQ(BackupName(" " + eighty + " ", now), eighty);
  // An eighty-first code point goes over the limit, so the name falls back to the timestamp.
  EXPECT_EQ(BackupName(eighty + "é", now), "Tarvel · 2026-03-07 08:05");
}

TEST(Backups, LocalAgentAndIDs) {
  base::Json agents = *base::ParseJson(
      R"({"agents":[{"agent_id":"cloud.x"},{"agent_id":"local"},{"agent_id":"nas.local"},{"agent_id":"backup.local"}]})");
  // "local" has no dot before the suffix and fails, while "nas.local" matches first and wins over
  // "backup.local".
  EXPECT_EQ(LocalAgent(&agents), "nas.local");
  base::Json none = *base::ParseJson(R"({"agents":[{"agent_id":"cloud.x"}]})");
  EXPECT_EQ(LocalAgent(&none), "backup.local");
  EXPECT_EQ(LocalAgent(nullptr), "backup.local");
  EXPECT_TRUE(BackupIDOK("abc_1.2-Z"));
  EXPECT_TRUE(BackupIDOK(std::string(80, 'a')));
  for (std::string bad : {std::string(""), std::string(81, 'a'), std::string("a/b"), std::string("a b")})
    EXPECT_FALSE(BackupIDOK(bad)) << bad;
}

TEST(Backups, ScheduleCopiesAndTimes) {
  struct Case {
    std::int64_t copies;
    std::string time;
    std::string want;  // copies sent, or the error
  } cases[] = {
      {0, "", "3"}, {51, "", "3"}, {-2, "", "3"}, {1, "", "1"}, {50, "ab:cd", "50"},
      {5, "8:00", "time is HH:MM"}, {5, "08-00", "time is HH:MM"},
  };
  for (const Case& c : cases) {
    ScheduleBody body;
    body.Recurrence = "daily";
    body.Copies = c.copies;
    body.Time = c.time;
    base::Result<base::Json> got = ScheduleUpdate(body, "backup.local");
    // Compares the copies as written in the JSON, or the error message when the update is refused.
    EXPECT_EQ(got.ok() ? (*got)["retention"]["copies"].number_text() : got.error().message(), c.want) << c.copies;
  }
}

}  // namespace
}  // namespace tarvel::haadmin
