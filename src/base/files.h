// The file system as the hub uses it: whole-file reads with size caps, the two ways of
// rewriting a state file (WriteFileDurable with syncs, WriteFileAtomic without), setting
// an unreadable file aside (KeepDamaged), a directory walker that never follows symbolic
// links, mkdir -p with exact modes, and temporary directories.
//
// Errors name the operation and the path the way the plugin tools print them:
// "open /data/x.json: no such file or directory". Their codes let callers branch:
// "not_exist", "exist", "permission", "too_large", otherwise "io".
//
// WriteFileDurable goes through FileOps, the seam that tests use to make any single
// step fail; production code uses DefaultFileOps().
//
// Thread-safe: no function keeps state. Callers serialise writers of one path; two
// concurrent writers each use their own temporary file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The error of a failed system call on a path: "<op> <path>: <reason>", with a code
// from errno ("not_exist", "exist", "permission", otherwise "io").
Error PathError(std::string_view op, std::string_view path, int errnum);
// True when the error (or one it wraps) says the file does not exist.
bool IsNotExist(const Error& e);

// Writes all of data to fd, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data);
// One read of up to n bytes; 0 means end of file.
Result<std::size_t> ReadSome(int fd, char* buf, std::size_t n);

// The whole file. ReadFileLimited fails with code "too_large" and the message
// "<path>: file is larger than <max> bytes" instead of reading past max bytes.
Result<std::string> ReadFile(const std::string& path);
Result<std::string> ReadFileLimited(const std::string& path, std::size_t max_bytes);
// The most the hub reads of one of its own state files (a record store, a model, a
// plugin's files); a larger file is treated as damaged.
inline constexpr std::size_t kStateFileMax = 32 << 20;
// ReadFileLimited for small files read again and again (secrets checked on every
// request): the calling thread's copy is handed out again while the file's identity
// (device, inode, size, change and modification times) is what it was, which costs one
// stat instead of opening and reading the file, and for up to a second after such a
// look costs nothing at all unless this process renamed or removed a file through
// these functions (WriteFileAtomic, WriteFileDurable, RemoveAll, KeepDamaged, FileOps)
// meanwhile. So a change this process makes is seen at once, and a change made by
// anything else (another process, a write in place) within a second.
Result<std::string> ReadFileCached(const std::string& path, std::size_t max_bytes);

enum class FileKind { kFile, kDir, kSymlink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  mode_t mode = 0;  // permission bits only (07777)
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
};

// Information on the path itself; Lstat does not follow a final symbolic link.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);

struct DirEntry {
  std::string name;
  FileInfo info;  // of the entry itself, never of a link's target
};
// The entries of one directory without "." and "..", in byte order of their names.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

struct WalkEntry {
  std::string path;      // root-relative with '/' separators; "" for the root itself
  std::string abs_path;  // root joined with path
  FileInfo info;
};
enum class WalkAction { kContinue, kSkipDir, kStop };
using WalkFn = std::function<Result<WalkAction>(const WalkEntry&)>;
// Visits the root, then every entry below it depth first, a directory before its
// contents, siblings in byte order of their names. Symbolic links are reported as
// kSymlink and never followed. kSkipDir on a directory skips its contents; kStop ends the
// walk with success; an error from fn ends the walk with that error.
Status Walk(const std::string& root, const WalkFn& fn);

// Creates path and every missing ancestor, each new directory with exactly this mode
// whatever the umask; existing directories keep theirs. A path component that exists
// and is not a directory fails with "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);
// Removes path and everything below it without following links; a missing path is success.
Status RemoveAll(const std::string& path);
// The directory part and the last element of a path ("a/b/c" -> "a/b", "c").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

// The file operations under WriteFileDurable. Override the ones a test makes fail and
// forward the rest to DefaultFileOps().
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual Status MkdirAll(const std::string& dir, mode_t mode);
  // Creates a new file in dir named "." + base + "." + a random part + ".tmp", opened for
  // writing with O_EXCL|O_NOFOLLOW (a name planted beforehand, a link included, is never
  // opened), and returns its descriptor and path.
  virtual Result<std::pair<UniqueFd, std::string>> CreateTemp(const std::string& dir,
                                                              std::string_view base);
  virtual Status Write(int fd, std::string_view data, const std::string& path);
  virtual Status Sync(int fd, const std::string& path);
  virtual Status Close(UniqueFd fd, const std::string& path);
  virtual Status Chmod(const std::string& path, mode_t mode);
  virtual Status Rename(const std::string& from, const std::string& to);
  // Renames only when nothing exists at `to`; otherwise fails with code "exist".
  virtual Status RenameNoReplace(const std::string& from, const std::string& to);
  virtual Status Remove(const std::string& path);
  virtual Status SyncDir(const std::string& dir);
};
FileOps& DefaultFileOps();

// Rewrites path so that a crash or power loss leaves the whole old file or the whole
// new one: a new temporary file in the same directory, written and synced, mode 0600,
// renamed over path, then the directory synced. The parent directory is created with
// mode 0700 when missing. On any failure before the rename completes the old file is
// untouched and the temporary file is removed; a failed directory sync is not reported.
Status WriteFileDurable(const std::string& path, std::string_view data);
Status WriteFileDurable(const std::string& path, std::string_view data, FileOps& ops);

struct DurableWriteOptions {
  mode_t mode = 0600;      // of the written file
  mode_t dir_mode = 0700;  // of parent directories that are created
  // When false, a file that exists at path (or appears there meanwhile) is never
  // replaced: the write fails with code "exist" and removes its temporary file.
  bool replace = true;
};
// WriteFileDurable with other modes, or without replacing (a new key file, say).
Status WriteFileDurable(const std::string& path, std::string_view data, const DurableWriteOptions& options,
                        FileOps& ops = DefaultFileOps());

struct AtomicWriteOptions {
  mode_t mode = 0600;      // of the written file
  mode_t dir_mode = 0700;  // of parent directories that are created
};
// Rewrites path through a temporary file beside it (path + "." + a random part + ".tmp")
// and a rename, without syncing. A reader sees the old or the new file, never a part.
// Each write has its own temporary name, so two writers never write into one file.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Sets an unreadable state file aside as path + ".damaged-" + the wall-clock Unix
// seconds, so that its owner can start empty without losing it. A file already set
// aside under that name within the same second is never replaced: the later one gets a
// further "-1", "-2", ... suffix. Returns whether nothing is left at path (the file was
// set aside, or there was none); false when the rename failed, and then an owner that
// would write path must not, or the damaged file would be lost.
bool KeepDamaged(const std::string& path);

// A new directory under parent (the system's temporary directory when empty), named
// prefix followed by a random part, mode 0700.
Result<std::string> MakeTempDir(std::string_view prefix, const std::string& parent = "");

// A temporary directory removed with everything in it when the object is destroyed.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix = "tarvel-");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return JoinPath(path_, name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tarvel::base
