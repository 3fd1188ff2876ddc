#include "homesync/homesync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace tarvel::homesync {
namespace {

TEST(HomeSync, VersionOrder) {
  struct Case {
    std::uint64_t av;
    std::string an;
    std::uint64_t bv;
    std::string bn;
    bool newer;
  } cases[] = {
      {2, "a", 1, "z", true},   // the number first
      {1, "z", 2, "a", false},  //
      {3, "b", 3, "a", true},   // equal numbers: the greater node id
      {3, "a", 3, "b", false},  //
      {3, "a", 3, "a", false},  // the same version
      {1, "a", 0, "", true},    // anything beats no version
  };
  for (const Case& c : cases) EXPECT_EQ(newer(c.av, c.an, c.bv, c.bn), c.newer) << c.av << c.an << " vs " << c.bv << c.bn;
}

TEST(HomeSync, Digest) {
  Index empty;
  EXPECT_EQ(digest(empty), "e3b0c44298fc1c149afbf4c8996fb924");
  // Unversioned entries, sums and sizes are not part of it.
  Index x;
  x.files["a.json"] = FileVer{0, "", "ab", 3, 4};
  EXPECT_EQ(digest(x), digest(empty));
  x.files["timers.json"] = FileVer{258, "n2", "cd", 1, 1};
  x.files["ai.json"] = FileVer{1, "n1", "", 0, 0};
  std::string in = std::string("ai.json\0n1\0", 11) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                   std::string("timers.json\0n2\0", 15) + std::string("\x02\x01\0\0\0\0\0\0", 8);
  EXPECT_EQ(digest(x), base::HexEncode(base::Sha256(in).substr(0, 16)));
  x.files["timers.json"].Sum = "other";
  EXPECT_EQ(digest(x), base::HexEncode(base::Sha256(in).substr(0, 16)));
}

TEST(HomeSync, MergeLog) {
  struct Case {
    std::string local, offered, want;
  } cases[] = {
      {"{\"at\":\"2\",\"v\":1}\n{\"at\":\"1\"}\n", "{\"at\":\"1\"}\r\n\n{\"at\":\"3\"}",
       "{\"at\":\"1\"}\n{\"at\":\"2\",\"v\":1}\n{\"at\":\"3\"}\n"},
      // "at" then "time", then the text; lines without either sort first.
      {"{\"at\":\"1\",\"time\":\"b\"}\nzz\n", "{\"at\":\"1\",\"time\":\"a\"}\naa\nzz\n",
       "aa\nzz\n{\"at\":\"1\",\"time\":\"a\"}\n{\"at\":\"1\",\"time\":\"b\"}\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeLog(c.local, c.offered).value_or("<none>"), c.want) << c.local;
  // A line over 16 MiB leaves the log alone.
  EXPECT_FALSE(mergeLog("a\n", std::string((16u << 20) + 1, 'x')).has_value());
}

TEST(HomeSync, Names) {
  EXPECT_EQ(kHomeFiles.size(), 39u);
  EXPECT_TRUE(isHomeFile("intel/routines.json"));
  EXPECT_FALSE(isHomeFile("../live_flags.json"));
  EXPECT_FALSE(isHomeFile("secrets.json"));
  for (std::string_view p : {"events/2026-12-01.jsonl"}) EXPECT_TRUE(isEventFile(p)) << p;
  for (std::string_view p : {"events/2026-12-1.jsonl", "events/latest.jsonl", "events/../2026-12-01.jsonl",
                             "events/2026-12-01.json", "x/events/2026-12-01.jsonl"})
    EXPECT_FALSE(isEventFile(p)) << p;
}

struct Node {
  std::string dir;
  bool holder = false, jobs = false;
  std::string home = "home-1";
  Replica r;
  explicit Node(std::string d, bool holds)
      : dir(std::move(d)), holder(holds), jobs(holds), r(Host{dir, [] { return std::string("self"); },
                                                           [this] { return home; }, [this] { return holder; },
                                                           [this] { return jobs; }, base::Logger(base::DiscardSink()), nullptr}) {}
  void write(const std::string& p, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(base::JoinPath(dir, p)), 0700).ok());
    ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dir, p), text).ok());
  }
};

class HomeSyncDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("homesync");
    ASSERT_TRUE(d.ok());
    dir = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::string dir;
};

TEST_F(HomeSyncDir, RebuildOnHolderAndElsewhere) {
  // The holder keeps its old numbers, rises above what its peers offer, and records
  // nothing before they answered.
  {
    Node a(dir + "/a", true);
    a.write("dashboards.json", "{}");
    a.write("light.json", "[]");
    EXPECT_TRUE(a.r.load());
    EXPECT_TRUE(a.r.scan().empty());
    EXPECT_FALSE(a.r.apply("dashboards.json", 9, "peer", base::HexEncode(base::Sha256("x")), "x"));
    a.r.settleRebuild(0);
    Index x = a.r.snapshot();
    EXPECT_EQ(x.files["dashboards.json"].Ver, 1u);
    EXPECT_EQ(x.files["dashboards.json"].Node, "self");
    EXPECT_EQ(x.files["light.json"].Ver, 1u);
    EXPECT_EQ(x.clock, 1u);
  }
  {
    // A lost index: peers know number 7; the files on disk win over their copies.
    Node a(dir + "/a", true);
    ASSERT_TRUE(base::RemoveAll(a.r.indexPath()).ok());
    EXPECT_TRUE(a.r.load());
    a.r.settleRebuild(7);
    EXPECT_EQ(a.r.snapshot().files["dashboards.json"].Ver, 8u);
    EXPECT_EQ(a.r.snapshot().clock, 8u);
  }
  {
    // The saved index comes back as it was; another Home's is rebuilt.
    Node a(dir + "/a", true);
    EXPECT_FALSE(a.r.load());
    EXPECT_EQ(a.r.snapshot().clock, 8u);
    a.home = "home-2";
    EXPECT_TRUE(a.r.load());
  }
  // Elsewhere the files are recorded without a version and never offered.
  Node b(dir + "/b", false);
  b.write("dashboards.json", "{}");
  EXPECT_FALSE(b.r.load());
  Index x = b.r.snapshot();
  EXPECT_EQ(x.files["dashboards.json"].Ver, 0u);
  EXPECT_EQ(x.files["dashboards.json"].Sum, base::HexEncode(base::Sha256("{}")));
  EXPECT_TRUE(b.r.manifest().second.empty());
  EXPECT_EQ(b.r.manifest().first, digest(Index{}));
  auto text = base::ReadFile(b.r.indexPath());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"home":"home-1","clock":0,"files":{"dashboards.json":{"v":0,"s":")" +
                       base::HexEncode(base::Sha256("{}")) + R"(","size":2,"mtime":)" +
                       std::to_string(x.files["dashboards.json"].MTime) + "}}}");
}

TEST_F(HomeSyncDir, ScanRulesAwayFromTheJobs) {
  Node b(dir, false);
  b.write("timers.json", "1");
  b.write("light.json", "1");
  b.r.load();
  // Only the file any node may change gets a version.
  b.write("timers.json", "22");
  b.write("light.json", "22");
  EXPECT_EQ(b.r.scan(), std::vector<std::string>{"timers.json"});
  EXPECT_EQ(b.r.recorded("timers.json")->Ver, 1u);
  EXPECT_FALSE(b.r.live("light.json"));
  // The data node's version of the job file replaces the local edit.
  const std::string sum = base::HexEncode(base::Sha256("333"));
  EXPECT_TRUE(b.r.apply("light.json", 5, "data", sum, "333"));
  EXPECT_EQ(base::ReadFile(dir + "/light.json").value_or(""), "333");
  EXPECT_EQ(b.r.recorded("light.json")->Ver, 5u);
  // Not newer: nothing happens.
  EXPECT_FALSE(b.r.apply("light.json", 5, "data", base::HexEncode(base::Sha256("4")), "4"));
  EXPECT_FALSE(b.r.apply("light.json", 4, "zzz", base::HexEncode(base::Sha256("4")), "4"));
  // Deleting: a deletion version for the any-node file, none for the job file.
  ASSERT_TRUE(base::RemoveAll(dir + "/timers.json").ok());
  ASSERT_TRUE(base::RemoveAll(dir + "/light.json").ok());
  EXPECT_EQ(b.r.scan(), std::vector<std::string>{"timers.json"});
  EXPECT_EQ(b.r.recorded("timers.json")->Ver, 6u);
  EXPECT_EQ(b.r.recorded("timers.json")->Sum, "");
  EXPECT_EQ(b.r.recorded("light.json")->Ver, 5u);
  EXPECT_EQ(b.r.recorded("light.json")->Sum, sum);
  // A remote deletion removes the file.
  b.write("light.json", "333");
  EXPECT_TRUE(b.r.apply("light.json", 7, "data", "", ""));
  EXPECT_FALSE(base::Exists(dir + "/light.json"));
}

TEST_F(HomeSyncDir, ApplyMergesLogsAndKeepsUnrecordedEdits) {
  Node a(dir, true);
  a.write("versions.jsonl", "{\"at\":\"1\"}\n");
  a.r.load();
  a.r.settleRebuild(0);
  // The merge differs from what was offered: this node's own version above both.
  const std::string offered = "{\"at\":\"2\"}\n";
  EXPECT_TRUE(a.r.apply("versions.jsonl", 4, "peer", base::HexEncode(base::Sha256(offered)), offered));
  EXPECT_EQ(base::ReadFile(dir + "/versions.jsonl").value_or(""), "{\"at\":\"1\"}\n{\"at\":\"2\"}\n");
  EXPECT_EQ(a.r.recorded("versions.jsonl")->Ver, 5u);
  EXPECT_EQ(a.r.recorded("versions.jsonl")->Node, "self");
  // A local edit no scan saw yet gets its version first, so an older offer loses.
  a.write("dashboards.json", "mine");
  a.r.scan();
  a.write("dashboards.json", "mine, edited");
  EXPECT_FALSE(a.r.apply("dashboards.json", 6, "peer", base::HexEncode(base::Sha256("theirs")), "theirs"));
  EXPECT_EQ(base::ReadFile(dir + "/dashboards.json").value_or(""), "mine, edited");
  EXPECT_EQ(a.r.recorded("dashboards.json")->Ver, 7u);
}

// The journal appends to its file in place while copies from other nodes are merged into
// it: with the journal's lock held around each append, no appended line is lost.
TEST_F(HomeSyncDir, NoAppendIsLostToAMerge) {
  std::mutex journal;
  Replica r(Host{dir, [] { return std::string("self"); }, [] { return std::string("home-1"); }, [] { return true; },
                 [] { return true; }, base::Logger(base::DiscardSink()),
                 [&journal](std::string_view p) { return p == "versions.jsonl" ? &journal : nullptr; }});
  ASSERT_TRUE(base::WriteFileDurable(base::JoinPath(dir, "versions.jsonl"), "{\"at\":\"0\",\"id\":\"start\"}\n").ok());
  r.load();
  r.settleRebuild(0);
  constexpr int kLines = 200;
  std::thread appender([&] {
    for (int i = 0; i < kLines; ++i) {
      {
        std::lock_guard<std::mutex> l(journal);
        std::ofstream(base::JoinPath(dir, "versions.jsonl"), std::ios::app) << "{\"at\":\"1\",\"id\":\"a" << i << "\"}\n";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int k = 1; k <= 100; ++k) {
    const std::string offered = "{\"at\":\"2\",\"id\":\"p" + std::to_string(k) + "\"}\n";
    (void)r.apply("versions.jsonl", 1000u * k, "peer", base::HexEncode(base::Sha256(offered)), offered);
  }
  appender.join();
  const std::string log = base::ReadFile(base::JoinPath(dir, "versions.jsonl")).value_or("");
  int missing = 0;
  for (int i = 0; i < kLines; ++i)
    if (log.find("\"a" + std::to_string(i) + "\"") == std::string::npos) ++missing;
  EXPECT_EQ(missing, 0) << log;
}

// A file replaced by a rename at the same size and with the same modification time (one
// tick of the file system's clock) is still a change.
TEST_F(HomeSyncDir, AReplacedFileOfTheSameSizeAndTimeIsAChange) {
  Node a(dir, true);
  a.write("dashboards.json", "{\"title\":\"w-A-1\"}");
  a.r.load();
  a.r.settleRebuild(0);
  const std::uint64_t first = a.r.recorded("dashboards.json")->Ver;
  const std::string full = base::JoinPath(dir, "dashboards.json");
  struct stat before {};
  ASSERT_EQ(::stat(full.c_str(), &before), 0);
  a.write("dashboards.json", "{\"title\":\"w-B-1\"}");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
  EXPECT_EQ(a.r.scan(), std::vector<std::string>{"dashboards.json"});
  EXPECT_GT(a.r.recorded("dashboards.json")->Ver, first);
  EXPECT_EQ(a.r.recorded("dashboards.json")->Sum, base::HexEncode(base::Sha256("{\"title\":\"w-B-1\"}")));
}

TEST(HomeSync, EventFiles) {
  auto d = base::MakeTempDir("homesync");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(base::MkdirAll(*d + "/events", 0700).ok());
  for (const char* n : {"2026-11-14.jsonl", "2026-11-15.jsonl", "2026-12-16.jsonl", "notes.txt"})
    ASSERT_TRUE(base::WriteFileDurable(*d + "/events/" + n, "abc").ok());
  std::vector<FileEntry> got = eventFiles(*d, "2026-11-15");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "events/2026-11-15.jsonl");
  EXPECT_EQ(got[1].size, 3);
  (void)base::RemoveAll(*d);
}

}  // namespace
}  // namespace tarvel::homesync
