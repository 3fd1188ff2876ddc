/*
 * Defines the JSON shape of the plugin registry index and its parts, decodes and encodes whole
 * indexes, and orders releases newest first. It also checks relative names and writes files
 * atomically. Each jsonFields ties members to JSON keys through base::JsonRecord, which
 * DecodeIndex and EncodeIndex use for the whole RegistryIndex. releaseNewer is the ordering behind
 * SortReleases; safeRel and writeFileAtomic stand apart.
 */
#include "plugins/index.h"

#include <algorithm>

#include "base/files.h"
#include "plugins/version.h"

namespace tarvel::plugins {

using base::Status;

void jsonFields(base::JsonRecord& r, Publisher& p) {
  r.Name("plugins.Publisher").Field("id", p.ID).Field("name", p.Name).Field("verified", p.Verified);
}

void jsonFields(base::JsonRecord& r, CategoryInfo& c) {
  r.Name("plugins.CategoryInfo").Field("id", c.ID).Field("name", c.Name);
}

void jsonFields(base::JsonRecord& r, PackageArtifact& a) {
  r.Name("plugins.PackageArtifact")
      .Field("file", a.File)
      .Field("sha256", a.SHA256)
      .Field("size", a.Size)
      .Field("keyId", a.KeyID);
}

void jsonFields(base::JsonRecord& r, Distribution& x) {
  r.Name("plugins.Distribution")
      .Field("allowedRegions", x.AllowedRegions, base::kJsonOmitEmpty)
      .Field("restrictedRegions", x.RestrictedRegions, base::kJsonOmitEmpty)
      .Field("channel", x.Channel, base::kJsonOmitEmpty)
      .Field("legalReview", x.LegalReview, base::kJsonOmitEmpty)
      .Field("notice", x.Notice, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, PluginRelease& x) {
  r.Name("plugins.PluginRelease")
      .Field("version", x.Version)
      .Field("channel", x.Channel)
      .Field("publishedAt", x.PublishedAt)
      .Field("releaseNotes", x.ReleaseNotes, base::kJsonOmitEmpty)
      .Field("manifest", x.Manifest)
      .Field("artifact", x.Artifact)
      .Field("distribution", x.Distribution);
}

void jsonFields(base::JsonRecord& r, PluginListing& l) {
  r.Name("plugins.PluginListing")
      .Field("id", l.ID)
      .Field("name", l.Name)
      .Field("summary", l.Summary)
      .Field("publisher", l.Publisher)
      .Field("category", l.Category)
      .Field("icon", l.Icon, base::kJsonOmitEmpty)
      .Field("featured", l.Featured, base::kJsonOmitEmpty)
      .Field("releases", l.Releases)
      .Field("source", l.Source, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Revocation& x) {
  r.Name("plugins.Revocation")
      .Field("id", x.ID)
      .Field("versions", x.Versions, base::kJsonOmitEmpty)
      .Field("reason", x.Reason);
}

void jsonFields(base::JsonRecord& r, RegistryIndex& x) {
  r.Name("plugins.RegistryIndex")
      .Field("format", x.Format)
      .Field("name", x.Name)
      .Field("updatedAt", x.UpdatedAt)
      .Field("publishers", x.Publishers)
      .Field("listings", x.Listings)
      .Field("categories", x.Categories)
      .Field("revoked", x.Revoked, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, IndexSignature& s) {
  r.Name("plugins.IndexSignature").Field("keyId", s.KeyID).Field("sig", s.Sig);
}

base::Result<RegistryIndex> DecodeIndex(std::string_view bytes) {
  RegistryIndex idx;
  base::JsonDecodeOptions opts;
  opts.first_value_only = false;
  RETURN_IF_ERROR(base::DecodeJson(bytes, idx, opts));
  return idx;
}

std::string EncodeIndex(const RegistryIndex& idx) {
  base::Result<std::string> text = base::ToJson(idx);
  // An encoding error yields an empty string rather than an error, so callers cannot tell it from
  // an empty result.
  return text.ok() ? *text : std::string();
}

namespace {

Version parsedOrZero(std::string_view text) {
  base::Result<Version> v = ParseVersion(text);
  // A version that does not parse compares as a default Version, so it sorts after every real
  // release with a higher number.
  return v.ok() ? *v : Version{};
}

}  // namespace

bool releaseNewer(std::string_view a, std::string_view b) {
  Version va = parsedOrZero(a), vb = parsedOrZero(b);
  // Major, minor and patch decide in that order; 2.0.0 is newer than 1.9.9.
  if (va.Major != vb.Major) return va.Major > vb.Major;
  if (va.Minor != vb.Minor) return va.Minor > vb.Minor;
  if (va.Patch != vb.Patch) return va.Patch > vb.Patch;
  // A release with no prerelease part is newer than the same numbers with one: 1.0.0 beats
  // 1.0.0-rc.1.
  if (va.Pre.empty() != vb.Pre.empty()) return va.Pre.empty();
  // Otherwise the prerelease parts decide by their own >. Equal versions give false, as a strict
  // ordering for sorting needs.
  return va.Pre > vb.Pre;
}

void SortReleases(std::vector<PluginRelease>& releases) {
  // Newest first. stable_sort keeps releases with equal versions in their input order.
  std::stable_sort(releases.begin(), releases.end(),
                   [](const PluginRelease& a, const PluginRelease& b) { return releaseNewer(a.Version, b.Version); });
}

bool safeRel(std::string_view name) {
  // Empty names and absolute paths are refused.
  if (name.empty() || name.front() == '/') return false;
  // Any ".." is refused, even inside a segment such as "a..b", and so is any backslash.
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name == ".") return true;  // lexical cleaning keeps "." as it is
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty segments, as in "a//b" or a trailing "a/", and "." segments, as in "./a", are refused;
    // "a/b" passes.
    if (part.empty() || part == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  base::AtomicWriteOptions opts;
  opts.mode = mode;
  // Directories created for the file get mode 0700, while the file itself gets the mode passed in.
  opts.dir_mode = 0700;
  return base::WriteFileAtomic(path, data, opts);
}

}  // namespace tarvel::plugins
