/*
 * Checks the file functions against real files, each test in its own temporary directory that its
 * TempDir removes on scope exit. Small helpers set up files with chosen modes and list directory
 * names so whole directories can be compared at once. FaultyOps forwards every step of
 * WriteFileDurable to FileOps's own implementations, records each step's name in call order and
 * fails the one step it was built with, so a test can check the path taken and what a failure
 * leaves behind. Tests that change the umask restore it right after the call under test.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TempDir makeTemp() { return TempDir::Make("files-test-").value(); }

mode_t modeOf(const std::string& path) { return Stat(path).value().mode; }

// On a read error the list holds a single "error: ..." entry, so a comparison fails showing the
// message instead of stopping the test.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(dir);
  if (!entries.ok()) return {"error: " + entries.error().message()};
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// ASSERT_TRUE inside a void helper only returns from the helper; the calling test goes on after a
// failed setup.
void writeRaw(const std::string& path, const std::string& data, mode_t mode) {
  ASSERT_TRUE(WriteFileAtomic(path, data, {.mode = mode}).ok());
}

TEST(Files, ReadFileLimitedAndErrors) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("a.json");
  writeRaw(path, "0123456789", 0600);
  EXPECT_EQ(*ReadFile(path), "0123456789");
  // The limit is inclusive: a 10-byte file passes with max 10 and fails with max 9.
  EXPECT_EQ(*ReadFileLimited(path, 10), "0123456789");
  auto big = ReadFileLimited(path, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code(), "too_large");
  EXPECT_EQ(big.error().message(), path + ": file is larger than 9 bytes");
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
}

// A secret read on every request: the copy is reused while the file stays as it was; a
// change through this process's file functions shows at once, any other within a second.
TEST(Files, ReadFileCachedSeesEveryChange) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("secret");
  // Written long ago (times set back), so that the copy may be kept.
  auto writeOld = [&](const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(path, text).ok());
    // The first timespec is the access time, the second the modification time; both are set 60
    // seconds back.
    timespec t[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  writeOld("one");
  EXPECT_EQ(ReadFileCached(path, 100).value(), "one");
  EXPECT_EQ(ReadFileCached(path, 100).value(), "one");
  // Written in place with the same size, as another program would: new times, seen
  // within a second.
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Same size as "one", so only the file's times differ from the cached identity.
    ASSERT_EQ(::write(fd, "two", 3), 3);
    ::close(fd);
  }
  // Longer than the one-second window in which a cached copy is handed out without a stat.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ReadFileCached(path, 100).value(), "two");
  // Replaced by a rename, even with the old times.
  writeOld("six");
  // No sleep: the rename goes through WriteFileAtomic, which this process's cache notices at once,
  // and the file has a new inode even though its times were set back again.
  EXPECT_EQ(ReadFileCached(path, 100).value(), "six");
  // The limit still holds, and a file that went is an error as for ReadFileLimited.
  EXPECT_TRUE(ReadFileCached(path, 2).error().Is("too_large"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto gone = ReadFileCached(path, 100);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotExist(gone.error()));
}

// umask 0277 would clear the owner's write bit and all group and other bits, so getting 0755 shows
// the mode is set explicitly.
TEST(Files, MkdirAllSetsExactModesWhateverTheUmask) {
  TempDir dir = makeTemp();
  mode_t old = ::umask(0277);
  Status st = MkdirAll(dir.Join("a/b/c"), 0755);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(modeOf(dir.Join("a")), 0755u);
  EXPECT_EQ(modeOf(dir.Join("a/b/c")), 0755u);
  // Existing directories keep their mode.
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/d"), 0700).ok());
  EXPECT_EQ(modeOf(dir.Join("a/b")), 0755u);
  EXPECT_EQ(modeOf(dir.Join("a/b/d")), 0700u);

  writeRaw(dir.Join("file"), "x", 0600);
  auto blocked = MkdirAll(dir.Join("file/sub"), 0700);
  ASSERT_FALSE(blocked.ok());
  // The error names the component that blocks, not the full requested path.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.Join("file") + ": not a directory");
}

// Byte order puts "B.txt" before "a.txt" because 'B' (0x42) sorts before 'a' (0x61).
TEST(Files, WalkNeverFollowsLinksAndSortsByBytes) {
  TempDir dir = makeTemp();
  TempDir outside = makeTemp();
  writeRaw(outside.Join("secret"), "s", 0600);
  ASSERT_TRUE(MkdirAll(dir.Join("b/inner"), 0750).ok());
  writeRaw(dir.Join("b/inner/z.txt"), "zz", 0640);
  writeRaw(dir.Join("B.txt"), "1", 0644);
  writeRaw(dir.Join("a.txt"), "22", 0600);
  // The link points at another temporary directory; following it would make "link/secret" show up
  // in the walk.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.Join("link").c_str()), 0);
  // A 500 ns modification time checks that FileInfo keeps nanoseconds.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("a.txt").c_str(), times, 0), 0);

  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(dir.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
                const char* kind = e.info.kind == FileKind::kDir       ? "d"
                                   : e.info.kind == FileKind::kSymlink ? "l"
                                                                       : "f";
                seen.push_back(std::string(kind) + " " + e.path);
                if (e.path == "a.txt") {
                  EXPECT_EQ(e.info.mode, 0600u);
                  EXPECT_EQ(e.info.size, 2);
                  EXPECT_EQ(e.info.mtime.time_since_epoch(),
                            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
                }
                if (e.path == "b/inner") {
                  EXPECT_EQ(e.info.mode, 0750u);
                }
                return WalkAction::kContinue;
              }).ok());
  // The root is reported first with the empty path "", and the link as "l" with nothing below it.
  EXPECT_EQ(seen, (std::vector<std::string>{"d ", "f B.txt", "f a.txt", "d b", "d b/inner",
                                            "f b/inner/z.txt", "l link"}));

  seen.clear();
  // kSkipDir on "b" hides "b/inner" and its file; kStop on "link" ends the walk with success.
  ASSERT_TRUE(Walk(dir.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
                seen.push_back(e.path);
                if (e.path == "b") return WalkAction::kSkipDir;
                return e.path == "link" ? WalkAction::kStop : WalkAction::kContinue;
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "B.txt", "a.txt", "b", "link"}));

  // An error returned by fn ends the walk and reaches the caller with its own code.
  auto failed = Walk(dir.path(), [](const WalkEntry& e) -> Result<WalkAction> {
    if (e.path == "a.txt") return Error::Code("stop_here", "stop");
    return WalkAction::kContinue;
  });
  EXPECT_EQ(failed.error().code(), "stop_here");

  // Removing the tree leaves the link's target alone.
  ASSERT_TRUE(RemoveAll(dir.path()).ok());
  EXPECT_FALSE(Exists(dir.path()));
  EXPECT_TRUE(Exists(outside.Join("secret")));
}

TEST(Files, PathParts) {
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  // A path with no slash has "." as its directory; "/c" keeps the root "/". A trailing slash is
  // ignored by BaseName.
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("a/b/c.json"), "c.json");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
}

TEST(WriteFileDurable, CreatesDirectoryAndFileWithPrivateModes) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("live/identity.json");
  // With umask 0, the 0700 and 0600 seen below can only come from WriteFileDurable's own defaults.
  mode_t old = ::umask(0);
  Status st = WriteFileDurable(path, "{}\n");
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(modeOf(dir.Join("live")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "{}\n");
  // A file of another mode is replaced by one with 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileDurable(path, "new").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "new");
  // No temporary file is left beside the target.
  EXPECT_EQ(names(dir.Join("live")), std::vector<std::string>{"identity.json"});
}

// Forwards to the real file system, fails the step named `fail`, and records the steps.
class FaultyOps : public FileOps {
 public:
  explicit FaultyOps(std::string fail) : fail_(std::move(fail)) {}
  std::vector<std::string> steps;

  Status MkdirAll(const std::string& d, mode_t m) override {
    // step() records the name before deciding, so a failing step is still the last entry of steps
    // unless cleanup follows.
    return step("mkdir") ? FileOps::MkdirAll(d, m) : injected();
  }
  Result<std::pair<UniqueFd, std::string>> CreateTemp(const std::string& d,
                                                      std::string_view b) override {
    if (!step("create")) return injected();
    return FileOps::CreateTemp(d, b);
  }
  Status Write(int fd, std::string_view data, const std::string& p) override {
    if (!step("write")) {
      // A torn write: half the data reaches the temporary file, then the failure.
      (void)FileOps::Write(fd, data.substr(0, data.size() / 2), p);
      return injected();
    }
    return FileOps::Write(fd, data, p);
  }
  Status Sync(int fd, const std::string& p) override {
    return step("sync") ? FileOps::Sync(fd, p) : injected();
  }
  Status Close(UniqueFd fd, const std::string& p) override {
    // The descriptor is always closed for real first; only the reported status is replaced.
    Status st = FileOps::Close(std::move(fd), p);
    return step("close") ? st : injected();
  }
  Status Chmod(const std::string& p, mode_t m) override {
    return step("chmod") ? FileOps::Chmod(p, m) : injected();
  }
  Status Rename(const std::string& f, const std::string& t) override {
    return step("rename") ? FileOps::Rename(f, t) : injected();
  }
  // Remove is recorded but never failed, so tests can see that the temporary file was cleaned up.
  Status Remove(const std::string& p) override {
    step("remove");
    return FileOps::Remove(p);
  }
  Status SyncDir(const std::string& d) override {
    return step("syncdir") ? FileOps::SyncDir(d) : injected();
  }

 private:
  bool step(const std::string& name) {
    steps.push_back(name);
    return name != fail_;
  }
  static Error injected() { return Error::Code("io", "injected failure"); }
  std::string fail_;
};

TEST(WriteFileDurable, EveryFailingStepLeavesTheWholeOldFile) {
  const std::string old_data(100000, 'o');
  const std::string new_data(100000, 'n');
  // syncdir is absent because its failure is not reported. 100000-byte contents make a torn write
  // visible. Failures at mkdir or create leave no temporary file, so the failing step stays last;
  // every later failure must end with "remove".
  for (const char* step : {"mkdir", "create", "write", "sync", "close", "chmod", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir = makeTemp();
    std::string path = dir.Join("state.json");
    writeRaw(path, old_data, 0644);
    FaultyOps ops(step);
    Status st = WriteFileDurable(path, new_data, ops);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "injected failure");
    EXPECT_EQ(*ReadFile(path), old_data);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(ops.steps.back(), std::string(step) == "mkdir" || std::string(step) == "create"
                                    ? step
                                    : "remove");
  }
}

TEST(WriteFileDurable, SyncsInOrderAndIgnoresDirectorySyncFailure) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("state.json");
  // "none" matches no step, so every step succeeds and the full order is recorded.
  FaultyOps ok("none");
  ASSERT_TRUE(WriteFileDurable(path, "v1", ok).ok());
  EXPECT_EQ(ok.steps, (std::vector<std::string>{"mkdir", "create", "write", "sync", "close",
                                                "chmod", "rename", "syncdir"}));
  FaultyOps bad_dir_sync("syncdir");
  // A failed directory sync still reports success with the new contents in place.
  ASSERT_TRUE(WriteFileDurable(path, "v2", bad_dir_sync).ok());
  EXPECT_EQ(*ReadFile(path), "v2");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFileDurable, TemporaryNamePattern) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("world_bindings.json");
  class Spy : public FileOps {
   public:
    std::string tmp;
    Status Rename(const std::string& f, const std::string& t) override {
      tmp = BaseName(f);
      return FileOps::Rename(f, t);
    }
  } spy;
  ASSERT_TRUE(WriteFileDurable(path, "x", spy).ok());
  // Longer than the name with an empty random part, so the random part is not empty.
  ASSERT_GT(spy.tmp.size(), std::string(".world_bindings.json..tmp").size());
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(spy.tmp.rfind(".world_bindings.json.", 0), 0u) << spy.tmp;
  EXPECT_EQ(spy.tmp.substr(spy.tmp.size() - 4), ".tmp");
}

TEST(WriteFileDurable, OptionsForPublicFilesAndForFilesNeverReplaced) {
  TempDir dir = makeTemp();
  // umask 077 would otherwise turn 0755 and 0644 into 0700 and 0600.
  mode_t old = ::umask(077);
  Status pub = WriteFileDurable(dir.Join("reg/packages/index.json"), "{}", {.mode = 0644, .dir_mode = 0755});
  ::umask(old);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(modeOf(dir.Join("reg")), 0755u);
  EXPECT_EQ(modeOf(dir.Join("reg/packages")), 0755u);
  EXPECT_EQ(modeOf(dir.Join("reg/packages/index.json")), 0644u);

  // Not replacing: a new name is written; an existing file, a dangling link included,
  // stays as it was and no temporary file is left.
  const std::string key = dir.Join("keys/dev.key");
  ASSERT_TRUE(WriteFileDurable(key, "first", {.replace = false}).ok());
  Status again = WriteFileDurable(key, "second", {.replace = false});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "exist");
  EXPECT_EQ(*ReadFile(key), "first");
  // A dangling link counts as an existing file when not replacing; "nowhere" staying absent shows
  // the link was never followed.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("keys/link.key").c_str()), 0);
  EXPECT_EQ(WriteFileDurable(dir.Join("keys/link.key"), "x", {.replace = false}).error().code(), "exist");
  EXPECT_FALSE(Exists(dir.Join("nowhere")));
  EXPECT_EQ(names(dir.Join("keys")), (std::vector<std::string>{"dev.key", "link.key"}));

  // Replacing a link puts the file in its place; the link's target is never written.
  ASSERT_TRUE(WriteFileDurable(dir.Join("keys/link.key"), "x").ok());
  EXPECT_EQ(Lstat(dir.Join("keys/link.key"))->kind, FileKind::kFile);
  EXPECT_FALSE(Exists(dir.Join("nowhere")));
}

// Two threads each write 30 times 200000 bytes of one letter while the main thread reads. A read
// may fail before the first rename, but any read that succeeds must be all 'a' or all 'b'.
TEST(WriteFileAtomic, ConcurrentWritersNeverTearTheFile) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("state.json");
  const std::string a(200000, 'a'), b(200000, 'b');
  auto writer = [&](const std::string& data) {
    for (int i = 0; i < 30; i++) ASSERT_TRUE(WriteFileAtomic(path, data).ok());
  };
  std::thread t1(writer, a), t2(writer, b);
  for (int i = 0; i < 50; i++) {
    auto got = ReadFile(path);
    if (got.ok()) {
      EXPECT_TRUE(*got == a || *got == b);
    }
  }
  t1.join();
  t2.join();
  // No temporary file is left after both writers finish, and the default mode 0600 holds.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteFileAtomic, ModesWhateverTheUmask) {
  TempDir dir = makeTemp();
  mode_t old = ::umask(077);
  Status st = WriteFileAtomic(dir.Join("sub/pub.json"), "x", {.mode = 0644, .dir_mode = 0755});
  ::umask(old);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(modeOf(dir.Join("sub")), 0755u);
  EXPECT_EQ(modeOf(dir.Join("sub/pub.json")), 0644u);
  // A failed rename (the target is a non-empty directory) leaves no temporary file.
  ASSERT_TRUE(MkdirAll(dir.Join("sub/taken/x"), 0700).ok());
  EXPECT_FALSE(WriteFileAtomic(dir.Join("sub/taken"), "x").ok());
  EXPECT_EQ(names(dir.Join("sub")), (std::vector<std::string>{"pub.json", "taken"}));
}

TEST(KeepDamaged, SetsFileAsideAndNeverReplacesAnEarlierOne) {
  TempDir dir = makeTemp();
  std::string path = dir.Join("identity.json");
  std::time_t before = std::time(nullptr);
  writeRaw(path, "{broken", 0600);
  // Both calls likely fall in the same second, so the second name gets a "-1"-style suffix.
  EXPECT_TRUE(KeepDamaged(path));
  writeRaw(path, "{broken again", 0600);
  EXPECT_TRUE(KeepDamaged(path));
  std::time_t after = std::time(nullptr);
  EXPECT_FALSE(Exists(path));
  std::set<std::string> contents;
  auto entries = names(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  for (const std::string& name : entries) {
    const std::string prefix = "identity.json.damaged-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    // std::stol stops at a "-" suffix, so only the seconds part is read.
    long secs = std::stol(name.substr(prefix.size()));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    contents.insert(*ReadFile(dir.Join(name)));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"{broken", "{broken again"}));
  EXPECT_TRUE(KeepDamaged(dir.Join("missing.json")));  // no file: nothing happens, nothing left
}

TEST(KeepDamaged, SaysSoWhenTheRenameFails) {
  TempDir dir = makeTemp();
  writeRaw(dir.Join("plain"), "x", 0600);
  // A path below a regular file can neither be read nor renamed.
  EXPECT_FALSE(KeepDamaged(dir.Join("plain/identity.json")));
}

TEST(TempDir, RemovedWithItsContents) {
  std::string path;
  {
    TempDir dir = makeTemp();
    path = dir.path();
    // TempDir::Make creates the directory with mode 0700.
    EXPECT_EQ(modeOf(path), 0700u);
    ASSERT_TRUE(MkdirAll(dir.Join("x/y"), 0700).ok());
    writeRaw(dir.Join("x/y/f"), "1", 0600);
  }
  // The destructor removed the directory with its nested contents.
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace tarvel::base
