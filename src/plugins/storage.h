// A plugin's private key-value store of JSON values, kept in one file per plugin,
// DIR/data/ID/store.json: {"schemaVersion":N,"kv":{...}}, compact, keys in byte order,
// mode 0600, rewritten whole (and synced) on every change.
//
// A Storage object serves one file with a byte quota: the size of a store is the sum of
// key length + value length + 8 over its entries. It loads the file on first use; a
// damaged file is moved to "store.json.corrupt" and the store starts empty, and only the
// operation that found the damage reports it. Migrate moves the stored data to a newer
// schema with a plugin's migrations; Snapshot, Restore and Wipe serve updates, rollbacks
// and uninstalls.
//
// Thread-safe: each object serialises its operations with its own lock, held also while
// the file is written. Several objects may serve one file; one does not see what another
// wrote after it loaded (the runtime stops a plugin before it migrates, restores or wipes
// its store).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/migration.h"

namespace tarvel::plugins {

inline constexpr std::int64_t kDefaultStorageQuota = 1048576;

// The measure of a store.
struct StorageHealth {
  std::int64_t Bytes = 0;
  std::int64_t Keys = 0;
  std::int64_t QuotaBytes = 0;
  std::int64_t SchemaVersion = 0;
  bool Corrupt = false;  // omitted when false
  std::string Error;     // omitted when empty

  friend bool operator==(const StorageHealth&, const StorageHealth&) = default;
};
void jsonFields(base::JsonRecord& r, StorageHealth& x);

// The quota of a manifest's storage.quotaKB: that many KiB, 1024 KiB when 0, and 1 MiB
// when the product is not positive.
std::int64_t storageQuota(std::int64_t quotaKB);

class Storage {
 public:
  // The store of plugin `id` under the plugin directory `dir`.
  Storage(const std::string& dir, const std::string& id, std::int64_t quota);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::string& path() const { return path_; }

  // Get, List and Health report a load error, the one-time corruption report included;
  // Set, Delete and Migrate go on with the reset store after that report.
  //
  // The stored JSON text of key (compact), or nothing.
  base::Result<std::optional<std::string>> Get(std::string_view key);
  // The keys that begin with prefix, ascending, at most the first 500.
  base::Result<std::vector<std::string>> List(std::string_view prefix);
  // Get and List for a thread that must not wait: nothing when the answer needs the file
  // (the store is not loaded yet) or the lock is held (a write is being saved).
  std::optional<base::Result<std::optional<std::string>>> TryGet(std::string_view key);
  std::optional<base::Result<std::vector<std::string>>> TryList(std::string_view prefix);
  // Stores value (JSON text) under key and saves. Errors: "storage keys are 1–120
  // characters without control characters", "value must be JSON", "storage quota
  // exceeded" (the old value stays), the write error (the new value stays in memory).
  base::Status Set(std::string_view key, std::string_view value);
  // Removes key and saves; an absent key is no error and writes nothing.
  base::Status Delete(std::string_view key);
  StorageHealth Health();
  // The stored schema version; load problems are ignored.
  std::int64_t SchemaVersion();
  // Moves the data to schema `target` with the migrations in order (those from below the
  // stored version are skipped) and returns the version the store then has. On any
  // failure the data and version stay as they were (SchemaVersion tells which). Errors:
  // the load error of a store that cannot be read at all, "stored data is schema %d, newer than
  // this version understands (%d): it was written by a newer plugin", "no migration from
  // schema %d", "migrations end at schema %d, not %d", a step's error, "storage quota
  // exceeded" (more than twice the quota), the write error.
  base::Result<std::int64_t> Migrate(const std::vector<Migration>& migrations, std::int64_t target);
  // Sets the schema version of a store that holds no entries and saves it, for a store
  // that no migration can bring to a new version. A store with entries is left as it is
  // ("storage holds data"); the load or write error otherwise.
  base::Status Stamp(std::int64_t version);
  // Copies the store file as it is on disk to path; a store never written copies as
  // {"schemaVersion":1,"kv":{}}.
  base::Status Snapshot(const std::string& path);
  // Replaces the store file with the bytes of path; the next operation reads it.
  base::Status Restore(const std::string& path);
  // Removes the plugin's whole data directory; the next operation starts afresh.
  base::Status Wipe();

 private:
  base::Status loadLocked();
  base::Status saveLocked();
  std::optional<std::string> getLocked(std::string_view key) const;
  std::vector<std::string> listLocked(std::string_view prefix) const;

  std::string dataDir_;  // DIR/data/ID
  std::string path_;     // DIR/data/ID/store.json
  const std::int64_t quota_;
  std::mutex mu_;
  std::int64_t schema_ = 1;                // guarded by mu_
  std::map<std::string, std::string> kv_;  // guarded by mu_; key to compact JSON text
  bool loaded_ = false;  // guarded by mu_
};

}  // namespace tarvel::plugins
