// The update offer on the installed-plugin record, on hubdev over a registry directory
// that gains newer releases while the hub runs (`tarvel-plugin registry add`, then the
// store's refresh).
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// manifest() hard-codes the same id in its text, so the two must stay equal.
constexpr const char kID[] = "demo.offer.tool";

// A declarative plugin at a version with its permissions and release notes.
std::string manifest(const std::string& version, const std::string& required, const std::string& optional,
                     const std::string& notes) {
  // required and optional are JSON array text and notes is JSON object text, all pasted in raw. An
  // empty notes leaves out releaseNotes together with its comma, so the manifest stays valid JSON.
  return R"({
  "manifestVersion": 1,
  "id": "demo.offer.tool",
  "name": {"en": "Offer tool"},
  "description": {"en": "A plugin of the update offer tests."},
  "version": ")" + version + R"(",
  "publisher": "demo.offer",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_REQUIRED"},
  "extensions": ["ui"],
  "permissions": {"required": )" + required + R"(, "optional": )" + optional + R"(},)" +
         (notes.empty() ? "" : R"(
  "releaseNotes": )" + notes + ",") + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none",
                     "categories": ["household_state", "external_context", "presence"]}
})";
}

// Packs and signs releases with a developer key and adds them to a registry directory.
class Releases {
 public:
  // key_ is built from tmp_, which works only because tmp_ is declared before key_.
  Releases() : tmp_(*base::TempDir::Make("hubdev-offer-")), tool_(shellQuote(TARVEL_TOOL)), key_(tmp_.Join("dev.key")) {
    registry = tmp_.Join("registry");
    // keygen prints the key after "public key: ". If that mark is absent, publicKey stays empty
    // and the check below shows the whole output.
    std::string out = output(tool_ + " keygen --out " + shellQuote(key_) + " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    if (std::size_t at = out.find(mark); at != std::string::npos)
      publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    EXPECT_FALSE(publicKey.empty()) << out;
  }
  // Adds the release; distribution is the policy's JSON, none when empty.
  void Add(const std::string& version, const std::string& manifestText, const std::string& distribution = "") {
    // Each version gets its own source directory and package under tmp_, so adding a version twice
    // overwrites the earlier files.
    const std::string src = tmp_.Join("src-" + version), pkg = tmp_.Join(version + ".tvx");
    ASSERT_TRUE(base::WriteFileAtomic(src + "/manifest.json", manifestText).ok());
    // pack's output is not checked. A failed pack shows up when registry add does not report the
    // package as added.
    output(tool_ + " pack " + shellQuote(src) + " --key " + shellQuote(key_) + " --key-id dev-test --out " +
           shellQuote(pkg) + " 2>&1");
    std::string dist;
    // A distribution policy file is written and passed only when one is given.
    if (!distribution.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join(version + ".dist.json"), distribution).ok());
      dist = " --distribution " + shellQuote(tmp_.Join(version + ".dist.json"));
    }
    const std::string added = output(tool_ + " registry add " + shellQuote(registry) + " " + shellQuote(pkg) + dist + " 2>&1");
    ASSERT_NE(added.find(std::string("added ") + kID), std::string::npos) << added;
  }
  std::string Dir(const std::string& name) const { return tmp_.Join(name); }
  std::string registry, publicKey;

 private:
  base::TempDir tmp_;
  const std::string tool_, key_;
};

// The reply is the body, a space and the HTTP status. A JSON body and its content type are sent
// only when body is non-empty.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string args = "-X " + method + " -w ' %{http_code}'";
  if (!body.empty()) args += " -H 'Content-Type: application/json' -d " + shellQuote(body);
  return hub.Curl(args + " " + shellQuote(hub.url + path));
}

std::string check(const std::string& reply, const std::string& checks) {
  // Cuts the status off at the last space and runs the Python checks with the body as d. A pass
  // yields "ok\n".
  return pyCheck(reply.substr(0, reply.rfind(' ')), checks);
}

TEST(HubdevUpdateOffer, TheRecordOffersTheRegistrysNewerRelease) {
  Releases r;
  r.Add("1.0.0", manifest("1.0.0", R"(["device.read", "weather.read"])", "[]", ""));
  const std::string data = r.Dir("data");
  // TARVEL_REGION=DE makes the region the 1.1.0 release later excludes.
  Hubdev hub({"--data", data, "--registry", r.registry}, {"TARVEL_REGION=DE"});
  ASSERT_TRUE(hub.Serving());
  // Enrolling the developer key comes first, so packages signed with it can be installed.
  ASSERT_EQ(send(hub, "POST", "/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + r.publicKey + R"("})"),
            "{\"enrolled\":\"dev-test\"}\n 200");
  ASSERT_TRUE(send(hub, "POST", std::string("/api/v1/store/plugins/") + kID + "/install", R"({"approveRequired":true})")
                  .ends_with(" 200"));
  const std::string detail = std::string("/api/v1/store/installed/") + kID;
  EXPECT_EQ(check(send(hub, "GET", detail), R"PY(
assert d["version"] == "1.0.0" and "update" not in d, d
)PY"),
            "ok\n");

  // A newer release that changes the permissions, not offered in this region: the
  // record shows the offer all the same, and the update itself is refused.
  const std::string next = manifest("1.1.0", R"(["device.read", "device.state.read"])", R"(["presence.read"])",
                                    R"({"en": "Counts faster", "zh": "计数更快"})");
  r.Add("1.1.0", next, R"({"restrictedRegions":["DE"]})");
  // Only after this refresh does the hub see the newly added registry release.
  ASSERT_TRUE(send(hub, "POST", "/api/v1/store/refresh").ends_with(" 200"));
  // The permission changes are computed against the installed 1.0.0. newPermissions holds just
  // device.state.read, the added required permission, and not the optional presence.read.
  const std::string offer = R"PY(
u = d["update"]
assert list(u) == ["version", "releaseNotes", "permissionChanges", "newPermissions"], list(u)
assert u["version"] == "1.1.0", u
assert u["releaseNotes"] == {"en": "Counts faster", "zh": "计数更快"}, u
assert u["permissionChanges"] == {"addedRequired": ["device.state.read"], "addedOptional": ["presence.read"],
                                  "removed": ["weather.read"]}, u["permissionChanges"]
[p] = u["newPermissions"]
assert p["id"] == "device.state.read" and p["acts"] is False, p
assert set(p) == {"id", "label", "explain", "sensitivity", "data", "acts"} and p["label"]["en"], p
)PY";
  EXPECT_EQ(check(send(hub, "GET", detail), offer), "ok\n");
  const std::string listed = send(hub, "GET", "/api/v1/store/installed");
  // The list has exactly one plugin, and rebinding d to it lets the same offer checks run on the
  // list entry.
  EXPECT_EQ(check(listed, "[d] = d[\"plugins\"]\n" + offer), "ok\n");
  // The offer is shown even though the release is restricted in DE, while installing it fails with
  // a distribution error.
  EXPECT_EQ(check(send(hub, "POST", detail + "/update", R"({"approvedPermissions":["device.state.read"]})"), R"PY(
e = d["error"]
assert e["code"] == "distribution" and e["availability"] != "AVAILABLE", e
assert e["message"] == "this update is not offered for this installation through the official channel", e
)PY"),
            "ok\n");

  // A newer release offered here: the offer follows it, and once installed the record
  // offers nothing.
  r.Add("1.2.0", manifest("1.2.0", R"(["device.read", "device.state.read"])", R"(["presence.read"])", ""));
  // 1.2.0 replaces 1.1.0 in the offer. With no release notes in its manifest, releaseNotes is an
  // empty object.
  ASSERT_TRUE(send(hub, "POST", "/api/v1/store/refresh").ends_with(" 200"));
  EXPECT_EQ(check(send(hub, "GET", detail), R"PY(
u = d["update"]
assert u["version"] == "1.2.0" and u["releaseNotes"] == {}, u
assert u["permissionChanges"]["addedRequired"] == ["device.state.read"], u
)PY"),
            "ok\n");
  // The update succeeds with the added permission approved, and the new record carries no further
  // offer.
  EXPECT_EQ(check(send(hub, "POST", detail + "/update", R"({"approvedPermissions":["device.state.read"]})"), R"PY(
i = d["installed"]
assert i["version"] == "1.2.0" and "update" not in i and "rolledBack" not in d, d
)PY"),
            "ok\n");
  EXPECT_EQ(check(send(hub, "GET", detail), "assert d[\"version\"] == \"1.2.0\" and \"update\" not in d, d"), "ok\n");

  // With the installed package gone, the offer says what it can without it.
  r.Add("1.3.0", manifest("1.3.0", R"(["device.read"])", "[]", R"({"en": "Smaller"})"));
  // The hub is stopped before its package directory is deleted. It is then started again on the
  // same data and registry.
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
  ASSERT_TRUE(base::RemoveAll(data + "/plugins/packages/" + kID).ok());
  Hubdev again({"--data", data, "--registry", r.registry});
  ASSERT_TRUE(again.Serving());
  // Without the installed package the name cannot be read and the permission changes cannot be
  // computed, so the offer has only version and notes.
  EXPECT_EQ(check(send(again, "GET", detail), R"PY(
assert "name" not in d, "the package does not open"
assert d["update"] == {"version": "1.3.0", "releaseNotes": {"en": "Smaller"}}, d["update"]
)PY"),
            "ok\n");
  EXPECT_EQ(again.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
