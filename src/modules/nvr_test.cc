/*
 * Checks NvrEvents against a sample list and ValidEventID against good and bad ids.
 */
#include "modules/nvr.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::modules {
namespace {

// Only the first and last of the four events survive, because '../x' and an upper-case suffix fail
// the id form. A start of 1718000000.987 floors to 1718000000, a null end_time leaves out end, and
// null zones give [].
TEST(Nvr, EventsInTheHubsShape) {
  const base::Json events = base::ParseJson(R"([
    {"id": "1718000000.123456-abc123", "camera": "door", "label": "person", "start_time": 1718000000.987,
     "end_time": 1718000042.5, "has_snapshot": true, "zones": ["porch"]},
    {"id": "../x", "camera": "door", "label": "cat", "start_time": 1},
    {"id": "1718000100.5-Upper", "camera": "door", "label": "cat", "start_time": 1},
    {"id": "1718000200.5-run", "camera": "yard", "label": "car", "start_time": 1718000200,
     "end_time": null, "has_snapshot": false, "zones": null}])")
                                .value();
  EXPECT_EQ(base::ToJson(NvrEvents(events)).value(),
            R"([{"id":"1718000000.123456-abc123","camera":"door","label":"person","start":"2024-06-10T06:13:20Z",)"
            R"("snapshot":true,"zones":["porch"],"end":"2024-06-10T06:14:02Z"},)"
            R"({"id":"1718000200.5-run","camera":"yard","label":"car","start":"2024-06-10T06:16:40Z",)"
            R"("snapshot":false,"zones":[]}])");
  // An object rather than a list yields an empty array.
  EXPECT_EQ(base::ToJson(NvrEvents(base::Json::Object())).value(), "[]");
}

TEST(Nvr, EventIDs) {
  for (const char* ok : {"1.2-a", "1718000000.123456-abc123"}) EXPECT_TRUE(ValidEventID(ok)) << ok;
  // Refused forms: no dot, an empty suffix, upper case, a slash, nothing before the dot, and the
  // empty string.
  for (const char* bad : {"../x", "1-abc", "1.2-", "1.2-ABC", "1.2-a/b", ".2-a", ""}) EXPECT_FALSE(ValidEventID(bad)) << bad;
}

}  // namespace
}  // namespace tarvel::modules
