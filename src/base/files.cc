/*
 * Wraps POSIX file calls for the hub: failures become Errors whose code comes from errno and whose
 * message reads "op path: text". Files are read whole up to a byte limit, optionally through a
 * per-thread cache. Directories are listed sorted by name and walked depth-first. Files are
 * written through a temporary file created with O_EXCL and then renamed into place. g_changes is
 * raised by renames and removals made here, so the cache drops copies as soon as this process
 * changes a file. WriteFileDurable calls its steps through a FileOps in a fixed order: mkdir,
 * create temp, write, sync, close, chmod, rename, directory sync.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace tarvel::base {
namespace {

// "Permission denied" becomes "permission denied". A text whose second letter is also upper-case
// keeps its capital, so a leading acronym is not broken.
std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The system's texts start with a capital; the hub's messages read lower-case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// IsNotExist tests the code string set here. Any errno not listed becomes "io".
std::string errnoCode(int errnum) {
  switch (errnum) {
    case ENOENT: return "not_exist";
    case EEXIST: return "exist";
    case EACCES:
    case EPERM: return "permission";
    default: return "io";
  }
}

// The platforms name the timestamp field differently. Seconds and nanoseconds are converted to the
// system clock's duration, and duration_cast truncates when that clock is coarser.
std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// 07777 keeps the permission bits and the setuid, setgid and sticky bits and drops the file-type
// bits, which appear only as kind. kSymlink can come only from an lstat or a no-follow fstatat.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.kind = FileKind::kFile;
  else if (S_ISDIR(st.st_mode)) info.kind = FileKind::kDir;
  else if (S_ISLNK(st.st_mode)) info.kind = FileKind::kSymlink;
  else info.kind = FileKind::kOther;
  info.mode = st.st_mode & 07777;
  info.size = st.st_size;
  info.mtime = mtimeOf(st);
  return info;
}

// A short random text for temporary names; falls back to a process-wide counter mixed
// with the time should the random source fail, since O_EXCL still guards uniqueness.
std::string randomPart() {
  // Six random bytes give twelve hex characters.
  auto bytes = RandomBytes(6);
  if (bytes.ok()) return HexEncode(*bytes);
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{}{}", getpid(), counter++, std::time(nullptr));
}

// O_EXCL makes the open fail when the name is already taken, and then a fresh random part is
// tried, up to 100 times. O_NOFOLLOW refuses a symlink placed at the name. Any error other than
// EEXIST is returned at once. The caller owns the returned descriptor and the file at the returned
// path.
Result<std::pair<UniqueFd, std::string>> createExclusive(const std::string& dir,
                                                         std::string_view prefix,
                                                         std::string_view suffix, mode_t mode) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = JoinPath(dir, fmt::format("{}{}{}", prefix, randomPart(), suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), path);
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return Error::Code("io", "createtemp " + JoinPath(dir, prefix) + ": too many attempts");
}

// Raised after every rename or removal this process makes through these functions, so
// that ReadFileCached notices this process's own changes at once.
std::atomic<std::uint64_t> g_changes{0};
void noteChange() { g_changes.fetch_add(1); }

// lstat means a symlink is unlinked, not followed into. A path that is already gone counts as
// success, and directories are emptied depth-first before rmdir.
Status removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT is tolerated for an entry that disappeared between lstat and unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
    noteChange();
    return Ok();
  }
  TRY(auto entries, ReadDir(path));
  for (const auto& e : entries) RETURN_IF_ERROR(removeTree(JoinPath(path, e.name)));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathError("rmdir", path, errno);
  return Ok();
}

// rel is the path relative to the walk's root, joined with "/" and empty at the top. The shared
// stop flag makes a kStop at any depth end the whole walk. Entries arrive sorted from ReadDir.
// kind comes from lstat, so symlinked directories are reported but never descended.
Status walkDir(const std::string& abs, const std::string& rel, const WalkFn& fn, bool* stop) {
  TRY(auto entries, ReadDir(abs));
  for (auto& e : entries) {
    WalkEntry we;
    we.path = rel.empty() ? e.name : rel + "/" + e.name;
    we.abs_path = JoinPath(abs, e.name);
    we.info = e.info;
    TRY(WalkAction action, fn(we));
    if (action == WalkAction::kStop) {
      *stop = true;
      return Ok();
    }
    // kSkipDir skips descending into a directory; returned for a non-directory entry, it acts like
    // kContinue.
    if (we.info.kind == FileKind::kDir && action != WalkAction::kSkipDir) {
      RETURN_IF_ERROR(walkDir(we.abs_path, we.path, fn, stop));
      if (*stop) return Ok();
    }
  }
  return Ok();
}

// Renames without replacing an existing target; false when the target exists.
Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __APPLE__
  // RENAME_EXCL fails with EEXIST instead of replacing the target.
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) {
    noteChange();
    return true;
  }
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    noteChange();
    return true;
  }
#endif
  // An existing target is not an error here; callers decide what it means.
  if (errno == EEXIST) return false;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // The file system cannot rename exclusively; check, then rename.
    if (Exists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) {
      noteChange();
      return true;
    }
  }
  return PathError("rename", from, errno);
}

}  // namespace

// Any descriptor already held is closed before the new one is taken.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// For example: code "not_exist", message "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::Code(errnoCode(errnum), fmt::format("{} {}: {}", op, path, errnoText(errnum)));
}

bool IsNotExist(const Error& e) { return e.Is("not_exist"); }

// Loops over short writes and retries calls interrupted by a signal, until every byte is written
// or an error occurs.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Code(errnoCode(errno), "write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// A return of 0 means end of file. EINTR is retried.
Result<std::size_t> ReadSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error::Code(errnoCode(errno), "read: " + errnoText(errno));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, std::string().max_size());
}

// The fstat size gives an early rejection and a reserve hint. The read loop still checks the limit
// against the bytes actually read, which bounds files that grow or report size 0. With max_bytes
// 10 and st_size 12, the read fails "too_large" before any data is read.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t max_bytes) {
  MayBlock("file read");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  // A directory opens for reading, so it is refused explicitly with "read path: is a directory".
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  auto tooLarge = [&] {
    return Error::Code("too_large", fmt::format("{}: file is larger than {} bytes", path, max_bytes));
  };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return tooLarge();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok()) return n.error().Wrap("read " + path);
    if (*n == 0) break;
    if (out.size() + *n > max_bytes) return tooLarge();
    out.append(buf, *n);
  }
  return out;
}

namespace {

// How long a copy is handed out again without looking at the file, when this process
// changed no file meanwhile.
constexpr auto kCachedFileRecheck = std::chrono::seconds(1);

// A file's identity is dev and ino, and size, mtime and ctime show changes to it; ctime also moves
// when the metadata changes. limit is part of the match so a copy read under one limit is never
// returned for another.
struct CachedFile {
  std::uint64_t changes = 0;                        // g_changes when last looked at
  std::chrono::steady_clock::time_point looked{};  // when last looked at
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::size_t limit = 0;
  std::string data;

  bool Matches(const struct stat& st, std::size_t max_bytes) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && limit == max_bytes &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

}  // namespace

// The cache is thread_local, so it needs no locking. It has three tiers: a copy looked at less
// than a second ago with no change by this process is returned directly; otherwise a stat that
// matches the cached entry refreshes it; otherwise the file is read again. Errors are the same as
// ReadFileLimited's.
Result<std::string> ReadFileCached(const std::string& path, std::size_t max_bytes) {
  thread_local std::map<std::string, CachedFile, std::less<>> cache;
  const std::uint64_t changes = g_changes.load();
  const auto now_steady = std::chrono::steady_clock::now();
  if (auto it = cache.find(path); it != cache.end() && it->second.limit == max_bytes &&
                                  it->second.changes == changes && now_steady - it->second.looked < kCachedFileRecheck)
    return it->second.data;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A failed stat drops the entry. The read then reports the error in the same form a plain read
    // would.
    cache.erase(path);
    return ReadFileLimited(path, max_bytes);  // the same error as a read
  }
  auto it = cache.find(path);
  if (it != cache.end() && it->second.Matches(st, max_bytes)) {
    // Records the current g_changes count and time so the fast path applies again for another
    // second.
    it->second.changes = changes;
    it->second.looked = now_steady;
    return it->second.data;
  }
  TRY(std::string data, ReadFileLimited(path, max_bytes));
  // Kept only when the file did not change while it was read, and was last changed a
  // while ago: file times are coarse (a few milliseconds), so two writes in place close
  // together could show the same times; one long after always shows later ones.
  struct stat after;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Compares whole seconds. With now at 100, a time of 98 is settled but 99 is not, so that read
  // is returned but not cached, and the next call reads the file again.
  auto settled = [&](const timespec& t) { return now.tv_sec - t.tv_sec >= 2; };
  // A temporary CachedFile built from the first stat compares it field by field with the stat
  // taken after the read.
  if (::stat(path.c_str(), &after) == 0 &&
      CachedFile{0, {}, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, max_bytes, {}}.Matches(after,
                                                                                                    max_bytes) &&
      settled(st.st_mtim) && settled(st.st_ctim)) {
    // The cache holds at most 16 paths; when full it is emptied entirely rather than evicting one
    // entry.
    if (cache.size() >= 16) cache.clear();
    cache[path] = CachedFile{changes, now_steady, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                             max_bytes, data};
  }
  return data;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return infoOf(st);
}

// Uses lstat, so a dangling symlink exists. Any failure, permission errors included, yields false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  // O_DIRECTORY makes a non-directory fail to open. Once fdopendir succeeds, the DIR owns dfd and
  // closedir closes it; until then dfd is closed by hand.
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", path, errno);
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dfd);
    return PathError("open", path, err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return PathError("readdirent", path, err);
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Stats each entry relative to the open directory without following symlinks.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      int err = errno;
      ::closedir(dir);
      return PathError("lstat", JoinPath(path, name), err);
    }
    out.push_back(DirEntry{std::string(name), infoOf(st)});
  }
  ::closedir(dir);
  // Sorting by byte value makes listings and walks independent of the file system's order.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The root is reported first with an empty path. Returning kSkipDir or kStop for it, or a root
// that is not a directory, ends the walk. The root is lstat'ed, so a symlink root is not
// descended.
Status Walk(const std::string& root, const WalkFn& fn) {
  TRY(FileInfo info, Lstat(root));
  WalkEntry top{"", root, info};
  TRY(WalkAction action, fn(top));
  if (action != WalkAction::kContinue || info.kind != FileKind::kDir) return Ok();
  bool stop = false;
  return walkDir(root, "", fn, &stop);
}

// Creates each "/"-separated prefix in turn: "a/b/c" tries "a", "a/b" and "a/b/c". Searching from
// pos+1 skips a leading slash, so "/x/y" tries "/x" and then "/x/y". Trailing slashes are trimmed,
// and an empty path is success.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applies the umask; the mode asked for is the mode wanted.
      if (::chmod(prefix.c_str(), mode) != 0) return PathError("chmod", prefix, errno);
      continue;
    }
    // The mkdir errno is saved because the stat below overwrites errno. stat follows symlinks, so
    // a symlink to a directory counts as present.
    int err = errno;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", prefix, ENOTDIR);
      continue;
    }
    return PathError("mkdir", prefix, err);
  }
  return Ok();
}

Status RemoveAll(const std::string& path) { return removeTree(path); }

// "a/b/" gives "a", "b" gives ".", and "/b" gives "/".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "a/b/" gives "b", "/" stays "/", and "" stays "".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Does no normalizing: "a/" and "b" give "a/b", but "a" and "/b" give "a//b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

Status FileOps::MkdirAll(const std::string& dir, mode_t mode) { return base::MkdirAll(dir, mode); }

Result<std::pair<UniqueFd, std::string>> FileOps::CreateTemp(const std::string& dir,
                                                             std::string_view base) {
  // The temporary name is ".<base>.<random>.tmp", so it is hidden, and it is created with mode
  // 0600.
  return createExclusive(dir, "." + std::string(base) + ".", ".tmp", 0600);
}

Status FileOps::Write(int fd, std::string_view data, const std::string& path) {
  auto st = WriteAll(fd, data);
  if (!st.ok()) return st.error().Wrap(path);
  return Ok();
}

Status FileOps::Sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return Ok();
}

// Release hands the descriptor over so UniqueFd does not close it a second time.
Status FileOps::Close(UniqueFd fd, const std::string& path) {
  if (::close(fd.Release()) != 0) return PathError("close", path, errno);
  return Ok();
}

Status FileOps::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return Ok();
}

Status FileOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::Code(errnoCode(errno), fmt::format("rename {} {}: {}", from, to, errnoText(errno)));
  noteChange();
  return Ok();
}

Status FileOps::RenameNoReplace(const std::string& from, const std::string& to) {
  TRY(bool moved, renameNoReplace(from, to));
  // A taken target fails with an "exist" error that names the target path.
  if (!moved) return PathError("rename", to, EEXIST);
  return Ok();
}

Status FileOps::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  noteChange();
  return Ok();
}

// The directory is synced so that a rename made in it is recorded on disk.
Status FileOps::SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", dir, errno);
  return Ok();
}

// One process-wide FileOps, created on first use.
FileOps& DefaultFileOps() {
  static FileOps ops;
  return ops;
}

Status WriteFileDurable(const std::string& path, std::string_view data) {
  return WriteFileDurable(path, data, DefaultFileOps());
}

Status WriteFileDurable(const std::string& path, std::string_view data, FileOps& ops) {
  return WriteFileDurable(path, data, DurableWriteOptions{}, ops);
}

// The data is synced before the rename, so after a crash the path holds the old content or the
// new, never a partial file. The close runs even after a failed write, and the first error wins.
// On failure the temporary file is removed and any error from that removal is ignored. An error
// from the final directory sync is also ignored.
Status WriteFileDurable(const std::string& path, std::string_view data, const DurableWriteOptions& options,
                        FileOps& ops) {
  MayBlock("file write");
  std::string dir = DirName(path);
  RETURN_IF_ERROR(ops.MkdirAll(dir, options.dir_mode));
  TRY(auto temp, ops.CreateTemp(dir, BaseName(path)));
  auto& [fd, tmp] = temp;
  Status st = ops.Write(fd.get(), data, tmp);
  if (st.ok()) st = ops.Sync(fd.get(), tmp);
  Status closed = ops.Close(std::move(fd), tmp);
  if (st.ok()) st = closed;
  if (st.ok()) st = ops.Chmod(tmp, options.mode);
  // replace false makes an existing target an error instead of overwriting it.
  if (st.ok()) st = options.replace ? ops.Rename(tmp, path) : ops.RenameNoReplace(tmp, path);
  if (!st.ok()) {
    (void)ops.Remove(tmp);
    return st;
  }
  (void)ops.SyncDir(dir);
  return Ok();
}

// Follows the same temp-and-rename flow without fsync, so the swap is atomic but not durable. The
// temp name "<base>.<random>.tmp" is created with options.mode and is not hidden. A failed step
// unlinks the temporary file, and g_changes is raised in every case.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  MayBlock("file write");
  std::string dir = DirName(path);
  RETURN_IF_ERROR(MkdirAll(dir, options.dir_mode));
  TRY(auto temp, createExclusive(dir, BaseName(path) + ".", ".tmp", options.mode));
  auto& [fd, tmp] = temp;
  Status st = WriteAll(fd.get(), data);
  if (!st.ok()) st = st.error().Wrap(tmp);
  if (::close(fd.Release()) != 0 && st.ok()) st = PathError("close", tmp, errno);
  // The file is created under the umask; the mode asked for is the mode wanted.
  if (st.ok() && ::chmod(tmp.c_str(), options.mode) != 0) st = PathError("chmod", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = Error::Code(errnoCode(errno), fmt::format("rename {} {}: {}", tmp, path, errnoText(errno)));
  if (!st.ok()) ::unlink(tmp.c_str());
  noteChange();
  return st;
}

// Moves the file aside to "<path>.damaged-<seconds>", then "-1", "-2" and so on, never overwriting
// an existing name. Returns true when moved or when the file is already gone. Returns false on
// other errors or when 1000 names are taken.
bool KeepDamaged(const std::string& path) {
  std::string target = fmt::format("{}.damaged-{}", path, std::time(nullptr));
  for (int n = 0; n < 1000; n++) {
    std::string name = n == 0 ? target : fmt::format("{}-{}", target, n);
    auto moved = renameNoReplace(path, name);
    if (moved.ok() && *moved) return true;
    if (!moved.ok()) return IsNotExist(moved.error());
  }
  return false;
}

// An empty parent means TMPDIR, or "/tmp" when TMPDIR is unset or empty. The chmod reapplies 0700
// after mkdir's umask.
Result<std::string> MakeTempDir(std::string_view prefix, const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = JoinPath(base, std::string(prefix) + randomPart());
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chmod(path.c_str(), 0700) != 0) return PathError("chmod", path, errno);
      return path;
    }
    if (errno != EEXIST) return PathError("mkdir", path, errno);
  }
  return Error::Code("io", "mkdirtemp " + JoinPath(base, prefix) + ": too many attempts");
}

Result<TempDir> TempDir::Make(std::string_view prefix) {
  TRY(std::string path, MakeTempDir(prefix));
  return TempDir(std::move(path));
}

// Removes the whole tree, ignoring errors. An empty path skips removal.
TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace tarvel::base
