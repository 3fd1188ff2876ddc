// The file side of installing a plugin, shared by install, update, rollback, recovery and
// the process launch: where a package's files and data snapshots go under the plugin
// directory, unpacking its runtime/ files, removing them again, where an update stages a
// new version, and reading its storage migrations.
//
// Plain functions of their arguments; the caller keeps two of them from working on the
// same plugin at once (the manager's lifecycle lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plugins/migration.h"
#include "plugins/package.h"

namespace tarvel::plugins {

// DIR/packages/ID/VERSION.tvx
std::string packagePath(const std::string& dir, std::string_view id, std::string_view version);
// DIR/unpacked/ID/VERSION
std::string unpackedDir(const std::string& dir, std::string_view id, std::string_view version);

// DIR/snapshots/ID@VERSION.json, the data of a version that an update replaced; and
// DIR/snapshots/ID.json, the unversioned snapshot a rollback also accepts.
std::string snapshotPath(const std::string& dir, std::string_view id, std::string_view version);
std::string plainSnapshotPath(const std::string& dir, std::string_view id);

// Reads and opens the stored package of a version (its signature is not verified again;
// the caller sets the tier from the record).
base::Result<Package> openStored(const std::string& dir, std::string_view id, std::string_view version);

// Writes every file of the package under "runtime/" to DIR/unpacked/ID/VERSION/ under its
// package path (directories and files mode 0700), after removing that directory whole.
// A path that would land outside it stops the unpack with "unsafe path %s" (the package
// path); files written before stay for the caller's clean-up.
base::Status unpack(const std::string& dir, const Package& p);
// The same into the directory target.
base::Status unpackTo(const Package& p, const std::string& target);

// Where an update puts the package and the unpacked tree of the version it brings, until
// the record takes that version. A version whose files the record before the update
// names (its version, as in a forced reinstall of the same version, or its previous
// version) is staged beside them, as PACKAGE.staged and TREE.staged, so that they stay
// whole until then; any other version goes straight to its own places.
struct Staging {
  std::string package;  // the package file
  std::string tree;     // the unpacked tree
  bool beside = false;  // staged beside the files of a version the record names
};
Staging stagingFor(const std::string& dir, std::string_view id, std::string_view to, std::string_view version,
                   std::string_view previousVersion);
// Removes what an update staged; never a file the record names. Errors are not reported.
void removeStaged(const Staging& s);

// Removes DIR/packages/ID and DIR/unpacked/ID whole; errors are not reported.
void removePluginFiles(const std::string& dir, std::string_view id);

// The storage migrations the manifest lists, in its order, read from the package; a
// missing or unreadable file is skipped.
std::vector<Migration> migrations(const Package& p);

}  // namespace tarvel::plugins
