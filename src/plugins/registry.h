// The hub's cached view of one registry source: the cache file, refresh, staleness and
// status, listing lookup, search scoring and the checked download; the region rules of a
// release (Availability); the reasons a manifest cannot run on a hub (Compatible); and the
// start order of installed plugins (DependencyOrder).
//
// A Registry is safe to use from several threads: one lock guards the current index, its
// fetch time and the last refresh error. An index once stored is never changed, so readers
// hold the lock only while taking the shared pointer to it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "plugins/index.h"
#include "plugins/manifest.h"
#include "plugins/source.h"
#include "plugins/text.h"

namespace tarvel::plugins {

struct StoreStatus {
  std::string Source;
  base::Time FetchedAt;  // the zero time when there is no index
  bool Stale = false;
  bool Offline = false;
  std::string Error;  // left out of JSON when empty
};
void jsonFields(base::JsonRecord& r, StoreStatus& s);

class Registry {
 public:
  // Reads the cache file when cachePath is not empty; any failure, or a cached index of a
  // format other than 1, leaves the registry without an index. Does not fetch.
  Registry(SourcePtr src, std::string cachePath, std::function<base::Time()> now = nullptr);

  // Fetches and decodes the source's index (20 seconds at most). Errors: the source's,
  // the decoder's, or "registry format %d is not supported"; the last good index stays.
  base::Status Refresh(const base::Context& ctx);
  StoreStatus Status() const;
  std::shared_ptr<const RegistryIndex> Index() const;
  std::optional<PluginListing> Listing(std::string_view id) const;
  // Matching listings, best first.
  std::vector<PluginListing> Search(std::string_view query, std::string_view category) const;
  // The package bytes of a release, checked against the listing's sha256 and size.
  base::Result<std::string> Download(const base::Context& ctx, const PluginRelease& release) const;

 private:
  SourcePtr src_;
  std::string cachePath_;
  std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::shared_ptr<const RegistryIndex> idx_;  // guarded by mu_
  base::Time fetchedAt_;                       // guarded by mu_
  std::string lastErr_;                        // guarded by mu_
};

inline std::unique_ptr<Registry> NewRegistry(SourcePtr src, std::string cachePath) {
  return std::make_unique<Registry>(std::move(src), std::move(cachePath));
}

inline constexpr std::string_view kAvailable = "AVAILABLE";
inline constexpr std::string_view kUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kLegalReviewRequired = "LEGAL_REVIEW_REQUIRED";

// One of the three results above for a home in region.
std::string_view Availability(const Distribution& d, std::string_view region);

struct Incompatibility {
  std::string Code;
  Text Message;  // "en" and "zh"
  friend bool operator==(const Incompatibility&, const Incompatibility&) = default;
};
void jsonFields(base::JsonRecord& r, Incompatibility& i);

struct HostFlags {
  bool ExperimentalPluginActions = false;
};

struct Host {
  std::string TarvelVersion;
  std::string Platform;  // "os-arch"
  bool Local = false;
  std::string Region;
  std::optional<std::set<std::string, std::less<>>> Extensions;  // absent: every kind
  HostFlags Flags;
};

// Every reason m cannot run on host given the installed plugins' versions; empty when it can.
std::vector<Incompatibility> Compatible(const Host& host, const std::map<std::string, std::string>& installed,
                                        const Manifest& m);

// Plugin ids with dependencies first. Fails with "dependency cycle: a → b → a".
base::Result<std::vector<std::string>> DependencyOrder(const std::map<std::string, Manifest>& plugins);

}  // namespace tarvel::plugins
