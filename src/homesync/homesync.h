// Home-file replication: the small state files every node of a Home keeps a copy of.
//
// A fixed list of 39 files of the data directory (kHomeFiles) is versioned per node in
// "home-files.index.json". A version is a number from this node's Lamport clock plus the
// id of the node that made it; the greater number wins, equal numbers go to the greater
// node id in byte order, and an empty sum is a deletion. A change to one of the thirteen
// everyNodeFile files gets a new version on any node; a change to another file only
// where the Home's background jobs run. JSON Lines logs (".jsonl") are merged line by
// line instead of replaced.
//
// Replica holds one node's index and applies what peers offer; the transport (pushes,
// nudges, pulls and the "homefiles" stream) lives with the node links in src/api.
// Thread-safe: one lock guards the index; a scan holds it while it hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace tarvel::homesync {

// The replicated files, relative to the data directory, in walking order.
extern const std::vector<std::string_view> kHomeFiles;
inline constexpr std::string_view kIndexFile = "home-files.index.json";
// Largest content a push carries; larger files travel only by pull.
inline constexpr std::size_t kMaxPush = 1 << 20;
// Largest "vget" answer a pull reads, and largest "versions" answer.
inline constexpr std::size_t kMaxVget = 64u << 20;
inline constexpr std::size_t kMaxVersions = 1 << 20;

bool isHomeFile(std::string_view path);
// One of the files a change of on any node versions.
bool everyNodeFile(std::string_view path);
// A day file of the event log: "events/YYYY-MM-DD.jsonl".
bool isEventFile(std::string_view path);
// The path ends in ".jsonl".
bool isLog(std::string_view path);

struct FileVer {
  std::uint64_t Ver = 0;  // 0: no version, never offered
  std::string Node;
  std::string Sum;  // SHA-256 hex; empty: deleted
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // Unix nanoseconds
};
void jsonFields(base::JsonRecord& r, FileVer& v);

// Whether version (av, an) is newer than (bv, bn).
bool newer(std::uint64_t av, std::string_view an, std::uint64_t bv, std::string_view bn);

struct Index {
  std::string home;
  std::uint64_t clock = 0;
  std::map<std::string, FileVer> files;
};
void jsonFields(base::JsonRecord& r, Index& x);

// The 32-hex-character digest over the paths with a version: path, NUL, node, NUL and
// the number as 8 bytes little-endian, in path order; the first 16 bytes of SHA-256.
std::string digest(const Index& x);

// The lines of both logs, each once, empty ones dropped, ordered by the text of their
// "at" member then of their "time" member, then by the line itself; a line feed after
// each. nullopt when a line is longer than 16 MiB (the log is then left alone).
std::optional<std::string> mergeLog(std::string_view local, std::string_view offered);

// The request every "homefiles" stream opens with.
struct FilesReq {
  std::string op;
  std::string name;
  std::int64_t offset = 0;
  std::uint64_t v = 0;
  std::string n, s;
  std::string from;
};
void jsonFields(base::JsonRecord& r, FilesReq& q);

struct VEntry {
  std::string name;
  std::uint64_t v = 0;
  std::string n, s;
};
void jsonFields(base::JsonRecord& r, VEntry& e);

// The answer to "versions": {"same":true}, or this node's digest and versions.
struct VersionsAnswer {
  bool same = false;
  std::string digest;
  std::vector<VEntry> files;
};
void jsonFields(base::JsonRecord& r, VersionsAnswer& a);

// One file as the data node lists it for copying.
struct FileEntry {
  std::string name, sum;
  std::int64_t size = 0;
};
void jsonFields(base::JsonRecord& r, FileEntry& e);

// What a file holds now: SHA-256 hex, length and modification time (Unix ns).
struct Look {
  std::string sum;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};
std::optional<Look> lookFile(const std::string& path);

// The event day files of dir/events whose date is not before cutoff ("YYYY-MM-DD"), in
// name order, with their sizes and no sums.
std::vector<FileEntry> eventFiles(const std::string& dir, std::string_view cutoff);

// What a replica asks of the node it runs on.
struct Host {
  std::string dir;                    // the data directory
  std::function<std::string()> self;  // this node's id
  std::function<std::string()> home;  // the Home's id
  // This node holds the Home's data (or the Home has one node).
  std::function<bool()> holder;
  // The Home's background jobs run here.
  std::function<bool()> jobsHere;
  base::Logger log;
  // The lock that the file's own writer holds while it changes the file in place (the
  // change journal appends to versions.jsonl), or null. A scan holds it while it reads
  // the file, and an apply from its read of the local copy to the replacing rename, so no
  // line appended meanwhile is lost.
  std::function<std::mutex*(std::string_view path)> writerLock;
};

class Replica {
 public:
  explicit Replica(Host h) : h_(std::move(h)) {}

  std::string indexPath() const;
  // Loads (or rebuilds) the index. True when a holder rebuilt it and waits for its
  // peers' numbers (settleRebuild) before it records its own files.
  bool load();
  // A holder's rebuild after peers offered numbers up to peerMax: the clock goes above
  // them and each file on disk is recorded with a number above it; the paths recorded,
  // in list order.
  std::vector<std::string> settleRebuild(std::uint64_t peerMax);
  // Records local changes as new versions; the paths that changed, in list order.
  std::vector<std::string> scan();
  // The digest and the offered versions, in path order.
  std::pair<std::string, std::vector<VEntry>> manifest();
  // The recorded version of path (no load).
  std::optional<FileVer> recorded(const std::string& path);
  // Stores a remote version when it is newer; true when applied. A local change of path
  // that no scan had recorded is recorded first; the paths that rescan gave versions go
  // to rescanned (when given), for the caller to spread like any scan's.
  bool apply(const std::string& path, std::uint64_t ver, const std::string& node, const std::string& sum,
             std::string_view content, std::vector<std::string>* rescanned = nullptr);
  // The index holds a version for path.
  bool live(const std::string& path);
  // A copy of the index.
  Index snapshot();

 private:
  bool loadLocked();
  void saveLocked();
  // The writer's lock of path, held (an empty lock when it has none).
  std::unique_lock<std::mutex> writerLocked(std::string_view path);
  std::vector<std::string> scanLocked();

  Host h_;
  std::mutex mu_;
  bool loaded_ = false;
  bool pending_ = false;  // a holder's rebuild waits for its peers' numbers
  Index idx_;
  Index old_;  // the index a pending rebuild started from
  // The inode each recorded file had when it was last read: a file replaced by a rename
  // within one tick of the file system's clock, at the same size, shows the same size
  // and time. Not saved: after a start each file is read once more.
  std::map<std::string, std::uint64_t> inodes_;
};

}  // namespace tarvel::homesync
