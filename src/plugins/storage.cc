/*
 * Keeps one plugin's key-value store in memory and in a JSON file at data/<id>/store.json, guarded
 * by one mutex. loadLocked reads the file on first use and caches it behind loaded_; the public
 * calls take the lock, load, then work on kv_, and a change is written back whole by saveLocked,
 * with the in-memory change undone if the write fails. Values are held as compact JSON text and
 * sized against a byte quota. Migrate, Stamp, Snapshot, Restore and Wipe manage the stored schema
 * version and the file as a whole; Restore and Wipe clear loaded_ so the next call reads the file
 * again.
 */
#include "plugins/storage.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/blocking.h"
#include "base/files.h"

namespace tarvel::plugins {

namespace {

// A limit in bytes, not characters: a key of multi-byte UTF-8 text reaches it sooner than its
// character count suggests.
constexpr std::size_t kMaxKeyBytes = 120;
// List never returns more than this many keys.
constexpr std::size_t kListMax = 500;
// A store holds at most a few MiB by its quota; a file far larger is not one of ours.
constexpr std::size_t kMaxStoreFile = 256u << 20;

// The bytes of a store with schema 1 and no keys; Snapshot writes them when no file exists yet.
constexpr const char kEmptyStore[] = R"({"schemaVersion":1,"kv":{}})";

// The file form of a store: values are JSON texts kept as they are, so "kv" has code of
// its own in both directions.
struct StoreDoc {
  // Zero when the file has no schemaVersion; loadLocked reads that as 1.
  std::int64_t SchemaVersion = 0;
  // Absent when "kv" is missing or null, which loadLocked treats as a damaged file.
  std::optional<std::map<std::string, std::string>> KV;  // absent: missing or null
};

// The compact form of a JSON value.
std::string compact(const base::Json& v) {
  // No indent and no trailing newline, so equal values parsed from differently spaced texts are
  // stored as the same text.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(v);
  return w.text();
}

void jsonFields(base::JsonRecord& r, StoreDoc& x) {
  r.Name("plugins.storeDoc")
      .Field("schemaVersion", x.SchemaVersion)
      .Custom(
          "kv",
          [&x](const base::Json& j, base::JsonDecoder& d) -> base::Status {
            // null leaves KV absent, the same as a missing member.
            if (j.is_null()) return base::Ok();
            if (!j.is_object()) return d.WrongKind(base::JsonKindName(j.kind()), "map[string]json.RawMessage");
            std::map<std::string, std::string> kv;
            // Each member value is re-encoded compactly and kept as text; should a key appear
            // twice, the later value wins.
            for (const base::JsonMember& m : j.members()) kv[m.key] = compact(m.value);
            x.KV = std::move(kv);
            return base::Ok();
          },
          [&x](base::JsonWriter& w) {
            w.BeginObject();
            if (x.KV)
              for (const auto& [k, v] : *x.KV) {
                w.Key(k);
                // Values are already JSON text, so they are written raw rather than quoted as
                // strings.
                w.Raw(v);
              }
            w.EndObject();
          });
}

bool validKey(std::string_view key) {
  // Empty keys and keys over 120 bytes are refused.
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  for (unsigned char c : key)
    if (c < 32 || c == 127) return false;
  return true;
}

std::int64_t sizeOf(const std::map<std::string, std::string>& kv) {
  std::int64_t n = 0;
  // Each entry costs its key bytes plus its value bytes plus 8: key "a" with value 1 counts 1+1+8
  // = 10.
  for (const auto& [k, v] : kv) n += static_cast<std::int64_t>(k.size() + v.size() + 8);
  return n;
}

}  // namespace

void jsonFields(base::JsonRecord& r, StorageHealth& x) {
  r.Name("plugins.StorageHealth")
      .Field("bytes", x.Bytes)
      .Field("keys", x.Keys)
      .Field("quotaBytes", x.QuotaBytes)
      .Field("schemaVersion", x.SchemaVersion)
      .Field("corrupt", x.Corrupt, base::kJsonOmitEmpty)
      .Field("error", x.Error, base::kJsonOmitEmpty);
}

std::int64_t storageQuota(std::int64_t quotaKB) {
  // Zero means unset and gives 1024 KB, that is 1048576 bytes.
  if (quotaKB == 0) quotaKB = 1024;
  // A negative quota, or one whose byte count would exceed 2^53, falls back to
  // kDefaultStorageQuota; otherwise 64 KB gives 65536 bytes.
  if (quotaKB < 0 || quotaKB > (std::int64_t{1} << 53) / 1024) return kDefaultStorageQuota;
  return quotaKB * 1024;
}

// dataDir_ is the directory Wipe removes; path_ is the store file inside it.
Storage::Storage(const std::string& dir, const std::string& id, std::int64_t quota)
    : dataDir_(base::JoinPath(base::JoinPath(dir, "data"), id)),
      path_(base::JoinPath(dataDir_, "store.json")),
      quota_(quota) {}

base::Status Storage::loadLocked() {
  // Loaded once; later calls use kv_ until Restore or Wipe clears loaded_.
  if (loaded_) return base::Ok();
  // Reset before reading so that a missing or damaged file leaves an empty schema-1 store.
  schema_ = 1;
  kv_.clear();
  auto bytes = base::ReadFileLimited(path_, kMaxStoreFile);
  if (!bytes.ok()) {
    // A missing file is an empty store, not an error.
    if (base::IsNotExist(bytes.error())) {
      loaded_ = true;
      return base::Ok();
    }
    // Any other read error leaves loaded_ false, so the next call tries the file again.
    return std::move(bytes).error();
  }
  StoreDoc doc;
  base::Status st = base::DecodeJson(*bytes, doc, {.strict = false, .first_value_only = false});
  if (!st.ok() || !doc.KV) {
    // The damaged bytes stay beside, under one name that a later damage replaces.
    (void)std::rename(path_.c_str(), (path_ + ".corrupt").c_str());
    loaded_ = true;
    // loaded_ is already true, so only this call reports the corruption; later calls see the
    // empty, reset store.
    return base::Error::Code("corrupt", "storage was corrupt and has been reset (kept as store.json.corrupt)");
  }
  // A file without schemaVersion counts as schema 1.
  schema_ = doc.SchemaVersion == 0 ? 1 : doc.SchemaVersion;
  kv_ = std::move(*doc.KV);
  loaded_ = true;
  return base::Ok();
}

base::Status Storage::saveLocked() {
  // Writes the whole store each time, so a change to one key rewrites the file.
  StoreDoc doc{schema_, kv_};
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  toJson(doc, w);
  return base::WriteFileDurable(path_, w.text());
}

base::Result<std::optional<std::string>> Storage::Get(std::string_view key) {
  base::MayBlock("plugin storage lock");
  std::lock_guard<std::mutex> lock(mu_);
  RETURN_IF_ERROR(loadLocked());
  return getLocked(key);
}

base::Result<std::vector<std::string>> Storage::List(std::string_view prefix) {
  base::MayBlock("plugin storage lock");
  std::lock_guard<std::mutex> lock(mu_);
  RETURN_IF_ERROR(loadLocked());
  return listLocked(prefix);
}

std::optional<base::Result<std::optional<std::string>>> Storage::TryGet(std::string_view key) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  // Never waits and never reads the file: an empty result means the lock was busy or the store not
  // yet loaded, and the caller must fall back to Get.
  if (!lock.owns_lock() || !loaded_) return std::nullopt;
  return base::Result<std::optional<std::string>>(getLocked(key));
}

std::optional<base::Result<std::vector<std::string>>> Storage::TryList(std::string_view prefix) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !loaded_) return std::nullopt;
  return base::Result<std::vector<std::string>>(listLocked(prefix));
}

std::optional<std::string> Storage::getLocked(std::string_view key) const {
  auto it = kv_.find(std::string(key));
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Storage::listLocked(std::string_view prefix) const {
  std::vector<std::string> keys;
  // kv_ is sorted, so keys sharing the prefix follow one another from lower_bound; the loop stops
  // at the first key without it or at 500 keys, and an empty prefix lists from the start.
  for (auto it = kv_.lower_bound(std::string(prefix)); it != kv_.end() && keys.size() < kListMax; ++it) {
    if (!it->first.starts_with(prefix)) break;
    keys.push_back(it->first);
  }
  return keys;
}

base::Status Storage::Set(std::string_view key, std::string_view value) {
  if (!validKey(key)) return base::Error("storage keys are 1–120 characters without control characters");
  // The value is parsed outside the lock; only its compact form is stored.
  auto parsed = base::ParseJson(value);
  if (!parsed.ok()) return base::Error("value must be JSON");
  std::lock_guard<std::mutex> lock(mu_);
  // A reset store after a corruption report is still a store to write to.
  if (base::Status st = loadLocked(); !st.ok() && !loaded_) return st;
  std::string k(key);
  std::optional<std::string> previous;
  // The old value, if any, is kept so the change can be undone.
  if (auto it = kv_.find(k); it != kv_.end()) previous = it->second;
  kv_[k] = compact(*parsed);
  auto undo = [&] {
    if (previous)
      kv_[k] = *previous;
    else
      kv_.erase(k);
  };
  // The quota counts the store after the change: overwriting a key drops its old value, so a
  // smaller replacement can fit where a new key would not.
  if (sizeOf(kv_) > quota_) {
    undo();
    return base::Error("storage quota exceeded");
  }
  // A value that could not be written is not kept: what is read is what the file holds.
  base::Status st = saveLocked();
  if (!st.ok()) undo();
  return st;
}

base::Status Storage::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Status st = loadLocked(); !st.ok() && !loaded_) return st;
  auto it = kv_.find(std::string(key));
  // Deleting an absent key succeeds without writing the file.
  if (it == kv_.end()) return base::Ok();
  std::string value = std::move(it->second);
  kv_.erase(it);
  base::Status st = saveLocked();
  // The removed entry is put back if the file could not be written.
  if (!st.ok()) kv_[std::string(key)] = std::move(value);
  return st;
}

StorageHealth Storage::Health() {
  std::lock_guard<std::mutex> lock(mu_);
  StorageHealth h;
  // Its status feeds Corrupt and Error below; Bytes and Keys describe whatever kv_ then holds,
  // which is empty after a failed read.
  base::Status st = loadLocked();
  h.Bytes = sizeOf(kv_);
  h.Keys = static_cast<std::int64_t>(kv_.size());
  h.QuotaBytes = quota_;
  h.SchemaVersion = schema_;
  if (!st.ok()) {
    // Only the call that performs the corrupt load sees this; later calls report a healthy empty
    // store.
    h.Corrupt = st.error().code() == "corrupt";
    h.Error = st.error().message();
  }
  return h;
}

std::int64_t Storage::SchemaVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)loadLocked();
  return schema_;
}

base::Result<std::int64_t> Storage::Migrate(const std::vector<Migration>& migrations, std::int64_t target) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Status st = loadLocked(); !st.ok() && !loaded_) return std::move(st).error();
  const std::int64_t stored = schema_;
  // A store newer than the target cannot be migrated down.
  if (target < stored)
    return base::Error(fmt::format(
        "stored data is schema {}, newer than this version understands ({}): it was written by a newer plugin",
        stored, target));
  // Migrations run on a copy, so a failing Apply leaves kv_ untouched.
  std::map<std::string, std::string> work = kv_;
  std::int64_t current = stored;
  bool applied = false;
  for (const Migration& m : migrations) {
    // Steps are taken in list order: ones already passed are skipped and a gap fails. With stored
    // 1 and steps 1→2 and 2→3, target 3 runs both; a list starting at 2 fails with "no migration
    // from schema 1".
    if (m.From < current) continue;
    if (m.From > current) return base::Error(fmt::format("no migration from schema {}", current));
    RETURN_IF_ERROR(m.Apply(work));
    current = m.To;
    applied = true;
  }
  if (current != target) return base::Error(fmt::format("migrations end at schema {}, not {}", current, target));
  // Nothing ran, so the file is not rewritten.
  if (!applied) return stored;
  // Migrated data may reach up to twice the quota before it is refused.
  if (sizeOf(work) > 2 * quota_) return base::Error("storage quota exceeded");
  std::map<std::string, std::string> old = std::exchange(kv_, std::move(work));
  schema_ = current;
  // On a failed write both the data and the schema revert to what was read.
  if (base::Status st = saveLocked(); !st.ok()) {
    kv_ = std::move(old);
    schema_ = stored;
    return std::move(st).error();
  }
  return current;
}

base::Status Storage::Stamp(std::int64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Status st = loadLocked(); !st.ok() && !loaded_) return st;
  // Only an empty store can have its schema set without migrating.
  if (!kv_.empty()) return base::Error("storage holds data");
  if (schema_ == version) return base::Ok();
  const std::int64_t stored = std::exchange(schema_, version);
  if (base::Status st = saveLocked(); !st.ok()) {
    schema_ = stored;
    return st;
  }
  return base::Ok();
}

base::Status Storage::Snapshot(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the file's bytes as they are, not kv_, and does not load the store.
  auto bytes = base::ReadFileLimited(path_, kMaxStoreFile);
  if (!bytes.ok() && !base::IsNotExist(bytes.error())) return std::move(bytes).error();
  return base::WriteFileDurable(path, bytes.ok() ? *bytes : std::string(kEmptyStore));
}

base::Status Storage::Restore(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // The bytes are not checked here: a damaged snapshot is caught, and moved aside, by the next
  // load.
  TRY(std::string bytes, base::ReadFileLimited(path, kMaxStoreFile));
  RETURN_IF_ERROR(base::WriteFileDurable(path_, bytes));
  // Forces the next call to read the restored file.
  loaded_ = false;
  return base::Ok();
}

base::Status Storage::Wipe() {
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = false;
  // kv_ still holds old entries, but loadLocked clears it on the next call, so none of them come
  // back.
  return base::RemoveAll(dataDir_);
}

}  // namespace tarvel::plugins
