// The device health report and the new-device checkup over a home state store filled
// with snapshots, with the checkup's time given by the test.
#include "api/health.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/notify.h"
#include "api/server.h"
#include "ha/client_stub.h"
#include "haadmin/admin.h"
#include "live/spatial_auto.h"
#include "live/spatial_test_home.h"
#include "base/files.h"
#include "model/test_home.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

using model::testing::Home;

// Builds a store with no backend client and discarded logs, then installs the snapshot. Installing
// marks the home model as loaded, even for an empty snapshot; a store that is never installed
// reports "home model not loaded yet" instead.
std::unique_ptr<store::Store> storeOf(const model::Snapshot& snap) {
  std::unique_ptr<store::Store> st = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  st->Install(snap);
  return st;
}

// Turns both outcomes into one string, the report's JSON or "error: " plus the message, so each
// test can compare a single value.
std::string reportOf(const store::Store& st) {
  base::Result<HealthReport> rep = healthReport(st);
  if (!rep.ok()) return "error: " + rep.error().message();
  return *base::ToJson(*rep);
}

// Expected result, case by case: the door has both a 15% sensor and a "low" binary sensor, and
// only the binary sensor is listed, once and without a value. The plug's 20% battery, -80 dBm
// signal and 40 link quality sit exactly on the thresholds and are left out, so only readings
// below them count. A battery in mV, the unavailable battery and sensor.stick_LQI do not appear.
// The hall's dB reading is listed as dBm under its friendly name.
TEST(HealthReport, ThresholdsKindsAndOneLowBatteryPerDevice) {
  Home h;
  h.Device("hd_door", "Front door")
      .Entity("sensor.door_battery", "hd_door")
      .State("sensor.door_battery", "15", R"({"device_class":"battery","unit_of_measurement":"%"})")
      .Entity("binary_sensor.door_battery_low", "hd_door")
      .State("binary_sensor.door_battery_low", "on", R"({"device_class":"battery"})")
      .Device("hd_plug", "Plug")
      .Entity("sensor.plug_battery", "hd_plug")
      .State("sensor.plug_battery", "20", R"({"device_class":"battery","unit_of_measurement":"%"})")
      .Entity("sensor.plug_rssi", "hd_plug")
      .State("sensor.plug_rssi", "-80", R"({"device_class":"signal_strength","unit_of_measurement":"dBm"})")
      .Entity("sensor.plug_linkquality", "hd_plug")
      .State("sensor.plug_linkquality", "40")
      .State("sensor.hall_signal", "-85",
             R"({"device_class":"signal_strength","unit_of_measurement":"dB","friendly_name":"Hall signal"})")
      .State("sensor.stick_LQI", "3")
      .State("sensor.stick_linkquality_2", "39")
      .State("sensor.remote_battery", "4", R"({"device_class":"battery","unit_of_measurement":"mV"})")
      .Entity("sensor.old_battery", "hd_plug")
      .State("sensor.old_battery", "5", R"({"device_class":"battery","unit_of_measurement":"%"})")
      .State("sensor.gone_battery", "unavailable", R"({"device_class":"battery","unit_of_measurement":"%"})");
  // A disabled entity drops out: without this line the 5% reading would be the lowest battery.
  h.snap.Entities["sensor.old_battery"].disabled_by = "user";
  std::unique_ptr<store::Store> st = storeOf(h.snap);
  // The device id comes from the store rather than from "hd_door", and the expected JSON is built
  // around it.
  const std::string door = st->DeviceOf("binary_sensor.door_battery_low")->first;
  // Without a friendly name or a device, the entity id also serves as the name, as for
  // sensor.stick_linkquality_2.
  EXPECT_EQ(reportOf(*st),
            R"({"lowBattery":[{"deviceId":")" + door +
                R"(","name":"Front door","entity":"binary_sensor.door_battery_low"}],"offline":[],)"
                R"("thresholds":{"battery":20,"lqi":40,"rssi":-80},"weakSignal":[)"
                R"({"name":"Hall signal","entity":"sensor.hall_signal","value":-85,"unit":"dBm"},)"
                R"({"name":"sensor.stick_linkquality_2","entity":"sensor.stick_linkquality_2","value":39,"unit":"LQI"}]})");
}

// An installed but empty snapshot gives empty lists and the thresholds. A store that never had a
// snapshot installed gives the error.
TEST(HealthReport, EmptyHomeAndHomeNotLoaded) {
  EXPECT_EQ(reportOf(*storeOf(model::Snapshot{})),
            R"({"lowBattery":[],"offline":[],"thresholds":{"battery":20,"lqi":40,"rssi":-80},"weakSignal":[]})");
  std::unique_ptr<store::Store> empty = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  EXPECT_EQ(reportOf(*empty), "error: home model not loaded yet");
}

// Offline devices are ordered by name, so A comes before B although it was added later. Since is
// the newest change among the device's unavailable entities: for B that is the power sensor,
// 2024-05-02T09:30, not the light's earlier time. C is on and is not offline.
TEST(HealthReport, OfflineDevicesSinceTheirNewestChange) {
  Home h;
  h.Device("hd_b", "B lamp")
      .Entity("light.b", "hd_b")
      .State("light.b", "unavailable", "{}", "2024-05-01T08:00:00Z")
      .Entity("sensor.b_power", "hd_b")
      .State("sensor.b_power", "unavailable", R"({"device_class":"power"})", "2024-05-02T09:30:00Z")
      .Device("hd_a", "A lamp")
      .Entity("light.a", "hd_a")
      .State("light.a", "unavailable", "{}", "2024-05-01T07:00:00Z")
      .Device("hd_c", "C lamp")
      .Entity("light.c", "hd_c")
      .State("light.c", "on");
  std::unique_ptr<store::Store> st = storeOf(h.snap);
  base::Result<HealthReport> rep = healthReport(*st);
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep->Offline.size(), 2u);
  EXPECT_EQ(rep->Offline[0].Name, "A lamp");
  EXPECT_EQ(rep->Offline[1].Name, "B lamp");
  EXPECT_EQ(base::FormatRFC3339(*rep->Offline[1].Since), "2024-05-02T09:30:00Z");
}

// The battery reading 19.9 is reported as "19", with the fraction dropped. No "room" key appears
// because both devices are in the kitchen. "Lamp2" gets a "name" key while "Lamp 2" does not. A
// battery of 20 and a signal of -79 yield no keys, matching the report's thresholds.
TEST(DeviceIssues, EveryKeyFromTheDeviceAndItsEntities) {
  Home h;
  h.Area("kitchen", "Kitchen")
      .Device("hd_lamp", "Lamp2", "", "", "kitchen")
      .Entity("light.lamp2", "hd_lamp")
      .State("light.lamp2", "on")
      .Entity("sensor.lamp2_battery", "hd_lamp")
      .State("sensor.lamp2_battery", "19.9", R"({"device_class":"battery","unit_of_measurement":"%"})")
      .Entity("sensor.lamp2_rssi", "hd_lamp")
      .State("sensor.lamp2_rssi", "-81")
      .Entity("sensor.lamp2_linkquality", "hd_lamp")
      .State("sensor.lamp2_linkquality", "39")
      .Device("hd_ok", "Lamp 2", "", "", "kitchen")
      .Entity("light.lamp_2", "hd_ok")
      .State("light.lamp_2", "on")
      .Entity("sensor.lamp_2_battery", "hd_ok")
      .State("sensor.lamp_2_battery", "20", R"({"device_class":"battery","unit_of_measurement":"%"})")
      .Entity("sensor.lamp_2_rssi", "hd_ok")
      .State("sensor.lamp_2_rssi", "-79");
  std::unique_ptr<store::Store> st = storeOf(h.snap);
  auto issuesOf = [&](const std::string& entity) {
    // Maps the entity to its device id, then to the model device that deviceIssues needs.
    return deviceIssues(*st, st->Device(st->DeviceOf(entity)->first)->first);
  };
  // The rssi sensor comes after the link quality sensor in the device's entities and
  // overwrites its value.
  EXPECT_EQ(issuesOf("light.lamp2"),
            (std::map<std::string, std::string>{{"name", "Lamp2"}, {"battery", "19"}, {"signal", "-81"}}));
  EXPECT_TRUE(issuesOf("light.lamp_2").empty());
}

// Each test gets its own temporary setup directory, so devices_seen.json starts absent. The three
// lamps are in a room, have clear names and are on, so they have no issues of their own.
class CheckupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Make("checkup-"));
    server_ = std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()));
    server_->Setup = std::make_shared<setup::Store>(tmp_->path());
    home_.Area("hall", "Hall");
    for (const char* name : {"a", "b", "c"})
      home_.Device(std::string("hd_") + name, std::string("Lamp ") + name, "", "", "hall")
          .Entity(std::string("light.") + name, std::string("hd_") + name)
          .State(std::string("light.") + name, "on");
    install();
  }
  // store_ is declared after server_ and so is destroyed first; clearing the server's raw pointer
  // keeps it from pointing at a freed store.
  void TearDown() override { server_->store = nullptr; }
  // Rebuilds the store from home_ as it is now, so devices added to home_ after SetUp become
  // visible to checkups.
  void install() {
    store_ = storeOf(home_.snap);
    server_->store = store_.get();
  }
  // "none" stands for a missing file, so a test can tell "never written" from any real content.
  std::string seen() const { return base::ReadFile(tmp_->path() + "/devices_seen.json").value_or("none"); }

  std::optional<base::TempDir> tmp_;
  std::unique_ptr<Server> server_;
  Home home_;
  std::unique_ptr<store::Store> store_;
  CheckupState state_;
  const base::Time t0_ = *base::ParseRFC3339("2026-03-01T10:00:00Z");
};

// The very first pass records every existing device with the zero time, shown as
// "0001-01-01T00:00:00Z". That keeps them out of the 72-hour window for good, so no tips appear.
TEST_F(CheckupTest, NewDevicesAreCheckedForThreeDays) {
  EXPECT_TRUE(checkups(*server_, state_, t0_).empty());
  base::Result<base::Json> file = base::ParseJson(seen());
  ASSERT_TRUE(file.ok()) << seen();
  ASSERT_EQ(file->members().size(), 3u);
  for (const base::JsonMember& m : file->members()) EXPECT_EQ(m.value.string_value(), "0001-01-01T00:00:00Z");

  // The new device has a raw-looking name and no area, which gives the name and room advice in the
  // tip text below.
  home_.Device("hd_new", "0x1a2b").Entity("light.new", "hd_new").State("light.new", "on");
  install();
  const base::Time added = t0_.Add(std::chrono::hours(1));
  std::vector<Insight> tips = checkups(*server_, state_, added);
  ASSERT_EQ(tips.size(), 1u);
  const std::string id = store_->DeviceOf("light.new")->first;
  EXPECT_EQ(tips[0].ID, "checkup|" + id);
  EXPECT_EQ(tips[0].Rule, "offline");
  EXPECT_EQ(tips[0].Level, "tip");
  EXPECT_EQ(tips[0].Device, id);
  EXPECT_EQ(checkupText(1, tips[0]),
            "Check-up of the new device “0x1a2b”: give it a clear name (now “0x1a2b”); put it in a room.");
  // The new device is recorded at the time of the call that first saw it, one hour after t0_.
  EXPECT_EQ((*base::ParseJson(seen()))[id].string_value(), base::FormatRFC3339(added));

  // The window is inclusive: exactly 72 hours after recording still yields the tip, and one
  // nanosecond more drops it.
  EXPECT_EQ(checkups(*server_, state_, added.Add(std::chrono::hours(72))).size(), 1u) << "72 hours are still checked";
  EXPECT_TRUE(checkups(*server_, state_, added.Add(std::chrono::hours(72) + std::chrono::nanoseconds(1))).empty());

  // A later process reads the record: the old devices stay unchecked.
  CheckupState again;
  // A fresh CheckupState loads the file on its first call. The three old devices keep their zero
  // time and stay quiet, while the new one is still inside its window.
  EXPECT_EQ(checkups(*server_, again, added).size(), 1u);
}

// An empty home records nothing, leaves the state clean and writes no file. A setup "directory"
// that is really a file makes the write fail and leaves dirty set. Once a real directory is there,
// the next call writes again even though no new device was seen.
TEST_F(CheckupTest, FailedWriteIsTriedAgainAndEmptyHomeChangesNothing) {
  std::unique_ptr<store::Store> empty = storeOf(model::Snapshot{});
  server_->store = empty.get();
  EXPECT_TRUE(checkups(*server_, state_, t0_).empty());
  EXPECT_FALSE(state_.dirty);
  EXPECT_EQ(seen(), "none");

  server_->store = store_.get();
  const std::string later = tmp_->path() + "/later";
  ASSERT_TRUE(base::WriteFileAtomic(later, "a file, not a directory").ok());
  // The setup store now points at a path occupied by a regular file, so devices_seen.json cannot
  // be created under it.
  server_->Setup = std::make_shared<setup::Store>(later);
  EXPECT_TRUE(checkups(*server_, state_, t0_).empty());
  EXPECT_TRUE(state_.dirty) << "the directory cannot hold the file";
  ASSERT_TRUE(base::RemoveAll(later).ok());
  ASSERT_TRUE(base::MkdirAll(later, 0700).ok());
  EXPECT_TRUE(checkups(*server_, state_, t0_).empty());
  EXPECT_FALSE(state_.dirty);
  EXPECT_TRUE(base::Exists(tmp_->path() + "/later/devices_seen.json"));
}

// The expected texts show the rule: 13 days are given in days, and 14 and more in weeks. 20 days
// becomes "about 3 weeks", so the weeks are not simply truncated, since 20/7 truncates to 2. An
// unknown kind falls back to the insight's id.
TEST(Predictions, InsightAndText) {
  Insight in = healthInsight("battery", "sensor.door_battery", "Front door", 20, 12.5, 0);
  EXPECT_EQ(in.ID, "predict|battery|sensor.door_battery");
  EXPECT_EQ(in.Rule, "battery");
  EXPECT_EQ(in.Level, "tip");
  EXPECT_EQ(in.Entity, "sensor.door_battery");
  EXPECT_EQ(predictText(1, in), "Front door's battery runs out in about 3 weeks: get a spare ready.");
  EXPECT_EQ(predictText(1, healthInsight("battery", "e", "Front door", 13, 0, 0)),
            "Front door's battery runs out in about 13 days: get a spare ready.");
  EXPECT_EQ(predictText(1, healthInsight("battery", "e", "Front door", 14, 0, 0)),
            "Front door's battery runs out in about 2 weeks: get a spare ready.");
  EXPECT_EQ(predictText(1, healthInsight("kettle", "e", "Kettle", 3, 0, 0)), "predict|kettle|e");
}

}  // namespace
}  // namespace tarvel::api

namespace tarvel::api {
namespace {

// Home Assistant's configuration entries and the reload requests made of them.
class EntriesClient : public ha::StubClient {
 public:
  // Reporting a connection makes the checkup treat Home Assistant as reachable and run its
  // integration checks.
  bool Connected() const override { return true; }
  // Records every call under mu and answers the entry list from entries. Any POST whose path
  // contains "/reload" succeeds; everything else gets a 404 error.
  base::Status REST(const base::Context&, std::string_view method, std::string_view path, const base::Json*,
                    base::Json* out) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(std::string(method) + " " + std::string(path));
    if (method == "GET" && path == "/api/config/config_entries/entry") {
      if (out != nullptr) *out = entries;
      return base::Ok();
    }
    if (method == "POST" && path.find("/reload") != std::string_view::npos) return base::Ok();
    return ha::RESTError{404, R"({"message":"Resource not found"})"}.ToError();
  }
  base::Json entries = base::Json::Array();
  std::vector<std::string> asked;  // guarded by mu
  std::mutex mu;
};

// Gives a compact "id=status" list in the items' order, so ordering and statuses are checked in
// one comparison.
std::string idsOf(const std::vector<health::CheckItem>& items) {
  std::string out;
  for (const health::CheckItem& it : items) out += (out.empty() ? "" : " ") + it.ID + "=" + it.Status;
  return out;
}

// Flagged entries: e1 (setup_error, enabled) and e/4 (setup_retry). e2 is skipped because the user
// disabled it, and e3 in not_loaded is not flagged. Sorting moves the warnings ahead of the ok
// items and keeps each group's run order. In the second run nothing is flagged, so a single
// "integrations" item counts all three entries, the disabled one included.
TEST(SystemCheckupRun, IntegrationsRestartAndFixesWithoutASetupStore) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  EntriesClient ha;
  s.ha = &ha;
  ha.entries = *base::ParseJson(
      R"([{"entry_id":"e1","domain":"hue","title":"Hue","state":"setup_error","disabled_by":null},)"
      R"({"entry_id":"e2","domain":"zha","title":"Zigbee","state":"setup_error","disabled_by":"user"},)"
      R"({"entry_id":"e3","domain":"met","title":"Weather","state":"not_loaded"},)"
      R"({"entry_id":"e/4","domain":"mqtt","title":"MQTT","state":"setup_retry"}])");
  // A pending restart in the admin's integration state shows as the ha-restart warning.
  s.haAdmin->integrations().restartRequired = true;
  std::vector<health::CheckItem> items = sysckRun(s, base::Context::Background());
  EXPECT_EQ(idsOf(items), "ha=ok update=ok ha-restart=warn integration:e1=warn integration:e/4=warn core-memory=ok");
  EXPECT_EQ(*base::ToJson(items[3]),
            R"({"id":"integration:e1","status":"warn","say":"ck_integration","args":{"n":"Hue","s":"setup_error"},)"
            R"("fix":"reload:e1","auto":true})");
  health::sortItems(items);
  EXPECT_EQ(idsOf(items), "ha-restart=warn integration:e1=warn integration:e/4=warn ha=ok update=ok core-memory=ok");

  s.haAdmin->integrations().restartRequired = false;
  ha.entries = *base::ParseJson(
      R"([{"entry_id":"e1","state":"loaded"},{"entry_id":"e2","state":"setup_error","disabled_by":"user"},)"
      R"({"entry_id":"e3","state":"not_loaded"}])");
  items = sysckRun(s, base::Context::Background());
  EXPECT_EQ(idsOf(items), "ha=ok update=ok integrations=ok core-memory=ok");
  EXPECT_EQ(*base::ToJson(items[2]), R"({"id":"integrations","status":"ok","say":"ck_integrations_ok","args":{"n":3}})");

  // The entry id is percent-encoded in the reload path, so "e/4" becomes "e%2F4".
  EXPECT_TRUE(sysckFix(s, base::Context::Background(), "reload:e/4").ok());
  EXPECT_EQ(ha.asked.back(), "POST /api/config/config_entries/entry/e%2F4/reload");
  for (const char* fix : {"backup", "housekeeping", "update", "restart-ha"}) {
    base::Status st = sysckFix(s, base::Context::Background(), fix);
    // Without a setup store none of these host fixes has an agent directory to work with, so each
    // fails.
    ASSERT_FALSE(st.ok()) << fix << " needs the host agent's directory";
  }
  EXPECT_EQ(sysckFix(s, base::Context::Background(), "link:#/system/restart").error().message(),
            "this one is fixed on its page");
  // Resuming a rule succeeds even when the server has no spatial automations.
  EXPECT_TRUE(sysckFix(s, base::Context::Background(), "resume:r1").ok()) << "without spatial automations";

  // Without a Home Assistant client, "ha" turns bad with the restart-ha fix, and the restart and
  // integration items are gone.
  s.ha = nullptr;
  items = sysckRun(s, base::Context::Background());
  EXPECT_EQ(idsOf(items), "ha=bad update=ok core-memory=ok");
  EXPECT_EQ(items[0].Fix, "restart-ha");

  // An agent that does not answer, and pushes that failed within the last 24 hours.
  s.cfg.AgentURL = "http://127.0.0.1:1";
  notify::Notifier& log = s.notices.notifier(s.setupDir);
  // The push log's times are taken from the server's notification clock, so the 24-hour window is
  // measured from the same now.
  const base::Time now = notifyNow(s);
  // Of these four entries only the failures at 1 hour and at now fall within 24 hours. The
  // 25-hour-old failure and the sent one do not count, which gives the count n=2 below.
  log.Logged("alert", "Ann", "old", "failed", "gone", now.Add(-std::chrono::hours(25)));
  log.Logged("alert", "Ann", "a", "failed", "gone", now.Add(-std::chrono::hours(1)));
  log.Logged("alert", "Ann", "b", "sent", "", now);
  log.Logged("alert", "Bob", "c", "failed", "gone", now);
  items = sysckRun(s, base::Context::Background());
  EXPECT_EQ(idsOf(items), "ha=bad agent=warn update=ok push=warn core-memory=ok");
  EXPECT_EQ(*base::ToJson(items[1]), R"({"id":"agent","status":"warn","say":"ck_agent_down","fix":"link:#/system/restart"})");
  EXPECT_EQ(*base::ToJson(items[3]),
            R"({"id":"push","status":"warn","say":"ck_push_failed","args":{"n":2},"fix":"link:#/system/notify"})");
}

}  // namespace
}  // namespace tarvel::api

namespace tarvel::api {
namespace {

TEST(HealthRoutes, HomeNotLoadedAndBadBodies) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  // The access wrapper is replaced by one that passes every handler through, so the routes run
  // without authentication.
  s.need = [](int, base::Handler h) -> base::Handler { return h; };
  auto call = [&](std::string_view method, const std::string& path, std::string body = "") {
    base::Request req = base::NewRequest(method, path, std::move(body));
    req.headers.Set("Content-Type", "application/json");
    return s.serveInProcess(std::move(req));
  };
  // With no store at all the health route answers 503 backend_unavailable. With a store whose home
  // model is not loaded, it answers 503 with the store's error in the message.
  base::ResponseRecorder r = call("GET", "/api/v1/health");
  EXPECT_EQ(r.code(), 503);
  EXPECT_NE(r.body().find(R"("code":"backend_unavailable")"), std::string::npos) << r.body();
  std::unique_ptr<store::Store> empty = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  s.store = empty.get();
  r = call("GET", "/api/v1/health");
  EXPECT_EQ(r.code(), 503);
  EXPECT_NE(r.body().find("Home Assistant data is not available yet: home model not loaded yet"), std::string::npos)
      << r.body();
  s.store = nullptr;

  // A JSON array is not a settings object and is rejected with 400.
  EXPECT_EQ(call("PUT", "/api/v1/system/checkup/settings", "[1]").code(), 400);
  // Without a setup store the settings cannot be written, yet the reply still gives the value now
  // in force.
  r = call("PUT", "/api/v1/system/checkup/settings", R"({"autoFix":true})");
  EXPECT_EQ(r.body(), "{\"autoFix\":true}\n");
  // A failed fix answers 409 with code fix_failed.
  r = call("POST", "/api/v1/system/checkup/fix", R"({"fix":"backup"})");
  EXPECT_EQ(r.code(), 409) << "no setup store";
  EXPECT_NE(r.body().find(R"("code":"fix_failed")"), std::string::npos) << r.body();
  r = call("GET", "/api/v1/system/checkup");
  EXPECT_EQ(r.code(), 200);
  // Without a setup store the checkup reports canApply false.
  EXPECT_NE(r.body().find(R"("canApply":false)"), std::string::npos) << r.body();
}

}  // namespace
}  // namespace tarvel::api

namespace tarvel::api {
namespace {

// r1 is paused until 21:05 at +08:00, which is 13:05 UTC. The automations run in UTC, yet the item
// shows "21:05", the time in the zone the pause was given in. r2 ended at 09:00 UTC, before the
// fake now of 10:00, and does not appear.
TEST(SystemCheckupRun, PausedRulesShowTheirEndInItsOwnZone) {
  auto dir = base::TempDir::Make("checkup-rules-");
  ASSERT_TRUE(dir.ok());
  auto home = std::make_shared<live::testing::FakeHome>();
  home->SetNow(*base::ParseRFC3339("2026-03-01T10:00:00Z"));
  Server s(Config{}, base::Logger(base::DiscardSink()));
  // The automations use the fake home's clock, a rules file in the temporary directory and the UTC
  // zone.
  s.Rules = live::NewAutomations(home, dir->Join("rules.json"), nullptr, base::TimeZone::UTC(), false);
  live::SpatialRule rule;
  rule.ID = "r1";
  rule.Name = "Hall lights";
  rule.Enabled = true;
  rule.Trigger.Kind = "room_occupied";
  rule.Trigger.RoomID = "hall";
  live::RuleAction act;
  act.Target.RoomID = "hall";
  act.Target.DeviceType = "light";
  act.Action = "turnOn";
  rule.Actions.push_back(act);
  ASSERT_TRUE(s.Rules->Put(rule).ok());
  s.Rules->Suspend("r1", *base::ParseRFC3339("2026-03-01T21:05:00+08:00"));
  s.Rules->Suspend("r2", *base::ParseRFC3339("2026-03-01T09:00:00Z"));  // already over

  std::vector<health::CheckItem> items = sysckRun(s, base::Context::Background());
  EXPECT_EQ(idsOf(items), "ha=bad update=ok rule:r1=warn core-memory=ok");
  EXPECT_EQ(*base::ToJson(items[2]), R"({"id":"rule:r1","status":"warn","say":"ck_rule_paused",)"
                                     R"("args":{"n":"Hall lights","t":"21:05"},"fix":"resume:r1"})");
  EXPECT_TRUE(sysckFix(s, base::Context::Background(), "resume:r1").ok());
  // After resuming r1 no suspension is listed any more, the expired r2 included.
  EXPECT_TRUE(s.Rules->Suspended().empty());
}

}  // namespace
}  // namespace tarvel::api
