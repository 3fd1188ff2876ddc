/*
 * Tests the stay rules. They cover request validation case by case, the order and trimming of a
 * saved list, lookups by token hash and display names, rounding to cents, and the exact bytes
 * Change writes over a damaged file.
 */
#include "family/stays.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"

namespace tarvel::family {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Builds a guest name of n copies of s, to test the length limit in characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(Stays, ARequestNeedsANameAFutureCheckOutAtMost90DaysAndSomethingToUse) {
  // A fixed now, so that every case's times are relative to it.
  const base::Time now = base::ParseRFC3339("2024-05-01T10:00:00Z").value();
  const base::Time in1h = now.Add(hours(1));
  const base::Time in2d = now.Add(hours(48));
  struct Case {
    const char* name;
    std::string guest;
    base::Time from, to;
    std::vector<std::string> rooms, devices;
    bool valid;
  } cases[] = {
      {"ordinary", " Eve ", in1h, in2d, {"kitchen"}, {}, true},
      {"devices only", "Eve", in1h, in2d, {}, {"d1"}, true},
      {"check-in past", "Eve", now.Add(-hours(5)), in1h, {"kitchen"}, {}, true},
      {"exactly 90 days", "Eve", in1h, in1h.Add(hours(24 * 90)), {"kitchen"}, {}, true},
      {"90 days and 1 s", "Eve", in1h, in1h.Add(hours(24 * 90) + seconds(1)), {"kitchen"}, {}, false},
      {"no check-in", "Eve", base::Time{}, in1h, {"kitchen"}, {}, false},
      {"check-out at check-in", "Eve", in1h, in1h, {"kitchen"}, {}, false},
      {"check-out past", "Eve", now.Add(-hours(5)), now.Add(-seconds(1)), {"kitchen"}, {}, false},
      {"nothing to use", "Eve", in1h, in2d, {}, {}, false},
      {"spaces only", "   ", in1h, in2d, {"kitchen"}, {}, false},
      {"40 letters of two bytes", repeat("é", 40), in1h, in2d, {"kitchen"}, {}, true},
      {"41 characters", repeat("e", 41), in1h, in2d, {"kitchen"}, {}, false},
  };
  for (Case& c : cases) {
    // Builds the request fresh for each case, because validStay trims the name in place.
    StayRequest q{c.guest, c.from, c.to, c.rooms, c.devices, ""};
    EXPECT_EQ(validStay(q, now), c.valid) << c.name;
  }
  // Checks that a valid request comes back with its name trimmed.
  StayRequest q{" Eve ", in1h, in2d, {"kitchen"}, {}, ""};
  ASSERT_TRUE(validStay(q, now));
  EXPECT_EQ(q.Guest, "Eve");
}

// Places the check-in fromHour hours after the Unix epoch, so the sort order follows fromHour.
Stay stay(std::string id, int fromHour, bool done) {
  Stay s;
  s.ID = std::move(id);
  s.From = base::Time::Unix(fromHour * 3600);
  s.Done = done;
  return s;
}

TEST(Stays, SavesSortLatestCheckInFirstAndDropOnlyFinishedStaysBeyond200) {
  std::vector<Stay> list;
  // Makes 205 stays: the even ones and s1 are finished, and the other odd ones are running.
  for (int i = 0; i < 205; i++) list.push_back(stay("s" + std::to_string(i), i, i % 2 == 0 || i == 1));
  // Two more running stays with the oldest check-in of all.
  list.push_back(stay("old-running", -2, false));
  // There are 206 stays, so 6 must go. From the oldest end, old-running is kept, then s0, s1, s2,
  // s4, s6 and s8 are dropped, while the running s3, s5 and s7 are skipped over.
  sortAndTrim(list);
  ASSERT_EQ(list.size(), kMaxStays);
  EXPECT_EQ(list.front().ID, "s204");
  EXPECT_EQ(list.back().ID, "old-running");
  // The six finished stays with the oldest check-in went: s0, s1, s2, s4, s6, s8.
  for (const Stay& s : list)
    for (const char* gone : {"s0", "s1", "s2", "s4", "s6", "s8"}) EXPECT_NE(s.ID, gone);
  // Checks that check-ins never increase along the list.
  for (std::size_t i = 1; i < list.size(); i++) EXPECT_GE(list[i - 1].From, list[i].From);
}

TEST(Stays, TokensAreFoundByTheirHashAndAccountsShowTheGuest) {
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<Stay> list(3);
  list[0].ID = "a", list[0].TokenHash = tokenHash("t1"), list[0].Account = "stay-a", list[0].Guest = "Eve";
  list[1].ID = "b", list[1].TokenHash = tokenHash("t2"), list[1].Account = "stay-b", list[1].Guest = "Bob";
  // Stay c shares t1's hash with stay a, so a lookup by t1's hash must return c, the later one.
  list[2].ID = "c", list[2].TokenHash = tokenHash("t1");
  ASSERT_NE(stayByTokenHash(list, tokenHash("t1")), nullptr);
  EXPECT_EQ(stayByTokenHash(list, tokenHash("t1"))->ID, "c");  // the last that matches
  EXPECT_EQ(stayByTokenHash(list, tokenHash("t2"))->ID, "b");
  EXPECT_EQ(stayByTokenHash(list, tokenHash("t3")), nullptr);
  // An empty hash matches none of these stays, because each has a 64-digit hash.
  EXPECT_EQ(stayByTokenHash(list, ""), nullptr);

  EXPECT_EQ(stayDisplayName(list, "stay-b"), "Bob");
  // The prefix alone is not enough: an account with the prefix but no stay is shown as it is.
  EXPECT_EQ(stayDisplayName(list, "stay-x"), "stay-x");
  EXPECT_EQ(stayDisplayName(list, "kid"), "kid");

  EXPECT_EQ(roundCents(1.234), 1.23);
  // A half cent rounds away from zero in both signs.
  EXPECT_EQ(roundCents(0.125), 0.13);
  EXPECT_EQ(roundCents(-0.125), -0.13);
}

TEST(Stays, TheFileKeepsTheHashAndADamagedFileIsSetAside) {
  auto dir = base::TempDir::Make().value();
  const std::string path = dir.Join("stays.json");
  Stays stays;
  // A truncated file, so that the following Change has to set it aside.
  ASSERT_TRUE(base::WriteFileDurable(path, "[{\"id\":").ok());
  // Read of the damaged file gives an empty list rather than an error.
  EXPECT_TRUE(stays.Read(path).empty());
  Stay s = stay("0000000a", 1, false);
  s.Guest = "Eve";
  s.Account = "stay-0000000a";
  s.Rooms = {"kitchen"};
  s.TokenHash = tokenHash("t");
  s.KWh = 1.23;
  ASSERT_TRUE(stays.Change(path, [&](std::vector<Stay>& list) {
                     list.push_back(s);
                     return true;
                   }).value());
  // From is one hour after the epoch. Devices is written as null, scene and cost are left out, and
  // To and createdAt are the zero time.
  EXPECT_EQ(base::ReadFile(path).value(),
            R"([{"id":"0000000a","guest":"Eve","account":"stay-0000000a","from":"1970-01-01T01:00:00Z",)"
            R"("to":"0001-01-01T00:00:00Z","rooms":["kitchen"],"devices":null,"tokenHash":")" +
                tokenHash("t") + R"(","done":false,"kWh":1.23,"createdAt":"0001-01-01T00:00:00Z"}])");
  int damaged = 0;
  for (const base::DirEntry& e : base::ReadDir(dir.path()).value())
    damaged += e.name.starts_with("stays.json.damaged-") ? 1 : 0;
  EXPECT_EQ(damaged, 1);
  // A change that wants to save with no path must fail.
  EXPECT_FALSE(stays.Change("", [](std::vector<Stay>&) { return true; }).ok());
}

}  // namespace
}  // namespace tarvel::family
