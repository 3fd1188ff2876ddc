// The file side of installing a plugin, shared by install, update and the process
// launch: where a package's files go under the plugin directory, unpacking its runtime/
// files, removing them again, and reading its storage migrations.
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

// Writes every file of the package under "runtime/" to DIR/unpacked/ID/VERSION/ under its
// package path (directories and files mode 0700), after removing that directory whole.
// A path that would land outside it stops the unpack with "unsafe path %s" (the package
// path); files written before stay for the caller's clean-up.
base::Status unpack(const std::string& dir, const Package& p);

// Removes DIR/packages/ID and DIR/unpacked/ID whole; errors are not reported.
void removePluginFiles(const std::string& dir, std::string_view id);

// The storage migrations the manifest lists, in its order, read from the package; a
// missing or unreadable file is skipped.
std::vector<Migration> migrations(const Package& p);

}  // namespace tarvel::plugins
