/*
 * Tests the history shaping against fixed inputs. rows() builds one entity's state rows in the
 * minimal-response form, and buildHistory turns them into Charts. written() then serialises the
 * Charts through the JSON writer, so whole answers compare as text. The other tests check
 * downsample's bucket arithmetic, the forms statTime accepts, how statisticsSeries orders ids and
 * falls back between fields, what historyPath escapes, and which answers decodeHistory refuses.
 */
#include "editor/history.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tarvel::editor {
namespace {

// Rows of one entity, one second apart from the epoch's second 1000; the first carries
// the id, as in the minimal response.
std::vector<HistoryRow> rows(const std::string& id, const std::vector<std::string>& states) {
  std::vector<HistoryRow> out;
  // 500000 ns is half a millisecond, which millis cuts off, so row i shows as (1000 + i) * 1000 ms
  // in the expected text; row 1, for example, is 1001000.
  for (std::size_t i = 0; i < states.size(); ++i)
    out.push_back({i == 0 ? id : "", states[i], base::Time::Unix(1000 + static_cast<std::int64_t>(i), 500000)});
  return out;
}

// Every entity exists and has unit "u", so each expected series carries "unit":"u" and a name made
// of "N " plus the id.
EntityInfo byID(const std::string& id) { return {.name = "N " + id, .unit = "u", .exists = true}; }

// Field with a vector of Series or Timeline goes through the toJson overloads, and the fixed field
// order lets a whole answer compare as one string.
std::string written(const Charts& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("series", c.series);
  w.Field("timelines", c.timelines);
  w.EndObject();
  return w.text();
}

// In case one, three meaningful states out of four are numeric, so the unavailable row at 1002000
// is missing from the points. In case two, no state is numeric, so the timeline keeps every
// change, "unavailable" included.
TEST(BuildHistory, SeriesTimelinesAndNothing) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
  } cases[] = {
      {{"12.5", "13", "unavailable", "14"},
       R"({"series":[{"entity":"s.x","name":"N s.x","unit":"u","points":[[1000000,12.5],[1001000,13],[1003000,14]]}],"timelines":[]})"},
      {{"on", "off", "unavailable", "on"},
       R"({"series":[],"timelines":[{"entity":"s.x","name":"N s.x","changes":[[1000000,"on"],[1001000,"off"],[1002000,"unavailable"],[1003000,"on"]]}]})"},
      // Exactly half numeric is a series of the numeric states.
      {{"1", "on", "2", "off"},
       R"({"series":[{"entity":"s.x","name":"N s.x","unit":"u","points":[[1000000,1],[1002000,2]]}],"timelines":[]})"},
      // A run of one state is one change; a leading empty state is not recorded.
      {{"", "on", "on", "off", "on"},
       R"({"series":[],"timelines":[{"entity":"s.x","name":"N s.x","changes":[[1001000,"on"],[1003000,"off"],[1004000,"on"]]}]})"},
      {{"unavailable", "unknown", ""}, R"({"series":[],"timelines":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(buildHistory({rows("s.x", c.states)}, byID)), c.want) << c.states.front();
  }
  // Empty lists and lists without an id are skipped; the order of the lists is kept.
  Charts both = buildHistory({{}, rows("", {"1"}), rows("b.y", {"on"}), rows("a.x", {"3"})}, byID);
  // The empty list and the list whose first row has no id give nothing. b.y comes before a.x in
  // the output, which shows that the output follows list order and not id order.
  ASSERT_EQ(both.series.size(), 1u);
  EXPECT_EQ(both.series[0].entity, "a.x");
  ASSERT_EQ(both.timelines.size(), 1u);
  EXPECT_EQ(both.timelines[0].entity, "b.y");
}

TEST(BuildHistory, TimelinesKeepTheirLastChanges) {
  std::vector<std::string> states;
  for (int i = 0; i < 450; ++i) states.push_back(i % 2 == 0 ? "on" : "off");
  // 450 alternating states are 450 changes. Only the last 400 are kept, so the first kept change
  // is row 50 and the last is row 449.
  Charts c = buildHistory({rows("b.x", states)}, byID);
  ASSERT_EQ(c.timelines.size(), 1u);
  ASSERT_EQ(c.timelines[0].changes.size(), kTimelineChanges);
  EXPECT_EQ(c.timelines[0].changes.front().first, (1000 + 50) * 1000);
  EXPECT_EQ(c.timelines[0].changes.back().first, (1000 + 449) * 1000);
}

TEST(Downsample, BucketMeansBetweenFirstAndLast) {
  std::vector<Point> points;
  for (int i = 0; i < 1000; ++i) points.push_back({static_cast<double>(i * 10), static_cast<double>(i)});
  // The points are at time 10 * i with value i. First and last are kept, and the 998 interior
  // points fall into 238 buckets.
  std::vector<Point> out = downsample(points, 240);
  ASSERT_EQ(out.size(), 240u);
  EXPECT_EQ(out.front(), points.front());
  EXPECT_EQ(out.back(), points.back());
  // 998 interior points in 238 buckets: bucket 0 holds positions 0..3 (points 1..4).
  EXPECT_EQ(out[1], (Point{25, 2.5}));
  // The last bucket runs from 998*237/238 = 993 up to 998 (points 994..998).
  EXPECT_EQ(out[238], (Point{9960, 996}));

  // At exactly n points, or with fewer than three asked for, the input comes back unchanged.
  EXPECT_EQ(downsample(std::vector<Point>(points.begin(), points.begin() + 240), 240).size(), 240u);
  EXPECT_EQ(downsample(points, 2).size(), 1000u);
  // Three interior points in two buckets of one and two points.
  std::vector<Point> five(points.begin(), points.begin() + 5);
  // Bucket bounds for 3 interior points and 2 buckets are 3*0/2 = 0, 3*1/2 = 1 and 3*2/2 = 3.
  // Bucket one holds point 1 alone; bucket two holds points 2 and 3, whose mean is (25, 2.5).
  EXPECT_EQ(downsample(five, 4), (std::vector<Point>{{0, 0}, {10, 1}, {25, 2.5}, {40, 4}}));
}

TEST(Statistics, TimesValuesAndOrder) {
  // The fraction .9 is cut toward zero. The text form has its +08:00 offset applied before it is
  // turned into milliseconds.
  EXPECT_EQ(statTime(base::Json(1700000000123.9))->UnixMilliseconds(), 1700000000123);
  EXPECT_EQ(statTime(base::Json("2024-01-01T08:00:00+08:00"))->UnixMilliseconds(), 1704067200000);
  // Null, a boolean, a word that is not RFC 3339 and an object each give no time.
  for (const base::Json& v : {base::Json(), base::Json(true), base::Json("soon"), base::Json::Object()})
    EXPECT_FALSE(statTime(v).has_value());

  base::Result<base::Json> answer = base::ParseJson(R"({
    "sensor.b": [{"start": 3600000, "mean": null, "state": 4.2},
                 {"start": 7200000, "mean": null, "state": null},
                 {"start": "later", "mean": 1},
                 {"start": "1970-01-01T03:00:00Z", "mean": 5, "state": 9}],
    "sensor.a": [{"start": 0, "mean": 1.5}],
    "sensor.c": [{"start": 0, "mean": null}]})");
  ASSERT_TRUE(answer.ok());
  // For sensor.b, the first row falls back to state 4.2, the second has neither value and is
  // skipped, and the third has an unreadable start and is skipped. The fourth uses mean 5 rather
  // than state 9, at 3 h = 10800000 ms. sensor.c has no point and is left out, and sensor.a comes
  // first in byte order.
  std::vector<Series> series = statisticsSeries(*answer, byID);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].entity, "sensor.a");
  EXPECT_EQ(series[1].entity, "sensor.b");
  EXPECT_EQ(series[1].points, (std::vector<Point>{{3600000, 4.2}, {10800000, 5}}));
}

TEST(HistoryPath, EscapesTheStartAndTheQuery) {
  // The start carries 999999999 ns and a +1 h offset, but the path shows it in UTC with whole
  // seconds. In the query, colons become %3A and the comma between ids becomes %2C, while the
  // start in the path keeps its colons.
  const base::Time start = base::Time::Unix(1704067200, 999999999).WithOffset(3600);
  EXPECT_EQ(historyPath(start, base::Time::Unix(1704153600), {"sensor.a", "light.b"}),
            "/api/history/period/2024-01-01T00:00:00Z?end_time=2024-01-02T00%3A00%3A00Z"
            "&filter_entity_id=sensor.a%2Clight.b&minimal_response&no_attributes");
  // With no ids, filter_entity_id is still written, empty.
  EXPECT_EQ(historyPath(start, start, {}), "/api/history/period/2024-01-01T00:00:00Z?end_time=2024-01-01T00%3A00%3A00Z"
                                           "&filter_entity_id=&minimal_response&no_attributes");
}

TEST(DecodeHistory, RefusesWhatIsNotHistory) {
  // Four inputs each fail: an object in place of a list, a list of non-lists, a list holding a
  // number, and a row whose last_changed is not RFC 3339.
  for (const char* bad : {R"({})", R"([{}])", R"([[1]])", R"([[{"state":"on","last_changed":"x"}]])"}) {
    base::Result<base::Json> j = base::ParseJson(bad);
    ASSERT_TRUE(j.ok());
    EXPECT_FALSE(decodeHistory(*j).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarvel::editor
