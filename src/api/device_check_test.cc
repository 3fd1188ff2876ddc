// The device check and the new devices over a home state store filled with a snapshot,
// the first-seen memory written by the test and the time given by the test.
#include "api/device_check.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/files.h"
#include "model/test_home.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

using model::testing::Home;

// Battery attributes: the state of a sensor carrying them feeds the battery line. The cases below
// show 19.5 warning and 20 passing.
constexpr const char kBattery[] = R"({"device_class":"battery","unit_of_measurement":"%"})";

class DeviceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setup store is rooted in this temporary directory, so the devices_seen.json that
    // remember writes there is what firstSeen reads.
    tmp_.emplace(*base::TempDir::Make("devcheck-"));
    server_ = std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()));
    server_->Setup = std::make_shared<setup::Store>(tmp_->path());
    // Each device exercises one line of the check: names that look like model numbers, a device
    // with no area, batteries at 19.5 and 20, an update entity that is off and one offering an
    // update with no version, and two names that differ only in case and a trailing space, one of
    // them unavailable.
    home_.Area("kitchen", "Kitchen")
        .Device("hd_k", "0x00158d0001a2b3c4", "", "", "kitchen")
        .Entity("light.k", "hd_k")
        .State("light.k", "on")
        .Device("hd_loose", "0x0badc0de")
        .Entity("light.loose", "hd_loose")
        .State("light.loose", "off")
        .Device("hd_low", "Door", "", "", "kitchen")
        .Entity("sensor.low_battery", "hd_low")
        .State("sensor.low_battery", "19.5", kBattery)
        .Device("hd_full", "Window", "", "", "kitchen")
        .Entity("sensor.full_battery", "hd_full")
        .State("sensor.full_battery", "20", kBattery)
        .Entity("update.full_fw", "hd_full")
        .State("update.full_fw", "off", R"({"latest_version":"1.2"})")
        .Device("hd_desk1", "Desk Lamp", "", "", "kitchen")
        .Entity("light.desk1", "hd_desk1")
        .State("light.desk1", "on")
        .Device("hd_desk2", "desk lamp ", "", "", "kitchen")
        .Entity("light.desk2", "hd_desk2")
        .State("light.desk2", "unavailable")
        .Entity("update.desk2_fw", "hd_desk2")
        .State("update.desk2_fw", "on", R"({"latest_version":""})");
    store_ = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
    store_->Install(home_.snap);
    server_->store = store_.get();
  }
  // store_ is declared after server_ and so is destroyed first; clearing the pointer keeps server_
  // from holding a dangling store.
  void TearDown() override { server_->store = nullptr; }

  // Dereferences without checking, so the entity must be in the snapshot.
  std::string id(const std::string& entity) { return store_->DeviceOf(entity)->first; }
  model::Device device(const std::string& entity) { return store_->Device(id(entity))->first; }
  // With the default zero first-seen time, the device is not new and the JSON has no firstSeen.
  std::string checkOf(const std::string& entity, base::Time seen = {}) {
    return *base::ToJson(deviceCheck(*server_, device(entity), seen, t0_));
  }
  // "key status" of every line, then the suggestion and the warnings.
  std::string linesOf(const std::string& entity) {
    DeviceCheck c = deviceCheck(*server_, device(entity), {}, t0_);
    std::string out;
    for (const CheckResult& r : c.Checks) out += r.Key + " " + r.Status + ", ";
    return out + "suggest " + c.NameSuggestion + ", warnings " + std::to_string(c.Warnings);
  }
  // ASSERT inside a helper only ends this function, not the test that called it.
  void remember(const std::map<std::string, base::Time>& seen) {
    ASSERT_TRUE(base::WriteFileDurable(tmp_->path() + "/devices_seen.json", *base::ToJson(seen)).ok());
  }

  std::optional<base::TempDir> tmp_;
  std::unique_ptr<Server> server_;
  Home home_;
  std::unique_ptr<store::Store> store_;
  // A fixed clock keeps the 72-hour window and the item's since value the same on every run.
  const base::Time t0_ = *base::ParseRFC3339("2026-03-01T10:00:00Z");
};

// Only the name line warns, so warnings is 1. The suggestion is the area name followed by the
// Chinese noun for a light.
TEST_F(DeviceCheckTest, ALightNamedLikeAModelNumber) {
  EXPECT_EQ(checkOf("light.k"),
            R"j({"device":")j" + id("light.k") + R"j(","name":"0x00158d0001a2b3c4","new":false,"checks":[)j"
            R"j({"key":"online","status":"ok","text":{"zh":"在线","en":"Online"}},)j"
            R"j({"key":"firmware","status":"unknown","text":{"zh":"无法查看固件状态","en":"Firmware status unavailable"}},)j"
            R"j({"key":"name","status":"warn","text":{"zh":"名字像型号，不好认","en":"The name looks like a model number"}},)j"
            R"j({"key":"room","status":"ok","text":{"zh":"房间一致（Kitchen）","en":"Room consistent (Kitchen)"}}],)j"
            R"j("nameSuggestion":"Kitchen灯","warnings":1})j");
}

TEST_F(DeviceCheckTest, LinesOfEachKindOfDevice) {
  struct Case {
    const char* entity;
    const char* want;
  } cases[] = {
      // No room: the suggestion is the noun alone.
      {"light.loose", "online ok, firmware unknown, name warn, room warn, suggest 灯, warnings 2"},
      // A battery below 20 warns, 20 does not; a sensor without actions has no control line.
      {"sensor.low_battery", "online ok, battery warn, firmware unknown, name ok, room ok, suggest , warnings 1"},
      {"sensor.full_battery", "online ok, battery ok, firmware ok, name ok, room ok, suggest , warnings 0"},
      // Names equal after trimming and folding case are duplicates of each other; an
      // offered update with no version still warns.
      {"light.desk1", "online ok, firmware unknown, name ok, room ok, duplicate warn, suggest , warnings 1"},
      {"light.desk2", "online warn, firmware warn, name ok, room ok, duplicate warn, suggest , warnings 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOf(c.entity), c.want) << c.entity;
  // Checks[1] is the firmware line, because this device has no battery entity. The empty
  // latest_version leaves the parentheses empty.
  DeviceCheck desk2 = deviceCheck(*server_, device("light.desk2"), {}, t0_);
  EXPECT_EQ(desk2.Checks[1].Text.EN, "A firmware update is available ()");
  EXPECT_EQ(desk2.Checks[1].Text.ZH, "有固件更新（）");
}

TEST_F(DeviceCheckTest, NewDevicesForSeventyTwoHoursNewestFirst) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Edges of the window: 71h59m and exactly 72h count, 72h plus one second does not, and the zero
  // time never counts. The desk2 device is not in the memory at all.
  remember({{id("light.k"), t0_.Add(-(hours(71) + minutes(59)))},
            {id("light.loose"), t0_.Add(-hours(72))},
            {id("sensor.low_battery"), t0_.Add(-(hours(72) + seconds(1)))},
            {id("sensor.full_battery"), t0_.Add(-hours(1))},
            {id("light.desk1"), base::Time{}}});
  std::vector<std::string> listed;
  for (const DeviceCheck& c : newDeviceChecks(*server_, t0_)) listed.push_back(c.Name);
  // Latest first: Window seen 1 hour ago, then light.k at 71h59m, then light.loose at 72h.
  EXPECT_EQ(listed, (std::vector<std::string>{"Window", "0x00158d0001a2b3c4", "0x0badc0de"}));
  EXPECT_EQ(checkOf("light.desk1", base::Time{}).find("firstSeen"), std::string::npos);
  EXPECT_NE(checkOf("light.k", t0_.Add(-hours(1))).find(R"("new":true,"firstSeen":"2026-03-01T09:00:00Z",)"),
            std::string::npos);

  // Only the new devices with warnings are items, each with its warnings' texts.
  std::vector<intel::AttentionItem> items = newDeviceAttention(*server_, t0_);
  // Of the three new devices, Window has no warnings, so only light.k and light.loose become
  // items, in that order. The since value is light.loose's first-seen time, 72 hours before t0_.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*base::ToJson(items[1]),
            R"j({"key":"newdev:)j" + id("light.loose") + R"j(","kind":"new_device","severity":"info",)j"
            R"j("title":{"zh":"新设备体检","en":"New device check"},)j"
            R"j("detail":"New device “0x0badc0de”: The name looks like a model number; Not in a room yet",)j"
            R"j("detailText":{"zh":"新设备“0x0badc0de”：名字像型号，不好认；还没放到房间里",)j"
            R"j("en":"New device “0x0badc0de”: The name looks like a model number; Not in a room yet"},)j"
            R"j("since":"2026-02-26T10:00:00Z","score":1.6,"action":"open_device","ref":")j" +
                id("light.loose") + R"j(","notify":false})j");

  // An unreadable memory makes no device new.
  ASSERT_TRUE(base::WriteFileDurable(tmp_->path() + "/devices_seen.json", "{not json").ok());
  // Unparseable JSON gives an empty memory, so the same devices that were new above are no longer
  // listed.
  EXPECT_TRUE(newDeviceChecks(*server_, t0_).empty());
}

}  // namespace
}  // namespace tarvel::api
