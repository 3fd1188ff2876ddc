// The home intelligence on the whole hub, driven through hubdev: its files under
// DIR/intel, checked from outside (python reads the day file and recomputes the
// episode's id with hashlib), and the members' daily minutes it counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Checks the day files of DIR/intel/episodes: each line in the file named by the UTC date
// of its start, every line compact JSON whose id is the hashlib digest of its kind, rooms
// and start. Prints "ok N" with the number of lines, or what is wrong.
constexpr const char* kCheckDayFile = R"(
import glob, hashlib, json, os, sys
files = sorted(glob.glob(os.path.join(sys.argv[1], 'intel', 'episodes', '*.jsonl')))
if not files: sys.exit('no day files')
n = 0
for path in files:
    lines = open(path).read().split('\n')
    if lines[-1] != '': sys.exit('no final line break')
    for line in lines[:-1]:
        e = json.loads(line)
        if os.path.basename(path) != e['start'][:10] + '.jsonl': sys.exit('file %s for %s' % (path, e['start']))
        if line != json.dumps(e, separators=(',', ':'), ensure_ascii=False): sys.exit('not compact: ' + line)
        want = hashlib.sha256(('%s|%s|%s' % (e['kind'], ','.join(e.get('rooms', [])), e['start'])).encode()).hexdigest()[:16]
        if e['id'] != want: sys.exit('id %s, hashlib %s' % (e['id'], want))
        n += 1
print('ok', n)
)";

std::vector<base::Json> dayLines(const std::string& data) {
  std::vector<base::Json> out;
  base::Result<std::vector<base::DirEntry>> files = base::ReadDir(data + "/intel/episodes");
  if (!files.ok()) return out;
  // Episodes are filed by the UTC date of their start, so a run near midnight spans two files.
  std::sort(files->begin(), files->end(), [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  for (const base::DirEntry& f : *files) {
    std::string text = base::ReadFile(data + "/intel/episodes/" + f.name).value_or("");
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(*base::ParseJson(text.substr(start, nl - start)));
  }
  return out;
}

// The bathroom visited for 10 minutes, then the living room's TV on for 30 minutes.
const std::vector<std::string> kDay = {
    "state binary_sensor.bathroom_presence on",
    "clock +10m",
    "state binary_sensor.bathroom_presence off",
    "clock +30m",
    "tick live",
    "tick intel",
    "state binary_sensor.living_presence on",
    "state media_player.living_tv on",
    "clock +30m",
    "state media_player.living_tv off",
    "tick intel",
};

TEST(HubdevIntel, FilesUnderIntel) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  std::string usage = hub.data + "/intel/usage.json";
  EXPECT_EQ(base::ReadFile(usage).value_or(""), "{\n \"schemaVersion\": 1,\n \"days\": {},\n \"sessions\": []\n}");
  EXPECT_EQ(base::Stat(usage)->mode, 0644u);
  EXPECT_EQ(base::Stat(hub.data + "/intel")->mode, 0755u);

  for (std::size_t i = 0; i < 6; i++) ASSERT_EQ(hub.Command(kDay[i]), "ok") << kDay[i];
  std::vector<base::Json> lines = dayLines(hub.data);
  ASSERT_EQ(lines.size(), 1u);
  const base::Json& visit = lines[0];
  EXPECT_EQ(visit["kind"].string_value(), "room_visit");
  EXPECT_EQ(*base::ToJson(visit["rooms"]), R"(["bathroom"])");
  EXPECT_EQ(visit["strength"].number_text(), "0.8");
  EXPECT_EQ(*base::ToJson(visit["reasons"]), R"(["room_occupied"])");
  EXPECT_EQ(visit["schemaVersion"].number_text(), "1");
  EXPECT_EQ(visit["state"].string_value(), "completed");
  EXPECT_EQ(output("/usr/bin/python3 -c " + shellQuote(kCheckDayFile) + " " + shellQuote(hub.data) + " 2>&1"),
            "ok 1\n");

  for (std::size_t i = 6; i < kDay.size(); i++) ASSERT_EQ(hub.Command(kDay[i]), "ok") << kDay[i];
  lines = dayLines(hub.data);
  ASSERT_EQ(lines.size(), 2u);
  const base::Json& tv = lines[1];
  EXPECT_EQ(tv["kind"].string_value(), "tv_on_while_occupied");
  EXPECT_EQ(tv["attrs"]["note"].string_value(),
            "the TV was on while the room was likely occupied; not proof anyone watched");
  EXPECT_EQ(tv["attrs"]["occupiedOverlapSec"].number_text(), "1800");
  EXPECT_EQ(*base::ToJson(tv["entities"]), R"(["media_player.living_tv"])");
  EXPECT_EQ(output("/usr/bin/python3 -c " + shellQuote(kCheckDayFile) + " " + shellQuote(hub.data) + " 2>&1"),
            "ok 2\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

TEST(HubdevIntel, SwitchedOffNothingAppearsUnderIntel) {
  Hubdev hub({"--data", "DATA", "--intel-flags", "enabled=false"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  for (const std::string& line : kDay) ASSERT_EQ(hub.Command(line), "ok") << line;
  ASSERT_EQ(hub.Command("clock +2h"), "ok");
  ASSERT_EQ(hub.Command("tick intel"), "ok");
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
  EXPECT_EQ(*base::ReadFile(hub.data + "/intel_flags.json"), R"({"enabled":false})");
  EXPECT_FALSE(base::Exists(hub.data + "/intel"));
}

TEST(HubdevIntel, AMembersDailyMinutesAreTheDevicesPoweredMinutes) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  std::string lamp;
  base::Json devices = hub.GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    for (const base::Json& e : d["backingEntities"].items())
      if (e.string_value() == "light.bedroom") lamp = d["id"].string_value();
  ASSERT_FALSE(lamp.empty());
  std::string body = R"({"name":"kid","password":"kid-password","limits":[{"device":")" + lamp +
                     R"(","dailyMinutes":60}]})";
  std::string added = hub.Curl("-X POST -H 'Content-Type: application/json' -d " + shellQuote(body) + " " +
                               shellQuote(hub.url + "/api/v1/members"));
  ASSERT_NE(added.find("kid"), std::string::npos) << added;

  // The minutes count from the home's midnight (hubdev's home keeps UTC): a run that
  // would cross it starts a quarter of an hour later.
  std::time_t wall = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&wall, &utc);
  if (utc.tm_hour == 23 && utc.tm_min >= 50) {
    ASSERT_EQ(hub.Command("clock +15m"), "ok");
  }
  ASSERT_EQ(hub.Command("state light.bedroom on"), "ok");
  for (const char* line : {"tick intel", "clock +1m", "tick intel", "clock +30s", "tick intel", "clock +1m",
                           "tick intel"})
    ASSERT_EQ(hub.Command(line), "ok") << line;
  base::Json usage = hub.GetJSON("/api/v1/members/kid/usage");
  ASSERT_EQ(usage["usage"].items().size(), 1u) << *base::ToJson(usage);
  EXPECT_EQ(usage["usage"][0]["usedMinutes"].number_text(), "3");
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

}  // namespace
}  // namespace tarvel
