// Forgetting one item of the privacy inventory (guardian/privacy.h) on this hub, for the
// forget route and the home handover.
//
// forgetItem runs the hook its component set in Server::forgetHooks when the component
// runs ("plugins/data": pluginDataForgetter, and "plugins/attention.json", set when the
// plugin runtime starts; "events" and "home_controls.json": set by StartLive once the
// live engine exists; "intel": set by startIntel; "guardian/recovery.json": set by
// startGuardian); without one, the item's files are removed under the data directory:
// "intel" all but the learned zones and relations, "incidents.json" under the incident
// records' own lock, anything else as guardian::removeItemFiles says. Without a data
// directory nothing is removed from disk and the answer is false (a hook still runs).
#pragma once

#include "base/context.h"
#include "guardian/privacy.h"

namespace tarvel::api {

class Server;

// Whether anything was removed.
bool forgetItem(Server& s, const guardian::DataItem& item);

// Whether the item holds anything of the household that forgetItem would take away:
// the held hook of its running component when it set one, else guardian::holdsData
// under the data directory.
bool itemHeld(Server& s, const guardian::DataItem& item);

// The plugin runtime's way to forget "plugins/data": stop every installed plugin,
// remove the folder with everything in it, then start again every enabled plugin (with
// ctx, the hub's context). True unless the folder could not be removed.
guardian::ForgetHook pluginDataForgetter(Server& s, base::Context ctx);

}  // namespace tarvel::api
