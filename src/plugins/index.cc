#include "plugins/index.h"

#include <algorithm>

#include "base/files.h"
#include "plugins/version.h"

namespace tarvel::plugins {

using base::Json;
using base::JsonDecoder;
using base::JsonFields;
using base::JsonWriter;
using base::Status;

Status fromJson(const Json& j, Publisher& p, JsonDecoder& d) {
  return JsonFields(d, "plugins.Publisher").Field("id", p.ID).Field("name", p.Name).Field("verified", p.Verified).Bind(j);
}
void toJson(const Publisher& p, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", p.ID).Field("name", p.Name).Field("verified", p.Verified);
  w.EndObject();
}

Status fromJson(const Json& j, CategoryInfo& c, JsonDecoder& d) {
  return JsonFields(d, "plugins.CategoryInfo").Field("id", c.ID).Field("name", c.Name).Bind(j);
}
void toJson(const CategoryInfo& c, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", c.ID).Field("name", c.Name);
  w.EndObject();
}

Status fromJson(const Json& j, PackageArtifact& a, JsonDecoder& d) {
  return JsonFields(d, "plugins.PackageArtifact")
      .Field("file", a.File)
      .Field("sha256", a.SHA256)
      .Field("size", a.Size)
      .Field("keyId", a.KeyID)
      .Bind(j);
}
void toJson(const PackageArtifact& a, JsonWriter& w) {
  w.BeginObject();
  w.Field("file", a.File).Field("sha256", a.SHA256).Field("size", a.Size).Field("keyId", a.KeyID);
  w.EndObject();
}

Status fromJson(const Json& j, Distribution& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.Distribution")
      .Field("allowedRegions", x.AllowedRegions)
      .Field("restrictedRegions", x.RestrictedRegions)
      .Field("channel", x.Channel)
      .Field("legalReview", x.LegalReview)
      .Field("notice", x.Notice)
      .Bind(j);
}
void toJson(const Distribution& x, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("allowedRegions", x.AllowedRegions)
      .FieldOmitEmpty("restrictedRegions", x.RestrictedRegions)
      .FieldOmitEmpty("channel", x.Channel)
      .FieldOmitEmpty("legalReview", x.LegalReview)
      .FieldOmitEmpty("notice", x.Notice);
  w.EndObject();
}

Status fromJson(const Json& j, PluginRelease& r, JsonDecoder& d) {
  return JsonFields(d, "plugins.PluginRelease")
      .Field("version", r.Version)
      .Field("channel", r.Channel)
      .Field("publishedAt", r.PublishedAt)
      .Field("releaseNotes", r.ReleaseNotes)
      .Field("manifest", r.Manifest)
      .Field("artifact", r.Artifact)
      .Field("distribution", r.Distribution)
      .Bind(j);
}
void toJson(const PluginRelease& r, JsonWriter& w) {
  w.BeginObject();
  w.Field("version", r.Version).Field("channel", r.Channel).Field("publishedAt", r.PublishedAt);
  w.FieldOmitEmpty("releaseNotes", r.ReleaseNotes);
  w.Field("manifest", r.Manifest).Field("artifact", r.Artifact).Field("distribution", r.Distribution);
  w.EndObject();
}

Status fromJson(const Json& j, PluginListing& l, JsonDecoder& d) {
  return JsonFields(d, "plugins.PluginListing")
      .Field("id", l.ID)
      .Field("name", l.Name)
      .Field("summary", l.Summary)
      .Field("publisher", l.Publisher)
      .Field("category", l.Category)
      .Field("icon", l.Icon)
      .Field("featured", l.Featured)
      .Field("releases", l.Releases)
      .Field("source", l.Source)
      .Bind(j);
}
void toJson(const PluginListing& l, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", l.ID).Field("name", l.Name).Field("summary", l.Summary).Field("publisher", l.Publisher);
  w.Field("category", l.Category).FieldOmitEmpty("icon", l.Icon).FieldOmitEmpty("featured", l.Featured);
  w.Field("releases", l.Releases).FieldOmitEmpty("source", l.Source);
  w.EndObject();
}

Status fromJson(const Json& j, Revocation& r, JsonDecoder& d) {
  return JsonFields(d, "plugins.Revocation").Field("id", r.ID).Field("versions", r.Versions).Field("reason", r.Reason).Bind(j);
}
void toJson(const Revocation& r, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", r.ID).FieldOmitEmpty("versions", r.Versions).Field("reason", r.Reason);
  w.EndObject();
}

Status fromJson(const Json& j, RegistryIndex& x, JsonDecoder& d) {
  return JsonFields(d, "plugins.RegistryIndex")
      .Field("format", x.Format)
      .Field("name", x.Name)
      .Field("updatedAt", x.UpdatedAt)
      .Field("publishers", x.Publishers)
      .Field("listings", x.Listings)
      .Field("categories", x.Categories)
      .Field("revoked", x.Revoked)
      .Bind(j);
}
void toJson(const RegistryIndex& x, JsonWriter& w) {
  w.BeginObject();
  w.Field("format", x.Format).Field("name", x.Name).Field("updatedAt", x.UpdatedAt);
  w.Field("publishers", x.Publishers).Field("listings", x.Listings).Field("categories", x.Categories);
  w.FieldOmitEmpty("revoked", x.Revoked);
  w.EndObject();
}

Status fromJson(const Json& j, IndexSignature& s, JsonDecoder& d) {
  return JsonFields(d, "plugins.IndexSignature").Field("keyId", s.KeyID).Field("sig", s.Sig).Bind(j);
}
void toJson(const IndexSignature& s, JsonWriter& w) {
  w.BeginObject();
  w.Field("keyId", s.KeyID).Field("sig", s.Sig);
  w.EndObject();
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
  return text.ok() ? *text : std::string();
}

namespace {

Version parsedOrZero(std::string_view text) {
  base::Result<Version> v = ParseVersion(text);
  return v.ok() ? *v : Version{};
}

}  // namespace

bool releaseNewer(std::string_view a, std::string_view b) {
  Version va = parsedOrZero(a), vb = parsedOrZero(b);
  if (va.Major != vb.Major) return va.Major > vb.Major;
  if (va.Minor != vb.Minor) return va.Minor > vb.Minor;
  if (va.Patch != vb.Patch) return va.Patch > vb.Patch;
  if (va.Pre.empty() != vb.Pre.empty()) return va.Pre.empty();
  return va.Pre > vb.Pre;
}

void SortReleases(std::vector<PluginRelease>& releases) {
  std::stable_sort(releases.begin(), releases.end(),
                   [](const PluginRelease& a, const PluginRelease& b) { return releaseNewer(a.Version, b.Version); });
}

bool safeRel(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name == ".") return true;  // lexical cleaning keeps "." as it is
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  base::AtomicWriteOptions opts;
  opts.mode = mode;
  opts.dir_mode = 0700;
  return base::WriteFileAtomic(path, data, opts);
}

}  // namespace tarvel::plugins
