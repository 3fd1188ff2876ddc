// The privacy routes through the hub: the page of 51 items with their sizes, the export
// downloaded with curl and checked by python's zipfile and unzip, and forgetting, with
// the plugin runtime's own way for plugins' data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "api/pluginapi/plugin_host.h"
#include "api/privacy.h"
#include "api/server.h"
#include "base/crypto.h"
#include "guardian/guardian.h"
#include "guardian/incidents.h"
#include "guardian/privacy.h"
#include "hubkit.h"
#include "plugins/manager.h"
#include "plugins/package.h"
#include "store/store.h"

namespace tarvel::hubkit {
namespace {

// Takes the reply body as JSON and expects it to parse; callers use it only on replies that should
// carry a JSON object.
base::Json parse(const Reply& r) { return base::ParseJson(r.body).value(); }

// Runs a command through the shell and returns everything it printed on standard output; standard
// error is not captured, the exit status is dropped by pclose, and a failed popen gives an empty
// string.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // Reads in 4096-byte chunks until fread returns 0, so output of any length is kept whole.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes a file under the hub's data directory, making its parent directories with mode 0700
// first; the ASSERTs here end only this helper on failure, not the calling test.
void put(Hub& hub, const std::string& rel, const std::string& data) {
  std::string path = hub.dir.Join(rel);
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path, data).ok());
}

// The path is placed between quotes without escaping, so paths passed here must need none; confirm
// is inserted raw, so "true" and "false" arrive as JSON booleans and other text changes the body's
// shape.
Reply forget(Hub& hub, const std::string& path, const std::string& confirm = "true") {
  return hub.Send("POST", "/api/v1/privacy/forget", "{\"path\":\"" + path + "\",\"confirm\":" + confirm + "}");
}

// The page lists 57 items in a fixed order, so the tests below address items by index.
TEST(HubPrivacy, PageListsEveryItem) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Two day files of 100 and 20 bytes: the "events" directory item at index 22 reports their sum,
  // 120.
  put(hub, "events/2023-11-14.jsonl", std::string(100, 'e'));
  put(hub, "events/2023-11-13.jsonl", std::string(20, 'e'));
  // Five bytes, which the credential item at index 56 reports as its size.
  put(hub, "ha_token", "token");
  Reply r = hub.Get("/api/v1/privacy");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = parse(r);
  const std::vector<base::Json>& items = j["items"].items();
  ASSERT_EQ(items.size(), 57u);
  for (std::size_t i = 0; i < items.size(); i++) {
    // Only the first 31 items carry a second-language description.
    EXPECT_EQ(items[i].Find("whatZh") != nullptr, i < 31) << i;
    std::string cls = items[i]["class"].string_value();
    // An item is marked exported exactly when its class is one of these two; every other class,
    // credentials included, stays out of the export.
    EXPECT_EQ(items[i]["exported"].bool_value(), cls == "owner_private_data" || cls == "transferable_home_data") << i;
  }
  EXPECT_EQ(base::ToJson(items[22]).value(),
            R"({"path":"events","class":"owner_private_data","dir":true,"what":"Roda Zadov event history",)"
            R"("exists":true,"bytes":120,"exported":true,"forgettable":true,"whatZh":"实时家庭事件记录"})");
  EXPECT_EQ(base::ToJson(items[56]).value(),
            R"({"path":"ha_token","class":"device_credential","what":"Tarvel's Home Assistant token: create a new one )"
            R"(in Home Assistant if the old owner may have it","exists":true,"bytes":5,"exported":false,"forgettable":false})");
  EXPECT_EQ(base::ToJson(j["retention"]).value(),
            R"({"events":"Roda Zadov events: 30 days","intel":"episodes: 90 days; environment history: 30 days; )"
            R"(daily rollups: 2 years","incidents":"until deleted","ai_audit":"the last 200 entries"})");
  EXPECT_EQ(j["note"].string_value(), "everything stays on this Tarvel; secrets and device credentials are never exported");
  // An empty credential argument sends the request with no session, which the route refuses.
  EXPECT_EQ(hub.Get("/api/v1/privacy", "").status, 401);
}

TEST(HubPrivacy, ExportDownloadsAsOneZip) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Incident logging writes through this logger; the discarding sink keeps the test output quiet.
  base::Logger log{base::DiscardSink()};
  // Recording one incident creates incidents.json, one of the entries the export must contain.
  ASSERT_TRUE(guardian::noteIncident(hub.dir.path(), log, "smoke", "binary_sensor.smoke", "Smoke",
                                     base::Time::FromSys(hub.clock.Now()))
                  .value());
  put(hub, "guardian/cabinet.json", "{\"schemaVersion\":1}");
  put(hub, "plugins/data/com.example.a/store.json", "{\"schemaVersion\":1,\"kv\":{}}");
  // Each of these files is written with content, and none of them may appear in the zip listing
  // below.
  for (const char* secret : {"ha_token", "ai_key", "ai.json", "offsite.json", "offsite.env", "map.json",
                             "plugin_secrets/com.example.a.json"})
    put(hub, secret, "secret");
  // A plugin links a secret into its own data folder.
  ASSERT_EQ(::symlink(hub.dir.Join("ha_token").c_str(), hub.dir.Join("plugins/data/com.example.a/token").c_str()), 0);

  std::string zip = hub.dir.Join("export.zip"), headers = hub.dir.Join("export.headers");
  // curl writes the body to the zip file and the response head to the headers file, and with -s
  // prints only the status code requested by -w, so the returned string is just that code.
  std::string code = shell("curl -s -o " + ShellQuote(zip) + " -D " + ShellQuote(headers) + " -w '%{http_code}' -H " +
                           ShellQuote("Cookie: " + hub.CookieHeader()) + " " + ShellQuote(hub.url + "/api/v1/privacy/export"));
  ASSERT_EQ(code, "200");
  std::string head = base::ReadFile(headers).value();
  // The expected file name uses the day in the store's time zone at the hub's clock time, the same
  // day the export names; for 14 November 2023 the format below gives "20231114".
  base::Time::Civil day = hub.store->TimeZone().In(base::Time::FromSys(hub.clock.Now())).ToCivil();
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", day.year, day.month, day.day);
  // Each header line in the saved head ends in CRLF, so matching the terminator checks the whole
  // value and not just a prefix.
  EXPECT_NE(head.find("Content-Type: application/zip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("Content-Disposition: attachment; filename=\"tarvel-data-") + date + ".zip\"\r\n"),
            std::string::npos)
      << head;

  // Two separate zip readers must both accept the archive; std::system returns 0 only when the
  // checker exits successfully.
  EXPECT_EQ(std::system(("/usr/bin/python3 -m zipfile -t " + ShellQuote(zip) + " >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("unzip -tq " + ShellQuote(zip) + " >/dev/null").c_str()), 0);
  // -Z1 prints one entry name per line in archive order, so the comparison also fixes the order;
  // the symlinked token and every secret are absent.
  std::string names = shell("unzip -Z1 " + ShellQuote(zip));
  EXPECT_EQ(names,
            "incidents.json\nplugins/data/com.example.a/store.json\nidentity.json\nguardian/cabinet.json\nmanifest.json\n")
      << names;
  // unzip -p prints the named entry to standard output, here the manifest alone.
  base::Json manifest = base::ParseJson(shell("unzip -p " + ShellQuote(zip) + " manifest.json")).value();
  // Four items: the four data entries, not counting the manifest itself.
  EXPECT_EQ(manifest["items"].size(), 4u);
  EXPECT_EQ(base::ToJson(manifest["skippedOverLimit"]).value(), "[]");
}

TEST(HubPrivacy, Forgetting) {
  Hub hub({.load = false, .setup = [](Hub& h) { h.server->StartPlugins(h.context()); }});
  ASSERT_TRUE(hub.server->Plugins);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Logger log{base::DiscardSink()};
  ASSERT_TRUE(guardian::noteIncident(hub.dir.path(), log, "smoke", "binary_sensor.smoke", "Smoke",
                                     base::Time::FromSys(hub.clock.Now()))
                  .value());

  Reply r = forget(hub, "incidents.json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"path\":\"incidents.json\",\"forgotten\":true}\n");
  EXPECT_FALSE(base::Exists(hub.dir.Join("incidents.json")));
  EXPECT_EQ(forget(hub, "incidents.json").body, "{\"path\":\"incidents.json\",\"forgotten\":false}\n");

  const std::string notForgettable =
      "{\"error\":{\"code\":\"not_forgettable\",\"message\":\"this kind of data cannot be forgotten on its own\"}}\n";
  // A path outside the inventory, a credential, a path leaving the data directory and the empty
  // path all get the same refusal, so the reply does not tell these cases apart.
  for (const char* path : {"care.json", "ha_token", "../incidents.json", ""}) {
    r = forget(hub, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, notForgettable) << path;
  }
  const std::string needsConfirm =
      "{\"error\":{\"code\":\"bad_request\",\"message\":\"body needs path and confirm=true\"}}\n";
  // A false confirm and a missing confirm are both refused as malformed bodies.
  EXPECT_EQ(forget(hub, "incidents.json", "false").body, needsConfirm);
  EXPECT_EQ(hub.Send("POST", "/api/v1/privacy/forget", "{\"path\":\"incidents.json\"}").body, needsConfirm);

  // The learned zones and relations stay, whoever forgets the rest.
  for (const char* f : {"intel/zones.json", "intel/relations.json", "intel/routines.json", "intel/usage.json"})
    put(hub, f, "{}");
  // Forgetting the "intel" directory removes routines and usage but keeps the learned zones and
  // relations.
  EXPECT_EQ(forget(hub, "intel").body, "{\"path\":\"intel\",\"forgotten\":true}\n");
  EXPECT_TRUE(base::Exists(hub.dir.Join("intel/zones.json")));
  EXPECT_TRUE(base::Exists(hub.dir.Join("intel/relations.json")));
  EXPECT_FALSE(base::Exists(hub.dir.Join("intel/routines.json")));

  // The running event log forgets its day files itself.
  put(hub, "events/2023-11-14.jsonl", "{}");
  EXPECT_EQ(forget(hub, "events").body, "{\"path\":\"events\",\"forgotten\":true}\n");
  EXPECT_FALSE(base::Exists(hub.dir.Join("events/2023-11-14.jsonl")));
}

// The guardian and the plugin runtime keep their items in memory as well: forgetting
// empties them there, so that no later save writes them back, and leaves nothing held.
TEST(HubPrivacy, RunningComponentsForgetWhatTheyKeepInMemory) {
  // Both files are seeded before the components start, so each one loads its items into memory.
  Hub hub({.load = false,
           .files = {{"guardian/recovery.json",
                      R"({"schemaVersion":1,"savedAt":"2023-11-14T22:13:20Z","stable":{"light.a":{"state":"off",)"
                      R"("since":"2023-11-14T20:00:00Z"}},"reports":[{"id":"outage-1","type":"power","evidence":[],)"
                      R"("start":"2023-11-14T21:00:00Z","affected":3,"tracked":5,"items":[],"restored":2,"failed":0,)"
                      R"("partial":false}],"policy":{"autoLights":true,"autoSwitchOff":false,"restoreClimate":false}})"},
                     {"plugins/attention.json",
                      R"({"demo.plugins.lamp":{"k":{"key":"k","title":{"zh":"","en":"T"},"detail":{"zh":"","en":"D"},)"
                      R"("severity":"info","since":"2023-11-14T08:00:00Z"}}})"}},
           .setup = [](Hub& h) { h.server->StartPlugins(h.context()); }});
  api::Server& s = *hub.server;
  ASSERT_TRUE(s.guardian);
  ASSERT_TRUE(s.Plugins);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // The inventory lookup is dereferenced directly; both paths must be inventory items.
  const guardian::DataItem& recovery = *guardian::inventoryItem("guardian/recovery.json");
  const guardian::DataItem& attention = *guardian::inventoryItem("plugins/attention.json");
  // The one report from the seeded file is in memory before anything is forgotten.
  ASSERT_EQ(s.guardian->recovery().Reports().size(), 1u);
  EXPECT_TRUE(api::itemHeld(s, recovery));
  EXPECT_TRUE(api::itemHeld(s, attention));

  EXPECT_EQ(forget(hub, "guardian/recovery.json").body, "{\"path\":\"guardian/recovery.json\",\"forgotten\":true}\n");
  EXPECT_TRUE(s.guardian->recovery().Reports().empty());
  EXPECT_FALSE(api::itemHeld(s, recovery));
  // A missing or unreadable file turns into an empty Json, so the two size checks would pass on
  // their own; the policy check below is what proves the file was rewritten.
  base::Json saved = base::ParseJson(base::ReadFile(hub.dir.Join("guardian/recovery.json")).value_or("")).value_or(base::Json());
  EXPECT_EQ(saved["reports"].size(), 0u);
  EXPECT_EQ(saved["stable"].size(), 0u);
  EXPECT_TRUE(saved["policy"]["autoLights"].bool_value()) << "the restore policy stays";

  EXPECT_EQ(forget(hub, "plugins/attention.json").body, "{\"path\":\"plugins/attention.json\",\"forgotten\":true}\n");
  // The attention file is rewritten as an empty object rather than deleted.
  EXPECT_EQ(base::ReadFile(hub.dir.Join("plugins/attention.json")).value_or(""), "{}\n");
  EXPECT_FALSE(api::itemHeld(s, attention));
  // The host's attention map is read under its mutex, which stays locked until the test ends.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  EXPECT_TRUE(s.pluginHost->attention.empty());
}

// A declarative plugin, enabled; installed by hand before the runtime starts.
const char kManifest[] = R"({
  "manifestVersion": 1, "id": "demo.plugins.lamp", "name": {"en": "Lamp"},
  "description": {"en": "Keeps a lamp company."}, "version": "1.0.0", "publisher": "demo.plugins",
  "category": "utilities", "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_PREFERRED"}, "extensions": ["ui"],
  "permissions": {"required": ["device.read"]}, "dataDisclosure": {"internet": "none"}
})";
// The plugin is recorded as enabled but stopped, with only device.read granted, so the runtime can
// start it on request.
const char kState[] = R"({"schemaVersion":1,"plugins":{
  "demo.plugins.lamp":{"id":"demo.plugins.lamp","version":"1.0.0","tier":"OFFICIAL","source":"STORE_INSTALLED",
    "state":"STOPPED","enabled":true,"granted":["device.read"],"settings":{},
    "installedAt":"2025-05-01T08:00:00Z","updatedAt":"2025-05-01T08:00:00Z","lastStart":"0001-01-01T00:00:00Z",
    "errorCount":0,"restartCount":0,"health":"stopped","packageHash":"00"}},
 "bootFailures":0,"safeMode":false})";

TEST(HubPrivacy, PluginDataGoesThroughThePluginRuntime) {
  Hub hub({.load = false, .setup = [](Hub& h) {
             // A fresh signing key each run; the package holds only the manifest.
             auto key = base::Ed25519Generate().value();
             std::string pkg = plugins::Build({{"manifest.json", kManifest}}, "dev", key.private_key).value();
             // The state, the package and an attention item for the plugin are written before the
             // runtime starts, so it finds the plugin installed.
             ASSERT_TRUE(base::WriteFileAtomic(h.dir.Join("plugins/state.json"), kState).ok());
             ASSERT_TRUE(base::WriteFileAtomic(h.dir.Join("plugins/packages/demo.plugins.lamp/1.0.0.tvx"), pkg).ok());
             ASSERT_TRUE(base::WriteFileAtomic(h.dir.Join("plugins/attention.json"),
                                               R"({"demo.plugins.lamp":{"k":{"key":"k","title":{"zh":"","en":"T"},)"
                                               R"("detail":{"zh":"","en":"D"},"severity":"info",)"
                                               R"("since":"2025-05-01T08:00:00Z"}}})")
                             .ok());
             h.server->StartPlugins(h.context());
           }});
  std::shared_ptr<plugins::Manager> m = hub.server->Plugins;
  ASSERT_TRUE(m);
  // Starting the plugin gives it a session whose storage is backed by store.json in its data
  // folder.
  ASSERT_TRUE(m->Start(hub.context(), "demo.plugins.lamp").ok());
  plugins::SessionPtr before = m->Session("demo.plugins.lamp");
  ASSERT_TRUE(before);
  // The stored value is JSON text, a quoted string.
  ASSERT_TRUE(before->Storage().Set("seen", "\"yes\"").ok());
  ASSERT_TRUE(base::Exists(hub.dir.Join("plugins/data/demo.plugins.lamp/store.json")));

  // Called directly rather than over HTTP, so the plugin runtime itself has to clear the folder.
  EXPECT_TRUE(api::forgetItem(*hub.server, *guardian::inventoryItem("plugins/data")));
  EXPECT_FALSE(base::Exists(hub.dir.Join("plugins/data/demo.plugins.lamp/store.json")));
  // The runtime's state file stays, so the plugin remains installed and enabled.
  EXPECT_TRUE(base::Exists(hub.dir.Join("plugins/state.json")));
  EXPECT_EQ(base::ReadFile(hub.dir.Join("plugins/attention.json")).value_or(""), "{}\n") << "its attention items go too";
  // Stopped and started again: a new session that remembers nothing.
  plugins::SessionPtr after = m->Session("demo.plugins.lamp");
  // The session is a new object, and its storage answers with no error but no value for the old
  // key.
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Storage().Get("seen").value(), std::nullopt);
}

TEST(HubPrivacy, WithoutADataDirectory) {
  // Clearing setupDir leaves the server with no data directory, though the test's directory still
  // exists on disk.
  Hub hub({.load = false, .setup = [](Hub& h) { h.server->setupDir.clear(); }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // The file is really on disk, yet every item reports it does not exist, so the inventory looks
  // only at the server's own data directory.
  put(hub, "incidents.json", "[]");
  base::Json j = parse(hub.Get("/api/v1/privacy"));
  ASSERT_EQ(j["items"].size(), 57u);
  for (const base::Json& item : j["items"].items()) EXPECT_FALSE(item["exists"].bool_value());
  Reply r = hub.Get("/api/v1/privacy/export");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"no data directory\"}}\n");
  EXPECT_EQ(forget(hub, "incidents.json").body, "{\"path\":\"incidents.json\",\"forgotten\":false}\n");
  EXPECT_TRUE(base::Exists(hub.dir.Join("incidents.json")));
}

}  // namespace
}  // namespace tarvel::hubkit
