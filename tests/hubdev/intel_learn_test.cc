// The intelligence's learned models on the whole hub, driven through hubdev: the files
// a fresh home's first tick writes, and anomalies raised and resolved from states set by
// hand, read back from DIR/intel/anomalies.json.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The active anomaly of a kind and subject in DIR/intel/anomalies.json; null when none.
base::Json activeAnomaly(const std::string& data, std::string_view kind, std::string_view subject) {
  // A missing or unreadable file reads as "no active anomaly" rather than failing the caller.
  base::Result<std::string> text = base::ReadFile(data + "/intel/anomalies.json");
  if (!text.ok()) return base::Json();
  // The file is assumed to parse once it exists. "active" is walked as an object, and each
  // member's value is one anomaly record.
  base::Json doc = *base::ParseJson(*text);
  for (const base::JsonMember& m : doc["active"].members())
    if (m.value["kind"].string_value() == kind && m.value["subject"].string_value() == subject) return m.value;
  // Null is what the callers test with is_null() once an anomaly has been resolved.
  return base::Json();
}

// The resolved copies of a kind and subject.
std::vector<base::Json> resolvedAnomalies(const std::string& data, std::string_view kind, std::string_view subject) {
  std::vector<base::Json> out;
  // A missing file reads as "{}", so the result is empty. Unlike "active", "resolved" is an array,
  // so every copy with the same kind and subject is kept.
  base::Json doc = *base::ParseJson(base::ReadFile(data + "/intel/anomalies.json").value_or("{}"));
  for (const base::Json& a : doc["resolved"].items())
    if (a["kind"].string_value() == kind && a["subject"].string_value() == subject) out.push_back(a);
  return out;
}

TEST(HubdevIntelLearn, AFreshHomeTickedOnceWritesItsModelsButNoAnomalies) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // One pass of the intelligence, run by hand so the test controls when it happens.
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  std::string env = base::ReadFile(hub.data + "/intel/environment.json").value_or("");
  // The prefix checks the exact layout too, with one-space indentation and schemaVersion first.
  EXPECT_TRUE(env.starts_with("{\n \"schemaVersion\": 1,\n \"rooms\": {")) << env;
  std::string routines = base::ReadFile(hub.data + "/intel/routines.json").value_or("");
  EXPECT_TRUE(routines.starts_with("{\n \"schemaVersion\": 1,\n \"days\": {")) << routines;
  // Nothing is wrong in a fresh home, and the anomalies file is not written at all.
  EXPECT_FALSE(base::Exists(hub.data + "/intel/anomalies.json"));
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

TEST(HubdevIntelLearn, ALowBatteryIsRaisedAndResolved) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // 19.6 sits just under the limit of 20 that the record below reports.
  ASSERT_EQ(hub.Command(R"(state sensor.hall_battery 19.6 {"device_class":"battery"})"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  base::Json a = activeAnomaly(hub.data, "battery_low", "sensor.hall_battery");
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["state"].string_value(), "active");
  // The limit of 20 appears in expected. observed shows 19.6 rounded to "20%", while params keep
  // the exact 19.6.
  EXPECT_EQ(a["expected"].string_value(), "above 20%");
  EXPECT_EQ(a["observed"].string_value(), "20%");
  EXPECT_EQ(*base::ToJson(a["params"]), R"({"limit":20,"value":19.6})");

  // 20 is not below the limit, so the next tick resolves the anomaly.
  ASSERT_EQ(hub.Command(R"(state sensor.hall_battery 20 {"device_class":"battery"})"), "ok");
  // The clock is moved on a minute before the second tick.
  ASSERT_EQ(hub.Command("clock +1m"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  EXPECT_TRUE(activeAnomaly(hub.data, "battery_low", "sensor.hall_battery").is_null());
  std::vector<base::Json> done = resolvedAnomalies(hub.data, "battery_low", "sensor.hall_battery");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["state"].string_value(), "resolved");
  // A resolved copy carries its resolution time as a string.
  EXPECT_TRUE(done[0]["resolvedAt"].is_string());
  // The route lists the model's own record, key for key.
  base::Json listed;
  // resolved=true is needed for resolved records to appear in the listing at all.
  const base::Json all = hub.GetJSON("/api/v1/intel/anomalies?resolved=true");
  for (const base::Json& x : all["anomalies"].items())
    if (x["id"] == done[0]["id"]) listed = x;
  ASSERT_TRUE(listed.is_object()) << base::ToJson(all).value_or("");
  // The serialised forms are compared, so key order and number formats must match the file too.
  EXPECT_EQ(base::ToJson(listed).value_or(""), base::ToJson(done[0]).value_or("")) << "as anomalies.json holds it";
  EXPECT_EQ(listed["state"].string_value(), "resolved");
  EXPECT_EQ(listed["resolvedAt"], done[0]["resolvedAt"]);
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

TEST(HubdevIntelLearn, ALightUnavailableForHalfAnHourIsANotice) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command("state light.bedroom unavailable"), "ok");
  // 31 minutes is past the half hour the test name gives; the record reports it as "31m0s".
  ASSERT_EQ(hub.Command("clock +31m"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  base::Json a = activeAnomaly(hub.data, "device_unavailable", "light.bedroom");
  ASSERT_TRUE(a.is_object());
  // An unavailable light is raised at notice severity.
  EXPECT_EQ(a["severity"].string_value(), "notice");
  EXPECT_EQ(a["observed"].string_value(), "unavailable for 31m0s");
  EXPECT_EQ(a["expected"].string_value(), "reporting");

  // Any real state, here "off", counts as reporting again and resolves the notice on the next
  // tick.
  ASSERT_EQ(hub.Command("state light.bedroom off"), "ok");
  ASSERT_EQ(hub.Command("clock +1m"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  EXPECT_TRUE(activeAnomaly(hub.data, "device_unavailable", "light.bedroom").is_null());
  EXPECT_EQ(resolvedAnomalies(hub.data, "device_unavailable", "light.bedroom").size(), 1u);
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

}  // namespace
}  // namespace tarvel
