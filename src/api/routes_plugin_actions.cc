// GET /api/v1/live/actions: the automation actions the running plugins offer now, for
// the rule editor. The command behind an action and its arguments are not shown.
#include <algorithm>

#include "api/guard.h"
#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

// One row per offered action. jsonFields sets the JSON key of each field.
struct OfferedActionRow {
  std::string Plugin;
  plugins::Text PluginName;
  std::string ID;
  EnZh Title;
};

void jsonFields(base::JsonRecord& r, OfferedActionRow& x) {
  r.Name("api.OfferedActionRow")
      .Field("plugin", x.Plugin)
      .Field("pluginName", x.PluginName)
      .Field("id", x.ID)
      .Field("title", x.Title);
}

void listPluginActions(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<OfferedActionRow> rows;
  if (s.Plugins != nullptr) {
    // Iterates a copy of offeredActions, so the loop can move ID and Title out of it. Plugins
    // without a current session are skipped, and an action is listed only when automationCommand
    // accepts its command for that session.
    for (auto& [plugin, actions] : s.pluginHost->offeredActions.Copy()) {
      plugins::SessionPtr session = s.Plugins->Session(plugin);
      if (session == nullptr) continue;
      for (PublishedAction& a : actions)
        if (automationCommand(*session, a.Command))
          rows.push_back({plugin, session->Manifest().Name, std::move(a.ID), std::move(a.Title)});
    }
  }
  // Sorted by plugin, then by action id, so the reply's order is fixed whatever order the copy
  // yields.
  std::sort(rows.begin(), rows.end(), [](const OfferedActionRow& a, const OfferedActionRow& b) {
    return a.Plugin != b.Plugin ? a.Plugin < b.Plugin : a.ID < b.ID;
  });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("actions", rows);
    jw.EndObject();
  });
}

}  // namespace

void routePluginActions(Router& r, Server& s) {
  // Needs read scope. s is held by reference, so the Server must outlive the router.
  r.Handle("GET /api/v1/live/actions", s.need(auth::kScopeRead, [&s](base::ResponseWriter& w, base::Request& req) {
    listPluginActions(s, w, req);
  }));
}

}  // namespace tarvel::api
