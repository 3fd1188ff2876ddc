// The store routes of installed plugins on hubdev, over a DIR/plugins the test prepares
// before hubdev starts: a hand-written state.json and a declarative package that the
// built tool packed and signed.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The lamp is declarative and has three settings: brightness, a number from 1 to 10 defaulting to
// 5; bridge, of type host; and token, of type secret.
constexpr const char kManifest[] = R"({
  "manifestVersion": 1,
  "id": "demo.plugins.lamp",
  "name": {"en": "Lamp"},
  "description": {"en": "Keeps a lamp company."},
  "version": "1.0.0",
  "publisher": "demo.plugins",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_REQUIRED"},
  "extensions": ["ui"],
  "network": {"lan": true},
  "permissions": {"required": ["device.read", "network.lan"]},
  "settings": [
    {"key": "brightness", "type": "number", "label": {"en": "Brightness"}, "min": 1, "max": 10, "default": 5},
    {"key": "bridge", "type": "host", "label": {"en": "Bridge"}},
    {"key": "token", "type": "secret", "label": {"en": "Token"}}
  ],
  "dataDisclosure": {"runsLocally": true, "internet": "none"}
}
)";

// As a hub writes it, but compact and with the plugins out of order.
constexpr const char kState[] = R"({"schemaVersion":1,"plugins":{
  "demo.plugins.lamp":{"id":"demo.plugins.lamp","version":"1.0.0","tier":"LOCAL_DEVELOPMENT","source":"LOCAL_DEV",
    "state":"STOPPED","enabled":true,"granted":["device.read","network.lan"],"settings":{"brightness":5},
    "installedAt":"2025-05-01T08:00:00Z","updatedAt":"2025-05-01T08:00:00Z","lastStart":"0001-01-01T00:00:00Z",
    "errorCount":0,"restartCount":0,"health":"stopped","packageHash":"00"},
  "demo.plugins.aaa":{"id":"demo.plugins.aaa","version":"2.0.0","tier":"OFFICIAL","source":"BUNDLED",
    "state":"DISABLED","enabled":false,"granted":[],"settings":{},
    "installedAt":"2025-05-01T08:00:00Z","updatedAt":"2025-05-01T08:00:00Z","lastStart":"0001-01-01T00:00:00Z",
    "errorCount":0,"restartCount":0,"health":"stopped","packageHash":"01"}},
 "bootFailures":0,"safeMode":false})";

// A data directory with plugins/state.json holding `state` and, when pack is set, the
// lamp's package packed by the tool at plugins/packages/ID/VERSION.tvx.
class PluginData {
 public:
  // The temporary directory holds the data directory, the lamp's sources and the signing key. Only
  // data is passed to hubdev.
  PluginData(const std::string& state, bool pack) : tmp_(*base::TempDir::Make("hubdev-store-")) {
    data = tmp_.Join("data");
    // state.json is in place before hubdev starts, so hubdev reads it at startup.
    EXPECT_TRUE(base::WriteFileAtomic(data + "/plugins/state.json", state).ok());
    // Without pack, no package file exists.
    if (!pack) return;
    // The manifest is written outside the data directory, so only the packed file ends up under
    // plugins.
    EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join("lamp/manifest.json"), kManifest).ok());
    const std::string tool = shellQuote(TARVEL_TOOL), key = shellQuote(tmp_.Join("dev.key"));
    // A key is generated first, then the lamp directory is packed and signed with it into the path
    // the hub expects. The && means pack runs only if keygen succeeded, and 2>&1 makes failures
    // show up in out.
    std::string out = output(tool + " keygen --out " + key + " --id dev-test 2>&1 && " + tool + " pack " +
                             shellQuote(tmp_.Join("lamp")) + " --key " + key + " --key-id dev-test --out " +
                             shellQuote(data + "/plugins/packages/demo.plugins.lamp/1.0.0.tvx") + " 2>&1");
    // The tool reports "packed " on success; otherwise its whole output is printed.
    EXPECT_NE(out.find("packed "), std::string::npos) << out;
  }
  std::string Join(const std::string& name) const { return tmp_.Join(name); }
  std::string data;

 private:
  base::TempDir tmp_;
};

// Every settings write targets the lamp, with the given JSON as the body.
std::string put(Hubdev& hub, const std::string& body) {
  return hub.Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                  shellQuote(hub.url + "/api/v1/store/installed/demo.plugins.lamp/settings"));
}

TEST(HubdevStore, ListsThePluginsAndRewritesStateOnSettings) {
  PluginData d(kState, true);
  Hubdev hub({"--data", d.data});
  ASSERT_TRUE(hub.Serving());

  base::Json list = hub.GetJSON("/api/v1/store/installed");
  // Both plugins from the hand-written state are listed.
  ASSERT_EQ(list["plugins"].size(), 2u) << *base::ToJson(list);
  // The start's recovery finds aaa's package gone; the enabled lamp is started.
  EXPECT_EQ(list["plugins"][0]["id"].string_value(), "demo.plugins.aaa");
  EXPECT_EQ(list["plugins"][0]["state"].string_value(), "STOPPED");
  EXPECT_EQ(list["plugins"][0]["health"].string_value(), "failed");
  EXPECT_EQ(list["plugins"][0]["healthMessage"].string_value(), "package missing (restore it from the Store)");
  const base::Json& lamp = list["plugins"][1];
  EXPECT_EQ(lamp["id"].string_value(), "demo.plugins.lamp");
  // The lamp is enabled and its package is present, so it is started.
  EXPECT_EQ(lamp["state"].string_value(), "RUNNING");
  EXPECT_EQ(lamp["health"].string_value(), "healthy");
  EXPECT_EQ(lamp["tier"].string_value(), "LOCAL_DEVELOPMENT");
  // The display name exists only in the packed manifest, so reading it proves the package opened.
  EXPECT_EQ(lamp["name"]["en"].string_value(), "Lamp") << "the packed package opens";
  EXPECT_FALSE(list["safeMode"].bool_value());

  const std::string state = d.data + "/plugins/state.json";
  // This snapshot lets the refusals below be checked for leaving state.json untouched.
  const std::string before = *base::ReadFile(state);
  struct Case {
    std::string body, reply;
  } refusals[] = {
      {R"({"brightness":3,"nope":1})",
       R"({"error":{"code":"configuration","message":"setting nope cannot be set here","reasons":[],"permissions":[]}})"},
      {R"({"token":"x"})",
       R"({"error":{"code":"configuration","message":"setting token cannot be set here","reasons":[],"permissions":[]}})"},
      {R"({"brightness":0})",
       R"({"error":{"code":"configuration","message":"setting brightness is out of range","reasons":[],"permissions":[]}})"},
      {R"({"bridge":"127.0.0.1.example.net"})",
       R"j({"error":{"code":"configuration","message":"setting bridge must be an address on your home network )j"
       R"j((private IP or .lan/.local name)","reasons":[],"permissions":[]}})j"},
  };
  // Each case is refused as a whole with 422: an unknown key even alongside a valid brightness,
  // the secret token, a brightness below its minimum of 1, and a bridge that is not a private
  // address.
  for (const Case& c : refusals) EXPECT_EQ(put(hub, c.body), c.reply + "\n 422") << c.body;
  EXPECT_EQ(*base::ReadFile(state), before) << "refused settings write nothing";

  // hubdev lets a host setting name loopback, as the lab does.
  std::string ok = put(hub, R"({"brightness":7,"bridge":"localhost:8123"})");
  // Loopback is accepted as a host here. The settings come back with their keys sorted: bridge
  // before brightness.
  ASSERT_TRUE(ok.ends_with(" 200")) << ok;
  EXPECT_NE(ok.find(R"("settings":{"bridge":"localhost:8123","brightness":7})"), std::string::npos) << ok;

  // python3 reads the rewritten file keeping member order: written again with one space
  // of indent it gives the same bytes, and the members stand in the records' order.
  const std::string check = R"(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
same = json.dumps(json.loads(text), indent=1, ensure_ascii=False) + "\n" == text
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
plugins = dict(doc)["plugins"]
lamp = dict(plugins)["demo.plugins.lamp"]
print(same, [k for k, _ in doc], [k for k, _ in plugins])
print([k for k, _ in lamp], dict(lamp)["settings"])
)";
  // The script is written next to the data directory and given the state path as its argument.
  ASSERT_TRUE(base::WriteFileAtomic(d.Join("check.py"), check).ok());
  // The expected output: the top-level members keep their written order, the plugins are sorted by
  // id, the lamp record keeps its fields in order, and the file is JSON indented by one space and
  // ending in a newline.
  EXPECT_EQ(output("/usr/bin/python3 " + shellQuote(d.Join("check.py")) + " " + shellQuote(state) + " 2>&1"),
            "True ['schemaVersion', 'plugins', 'bootFailures', 'safeMode'] ['demo.plugins.aaa', 'demo.plugins.lamp']\n"
            "['id', 'version', 'tier', 'source', 'state', 'enabled', 'granted', 'settings', 'installedAt', "
            "'updatedAt', 'lastStart', 'errorCount', 'restartCount', 'health', 'packageHash'] "
            "[('bridge', 'localhost:8123'), ('brightness', 7)]\n");
  auto info = base::Stat(state);
  ASSERT_TRUE(info.ok());
  // The rewritten state file is readable and writable by its owner only (0600).
  EXPECT_EQ(info->mode, 0600);

  // After quit, hubdev must exit with status 0.
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

TEST(HubdevStore, AStateFileThatIsNotJSONIsSetAside) {
  PluginData d("not json at all", false);
  Hubdev hub({"--data", d.data});
  ASSERT_TRUE(hub.Serving());
  // No -w option is passed here, so the reply has no status suffix. The list is empty and safe
  // mode is off.
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/store/installed")), "{\"plugins\":[],\"safeMode\":false}\n");
  // The unparsable file is kept, renamed to state.json.corrupt, with its bytes unchanged.
  EXPECT_EQ(*base::ReadFile(d.data + "/plugins/state.json.corrupt"), "not json at all");
  // The start counted its boot in a new document.
  base::Result<base::Json> doc = base::ParseJson(base::ReadFile(d.data + "/plugins/state.json").value_or(""));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["plugins"].size(), 0u);
  // The fresh document has no plugins and records one boot failure.
  EXPECT_EQ((*doc)["bootFailures"].Int64(), 1);
}

}  // namespace
}  // namespace tarvel
