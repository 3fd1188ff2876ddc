// The developer's toolkit over a plugin directory: reading the directory into the file
// map a package is built from (LoadDir), compiling the runtime with the external "go"
// toolchain (BuildRuntime, goBuild), checking a directory the way a hub checks the
// package built from it (Validate), and the package report for a person or a program
// (ValidateReport, printReport).
//
// Everything here runs on the calling thread and blocks; builds of one plugin run one
// after another. Temporary directories ("tvx-build-*" under TMPDIR, else /tmp) are
// removed before a call returns, whether it succeeded or not.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "plugins/manifest.h"
#include "plugins/package.h"
#include "plugins/report.h"

namespace tarvel::pluginkit {

struct LoadedDir {
  plugins::FileMap files;
  plugins::Manifest manifest;
};

// manifest.json (strictly decoded) and the files of the directory that belong in a
// package: the licence files at the top and the non-hidden files below ui, automations,
// assets, locales, migrations and tests. Errors: "manifest.json: <cause>", "<path> is a
// symbolic link: copy the file into the plugin instead", the file system's error.
base::Result<LoadedDir> LoadDir(const std::string& dir);

// Placeholder runtime files, so that the package rules apply without a build: the
// WebAssembly header for a wasm plugin, a 16-byte ELF marker per platform for a process
// plugin, nothing for a declarative one.
void addRuntimePlaceholders(const plugins::Manifest& m, plugins::FileMap& files);

// Compiles the runtime for every target of the manifest into files. With progress, the
// line "building OS-ARCH…" goes there before each target ("building wasip1-wasm…" for a
// WebAssembly module). Errors: "building the wasm module: <error>" (for a toolchain older
// than Go 1.21: that it needs Go 1.21 or later and which Go was found), "building
// <platform>: <error>".
base::Status BuildRuntime(const std::string& dir, plugins::FileMap& files, const plugins::Manifest& m,
                          std::ostream* progress = nullptr);
// Like BuildRuntime, for the given process platforms instead of the manifest's.
base::Status BuildRuntimeFor(const std::string& dir, plugins::FileMap& files, const plugins::Manifest& m,
                             const std::vector<std::string>& platforms, std::ostream* progress = nullptr);

// One toolchain run in a fresh "tvx-build-*" directory; the produced file's bytes, or
// "<run error>\n<combined output>". The toolchain runs in a process group of its own.
// While a BuildReuse lives, a target already built from the same sources is not built
// again.
base::Result<std::string> goBuild(const std::string& dir, const std::string& goos, const std::string& goarch,
                                  const std::string& entry);

// While one lives (one command run), goBuild keeps what it built and hands it out again
// for the same directory, target and entry as long as the directory's sources are
// unchanged (SourceFingerprint); the kept files go when the last one ends.
class BuildReuse {
 public:
  BuildReuse();
  ~BuildReuse();
  BuildReuse(const BuildReuse&) = delete;
  BuildReuse& operator=(const BuildReuse&) = delete;
};

// The path, size and modification time of every file below dir, joined by "|", in name
// order, leaving out the directories .git, node_modules and runtime and whatever cannot
// be read. Equal texts mean unchanged sources.
std::string SourceFingerprint(const std::string& dir);

// The plugin's own tests: "go test ./..." in dir in a process group of its own, both
// output streams on standard error. Error: "the plugin's tests failed: <cause>".
base::Status RunPluginTests(const std::string& dir);

// For a process that ends on a signal: kills every running toolchain run of this process
// with its process group and waits (up to 5 s) until their "tvx-build-*" directories are
// removed. The threads of those runs, and of any run started later, never return from
// them; the process should end.
void InterruptToolchain();

// Loads, validates the manifest, adds the runtime (compiled when build is set, else
// placeholders), packs with a throwaway key and opens the result as a hub would. The
// manifest decoded so far comes back with the error, when there is one.
struct Validated {
  plugins::Manifest manifest;
  base::Status status;
};
Validated Validate(const std::string& dir, bool build);

// Packs the directory with a throwaway key written (exclusively) to the temporary
// directory and removed again, and prints the package report: as JSON with json, else
// with printReport. Fails with "validation failed" when a check failed. progress is
// BuildRuntime's.
base::Status ValidateReport(const std::string& dir, bool json, std::ostream& out, std::ostream* progress = nullptr);

// "<id> <version>", one line per check with its status sign, and the verdict.
void printReport(std::ostream& out, const std::string& id, const std::string& version, bool ok,
                 const std::vector<plugins::Check>& checks);

}  // namespace tarvel::pluginkit
