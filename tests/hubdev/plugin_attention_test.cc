// Plugins' attention items on hubdev's home attention feed: the items kept in the plugin
// directory's attention.json show in GET /api/v1/intel/attention while their plugin
// (the python3 fixture, pyplugin_fixture.h) runs with "notification.send", and never
// otherwise; the file keeps every item either way.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Installed below with "notification.send", so its stored items are expected on the feed, keyed as
// plugin:<id>:<item key>.
constexpr const char kNotifier[] = "demo.fixture.notifier";
// Installed with only "device.read", so its stored "quiet" item must stay off the feed even though
// attention.json holds it.
constexpr const char kSilent[] = "demo.fixture.silent";

// Builds the manifest by splicing raw text with nothing escaped: id is quoted here, but name and
// permissions must already be JSON (an object and an array), and permissions becomes the
// "required" list.
std::string manifest(const std::string& id, const std::string& name, const std::string& permissions) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": )" + name + R"(,
  "description": {"en": "A plugin the attention tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": )" + permissions + R"(},
  "dataDisclosure": {"runsLocally": true, "internet": "none"}
})";
}

// Each plugin's items as attention.json keeps them.
constexpr const char kStored[] = R"({
 "demo.fixture.notifier": {
  "filter": {"key": "filter", "title": {"zh": "换滤网", "en": "Change the filter"},
             "detail": {"zh": "已用 90 天", "en": "Used for 90 days"}, "severity": "notice",
             "room": "hall", "device": "fan.hall", "since": "2026-03-01T08:00:00Z"},
  "leak": {"key": "leak", "title": {"en": "Water on the floor"}, "detail": {"en": "Under the sink"},
           "severity": "important", "since": "2026-03-02T08:00:00Z"}
 },
 "demo.fixture.silent": {
  "quiet": {"key": "quiet", "title": {"en": "Nothing to see"}, "detail": {"en": "Really"},
            "severity": "info", "since": "2026-03-03T08:00:00Z"}
 }
})";

// The plugin items of the feed.
std::string pluginItems(Hubdev& hub) {
  // The python check keeps only items whose key starts with "plugin:" and prints them with sorted
  // keys, followed by pyCheck's "ok\n" line, as the "[]\nok\n" expected after the stop shows;
  // ensure_ascii=False keeps non-ASCII titles comparable as written.
  return pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/intel/attention")),
                 "items = [i for i in d['items'] if i['key'].startswith('plugin:')]\n"
                 "print(json.dumps(items, ensure_ascii=False, sort_keys=True))");
}

// Two hub runs: the first installs both plugins and quits, attention.json is written while no hub
// runs, and a second hub on the same data directory loads it and starts the plugins.
TEST(HubdevPluginAttention, StoredItemsShowWhileTheirPluginRunsWithTheRightToNotify) {
  // Packer calls this for each Pack with the id and permissions; only the notifier gets a
  // two-language name, which the feed quotes in each item's detail.
  Packer packer([](const std::string& id, const std::string& permissions) {
    return manifest(id, id == kNotifier ? R"({"en": "Air care", "zh": "空气管家"})" : R"({"en": "Silent"})",
                    permissions);
  });
  base::TempDir tmp = *base::TempDir::Make("hubdev-attention-");
  const std::string data = tmp.Join("data");
  // The file sits under the data directory's plugins folder, and its top-level keys are plugin
  // ids.
  const std::string file = data + "/plugins/attention.json";
  {
    // Scoped so that this hub has quit and is gone before the file is overwritten.
    APIHub first(packer, data);
    ASSERT_TRUE(first.ready());
    EXPECT_TRUE(first.Install(packer.Pack(kNotifier, R"(["notification.send"])")));
    EXPECT_TRUE(first.Install(packer.Pack(kSilent, R"(["device.read"])")));
    EXPECT_EQ(first.hub().Command("quit"), "ok");
    // A zero exit code shows the first hub ended cleanly, so nothing of it is still writing under
    // data.
    EXPECT_EQ(first.hub().Wait().code, 0);
  }
  // The whole file is replaced atomically before the second hub starts, so the second hub reads
  // only these three items.
  ASSERT_TRUE(base::WriteFileAtomic(file, kStored).ok());

  // The plugins installed above come up without an explicit start, since their manifest says
  // "startup": "background".
  Hubdev hub({"--data", data});
  ASSERT_TRUE(hub.Serving());
  // Polls the plugin's record for up to 60 s, because a python process can take a while to reach
  // RUNNING.
  auto running = [&](const char* id) {
    return eventually([&] { return hub.Record(id)["state"].string_value() == "RUNNING"; }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(running(kNotifier)) << base::ToJson(hub.Record(kNotifier)).value_or("");
  ASSERT_TRUE(running(kSilent)) << base::ToJson(hub.Record(kSilent)).value_or("");

  // The plugin with "notification.send" shows its two items (the feed puts the higher
  // score first), named after it; the one without the permission shows none.
  std::string items = pluginItems(hub);
  // The rfind strips pyCheck's trailing "ok\n" so the list can be parsed again as d. "leak"
  // (important, score 6) comes before "filter" (notice, score 3), and each detail gains the
  // plugin's name in its own language.
  EXPECT_EQ(pyCheck(items.substr(0, items.rfind("ok\n")),
                    "assert [i['key'] for i in d] == ['plugin:demo.fixture.notifier:leak', "
                    "'plugin:demo.fixture.notifier:filter'], d\n"
                    "l, f = d\n"
                    "assert f['detail'] == 'Used for 90 days — Air care', f\n"
                    "assert f['detailText'] == {'zh': '已用 90 天（来自空气管家）', 'en': 'Used for 90 days (from Air care)'}, f\n"
                    "assert (f['kind'], f['severity'], f['score'], f['room'], f['subject']) == "
                    "('plugin', 'notice', 3, 'hall', 'fan.hall'), f\n"
                    "assert (f['action'], f['ref']) == ('open_plugin', 'demo.fixture.notifier'), f\n"
                    "assert f['title'] == {'zh': '换滤网', 'en': 'Change the filter'}, f\n"
                    "assert l['detailText']['en'] == 'Under the sink (from Air care)', l\n"
                    "assert (l['severity'], l['score']) == ('important', 6), l"),
            "ok\n")
      << items;

  // Stopped, the plugin's items leave the feed.
  EXPECT_EQ(hub.Post(std::string("/api/v1/store/installed/") + kNotifier + "/stop", "{}").substr(0, 1), "{");
  // Waiting for the state to leave RUNNING matters because the feed follows the plugin's state,
  // not the file.
  ASSERT_TRUE(eventually([&] { return hub.Record(kNotifier)["state"].string_value() != "RUNNING"; }));
  // An empty list: the stopped notifier drops out, and the silent plugin never had the permission.
  EXPECT_EQ(pluginItems(hub), "[]\nok\n");

  // The file still holds every item.
  EXPECT_EQ(pyCheck(base::ReadFile(file).value_or(""),
                    "assert sorted(d) == ['demo.fixture.notifier', 'demo.fixture.silent'], d\n"
                    "assert sorted(d['demo.fixture.notifier']) == ['filter', 'leak'], d\n"
                    "assert list(d['demo.fixture.silent']) == ['quiet'], d"),
            "ok\n");
  // This shutdown runs after the file check, so the check shows that stopping the plugin did not
  // rewrite the file.
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

}  // namespace
}  // namespace tarvel
