/*
 * Plugin storage migrations: their JSON form, a shape check, a runner and a manifest-level check.
 * Storage is a sorted map from key to JSON text. Validate only checks a migration's steps, and
 * Apply runs them in order on that map, changing it in place and stopping at the first failing
 * step, so earlier steps' changes stay. checkMigrationFiles decodes and validates each file the
 * manifest lists, in listed order, and requires each migration to start where the previous one
 * ended and the last to end at storage.schemaVersion.
 */
#include "plugins/migration.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tarvel::plugins {

using base::Error;
using base::Json;
using base::Status;

// Which members a step needs depends on its op, as Validate checks: key and to for copy and
// rename, key for delete and set_default, prefix and field for the field ops.
void jsonFields(base::JsonRecord& r, MigrationStep& s) {
  r.Name("plugins.MigrationStep")
      .Field("op", s.Op)
      .Field("key", s.Key, base::kJsonOmitEmpty)
      .Field("to", s.To, base::kJsonOmitEmpty)
      .Field("value", s.Value, base::kJsonOmitEmpty)
      .Field("prefix", s.Prefix, base::kJsonOmitEmpty)
      .Field("field", s.Field, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Migration& m) {
  r.Name("plugins.Migration").Field("from", m.From).Field("to", m.To).Field("ops", m.Ops);
}

namespace {

// This caps the length of Ops, which Validate enforces.
constexpr size_t kMaxSteps = 100;

Error fail(std::string message) { return Error(std::move(message)); }

// These three ops change members inside the JSON records under a prefix rather than whole storage
// keys.
bool fieldOp(const std::string& op) {
  return op == "delete_field" || op == "rename_field" || op == "set_field_default";
}

// Values are stored as unindented JSON text without HTML escaping, unlike manifest.json.
base::Result<std::string> compact(const Json& v) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(v);
  return w.Finish();
}

// Runs one field operation over every record under the step's prefix.
Status applyFieldOp(size_t index, const MigrationStep& s, std::map<std::string, std::string>& storage) {
  // The map is sorted, so every key with the prefix sits in one run that starts at lower_bound.
  // With prefix "dev/", the walk visits "dev/1" and "dev/2" and stops at "devx". Validate refuses
  // an empty prefix.
  for (auto it = storage.lower_bound(s.Prefix); it != storage.end() && it->first.starts_with(s.Prefix);
       ++it) {
    auto parsed = base::ParseJson(it->second);
    // Any value under the prefix that is not a JSON object ends the step, and records already
    // visited keep their rewritten text.
    if (!parsed.ok() || !parsed->is_object())
      return fail(fmt::format("step {}: {} is not a record", index, it->first));
    Json record = std::move(parsed).value();
    if (s.Op == "delete_field") {
      record.Erase(s.Field);
    } else if (s.Op == "rename_field") {
      // Renaming a member onto its own name keeps it.
      if (const Json* v = record.Find(s.Field); v != nullptr && s.To != s.Field) {
        // The value is copied before Erase because v points into record.
        Json moved = *v;
        record.Erase(s.Field);
        record.Set(s.To, std::move(moved));
      }
    } else if (record.Find(s.Field) == nullptr) {
      record.Set(s.Field, s.Value);
    }
    // Every visited record is rewritten in compact form, even when the op changed nothing.
    auto text = compact(record);
    if (!text.ok()) return text.error().Wrap(fmt::format("step {}", index));
    it->second = std::move(text).value();
  }
  return base::Ok();
}

}  // namespace

Status Migration::Validate() const {
  // From must be at least 1 and To exactly From+1: 2→3 passes, while 2→4 and 0→1 are refused.
  if (From <= 0 || To != From + 1)
    return fail(fmt::format("a migration goes from n to n+1 (got {} → {})", From, To));
  if (Ops.empty() || Ops.size() > kMaxSteps) return fail("a migration has 1–100 steps");
  for (size_t i = 0; i < Ops.size(); i++) {
    const MigrationStep& s = Ops[i];
    if (s.Op == "copy" || s.Op == "rename") {
      if (s.Key.empty() || s.To.empty()) return fail(fmt::format("step {}: {} needs key and to", i, s.Op));
    } else if (s.Op == "delete" || s.Op == "set_default") {
      if (s.Key.empty()) return fail(fmt::format("step {}: {} needs key", i, s.Op));
    } else if (fieldOp(s.Op)) {
      if (s.Prefix.empty() || s.Field.empty() || (s.Op == "rename_field" && s.To.empty()))
        return fail(fmt::format("step {}: {} needs prefix and field", i, s.Op));
    } else if (s.Op != "fail") {
      return fail(fmt::format("step {}: op {} is unknown", i, base::Quote(s.Op)));
    }
  }
  return base::Ok();
}

Status Migration::Apply(std::map<std::string, std::string>& storage) const {
  for (size_t i = 0; i < Ops.size(); i++) {
    const MigrationStep& s = Ops[i];
    if (s.Op == "copy" || s.Op == "rename") {
      auto it = storage.find(s.Key);
      // A missing source key or a copy onto itself leaves storage unchanged.
      if (it == storage.end() || s.Key == s.To) continue;
      // The value is copied out before erase, because erase invalidates it.
      std::string value = it->second;
      if (s.Op == "rename") storage.erase(it);
      // An existing value under To is overwritten.
      storage[s.To] = std::move(value);
    } else if (s.Op == "delete") {
      storage.erase(s.Key);
    } else if (s.Op == "set_default") {
      // An existing key, whatever its value, keeps its value.
      if (storage.count(s.Key)) continue;
      auto text = compact(s.Value);
      if (!text.ok()) return text.error().Wrap(fmt::format("step {}", i));
      storage[s.Key] = std::move(text).value();
    } else if (fieldOp(s.Op)) {
      RETURN_IF_ERROR(applyFieldOp(i, s, storage));
    } else if (s.Op == "fail") {
      // Steps before this one have already changed storage and are not undone.
      return fail(fmt::format("step {}: migration failed on purpose", i));
    }
  }
  return base::Ok();
}

Status checkMigrationFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files) {
  auto bad = [](std::string message) { return Error::Code("bad_manifest", std::move(message)); };
  const Migration* previous = nullptr;
  std::vector<Migration> read;
  read.reserve(m.Migrations.size());
  for (const std::string& path : m.Migrations) {
    auto it = files.find(path);
    // A listed path must exist among the files and lie under migrations/. Either failure reports
    // the migration as missing.
    if (it == files.end() || !path.starts_with("migrations/"))
      return bad(fmt::format("migration {} is missing", path));
    Migration mig;
    base::JsonDecoder d;
    if (Status s = d.Decode(it->second, mig); !s.ok())
      return bad(fmt::format("migration {}: {}", path, s.error().message()));
    if (Status s = mig.Validate(); !s.ok())
      return bad(fmt::format("migration {}: {}", path, s.error().message()));
    // Each migration must start where the previous one ended: files 1→2 then 3→4 are refused.
    if (previous != nullptr && mig.From != previous->To)
      return bad(fmt::format("migrations must chain: {} starts at {}, the previous ends at {}", path,
                             mig.From, previous->To));
    read.push_back(std::move(mig));
    // The reserve above makes every push_back fit without reallocating, so this pointer stays
    // valid for the next iteration.
    previous = &read.back();
  }
  // With no migrations listed, schemaVersion is not checked. With migrations 1→2 and 2→3,
  // schemaVersion must be 3.
  if (previous != nullptr && previous->To != m.Storage.SchemaVersion)
    return bad(fmt::format("the last migration must reach storage.schemaVersion {}",
                           m.Storage.SchemaVersion));
  return base::Ok();
}

}  // namespace tarvel::plugins
