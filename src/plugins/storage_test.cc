/*
 * Exercises Storage against a fresh temporary plugin directory per test, checking both what the
 * methods return and the exact bytes of store.json through the fixture's read helper. Persistence
 * is checked by opening a second Storage over the same file, since an object that has already
 * loaded does not see later writes by another. Damaged, unreadable and oversized files are planted
 * with write before the first operation, which is when a Storage loads. The migration tests build
 * Migration and MigrationStep values through two small helpers.
 */
#include "plugins/storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"

namespace tarvel::plugins {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("tarvel-storage-");
    ASSERT_TRUE(d.ok());
    // dir_ is only filled here, so dir(), storeFile() and the tests may only use it after SetUp
    // has run; the ASSERT above ends the test before any of them can run on an empty optional.
    dir_.emplace(std::move(d).value());
  }
  std::string dir() const { return dir_->path(); }
  std::string storeFile() const { return dir() + "/data/demo.plugins.x/store.json"; }
  std::string read(const std::string& path) const {
    auto b = base::ReadFile(path);
    // Turns a read failure into "<message>" instead of failing, so an EXPECT_EQ against a missing
    // file shows the error in its diff.
    return b.ok() ? *b : "<" + b.error().message() + ">";
  }
  void write(const std::string& path, const std::string& bytes) {
    // Creates the parent directory first, so a test can plant a file before any Storage has made
    // data/ID.
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
    ASSERT_TRUE(base::WriteFileAtomic(path, bytes).ok());
  }

  std::optional<base::TempDir> dir_;
};

TEST_F(StorageTest, SetWritesTheCompactSortedFile) {
  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  ASSERT_TRUE(s.Set("a", "1").ok());
  EXPECT_EQ(read(storeFile()), R"({"schemaVersion":1,"kv":{"a":1}})");
  auto info = base::Stat(storeFile());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0600);

  // Whitespace is dropped but the number text 2.50 stays as written: compacting does not reformat
  // numbers.
  ASSERT_TRUE(s.Set("Z", R"( { "b" : [1, 2.50, "x"] } )").ok());
  ASSERT_TRUE(s.Set("ü", "null").ok());
  // Byte order puts "Z" (0x5A) before "a" (0x61) and "ü", whose UTF-8 form starts above 0x7F,
  // last.
  EXPECT_EQ(read(storeFile()), R"({"schemaVersion":1,"kv":{"Z":{"b":[1,2.50,"x"]},"a":1,"ü":null}})");
  EXPECT_EQ(*s.Get("Z").value(), R"({"b":[1,2.50,"x"]})");
  EXPECT_FALSE(s.Get("missing").value().has_value());

  ASSERT_TRUE(s.Delete("a").ok());
  ASSERT_TRUE(s.Delete("never").ok());
  // A new object loads the file, so this shows that both deletes reached disk, the second writing
  // nothing.
  Storage fresh(dir(), "demo.plugins.x", kDefaultStorageQuota);
  EXPECT_EQ(fresh.List("").value(), (std::vector<std::string>{"Z", "ü"}));
}

TEST_F(StorageTest, RefusesBadKeysAndValuesAndKeepsTheOldValueOverQuota) {
  // With a quota of 100, a 120-byte key and the value "1" measure 120 + 1 + 8 = 129.
  Storage s(dir(), "demo.plugins.x", 100);
  const std::string keyMsg = "storage keys are 1–120 characters without control characters";
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {std::string(120, 'k'), "1", "storage quota exceeded"},  // a good key, but over 100 bytes
      {std::string(121, 'k'), "1", keyMsg},
      {"", "1", keyMsg},
      {"a\tb", "1", keyMsg},
      {"a\nb", "1", keyMsg},
      {"a\x7f", "1", keyMsg},
      {"k", "not json", "value must be JSON"},
      {"k", "", "value must be JSON"},
      {"k", "1 2", "value must be JSON"},
  };
  for (const Case& c : cases) {
    base::Status st = s.Set(c.key, c.value);
    // Only the first 10 characters go into the failure message, since some keys are 120 or more
    // characters long.
    ASSERT_FALSE(st.ok()) << c.key.substr(0, 10);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // In UTF-8 this key is 8 bytes, so the entry measures 8 + 1 + 8 = 17, well within 100.
  ASSERT_TRUE(s.Set("ключ", "1").ok()) << "non-ASCII letters fit";

  ASSERT_TRUE(s.Set("k", R"("small")").ok());
  // "small" with its quotes is 7 bytes (1 + 7 + 8 = 16, 33 in all); this 82-byte value would make
  // the entry 91 and the store 17 + 91 = 108, over 100.
  base::Status st = s.Set("k", '"' + std::string(80, 'x') + '"');
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "storage quota exceeded");
  EXPECT_EQ(*s.Get("k").value(), R"("small")");
  // The refused Set leaves the file holding the old value too, not only memory.
  EXPECT_NE(read(storeFile()).find(R"("k":"small")"), std::string::npos);
}

// A write that cannot reach the file leaves the store as the file holds it.
TEST_F(StorageTest, AFailedWriteKeepsNothingInMemory) {
  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  ASSERT_TRUE(s.Set("a", "1").ok());
  // The file's place taken by a directory that is not empty: no write can replace it.
  ASSERT_TRUE(base::RemoveAll(storeFile()).ok());
  // Writing the file under storeFile() makes storeFile() itself a non-empty directory.
  write(storeFile() + "/in-the-way", "x");
  EXPECT_FALSE(s.Set("a", "2").ok());
  EXPECT_FALSE(s.Set("b", "3").ok());
  // A Delete of a present key needs a write too, so it fails the same way.
  EXPECT_FALSE(s.Delete("a").ok());
  // The object had already loaded, so this reads memory: the failed Set of "2" left "1" in place,
  // and the failed Set of "b" added nothing.
  EXPECT_EQ(*s.Get("a").value(), "1");
  EXPECT_FALSE(s.Get("b").value().has_value());
}

TEST_F(StorageTest, SizeIsKeyPlusValuePlusEight) {
  // One store holds at most a few hundred distinct one-byte keys, so the 1000 pairs are
  // spread over five stores of 200, whose keys include bytes that are not UTF-8.
  std::int64_t total = 0;
  for (int p = 0; p < 5; p++) {
    Storage part(dir(), "p" + std::to_string(p), kDefaultStorageQuota);
    for (int i = 0; i < 200; i++) {
      // Bytes 33 to 126 for i below 94, then 128 to 233; each entry is 1 + 1 + 8 = 10 bytes, 2000
      // per store.
      char key = static_cast<char>(i < 94 ? 33 + i : 128 + (i - 94));  // DEL (127) is a control character
      ASSERT_TRUE(part.Set(std::string(1, key), "1").ok()) << i;
    }
    total += part.Health().Bytes;
    EXPECT_EQ(part.Health().Keys, 200);
  }
  // 1000 entries of 10 bytes each.
  EXPECT_EQ(total, 10000);

  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  ASSERT_TRUE(s.Set("ab", R"("xyz")").ok());
  StorageHealth h = s.Health();
  // "ab" is 2 bytes and "xyz" with its quotes 5.
  EXPECT_EQ(h.Bytes, 2 + 5 + 8);
  EXPECT_EQ(h.Keys, 1);
  EXPECT_EQ(h.QuotaBytes, kDefaultStorageQuota);
  EXPECT_EQ(h.SchemaVersion, 1);
  // Corrupt and Error do not appear at all, being false and empty.
  EXPECT_EQ(*base::ToJson(h), R"({"bytes":15,"keys":1,"quotaBytes":1048576,"schemaVersion":1})");

  EXPECT_EQ(storageQuota(0), 1048576);
  EXPECT_EQ(storageQuota(64), 65536);
  // -1 KiB makes a product that is not positive, so the default applies.
  EXPECT_EQ(storageQuota(-1), 1048576);
}

TEST_F(StorageTest, ADamagedFileIsKeptAndReportedOnce) {
  // Not JSON, no kv member, a null kv, and an array kv without a version; each is written afresh
  // because the previous pass moved its file aside.
  for (std::string bad : {std::string("{not json"), std::string(R"({"schemaVersion":1})"),
                          std::string(R"({"schemaVersion":1,"kv":null})"), std::string(R"({"kv":[1]})")}) {
    write(storeFile(), bad);
    Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
    auto first = s.Get("a");
    ASSERT_FALSE(first.ok()) << bad;
    EXPECT_EQ(first.error().message(), "storage was corrupt and has been reset (kept as store.json.corrupt)");
    // The report comes only once: the same object then answers from the reset, empty store.
    auto second = s.Get("a");
    ASSERT_TRUE(second.ok()) << bad;
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(s.SchemaVersion(), 1);
    EXPECT_EQ(read(storeFile() + ".corrupt"), bad);
    EXPECT_FALSE(base::Exists(storeFile()));
  }

  // Health shows the report; a Set after it goes on with the empty store.
  write(storeFile(), "[]");
  Storage h(dir(), "demo.plugins.x", kDefaultStorageQuota);
  StorageHealth health = h.Health();
  EXPECT_TRUE(health.Corrupt);
  EXPECT_EQ(health.Error, "storage was corrupt and has been reset (kept as store.json.corrupt)");
  // Written again because Health's load moved the first "[]" aside.
  write(storeFile(), "[]");
  Storage w(dir(), "demo.plugins.x", kDefaultStorageQuota);
  // Set is the first operation here, so it meets the damage itself and still succeeds.
  ASSERT_TRUE(w.Set("a", "2").ok());
  EXPECT_EQ(read(storeFile()), R"({"schemaVersion":1,"kv":{"a":2}})");

  // A schema version of 0 reads as 1; unknown members are ignored.
  write(storeFile(), R"({"schemaVersion":0,"kv":{"b":true},"extra":1})");
  Storage z(dir(), "demo.plugins.x", kDefaultStorageQuota);
  EXPECT_EQ(z.SchemaVersion(), 1);
  EXPECT_EQ(*z.Get("b").value(), "true");
}

TEST_F(StorageTest, AnUnreadableFileIsAnErrorUntilItCanBeRead) {
  // A directory in the file's place cannot be read, whoever runs the test.
  ASSERT_TRUE(base::MkdirAll(storeFile() + "/inside", 0700).ok());
  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  auto got = s.Get("a");
  ASSERT_FALSE(got.ok());
  // Unlike damage, a file that cannot be read is not set aside and the store is not reset.
  EXPECT_EQ(got.error().message(), "read " + storeFile() + ": is a directory");
  // Set fails as well, rather than going on with an empty store.
  EXPECT_FALSE(s.Set("b", "1").ok());
  EXPECT_TRUE(base::Exists(storeFile() + "/inside")) << "nothing is set aside or written over it";
  ASSERT_TRUE(base::RemoveAll(storeFile()).ok());
  write(storeFile(), R"({"schemaVersion":1,"kv":{"a":1}})");
  // The same object loads again on its next operation once the file can be read.
  EXPECT_EQ(*s.Get("a").value(), "1") << "the next operation tries again";
}

std::string fmt_key(int i) {
  char buf[8];
  // "k%03d" gives k000 to k999 within 8 bytes including the terminator; 600 keys are used here.
  std::snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

MigrationStep step(std::string op, std::string key = "", std::string to = "") {
  MigrationStep s;
  s.Op = std::move(op);
  s.Key = std::move(key);
  s.To = std::move(to);
  return s;
}

Migration migration(std::int64_t from, std::int64_t to, std::vector<MigrationStep> ops = {}) {
  return Migration{from, to, std::move(ops)};
}

TEST_F(StorageTest, MigrateMovesForwardOrChangesNothing) {
  // Each case gets the same file and a new Storage, so every Migrate starts from a fresh load at
  // version 1.
  auto prepare = [&] {
    write(storeFile(), R"({"schemaVersion":1,"kv":{"old":"v"}})");
  };
  MigrationStep rename = step("rename", "old", "new");
  MigrationStep boom = step("fail");
  struct Case {
    std::string what;
    std::vector<Migration> migrations;
    std::int64_t target;
    std::string error;  // "" for success
    std::int64_t version;
    std::string file;
  };
  const std::string unchanged = R"({"schemaVersion":1,"kv":{"old":"v"}})";
  std::vector<Case> cases = {
      {"gap", {migration(1, 2), migration(3, 4)}, 4, "no migration from schema 2", 1, unchanged},
      {"short", {migration(1, 2)}, 3, "migrations end at schema 2, not 3", 1, unchanged},
      {"newer", {}, 0, "stored data is schema 1, newer than this version understands (0): it was written by a newer plugin", 1,
       unchanged},
      {"step fails", {migration(1, 2, {rename}), migration(2, 3, {boom})}, 3, "", 1, unchanged},
      {"nothing to do", {migration(0, 1)}, 1, "", 1, unchanged},
      {"chain", {migration(0, 1), migration(1, 2, {rename}), migration(2, 3)}, 3, "", 3,
       R"({"schemaVersion":3,"kv":{"new":"v"}})"},
  };
  for (const Case& c : cases) {
    prepare();
    Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
    auto r = s.Migrate(c.migrations, c.target);
    // The step's own error text is not fixed here, so only its "step 0: " prefix is checked.
    if (c.what == "step fails") {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.error().message().starts_with("step 0: ")) << r.error().message();
    } else if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, c.version) << c.what;
    }
    // Every case, failing or not, must leave memory and the file agreeing with the expected
    // version and bytes.
    EXPECT_EQ(s.SchemaVersion(), c.version) << c.what;
    EXPECT_EQ(read(storeFile()), c.file) << c.what;
  }

  // A result over twice the quota keeps the store as it was.
  write(storeFile(), R"({"schemaVersion":1,"kv":{"a":"1234567890"}})");
  // The value with its quotes is 12 bytes, so "a" measures 1 + 12 + 8 = 21 and loads even though
  // it is over the quota of 10.
  Storage small(dir(), "demo.plugins.x", 10);
  MigrationStep copy = step("copy", "a", "b");
  // Copying adds another 21 bytes, making 42, over twice the quota (20).
  auto r = small.Migrate({migration(1, 2, {copy})}, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storage quota exceeded");
  EXPECT_EQ(small.SchemaVersion(), 1);
  EXPECT_FALSE(small.Get("b").value().has_value());
}

TEST_F(StorageTest, SnapshotRestoreAndWipe) {
  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  const std::string snap = dir() + "/snapshots/demo.plugins.x@1.0.0.json";
  ASSERT_TRUE(s.Snapshot(snap).ok());
  // A store that was never written snapshots as the 27-byte empty document.
  EXPECT_EQ(read(snap), R"({"schemaVersion":1,"kv":{}})");
  EXPECT_EQ(read(snap).size(), 27u);

  ASSERT_TRUE(s.Set("a", "1").ok());
  ASSERT_TRUE(s.Snapshot(snap).ok());
  ASSERT_TRUE(s.Set("a", "2").ok());
  // Restore replaces the file, and the next Get reads it: the "2" written after the snapshot is
  // gone.
  ASSERT_TRUE(s.Restore(snap).ok());
  EXPECT_EQ(*s.Get("a").value(), "1");
  EXPECT_FALSE(s.Restore(dir() + "/missing.json").ok());
  // A failed Restore leaves the store as it was.
  EXPECT_EQ(*s.Get("a").value(), "1");

  ASSERT_TRUE(s.Wipe().ok());
  EXPECT_FALSE(base::Exists(dir() + "/data/demo.plugins.x"));
  EXPECT_FALSE(s.Get("a").value().has_value());
  // Wiping a directory that is already gone still succeeds.
  EXPECT_TRUE(s.Wipe().ok());
}

TEST_F(StorageTest, ListIsSortedAndStopsAt500) {
  std::string file = R"({"schemaVersion":1,"kv":{)";
  // Written in descending order, so any ascending result comes from Storage, not from the file.
  for (int i = 599; i >= 0; i--) file += "\"" + fmt_key(i) + "\":0" + (i > 0 ? "," : "");
  write(storeFile(), file + "}}");
  Storage s(dir(), "demo.plugins.x", kDefaultStorageQuota);
  std::vector<std::string> all = s.List("").value();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "k000");
  EXPECT_EQ(all.back(), "k499");
  // These keys lie beyond the first 500, so the prefix selects before the 500 limit cuts.
  EXPECT_EQ(s.List("k59").value(), (std::vector<std::string>{"k590", "k591", "k592", "k593", "k594", "k595", "k596",
                                                              "k597", "k598", "k599"}));
  // No match gives an empty list, not an error.
  EXPECT_TRUE(s.List("x").value().empty());
}

}  // namespace
}  // namespace tarvel::plugins
