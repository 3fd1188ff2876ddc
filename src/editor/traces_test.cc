/*
 * Checks the trace readers against hand-written Home Assistant JSON: a run read from its summary
 * and printed, parseTS on good and bad input, the newest-first run order, the flattening and
 * ordering of steps with their trigger in brief, and the run-id rule.
 */
#include "editor/traces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::editor {
namespace {

// Dereferences the parse result unchecked, so every text passed here must be valid JSON.
base::Json parse(const std::string& text) { return *base::ParseJson(text); }

TEST(Traces, ARunFromItsSummary) {
  const TraceRun r = traceRun(parse(R"({"run_id": "r1", "domain": "automation", "item_id": "m1",
      "timestamp": {"start": "2024-05-01T08:00:00.250+08:00", "finish": null}, "state": "running",
      "script_execution": 7, "trigger": "state of light.a", "last_step": "action/0", "error": ""})"));
  // The fraction .250 prints as .25 and the +08:00 offset is kept; the null finish and the empty
  // error are omitted, and the numeric script_execution comes out as "".
  EXPECT_EQ(*base::ToJson(r), R"({"runId":"r1","domain":"automation","item":"m1",)"
                              R"("start":"2024-05-01T08:00:00.25+08:00","state":"running","execution":"",)"
                              R"("trigger":"state of light.a","lastStep":"action/0"})");
  // A zero offset is written back as "Z".
  EXPECT_EQ(*base::ToJson(*parseTS(base::Json("2024-05-01T08:00:00+00:00"))), R"("2024-05-01T08:00:00Z")");
  EXPECT_FALSE(parseTS(base::Json("")));
  EXPECT_FALSE(parseTS(base::Json("yesterday")));
  EXPECT_FALSE(parseTS(base::Json(5)));
}

TEST(Traces, RunsNewestFirstAndThoseWithoutAStartLast) {
  std::vector<TraceRun> runs(3);
  runs[0].runId = "none";
  runs[1].runId = "old";
  runs[1].start = *base::ParseRFC3339("2024-05-01T08:00:00Z");
  runs[2].runId = "new";
  runs[2].start = *base::ParseRFC3339("2024-05-01T09:00:00+08:00");  // 01:00Z, older still
  // Copies "old" so the new run differs from it only in id and start, making the start alone
  // decide its place.
  runs.push_back(runs[1]);
  runs.back().runId = "newest";
  runs.back().start = *base::ParseRFC3339("2024-05-02T00:00:00Z");
  sortRuns(runs);
  std::string order;
  for (const TraceRun& r : runs) order += r.runId + " ";
  EXPECT_EQ(order, "newest old new none ");
}

// The inner "path":"x" is ignored, the text result is dropped, and "for" and brightness do not
// survive the brief; the trigger step comes first because its time is earliest.
TEST(Traces, StepsInTimeOrderWithTheTriggerInBrief) {
  const std::vector<TraceStep> steps = traceSteps(parse(R"({
    "action/0/repeat/sequence/0": [
      {"path": "x", "timestamp": "2024-05-01T08:00:03Z", "result": {"delay": 1}},
      {"timestamp": "2024-05-01T08:00:01Z", "error": "slow"},
      {"timestamp": "2024-05-01T08:00:02Z", "result": "not an object"}],
    "trigger/0": [{"timestamp": "2024-05-01T08:00:00Z", "changed_variables": {"trigger": {
      "platform": "state", "entity_id": "light.a", "for": null, "idx": "0",
      "from_state": {"state": "off", "attributes": {"friendly_name": "A", "brightness": 1}},
      "to_state": {"state": "on", "attributes": {}}}}}]})"));
  std::string got;
  for (const TraceStep& s : steps) got += *base::ToJson(s) + "\n";
  EXPECT_EQ(got,
            R"({"path":"trigger/0","time":"2024-05-01T08:00:00Z","changed":{"trigger":{"platform":"state",)"
            R"("entity_id":"light.a","from_state":{"state":"off","name":"A"},"to_state":{"state":"on","name":""},)"
            R"("idx":"0"}}})" "\n"
            R"({"path":"action/0/repeat/sequence/0","time":"2024-05-01T08:00:01Z","error":"slow"})" "\n"
            R"({"path":"action/0/repeat/sequence/0","time":"2024-05-01T08:00:02Z"})" "\n"
            R"({"path":"action/0/repeat/sequence/0","time":"2024-05-01T08:00:03Z","result":{"delay":1}})" "\n");
  // A record that is not an object is a step with its path alone.
  const std::vector<TraceStep> bare = traceSteps(parse(R"({"condition/0": [7]})"));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(*base::ToJson(bare[0]), R"({"path":"condition/0"})");
}

TEST(Traces, RunIDs) {
  EXPECT_TRUE(goodRunID("01HX_ab-9"));
  EXPECT_TRUE(goodRunID(std::string(64, 'a')));
  EXPECT_FALSE(goodRunID(std::string(65, 'a')));
  EXPECT_FALSE(goodRunID("a.b"));
  EXPECT_FALSE(goodRunID(""));
}

}  // namespace
}  // namespace tarvel::editor
