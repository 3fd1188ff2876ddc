/*
 * Tests the grant store through its public calls: Add's refusals, the lookups and spending done by
 * Active, Take, Use and Revoke, List's pruning and order, one one-time grant raced by 16 threads,
 * and the file format and damage handling. The first three tests use an in-memory store (path "");
 * the last two write into a temporary directory. Every grant comes from For, which sets its end
 * relative to kNow, and kNow is passed as the present unless a later time is needed.
 */
#include "auth/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"

namespace tarvel::auth {
namespace {

const base::Time kNow = base::Time::Unix(1767261600);  // 2026-01-01T10:00:00Z

// Until is kNow plus ahead, so a zero or negative ahead gives a grant that has already ended.
Grant For(std::string member, std::string device, std::chrono::minutes ahead, bool once = false) {
  Grant g;
  g.Member = std::move(member);
  g.Device = std::move(device);
  g.Until = kNow.Add(ahead);
  g.Once = once;
  g.CreatedBy = "admin";
  return g;
}

// One store serves every case; accepted grants pile up, but each case checks only its own result.
// 1440 minutes is exactly 24 h and passes, 1441 is one minute too far, 0 fails because the end
// must be strictly after now, and an empty member fails whatever the end.
TEST(Grants, AddChecksMemberAndEnd) {
  Grants store("");
  struct Case {
    const char* member;
    std::chrono::minutes ahead;
    bool ok;
  } cases[] = {
      {"kid", std::chrono::minutes(1440), true}, {"kid", std::chrono::minutes(1441), false},
      {"kid", std::chrono::minutes(0), false},   {"kid", std::chrono::minutes(-5), false},
      {"", std::chrono::minutes(30), false},     {"kid", std::chrono::minutes(1), true},
  };
  for (const Case& c : cases) {
    auto g = store.Add(For(c.member, "", c.ahead), kNow);
    EXPECT_EQ(g.ok(), c.ok) << c.member << " " << c.ahead.count();
    if (g.ok()) {
      EXPECT_EQ(g->ID.size(), 12u);
      EXPECT_EQ(g->ID.find_first_not_of("0123456789abcdef"), std::string::npos) << g->ID;
      EXPECT_EQ(g->At, kNow);
    } else {
      EXPECT_EQ(g.error().code(), "bad_grant");
      EXPECT_EQ(g.error().message(), "a grant needs a member and an end within the next 24 hours");
    }
  }
}

TEST(Grants, ActiveTakeRevokeAndList) {
  Grants store("");
  // Three grants: kid's timed grant for lamp (60 min), kid's one-time grant for every device (30
  // min) and gran's timed grant (10 min).
  auto lamp = *store.Add(For("kid", "lamp", std::chrono::minutes(60)), kNow);
  auto any = *store.Add(For("kid", "", std::chrono::minutes(30), true), kNow);
  (void)*store.Add(For("gran", "", std::chrono::minutes(10)), kNow);

  EXPECT_EQ(store.Active("kid", "lamp", kNow)->ID, lamp.ID);  // first in added order
  EXPECT_EQ(store.Active("kid", "tv", kNow)->ID, any.ID);     // "" covers every device
  EXPECT_FALSE(store.Active("Kid", "tv", kNow));               // names are exact
  EXPECT_FALSE(store.Active("kid", "lamp", kNow.Add(std::chrono::minutes(60))));  // ended

  // A timed grant stays; a one-time grant is spent by the action it lets through.
  EXPECT_EQ(store.Take("kid", "lamp", kNow)->ID, lamp.ID);
  // A timed grant is not spent by Take, so the same grant answers again.
  EXPECT_EQ(store.Take("kid", "lamp", kNow)->ID, lamp.ID);
  // The lamp grant does not cover tv, so the one-time grant answers and is spent here; the next
  // Take for tv finds nothing.
  EXPECT_EQ(store.Take("kid", "tv", kNow)->ID, any.ID);
  EXPECT_FALSE(store.Take("kid", "tv", kNow));

  // gran's grant ends 10 minutes after kNow, before lamp's at 60, so it sorts first.
  std::vector<Grant> all = store.List("", kNow);
  ASSERT_EQ(all.size(), 2u);  // the spent grant is pruned
  EXPECT_EQ(all[0].Member, "gran");  // by end ascending
  EXPECT_EQ(all[1].ID, lamp.ID);
  EXPECT_EQ(store.List("kid", kNow).size(), 1u);
  EXPECT_TRUE(store.List("nobody", kNow).empty());

  EXPECT_TRUE(store.Revoke(lamp.ID));
  // Once the id is gone, a second Revoke reports false.
  EXPECT_FALSE(store.Revoke(lamp.ID));
  EXPECT_FALSE(store.Active("kid", "lamp", kNow));

  // Use spends only one-time grants.
  auto timed = *store.Add(For("kid", "", std::chrono::minutes(5)), kNow);
  auto once = *store.Add(For("kid", "", std::chrono::minutes(5), true), kNow);
  // Use on a timed grant's id changes nothing; on the one-time id it spends the grant, and the
  // List below prunes it.
  store.Use(timed.ID);
  store.Use(once.ID);
  std::vector<Grant> left = store.List("kid", kNow);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, timed.ID);
}

TEST(Grants, OneTimeGrantLetsExactlyOneThrough) {
  for (int round = 0; round < 20; ++round) {
    Grants store("");
    (void)*store.Add(For("kid", "", std::chrono::minutes(30), true), kNow);
    // Each round gives one one-time grant to 16 threads at once; the atomic counts how many Take
    // calls got it, and 20 rounds give more interleavings a chance to let a second one through.
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        if (store.Take("kid", "lamp", kNow)) through++;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(through.load(), 1);
  }
}

TEST(Grants, FileRoundTrip) {
  auto dir = base::TempDir::Make("grants-");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->Join("grants.json");
  {
    // The inner scope ends the store before the file is read; the Take spends the one-time grant,
    // so the file is rewritten with used set.
    Grants store(path);
    ASSERT_TRUE(store.Add(For("kid", "lamp", std::chrono::minutes(60)), kNow).ok());
    ASSERT_TRUE(store.Add(For("kid", "", std::chrono::minutes(30), true), kNow).ok());
    (void)store.Take("kid", "tv", kNow);  // spends the one-time grant; the file says so
  }
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Indent 1: the list opens on its own line and each grant's brace sits one space in.
  EXPECT_EQ(text->substr(0, 4), "[\n {");
  // The lamp grant's end is one hour after kNow, written as UTC text.
  EXPECT_NE(text->find("\n  \"member\": \"kid\",\n  \"device\": \"lamp\",\n  \"until\": \"2026-01-01T11:00:00Z\","),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\"once\": true,\n  \"used\": true,"), std::string::npos) << *text;
  EXPECT_EQ(text->back(), ']');  // no final newline
  // No temporary file is left beside the final one.
  EXPECT_FALSE(base::Exists(path + ".tmp"));

  // A second store reads the file back: the timed grant keeps its end and the one-time grant still
  // counts as spent.
  Grants again(path);
  EXPECT_EQ(again.Active("kid", "lamp", kNow)->Until, kNow.Add(std::chrono::minutes(60)));
  EXPECT_FALSE(again.Active("kid", "tv", kNow));  // still spent
  EXPECT_EQ(GrantsFileText({}), "[]");
}

TEST(Grants, DamagedFileIsSetAsideBeforeAnyWrite) {
  auto dir = base::TempDir::Make("grants-");
  ASSERT_TRUE(dir.ok());
  // Three kinds of damage: a JSON object instead of a list, a grant whose id is a number, and text
  // that is not JSON.
  for (const char* bad : {"{\"grants\": []}", "[{\"id\": 5}]", "not json"}) {
    // to_string of the first char gives its numeric code, so each case gets its own file name.
    std::string path = dir->Join(std::string("grants-") + std::to_string(bad[0]) + ".json");
    ASSERT_TRUE(base::WriteFileAtomic(path, bad).ok());
    Grants store(path);
    EXPECT_TRUE(store.List("", kNow).empty()) << bad;
    // The constructor has already moved the file aside, before the Add below writes a new one.
    EXPECT_FALSE(base::Exists(path)) << bad;
    ASSERT_TRUE(store.Add(For("kid", "", std::chrono::minutes(5)), kNow).ok());
    // The damaged file is kept beside the new one, unchanged.
    int kept = 0;
    auto entries = base::ReadDir(dir->path());
    ASSERT_TRUE(entries.ok());
    std::string base = path.substr(dir->path().size() + 1);
    for (const auto& e : *entries) {
      // rfind at position 0 is a prefix test: only names starting with the file's own name plus
      // ".damaged-" count.
      if (e.name.rfind(base + ".damaged-", 0) != 0) continue;
      kept++;
      EXPECT_EQ(*base::ReadFile(dir->Join(e.name)), bad);
    }
    EXPECT_EQ(kept, 1) << bad;
  }
}

}  // namespace
}  // namespace tarvel::auth
