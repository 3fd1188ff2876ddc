// The backup operations' limits and the one lock of an inbox archive, through the
// handler table with a running plugin's session (the gateway's permission checks are
// the whole-hub tests' part).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "base/encoding.h"
#include "base/files.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

// The archive name every test here uses; the report test shows that the same name without its
// ".enc" ending is refused as a bad request.
constexpr const char kArchive[] = "tarvel-20260101-010203.tar.gz.enc";

// Each test gets a fresh setup::Store rooted at "setup" under the fixture's temp directory, so the
// backup operations find their outbox, inbox, status file and apply directory under dir_.
class BackupOpsTest : public testing::PluginAPITest {
 protected:
  // The base SetUp runs first because tmp_ and server_ come from it.
  void SetUp() override {
    PluginAPITest::SetUp();
    dir_ = tmp_->Join("setup");
    server_->Setup = std::make_shared<setup::Store>(dir_);
  }
  // Calls the handler straight from the table, with a background context and the running plugin's
  // session; at() throws for an op name the table lacks.
  base::Result<base::Json> run(const std::string& op, const std::string& args) {
    return handlers(*server_).at(op)(base::Context::Background(), *session(), *base::ParseJson(args));
  }
  // Flattens a result into one comparable string: a failure becomes "error " plus its message, a
  // success becomes compact JSON with no final newline, so the expected strings below spell out
  // the exact key order.
  std::string text(const std::string& op, const std::string& args) {
    base::Result<base::Json> got = run(op, args);
    if (!got.ok()) return "error " + got.error().message();
    base::JsonWriter w(base::JsonWriteOptions{.final_newline = false});
    w.Value(*got);
    return *w.Finish();
  }
  std::string dir_;
};

TEST_F(BackupOpsTest, ReadsAreBoundedAndEndAtTheEndOfTheArchive) {
  // Ten bytes past 2097152 (2 MiB), so one capped read cannot reach the end.
  const std::string bytes(2097152 + 10, 'q');
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/backup-outbox/" + kArchive, bytes).ok());
  // Asking for 5000000 bytes returns only 2097152; eof stays false because 10 bytes remain.
  base::Json big = *run("backup.read", R"({"name":")" + std::string(kArchive) + R"(","length":5000000})");
  EXPECT_EQ(base::Base64Decode(big["data"].string_value())->size(), 2097152u);
  EXPECT_FALSE(big["eof"].bool_value());
  // Offset 2097152, length 4: four 'q's, and still not eof because 6 bytes are left.
  EXPECT_EQ(text("backup.read", R"({"name":")" + std::string(kArchive) + R"(","offset":2097152,"length":4})"),
            R"({"data":"cXFxcQ==","eof":false})");
  // An offset equal to the size, 2097162, gives empty data and eof true.
  EXPECT_EQ(text("backup.read", R"({"name":")" + std::string(kArchive) + R"(","offset":2097162})"),
            R"({"data":"","eof":true})");
  // A number given as text does not count: the offset is 0.
  EXPECT_EQ(text("backup.read", R"({"name":")" + std::string(kArchive) + R"(","offset":"5","length":1})"),
            R"({"data":"cQ==","eof":false})");
  // A name with a directory in front is refused, even though that path holds the archive.
  EXPECT_EQ(text("backup.read", R"({"name":"backup-outbox/)" + std::string(kArchive) + R"("})"),
            "error bad_request: not a Tarvel backup archive");
  // The pending list gives each outbox archive's size and SHA-256 of its bytes, next to the keep
  // count, home id and enabled flag this fixture's store reports.
  EXPECT_EQ(text("backup.pending", "{}"),
            R"({"archives":[{"name":")" + std::string(kArchive) + R"(","bytes":2097162,"sha256":")" +
                base::Sha256Hex(bytes) + R"("}],"keep":7,"homeId":"home","enabled":false})");
}

// A report keeps only part of what it is given: the remote list is cut, the duration is truncated,
// and fields a later report leaves out keep their earlier values.
TEST_F(BackupOpsTest, ReportsKeepWhatTheyDoNotGive) {
  std::string remote = "[";
  // 150 remote names, followed by one that is not an archive name.
  for (int i = 0; i < 150; ++i) remote += (i ? "," : "") + std::string(R"("tarvel-20260101-0)") + std::to_string(10000 + i) + R"(.tar.gz.enc")";
  remote += R"(,"notes.txt"])";
  EXPECT_EQ(text("backup.report", R"({"name":")" + std::string(kArchive) +
                                      R"(","outcome":"FAILED","bytes":12,"durationMs":3.9,"detail":"disk full","remote":)" + remote + "}"),
            R"({"outcome":"FAILED","removedFromOutbox":false})");
  // The stored remote list holds the first 100 names in the order given.
  BackupTargetStatus first = readBackupTarget(*server_);
  EXPECT_EQ(first.Remote->size(), 100u);
  EXPECT_EQ(first.Remote->front(), "tarvel-20260101-010000.tar.gz.enc");
  // 3.9 ms is stored as 3.
  EXPECT_EQ(first.DurationMs, 3);
  EXPECT_FALSE(first.LastFailure.IsZero());
  EXPECT_TRUE(first.LastSuccess.IsZero());

  // VERIFIED for an archive that is no longer there stays VERIFIED; bytes and remote
  // stay as the last report left them, the detail is this report's (none).
  EXPECT_EQ(text("backup.report", R"({"name":")" + std::string(kArchive) + R"(","outcome":"VERIFIED","sha256":"x"})"),
            R"({"outcome":"VERIFIED","removedFromOutbox":false})");
  // Bytes and the remote list are still 12 and 100 from the FAILED report, detail is cleared, and
  // the earlier failure time is unchanged.
  BackupTargetStatus second = readBackupTarget(*server_);
  EXPECT_EQ(std::make_tuple(second.Bytes, second.Remote->size(), second.Detail, second.LastFailure),
            std::make_tuple(std::int64_t{12}, std::size_t{100}, std::string(), first.LastFailure));
  // The VERIFIED outcome sets the success time.
  EXPECT_FALSE(second.LastSuccess.IsZero());

  // Outcomes must match in upper case, and the name must keep its ".enc" ending.
  for (const char* args : {R"({"name":"tarvel-20260101-010203.tar.gz.enc","outcome":"verified"})",
                           R"({"name":"tarvel-20260101-010203.tar.gz","outcome":"FAILED"})"})
    EXPECT_EQ(text("backup.report", args), "error bad_request: name and outcome (VERIFIED, FAILED, UNCERTAIN)");

  // A damaged status file is set aside before the next report replaces it.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/backup-target.json", "{damaged").ok());
  // A status file that does not parse reads as an empty status.
  EXPECT_EQ(readBackupTarget(*server_).Plugin, "");
  // The report still succeeds; the new status has no remote list because this report gave none.
  ASSERT_TRUE(run("backup.report", R"({"name":")" + std::string(kArchive) + R"(","outcome":"FAILED"})").ok());
  EXPECT_EQ(readBackupTarget(*server_).Remote, std::nullopt);
  // Exactly one set-aside copy, named with the "backup-target.json.damaged-" prefix.
  int damaged = 0;
  for (const base::DirEntry& e : *base::ReadDir(dir_))
    if (e.name.starts_with("backup-target.json.damaged-")) damaged++;
  EXPECT_EQ(damaged, 1);
}

// Chunk data must be valid base64 of at most 192 KB, and a final chunk that gives no hash still
// completes as VERIFIED.
TEST_F(BackupOpsTest, InboxChunksAreCheckedAndAFinalWithoutHashIsAccepted) {
  const std::string args = R"({"name":")" + std::string(kArchive) + R"(",)";
  // Text that is not base64 gets the same refusal as an oversized chunk.
  EXPECT_EQ(text("backup.inbox.write", args + R"("data":"not base64!"})"),
            "error bad_request: data: base64, at most 192 KB per chunk (Plugin API requests are at most 256 KB)");
  // 196609 bytes is one byte over 192 × 1024 = 196608.
  EXPECT_EQ(text("backup.inbox.write",
                 args + R"("data":")" + base::Base64Encode(std::string(196609, 'x')) + R"("})"),
            "error bad_request: data: base64, at most 192 KB per chunk (Plugin API requests are at most 256 KB)");
  // Three bytes at the default offset 0.
  EXPECT_EQ(text("backup.inbox.write", args + R"("data":"YWJj"})"), R"({"ok":true})");
  // The second chunk must start at offset 3, where the first ended; final reports 6 bytes and the
  // hash of "abcdef".
  EXPECT_EQ(text("backup.inbox.write", args + R"("data":"ZGVm","offset":3,"final":true})"),
            R"({"ok":true,"outcome":"VERIFIED","bytes":6,"sha256":")" + base::Sha256Hex("abcdef") + R"("})");
  // After the final chunk the data sits under the archive's own name, not ".part".
  EXPECT_EQ(*base::ReadFile(dir_ + "/backup-inbox/" + kArchive), "abcdef");
  // "final" counts only as the JSON value true.
  EXPECT_EQ(text("backup.inbox.write", args + R"("data":"YWJj","final":"true"})"), R"({"ok":true})");
  // Because the string "true" is not final, this write leaves a fresh ".part" file behind.
  EXPECT_TRUE(base::Exists(dir_ + "/backup-inbox/" + std::string(kArchive) + ".part"));
}

// Writers of one archive at the same moment: the lock of the archive lets exactly one
// chunk through at an offset, and the others see the file moved on.
TEST_F(BackupOpsTest, SimultaneousWritersOfOneArchiveCannotInterleave) {
  // A 32768-byte chunk; args ends at the offset key, so each call appends an offset and the
  // closing brace.
  const std::string chunk = base::Base64Encode(std::string(32768, 'c'));
  const std::string args = R"({"name":")" + std::string(kArchive) + R"(","data":")" + chunk + R"(","offset":)";
  // The first chunk fills bytes 0–32767, so every writer below targets offset 32768.
  ASSERT_TRUE(run("backup.inbox.write", args + "0}").ok());
  // Results with any other error count in neither total, so ok + refused = 8 shows that none
  // failed in another way.
  std::atomic<int> ok{0}, refused{0}, ready{0};
  std::vector<std::thread> writers;
  // Eight writers all send the same chunk at the same offset.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      // All start together, so that their size checks meet.
      ready++;
      while (ready.load() < 8) std::this_thread::yield();
      // Only the first writer through the lock finds the file at 32768 bytes; the rest see 65536
      // and are refused as out of order.
      base::Result<base::Json> got = run("backup.inbox.write", args + "32768}");
      if (got.ok())
        ok++;
      else if (got.error().message() == "bad_request: chunks must arrive in order")
        refused++;
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // Two chunks' worth: 2 × 32768.
  EXPECT_EQ(base::Stat(dir_ + "/backup-inbox/" + std::string(kArchive) + ".part")->size, 65536);
}

// A backup request succeeds only with an apply directory, no "local" role and a setup store;
// without a store, status, request and read each give their own refusal.
TEST_F(BackupOpsTest, WithoutHostActionsNothingIsRequested) {
  // There is no apply directory yet.
  EXPECT_EQ(text("backup.request", "{}"),
            "error no_host_actions: this server cannot make backups from Tarvel; run sudo tarvel backup");
  ASSERT_TRUE(base::MkdirAll(dir_ + "/apply", 0700).ok());
  // With the apply directory present, the "local" role still refuses, and no request file is
  // written.
  server_->cfg.Role = "local";
  EXPECT_EQ(text("backup.request", "{}"),
            "error no_host_actions: this server cannot make backups from Tarvel; run sudo tarvel backup");
  EXPECT_FALSE(base::Exists(dir_ + "/apply/request"));
  server_->cfg.Role = "";
  // Empty role plus apply directory: the request returns a task whose action is "backup".
  EXPECT_EQ(run("backup.request", R"({"kind":"local"})").value()["task"]["action"].string_value(), "backup");
  // Without a setup store, reads find no archive rather than failing as unavailable.
  server_->Setup.reset();
  EXPECT_EQ(text("backup.status", "{}"), "error unavailable: backups are managed on the server");
  EXPECT_EQ(text("backup.request", "{}"),
            "error no_host_actions: this server cannot make backups from Tarvel; run sudo tarvel backup");
  EXPECT_EQ(text("backup.read", R"({"name":")" + std::string(kArchive) + R"("})"),
            "error not_found: no such archive waiting");
}

}  // namespace
}  // namespace tarvel::api
