// The store routes of installed plugins over a plugin directory the test prepares: a
// hand-written state.json and a stored declarative package. (tests/hubdev holds the
// same over hubdev, with python reading the rewritten state.json.)
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "hubkit.h"
#include "plugins/manager.h"
#include "plugins/package.h"

namespace tarvel::hubkit {
namespace {

// Each test builds a hub whose setup hook, made by withPlugins, writes a state.json record and one
// signed package into the hub's plugins directory before the plugin runtime starts, so the runtime
// loads that prepared state. The tests then log in as admin and drive the installed-plugin routes:
// the list, one plugin with its storage, its logs and metrics, and the settings update that
// rewrites state.json. The last test puts a directory where state.json belongs, so the runtime
// never starts and every route answers 503.
constexpr const char kID[] = "demo.plugins.lamp";

// The settings block drives the refusals below: brightness must lie in 1..10, so 11 is out of
// range, and token has the secret type, which the settings route will not set.
const char kManifest[] = R"({
  "manifestVersion": 1,
  "id": "demo.plugins.lamp",
  "name": {"en": "Lamp"},
  "description": {"en": "Keeps a lamp company."},
  "version": "1.0.0",
  "publisher": "demo.plugins",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_PREFERRED"},
  "extensions": ["ui"],
  "permissions": {"required": ["device.read"], "optional": ["notification.send"]},
  "settings": [
    {"key": "brightness", "type": "number", "label": {"en": "Brightness"}, "min": 1, "max": 10, "default": 5},
    {"key": "token", "type": "secret", "label": {"en": "Token"}}
  ],
  "dataDisclosure": {"internet": "none"}
})";

// The record as a hub would have written it; the ids in reverse order, to show that the
// rewritten file sorts them.
const char kState[] = R"({"schemaVersion":1,"plugins":{
  "demo.plugins.lamp":{"id":"demo.plugins.lamp","version":"1.0.0","tier":"OFFICIAL","source":"STORE_INSTALLED",
    "state":"STOPPED","enabled":false,"granted":["device.read"],"settings":{"brightness":5},"secretKeys":["token"],
    "installedAt":"2025-05-01T08:00:00Z","updatedAt":"2025-05-01T08:00:00Z","lastStart":"0001-01-01T00:00:00Z",
    "errorCount":0,"restartCount":0,"health":"stopped","packageHash":"00"},
  "demo.plugins.aaa":{"id":"demo.plugins.aaa","version":"2.0.0","tier":"OFFICIAL","source":"BUNDLED",
    "state":"INSTALLED","enabled":true,"granted":[],"settings":{},
    "installedAt":"2025-05-01T08:00:00Z","updatedAt":"2025-05-01T08:00:00Z","lastStart":"0001-01-01T00:00:00Z",
    "errorCount":0,"restartCount":0,"health":"stopped","packageHash":"01"}},
 "bootFailures":0,"safeMode":false})";

// A new Ed25519 key is made on each call and signs the package built from the one manifest file.
// On failure the expectations record it and an empty string is returned, so the setup still writes
// a file and the test goes on.
std::string packageBytes() {
  auto key = base::Ed25519Generate();
  EXPECT_TRUE(key.ok());
  auto bytes = plugins::Build({{"manifest.json", kManifest}}, "dev", key->private_key);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

// Writes DIR/plugins before the hub starts its plugin runtime.
HubOptions withPlugins(const std::string& state) {
  HubOptions o;
  // The state is captured by value because the hook runs after withPlugins has returned; an empty
  // state writes nothing, so the runtime starts over an empty plugins directory.
  o.setup = [state](Hub& h) {
    std::string dir = h.dir.Join("plugins");
    if (!state.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(dir + "/state.json", state).ok());
      // The package path is keyed by id and version, matching the lamp record's 1.0.0. The aaa
      // record gets no package, which is why its list entry carries no name.
      ASSERT_TRUE(base::WriteFileAtomic(dir + "/packages/demo.plugins.lamp/1.0.0.tvx", packageBytes()).ok());
    }
    h.server->StartPlugins(h.context());
  };
  return o;
}

// A body that is not JSON records a failure and yields an empty Json, so the remaining checks fail
// one by one.
base::Json parse(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

TEST(HubStore, ListsTheInstalledPluginsWithTheirState) {
  Hub hub(withPlugins(kState));
  ASSERT_NE(hub.server->Plugins, nullptr);
  EXPECT_EQ(hub.Get("/api/v1/store/installed", "").status, 401);
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  Reply r = hub.Get("/api/v1/store/installed");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = parse(r);
  EXPECT_FALSE(j["safeMode"].bool_value());
  // kState lists lamp before aaa, yet the reply puts aaa first: the list is sorted by id.
  ASSERT_EQ(j["plugins"].size(), 2u);
  const base::Json& aaa = j["plugins"][0];
  const base::Json& lamp = j["plugins"][1];
  EXPECT_EQ(aaa["id"].string_value(), "demo.plugins.aaa");
  EXPECT_EQ(aaa.Find("name"), nullptr) << "its package is not stored";
  EXPECT_EQ(lamp["id"].string_value(), kID);
  EXPECT_EQ(lamp["state"].string_value(), "STOPPED");
  EXPECT_EQ(lamp["health"].string_value(), "stopped");
  EXPECT_EQ(lamp["tier"].string_value(), "OFFICIAL");
  EXPECT_EQ(lamp["name"]["en"].string_value(), "Lamp");
  EXPECT_EQ(lamp["requiredPermissions"][0]["id"].string_value(), "device.read");
  // The token's value is never in settings; it shows up only because secretKeys names it, as a
  // reference marked set.
  EXPECT_EQ(*base::ToJson(lamp["settings"]), R"({"brightness":5,"token":{"secretRef":"token","set":true}})");
  EXPECT_EQ(lamp["lastStart"].string_value(), "0001-01-01T00:00:00Z");

  Reply one = hub.Get("/api/v1/store/installed/demo.plugins.lamp");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(*base::ToJson(parse(one)["storage"]), R"({"bytes":0,"keys":0,"quotaBytes":1048576,"schemaVersion":1})");
  Reply none = hub.Get("/api/v1/store/installed/demo.plugins.none");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":{"code":"not_found","message":"not installed"}})" "\n");

  // Logs for an id that is not installed answer 200 with an empty list, unlike the 404 of the
  // plugin route above.
  Reply logs = hub.Get("/api/v1/store/installed/demo.plugins.none/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, "{\"logs\":[]}\n");
  Reply metrics = hub.Get("/api/v1/store/installed/demo.plugins.lamp/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(parse(metrics)["metrics"]["byOp"].kind(), base::JsonKind::kObject);
}

TEST(HubStore, PutSettingsRewritesStateJSON) {
  Hub hub(withPlugins(kState));
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string state = hub.dir.Join("plugins/state.json");
  // The snapshot is taken before any PUT, so the comparison after the refusals shows that none of
  // them touched the file.
  const std::string before = *base::ReadFile(state);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } refusals[] = {
      {R"({"brightness":3,"nope":1})", 422,
       R"({"error":{"code":"configuration","message":"setting nope cannot be set here","reasons":[],"permissions":[]}})"},
      {R"({"token":"x"})", 422,
       R"({"error":{"code":"configuration","message":"setting token cannot be set here","reasons":[],"permissions":[]}})"},
      {R"({"brightness":11})", 422,
       R"({"error":{"code":"configuration","message":"setting brightness is out of range","reasons":[],"permissions":[]}})"},
  };
  // Each refusal answers 422 with the configuration code: nope is no declared setting, token is a
  // secret, and 11 is above brightness's max of 10. The first body also holds a valid brightness
  // of 3, which is refused along with it.
  for (const Case& c : refusals) {
    Reply r = hub.Send("PUT", "/api/v1/store/installed/demo.plugins.lamp/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.body;
  }
  Reply gone = hub.Send("PUT", "/api/v1/store/installed/demo.plugins.none/settings", "{}");
  EXPECT_EQ(gone.status, 404);
  // The PUT route's 404 carries the empty reasons and permissions arrays that the GET route's 404
  // leaves out.
  EXPECT_EQ(gone.body,
            R"({"error":{"code":"not_found","message":"not installed","reasons":[],"permissions":[]}})" "\n");
  // A body that is valid JSON but not an object is a 400, not a configuration refusal.
  EXPECT_EQ(hub.Send("PUT", "/api/v1/store/installed/demo.plugins.lamp/settings", "[1]").status, 400);
  EXPECT_EQ(*base::ReadFile(state), before) << "refused changes write nothing";

  // 7 lies within 1..10, so it is accepted, returned in the installed record and written through
  // to state.json.
  Reply ok = hub.Send("PUT", "/api/v1/store/installed/demo.plugins.lamp/settings", R"({"brightness":7})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parse(ok)["installed"]["settings"]["brightness"], base::Json(7));
  plugins::StateDoc saved;
  ASSERT_TRUE(base::DecodeJson(*base::ReadFile(state), saved).ok());
  EXPECT_EQ(saved.Plugins.at(kID).Settings.at("brightness"), base::Json(7));

  auto info = base::Stat(state);
  ASSERT_TRUE(info.ok());
  // The rewritten file is readable and writable by its owner only.
  EXPECT_EQ(info->mode, 0600);
}

TEST(HubStore, WithoutARuntimeTheRoutesAnswer503) {
  // A state.json that cannot be read keeps the runtime off rather than being replaced.
  HubOptions o;
  o.setup = [](Hub& h) {
    // A directory named state.json, given a child, makes the state unreadable; the runtime stays
    // off and leaves the directory in place.
    ASSERT_TRUE(base::MkdirAll(h.dir.Join("plugins/state.json/unreadable"), 0700).ok());
    h.server->StartPlugins(h.context());
  };
  Hub hub(o);
  EXPECT_EQ(hub.server->Plugins, nullptr);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  const std::string off = R"({"error":{"code":"unavailable","message":"the plugin runtime is not running"}})" "\n";
  for (const char* path : {"/api/v1/store/installed", "/api/v1/store/installed/x", "/api/v1/store/installed/x/logs",
                           "/api/v1/store/installed/x/metrics"}) {
    Reply r = hub.Get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, off) << path;
  }
  Reply put = hub.Send("PUT", "/api/v1/store/installed/x/settings", "{}");
  EXPECT_EQ(put.status, 503);
  EXPECT_TRUE(base::Exists(hub.dir.Join("plugins/state.json/unreadable")));
}

}  // namespace
}  // namespace tarvel::hubkit
