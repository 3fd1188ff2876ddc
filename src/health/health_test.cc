/*
 * Pins the health helpers to exact expected values: table-driven cases for the sensor kinds and
 * for unclear names, the full message texts in each language, the JSON encoding of the disk,
 * memory, backup and memory-growth items at and just past their thresholds, the stable order of
 * sortItems, and the fallbacks of decodeCheckSettings. The only shared helpers are attrs and
 * encode, and no test needs setup from another.
 */
#include "health/health.h"

#include <gtest/gtest.h>

namespace tarvel::health {
namespace {

// The parse result is dereferenced unchecked, so every attribute text in the cases must be valid
// JSON.
base::Json attrs(const std::string& text) { return *base::ParseJson(text); }

TEST(HealthKind, FirstFittingRuleWins) {
  struct Case {
    const char* id;
    const char* attrs;
    const char* kind;
  };
  // The rows pin the edges: only a "%" battery counts, a non-string unit counts as none, the
  // binary_sensor domain turns the battery class into battery_low, "dB" signals count as rssi but
  // "%" ones do not, the lqi match is case-sensitive, and binary_sensor and light ids are refused
  // even with fitting attributes.
  const Case cases[] = {
      {"sensor.door_battery", R"({"device_class":"battery","unit_of_measurement":"%"})", "battery"},
      {"sensor.door_battery", R"({"device_class":"battery","unit_of_measurement":"mV"})", ""},
      {"sensor.door_battery", R"({"device_class":"battery","unit_of_measurement":5})", ""},
      {"binary_sensor.door_battery", R"({"device_class":"battery"})", "battery_low"},
      {"sensor.plug_rssi", R"({"device_class":"signal_strength","unit_of_measurement":"dBm"})", "rssi"},
      {"sensor.plug_signal", R"({"device_class":"signal_strength","unit_of_measurement":"dB"})", "rssi"},
      {"sensor.plug_signal", R"({"device_class":"signal_strength","unit_of_measurement":"%"})", ""},
      {"sensor.plug_linkquality_x", R"({})", "lqi"},
      {"sensor.plug_lqi", R"({})", "lqi"},
      {"sensor.plug_LQI", R"({})", ""},
      {"binary_sensor.plug_lqi", R"({})", ""},
      {"light.plug_lqi", R"({"device_class":"battery","unit_of_measurement":"%"})", ""},
  };
  // The id and the attributes go into the failure message, so a failing row can be found.
  for (const Case& c : cases) EXPECT_EQ(healthKind(c.id, attrs(c.attrs)), c.kind) << c.id << " " << c.attrs;
}

TEST(UnclearName, FlagsIdsMakersAndMixedWords) {
  struct Case {
    const char* name;
    bool unclear;
  };
  // Names are trimmed first, maker words count in any letter case, and letters mixed with digits
  // count in either order but not across a space; empty, blank and non-Latin names are not
  // flagged.
  const Case cases[] = {
      {"0x1a2b", true},           {"  0x1A2B  ", true},    {"light.living_room", true}, {"Aqara door", true},
      {"My TUYA plug", true},     {"Lamp2", true},         {"3rdFloor lamp", true},     {"Living room lamp", false},
      {"Lamp 2", false},          {"", false},             {"   ", false},             
      {"客厅灯", false},          {"Shellyplug", false},
  };
  // The quotes keep leading and trailing spaces visible in a failure.
  for (const Case& c : cases) EXPECT_EQ(unclearName(c.name), c.unclear) << "\"" << c.name << "\"";
}

TEST(CheckupText, PhrasesInOrderInEachLanguage) {
  // The issue keys act as flags that also carry values: room "1" only asks for a room, while name
  // quotes the current name back. Name comes before room.
  const std::map<std::string, std::string> p = {{"device", "0x1a2b"}, {"name", "0x1a2b"}, {"room", "1"}};
  EXPECT_EQ(checkupText(1, p), "Check-up of the new device “0x1a2b”: give it a clear name (now “0x1a2b”); put it in a room.");
  EXPECT_EQ(checkupText(0, p), "新设备“0x1a2b”的体检：起个好认的名字（现在叫“0x1a2b”）；放到一个房间里。");
  EXPECT_EQ(checkupText(2, p), "新しい機器「0x1a2b」のチェック：わかりやすい名前に（今は「0x1a2b」）；部屋を設定。");
  EXPECT_EQ(checkupText(3, p), "새 기기 “0x1a2b” 점검: 알아보기 쉬운 이름으로(지금 “0x1a2b”); 방 지정.");

  // The phrases follow a fixed order (battery, signal, firmware, offline), not the map's
  // alphabetical order, and an empty firmware value still gives its phrase, with empty
  // parentheses.
  const std::map<std::string, std::string> all = {{"device", "Lock"},   {"offline", "1"}, {"firmware", ""},
                                                  {"signal", "-86"},    {"battery", "19"}};
  EXPECT_EQ(checkupText(1, all),
            "Check-up of the new device “Lock”: battery at 19%: replace it; weak signal (-86): move it closer or add a "
            "repeater; a firmware update is available (); offline now: check its power or network.");
}

TEST(PredictText, DaysTurnIntoWeeksFromTwoWeeks) {
  auto text = [](int lang, const char* kind, const char* days) {
    return predictText(lang, {{"kind", kind}, {"name", "Door"}, {"days", days}, {"rise", "30"}}, "predict|x|y");
  };
  // 13 days stays in days and 14 becomes 2 weeks; 20 days gives 3 weeks below, so weeks are
  // rounded, not cut (20 / 7 ≈ 2.86).
  EXPECT_EQ(text(1, "battery", "13"), "Door's battery runs out in about 13 days: get a spare ready.");
  EXPECT_EQ(text(1, "battery", "14"), "Door's battery runs out in about 2 weeks: get a spare ready.");
  EXPECT_EQ(text(1, "filter", "20"), "Door's filter needs replacing in about 3 weeks.");
  EXPECT_EQ(text(0, "battery", "20"), "Door的电池大约 3 周后耗尽，可以提前备好电池。");
  EXPECT_EQ(text(2, "filter", "5"), "Doorのフィルターは約 5 日後に交換時期です。");
  EXPECT_EQ(text(3, "battery", "14"), "Door 배터리가 약 2주 뒤 떨어질 것 같아요. 미리 준비해 두세요.");
  // The fridge text uses only rise; the non-numeric days "x" is ignored.
  EXPECT_EQ(text(1, "fridge", "x"),
            "Door's compressor has run about 30% more this week than before: a worn door seal or poor ventilation, "
            "perhaps.");
  // Days that are not a number pass through verbatim in the days wording.
  EXPECT_EQ(text(1, "battery", "soon"), "Door's battery runs out in about soon days: get a spare ready.");
  // An unknown kind returns the id argument unchanged.
  EXPECT_EQ(text(1, "kettle", "3"), "predict|x|y");
}

// The expectations compare exact JSON text, so member order and omitted empty fields matter.
std::string encode(const CheckItem& it) { return *base::ToJson(it); }

TEST(SystemChecks, ThresholdsOfDiskMemoryAndBackup) {
  // The percentage is truncated (79.9 gives 79). Warn adds the housekeeping fix, bad also sets
  // auto, and memory warns with a link fix but never sets auto.
  EXPECT_EQ(encode(diskItem(79.9)), R"({"id":"disk","status":"ok","say":"ck_disk","args":{"p":79}})");
  EXPECT_EQ(encode(diskItem(80)), R"({"id":"disk","status":"warn","say":"ck_disk","args":{"p":80},"fix":"housekeeping"})");
  EXPECT_EQ(encode(diskItem(90)),
            R"({"id":"disk","status":"bad","say":"ck_disk","args":{"p":90},"fix":"housekeeping","auto":true})");
  EXPECT_EQ(encode(memoryItem(91.9)), R"({"id":"memory","status":"ok","say":"ck_mem","args":{"p":91}})");
  EXPECT_EQ(encode(memoryItem(92)),
            R"({"id":"memory","status":"warn","say":"ck_mem","args":{"p":92},"fix":"link:#/system/nodes"})");

  const base::Time now = *base::ParseRFC3339("2026-03-31T12:00:00Z");
  // Fractional days go through double seconds, so 6.9 days falls just short of the 7-day edge.
  auto ago = [&](double days) {
    return now.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(days * 86400)));
  };
  // Whole days are truncated (6.9 gives 6). The backup fix shows even when ok, and auto is set
  // from warn up; with no backup the say key changes and args are omitted.
  EXPECT_EQ(encode(backupItem(ago(6.9), now)),
            R"({"id":"backup","status":"ok","say":"ck_backup","args":{"d":6},"fix":"backup"})");
  EXPECT_EQ(encode(backupItem(ago(7), now)),
            R"({"id":"backup","status":"warn","say":"ck_backup","args":{"d":7},"fix":"backup","auto":true})");
  EXPECT_EQ(encode(backupItem(ago(30), now)),
            R"({"id":"backup","status":"bad","say":"ck_backup","args":{"d":30},"fix":"backup","auto":true})");
  EXPECT_EQ(encode(backupItem(std::nullopt, now)),
            R"({"id":"backup","status":"bad","say":"ck_backup_none","fix":"backup","auto":true})");
}

TEST(SystemChecks, MemoryGrowsOnlyWithFortyEightSamplesFarApart) {
  // Hourly samples: the first 24 sit at first and the rest at last, each plus i % 3. The minima
  // are therefore exactly first and, with index 24 a multiple of 3, last.
  auto samples = [](std::size_t n, double first, double last) {
    std::vector<MemPoint> out;
    for (std::size_t i = 0; i < n; i++) out.push_back({base::Time::Unix(1700000000 + i * 3600), (i < 24 ? first : last) + i % 3, 0});
    return out;
  };
  // 47 samples are too few, so even a large jump stays ok; mb is the current heap truncated (33.7
  // gives 33).
  EXPECT_EQ(encode(growthItem(samples(47, 10, 900), 33.7)), R"({"id":"core-memory","status":"ok","say":"ck_core_mem","args":{"mb":33}})");
  // 400 is above 2 × 150 = 300 and 250 MiB higher, so this warns and reports both minima and the
  // heap now.
  EXPECT_EQ(encode(growthItem(samples(48, 150, 400), 410)),
            R"({"id":"core-memory","status":"warn","say":"ck_core_mem_grows","args":{"from":150,"mb":410,"to":400},)"
            R"("fix":"link:#/system/restart"})");
  // 290 is not above 300; in the next case 130 is above 80 but only 90 MiB higher. Both stay ok.
  EXPECT_EQ(growthItem(samples(48, 150, 290), 300).Status, "ok") << "not more than twice";
  EXPECT_EQ(growthItem(samples(48, 40, 130), 130).Status, "ok") << "not more than 100 MiB above";
}

TEST(SystemChecks, SortKeepsRunOrderWithinAStatus) {
  std::vector<CheckItem> items;
  // Ids a to e get ok, warn, ok, bad, warn, so a stable sort must yield d, then b and e, then a
  // and c.
  for (const char* st : {"ok", "warn", "ok", "bad", "warn"}) items.push_back({std::string(1, 'a' + items.size()), st, "", {}, "", false});
  sortItems(items);
  std::string order;
  for (const CheckItem& it : items) order += it.ID;
  EXPECT_EQ(order, "dbeac");
}

TEST(CheckSettings, DefaultsForWhatDoesNotDecode) {
  // Malformed text, an array and an object without autoFix all leave the default true.
  EXPECT_TRUE(decodeCheckSettings("{not json").AutoFix);
  EXPECT_TRUE(decodeCheckSettings("[]").AutoFix);
  EXPECT_TRUE(decodeCheckSettings(R"({"samples":[]})").AutoFix);
  CheckSettings s = decodeCheckSettings(R"({"autoFix":false,"samples":[{"at":"2026-01-01T00:00:00Z","heapMB":12.5,"tasks":3}],"fixed":{"disk":"2026-01-02T00:00:00Z"}})");
  EXPECT_FALSE(s.AutoFix);
  ASSERT_EQ(s.Samples.size(), 1u);
  EXPECT_EQ(s.Samples[0].HeapMB, 12.5);
  EXPECT_EQ(s.Fixed.size(), 1u);
}

}  // namespace
}  // namespace tarvel::health
