// The hub's version rules: the one comparison of two versions (for the hub, Home
// Assistant Core and the checkups), and the two newest-release caches: the hub's own
// newest release (from the downloads address, or from the Supervisor when the hub runs
// as a Home Assistant add-on) and the newest Home Assistant Core release (from the
// public version feed).
//
// Both caches are best effort: a failed fetch keeps the last good value (or the empty
// text), and the empty text means that no newest version is at hand, never that the hub
// is up to date. The hub's cache refreshes at most once per 10 minutes and the Core
// cache at most once per 6 hours, counted from the last attempt, which is recorded
// before the request, so a failure is retried only after the next interval.
//
// Thread-safe. The hub's cache lock is held by latestVersion across its request, so
// concurrent callers wait for one fetch; cachedLatest only copies under it. The Core
// cache lock is never held during a request. Background fetches run through the start
// hook, never on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/timefmt.h"

namespace tarvel::setup {

// Whether other is a newer version than current. Each is split at its first "-" into
// the release and a suffix; the release's "."-separated pieces are whole decimal numbers
// (any other piece counts 0) compared in order, missing pieces counting 0; when all are
// equal, other is newer only when current has a suffix and other has none.
bool newerVersion(std::string_view current, std::string_view other);

// The public Home Assistant version feed; its stable channel is "/stable.json".
inline constexpr const char kPublicHAFeed[] = "https://version.home-assistant.io";
// The Supervisor's API as Home Assistant offers it to add-ons.
inline constexpr const char kSupervisorAPI[] = "http://supervisor";

struct ReleaseOptions {
  base::HttpClientPtr http;    // a client of its own when null
  std::string haMode;          // the hub's Home Assistant mode: "supervisor" asks the Supervisor
  std::string downloads;       // the downloads address of the hub's releases; "" for none
  std::string supervisor;      // the Supervisor API's base address
  std::string haFeed;          // the Home Assistant version feed's base address; "" for none
  // SUPERVISOR_TOKEN of the environment when unset.
  std::function<std::string()> supervisorToken;
  // Now for the refresh intervals; the wall clock when unset.
  std::function<base::Time()> now;
  // Runs a background fetch; a thread of its own (detached) when unset.
  std::function<void(std::string name, std::function<void()> fn)> start;
};

class Releases {
 public:
  explicit Releases(ReleaseOptions o);
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;

  // The hub's newest release, fetched when the last attempt is 10 minutes old or older
  // (the caller waits, within ctx): from the Supervisor in mode "supervisor", else
  // GET downloads + "/stable" (8 s), taken when the status is 200 and the trimmed text
  // (of at most 64 bytes read) is 1 to 40 letters, digits, ".", "_" or "-".
  std::string latestVersion(const base::Context& ctx);
  // The cached newest release at once; when the last attempt is 10 minutes old it
  // starts one background latestVersion (15 s) and still answers the old value.
  std::string cachedLatest();
  // The hub add-on's newest version as the Supervisor reports it
  // ("/addons/self/info", data.version_latest), or "" without SUPERVISOR_TOKEN, on any
  // failure or for a text outside the set above.
  std::string supervisorLatest(const base::Context& ctx);
  // The newest Home Assistant Core release at once (possibly ""); when the last attempt
  // is 6 hours old or there was none, records now and starts one background refresh
  // (GET haFeed + "/stable.json", 20 s, "User-Agent: Tarvel", at most 1 MiB, member
  // homeassistant.default).
  std::string haLatest();

 private:
  base::Time now() const;
  void refreshHA();

  ReleaseOptions o_;

  mutable std::mutex hubMu_;  // held across latestVersion's request
  std::string hubLatest_;     // guarded by hubMu_
  base::Time hubAt_;          // guarded by hubMu_; zero before the first attempt

  mutable std::mutex haMu_;  // never held during a request
  std::string haLatest_;     // guarded by haMu_
  base::Time haAt_;          // guarded by haMu_
};

}  // namespace tarvel::setup
