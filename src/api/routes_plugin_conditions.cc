// GET /api/v1/live/conditions: every condition the running plugins declare, reported or
// not, with the verdict a rule would get now and the last report, for the rule editor.
#include <algorithm>

#include "api/guard.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"

namespace tarvel::api {

namespace {

// One row per declared condition. Detail and At come only from the last report; the other fields
// come from the manifest and from pluginCondition.
struct ConditionRow {
  std::string Plugin;
  plugins::Text PluginName;
  std::string ID;
  plugins::Text Title;
  plugins::Text Description;
  bool Known = false;
  bool Value = false;
  EnZh Detail;
  std::optional<base::Time> At;
};

// description, detail and at are left out of the JSON when empty.
void jsonFields(base::JsonRecord& r, ConditionRow& x) {
  r.Name("api.ConditionRow")
      .Field("plugin", x.Plugin)
      .Field("pluginName", x.PluginName)
      .Field("id", x.ID)
      .Field("title", x.Title)
      .Field("description", x.Description, base::kJsonOmitEmpty)
      .Field("known", x.Known)
      .Field("value", x.Value)
      .Field("detail", x.Detail, base::kJsonOmitEmpty)
      .Field("at", x.At, base::kJsonOmitEmpty);
}

void listPluginConditions(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<ConditionRow> rows;
  if (s.Plugins != nullptr) {
    for (const plugins::SessionPtr& session : s.Plugins->Sessions()) {
      // Walks each manifest's conditions rather than the reports, so a condition that was never
      // reported still gets a row with the state pluginCondition gives now.
      for (const plugins::Condition& c : session->Manifest().Conditions) {
        live::PluginConditionState st = pluginCondition(s, session->ID(), c.ID);
        ConditionRow row{session->ID(), session->Manifest().Name, c.ID, c.Title, c.Description, st.Known, st.Value, {}, {}};
        // When a report exists, At is always set, while Detail is copied only if the report
        // carries one.
        if (std::optional<ConditionReport> report = s.pluginHost->conditionReports.Find(session->ID(), c.ID)) {
          if (report->Detail) row.Detail = *report->Detail;
          row.At = report->At;
        }
        rows.push_back(std::move(row));
      }
    }
  }
  // Rows are ordered by the plugin id and condition id joined into one string.
  std::sort(rows.begin(), rows.end(),
            [](const ConditionRow& a, const ConditionRow& b) { return a.Plugin + a.ID < b.Plugin + b.ID; });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("conditions", rows);
    jw.EndObject();
  });
}

}  // namespace

void routePluginConditions(Router& r, Server& s) {
  // Needs read scope. The lambda holds s by reference, so the Server must outlive the router.
  r.Handle("GET /api/v1/live/conditions", s.need(auth::kScopeRead, [&s](base::ResponseWriter& w, base::Request& req) {
    listPluginConditions(s, w, req);
  }));
}

}  // namespace tarvel::api
