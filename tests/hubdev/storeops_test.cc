// Two store operations on a running hubdev: updating an installed plugin to the newer
// release its registry offers, and leaving plugin safe mode after three short boots.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "proc_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Builds a curl call whose -w option appends a space and the HTTP status after the body, so a
// reply reads as the body followed by " 200". A JSON body and its content type are added only when
// the body is non-empty.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string args = "-X " + method + " -w ' %{http_code}'";
  if (!body.empty()) args += " -H 'Content-Type: application/json' -d " + shellQuote(body);
  return hub.Curl(args + " " + shellQuote(hub.url + path));
}

// Returns an empty Json after recording a failure when the reply's body does not parse, so callers
// can go on indexing it without crashing.
base::Json parse(const std::string& reply) {
  // The last space in the reply is the one -w put before the status, so cutting there leaves the
  // whole body even when the JSON itself contains spaces.
  base::Result<base::Json> j = base::ParseJson(reply.substr(0, reply.rfind(' ')));
  EXPECT_TRUE(j.ok()) << reply;
  return j.ok() ? *j : base::Json();
}

TEST(HubdevStoreOps, AnUpdateTheRegistryOffersInstallsThroughTheRoute) {
  base::Result<base::TempDir> tmp = base::TempDir::Make("hubdev-storeops-");
  ASSERT_TRUE(tmp.ok());
  const std::string tool = shellQuote(TARVEL_TOOL), key = shellQuote(tmp->Join("dev.key"));
  const std::string registry = tmp->Join("registry");
  // keygen writes the key to the temp dir and prints a "public key: " line; the key is the text
  // between that mark and the next newline.
  std::string out = output(tool + " keygen --out " + key + " --id dev-test 2>&1");
  const std::string mark = "public key: ";
  const std::size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  // The length is the newline's position minus the key's start. If no newline follows, find gives
  // npos and the huge count makes substr take the rest of the output.
  const std::string publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  // Each publish writes a manifest for the given version, packs and signs it with the dev-test
  // key, and adds the package to the one registry directory.
  auto publish = [&](const std::string& version) {
    const std::string src = tmp->Join("src-" + version), pkg = tmp->Join("ops-" + version + ".tvx");
    ASSERT_TRUE(base::WriteFileAtomic(src + "/manifest.json", storeManifest("demo.ops.tool", "demo.ops", "utilities", version)).ok());
    output(tool + " pack " + shellQuote(src) + " --key " + key + " --key-id dev-test --out " + shellQuote(pkg) + " 2>&1");
    const std::string added = output(tool + " registry add " + shellQuote(registry) + " " + shellQuote(pkg) + " 2>&1");
    ASSERT_NE(added.find("added demo.ops.tool"), std::string::npos) << added;
  };
  publish("1.0.0");

  // The hub reads packages from the same registry directory that publish fills.
  Hubdev hub({"--data", tmp->Join("data"), "--registry", registry});
  ASSERT_TRUE(hub.Serving());
  // Enrolls the printed public key under the id the packages were signed with, before anything
  // from the registry is installed.
  ASSERT_EQ(send(hub, "POST", "/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");
  std::string got = send(hub, "POST", "/api/v1/store/plugins/demo.ops.tool/install", R"({"approveRequired":true})");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  // With only 1.0.0 in the registry the update route refuses with a 409 state error and does not
  // reinstall the same version.
  EXPECT_EQ(send(hub, "POST", "/api/v1/store/installed/demo.ops.tool/update"),
            R"j({"error":{"code":"state","message":"the package is not newer than 1.0.0 (raise the version, or )j"
            R"j(reinstall the same version with install-local --force)","reasons":[],"permissions":[]}})j" "\n 409");

  // The registry now offers 1.1.0 and the route installs it.
  publish("1.1.0");
  // Refresh comes before the update so the hub sees the 1.1.0 that was just added.
  ASSERT_TRUE(send(hub, "POST", "/api/v1/store/refresh").ends_with(" 200"));
  got = send(hub, "POST", "/api/v1/store/installed/demo.ops.tool/update", R"({"approvedPermissions":[]})");
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  base::Json reply = parse(got);
  const base::Json& installed = reply["installed"];
  EXPECT_EQ(installed["id"].string_value(), "demo.ops.tool");
  EXPECT_EQ(installed["version"].string_value(), "1.1.0");
  EXPECT_EQ(installed["previousVersion"].string_value(), "1.0.0");
  EXPECT_EQ(installed["state"].string_value(), "RUNNING");
  // Neither a rollback nor an error in the reply means the new version was kept.
  EXPECT_TRUE(reply["rolledBack"].is_null() && reply["error"].is_null()) << got;

  // The stored record keeps both the new version and the one it replaced.
  base::Json rec = hub.GetJSON("/api/v1/store/installed/demo.ops.tool");
  EXPECT_EQ(rec["version"].string_value(), "1.1.0");
  EXPECT_EQ(rec["previousVersion"].string_value(), "1.0.0");
  // An id with no installed record answers 404.
  EXPECT_EQ(send(hub, "POST", "/api/v1/store/installed/demo.ops.missing/update"),
            R"({"error":{"code":"not_found","message":"no newer version in the Store"}})" "\n 404");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevStoreOps, LeavingSafeModeLetsPluginsStartAgain) {
  base::Result<base::TempDir> tmp = base::TempDir::Make("hubdev-leave-");
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp->Join("data");
  // Two boots each quit as soon as they are ready and exit with code 0; the third boot then
  // reports safe mode.
  for (int boot = 1; boot <= 2; boot++) {
    ProcHub h(data);
    ASSERT_TRUE(h.ready());
    EXPECT_EQ(h.hub().Command("quit"), "ok");
    EXPECT_EQ(h.hub().Wait().code, 0);
  }
  {
    ProcHub h(data);
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.hub().GetJSON("/api/v1/store/installed")["safeMode"].bool_value());
    // An install succeeds in safe mode, but the plugin is not left running.
    std::string got = h.Install("declarative");
    ASSERT_TRUE(got.ends_with(" 200")) << got;
    EXPECT_NE(h.Record("declarative")["state"].string_value(), "RUNNING");

    // Leaving answers plainly, clears the count of boot failures and starts nothing itself.
    EXPECT_EQ(h.Post("/api/v1/store/safe-mode/leave", ""), "{\"safeMode\":false}\n 200");
    EXPECT_FALSE(h.hub().GetJSON("/api/v1/store/installed")["safeMode"].bool_value());
    // The persisted plugin state is checked directly, so leaving safe mode is known to survive a
    // restart and to reset the failure count to 0.
    base::Result<base::Json> state = base::ParseJson(base::ReadFile(data + "/plugins/state.json").value_or(""));
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE((*state)["safeMode"].bool_value());
    EXPECT_EQ((*state)["bootFailures"].Int64(), 0);
    // Leaving safe mode does not start plugins that were already installed.
    EXPECT_NE(h.Record("declarative")["state"].string_value(), "RUNNING");

    // The start that safe mode refused now runs; leaving again still answers the same.
    got = h.Post("/api/v1/store/installed/demo.fixture.declarative/start", "{}");
    ASSERT_TRUE(got.ends_with(" 200")) << got;
    // Start returns before the plugin runs, so its state is polled until it reads RUNNING.
    EXPECT_TRUE(eventually([&] { return h.Record("declarative")["state"].string_value() == "RUNNING"; }));
    // Leaving while already out of safe mode gives the same 200 answer.
    EXPECT_EQ(h.Post("/api/v1/store/safe-mode/leave", ""), "{\"safeMode\":false}\n 200");
    EXPECT_EQ(h.hub().Command("quit"), "ok");
    EXPECT_EQ(h.hub().Wait().code, 0);
  }
  // The next boot starts the plugin by itself.
  ProcHub h(data);
  ASSERT_TRUE(h.ready());
  // With the count reset, this boot is not in safe mode and starts the installed plugin without
  // being asked.
  EXPECT_FALSE(h.hub().GetJSON("/api/v1/store/installed")["safeMode"].bool_value());
  EXPECT_TRUE(eventually([&] { return h.Record("declarative")["state"].string_value() == "RUNNING"; }));
}

}  // namespace
}  // namespace tarvel
