/*
 * Implements ModelFile's reads and whole-document writes, the schema check of documents, and the
 * two JSON Lines helpers. Read marks a file refused when it exists but cannot be read, and readDoc
 * also refuses a document that fails to parse or has the wrong schemaVersion or key kind. Write
 * sets a refused file aside once, before the following save. appendLine opens or exclusively
 * creates a day file and syncs each line. readLines streams a file in 64 KiB chunks, handing whole
 * lines to a callback and dropping those over the limit.
 */
#include "intel/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace tarvel::intel {
namespace {

// The largest model document read; the biggest (usage.json with 35 days of every
// device) stays far below it.
constexpr std::size_t kMaxDocument = 64u << 20;

}  // namespace

// An empty path or a missing file gives none without refusing, since a missing file is a normal
// first start; any other read error, the size limit included, refuses.
std::optional<std::string> ModelFile::Read() {
  if (path_.empty()) return std::nullopt;
  base::Result<std::string> bytes = base::ReadFileLimited(path_, kMaxDocument);
  if (bytes.ok()) return std::move(*bytes);
  if (!base::IsNotExist(bytes.error())) {
    refused_ = true;
    log_.Warn("intelligence file not readable", {{"path", path_}, {"err", bytes.error()}});
  }
  return std::nullopt;
}

void ModelFile::Write(std::string_view text) {
  if (path_.empty()) return;
  // The refusal is cleared even when the file has meanwhile vanished, so a file is set aside at
  // most once.
  if (refused_) {
    if (base::Exists(path_)) {
      base::KeepDamaged(path_);
      log_.Warn("intelligence file set aside", {{"path", path_}});
    }
    refused_ = false;
  }
  if (base::Status st = base::WriteFileDurable(path_, text, base::DurableWriteOptions{kFileMode, kDirMode, true});
      !st.ok())
    log_.Error("intelligence file not saved", {{"path", path_}, {"err", st.error()}});
}

void refuseDoc(ModelFile& file, const base::Logger& log) {
  file.Refuse();
  log.Warn("intelligence file not taken; starting empty", {{"path", file.path()}});
}

std::optional<base::Json> readDoc(ModelFile& file, std::string_view key, base::JsonKind kind,
                                  const base::Logger& log) {
  std::optional<std::string> bytes = file.Read();
  if (!bytes) return std::nullopt;
  base::Result<base::Json> j = base::ParseJson(*bytes);
  // schemaVersion must be exactly 1 and the named member must have the expected kind; a document
  // with schemaVersion 2, say, is refused and the model starts empty.
  if (j.ok() && j->is_object() && (*j)["schemaVersion"].Int64() == 1 && (*j)[key].kind() == kind)
    return std::move(*j);
  refuseDoc(file, log);
  return std::nullopt;
}

void appendLine(const std::string& path, std::string_view text, const base::Logger& log) {
  if (path.empty()) return;
  auto fail = [&](const base::Error& e) { log.Error("intelligence line not saved", {{"path", path}, {"err", e}}); };
  std::string dir = base::DirName(path);
  if (base::Status st = base::MkdirAll(dir, kDirMode); !st.ok()) return fail(st.error());
  bool created = false;
  // The file is first opened without O_CREAT, so only the process that really creates it fixes its
  // mode and syncs the directory; O_NOFOLLOW makes the open fail on a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes creation exclusive, so at most one writer sees created as true.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    created = fd >= 0;
    // Another writer made it in between: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return fail(base::PathError("open", path, errno));
  base::UniqueFd file(fd);
  // The new file's mode is the one asked for, not what the umask left of it.
  if (created && ::fchmod(file.get(), kFileMode) != 0) return fail(base::PathError("chmod", path, errno));
  std::string line(text);
  line += '\n';
  if (base::Status st = base::WriteAll(file.get(), line); !st.ok()) return fail(st.error().Wrap(path));
  if (::fsync(file.get()) != 0) return fail(base::PathError("sync", path, errno));
  if (::close(file.Release()) != 0) return fail(base::PathError("close", path, errno));
  // Syncing the directory makes a new file's name durable; a failure here is ignored because the
  // line itself is already synced.
  if (created) (void)base::DefaultFileOps().SyncDir(dir);
}


// A line is gathered across chunk boundaries. Once its length would pass max_line, the rest is
// skipped until the next newline, and then reading resumes. With max_line 100000, a 200000-byte
// line is dropped and the following line is delivered normally.
void readLines(const std::string& path, std::size_t max_line, const std::function<void(std::string_view)>& fn) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  std::string line;
  bool skipping = false;  // inside a line that went past max_line
  char buf[64 * 1024];
  for (;;) {
    base::Result<std::size_t> n = base::ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // A line of exactly max_line bytes is kept; one byte more skips it.
        if (line.size() + part.size() > max_line) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // Consecutive newlines deliver an empty line.
      if (!skipping) fn(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A final line without a newline is delivered; the empty remainder after a closing newline is
  // not.
  if (!skipping && !line.empty()) fn(line);
}

}  // namespace tarvel::intel
