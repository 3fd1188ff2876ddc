/*
 * Keeps a registry source's index in memory behind a mutex and mirrors it in a JSON cache file. It
 * also has free functions that judge a release's region, whether a manifest fits a host, and the
 * start order of plugins. The constructor seeds the index from the cache. Refresh replaces it with
 * a fresh fetch and rewrites the cache, or records the error and keeps the old index. Listing,
 * Search and Download work on a snapshot taken through Index, so the lock is not held while they
 * scan. Compatible gathers every reason at once instead of stopping at the first, and
 * DependencyOrder is a depth-first walk that reports a cycle by its path.
 */
#include "plugins/registry.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "plugins/package.h"
#include "plugins/permissions.h"
#include "plugins/version.h"

namespace tarvel::plugins {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The on-disk shape of the cache. The fetch time is stored with the index, so staleness still
// counts from the real fetch after a restart.
struct CacheFile {
  base::Time FetchedAt;
  RegistryIndex Index;
};

void jsonFields(base::JsonRecord& r, CacheFile& c) {
  r.Name("plugins.cacheFile").Field("fetchedAt", c.FetchedAt).Field("index", c.Index);
}

constexpr auto kStaleAfter = std::chrono::hours(24);

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A prefix match is worth double a match elsewhere in the field. For example, with weight 3,
// "lights-pro" against "light" scores 6, and "smart-lights" scores 3.
int fieldScore(std::string_view field, std::string_view q, int weight) {
  if (startsWith(field, q)) return 2 * weight;
  if (contains(field, q)) return weight;
  return 0;
}

// Every language entry counts separately, so a term found in both the "en" and "zh" text scores
// twice.
int textScore(const Text& t, std::string_view q, int weight) {
  int s = 0;
  for (const auto& [lang, text] : t.entries) s += fieldScore(base::ToLower(text), q, weight);
  return s;
}

// Weights: ID 3; category, name, summary and description 2; publisher and capabilities 1. Only the
// first release's manifest adds description and capabilities. Example: with query "light", ID
// "lights-pro" gives 6 and the name "Smart Lights" gives 2, for a total of 8.
int score(const PluginListing& l, std::string_view q) {
  int s = fieldScore(base::ToLower(l.ID), q, 3) + fieldScore(l.Category, q, 2) + fieldScore(l.Publisher, q, 1) +
          textScore(l.Name, q, 2) + textScore(l.Summary, q, 2);
  if (!l.Releases.empty()) {
    const Manifest& m = l.Releases.front().Manifest;
    s += textScore(m.Description, q, 2);
    for (const std::string& c : m.Requires.Capabilities) s += fieldScore(base::ToLower(c), q, 1);
    for (const std::string& c : m.Requires.OptionalCapabilities) s += fieldScore(base::ToLower(c), q, 1);
  }
  return s;
}

}  // namespace

void jsonFields(base::JsonRecord& r, StoreStatus& s) {
  r.Name("plugins.StoreStatus")
      .Field("source", s.Source)
      .Field("fetchedAt", s.FetchedAt)
      .Field("stale", s.Stale)
      .Field("offline", s.Offline)
      .Field("error", s.Error, base::kJsonOmitEmpty);
}

Registry::Registry(SourcePtr src, std::string cachePath, std::function<base::Time()> now)
    : src_(std::move(src)), cachePath_(std::move(cachePath)), now_(std::move(now)) {
  // A null clock falls back to the wall clock, so later now_() calls never hit an empty function.
  if (!now_) now_ = [] { return base::Time::Now(); };
  if (cachePath_.empty()) return;
  Result<std::string> bytes = base::ReadFileLimited(cachePath_, base::kStateFileMax);
  // A missing, oversized or unreadable cache is not an error. The registry just starts with no
  // index, and Status reports it as stale.
  if (!bytes.ok()) return;
  CacheFile c;
  base::JsonDecodeOptions opts;
  opts.first_value_only = false;
  if (!base::DecodeJson(*bytes, c, opts).ok() || c.Index.Format != 1) return;
  // The index is frozen as const behind a shared pointer, so readers can keep a snapshot after a
  // later Refresh swaps idx_.
  idx_ = std::make_shared<const RegistryIndex>(std::move(c.Index));
  fetchedAt_ = c.FetchedAt;
}

Status Registry::Refresh(const base::Context& ctx) {
  auto [sub, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(20));
  // sub is captured by name because a structured binding cannot be captured implicitly before
  // C++20.
  Result<RegistryIndex> idx = [&, &sub = sub]() -> Result<RegistryIndex> {
    TRY(std::string bytes, src_->Index(sub));
    TRY(RegistryIndex decoded, DecodeIndex(bytes));
    if (decoded.Format != 1) {
      return Error("registry format " + std::to_string(decoded.Format) + " is not supported");
    }
    return decoded;
  }();
  // Releases the timeout context as soon as the fetch is done, on success and on failure alike.
  cancel();
  if (!idx.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    // The previous idx_ and fetchedAt_ stay as they were. Only the error is recorded, which makes
    // Status report offline and stale.
    lastErr_ = idx.error().message();
    return idx.error();
  }
  auto stored = std::make_shared<const RegistryIndex>(std::move(*idx));
  {
    std::lock_guard<std::mutex> lock(mu_);
    idx_ = stored;
    fetchedAt_ = now_();
    lastErr_.clear();
  }
  // The cache is written after the lock is released. stored keeps the index alive even if another
  // Refresh replaces idx_ meanwhile.
  if (!cachePath_.empty()) {
    Result<std::string> text = base::ToJson(CacheFile{now_(), *stored});
    if (text.ok()) (void)writeFileAtomic(cachePath_, *text, 0600);  // a cache that cannot be written is skipped
  }
  return {};
}

StoreStatus Registry::Status() const {
  StoreStatus s;
  // Describe is called before the lock is taken, so only the index fields are read under mu_.
  s.Source = src_->Describe();
  std::lock_guard<std::mutex> lock(mu_);
  if (idx_) s.FetchedAt = fetchedAt_;
  s.Offline = !lastErr_.empty();
  s.Error = lastErr_;
  // Stale when there is no index, when the last refresh failed, or when the fetch is older than 24
  // hours. For example, a fetch 25 hours ago with no error is stale.
  s.Stale = !idx_ || s.Offline || now_().Sub(fetchedAt_) > kStaleAfter;
  return s;
}

std::shared_ptr<const RegistryIndex> Registry::Index() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idx_;
}

// Linear scan of the snapshot. The first listing with an exactly equal ID wins, and it is returned
// by copy.
std::optional<PluginListing> Registry::Listing(std::string_view id) const {
  std::shared_ptr<const RegistryIndex> idx = Index();
  if (!idx || !idx->Listings) return std::nullopt;
  for (const PluginListing& l : *idx->Listings) {
    if (l.ID == id) return l;
  }
  return std::nullopt;
}

std::vector<PluginListing> Registry::Search(std::string_view query, std::string_view category) const {
  std::shared_ptr<const RegistryIndex> idx = Index();
  if (!idx || !idx->Listings) return {};
  std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<std::pair<int, const PluginListing*>> hits;
  for (const PluginListing& l : *idx->Listings) {
    // The "official" category also matches any listing whose Publisher is that fixed publisher id,
    // whatever its own category.
    bool pass = category.empty() || category == l.Category || (category == "official" && l.Publisher == "com.tarvel");
    if (!pass) continue;
    // An empty query gives every listing that passed the filter a score of 1. The result is then
    // the category filtered and sorted by English name.
    int s = q.empty() ? 1 : score(l, q);
    if (s > 0) hits.emplace_back(s, &l);
  }
  // Higher score comes first. Equal scores are ordered by English name, and stable_sort keeps
  // index order when names are also equal.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->Name.In("en") < b.second->Name.In("en");
  });
  std::vector<PluginListing> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(*h.second);
  return out;
}

Result<std::string> Registry::Download(const base::Context& ctx, const PluginRelease& release) const {
  Result<std::string> bytes = src_->Package(ctx, release.Artifact.File);
  if (!bytes.ok()) return bytes.error().Wrap("download failed");
  const PackageArtifact& a = release.Artifact;
  // An empty checksum or a size of zero or less skips that check, so a release without them is
  // returned unchecked.
  if (!a.SHA256.empty() && a.SHA256 != base::Sha256Hex(*bytes)) {
    return PackageError("tampered", "the downloaded package does not match the registry's checksum");
  }
  if (a.Size > 0 && static_cast<std::size_t>(a.Size) != bytes->size()) {
    return PackageError("tampered", "the downloaded package has the wrong size");
  }
  return bytes;
}

// Checks run in order: legal review, then no lists at all, then a missing region, then restricted,
// then allowed. For example, region " us " becomes "US". If "US" is in both lists, the result is
// unavailable, because the restricted list wins.
std::string_view Availability(const Distribution& d, std::string_view region) {
  if (d.LegalReview == "required") return kLegalReviewRequired;
  if (d.AllowedRegions.empty() && d.RestrictedRegions.empty()) return kAvailable;
  std::string r = base::ToUpper(base::TrimSpace(region));
  if (r.empty()) return kUnavailable;
  auto listed = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), r) != list.end(); };
  if (listed(d.RestrictedRegions)) return kUnavailable;
  if (!d.AllowedRegions.empty()) return listed(d.AllowedRegions) ? kAvailable : kUnavailable;
  return kAvailable;
}

void jsonFields(base::JsonRecord& r, Incompatibility& i) {
  r.Name("plugins.Incompatibility").Field("code", i.Code).Field("message", i.Message);
}

namespace {

// Each incompatibility carries the same message in English and Chinese.
Incompatibility incompat(std::string code, std::string en, std::string zh) {
  Incompatibility i;
  i.Code = std::move(code);
  i.Message.entries["en"] = std::move(en);
  i.Message.entries["zh"] = std::move(zh);
  return i;
}

// The range as far as it reads: the bounds of the terms before the first one that fails.
Range partialRange(std::string_view text) {
  Result<Range> whole = ParseRange(text);
  if (whole.ok()) return *whole;
  std::vector<std::string_view> terms;
  std::string_view s = base::TrimSpace(text);
  while (!s.empty()) {
    std::size_t end = 0;
    while (end < s.size() && !base::IsSpace(static_cast<unsigned char>(s[end]))) ++end;
    terms.push_back(s.substr(0, end));
    s = base::TrimSpace(s.substr(end));
  }
  // Tries ever shorter prefixes, from all terms but the last down to the first alone. For example,
  // "a b c" tries "a b" and then "a". If none parse, a default Range is returned.
  for (std::size_t k = terms.size(); k-- > 1;) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) prefix += (i ? " " : "") + std::string(terms[i]);
    Result<Range> r = ParseRange(prefix);
    if (r.ok()) return *r;
  }
  return Range{};
}

}  // namespace

std::vector<Incompatibility> Compatible(const Host& host, const std::map<std::string, std::string>& installed,
                                        const Manifest& m) {
  std::vector<Incompatibility> out;
  const std::string& minimum = m.Tarvel.MinimumVersion;
  if (!minimum.empty()) {
    Result<Version> hub = ParseVersion(host.TarvelVersion);
    Result<Version> min = ParseVersion(minimum);
    // If either version fails to parse, no entry is added. The comparison uses only major, minor
    // and patch, in that order. For example, host 1.4.2 against minimum 1.10.0 compares (1,4,2) <
    // (1,10,0), so it is flagged.
    if (hub.ok() && min.ok()) {
      auto h = std::tie(hub->Major, hub->Minor, hub->Patch);
      auto n = std::tie(min->Major, min->Minor, min->Patch);
      if (h < n) {
        out.push_back(incompat("tarvel_version", "Needs Tarvel OS " + minimum + " or newer (this is " + host.TarvelVersion + ")",
                               "需要 Tarvel OS " + minimum + " 或更新版本（当前 " + host.TarvelVersion + "）"));
      }
    }
  }
  if (!APICompatible(m.Tarvel.PluginAPI)) {
    std::string api(PluginAPIVersion);
    out.push_back(incompat("plugin_api", "Made for Plugin API " + m.Tarvel.PluginAPI + "; this Tarvel serves " + api,
                           "适用于插件接口 " + m.Tarvel.PluginAPI + "，当前 Tarvel 提供 " + api));
  }
  // A CLIENT_ONLY runtime is always flagged here. LOCAL_REQUIRED is flagged only on a host that is
  // not Local.
  if (m.Runtime.Target == "CLIENT_ONLY") {
    out.push_back(incompat("runtime_target", "Runs in the Tarvel app only (not supported by this server yet)",
                           "只在 Tarvel App 中运行（这台服务器暂不支持）"));
  } else if (m.Runtime.Target == "LOCAL_REQUIRED" && !host.Local) {
    out.push_back(incompat("runtime_target",
                           "Requires Tarvel OS / Tarvel Local: it runs only on a Tarvel server in your home",
                           "需要 Tarvel OS / Tarvel Local：只能运行在你家里的 Tarvel 服务器上"));
  }
  // Only process runtimes need a build for this host. The platform must equal one of the listed
  // strings exactly.
  if (m.Runtime.Kind == "process" &&
      std::find(m.Runtime.Platforms.begin(), m.Runtime.Platforms.end(), host.Platform) == m.Runtime.Platforms.end()) {
    out.push_back(incompat("platform", "Not built for this server (" + host.Platform + ")",
                           "没有适用于这台服务器（" + host.Platform + "）的版本"));
  }
  for (const std::string& ext : m.Extensions) {
    // When the host has no Extensions set, every extension is accepted.
    if (host.Extensions && !host.Extensions->count(ext)) {
      out.push_back(incompat("extension", "Uses the " + ext + " extension, which this Tarvel does not provide",
                             "使用了这台 Tarvel 不支持的 " + ext + " 扩展"));
    }
  }
  for (const std::string& p : m.Permissions.Required) {
    if (neverGrantedPermissions().count(p)) {
      out.push_back(incompat("permission", "Needs " + p + ", which Tarvel does not give plugins in this version",
                             "需要 " + p + " 权限，这个版本不向插件开放"));
    }
  }
  for (const std::string& p : m.Permissions.Required) {
    if (experimentalActionPermissions().count(p) && !host.Flags.ExperimentalPluginActions) {
      out.push_back(incompat("flag", "Needs an experimental action (" + p + "), which is turned off",
                             "需要实验性操作（" + p + "），目前已关闭"));
    }
  }
  for (const Dependency& dep : m.Dependencies) {
    auto it = installed.find(dep.ID);
    if (it != installed.end()) {
      Result<Version> have = ParseVersion(it->second);
      // An installed version that does not parse adds no entry. A dependency range that only
      // partly parses is checked against its readable part.
      if (have.ok() && !partialRange(dep.Version).Allows(*have)) {
        out.push_back(incompat("dependency", "Needs " + dep.ID + " " + dep.Version + " (installed: " + it->second + ")",
                               "需要 " + dep.ID + " " + dep.Version + "（已安装 " + it->second + "）"));
      }
    } else if (!dep.Optional) {
      out.push_back(incompat("dependency", "Needs the plugin " + dep.ID + " " + dep.Version,
                             "需要先安装插件 " + dep.ID + " " + dep.Version));
    }
  }
  for (const std::string& c : m.Conflicts) {
    if (installed.count(c)) {
      out.push_back(incompat("conflict", "Cannot be installed together with " + c, "不能和 " + c + " 同时安装"));
    }
  }
  return out;
}

// Post-order depth-first walk, so each id is appended only after all of its dependencies.
// Dependencies outside plugins are ignored. Sorting them makes the order depend only on the ids.
// For example, if a needs b and b needs a, visiting a pushes a, then b, then meets a again and
// fails with "dependency cycle: a → b → a".
Result<std::vector<std::string>> DependencyOrder(const std::map<std::string, Manifest>& plugins) {
  enum class Mark { kNone, kVisiting, kDone };
  std::map<std::string, Mark> marks;
  std::vector<std::string> order;
  std::function<Status(const std::string&, std::vector<std::string>&)> visit =
      [&](const std::string& id, std::vector<std::string>& path) -> Status {
    Mark& mark = marks[id];
    // Reaching an id that is still being visited means it is on the current path, which is a
    // cycle.
    if (mark == Mark::kVisiting) {
      std::string text;
      for (const std::string& p : path) text += p + " → ";
      return Error("dependency cycle: " + text + id);
    }
    if (mark == Mark::kDone) return {};
    mark = Mark::kVisiting;
    std::vector<std::string> deps;
    for (const Dependency& d : plugins.at(id).Dependencies) {
      if (plugins.count(d.ID)) deps.push_back(d.ID);
    }
    std::sort(deps.begin(), deps.end());
    path.push_back(id);
    for (const std::string& d : deps) RETURN_IF_ERROR(visit(d, path));
    path.pop_back();
    marks[id] = Mark::kDone;
    order.push_back(id);
    return {};
  };
  for (const auto& [id, m] : plugins) {  // std::map iterates in byte order
    std::vector<std::string> path;
    RETURN_IF_ERROR(visit(id, path));
  }
  return order;
}

}  // namespace tarvel::plugins
