/*
 * Tests the presence rule against a fixed kNow, and the loading and setting aside of the document
 * with a real file in a temporary directory. The rule cases build their phones through phones(),
 * and the file test uses fresh Presence objects rather than PresenceFor.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"

namespace tarvel::presence {
namespace {

using std::chrono::hours;

const base::Time kNow = base::ParseRFC3339("2024-05-31T12:00:00Z").value();

// Each tuple is name, state and days before kNow; the name serves as map key, ID and Name alike.
std::map<std::string, Phone> phones(std::initializer_list<std::tuple<const char*, const char*, int>> list) {
  std::map<std::string, Phone> out;
  for (const auto& [name, state, daysAgo] : list)
    out[name] = Phone{name, name, state, kNow.Add(-hours(24 * daysAgo))};
  return out;
}

TEST(Presence, ThePhonesDecideBetweenHomeAndAwayOnly) {
  struct Case {
    const char* name;
    std::map<std::string, Phone> phones;
    const char* mode;
    Decision want;
  } cases[] = {
      {"all away from home", phones({{"kid", "away", 0}, {"admin", "away", 1}}), "home",
       {"away", "everyone's phone has left home"}},
      {"one still home", phones({{"kid", "away", 0}, {"admin", "home", 0}}), "home", {}},
      {"first home name", phones({{"Eve", "home", 0}, {"Bob", "home", 0}}), "away", {"home", "Bob is home"}},
      {"already home", phones({{"Eve", "home", 0}}), "home", {}},
      {"sleep stays", phones({{"kid", "away", 0}}), "sleep", {}},
      {"vacation stays", phones({{"kid", "home", 0}}), "vacation", {}},
      {"a stale home phone is ignored", phones({{"kid", "away", 0}, {"old", "home", 31}}), "home",
       {"away", "everyone's phone has left home"}},
      {"no recent phone", phones({{"old", "away", 31}}), "home", {}},
      {"no phone", {}, "away", {}},
  };
  // 31 days lies past the 30-day window, so the stale home phone is ignored and "away" wins, while
  // a home with only stale phones is left unchanged.
  for (const Case& c : cases) {
    const Decision got = presenceDecide(c.phones, c.mode, kNow);
    EXPECT_EQ(got.Mode, c.want.Mode) << c.name;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
  }
  // everyoneAway needs at least one recent phone: only stale phones, or none, give false.
  EXPECT_TRUE(everyoneAway(phones({{"kid", "away", 0}, {"old", "home", 31}}), kNow));
  EXPECT_FALSE(everyoneAway(phones({{"old", "away", 31}}), kNow));
  EXPECT_FALSE(everyoneAway({}, kNow));
  std::map<std::string, Phone> future = phones({{"kid", "home", 0}});
  // Five hours after kNow, a report from the future.
  future["kid"].At = kNow.Add(hours(5));
  EXPECT_FALSE(everyoneAway(future, kNow));  // a report from the future is recent
}

TEST(Presence, TheDocumentIsLoadedOnceAndADamagedFileIsSetAside) {
  auto dir = base::TempDir::Make().value();
  const std::string path = dir.Join("presence.json");
  // Truncated JSON, so decoding fails and the file counts as damaged.
  ASSERT_TRUE(base::WriteFileDurable(path, R"({"phones":)").ok());
  Presence p;
  // A damaged file still gives a document, here with no phones.
  EXPECT_TRUE(p.Read(path).Phones.empty());
  // Written over the old file only after it has been set aside.
  ASSERT_TRUE(p.With(path, [](Doc& d) {
                 d.Phones["c_1"] = Phone{"c_1", "kid", "home", kNow};
                 return true;
               }).ok());
  int damaged = 0;
  // Exactly one copy named with the prefix "presence.json.damaged-" must exist after the write.
  for (const base::DirEntry& e : base::ReadDir(dir.path()).value())
    damaged += e.name.starts_with("presence.json.damaged-") ? 1 : 0;
  EXPECT_EQ(damaged, 1);
  // A second hub reads what the first wrote.
  Presence again;
  Doc d = again.Read(path);
  ASSERT_EQ(d.Phones.size(), 1u);
  EXPECT_EQ(d.Phones["c_1"].State, "home");
  // Arrivals is empty and marked kJsonOmitEmpty, so the key is absent from the written file.
  EXPECT_EQ(base::ReadFile(path).value().find("arrivals"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::presence
