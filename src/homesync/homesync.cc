/*
 * Implements home-file replication: the path tests, the JSON mappings of index and wire records,
 * version ordering, the index digest, line-wise log merging, file hashing and the event-file
 * listing. It also holds the Replica that owns one node's index under mu_. loadLocked reads or
 * rebuilds idx_, scanLocked turns local changes into versions from the Lamport clock, and apply
 * writes or deletes a peer's newer copy and records it. scan, apply and manifest load first. While
 * a holder's rebuild is pending, scan and apply do nothing until settleRebuild records the files.
 */
#include "homesync/homesync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace tarvel::homesync {

// This order is the walking order of rebuilds, scans and settleRebuild, and so the order of the
// paths they return.
const std::vector<std::string_view> kHomeFiles = {
    "ai.json",          "ai_memory.json",         "ai_dismissed.json",
    "ai_push.json",     "ai_once.json",           "dashboards.json",
    "floorplan.json",   "spatial.json",           "spatial_rules.json",
    "world_bindings.json", "intel/routines.json", "reminders.json",
    "grants.json",      "stays.json",             "guardian/leave.json",
    "presence_sim.json", "tou.json",              "split.json",
    "split_statements.json", "suggestions_dismissed.json", "voice_agent.json",
    "home_controls.json", "identity.json",        "incidents.json",
    "fights.json",      "intel/anomalies.json",   "light.json",
    "habit_model.json", "habit_settings.json",    "habit_stats.json",
    "panels.json",      "developer.json",         "versions.jsonl",
    "guardian_flags.json", "intel_flags.json",    "live_flags.json",
    "plugin_flags.json", "family.json",           "timers.json",
};

namespace {

// A subset of kHomeFiles: scanLocked versions changes to these on any node, and changes to the
// rest only where jobsHere holds.
const std::vector<std::string_view> kEveryNode = {
    "ai.json",        "ai_memory.json", "ai_push.json", "dashboards.json", "floorplan.json",
    "spatial_rules.json", "reminders.json", "grants.json", "panels.json", "developer.json",
    "versions.jsonl", "family.json",    "timers.json",
};

// 16 MiB: a longer line makes splitLines, and therefore mergeLog, fail.
constexpr std::size_t kMaxLine = 16u << 20;

bool in(const std::vector<std::string_view>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at line feeds (a carriage return before one dropped); false on a line over
// the limit.
bool splitLines(std::string_view text, std::vector<std::string_view>& out) {
  // For example, "a\r\nb\n" gives "a" and "b", with no empty last line; "a\n\nb" keeps an empty
  // line, which mergeLog drops. The limit is checked before the carriage return is removed.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

std::string stringMember(const base::Json& j, std::string_view key) {
  const base::Json* m = j.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : "";
}

// The file's inode number; 0 when it cannot be examined.
std::uint64_t inodeOf(const std::string& path) {
  // The 0 returned on failure never passes scanLocked's inode test, so such a file is always
  // hashed again.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Nanoseconds since the Unix epoch, the unit of Look::mtime and FileVer::MTime, so the two compare
// directly.
std::int64_t unixNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool isHomeFile(std::string_view path) { return in(kHomeFiles, path); }
bool everyNodeFile(std::string_view path) { return in(kEveryNode, path); }
bool isLog(std::string_view path) { return path.size() >= 6 && path.substr(path.size() - 6) == ".jsonl"; }

// The fixed length of 23 keeps the date at 7 to 16. Only the digit shape is tested, not whether
// the month and day exist.
bool isEventFile(std::string_view path) {
  // events/YYYY-MM-DD.jsonl
  if (path.size() != 7 + 10 + 6 || path.substr(0, 7) != "events/" || !isLog(path)) return false;
  std::string_view d = path.substr(7, 10);
  return digits(d.substr(0, 4)) && d[4] == '-' && digits(d.substr(5, 2)) && d[7] == '-' && digits(d.substr(8, 2));
}

// Omit-empty leaves only v and n in a deletion record; v is written even when 0.
void jsonFields(base::JsonRecord& r, FileVer& v) {
  r.Name("homesync.FileVer")
      .Field("v", v.Ver)
      .Field("n", v.Node, base::kJsonOmitEmpty)
      .Field("s", v.Sum, base::kJsonOmitEmpty)
      .Field("size", v.Size, base::kJsonOmitEmpty)
      .Field("mtime", v.MTime, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Index& x) {
  r.Name("homesync.Index").Field("home", x.home).Field("clock", x.clock).Field("files", x.files);
}

void jsonFields(base::JsonRecord& r, FilesReq& q) {
  r.Name("homesync.FilesReq")
      .Field("op", q.op)
      .Field("name", q.name, base::kJsonOmitEmpty)
      .Field("offset", q.offset, base::kJsonOmitEmpty)
      .Field("v", q.v, base::kJsonOmitEmpty)
      .Field("n", q.n, base::kJsonOmitEmpty)
      .Field("s", q.s, base::kJsonOmitEmpty)
      .Field("from", q.from, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, VEntry& e) {
  r.Name("homesync.VEntry")
      .Field("name", e.name)
      .Field("v", e.v)
      .Field("n", e.n, base::kJsonOmitEmpty)
      .Field("s", e.s, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, VersionsAnswer& a) {
  r.Name("homesync.VersionsAnswer");
  // Writing sends {"same":true} alone, or digest and files without same; reading accepts all three
  // members.
  if (r.reading() || a.same) r.Field("same", a.same);
  if (r.reading() || !a.same) r.Field("digest", a.digest).Field("files", a.files);
}

void jsonFields(base::JsonRecord& r, FileEntry& e) {
  r.Name("homesync.FileEntry").Field("name", e.name).Field("sum", e.sum).Field("size", e.size);
}

// The same number and node are not newer, so an offer of the version already held is refused. For
// example, (5,"b") beats (5,"a"), and (6,"a") beats (5,"z").
bool newer(std::uint64_t av, std::string_view an, std::uint64_t bv, std::string_view bn) {
  if (av != bv) return av > bv;
  return an > bn;
}

// Walks the paths in map order and skips number 0, the local-only records, so these never make
// digests differ; the sum is not hashed. The NUL bytes keep path and node apart, and the number
// goes in as 8 bytes, lowest first.
std::string digest(const Index& x) {
  base::Sha256Hasher h;
  for (const auto& [path, v] : x.files) {
    if (v.Ver == 0) continue;
    h.Update(path);
    h.Update(std::string_view("\0", 1));
    h.Update(v.Node);
    h.Update(std::string_view("\0", 1));
    char num[8];
    for (int i = 0; i < 8; ++i) num[i] = static_cast<char>((v.Ver >> (8 * i)) & 0xff);
    h.Update(std::string_view(num, 8));
  }
  return base::HexEncode(h.Finish().substr(0, 16));
}

std::optional<std::string> mergeLog(std::string_view local, std::string_view offered) {
  std::vector<std::string_view> lines;
  // Both texts feed one list, so a too-long line in either fails the whole merge.
  if (!splitLines(local, lines) || !splitLines(offered, lines)) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> kept;
  std::vector<std::string_view> seen;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    seen.push_back(line);
  }
  // Sort and unique drop exact duplicate lines, across the two copies or within one. They leave
  // byte order for the stable sort to fall back on.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (std::string_view line : seen) {
    std::string key;
    // Lines that are not JSON objects, or lack both string members, get an empty key and come
    // first. For example, {"at":"b"} and {"time":"a"} have keys "b" and "a", so the time line
    // comes first.
    if (base::Result<base::Json> j = base::ParseJson(line); j.ok() && j->is_object())
      key = stringMember(*j, "at") + stringMember(*j, "time");
    kept.emplace_back(std::move(key), line);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, line] : kept) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// Returns nullopt for a missing path, a non-regular file or a failed read. The time comes from the
// stat before the read, so a write in between can pair new content with an older time.
std::optional<Look> lookFile(const std::string& path) {
  base::Result<base::FileInfo> st = base::Stat(path);
  if (!st.ok() || st->kind != base::FileKind::kFile) return std::nullopt;
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes.ok()) return std::nullopt;
  return Look{base::HexEncode(base::Sha256(*bytes)), static_cast<std::int64_t>(bytes->size()), unixNs(st->mtime)};
}

// Takes every ".jsonl" name, not only isEventFile's date shape; a missing or unreadable directory
// gives an empty list.
std::vector<FileEntry> eventFiles(const std::string& dir, std::string_view cutoff) {
  std::vector<FileEntry> out;
  base::Result<std::vector<base::DirEntry>> list = base::ReadDir(base::JoinPath(dir, "events"));
  if (!list.ok()) return out;
  std::vector<std::string> names;
  for (const base::DirEntry& e : *list)
    if (isLog(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Compares the name without ".jsonl" as text, which for "YYYY-MM-DD" follows date order; isLog
    // ensures those 6 characters exist.
    if (std::string_view(name).substr(0, name.size() - 6) < cutoff) continue;
    base::Result<base::FileInfo> st = base::Stat(base::JoinPath(base::JoinPath(dir, "events"), name));
    if (!st.ok()) continue;
    out.push_back(FileEntry{"events/" + name, "", st->size});
  }
  return out;
}

std::string Replica::indexPath() const { return h_.dir.empty() ? "" : base::JoinPath(h_.dir, kIndexFile); }

bool Replica::load() {
  std::lock_guard<std::mutex> l(mu_);
  return loadLocked();
}

// Returns pending_ when this Home's index is already loaded. Only the first call reads the file; a
// later change of Home rebuilds from the index in memory.
bool Replica::loadLocked() {
  const std::string home = h_.home();
  if (loaded_ && idx_.home == home) return pending_;
  if (!loaded_) {
    loaded_ = true;
    if (base::Result<std::string> text = base::ReadFile(indexPath()); text.ok()) {
      Index read;
      base::Result<base::Json> j = base::ParseJson(*text);
      // "files" must be present, so an object such as {}, which would decode to an empty index,
      // leads to a rebuild.
      if (j.ok() && j->is_object() && j->Find("files") != nullptr && base::DecodeJson(*text, read).ok()) {
        idx_ = std::move(read);
        if (idx_.home == home) return false;
      }
    }
  }
  // No index, or another Home's: rebuild from the files on disk.
  old_ = std::move(idx_);
  // The clock carries over only from an index of the same Home; otherwise numbering restarts at 0.
  idx_ = Index{home, old_.home == home ? old_.clock : 0, {}};
  if (h_.holder()) {
    // A holder records its files once its peers told what numbers they know, so that
    // older copies of theirs cannot win over what is on disk here (settleRebuild).
    pending_ = true;
    return true;
  }
  pending_ = false;
  // Records each present file with number 0 and its hash: scans can then spot changes while
  // nothing is offered, and any peer number above 0 beats such a record in apply.
  for (std::string_view p : kHomeFiles) {
    std::optional<Look> look = lookFile(base::JoinPath(h_.dir, p));
    if (!look) continue;
    idx_.files[std::string(p)] = FileVer{0, "", look->sum, look->size, look->mtime};
  }
  saveLocked();
  return false;
}

std::vector<std::string> Replica::settleRebuild(std::uint64_t peerMax) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> recorded;
  // Does nothing unless a rebuild is pending. Files missing on disk get no record, not a deletion.
  if (!pending_) return recorded;
  pending_ = false;
  const std::string self = h_.self();
  for (std::string_view p : kHomeFiles) {
    std::optional<Look> look = lookFile(base::JoinPath(h_.dir, p));
    if (!look) continue;
    std::uint64_t n = 1;
    // The number starts at 1, or at the old number, and is lifted above peerMax. Old 4 with
    // peerMax 9 gives 10, while old 12 with peerMax 9 keeps 12.
    if (auto it = old_.files.find(std::string(p)); it != old_.files.end() && it->second.Ver != 0) n = it->second.Ver;
    if (peerMax >= n) n = peerMax + 1;
    idx_.files[std::string(p)] = FileVer{n, self, look->sum, look->size, look->mtime};
    idx_.clock = std::max(idx_.clock, n);
    recorded.emplace_back(p);
  }
  idx_.clock = std::max(idx_.clock, peerMax);
  old_ = Index{};
  saveLocked();
  return recorded;
}

// A failed encode or write is ignored; the index in memory stays current and reaches disk with the
// next save.
void Replica::saveLocked() {
  if (h_.dir.empty()) return;
  base::Result<std::string> text = base::ToJson(idx_);
  if (text.ok()) (void)base::WriteFileDurable(indexPath(), *text);
}

// The lock is held while the returned object lives; with no callback or a null mutex it holds
// nothing.
std::unique_lock<std::mutex> Replica::writerLocked(std::string_view path) {
  std::mutex* mu = h_.writerLock ? h_.writerLock(path) : nullptr;
  return mu != nullptr ? std::unique_lock<std::mutex>(*mu) : std::unique_lock<std::mutex>();
}

std::vector<std::string> Replica::scan() {
  std::lock_guard<std::mutex> l(mu_);
  if (loadLocked()) return {};
  return scanLocked();
}

std::vector<std::string> Replica::scanLocked() {
  std::vector<std::string> changed;
  const std::string self = h_.self();
  const bool jobs = h_.jobsHere();
  for (std::string_view pv : kHomeFiles) {
    const std::string p(pv);
    const std::string full = base::JoinPath(h_.dir, p);
    auto it = idx_.files.find(p);
    FileVer* rec = it == idx_.files.end() ? nullptr : &it->second;
    const bool versioned = everyNodeFile(p) || jobs;
    // Held only for this file's stat and read, and released at the end of each turn of the loop.
    std::unique_lock<std::mutex> writer = writerLocked(p);
    base::Result<base::FileInfo> st = base::Stat(full);
    if (!st.ok()) {
      // Only a file that had content and is truly gone, and is versioned here, gets a deletion
      // version; other stat errors leave the record alone.
      if (rec != nullptr && !rec->Sum.empty() && base::IsNotExist(st.error()) && versioned) {
        *rec = FileVer{++idx_.clock, self, "", 0, 0};
        changed.push_back(p);
      }
      continue;
    }
    const std::uint64_t inode = inodeOf(full);
    // Same size, same time and the same known inode skip hashing. inodes_ starts empty, so the
    // first scan after a start hashes every present file.
    if (rec != nullptr && !rec->Sum.empty() && rec->Size == st->size && rec->MTime == unixNs(st->mtime) &&
        inode != 0 && inodes_[p] == inode)
      continue;
    std::optional<Look> look = lookFile(full);
    if (!look) continue;
    inodes_[p] = inode;
    // The bytes are unchanged, so only size and time are refreshed and no version is made.
    if (rec != nullptr && rec->Sum == look->sum) {
      rec->Size = look->size;
      rec->MTime = look->mtime;
      continue;
    }
    // An existing record keeps its old sum and number, so the difference still shows once this
    // node versions the file; a new file gets a number-0 record.
    if (!versioned) {
      if (rec != nullptr) {
        rec->Size = look->size;
        rec->MTime = look->mtime;
      } else {
        idx_.files[p] = FileVer{0, "", look->sum, look->size, look->mtime};
      }
      continue;
    }
    // Takes the next clock number (clock 7 gives 8) and this node's id; this also revives a
    // deleted record.
    idx_.files[p] = FileVer{++idx_.clock, self, look->sum, look->size, look->mtime};
    changed.push_back(p);
  }
  // Saved only with a new version; refreshed sizes and times reach disk at the next save.
  if (!changed.empty()) saveLocked();
  return changed;
}

std::pair<std::string, std::vector<VEntry>> Replica::manifest() {
  std::lock_guard<std::mutex> l(mu_);
  // The result is ignored: during a pending rebuild the index has no files, so an empty list and
  // the digest of no input go out.
  loadLocked();
  std::vector<VEntry> out;
  for (const auto& [path, v] : idx_.files)
    if (v.Ver != 0) out.push_back(VEntry{path, v.Ver, v.Node, v.Sum});
  return {digest(idx_), std::move(out)};
}

// Does not load, so before the first load it finds nothing.
std::optional<FileVer> Replica::recorded(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = idx_.files.find(path);
  if (it == idx_.files.end()) return std::nullopt;
  return it->second;
}

bool Replica::live(const std::string& path) {
  std::optional<FileVer> v = recorded(path);
  return v && v->Ver != 0;
}

Index Replica::snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return idx_;
}

bool Replica::apply(const std::string& path, std::uint64_t ver, const std::string& node, const std::string& sum,
                    std::string_view content, std::vector<std::string>* rescanned) {
  std::unique_lock<std::mutex> l(mu_);
  if (loadLocked()) return false;  // nothing is taken before a holder's rebuild settled
  const std::string full = base::JoinPath(h_.dir, path);
  {
    // A local change no scan has recorded yet may deserve a version of its own first.
    auto it = idx_.files.find(path);
    // Scans the whole list, so the local change can get a higher number and win the comparison
    // below; a file not versioned here keeps its old number.
    if (it != idx_.files.end() && !it->second.Sum.empty())
      if (std::optional<Look> look = lookFile(full); look && look->sum != it->second.Sum) {
        std::vector<std::string> changed = scanLocked();
        if (rescanned != nullptr) rescanned->insert(rescanned->end(), changed.begin(), changed.end());
      }
  }
  FileVer cur;
  // An unrecorded path compares as number 0 with an empty node, so any offer above 0 is newer.
  if (auto it = idx_.files.find(path); it != idx_.files.end()) cur = it->second;
  if (!newer(ver, node, cur.Ver, cur.Node)) return false;
  // Taken after the comparison and held through the local read, the write and the hashing, then
  // released before the index update.
  std::unique_lock<std::mutex> writer = writerLocked(path);
  if (!sum.empty()) {
    std::string merged;
    std::string_view write = content;
    // A log whose local copy cannot be read, such as a missing one, is written as offered; a
    // failed merge leaves file and index untouched.
    if (isLog(path))
      if (base::Result<std::string> local = base::ReadFile(full); local.ok()) {
        std::optional<std::string> m = mergeLog(*local, content);
        if (!m) {
          h_.log.Warn("cluster: could not merge a home log", {{"file", path}});
          return false;
        }
        merged = std::move(*m);
        write = merged;
      }
    // Creates parent directories, for example for intel/routines.json, with mode 0700.
    base::Status st = base::MkdirAll(base::DirName(full), 0700);
    if (st.ok()) st = base::WriteFileDurable(full, write);
    if (!st.ok()) {
      h_.log.Warn("cluster: could not write a home file", {{"file", path}, {"err", st.error()}});
      return false;
    }
  } else if (std::remove(full.c_str()) != 0 && errno != ENOENT) {
    h_.log.Warn("cluster: could not write a home file", {{"file", path}, {"err", base::PathError("remove", full, errno)}});
    return false;
  }
  const std::uint64_t inode = inodeOf(full);
  std::optional<Look> now = lookFile(full);
  writer = {};
  inodes_[path] = inode;
  // The record describes what is on disk now; after a deletion the look fails and the sum stays
  // empty.
  FileVer v{ver, node, "", 0, 0};
  if (now) {
    v.Sum = now->sum;
    v.Size = now->size;
    v.MTime = now->mtime;
  }
  if (!sum.empty() && (!now || now->sum != sum)) {
    // The merge changed what was offered: the result is this node's own version.
    v.Ver = std::max(idx_.clock, ver) + 1;
    v.Node = h_.self();
  }
  // Keeps later local versions above every number seen.
  idx_.clock = std::max(idx_.clock, v.Ver);
  idx_.files[path] = v;
  saveLocked();
  return true;
}

}  // namespace tarvel::homesync
