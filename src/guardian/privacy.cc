/*
 * Implements the privacy inventory and its uses: a fixed table of rows becomes the list of
 * DataItem entries, and size measuring, export, removal and the data check reach an entry's files
 * through entryFiles or the same descriptor helpers. Paths are opened from the data directory one
 * part at a time with openat and O_NOFOLLOW, and folders are walked by descriptor, so nothing
 * below the root is reached through a symbolic link. writeDataExport streams each exported entry's
 * regular files into a zip writer, then appends a manifest of what went in and what the size limit
 * kept out. ForgetHooks is a mutex-guarded map from inventory path to the callbacks a running
 * component registers.
 */
#include "guardian/privacy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"

namespace tarvel::guardian {

// Writes an entry as a "guardian.dataItem" record; "dir" is left out when false.
void jsonFields(base::JsonRecord& r, DataItem& i) {
  r.Name("guardian.dataItem")
      .Field("path", i.Path)
      .Field("class", i.Class)
      .Field("dir", i.Dir, base::kJsonOmitEmpty)
      .Field("what", i.What);
}

// The manifest's record of one entry, Files being the number of its files that were archived.
void jsonFields(base::JsonRecord& r, ExportEntry& e) {
  r.Name("guardian.exportEntry")
      .Field("path", e.Path)
      .Field("class", e.Class)
      .Field("what", e.What)
      .Field("files", e.Files);
}

namespace {

// One inventory row as written in kRows; dataInventory copies the first four fields into a
// DataItem, and privacyItemName returns zh as it stands.
struct Row {
  const char* path;
  std::string_view cls;
  bool dir;
  const char* what;
  const char* zh;  // "" for all but the owner's private data
};

// Short aliases so each row of kRows fits on one line.
constexpr std::string_view P = kClassOwnerPrivate;
constexpr std::string_view S = kClassAccountSecret;
constexpr std::string_view T = kClassTransferable;
constexpr std::string_view D = kClassDeviceCredential;

// The order here is the inventory's order and so the order in which writeDataExport archives
// entries; a row with dir true is walked as a folder, any other as a single regular file.
const std::array<Row, 57> kRows = {{
    {"ai_audit.jsonl", P, false, "what the assistant did", "助手做过的事"},
    {"ai_cache.json", P, false, "assistant cache", "助手缓存"},
    {"ai_dismissed.json", P, false, "dismissed tips", "已忽略的提示"},
    {"ai_memory.json", P, false, "assistant memory", "助手记忆"},
    {"ai_usage.json", P, false, "assistant usage", "助手用量"},
    {"ai_push.json", P, false, "push settings", "推送设置"},
    {"ai_once.json", P, false, "scheduled one-off tasks", "一次性定时任务"},
    {"care.json", P, false, "care settings", "关怀设置"},
    {"care_days.json", P, false, "care history", "关怀记录"},
    {"reminders.json", P, false, "reminders", "到家提醒"},
    {"stays.json", P, false, "guest stays", "访客入住"},
    {"split.json", P, false, "tenants", "租客"},
    {"split_statements.json", P, false, "tenants' monthly statements", "租客月度账单"},
    {"fights.json", P, false, "paused automations to resume", "待恢复的暂停自动化"},
    {"presence_sim.json", P, false, "presence simulation", "模拟有人在家"},
    {"versions.jsonl", P, false, "change history", "修改历史"},
    {"incidents.json", P, false, "incident timelines", "事件时间线"},
    {"light_stats.json", P, false, "usage statistics", "使用统计"},
    {"suggestions_dismissed.json", P, false, "dismissed suggestions", "已忽略的建议"},
    {"dashboards.json", P, false, "personal dashboards", "个人仪表盘"},
    {"voice_agent.json", P, false, "voice assistant", "语音助手"},
    {"grants.json", P, false, "temporary permissions", "临时放行"},
    {"events", P, true, "Roda Zadov event history", "实时家庭事件记录"},
    {"intel", P, true, "learned routines, episodes, anomalies, usage (zones and relations stay)",
     "学到的作息、片段、异常和使用情况"},
    {"home_controls.json", P, false, "home mode and preferences (room policies stay)", "家庭模式和偏好"},
    {"documents/receipts", P, true, "receipts and invoices", "发票和收据"},
    {"guardian/recovery.json", P, false, "outage reports and the last steady device states (the restore policy stays)",
     "断电报告和设备的稳定状态"},
    {"devices_seen.json", P, false, "when each device was first seen", "每个设备首次出现的时间"},
    {"plugins/data", P, true, "plugins' own data", "插件自己的数据"},
    {"plugins/network.json", P, false, "the local network model (clients, MAC and IP addresses)",
     "本地网络模型（设备、MAC 和 IP 地址）"},
    {"plugins/attention.json", P, false, "plugins' attention items", "插件添加的待处理事项"},
    {"plugin_secrets", S, true, "plugins' secrets (router passwords, API keys)", ""},
    {"ai_key", S, false, "the AI provider key", ""},
    {"ai.json", S, false, "the AI provider settings", ""},
    {"offsite.json", S, false, "offsite backup account", ""},
    {"offsite.env", S, false, "offsite backup credentials", ""},
    {"map.json", S, false, "map provider keys", ""},
    {"map_amap_key", S, false, "the Amap key", ""},
    {"map_tencent_key", S, false, "the Tencent Maps key", ""},
    {"map_tianditu_key", S, false, "the Tianditu key", ""},
    {"map_google_key", S, false, "the Google Maps key", ""},
    {"map_mapbox_key", S, false, "the Mapbox key", ""},
    {"map_maptiler_key", S, false, "the MapTiler key", ""},
    {"spatial.json", T, false, "floor plan and objects", ""},
    {"floorplan.json", T, false, "floor plan", ""},
    {"world_bindings.json", T, false, "which device each thing is", ""},
    {"identity.json", T, false, "device identities", ""},
    {"spatial_rules.json", T, false, "spatial automations", ""},
    {"panels.json", T, false, "device panels", ""},
    {"tou.json", T, false, "electricity tariff", ""},
    {"light.json", T, false, "smart-tip rules", ""},
    {"documents/manuals", T, true, "manuals and warranty cards", ""},
    {"guardian/cabinet.json", T, false, "device records: warranty, serials, service history", ""},
    {"guardian/leave.json", T, false, "leaving-home checklist settings", ""},
    {"plugins/state.json", T, false, "which plugins are installed, their settings and permissions", ""},
    {"plugins/packages", T, true, "installed plugin packages", ""},
    {"ha_token", D, false,
     "Tarvel's Home Assistant token: create a new one in Home Assistant if the old owner may have it", ""},
}};

// The paths privacyForgettable accepts; matching is exact, so a path must be spelled as in kRows.
constexpr std::array<std::string_view, 9> kForgettable = {
    "intel",          "events",          "guardian/recovery.json", "ai_audit.jsonl",        "versions.jsonl",
    "devices_seen.json", "incidents.json", "plugins/network.json",   "plugins/attention.json"};

// How deep a walk goes below an entry's folder; deeper files are not reached.
constexpr int kMaxDepth = 64;

// The folder part and the last part of an entry path ("a/b/c" -> "a/b", "c").
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A path without a slash, such as "ai_key", yields an empty folder part, which openDirBeneath
  // treats as the data directory itself.
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A descriptor of the folder rel under root, reached one part at a time without
// following a symbolic link; invalid when a part is missing, a link or not a folder.
base::UniqueFd openDirBeneath(const std::string& root, std::string_view rel) {
  // The root is opened without O_NOFOLLOW, so only the parts below it are checked for links; an
  // empty rel returns this descriptor.
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (fd.valid() && !rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // Refusing empty, "." and ".." parts keeps paths like "a//b" or "../x" from naming anything
    // but a chain of children under root.
    if (part.empty() || part == "." || part == "..") return {};
    // Assigning closes the previous folder's descriptor; a failed openat (missing part, a link,
    // not a folder) leaves fd invalid and ends the loop. For "documents/receipts" this opens
    // "documents", then "receipts" inside it.
    fd = base::UniqueFd(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

// The names in a folder, in byte order, without "." and "..".
std::vector<std::string> dirNames(int dirfd) {
  std::vector<std::string> names;
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a fresh
  // descriptor of the same folder is opened and dirfd stays with its caller.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting makes the walk order, and so the order of archive members, independent of the order
  // readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

// lstat relative to a folder descriptor: a link is described itself, never its target.
bool statBeneath(int dirfd, const std::string& name, struct stat& st) {
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Called for each regular file with its folder, its name there, its path from the data
// directory and what lstat said of it; false stops the walk.
using FileVisit = std::function<bool(int dirfd, const std::string& name, const std::string& rel, const struct stat& st)>;

// Visits the regular files below dirfd (whose path is prefix), depth first, names in
// byte order; folders are entered without following links, everything else is skipped.
bool walkFiles(int dirfd, const std::string& prefix, int depth, const FileVisit& visit) {
  // Past the depth limit a branch is skipped silently and the walk goes on, so deeper files are
  // neither measured nor exported.
  if (depth > kMaxDepth) return true;
  for (const std::string& name : dirNames(dirfd)) {
    struct stat st;
    // A name that vanished since dirNames read it is skipped.
    if (!statBeneath(dirfd, name, st)) continue;
    std::string rel = prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // If the folder was replaced by a link after the stat, O_NOFOLLOW makes openat fail and that
      // branch is skipped.
      base::UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Only a stop from the visitor propagates upward; an unreadable subfolder does not end the
      // walk.
      if (sub.valid() && !walkFiles(sub.get(), rel, depth + 1, visit)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!visit(dirfd, name, rel, st)) return false;
    }
  }
  return true;
}

// Visits the regular files of an entry: the file itself, or every file below its folder.
void entryFiles(const std::string& dataDir, const DataItem& item, const FileVisit& visit) {
  if (item.Dir) {
    base::UniqueFd dir = openDirBeneath(dataDir, item.Path);
    // A folder entry passes its own path as the prefix, so visited files get paths such as
    // "documents/receipts/x.pdf".
    if (dir.valid()) walkFiles(dir.get(), item.Path, 0, visit);
    return;
  }
  auto [folder, leaf] = splitLast(item.Path);
  base::UniqueFd parent = openDirBeneath(dataDir, folder);
  std::string name(leaf);
  struct stat st;
  // A missing parent, a missing file or anything but a regular file (link, folder, device) means
  // no visit at all.
  if (parent.valid() && statBeneath(parent.get(), name, st) && S_ISREG(st.st_mode))
    visit(parent.get(), name, item.Path, st);
}

// Removes the folder name in dirfd with everything in it, never following a link.
bool removeTree(int dirfd, const std::string& name, int depth) {
  // Past the depth limit nothing is removed and false is returned, which also makes each
  // ancestor's final rmdir fail since it is not empty.
  if (depth > kMaxDepth) return false;
  base::UniqueFd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  bool ok = true;
  for (const std::string& child : dirNames(dir.get())) {
    struct stat st;
    if (!statBeneath(dir.get(), child, st)) {
      ok = false;
      continue;
    }
    // Every child is attempted even after a failure; ok only records that something failed.
    if (S_ISDIR(st.st_mode))
      ok = removeTree(dir.get(), child, depth + 1) && ok;
    else
      ok = ::unlinkat(dir.get(), child.c_str(), 0) == 0 && ok;
  }
  // The folder's own rmdir fails if any child remained, so true means the whole tree is gone.
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// The export's manifest, "manifest.json" in the archive.
struct ExportManifest {
  base::Time ExportedAt;
  std::vector<ExportEntry> Items;
  std::string Note;
  std::vector<std::string> SkippedOverLimit;
};
// "items" is written as null rather than an empty list when nothing was archived.
void jsonFields(base::JsonRecord& r, ExportManifest& m) {
  r.Name("guardian.exportManifest")
      .Field("exportedAt", m.ExportedAt)
      .Field("items", m.Items, base::kJsonNullIfEmpty)
      .Field("note", m.Note)
      .Field("skippedOverLimit", m.SkippedOverLimit);
}

}  // namespace

const std::vector<DataItem>& dataInventory() {
  // Built once on first call as a function-local static, initialised once even under concurrent
  // calls, so references and pointers into it stay valid for the program's lifetime.
  static const std::vector<DataItem> items = [] {
    std::vector<DataItem> v;
    for (const Row& r : kRows) v.push_back({r.path, std::string(r.cls), r.dir, r.what});
    return v;
  }();
  return items;
}

// Linear search; the returned pointer points into the static vector.
const DataItem* inventoryItem(std::string_view path) {
  for (const DataItem& i : dataInventory())
    if (i.Path == path) return &i;
  return nullptr;
}

// Looked up in kRows because the zh text is not copied into DataItem; an unknown path gives an
// empty view.
std::string_view privacyItemName(std::string_view path) {
  for (const Row& r : kRows)
    if (r.path == path) return r.zh;
  return {};
}

bool privacyForgettable(std::string_view path) {
  return std::find(kForgettable.begin(), kForgettable.end(), path) != kForgettable.end();
}

// Account secrets and device credentials answer false, which is what keeps them out of
// writeDataExport.
bool exportedClass(std::string_view cls) { return cls == kClassOwnerPrivate || cls == kClassTransferable; }

PathSize pathSize(const std::string& dataDir, const DataItem& item) {
  PathSize out;
  if (dataDir.empty()) return out;
  // A folder that opens counts as existing even with no regular file in it; a file entry exists
  // only when entryFiles finds a regular file there.
  if (item.Dir) {
    base::UniqueFd dir = openDirBeneath(dataDir, item.Path);
    if (!dir.valid()) return out;
    out.Exists = true;
  }
  entryFiles(dataDir, item, [&](int, const std::string&, const std::string&, const struct stat& st) {
    out.Exists = true;
    // Sizes come from lstat, not from reading; for a folder every regular file reached is added,
    // so files of 100 and 250 bytes give Bytes 350.
    out.Bytes += st.st_size;
    return true;
  });
  return out;
}

ExportResult writeDataExport(const std::string& dataDir, const base::Time& now, const base::ZipStreamWriter::Sink& sink,
                             std::uint64_t limit) {
  ExportResult result;
  // Member timestamps use the UTC civil time, matching "exportedAt".
  base::Time utc = now.UTC();
  base::Time::Civil c = utc.ToCivil();
  base::ZipStreamOptions options;
  base::DosDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, options.dos_date, options.dos_time);
  base::ZipStreamWriter zip(sink, options);

  ExportManifest manifest;
  manifest.ExportedAt = utc;
  manifest.Note = "secrets (AI key, offsite and map credentials) and the Home Assistant token are not included";
  std::int64_t files = 0;
  // One 64 KiB buffer is reused for every file copied.
  std::vector<char> buf(64 << 10);

  // Copies one file in as a member; false once the archive cannot be written.
  FileVisit add = [&](int dirfd, const std::string& name, const std::string& rel, const struct stat& seen) {
    auto size = static_cast<std::uint64_t>(seen.st_size);
    // The limit is checked per file against what is already archived: with 500 MiB in and a 512
    // MiB limit, a 20 MiB file is skipped and named, while a later 10 MiB file still goes in.
    // Returning true keeps the walk going.
    if (result.FileBytes + size > limit) {
      manifest.SkippedOverLimit.push_back(rel);
      return true;
    }
    // O_NONBLOCK keeps the open from waiting should the name now be a FIFO; the fstat check below
    // then rejects it.
    base::UniqueFd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The file must still be the one examined: not swapped for a link or a device since.
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != seen.st_ino ||
        st.st_dev != seen.st_dev)
      return true;
    // A file that fails the recheck is skipped before a member is begun, so no empty member is
    // written for it.
    if (!zip.Begin(rel).ok()) return false;
    // At most the size examined, so a file that grows meanwhile cannot pass the limit.
    std::uint64_t copied = 0;
    while (copied < size) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - copied));
      base::Result<std::size_t> n = base::ReadSome(f.get(), buf.data(), want);
      // A read error or an early end (the file shrank) stops copying; the member is still closed
      // and only the bytes copied are counted.
      if (!n.ok() || *n == 0) break;
      if (!zip.Write(std::string_view(buf.data(), *n)).ok()) return false;
      copied += *n;
    }
    if (!zip.End().ok()) return false;
    result.FileBytes += copied;
    files++;
    return true;
  };

  bool writing = true;
  for (const DataItem& item : dataInventory()) {
    if (!exportedClass(item.Class)) continue;
    // files counts the members add wrote for the current entry, so it is reset before each entry
    // is walked.
    files = 0;
    entryFiles(dataDir, item, [&](int dirfd, const std::string& name, const std::string& rel, const struct stat& st) {
      // Keeping add's answer lets a sink error both stop this walk and skip the remaining entries
      // and the manifest.
      writing = add(dirfd, name, rel, st);
      return writing;
    });
    if (!writing) break;
    // An entry with no archived file, because it is missing or all its files were skipped, gets no
    // manifest item.
    if (files > 0) manifest.Items.push_back({item.Path, item.Class, item.What, files});
  }
  if (writing) {
    base::JsonWriter w(base::JsonWriteOptions{1, true, false});
    w.Write(manifest);
    base::Result<std::string> text = w.Finish();
    // manifest.json goes in last so it can list what was archived; Finish is only attempted once
    // the manifest was added.
    if (text.ok() && zip.Add("manifest.json", *text).ok()) (void)zip.Finish();
  }
  // The writer's status reports the first sink error; FileBytes counts what was copied until then.
  result.Status = zip.status();
  return result;
}

bool removeItemFiles(const std::string& dataDir, const DataItem& item) {
  if (dataDir.empty()) return false;
  auto [folder, leaf] = splitLast(item.Path);
  base::UniqueFd parent = openDirBeneath(dataDir, folder);
  if (!parent.valid()) return false;
  std::string name(leaf);
  // unlinkat without AT_REMOVEDIR removes the name itself: a link at the leaf is removed, never
  // its target, and a folder there makes it fail.
  if (!item.Dir) return ::unlinkat(parent.get(), name.c_str(), 0) == 0;
  struct stat st;
  // The name must be a real folder under a link-free parent before removeTree starts.
  if (!statBeneath(parent.get(), name, st) || !S_ISDIR(st.st_mode)) return false;
  return removeTree(parent.get(), name, 0);
}

bool forgetIntelFiles(const std::string& dataDir) {
  if (dataDir.empty()) return false;
  base::UniqueFd dir = openDirBeneath(dataDir, "intel");
  if (!dir.valid()) return true;  // nothing learned is kept
  bool ok = true;
  for (const std::string& name : dirNames(dir.get())) {
    // Only the top-level zones.json and relations.json are kept; files of those names inside
    // subfolders go with their folder.
    if (name == "zones.json" || name == "relations.json") continue;
    struct stat st;
    if (!statBeneath(dir.get(), name, st)) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode))
      ok = removeTree(dir.get(), name, 0) && ok;
    else
      ok = ::unlinkat(dir.get(), name.c_str(), 0) == 0 && ok;
  }
  // Every other name is attempted; false means at least one of them stayed.
  return ok;
}

bool holdsData(const std::string& dataDir, const DataItem& item) {
  if (dataDir.empty()) return false;
  bool held = false;
  entryFiles(dataDir, item, [&](int, const std::string&, const std::string& rel, const struct stat& st) {
    // Empty files and the two kept intel files do not count; the first file that does ends the
    // walk by returning false.
    if (st.st_size == 0 || rel == "intel/zones.json" || rel == "intel/relations.json") return true;
    held = true;
    return false;
  });
  return held;
}

void ForgetHooks::Set(std::string path, ForgetHook hook, HeldHook held) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setting an existing path replaces both hooks at once, so leaving out held clears an earlier
  // held hook.
  hooks_[std::move(path)] = Hooks{std::move(hook), std::move(held)};
}

void ForgetHooks::Clear(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing a path without hooks does nothing.
  if (auto it = hooks_.find(path); it != hooks_.end()) hooks_.erase(it);
}

ForgetHook ForgetHooks::Get(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hooks_.find(path);
  // Returns a copy of the callback, so the caller runs it after the lock is released.
  return it == hooks_.end() ? ForgetHook() : it->second.forget;
}

HeldHook ForgetHooks::Held(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The map's std::less<> lets these string_view lookups find keys without building a std::string.
  auto it = hooks_.find(path);
  return it == hooks_.end() ? HeldHook() : it->second.held;
}

}  // namespace tarvel::guardian
