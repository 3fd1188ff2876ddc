// Storage migrations: a file under migrations/ that moves a plugin's private key-value
// storage from one schema version to the next when a new version is installed.
//
// Validate checks the file's own rules (from n to n+1, 1 to 100 known steps). Apply runs
// the steps on a key-value map of storage keys to raw JSON texts and stops at the first
// failing step, leaving the steps before it applied: callers pass a copy and keep their
// stored data when Apply fails. checkMigrationFiles is the package's check of all
// migrations the manifest lists, including that they chain.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/manifest.h"

namespace tarvel::plugins {

// One step; which members an op needs is Validate's business.
struct MigrationStep {
  std::string Op;  // copy, rename, delete, set_default, delete_field, rename_field,
                   // set_field_default or fail
  std::string Key;
  std::string To;
  base::Json Value;  // set_default, set_field_default; null when absent
  std::string Prefix;
  std::string Field;
};

struct Migration {
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::vector<MigrationStep> Ops;

  // The first problem of the file, or OK.
  base::Status Validate() const;
  // Runs the steps in order on storage (key to raw JSON text). The error of the step
  // that stopped it ("step 2: migration failed on purpose"), or OK.
  base::Status Apply(std::map<std::string, std::string>& storage) const;
};

void jsonFields(base::JsonRecord& r, MigrationStep& s);
void jsonFields(base::JsonRecord& r, Migration& m);

// The migrations of a package, in manifest order: each must be a file under
// migrations/ ("migration %s is missing"), decode and pass Validate ("migration %s:
// %v"), start where the previous one ended ("migrations must chain: %s starts at %d,
// the previous ends at %d"), and the last must end at storage.schemaVersion ("the last
// migration must reach storage.schemaVersion %d"). Errors have the code "bad_manifest".
base::Status checkMigrationFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files);

}  // namespace tarvel::plugins
