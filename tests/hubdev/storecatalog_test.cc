// The store's catalog on hubdev over a registry directory made with `tarvel-plugin
// registry add` (hubdev --registry), in the region TARVEL_REGION names; installing from
// it; the UI preferences with their limits and their damaged file; and the switches
// changed at the same moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// A registry of four declarative plugins, made once for the test program: a com.tarvel
// energy plugin, one restricted to DE without a notice, one restricted to DE with a
// notice, and a plain one.
class Catalog {
 public:
  // The registry is built on the first call only, and every later test in the program reuses the
  // same directory and public key.
  static Catalog& Get() {
    static Catalog c;
    return c;
  }
  // dir is the registry directory that tests pass to hubdev with --registry; publicKey stays empty
  // if the keygen output lacks the "public key: " mark.
  std::string dir, publicKey;

 private:
  Catalog() : tmp_(*base::TempDir::Make("hubdev-catalog-")) {
    dir = tmp_.Join("registry");
    const std::string tool = shellQuote(TARVEL_TOOL), key = shellQuote(tmp_.Join("dev.key"));
    // One developer key signs all four packages, so a test only has to enroll this single key
    // before it installs anything from the registry.
    std::string out = output(tool + " keygen --out " + key + " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    // The key runs from just after the mark up to the next newline: for "public key: ABC\n" at the
    // start, at is 0, so the start is 12 and the length is 15 - 0 - 12 = 3, giving "ABC".
    if (std::size_t at = out.find(mark); at != std::string::npos)
      publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    // An empty distribution means the row gets no distribution file and no --distribution flag, so
    // the plugin is offered everywhere.
    struct Row {
      std::string id, publisher, category, distribution;
    } rows[] = {
        {"com.tarvel.meter", "com.tarvel", "energy", ""},
        {"demo.region.de", "demo.region", "utilities", R"({"restrictedRegions":["DE"]})"},
        {"demo.region.notice", "demo.region", "utilities",
         R"({"restrictedRegions":["DE"],"notice":{"en":"Not offered in Germany."}})"},
        {"demo.plain.tool", "demo.plain", "utilities", ""},
    };
    // For each row the manifest is written, the package is packed and signed, and then it is added
    // to the registry. Only the "added <id>" line of the registry step is checked, so a failed
    // pack shows up there.
    for (const Row& r : rows) {
      const std::string src = tmp_.Join(r.id), pkg = tmp_.Join(r.id + ".tvx");
      EXPECT_TRUE(base::WriteFileAtomic(src + "/manifest.json", storeManifest(r.id, r.publisher, r.category)).ok());
      output(tool + " pack " + shellQuote(src) + " --key " + key + " --key-id dev-test --out " + shellQuote(pkg) +
             " 2>&1");
      std::string dist;
      if (!r.distribution.empty()) {
        EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join(r.id + ".dist.json"), r.distribution).ok());
        dist = " --distribution " + shellQuote(tmp_.Join(r.id + ".dist.json"));
      }
      out = output(tool + " registry add " + shellQuote(dir) + " " + shellQuote(pkg) + dist + " 2>&1");
      EXPECT_NE(out.find("added " + r.id), std::string::npos) << out;
    }
  }
  base::TempDir tmp_;
};

// curl's -w appends " <status>", so cutting at the last blank leaves the JSON body: "{...}\n 200"
// becomes "{...}\n". Callers that check a file append " x" so that the same cut keeps the whole
// file.
std::string pyCheck(const std::string& reply, const std::string& checks) {
  const std::string json = reply.substr(0, reply.rfind(' '));
  const std::string script = "import json, sys\nd = json.load(sys.stdin)\n" + checks + "\nprint('ok')\n";
  return output("printf %s " + shellQuote(json) + " | /usr/bin/python3 -c " + shellQuote(script) + " 2>&1");
}

// The reply is the body followed by a blank and the HTTP status, in the form that pyCheck cuts.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string args = "-X " + method + " -w ' %{http_code}'";
  if (!body.empty()) args += " -H 'Content-Type: application/json' -d " + shellQuote(body);
  return hub.Curl(args + " " + shellQuote(hub.url + path));
}

TEST(HubdevStoreCatalog, ARegionHidesWhatItMayNotInstall) {
  Catalog& c = Catalog::Get();
  // The region is given with padding and in lower case; the assertions below hold only if this
  // value counts as DE.
  Hubdev hub({"--data", "DATA", "--registry", c.dir}, {"TARVEL_REGION= de "});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(send(hub, "POST", "/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + c.publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");

  // demo.region.de, which is restricted without a notice, is left out of the list, while
  // demo.region.notice is listed as UNAVAILABLE with its notice.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/store/plugins"), R"PY(
cards = {p["id"]: p for p in d["plugins"]}
assert sorted(cards) == ["com.tarvel.meter", "demo.plain.tool", "demo.region.notice"], sorted(cards)
n = cards["demo.region.notice"]
assert n["availability"] == "UNAVAILABLE" and n["availabilityNotice"] == {"en": "Not offered in Germany."}, n
m = cards["com.tarvel.meter"]
assert m["availability"] == "AVAILABLE" and "availabilityNotice" not in m and m["trust"] == "COMMUNITY", m
assert m["compatible"] is True and m["incompatibleReasons"] == [] and m["version"] == "1.0.0", m
assert d["store"]["source"].startswith("local:"), d["store"]
)PY"),
            "ok\n");
  // The hidden plugin's card answers 404, but its versions route below still lists it.
  EXPECT_EQ(send(hub, "GET", "/api/v1/store/plugins/demo.region.de"),
            R"({"error":{"code":"not_found","message":"no such plugin in the Store"}})" "\n 404");
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/store/plugins/demo.region.de/versions"), R"PY(
assert [v["version"] for v in d["versions"]] == ["1.0.0"] and d["versions"][0]["size"] > 0, d
)PY"),
            "ok\n");
  // The counts include the hidden plugin: utilities is 3 with demo.region.de, demo.region.notice
  // and demo.plain.tool, and the com.tarvel meter counts in both energy and official.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/store/categories"), R"PY(
counts = {c["id"]: c["count"] for c in d["categories"]}
assert counts["energy"] == 1 and counts["official"] == 1 and counts["utilities"] == 3, counts
assert d["categories"][0] == {"id": "official", "name": {"en": "Official", "zh": "官方"}, "count": 1}, d["categories"][0]
)PY"),
            "ok\n");

  // Installing from the Store: refused where it is not offered, then the plain one (an
  // unknown version installs the newest; a package signed with a developer key stays a
  // developer's package).
  EXPECT_EQ(pyCheck(send(hub, "POST", "/api/v1/store/plugins/demo.region.notice/install", "{}"), R"PY(
e = d["error"]
assert e["code"] == "distribution" and e["availability"] == "UNAVAILABLE", e
assert e["message"] == "this plugin is not offered for this installation through the official channel", e
)PY"),
            "ok\n");
  // Version 9.9.9 does not exist, so the newest, 1.0.0, is installed; the tier is
  // LOCAL_DEVELOPMENT because a developer key signed the package.
  EXPECT_EQ(pyCheck(send(hub, "POST", "/api/v1/store/plugins/demo.plain.tool/install",
                         R"({"approveRequired":true,"version":"9.9.9"})"),
                    R"PY(
i = d["installed"]
assert (i["id"], i["version"], i["tier"], i["state"]) == ("demo.plain.tool", "1.0.0", "LOCAL_DEVELOPMENT", "RUNNING"), i
assert "granted" in i and "packageHash" in i and "name" not in i, "the stored record"
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/store/plugins/demo.plain.tool"), R"PY(
assert d["installed"]["version"] == "1.0.0" and d["updateAvailable"] is False, d
assert d["runtime"] == {"kind": "declarative", "target": "LOCAL_REQUIRED", "background": False}, d["runtime"]
assert [p["id"] for p in d["requiredPermissions"]] == ["device.read"], d["requiredPermissions"]
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevStoreCatalog, PreferencesKeepTheirLimitsAndADamagedFileIsSetAside) {
  Catalog& c = Catalog::Get();
  base::Result<base::TempDir> tmp = base::TempDir::Make("hubdev-prefs-");
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp->Join("data");
  // A broken prefs file is written before hubdev starts, so that its first load meets it.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/plugins/ui_prefs.json", "{\"user:admin\": {not json").ok());
  Hubdev hub({"--data", data, "--registry", c.dir});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(send(hub, "POST", "/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + c.publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");
  // Only " 200" is looked for in the install reply; the pins below name this plugin's pages.
  ASSERT_NE(send(hub, "POST", "/api/v1/store/plugins/demo.plain.tool/install", R"({"approveRequired":true})")
                .find(" 200"),
            std::string::npos);

  std::string pinned;
  // Builds fifteen pins, "demo.plain.tool/p1" through "demo.plain.tool/p15", joined by commas.
  for (int i = 1; i <= 15; ++i) pinned += (i > 1 ? "," : "") + std::string("\"demo.plain.tool/p") + std::to_string(i) + "\"";
  // The expected result keeps only p1..p12: the two-slash key, the other plugin's key and p13..p15
  // are dropped. In seen, "x" has no slash and the second "a/b" is a duplicate. The "huge" size
  // becomes "medium", and the widget whose key "w" has no slash is dropped.
  const std::string body = R"({"sidebar":{"pinned":["demo.plain.tool/a/b","other.plugin/x",)" + pinned +
                           R"(],"seen":["x","a/b","a/b"]},"widgets":[{"key":"w/1","size":"huge"},{"key":"w/2","size":"small"},{"key":"w"}]})";
  std::string saved = send(hub, "PUT", "/api/v1/ui/prefs", body);
  EXPECT_EQ(pyCheck(saved, R"PY(
p = d["sidebar"]["pinned"]
assert p == ["demo.plain.tool/p%d" % i for i in range(1, 13)], p
assert d["sidebar"]["seen"] == ["a/b"], d["sidebar"]
assert d["widgets"] == [{"key": "w/1", "size": "medium"}, {"key": "w/2", "size": "small"}], d["widgets"]
assert "developer" not in d, d
)PY"),
            "ok\n");
  // Reading the prefs back gives the same body and status as the save.
  EXPECT_EQ(send(hub, "GET", "/api/v1/ui/prefs"), saved);
  // A JSON array instead of an object is refused with the expected shape in the message.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/ui/prefs", "[1]"),
            R"({"error":{"code":"bad_request","message":"body: {sidebar:{pinned, seen}, widgets}"}})" "\n 400");

  // The damaged file was set aside before the first write, whole.
  std::string kept;
  // The set-aside copy is found by name prefix, since its suffix is not known; if there are
  // several, the last one listed is kept.
  for (const base::DirEntry& e : *base::ReadDir(data + "/plugins"))
    if (e.name.starts_with("ui_prefs.json.damaged-")) kept = *base::ReadFile(data + "/plugins/" + e.name);
  EXPECT_EQ(kept, "{\"user:admin\": {not json");
  // Only the admin's entry remains, holding the twelve kept pins; the damaged content did not
  // survive into the new file.
  EXPECT_EQ(pyCheck(*base::ReadFile(data + "/plugins/ui_prefs.json") + " x", R"PY(
assert list(d) == ["user:admin"] and len(d["user:admin"]["sidebar"]["pinned"]) == 12, d
)PY"),
            "ok\n");

  // Two switches changed at the same moment, many times: the manager and
  // plugin_flags.json end with the last value of each.
  const std::string script = R"PY(
import json, sys, threading, urllib.request
url = sys.argv[1]
login = urllib.request.Request(url + "/api/v1/auth/login", method="POST",
                               data=json.dumps({"username": "admin", "password": "right-password"}).encode(),
                               headers={"Content-Type": "application/json"})
cookie = urllib.request.urlopen(login).headers["Set-Cookie"].split(";")[0]
def put(path, on):
  req = urllib.request.Request(url + path, data=json.dumps({"enabled": on}).encode(), method="PUT",
                               headers={"Content-Type": "application/json", "Cookie": cookie})
  urllib.request.urlopen(req).read()
def run(path, last):
  for i in range(30):
    put(path, i % 2 == 0)
  put(path, last)
ts = [threading.Thread(target=run, args=("/api/v1/store/dev", True)),
      threading.Thread(target=run, args=("/api/v1/store/community", False))]
for t in ts: t.start()
for t in ts: t.join()
print("done")
)PY";
  // The script logs in as admin, then two threads each flip one switch 30 times before writing a
  // final value: the dev switch ends True and the community switch ends False.
  ASSERT_TRUE(base::WriteFileAtomic(tmp->Join("flags.py"), script).ok());
  EXPECT_EQ(output("/usr/bin/python3 " + shellQuote(tmp->Join("flags.py")) + " " + shellQuote(hub.url) + " 2>&1"),
            "done\n");
  // The running manager must report each switch's final value, whatever order the concurrent
  // writes arrived in.
  EXPECT_EQ(pyCheck(send(hub, "GET", "/api/v1/store/status"), R"PY(
f = d["flags"]
assert f["localPluginDevelopment"] is True and f["communityPlugins"] is False, f
)PY"),
            "ok\n");
  // The saved flags file must agree with the manager, which shows that no write from the other
  // thread overwrote it with a stale value.
  EXPECT_EQ(pyCheck(*base::ReadFile(data + "/plugin_flags.json") + " x", R"PY(
assert d["localPluginDevelopment"] is True and d["communityPlugins"] is False, d
)PY"),
            "ok\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// --official-key: a com.tarvel package signed for the official key id installs as OFFICIAL
// only when hubdev trusts that key.
TEST(HubdevStoreCatalog, AnOfficialTestKeyMakesTarvelPackagesOfficial) {
  base::Result<base::TempDir> tmp = base::TempDir::Make("hubdev-official-");
  ASSERT_TRUE(tmp.ok());
  const std::string tool = shellQuote(TARVEL_TOOL), key = tmp->Join("official.key");
  // The package is signed with this key id; hubdev trusts the key only when its public half is
  // passed with --official-key.
  std::string out = output(tool + " keygen --out " + shellQuote(key) + " --id tarvel-official-2026 2>&1");
  const std::string mark = "public key: ";
  const std::size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  // The public key is written with a trailing newline to the file that the second hubdev reads.
  ASSERT_TRUE(base::WriteFileAtomic(tmp->Join("official.pub"), publicKey + "\n").ok());
  const std::string src = tmp->Join("com.tarvel.probe"), pkg = tmp->Join("probe.tvx");
  ASSERT_TRUE(base::WriteFileAtomic(src + "/manifest.json", storeManifest("com.tarvel.probe", "com.tarvel", "energy")).ok());
  out = output(tool + " pack " + shellQuote(src) + " --key " + shellQuote(key) +
               " --key-id tarvel-official-2026 --out " + shellQuote(pkg) + " 2>&1");
  // Packing is judged by the package file existing, with the tool output shown on failure.
  ASSERT_TRUE(std::filesystem::exists(pkg)) << out;

  // approve=1 accepts the required permissions, so the only thing that can decide the outcome is
  // the signature check.
  auto install = [&](Hubdev& hub) {
    return hub.Curl("-X POST -w ' %{http_code}' --data-binary @" + shellQuote(pkg) + " " +
                    shellQuote(hub.url + "/api/v1/store/dev/install?approve=1"));
  };
  {
    // Without --official-key the com.tarvel package is refused because its signature does not
    // verify with the official key.
    Hubdev hub({"--data", "DATA"});
    ASSERT_TRUE(hub.Serving());
    EXPECT_NE(install(hub).find("the signature does not verify with Tarvel's official key"), std::string::npos);
    EXPECT_EQ(hub.Command("quit"), "ok");
  }
  {
    // With the test key trusted, the same package installs with tier OFFICIAL and its state is
    // RUNNING.
    Hubdev hub({"--data", "DATA", "--official-key", tmp->Join("official.pub")});
    ASSERT_TRUE(hub.Serving());
    EXPECT_EQ(pyCheck(install(hub), R"PY(
i = d["installed"]
assert (i["id"], i["tier"], i["state"]) == ("com.tarvel.probe", "OFFICIAL", "RUNNING"), i
)PY"),
              "ok\n");
    EXPECT_EQ(hub.Command("quit"), "ok");
  }
}

}  // namespace
}  // namespace tarvel
