// Packing a plugin directory into a signed package, and filing signed packages into a
// local registry directory the way a plugin store lists them.
//
// Pack writes no file: it loads the directory, validates the manifest, builds the
// runtime (temporary build directories are removed), signs, and opens the result again
// as a hub would. With TARVEL_PACK_CURRENT_ONLY=1 (read once per process) a process
// plugin is packed for the host platform only, and its packed manifest.json says so.
//
// RegistryAdd keeps a registry as "index.json" at the top (one blank of indentation, no
// final line end) and "packages/<id>/<id>-<version>.tvx" below. It runs on the calling
// thread; callers serialise writers of one registry.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugins/index.h"
#include "plugins/manifest.h"
#include "plugins/text.h"

namespace tarvel::pluginkit {

struct Packed {
  std::string bytes;
  plugins::Manifest manifest;
};

// Errors: LoadDir's, manifest validation's, the build's and Open's package errors.
// progress is BuildRuntime's.
base::Result<Packed> Pack(const std::string& dir, std::string_view keyID, std::string_view privateKey,
                          std::ostream* progress = nullptr);

// The manifest.json bytes of a process plugin reduced to one platform: the document read
// as generic JSON with runtime.platforms replaced, written again with two blanks of
// indentation, keys in ascending order, "<", ">", "&" escaped and no final line end.
base::Result<std::string> rewritePlatforms(std::string_view manifestJSON, const std::string& platform);

// Files the package into the registry directory and returns the release it listed.
// Errors: Open's package errors, "only signed packages go into a registry", the file
// system's errors, and "index.json: <cause>" for an index that exists but cannot be read
// or decoded (it is left as it is rather than replaced by one listing).
base::Result<plugins::PluginRelease> RegistryAdd(const std::string& registryDir, std::string_view bytes,
                                                 bool featured, const plugins::Distribution& dist);

// The listing summary per language: the first sentence or sentences of the description,
// enough to reach 32 characters (16 for zh, ja and ko), cut to 120 characters.
plugins::Text summaryOf(const plugins::Manifest& m);

}  // namespace tarvel::pluginkit
