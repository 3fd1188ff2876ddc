#include "plugins/observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace tarvel::plugins {
namespace {

TEST(Redact, HidesCredentialsSecretsAndTokens) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string token = "tvxt_" + std::string(32, 'A');
  std::vector<Case> cases = {
      // The credential goes by rule 1, then the word Bearer by rule 2 as the header's value.
      {"Authorization: Bearer abcdefgh123", "Authorization: [redacted] [redacted]"},
      {"got bearer\tabc.def_~+/=-x done", "got bearer\t[redacted] done"},
      {"bearer short1", "bearer short1"},  // fewer than 8 characters
      {R"({"api_key": "s3cr3t", "name": "x"})", R"({"api_key": "[redacted]", "name": "x"})"},
      {"APIKEY=abc,next", "APIKEY=[redacted],next"},
      {"api-key:'v'", "api-key:'[redacted]'"},
      {"db_password = hunter2 ok", "db_password = [redacted] ok"},
      {"sessionId=1", "sessionId=1"},  // the key name must come right before ":" or "="
      {"{token:abc}", "{token:[redacted]}"},
      {"env TARVEL_PLUGIN_TOKEN " + token + " end", "env TARVEL_PLUGIN_TOKEN [redacted] end"},
      {"TVXT_" + std::string(32, 'a'), "TVXT_" + std::string(32, 'a')},  // exact letter case only
      {"tvxt_short", "tvxt_short"},
      // A value with bytes that are not UTF-8 is hidden whole.
      {"password=ab\xff" "cd rest", "password=[redacted] rest"},
      // Unicode case folding: the long s of "paſſword".
      {"paſſword=abc", "paſſword=[redacted]"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Redact, CutsAfter2000Bytes) {
  std::string exact(2000, 'x');
  EXPECT_EQ(Redact(exact), exact);
  EXPECT_EQ(Redact(exact + "y"), exact + "…");

  // A cut inside a UTF-8 sequence leaves a stray byte that JSON writes as U+FFFD.
  std::string text = std::string(1999, 'x') + "é";
  std::string cut = Redact(text);
  EXPECT_EQ(cut, std::string(1999, 'x') + "\xc3" + "…");
  auto json = base::ToJson(cut);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json->ends_with("x\\ufffd…\"")) << *json;
}

TEST(LogRing, KeepsTheLatest300InOrder) {
  LogRing ring;
  for (int i = 1; i <= 301; i++)
    ring.Add(base::Time::Unix(i), "p", "1.0.0", "info", "line " + std::to_string(i), i == 1 ? "start" : "", "");
  std::vector<LogEntry> got = ring.List();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front().Message, "line 2");
  EXPECT_EQ(got.back().Message, "line 301");
  for (std::size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].At, base::Time::Unix(static_cast<int>(i) + 2));

  LogRing redacting;
  redacting.Add(base::Time::Unix(1), "p", "", "error", "Bearer abcdefghijk", "", "c1");
  ASSERT_EQ(redacting.List().size(), 1u);
  EXPECT_EQ(redacting.List()[0].Message, "Bearer [redacted]");
  EXPECT_EQ(*base::ToJson(redacting.List()[0]),
            R"({"at":"1970-01-01T00:00:01Z","plugin":"p","version":"","level":"error","message":"Bearer [redacted]","correlation":"c1"})");
}

// How many units a bucket of cap gives at once, then over the following seconds.
TEST(Bucket, BurstThenContinuousRefill) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    double cap;
    int burst;
    milliseconds step;  // one more unit is there after each step
  };
  for (const Case& c : {Case{600, 600, milliseconds(100)}, Case{20, 20, seconds(3)}}) {
    Bucket::TimePoint t(seconds(1700000000));
    Bucket b(c.cap, t);
    for (int i = 0; i < c.burst; i++) ASSERT_TRUE(b.Take(t)) << c.cap << " unit " << i;
    EXPECT_FALSE(b.Take(t)) << c.cap;
    for (int i = 0; i < 5; i++) {
      EXPECT_FALSE(b.Take(t + c.step / 2)) << c.cap << " too early, step " << i;
      // A millisecond over the step, so that sums of fractions never fall short of one.
      t += c.step + milliseconds(1);
      EXPECT_TRUE(b.Take(t)) << c.cap << " step " << i;
      EXPECT_FALSE(b.Take(t)) << c.cap << " step " << i;
    }
    // A long pause refills no more than the cap; a clock that went back refills nothing.
    t += std::chrono::hours(1);
    for (int i = 0; i < c.burst; i++) ASSERT_TRUE(b.Take(t));
    EXPECT_FALSE(b.Take(t));
    EXPECT_FALSE(b.Take(t - std::chrono::minutes(5)));
    EXPECT_FALSE(b.Take(t)) << "going back must not count as time passed";
  }
}

InboxMessage msg(std::string id, std::string kind, int at) {
  return InboxMessage{std::move(id), std::move(kind), base::Time::Unix(at), base::Json(at), ""};
}

std::vector<std::string> ids(const std::vector<InboxMessage>& list) {
  std::vector<std::string> out;
  for (const InboxMessage& m : list) out.push_back(m.ID);
  return out;
}

TEST(Inbox, DropsTheOldestEventFirstThenTheOldest) {
  const base::Time now = base::Time::Unix(1700000000);
  {
    Inbox box;
    for (int i = 0; i < 500; i++) EXPECT_FALSE(box.Push(msg("m" + std::to_string(i), i == 250 ? "event" : "request", i), now));
    EXPECT_TRUE(box.Push(msg("new", "request", 500), now));
    std::vector<std::string> got = ids(box.Take(100));
    EXPECT_EQ(got.front(), "m0");  // the older messages that are not events stay
    for (int i = 0; i < 4; i++) {
      auto more = ids(box.Take(100));
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "m250"), 0);
    EXPECT_EQ(got.back(), "new");
    EXPECT_EQ(box.Dropped(), 1);
  }
  {
    Inbox box;
    for (int i = 0; i < 500; i++) box.Push(msg("m" + std::to_string(i), "settings", i), now);
    EXPECT_TRUE(box.Push(msg("new", "settings", 500), now));
    EXPECT_EQ(ids(box.Take(1)), std::vector<std::string>{"m1"});
  }
}

TEST(Inbox, QueuesARepeatedIdOnce) {
  const base::Time now = base::Time::Unix(1700000000);
  Inbox box;
  box.Push(msg("e1", "event", 1), now);
  box.Push(msg("e1", "event", 2), now);
  box.Push(msg("", "event", 3), now);
  box.Push(msg("", "event", 4), now);
  EXPECT_EQ(ids(box.Take(10)), (std::vector<std::string>{"e1", "", ""}));

  // Remembered ids are forgotten only once more than 2000 are held and they are more
  // than 10 minutes old.
  Inbox old;
  auto drain = [&old] {
    while (!old.Take(100).empty()) {
    }
  };
  old.Push(msg("first", "event", 1700000000 - 601), now);
  old.Push(msg("recent", "event", 1700000000 - 599), now);
  for (int i = 0; i < 1998; i++) old.Push(msg("x" + std::to_string(i), "event", 1700000000), now);
  drain();
  old.Push(msg("first", "event", 1700000000), now);
  EXPECT_EQ(old.Len(), 0u) << "2000 ids are held: still refused";
  old.Push(msg("x-last", "event", 1700000000), now);  // the 2001st id: the old ones go
  drain();
  old.Push(msg("recent", "event", 1700000000), now);
  EXPECT_EQ(old.Len(), 0u) << "younger than 10 minutes: still refused";
  old.Push(msg("first", "event", 1700000000), now);
  EXPECT_EQ(ids(old.Take(1)), std::vector<std::string>{"first"});
}

TEST(Inbox, TakesOneToAHundred) {
  const base::Time now = base::Time::Unix(1700000000);
  for (int n : {0, -1, 500, 100}) {
    Inbox box;
    for (int i = 0; i < 150; i++) box.Push(msg("", "event", i), now);
    EXPECT_EQ(box.Take(n).size(), 100u) << n;
  }
  Inbox box;
  for (int i = 0; i < 3; i++) box.Push(msg("", "event", i), now);
  EXPECT_EQ(box.Take(2).size(), 2u);
  EXPECT_EQ(box.Take(2).size(), 1u);
  EXPECT_TRUE(box.Take(2).empty());
}

TEST(Inbox, WaitEndsAtAPushOrTheContextsEnd) {
  const base::Time now = base::Time::Unix(1700000000);
  Inbox box;
  // A push that came before the wait leaves its wake-up pending.
  box.Push(msg("", "event", 1), now);
  auto start = std::chrono::steady_clock::now();
  box.Wait(base::Context::Background(), std::chrono::minutes(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  box.Wait(ctx, std::chrono::minutes(5));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
}  // namespace tarvel::plugins
