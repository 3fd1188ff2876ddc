/*
 * Tests the guardian's privacy functions against a scratch data folder: the inventory of stored
 * items and its classes, per-item sizes, the zip export with its manifest and size limit, removing
 * an item's files, forgetting learned intel, the check for whether an item holds data, and the
 * ForgetHooks registry. The Privacy fixture builds a temporary root holding a data folder and a
 * sibling outside folder. Tests plant symlinks, FIFOs and empty files there to check that sizing,
 * export, removal and holdsData neither follow links out of the data folder nor count anything but
 * regular files with bytes. Exported archives are read back member by member with base::ZipReader,
 * in archive order.
 */
#include "guardian/privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/zip.h"

namespace tarvel::guardian {
namespace {

const base::Time kNow = base::Time::Unix(1767268800);  // 2026-01-01T12:00:00Z

class Privacy : public ::testing::Test {
 protected:
  // Each test gets its own temporary root. dir and outside are siblings under it, so a link from
  // dir into outside points at files the code under test must not reach. tmp is declared before
  // dir and outside, and it must stay that way because their initialisers read it.
  Privacy() : tmp(base::TempDir::Make("privacy-").value()), dir(tmp.Join("data")), outside(tmp.Join("outside")) {
    EXPECT_TRUE(base::MkdirAll(dir, 0700).ok());
    EXPECT_TRUE(base::MkdirAll(outside, 0700).ok());
  }
  // Creates parent folders before writing. An ASSERT inside a void helper only returns from the
  // helper, so the calling test keeps running after such a failure.
  void put(const std::string& rel, const std::string& data) {
    std::string path = base::JoinPath(dir, rel);
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
    ASSERT_TRUE(base::WriteFileAtomic(path, data).ok());
  }
  // The target is stored exactly as given, so tests pass absolute paths to make the link resolve
  // no matter which folder it sits in.
  void link(const std::string& target, const std::string& rel) {
    std::string path = base::JoinPath(dir, rel);
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  // The archive of the data directory, its members in order and their bytes.
  std::vector<std::pair<std::string, std::string>> exported(std::uint64_t limit = kExportLimit,
                                                            std::string* archive = nullptr) {
    std::string bytes;
    // The sink appends every chunk to one buffer, which is then opened as a zip once
    // writeDataExport returns.
    ExportResult r = writeDataExport(dir, kNow, [&](std::string_view b) {
      bytes.append(b);
      return base::Ok();
    }, limit);
    EXPECT_TRUE(r.Status.ok());
    base::ZipReader z = base::ZipReader::Open(bytes).value();
    std::vector<std::pair<std::string, std::string>> out;
    // Each member is read with a cap of 1 << 20 bytes (1 MiB), which is ample for the small files
    // written here.
    for (std::size_t i = 0; i < z.size(); i++) out.push_back({z.Stat(i).value().name, z.Read(i, 1 << 20).value()});
    if (archive) *archive = bytes;
    return out;
  }
  base::TempDir tmp;
  std::string dir, outside;
};

// Checks the inventory's shape: 57 unique paths, with the first 31 rows being owner-private.
// Exactly those 31 rows have a display name. 9 rows are forgettable and 13 belong to classes that
// the export leaves out.
TEST(Inventory, RowsNamesAndForgettable) {
  const std::vector<DataItem>& inv = dataInventory();
  ASSERT_EQ(inv.size(), 57u);
  EXPECT_EQ(inv.front().Path, "ai_audit.jsonl");
  EXPECT_EQ(inv[22].Path, "events");
  EXPECT_TRUE(inv[22].Dir);
  EXPECT_EQ(inv.back().Path, "ha_token");
  int named = 0, forgettable = 0, secrets = 0;
  std::set<std::string> paths;
  for (std::size_t i = 0; i < inv.size(); i++) {
    EXPECT_TRUE(paths.insert(inv[i].Path).second) << inv[i].Path;
    bool owner = inv[i].Class == kClassOwnerPrivate;
    EXPECT_EQ(owner, i < 31) << inv[i].Path;
    EXPECT_EQ(!privacyItemName(inv[i].Path).empty(), owner) << inv[i].Path;
    named += !privacyItemName(inv[i].Path).empty();
    forgettable += privacyForgettable(inv[i].Path);
    secrets += !exportedClass(inv[i].Class);
  }
  EXPECT_EQ(named, 31);
  EXPECT_EQ(forgettable, 9);
  EXPECT_EQ(secrets, 13);  // twelve account secrets and the Home Assistant token
  EXPECT_EQ(privacyItemName("plugins/network.json"), "本地网络模型（设备、MAC 和 IP 地址）");
  EXPECT_FALSE(privacyForgettable("care.json"));
  // inv[23] serialises "dir":true, while inv[0] has no "dir" key at all, so a false Dir is left
  // out of the JSON.
  EXPECT_EQ(base::ToJson(inv[23]).value(),
            R"j({"path":"intel","class":"owner_private_data","dir":true,"what":"learned routines, episodes, anomalies, usage (zones and relations stay)"})j");
  EXPECT_EQ(base::ToJson(inv[0]).value(),
            R"({"path":"ai_audit.jsonl","class":"owner_private_data","what":"what the assistant did"})");
}

// The events total is 7, from the 3 bytes in events plus the 4 bytes in events/old. The link to
// the 10-byte outside-secret, the linked folder holding the 1000-byte file, and the FIFO add
// nothing.
TEST_F(Privacy, SizesCountRegularFilesOnly) {
  put("incidents.json", "12345");
  put("events/2026-01-01.jsonl", "abc");
  put("events/old/2025-12-31.jsonl", "defg");
  put("outside-secret", "0123456789");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(outside, "receipts"), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(outside, "receipts/big"), std::string(1000, 'x')).ok());
  link(base::JoinPath(dir, "outside-secret"), "events/link");
  link(outside, "events/linked-dir");
  link(outside, "documents");  // documents/receipts goes through a link
  ASSERT_EQ(::mkfifo(base::JoinPath(dir, "events/fifo").c_str(), 0600), 0);

  struct {
    const char* path;
    std::int64_t bytes;
    bool exists;
  } cases[] = {{"incidents.json", 5, true},      {"events", 7, true},     {"care.json", 0, false},
               {"documents/receipts", 0, false}, {"intel", 0, false}};
  for (const auto& c : cases) {
    PathSize got = pathSize(dir, *inventoryItem(c.path));
    EXPECT_EQ(got.Bytes, c.bytes) << c.path;
    EXPECT_EQ(got.Exists, c.exists) << c.path;
  }
  // An empty base folder means nothing exists.
  EXPECT_FALSE(pathSize("", *inventoryItem("incidents.json")).Exists);
}

// Plants every secret file, and links from a plugin's data folder to ha_token and plugin_secrets,
// so the check below can confirm that none of those bytes reach the archive.
TEST_F(Privacy, ExportHoldsTheTwoClassesWithTheManifestLast) {
  put("incidents.json", "[]");
  put("guardian/cabinet.json", "{\"schemaVersion\":1}");
  put("plugins/data/com.example.a/store.json", "{\"kv\":{}}");
  put("plugins/data/com.example.a/deep/x.bin", "xx");
  put("plugins/packages/com.example.a/1.0.0.tvx", "PK");
  for (const char* secret : {"ai_key", "ai.json", "offsite.json", "offsite.env", "map.json", "map_google_key", "ha_token",
                             "plugin_secrets/com.example.a/secret.json"})
    put(secret, "s3cr3t");
  // A plugin links into its data folder what it may not read.
  link(base::JoinPath(dir, "ha_token"), "plugins/data/com.example.a/token");
  link(base::JoinPath(dir, "plugin_secrets"), "plugins/data/com.example.a/secrets");
  ASSERT_EQ(::mkfifo(base::JoinPath(dir, "plugins/data/com.example.a/fifo").c_str(), 0600), 0);

  std::string archive;
  auto members = exported(kExportLimit, &archive);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  // Files inside one item come in name order (deep/x.bin before store.json). The manifest is
  // always the last member.
  EXPECT_EQ(names, (std::vector<std::string>{"incidents.json", "plugins/data/com.example.a/deep/x.bin",
                                             "plugins/data/com.example.a/store.json", "guardian/cabinet.json",
                                             "plugins/packages/com.example.a/1.0.0.tvx", "manifest.json"}));
  for (const auto& m : members) EXPECT_EQ(m.second.find("s3cr3t"), std::string::npos) << m.first;

  base::Json manifest = base::ParseJson(members.back().second).value();
  EXPECT_EQ(manifest["exportedAt"].string_value(), "2026-01-01T12:00:00Z");
  EXPECT_EQ(manifest["note"].string_value(),
            "secrets (AI key, offsite and map credentials) and the Home Assistant token are not included");
  EXPECT_EQ(base::ToJson(manifest["skippedOverLimit"]).value(), "[]");
  // Four items were exported: incidents.json, plugins/data, guardian/cabinet.json and
  // plugins/packages. plugins/data reports 2 files because the link and the FIFO are not counted.
  ASSERT_EQ(manifest["items"].size(), 4u);
  EXPECT_EQ(base::ToJson(manifest["items"][1]).value(),
            R"({"path":"plugins/data","class":"owner_private_data","what":"plugins' own data","files":2})");
  // Indented by one space.
  EXPECT_EQ(members.back().second.substr(0, 17), "{\n \"exportedAt\": ");

  std::string path = tmp.Join("export.zip");
  ASSERT_TRUE(base::WriteFileAtomic(path, archive).ok());
  // Validates the archive with Python's zipfile module as an independent reader. This needs
  // /usr/bin/python3 on the test machine.
  EXPECT_EQ(std::system(("/usr/bin/python3 -m zipfile -t " + path + " >/dev/null").c_str()), 0);
}

// With a limit of 100, the running total goes 60, then 90 after c, then 100 after light. A skipped
// file adds nothing to the total, which is why smaller files met later can still fit.
TEST_F(Privacy, FilesPastTheLimitAreNamedAndLaterOnesStillFit) {
  put("events/a.jsonl", std::string(60, 'a'));
  put("events/b.jsonl", std::string(50, 'b'));  // 110 > 100: left out
  put("events/c.jsonl", std::string(30, 'c'));  // 90: still fits
  put("spatial.json", std::string(20, 's'));    // 110: left out
  put("light.json", std::string(10, 'l'));      // 100: fits exactly
  auto members = exported(100);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  EXPECT_EQ(names, (std::vector<std::string>{"events/a.jsonl", "events/c.jsonl", "light.json", "manifest.json"}));
  base::Json manifest = base::ParseJson(members.back().second).value();
  // Skipped paths are listed in the order the export met them.
  EXPECT_EQ(base::ToJson(manifest["skippedOverLimit"]).value(), R"(["events/b.jsonl","spatial.json"])");
}

// The only file present is a secret, so no item is exported. "items" comes out null here, whereas
// "skippedOverLimit" is an empty array.
TEST_F(Privacy, AnEmptyExportHasOnlyTheManifest) {
  put("ai_key", "k");
  auto members = exported();
  ASSERT_EQ(members.size(), 1u);
  base::Json manifest = base::ParseJson(members[0].second).value();
  EXPECT_TRUE(manifest["items"].is_null());
}

// removeItemFiles returns true only when it removed something. It returns false for a missing item
// and for an empty base folder.
TEST_F(Privacy, RemovingFiles) {
  put("incidents.json", "[]");
  EXPECT_TRUE(removeItemFiles(dir, *inventoryItem("incidents.json")));
  EXPECT_FALSE(removeItemFiles(dir, *inventoryItem("incidents.json")));
  EXPECT_FALSE(removeItemFiles("", *inventoryItem("incidents.json")));

  put("events/a/b/c.jsonl", "x");
  link(outside, "events/a/out");
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(outside, "keep"), "k").ok());
  // Removing events deletes the whole tree, including the link inside it. The link's target and
  // the target's contents survive.
  EXPECT_TRUE(removeItemFiles(dir, *inventoryItem("events")));
  EXPECT_FALSE(base::Exists(base::JoinPath(dir, "events")));
  EXPECT_TRUE(base::Exists(base::JoinPath(outside, "keep")));
  EXPECT_FALSE(removeItemFiles(dir, *inventoryItem("events")));

  // A path through a link is left alone.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(outside, "recovery.json"), "{}").ok());
  link(outside, "guardian");
  // guardian is itself a link, so the item behind it is refused (false) and the file outside
  // stays.
  EXPECT_FALSE(removeItemFiles(dir, *inventoryItem("guardian/recovery.json")));
  EXPECT_TRUE(base::Exists(base::JoinPath(outside, "recovery.json")));
}

// forgetIntelFiles succeeds when there is no intel folder. Otherwise it deletes everything except
// zones.json and relations.json, including the nested episodes folder. An empty base folder gives
// false.
TEST_F(Privacy, ForgettingIntelFilesKeepsZonesAndRelations) {
  EXPECT_TRUE(forgetIntelFiles(dir));  // nothing there
  for (const char* f : {"intel/zones.json", "intel/relations.json", "intel/routines.json", "intel/episodes/2026-01-01.jsonl"})
    put(f, "{}");
  EXPECT_TRUE(forgetIntelFiles(dir));
  std::vector<std::string> left;
  for (const base::DirEntry& e : base::ReadDir(base::JoinPath(dir, "intel")).value()) left.push_back(e.name);
  EXPECT_EQ(left, (std::vector<std::string>{"relations.json", "zones.json"}));
  EXPECT_FALSE(forgetIntelFiles(""));
}

TEST_F(Privacy, HoldsDataOnlyWithBytesInRegularFiles) {
  // Looks up the inventory row for path and asks holdsData about it under the fixture's data
  // folder.
  auto held = [&](std::string_view path) { return holdsData(dir, *inventoryItem(path)); };
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(outside, "secret"), "s3cr3t").ok());
  put("care_days.json", "");
  put("incidents.json", "[]");
  link(base::JoinPath(outside, "secret"), "ai_key");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir, "events"), 0700).ok());
  put("plugins/data/a/empty.json", "");
  put("plugin_secrets/a/b/key", "k");
  put("intel/zones.json", "{}");
  put("intel/relations.json", "{}");
  link(outside, "documents/receipts");
  const std::pair<const char*, bool> cases[] = {
      {"care.json", false},          // missing
      {"care_days.json", false},     // an empty file
      {"incidents.json", true},
      {"ai_key", false},             // a link, whatever it points at
      {"events", false},             // an empty folder
      {"plugins/data", false},       // empty files only
      {"plugin_secrets", true},      // a file deep down
      {"intel", false},              // the learned zones and relations stay
      {"documents/receipts", false},  // a linked folder
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(held(path), want) << path;
  // A single non-empty episode file is enough to make intel hold data again.
  put("intel/episodes/2026-01-01.jsonl", "{}");
  EXPECT_TRUE(held("intel"));
  EXPECT_FALSE(holdsData("", *inventoryItem("incidents.json")));
}

// Set with one function fills only Get. Set with two functions also fills Held. Clear empties
// both.
TEST(ForgetHooksTest, SetGetClear) {
  ForgetHooks hooks;
  EXPECT_FALSE(hooks.Get("events"));
  int calls = 0;
  // Counts its calls so the test can check that Get returns the stored function rather than a copy
  // that was already run.
  hooks.Set("events", [&] { return ++calls > 0; });
  ASSERT_TRUE(hooks.Get("events"));
  EXPECT_TRUE(hooks.Get("events")());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(hooks.Held("events")) << "holdsData answers for it";
  hooks.Set("events", [] { return true; }, [] { return true; });
  ASSERT_TRUE(hooks.Held("events"));
  EXPECT_TRUE(hooks.Held("events")());
  hooks.Clear("events");
  EXPECT_FALSE(hooks.Get("events"));
  EXPECT_FALSE(hooks.Held("events"));
}

}  // namespace
}  // namespace tarvel::guardian
