// Where plugins show in the hub's client: the route that tells a client which plugin
// pages, sidebar destinations, widgets, sections and actions to show for the calling
// person (and optionally one device or room), the per-person UI preferences with their
// file ui_prefs.json in the plugin directory, and what a plugin adds to the UI, which the
// store's detail and installed-plugin replies show.
//
// Concurrency: one lock of the preferences table (in uiPrefsTable) guards the table and
// is held while the file is written; the runtime's records are copies.
#pragma once

#include <string_view>

#include "base/json.h"
#include "plugins/manifest.h"

namespace tarvel::api {

class Router;
class Server;

// What a plugin adds to the UI, in order: its sidebar entry, its top pages (not the
// sidebar's, not developer pages), widgets, sections, context actions and its
// infrastructure page, each {kind, title, key}; empty without UI extensions.
base::Json uiAdds(std::string_view pluginID, const plugins::Manifest& m);

// GET /api/v1/ui/extensions, GET and PUT /api/v1/ui/prefs.
void routeUIExtensions(Router& r, Server& s);

}  // namespace tarvel::api
