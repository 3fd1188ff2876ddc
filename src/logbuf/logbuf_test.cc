/*
 * Tests the log ring: Buffer ordering and wrap-around, level filtering with offset texts and texts
 * that are no level, the round trip between LevelText and ParseLevel, and the sink that fills a
 * buffer and forwards to another sink. Records get a fixed time and are compared by message.
 */
#include "logbuf/logbuf.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarvel::logbuf {
namespace {

Record rec(std::string level, std::string msg) {
  Record r;
  r.Time = base::Time::Unix(1700000000);
  r.Level = std::move(level);
  r.Message = std::move(msg);
  return r;
}

std::vector<std::string> messages(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const Record& r : rs) out.push_back(r.Message);
  return out;
}

TEST(Buffer, NotWrappedHoldsOnlyWhatWasWrittenNewestFirst) {
  Buffer b(4);
  // An empty ring returns nothing, even at the lowest level.
  EXPECT_TRUE(b.Records(base::LogLevel::kDebug).empty());
  b.Add(rec("INFO", "a"));
  b.Add(rec("INFO", "b"));
  EXPECT_EQ(messages(b.Records(base::LogLevel::kInfo)), (std::vector<std::string>{"b", "a"}));
}

TEST(Buffer, WrappedHoldsExactlyItsCapacityNewestFirst) {
  Buffer b(3);
  for (const char* m : {"a", "b", "c"}) b.Add(rec("INFO", m));
  EXPECT_EQ(messages(b.Records(base::LogLevel::kInfo)), (std::vector<std::string>{"c", "b", "a"}));
  // Four more adds on capacity 3 push out a to d, leaving the newest three.
  for (const char* m : {"d", "e", "f", "g"}) b.Add(rec("INFO", m));
  EXPECT_EQ(messages(b.Records(base::LogLevel::kInfo)), (std::vector<std::string>{"g", "f", "e"}));
  // Reading copies; the ring is unchanged.
  EXPECT_EQ(b.Records(base::LogLevel::kInfo).size(), 3u);
}

TEST(Buffer, MinimumLevelWithOffsetsAndTextsThatAreNoLevel) {
  Buffer b(16);
  for (const char* level : {"DEBUG", "INFO", "WARN", "ERROR", "WARN+2", "INFO+3", "warn", "Error-4", "verbose", ""})
    b.Add(rec(level, level));
  // At warn, Error-4 is 8 - 4 = 4 and passes, INFO+3 is 3 and fails, and verbose and the empty
  // text count as info and fail.
  EXPECT_EQ(messages(b.Records(base::LogLevel::kWarn)),
            (std::vector<std::string>{"Error-4", "warn", "WARN+2", "ERROR", "WARN"}));
  // A text that is not a level counts as info: shown at info, hidden at warning.
  EXPECT_EQ(messages(b.Records(base::LogLevel::kInfo)),
            (std::vector<std::string>{"", "verbose", "Error-4", "warn", "INFO+3", "WARN+2", "ERROR", "WARN", "INFO"}));
}

TEST(Level, TextsReadBack) {
  struct Case {
    std::string text;
    std::optional<int> level;
  } cases[] = {
      {"DEBUG", -4}, {"info", 0}, {"Warn", 4}, {"ERROR", 8}, {"WARN+2", 6}, {"INFO-1", -1}, {"ERROR+12", 20},
      {"warning", std::nullopt}, {"WARN+", std::nullopt}, {"WARN+-2", std::nullopt}, {"WARN 2", std::nullopt},
      {"+2", std::nullopt}, {"", std::nullopt}, {"WARN+99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  // Levels on, between and below the named ones must survive the round trip.
  for (int l : {-5, -4, -1, 0, 3, 4, 6, 8, 9})
    EXPECT_EQ(ParseLevel(LevelText(l)), l) << LevelText(l);
  EXPECT_EQ(LevelText(6), "WARN+2");
  EXPECT_EQ(LevelText(-5), "DEBUG-1");
}

// A test sink that counts what reaches it.
class Counter : public base::LogSink {
 public:
  void Write(const base::LogRecord&) override { ++n; }
  std::atomic<int> n{0};
};

TEST(Sink, WritesRecordsWithAttributesAndPassesThemOn) {
  auto buf = std::make_shared<Buffer>(8);
  auto next = std::make_shared<Counter>();
  // With adds a component field to every record, which lands in the attributes beside each call's
  // own fields.
  base::Logger log = base::Logger(NewSink(buf, next)).With({{"component", "hub"}});
  log.Debug("not kept");
  log.Warn("plugin crashed", {{"plugin", "demo.x"}, {"code", 2}});
  base::LogRecord odd;
  odd.unix_nanos = 1700000000123000000;
  // 6 lies between WARN and ERROR, so its text carries an offset.
  odd.level = static_cast<base::LogLevel>(6);
  odd.message = "between";
  // A second sink on the same buffer with no next sink; its record still lands in the shared ring.
  NewSink(buf)->Write(odd);

  EXPECT_EQ(next->n, 2);  // the debug line too: the next sink applies its own level
  std::vector<Record> got = buf->Records(base::LogLevel::kDebug);
  // Two records, since the debug line is below the sink's default info minimum.
  ASSERT_EQ(got.size(), 2u);
  // Newest first, so the direct write comes first; its empty attributes are left out of the JSON.
  EXPECT_EQ(*base::ToJson(got[0]), R"({"time":"2023-11-14T22:13:20.123Z","level":"WARN+2","message":"between"})");
  EXPECT_EQ(got[1].Level, "WARN");
  // The integer field 2 is stored as the text "2".
  EXPECT_EQ(got[1].Attrs, (std::map<std::string, std::string>{{"code", "2"}, {"component", "hub"}, {"plugin", "demo.x"}}));
  std::string j = *base::ToJson(got[1]);
  EXPECT_NE(j.find(R"("attrs":{"code":"2","component":"hub","plugin":"demo.x"})"), std::string::npos) << j;
}

}  // namespace
}  // namespace tarvel::logbuf
