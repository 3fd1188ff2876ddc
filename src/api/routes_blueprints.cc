// Automation blueprints, for the administrator: the flat list of Home Assistant's
// blueprints, an import from an https address that Home Assistant fetches and saves
// (replacing a file of the same name), and deletion. Home Assistant keeps them; the
// shaping and the checks are haadmin/blueprints.h.
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "haadmin/blueprints.h"

namespace tarvel::api {

namespace {

// Each limit is passed to haCommand for its Home Assistant command.
constexpr auto kListLimit = std::chrono::seconds(15);
constexpr auto kImportLimit = std::chrono::seconds(45);
constexpr auto kDeleteLimit = std::chrono::seconds(15);

struct ImportBody {
  std::string URL;
};
void jsonFields(base::JsonRecord& r, ImportBody& b) { r.Name("api.blueprintImport").Field("url", b.URL); }

// Missing keys give one shared static null, so lookups can be chained (blueprint, then metadata,
// then domain) without a check at each step.
const base::Json& member(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  const base::Json* v = obj.Find(key);
  return v != nullptr ? *v : kNull;
}
// Any non-string value, null included, reads as the empty string.
std::string textOf(const base::Json& v) { return v.is_string() ? v.string_value() : ""; }

void blueprints(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "blueprint/list");
  cmd.Set("domain", "automation");
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kListLimit);
  if (!got.ok()) {
    backendErr(w, got.error());
    return;
  }
  // ListBlueprints turns Home Assistant's answer into the flat list sent back.
  std::vector<haadmin::Blueprint> list = haadmin::ListBlueprints(*got);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("blueprints", list);
    jw.EndObject();
  });
}

void blueprintImport(Server& s, base::ResponseWriter& w, base::Request& req) {
  ImportBody body;
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // The address is checked and possibly rewritten here; its error code goes to the page unchanged.
  base::Result<std::string> url = haadmin::BlueprintImportURL(body.URL);
  if (!url.ok()) {
    writeError(w, 400, url.error().code(), url.error().message());
    return;
  }
  // The import and the save share one limit.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kImportLimit);
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "blueprint/import");
  cmd.Set("url", *url);
  // The import and the later save both run under ctx, so together they take at most 45 seconds.
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kImportLimit);
  if (!got.ok()) {
    cancel();
    backendErr(w, got.error());
    return;
  }
  const base::Json& metadata = member(member(*got, "blueprint"), "metadata");
  // A reply without blueprint or metadata gives an empty domain and is refused as not_automation;
  // nothing has been saved yet at this point.
  if (textOf(member(metadata, "domain")) != "automation") {
    cancel();
    writeError(w, 400, "not_automation", "this is not an automation blueprint");
    return;
  }
  // The saved path comes from Home Assistant's suggested file name, passed through
  // BlueprintFileName.
  const std::string path = haadmin::BlueprintFileName(textOf(member(*got, "suggested_filename")));
  const base::Json& exists = member(*got, "exists");
  // Only a JSON true counts; a missing or non-boolean "exists" means a new file.
  const bool replaced = exists.is_bool() && exists.bool_value();
  base::Json save = base::Json::Object();
  save.Set("type", "blueprint/save");
  save.Set("domain", "automation");
  save.Set("path", path);
  save.Set("yaml", textOf(member(*got, "raw_data")));
  save.Set("source_url", *url);
  // Overwriting is allowed only when Home Assistant said the file exists, which is what the
  // response's "replaced" reports.
  save.Set("allow_override", replaced);
  base::Result<base::Json> saved = haCommand(s, ctx, std::move(save), kImportLimit);
  // Cancelled before the result is checked, since both commands are done.
  cancel();
  if (!saved.ok()) {
    backendErr(w, saved.error());
    return;
  }
  s.log.Info("blueprint imported", {{"path", path}, {"by", callerName(req)}});
  // 201 with the saved path, the blueprint's name from its metadata and whether a file was
  // replaced.
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("path", path);
    jw.Field("name", textOf(member(metadata, "name")));
    jw.Field("replaced", replaced);
    jw.EndObject();
  });
}

void blueprintDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A missing query parameter gives an empty path, which BlueprintPathOK is expected to refuse
  // with bad_path.
  std::string path = req.Query("path");
  if (!haadmin::BlueprintPathOK(path)) {
    writeError(w, 400, "bad_path", "which blueprint?");
    return;
  }
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "blueprint/delete");
  cmd.Set("domain", "automation");
  cmd.Set("path", path);
  // Only success matters; Home Assistant's answer to the delete is dropped.
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kDeleteLimit); !got.ok()) {
    backendErr(w, got.error());
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

}  // namespace

// All three routes need the administrator scope.
void routeBlueprints(Router& r, Server& s) {
  r.Handle("GET /api/v1/blueprints", guardedRoute(s, auth::kScopeAdmin, blueprints));
  r.Handle("POST /api/v1/blueprints/import", guardedRoute(s, auth::kScopeAdmin, blueprintImport));
  r.Handle("DELETE /api/v1/blueprints", guardedRoute(s, auth::kScopeAdmin, blueprintDelete));
}

}  // namespace tarvel::api
