// The hub's side of the home computer: host actions for maintenance and off-site backup
// (routes_maintain.cc, routes_offsite.cc), the newest-release checks the notices and
// checkups read, and the Home Assistant Core update run through the host agent.
//
// The hub never changes the host itself: every action is a request file for the host
// agent (setup/store.h). Host actions are possible on a node whose role is not "local"
// and whose setup store has the agent's directory (hostActions).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

// One entry of the owner's notice list.
struct Notice {
  std::string ID;
  std::string Kind;  // "update", "repair" or "notification"
  std::string Title;
  std::string Message;   // omitted when empty
  std::string Severity;  // omitted when empty
  std::optional<base::Time> Time;  // omitted when absent
  std::string Version;        // the installed version; omitted when empty
  std::string LatestVersion;  // omitted when empty
  std::string Link;           // omitted when empty
  bool Installable = false;   // omitted when false
  bool InProgress = false;    // omitted when false
};
void jsonFields(base::JsonRecord& r, Notice& n);

// Home Assistant's release notes.
inline constexpr const char kHAReleaseNotes[] = "https://www.home-assistant.io/blog/categories/release-notes/";

// The role is not "local" and the setup store can run host actions.
bool hostActions(Server& s);

// Sets the hooks of s.securitySources over s.Setup and s.releases(), read when called:
// CanApply, the backups' times, whether off-site copies are on, the last off-site run,
// the cached newest hub and Core releases, and RequestFile (no archive). Called by the
// server's constructor.
void setHostSources(Server& s);

// The "ha-core" notice and true when a newer Core is known, this node is not "local",
// the Home Assistant mode is not "edge" and Home Assistant offers no
// update.home_assistant_core_update of its own; else false.
std::pair<Notice, bool> haCoreNotice(Server& s);

// Returns once Home Assistant has come back after a restart (seen disconnected, then
// connected with the store ready, plus 5 s), or when it was not seen disconnected
// within 60 s; at most 5 minutes and never past ctx. Looks every 2 seconds.
void waitForHA(Server& s, const base::Context& ctx);

// Files "update-ha", waits (every 3 s) for the agent's status of that request, then for
// Home Assistant to come back. Errors: the store's refusal, the agent's failure
// message, ctx's own error once it has passed, or "Home Assistant still reports V after
// updating" when the version did not change.
base::Status updateHACore(Server& s, const base::Context& ctx);

// POST /api/v1/homeassistant/restart: homeassistant.restart within 15 s; 202
// {"restarting": true}, or a backend error (not for a disconnected client or the
// limit passing, which still answer 202).
void haRestart(Server& s, base::ResponseWriter& w, base::Request& req);

}  // namespace tarvel::api
