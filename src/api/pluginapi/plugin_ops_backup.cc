// Backups through the Plugin API. A storage plugin is the off-site target of the hub's
// backups: the host's backup engine leaves encrypted archives in backup-outbox, the
// plugin reads them in chunks, stores and verifies its copy and reports; a VERIFIED
// report whose hash matches takes the archive out of the outbox, and backup-target.json
// keeps the target's status. For a restore the plugin writes an archive back into
// backup-inbox, chunk by chunk in order, the last chunk checked against the archive's
// hash. Two more operations read the state of the hub's backups and ask the host for a
// backup now.
//
// Every name an operation takes must be an archive name (tarvel-YYYYMMDD-HHMMSS.tar.gz.enc),
// so no path outside the two directories is ever reached. Reports are serialised by one
// process-wide lock held from reading the status file to writing it; writes of one inbox
// archive are serialised by a lock of that archive, so two writers cannot both pass the
// size check and interleave their chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "setup/store.h"

namespace tarvel::api {

// Detail, bytes and durationMs are left out of the file when empty or zero; the other fields are
// always written.
void jsonFields(base::JsonRecord& r, BackupTargetStatus& x) {
  r.Name("api.BackupTargetStatus")
      .Field("target", x.Target)
      .Field("plugin", x.Plugin)
      .Field("lastOutcome", x.LastOutcome)
      .Field("lastFile", x.LastFile)
      .Field("lastAt", x.LastAt)
      .Field("lastSuccess", x.LastSuccess)
      .Field("lastFailure", x.LastFailure)
      .Field("detail", x.Detail, base::kJsonOmitEmpty)
      .Field("bytes", x.Bytes, base::kJsonOmitEmpty)
      .Field("durationMs", x.DurationMs, base::kJsonOmitEmpty)
      .Field("remote", x.Remote);
}

namespace {

constexpr const char kOutbox[] = "backup-outbox";
constexpr const char kInbox[] = "backup-inbox";
constexpr const char kTargetFile[] = "backup-target.json";
// 2 MiB, the largest slice one backup.read returns; it is also the default when no length is
// given.
constexpr std::int64_t kReadMax = 2097152;
// 192 KiB of decoded data per inbox chunk, which leaves room for base64 growth and the rest of a
// request within the 256 KB request limit.
constexpr std::size_t kChunkMax = 196608;
// At most this many remote archive names are kept in the status file; any beyond it are dropped.
constexpr std::size_t kRemoteMax = 100;
// The status file is read with this 1 MiB cap, so an oversized file reads as missing.
constexpr std::size_t kTargetFileMax = 1 << 20;

constexpr const char kNotAnArchive[] = "not a Tarvel backup archive";
constexpr const char kMismatch[] = "the copy's checksum does not match the archive; it stays queued";

// An empty view is not digits, so a stamp with a missing part fails.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// tarvel-YYYYMMDD-HHMMSS.tar.gz.enc: eight digits of date, six of time.
bool archiveName(std::string_view name) {
  constexpr std::string_view kHead = "tarvel-", kTail = ".tar.gz.enc";
  // The length must be 7 + 8 + 1 + 6 + 11 = 33. With the fixed head, tail and digit-only stamp, no
  // '/' or ".." can appear, so joining the name to a directory stays inside it.
  if (name.size() != kHead.size() + 8 + 1 + 6 + kTail.size()) return false;
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  const std::string_view stamp = name.substr(kHead.size(), 15);
  return digits(stamp.substr(0, 8)) && stamp[8] == '-' && digits(stamp.substr(9, 6));
}

// The setup store, or the throw-away one over a directory that does not exist.
const setup::Store& setupOf(Server& s) { return setup::StoreOr(s.Setup); }

std::string backupDir(Server& s, std::string_view name) { return base::JoinPath(setupOf(s).Dir(), name); }

// A number argument: only a JSON number counts, truncated to an integer.
std::optional<std::int64_t> intArg(const base::Json& args, std::string_view key) {
  // A string such as "5" is rejected, as are NaN and infinity. A fraction is truncated toward
  // zero: 12.9 gives 12 and -1.5 gives -1.
  const base::Json* v = args.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::optional<double> d = v->Double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*d));
}

struct FileHash {
  std::string SHA256;  // lower-case hex
  std::int64_t Bytes = 0;
};

// The SHA-256 of the whole file and its size.
base::Result<FileHash> fileSHA256(const std::string& path) {
  // The descriptor closes when fd goes out of scope on every return path.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", path, errno);
  base::Sha256Hasher h;
  FileHash out;
  std::string buf(1 << 16, '\0');
  // Reads in 64 KiB blocks until ReadSome returns 0, so Bytes is the size actually hashed, not a
  // size taken earlier.
  for (;;) {
    base::Result<std::size_t> n = base::ReadSome(fd.get(), buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    out.Bytes += static_cast<std::int64_t>(*n);
  }
  out.SHA256 = base::HexEncode(h.Finish());
  return out;
}

// One lock per inbox archive, made on first use and dropped once no writer holds it.
class ArchiveLocks {
 public:
  // Expired entries are pruned on every call, so the map holds only paths some writer still holds.
  // Callers for the same path get the same mutex for as long as any of them keeps the shared_ptr.
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks_[path];
    std::shared_ptr<std::mutex> held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;  // guarded by mu_
};

ArchiveLocks& archiveLocks() {
  // The object is never deleted, so it stays valid through program exit; the same holds for
  // reportMu.
  static ArchiveLocks* const locks = new ArchiveLocks();
  return *locks;
}

// Serialises every backup.report of the process, from reading the status file to
// writing it.
std::mutex& reportMu() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}

base::Result<base::Json> pending(Server& s) {
  base::Json archives = base::Json::Array();
  const std::string outbox = backupDir(s, kOutbox);
  // A missing or unreadable outbox yields an empty list. Entries with other names, or files that
  // cannot be hashed, are skipped. Each call hashes every archive in full.
  for (const base::DirEntry& e : base::ReadDir(outbox).value_or(std::vector<base::DirEntry>{})) {
    if (!archiveName(e.name)) continue;
    base::Result<FileHash> hash = fileSHA256(base::JoinPath(outbox, e.name));
    if (!hash.ok()) continue;
    base::Json a = base::Json::Object();
    a.Set("name", e.name);
    a.Set("bytes", hash->Bytes);
    a.Set("sha256", hash->SHA256);
    archives.Push(std::move(a));
  }
  const setup::Offsite offsite = setupOf(s).Offsite();
  std::string home = s.Pairing ? s.Pairing->ServerInfo().ID : std::string();
  // Without pairing, or with an empty server ID, the home is reported as "home".
  if (home.empty()) home = "home";
  base::Json out = base::Json::Object();
  out.Set("archives", std::move(archives));
  out.Set("keep", offsite.Keep);
  out.Set("homeId", home);
  out.Set("enabled", offsite.Kind == "tarvel-storage");
  return out;
}

base::Result<base::Json> readChunk(Server& s, const base::Json& args) {
  const std::string name = textArg(args, "name");
  if (!archiveName(name)) return opErr("bad_request", kNotAnArchive);
  const std::int64_t offset = intArg(args, "offset").value_or(0);
  std::int64_t length = intArg(args, "length").value_or(0);
  // A missing, zero, negative or too large length becomes kReadMax.
  if (length <= 0 || length > kReadMax) length = kReadMax;
  const std::string path = base::JoinPath(backupDir(s, kOutbox), name);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return opErr("not_found", "no such archive waiting");

  std::string data(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  bool end = false;
  // Loops because pread may return fewer bytes than asked; EINTR retries, and 0 means end of file.
  while (got < data.size()) {
    ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) {
      end = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  base::Json out = base::Json::Object();
  out.Set("data", base::Base64Encode(data));
  // A short read sets eof. Example: a 5000000-byte archive read at offset 4194304 returns 805696
  // bytes with eof true. A slice ending exactly at the file's end still has eof false; the next
  // read then returns empty data with eof true.
  out.Set("eof", end || static_cast<std::int64_t>(got) < length);
  return out;
}

BackupTargetStatus readTarget(const std::string& path, bool* damaged = nullptr) {
  BackupTargetStatus st;
  base::Result<std::string> bytes = base::ReadFileLimited(path, kTargetFileMax);
  // A missing or unreadable file gives the empty status and leaves damaged unset. Only a file that
  // cannot be decoded sets it.
  if (!bytes.ok()) return st;
  if (!base::DecodeJson(*bytes, st).ok()) {
    if (damaged != nullptr) *damaged = true;
    return BackupTargetStatus{};
  }
  return st;
}

base::Result<base::Json> report(Server& s, const plugins::Session& session, const base::Json& args) {
  const std::string name = textArg(args, "name"), outcome = textArg(args, "outcome");
  if (!archiveName(name) || (outcome != "VERIFIED" && outcome != "FAILED" && outcome != "UNCERTAIN"))
    return opErr("bad_request", "name and outcome (VERIFIED, FAILED, UNCERTAIN)");

  // Held until the function returns, so a concurrent report cannot read the status between this
  // read and the write below and then overwrite it.
  std::lock_guard<std::mutex> lock(reportMu());
  const std::string path = backupDir(s, kTargetFile);
  bool damaged = false;
  BackupTargetStatus st = readTarget(path, &damaged);
  const base::Time now = s.wallNow().UTC();
  st.Plugin = session.ID();
  st.Target = textArg(args, "target");
  st.Detail = textArg(args, "detail");
  st.LastOutcome = outcome;
  st.LastFile = name;
  st.LastAt = now;
  // Bytes and DurationMs keep their earlier values when a report leaves them out. The target,
  // detail and remote list do not: target and detail are always overwritten, and remote is
  // replaced whenever an array is sent.
  if (std::optional<std::int64_t> bytes = intArg(args, "bytes")) st.Bytes = *bytes;
  if (std::optional<std::int64_t> ms = intArg(args, "durationMs")) st.DurationMs = *ms;
  if (const base::Json* remote = args.Find("remote"); remote != nullptr && remote->is_array()) {
    std::vector<std::string> kept;
    for (const base::Json& item : remote->items())
      if (item.is_string() && archiveName(item.string_value()) && kept.size() < kRemoteMax)
        kept.push_back(item.string_value());
    st.Remote = std::move(kept);
  }

  bool removed = false;
  if (outcome == "VERIFIED") {
    const std::string archive = base::JoinPath(backupDir(s, kOutbox), name);
    // The plugin's sha256 is compared with lower-case hex. A mismatch downgrades the outcome to
    // UNCERTAIN and keeps the archive queued. If the archive cannot be hashed (for example it is
    // already gone), VERIFIED stands but nothing is removed.
    if (base::Result<FileHash> hash = fileSHA256(archive); hash.ok()) {
      if (hash->SHA256 == textArg(args, "sha256")) {
        removed = ::unlink(archive.c_str()) == 0;
      } else {
        st.LastOutcome = "UNCERTAIN";
        st.Detail = kMismatch;
      }
    }
  }
  // LastFailure and LastSuccess follow the final outcome, so a downgraded VERIFIED updates
  // neither.
  if (st.LastOutcome == "FAILED") st.LastFailure = now;
  if (st.LastOutcome == "VERIFIED") st.LastSuccess = now;

  // A damaged file is set aside before it is replaced; a failed write is not reported.
  if (!damaged || base::KeepDamaged(path))
    if (base::Result<std::string> text = base::ToJson(st, base::JsonWriteOptions{.final_newline = false}); text.ok())
      (void)base::WriteFileDurable(path, *text, base::DurableWriteOptions{.mode = 0640});
  s.log.Info("backup stored by plugin", {{"plugin", session.ID()}, {"file", name}, {"outcome", st.LastOutcome}});
  base::Json out = base::Json::Object();
  // The reply's outcome can differ from the one asked for, after a checksum downgrade.
  out.Set("outcome", st.LastOutcome);
  out.Set("removedFromOutbox", removed);
  return out;
}

base::Result<base::Json> inboxWrite(Server& s, const base::Json& args) {
  const std::string name = textArg(args, "name");
  if (!archiveName(name)) return opErr("bad_request", kNotAnArchive);
  base::Result<std::string> chunk = base::Base64Decode(textArg(args, "data"));
  if (!chunk.ok() || chunk->size() > kChunkMax)
    return opErr("bad_request", "data: base64, at most 192 KB per chunk (Plugin API requests are at most 256 KB)");
  const std::string inbox = backupDir(s, kInbox);
  // The inbox is created with mode 0700 before the first write.
  RETURN_IF_ERROR(base::MkdirAll(inbox, 0700));
  const std::string archive = base::JoinPath(inbox, name), part = archive + ".part";
  const std::int64_t offset = intArg(args, "offset").value_or(0);

  // The lock is keyed by the .part path and held until the function returns, covering the size
  // check, the writes, the hash and the rename.
  std::shared_ptr<std::mutex> mu = archiveLocks().For(part);
  std::lock_guard<std::mutex> lock(*mu);
  // A chunk at offset 0 removes any earlier partial copy, so a retried first chunk starts the file
  // over.
  if (offset == 0 && ::unlink(part.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", part, errno);
  {
    // O_NOFOLLOW refuses a symbolic link in place of the part file. The file is created with mode
    // 0600 and without truncation, so its current size can be checked below.
    base::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return base::PathError("open", part, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return base::PathError("stat", part, errno);
    // The part's size must equal the offset. Example: after two full chunks the size is 393216, so
    // only offset 393216 is accepted next.
    if (info.st_size != offset) return opErr("bad_request", "chunks must arrive in order");
    std::size_t done = 0;
    // pwrite may write less than asked, so this loops until the whole chunk is written; EINTR
    // retries.
    while (done < chunk->size()) {
      ssize_t n = ::pwrite(fd.get(), chunk->data() + done, chunk->size() - done, static_cast<off_t>(offset) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", part, errno);
      done += static_cast<std::size_t>(n);
    }
  }

  base::Json out = base::Json::Object();
  const base::Json* final = args.Find("final");
  // Only a JSON true in "final" finishes the archive; any other value just acknowledges the chunk.
  if (final == nullptr || !final->is_bool() || !final->bool_value()) {
    out.Set("ok", true);
    return out;
  }
  TRY(FileHash hash, fileSHA256(part));
  const std::string want = textArg(args, "sha256");
  // An empty sha256 accepts the copy unchecked. A mismatch deletes the part file, so the whole
  // archive must be sent again from offset 0.
  if (want.empty() || want == hash.SHA256) {
    if (::rename(part.c_str(), archive.c_str()) != 0) return base::PathError("rename", part, errno);
    out.Set("ok", true);
    out.Set("outcome", "VERIFIED");
    out.Set("bytes", hash.Bytes);
    out.Set("sha256", hash.SHA256);
    return out;
  }
  (void)::unlink(part.c_str());
  out.Set("ok", false);
  out.Set("outcome", "FAILED");
  out.Set("detail", "checksum mismatch: the copy read from the NAS is not intact");
  return out;
}

base::Result<base::Json> status(Server& s) {
  if (!s.Setup) return opErr("unavailable", "backups are managed on the server");
  const setup::Store& store = *s.Setup;
  setup::Offsite offsite = store.Offsite();
  // The URL, username, secret and passphrase are cleared before the offsite settings are put in
  // the reply.
  offsite.URL.clear();
  offsite.Username.clear();
  offsite.Secret.clear();
  offsite.Passphrase.clear();
  std::optional<setup::OffsiteStatus> last = store.OffsiteStatus();
  base::Json current = base::Json::Object();
  current.Set("tarvelVersion", s.cfg.Version);
  current.Set("schema", static_cast<std::int64_t>(1));

  base::Json out = base::Json::Object();
  out.Set("backups", recordJson(store.Backups()));
  out.Set("offsite", recordJson(offsite));
  out.Set("offsiteStatus", last ? recordJson(*last) : base::Json());
  out.Set("canRun", store.CanApply() && s.role() != "local");
  out.Set("current", std::move(current));
  out.Set("system", store.SystemInfo());
  // A target status appears only once some plugin has reported, since Plugin is set on every
  // report.
  if (BackupTargetStatus target = readBackupTarget(s); !target.Plugin.empty())
    out.Set("target", recordJson(target));
  // Only backup, restore and offsite-now tasks are shown; other running tasks are left out of the
  // reply.
  if (setup::Apply task = store.ApplyStatus();
      task.Action == "backup" || task.Action == "restore" || task.Action == "offsite-now")
    out.Set("task", recordJson(task));
  return out;
}

base::Result<base::Json> request(Server& s, const plugins::Session& session, const base::Json& args) {
  if (!s.Setup || !s.Setup->CanApply() || s.role() == "local")
    return opErr("no_host_actions", "this server cannot make backups from Tarvel; run sudo tarvel backup");
  std::string action = "backup";
  // Any kind other than "offsite", including none, asks for a local backup.
  if (textArg(args, "kind") == "offsite") {
    if (s.Setup->Offsite().Passphrase.empty()) return opErr("not_set_up", "off-site backup is not set up");
    action = "offsite-now";
  }
  base::Result<setup::Apply> task = s.Setup->Request(action);
  // Any failure to queue the task is reported as busy, with the store's message.
  if (!task.ok()) return opErr("busy", task.error().message());
  s.log.Info("backup requested by plugin", {{"plugin", session.ID()}, {"action", action}});
  base::Json out = base::Json::Object();
  out.Set("task", recordJson(*task));
  return out;
}

}  // namespace

// The damaged flag is not asked for here, so a damaged file simply reads as no target.
BackupTargetStatus readBackupTarget(Server& s) { return readTarget(backupDir(s, kTargetFile)); }

void backupTargetOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  // The lambdas capture the server by reference, so the Server must outlive the table.
  t["backup.pending"] = [&s](Ctx, Sess, Args) { return pending(s); };
  t["backup.read"] = [&s](Ctx, Sess, Args args) { return readChunk(s, args); };
  t["backup.report"] = [&s](Ctx, Sess session, Args args) { return report(s, session, args); };
  t["backup.inbox.write"] = [&s](Ctx, Sess, Args args) { return inboxWrite(s, args); };
}

// Status and request are registered separately from the target operations above.
void backupOps(Server& s, OpTable& t) {
  using Args = const base::Json&;
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  t["backup.status"] = [&s](Ctx, Sess, Args) { return status(s); };
  t["backup.request"] = [&s](Ctx, Sess session, Args args) { return request(s, session, args); };
}

}  // namespace tarvel::api
