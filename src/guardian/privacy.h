// The privacy inventory: every file and folder under the data directory in which the
// hub keeps what it knows about a household, with what it holds and its class, and the
// three owner features built on it: the sizes for the privacy page, the export of the
// owner's data as one zip archive, and forgetting one kind of personal data.
//
// The inventory is a fixed table of 51 entries in a fixed order; 31 of them (the owner's
// private data) have a Chinese description, 9 can be forgotten on their own. Secrets
// and device credentials are listed but never exported.
//
// Every walk here stays inside the data directory: paths are followed from it one part
// at a time, never through a symbolic link, and only regular files are measured or
// exported (plugins write into their data folders, so a link or a device file there
// must not reach anything else). The data directory itself is taken as given.
//
// Forgetting: a running component that keeps one of the forgettable items itself
// registers in ForgetHooks how it forgets it (the intelligence, the event log, the home
// controls, the network world, the plugins' data and attention items, the guardian's
// recovery); an item without a hook has its files removed (removeItemFiles, or
// forgetIntelFiles for "intel", which keeps the learned zones and relations).
//
// Thread-safe: the tables are fixed; ForgetHooks has its own lock, never held while a
// hook runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "base/zip_stream.h"

namespace tarvel::guardian {

// The data classes.
inline constexpr std::string_view kClassOwnerPrivate = "owner_private_data";
inline constexpr std::string_view kClassAccountSecret = "account_secret";
inline constexpr std::string_view kClassTransferable = "transferable_home_data";
inline constexpr std::string_view kClassDeviceCredential = "device_credential";

// The file data an export holds at most: 512 MiB.
inline constexpr std::uint64_t kExportLimit = 536870912;

// One inventory entry: JSON "path" (relative to the data directory, "/" between parts),
// "class", "dir" (left out when false), "what" (in English).
struct DataItem {
  std::string Path;
  std::string Class;
  bool Dir = false;
  std::string What;
};
void jsonFields(base::JsonRecord& r, DataItem& i);

// The 51 entries, in order.
const std::vector<DataItem>& dataInventory();
// The entry of a path, or null.
const DataItem* inventoryItem(std::string_view path);
// The Chinese description of an owner-private entry; "" for the others.
std::string_view privacyItemName(std::string_view path);
// Whether the path is one of the 9 that can be forgotten on their own.
bool privacyForgettable(std::string_view path);
// Whether the entry's class goes into the export (owner-private and transferable data).
bool exportedClass(std::string_view cls);

struct PathSize {
  std::int64_t Bytes = 0;
  bool Exists = false;
};
// The size of an entry under the data directory: a regular file's size, or the sum of
// the regular files anywhere below a folder (entries that cannot be read are skipped).
// Anything else at the path (a link, a folder where a file belongs) does not exist.
PathSize pathSize(const std::string& dataDir, const DataItem& item);

// One manifest entry: JSON "path", "class", "what", "files".
struct ExportEntry {
  std::string Path;
  std::string Class;
  std::string What;
  std::int64_t Files = 0;
};
void jsonFields(base::JsonRecord& r, ExportEntry& e);

struct ExportResult {
  std::uint64_t FileBytes = 0;  // file data put into the archive
  base::Status Status;          // the sink's error, once writing failed
};
// Writes the export archive into sink: the files of the exported classes in inventory
// order (a folder's files depth first, names in byte order, each under its path from
// the data directory), each deflated, then "manifest.json" last. A file that would take
// the file data past limit is left out and named in "skippedOverLimit"; a file that
// cannot be opened or read is left out silently. now is the export's time (the members'
// date and "exportedAt", in UTC). Writing stops at the sink's first error.
ExportResult writeDataExport(const std::string& dataDir, const base::Time& now, const base::ZipStreamWriter::Sink& sink,
                             std::uint64_t limit = kExportLimit);

// Removes an entry's files: false without a data directory; for a file, whether it was
// deleted (false when it did not exist); for a folder, whether it existed and was
// deleted with everything in it. A path that passes through a link is not touched.
bool removeItemFiles(const std::string& dataDir, const DataItem& item);
// Removes every entry of the "intel" folder but "zones.json" and "relations.json":
// false without a data directory or when a removal failed, else true.
bool forgetIntelFiles(const std::string& dataDir);

// Whether an entry holds anything to forget on disk: a regular file of at least one
// byte at its path or anywhere below its folder ("intel": besides the learned zones and
// relations, which stay). An empty folder or file holds nothing; false without a data
// directory.
bool holdsData(const std::string& dataDir, const DataItem& item);

// How a running component forgets one item itself; answers whether it did.
using ForgetHook = std::function<bool()>;
// Whether a running component that rewrites its item's file holds anything of the
// household in it (a document reset to its defaults holds nothing).
using HeldHook = std::function<bool()>;

class ForgetHooks {
 public:
  // Sets (or replaces) the hooks of an inventory path; held may be empty, and then
  // holdsData answers for the item.
  void Set(std::string path, ForgetHook hook, HeldHook held = {});
  // Removes the hooks of a path (its component stopped).
  void Clear(std::string_view path);
  // The hook of a path; empty when none.
  ForgetHook Get(std::string_view path) const;
  // The held hook of a path; empty when none.
  HeldHook Held(std::string_view path) const;

 private:
  struct Hooks {
    ForgetHook forget;
    HeldHook held;
  };
  mutable std::mutex mu_;
  std::map<std::string, Hooks, std::less<>> hooks_;  // guarded by mu_
};

}  // namespace tarvel::guardian
