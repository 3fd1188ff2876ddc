// The registry index (index.json): the records a registry lists its plugins with, their
// JSON form, the release order, and the two small file routines of the registry code.
//
// Indexes are read leniently (unknown members ignored). The three top-level lists are
// optional so that a list an index never had is written back as null, the way registry
// files have always looked; `revoked` and the optional members of the records are left
// out when empty. Everything here is a plain value and safe on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "plugins/manifest.h"
#include "plugins/text.h"

namespace tarvel::plugins {

struct Publisher {
  std::string ID;
  Text Name;
  bool Verified = false;
};

struct CategoryInfo {
  std::string ID;
  Text Name;
};

struct PackageArtifact {
  std::string File;    // relative to the registry, or a layered reference "@<n>/<file>"
  std::string SHA256;  // lower-case hex; empty means not given
  std::int64_t Size = 0;  // 0 or less means not given
  std::string KeyID;
};

// Where a release may be installed (see Availability in registry.h).
struct Distribution {
  std::vector<std::string> AllowedRegions;
  std::vector<std::string> RestrictedRegions;
  std::string Channel;
  std::string LegalReview;  // "", "not_required", "approved" or "required"
  Text Notice;
};

struct PluginRelease {
  std::string Version;
  std::string Channel;
  base::Time PublishedAt;
  Text ReleaseNotes;
  plugins::Manifest Manifest;
  PackageArtifact Artifact;
  plugins::Distribution Distribution;
};

struct PluginListing {
  std::string ID;
  Text Name;
  Text Summary;
  std::string Publisher;
  std::string Category;
  std::string Icon;
  bool Featured = false;
  std::vector<PluginRelease> Releases;
  std::string Source;  // "community" for listings that passed the community filter
};

struct Revocation {
  std::string ID;
  std::vector<std::string> Versions;  // empty: every version
  Text Reason;
};

struct RegistryIndex {
  std::int64_t Format = 0;
  std::string Name;
  base::Time UpdatedAt;
  std::optional<std::vector<plugins::Publisher>> Publishers;
  std::optional<std::vector<PluginListing>> Listings;
  std::optional<std::vector<CategoryInfo>> Categories;
  std::vector<Revocation> Revoked;
};

// The community index signature (index.sig).
struct IndexSignature {
  std::string KeyID;
  std::string Sig;  // standard base64 of the 64-byte Ed25519 signature over index.json
};

#define TARVEL_INDEX_JSON(T) void jsonFields(base::JsonRecord& r, T& v);
TARVEL_INDEX_JSON(Publisher)
TARVEL_INDEX_JSON(CategoryInfo)
TARVEL_INDEX_JSON(PackageArtifact)
TARVEL_INDEX_JSON(Distribution)
TARVEL_INDEX_JSON(PluginRelease)
TARVEL_INDEX_JSON(PluginListing)
TARVEL_INDEX_JSON(Revocation)
TARVEL_INDEX_JSON(RegistryIndex)
TARVEL_INDEX_JSON(IndexSignature)
#undef TARVEL_INDEX_JSON

// Reads an index leniently; the JSON reader's errors are returned as they are. The format
// number is not checked here.
base::Result<RegistryIndex> DecodeIndex(std::string_view bytes);
// Compact JSON of an index, as sources hand it on.
std::string EncodeIndex(const RegistryIndex& idx);

// Release order, newest first: major, minor, patch (higher first), then a release before a
// pre-release, then pre-release texts in descending byte order. A version that does not
// parse counts as 0.0.0. True when a comes strictly before b.
bool releaseNewer(std::string_view a, std::string_view b);
// Sorts releases newest first, keeping the order of releases that compare equal.
void SortReleases(std::vector<PluginRelease>& releases);

// True when name may be used as a path relative to a registry: not empty, not absolute,
// without ".." anywhere and without "\", and unchanged by lexical cleaning.
bool safeRel(std::string_view name);

// Replaces path with data through a temporary file of its own beside it and a rename,
// creating missing parent directories with mode 0700. Nothing is synced.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tarvel::plugins
