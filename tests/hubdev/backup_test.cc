// A plugin as the hub's off-site backup target on hubdev: an official storage plugin (the
// python driver of pyplugin_fixture.h with its storage steps, publisher com.tarvel,
// signed with the key hubdev is given with --official-key) fetches the archives waiting in backup-outbox, verifies its
// copies and reports, writes an archive back into backup-inbox, and reads the state of
// the hub's backups; the host agent's side is the files of the data directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Archive names follow the form the hub accepts; a name with its digits split by extra dashes is
// rejected later.
constexpr const char kNas[] = "com.tarvel.nas";
constexpr const char kFirst[] = "tarvel-20260101-010203.tar.gz.enc";
constexpr const char kSecond[] = "tarvel-20260102-010203.tar.gz.enc";
constexpr const char kThird[] = "tarvel-20260103-010203.tar.gz.enc";

// The manifest asks for write access to backup storage plus backup read and run. Signed with the
// official key, it installs at the OFFICIAL tier.
constexpr const char kManifest[] = R"({
  "manifestVersion": 1,
  "id": "com.tarvel.nas",
  "name": {"en": "NAS backup"},
  "description": {"en": "Keeps Tarvel's encrypted backups on the NAS."},
  "version": "1.0.0",
  "publisher": "com.tarvel",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["storage.backup.write", "backup.read", "backup.run"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none"}
})";

// Hashes with the system sha256sum tool, whose first field is the hex digest.
std::string sha256sum(const std::string& path) {
  std::string out = output("sha256sum " + shellQuote(path));
  return out.substr(0, out.find(' '));
}

// Builds one step that has the plugin driver make a raw host call named name with args.
std::string op(const std::string& name, const std::string& args) {
  return call(R"({"op":")" + name + R"(","args":)" + args + "}");
}

TEST(HubdevBackup, AStoragePluginKeepsTheOffsiteCopiesAndBringsOneBack) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-backup-");
  const std::string data = tmp.Join("data");
  const std::string outbox = data + "/backup-outbox", inbox = data + "/backup-inbox";
  // Two archives of 3 << 20 = 3145728 random bytes each, so each is copied in three 1 MiB chunks.
  for (const char* name : {kFirst, kSecond})
    ASSERT_TRUE(base::WriteFileAtomic(outbox + "/" + name, *base::RandomBytes(3 << 20)).ok());
  // Not an archive name, so it must stay out of the pending list.
  ASSERT_TRUE(base::WriteFileAtomic(outbox + "/not-an-archive.txt", "x").ok());
  // The hub drops requests for the host agent into the apply directory.
  ASSERT_TRUE(base::MkdirAll(data + "/apply", 0700).ok());
  // The config holds credentials, and the status call later shows that url and username come back
  // empty.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/offsite.json",
                                    R"({"enabled":true,"kind":"tarvel-storage","url":"https://nas.example/x",)"
                                    R"("username":"me","keep":5,"secret":"s3cr3t","passphrase":"correct horse"})")
                  .ok());
  // Hashes are taken before the hub starts, because verified archives are removed from the outbox.
  const std::string firstSum = sha256sum(outbox + "/" + kFirst), secondSum = sha256sum(outbox + "/" + kSecond);

  // The packer signs with the official key ID, and the hub is given its public key so the plugin
  // installs as official.
  Packer packer(nullptr, kOfficialKeyID);
  APIHub h(packer, data, {"--official-key", packer.PublicKeyFile()});
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(h.Install(packer.PackManifest("nas", kManifest)));
  EXPECT_EQ(h.hub().Record(kNas)["tier"].string_value(), "OFFICIAL");

  // One storage cycle: both archives copied in 1 MiB chunks, verified and reported.
  base::Json cycle = h.Steps(kNas, R"([{"store": true}])");
  ASSERT_EQ(cycle.items().size(), 1u);
  // Each 3 MiB archive is expected to take 4 reads. Both reports come back VERIFIED with the
  // archive removed from the outbox.
  EXPECT_EQ(pyCheck(base::ToJson(cycle[0]).value(), R"PY(
p = d["pending"]
assert [a["name"] for a in p["archives"]] == [")PY" + std::string(kFirst) + R"PY(", ")PY" + kSecond + R"PY("], p
assert [a["bytes"] for a in p["archives"]] == [3 << 20, 3 << 20], p
assert (p["keep"], p["homeId"], p["enabled"]) == (5, "home", True), p
c = d["copies"]
assert c[")PY" + kFirst + R"PY("]["sha256"] == ")PY" + firstSum + R"PY(", c
assert c[")PY" + kSecond + R"PY("]["sha256"] == ")PY" + secondSum + R"PY(", c
assert [x["reads"] for x in c.values()] == [4, 4], c
for r in d["reports"]:
    assert r["status"] == 200 and json.loads(r["body"]) == {"result": {"outcome": "VERIFIED", "removedFromOutbox": True}}, r
)PY"),
            "ok\n");
  // A VERIFIED report removes the archive from the outbox.
  EXPECT_FALSE(base::Exists(outbox + "/" + kFirst));
  EXPECT_FALSE(base::Exists(outbox + "/" + kSecond));
  const std::string targetFile = data + "/backup-target.json";
  const std::string target = base::ReadFile(targetFile).value_or("");
  // The target record is written with mode 0640 and on a single line.
  EXPECT_EQ(base::Stat(targetFile)->mode, 0640u);
  EXPECT_EQ(target.find('\n'), std::string::npos) << target;
  // Keys come in a fixed order. With no failure yet, lastFailure holds the zero time, and bytes is
  // the last archive's 3 MiB.
  EXPECT_EQ(pyCheck(target, R"PY(
assert list(d) == ["target", "plugin", "lastOutcome", "lastFile", "lastAt", "lastSuccess", "lastFailure", "bytes", "durationMs", "remote"], d
assert (d["target"], d["plugin"], d["lastOutcome"], d["bytes"]) == ("fixture NAS", "com.tarvel.nas", "VERIFIED", 3 << 20), d
assert d["lastFailure"] == "0001-01-01T00:00:00Z" and d["lastSuccess"] == d["lastAt"], d
assert d["remote"] == [")PY" + std::string(kFirst) + R"PY(", ")PY" + kSecond + R"PY("], d
)PY"),
            "ok\n");

  // A third archive, and a mismatched copy of it reported with its hash in capitals.
  const std::string third = std::string(70000, 'z');
  // The third archive is 70000 bytes, small enough for one read.
  ASSERT_TRUE(base::WriteFileAtomic(outbox + "/" + kThird, third).ok());
  // This is the archive's own hash, only capitalised. The hub still answers UNCERTAIN, so its
  // comparison does not ignore case.
  std::string upper = base::Sha256Hex(third);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each inbox chunk is 32768 'a' bytes, sent base64-encoded; chunkArgs leaves the offset open.
  const std::string chunk = base::Base64Encode(std::string(32768, 'a'));
  const std::string chunkArgs = R"({"name":")" + std::string(kThird) + R"(","data":")" + chunk + R"(","offset":)";
  base::Json got = h.Steps(kNas, "[" +
      op("backup.read", R"({"name":"../x"})") + "," +
      op("backup.read", R"({"name":"tarvel-2026-01-01-010203.tar.gz.enc"})") + "," +
      op("backup.read", R"({"name":")" + std::string(kFirst) + R"("})") + "," +
      op("backup.report", R"({"name":")" + std::string(kThird) + R"(","outcome":"VERIFIED","sha256":")" + upper + R"("})") + "," +
      op("backup.inbox.write", chunkArgs + "0}") + "," +
      op("backup.inbox.write", chunkArgs + "65536}") + "," +
      op("backup.inbox.write", chunkArgs + "0}") + "," +
      op("backup.inbox.write", chunkArgs + R"(32768,"final":true,"sha256":")" + std::string(64, '0') + R"("})") + "," +
      op("backup.status", "{}") + "]");
  ASSERT_EQ(got.items().size(), 9u);
  // Both a path outside the outbox and a misshapen archive name are refused as not an archive.
  for (int i : {0, 1})
    EXPECT_EQ(answer(got[i]), R"(400 {"error":{"code":"bad_request","message":"not a Tarvel backup archive"}})") << i;
  // The first archive was verified and removed, so it is no longer waiting.
  EXPECT_EQ(answer(got[2]), R"(404 {"error":{"code":"not_found","message":"no such archive waiting"}})");
  EXPECT_EQ(answer(got[3]), R"(200 {"result":{"outcome":"UNCERTAIN","removedFromOutbox":false}})");
  // An UNCERTAIN report keeps the archive queued.
  EXPECT_TRUE(base::Exists(outbox + "/" + kThird));
  // bytes and remote still hold the first cycle's values; only the last outcome and file change.
  EXPECT_EQ(pyCheck(base::ReadFile(targetFile).value_or(""), R"PY(
assert (d["lastOutcome"], d["lastFile"]) == ("UNCERTAIN", ")PY" + std::string(kThird) + R"PY("), d
assert d["detail"] == "the copy's checksum does not match the archive; it stays queued", d
assert d["bytes"] == 3 << 20 and len(d["remote"]) == 2, d
)PY"),
            "ok\n");
  EXPECT_EQ(answer(got[4]), R"(200 {"result":{"ok":true}})");
  // Offset 65536 skips past the 32768 bytes written so far and is refused.
  EXPECT_EQ(answer(got[5]), R"(400 {"error":{"code":"bad_request","message":"chunks must arrive in order"}})");
  // Writing at offset 0 again discards the partial copy and starts over.
  EXPECT_EQ(answer(got[6]), R"(200 {"result":{"ok":true}})") << "offset 0 starts over";
  // The final chunk ends the copy at 65536 bytes. Its declared hash differs from the data's, so
  // the write reports FAILED.
  EXPECT_EQ(answer(got[7]),
            R"(200 {"result":{"ok":false,"outcome":"FAILED","detail":"checksum mismatch: the copy read from the NAS is not intact"}})");
  // After a failed final chunk, neither the .part file nor a finished file remains.
  EXPECT_FALSE(base::Exists(inbox + "/" + kThird + ".part"));
  EXPECT_FALSE(base::Exists(inbox + "/" + kThird));
  // The offsite section leaves out the secret and passphrase and blanks url and username, although
  // the config holds them.
  EXPECT_EQ(pyCheck(got[8]["body"].string_value(), R"PY(
r = d["result"]
assert list(r) == ["backups", "offsite", "offsiteStatus", "canRun", "current", "system", "target"], list(r)
assert r["offsite"] == {"enabled": True, "kind": "tarvel-storage", "url": "", "username": "", "keep": 5, "schedule": "daily"}, r["offsite"]
assert (r["backups"], r["offsiteStatus"], r["canRun"], r["system"]) == ([], None, True, {}), r
assert r["current"]["schema"] == 1 and r["current"]["tarvelVersion"], r["current"]
assert r["target"]["plugin"] == "com.tarvel.nas", r["target"]
)PY"),
            "ok\n")
      << answer(got[8]);

  // The first copy comes back: in order, the last chunk final with the hash.
  base::Json restored = h.Steps(kNas, R"([{"restore": ")" + std::string(kFirst) + R"(", "chunk": 131072}])");
  // 3145728 bytes in 131072-byte chunks gives 24 writes, one answer each.
  ASSERT_EQ(restored.items().size(), 1u);
  ASSERT_EQ(restored[0].items().size(), 24u) << base::ToJson(restored).value();
  for (std::size_t i = 0; i + 1 < 24; ++i) EXPECT_EQ(answer(restored[0][i]), R"(200 {"result":{"ok":true}})") << i;
  // The last chunk is final and carries the hash, so the hub verifies the whole 3 MiB copy.
  EXPECT_EQ(answer(restored[0][23]), R"(200 {"result":{"ok":true,"outcome":"VERIFIED","bytes":3145728,"sha256":")" +
                                         firstSum + R"("}})");
  EXPECT_EQ(sha256sum(inbox + "/" + kFirst), firstSum);
  EXPECT_FALSE(base::Exists(inbox + "/" + std::string(kFirst) + ".part"));
  // The inbox directory is 0700 and the restored archive 0600.
  EXPECT_EQ(base::Stat(inbox)->mode, 0700u);
  EXPECT_EQ(base::Stat(inbox + "/" + kFirst)->mode, 0600u);

  // Asking the host for backups: one at a time, and off-site only once it is set up.
  got = h.Steps(kNas, "[" + op("backup.request", R"({"kind":"offsite"})") + "," +
                          op("backup.request", R"({})") + "," + op("backup.status", "{}") + "]");
  ASSERT_EQ(got.items().size(), 3u);
  // The off-site request is queued as an offsite-now task with a 12-character id.
  EXPECT_EQ(pyCheck(got[0]["body"].string_value(), R"PY(
t = d["result"]["task"]
assert (t["action"], t["state"], len(t["id"])) == ("offsite-now", "queued", 12), t
)PY"),
            "ok\n")
      << answer(got[0]);
  // The second request arrives while the first is still queued and is refused as busy.
  EXPECT_EQ(answer(got[1]), R"(429 {"error":{"code":"busy","message":"another change is still running"}})");
  EXPECT_EQ(pyCheck(got[2]["body"].string_value(), "t = d['result']['task']\nassert (t['action'], t['state']) == ('offsite-now', 'queued'), t"),
            "ok\n");
  // The queued task reaches the host agent as an action line in apply/request.
  EXPECT_NE(base::ReadFile(data + "/apply/request").value_or("").find("\naction=offsite-now\n"), std::string::npos);

  // The queued request is cleared and a config without url or username is written. The next
  // off-site request is then refused as not set up.
  ASSERT_TRUE(base::RemoveAll(data + "/apply/request").ok());
  ASSERT_TRUE(base::WriteFileAtomic(data + "/offsite.json", R"({"enabled":true,"kind":"tarvel-storage"})").ok());
  got = h.Steps(kNas, "[" + op("backup.request", R"({"kind":"offsite"})") + "]");
  ASSERT_EQ(got.items().size(), 1u);
  EXPECT_EQ(answer(got[0]), R"(409 {"error":{"code":"not_set_up","message":"off-site backup is not set up"}})");
  // The hub must still answer commands after all plugin calls.
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
