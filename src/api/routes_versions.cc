// The change history (GET /api/v1/versions: the newest journal entries with the names of
// the members each change touched) and the take-back of one entry (POST
// /api/v1/versions/{id}/revert), both for the administrator. A configuration is taken
// back by writing its earlier form through configWrite (or deleting what the change
// created); a room or device change by sending its undo commands. Every take-back is
// journalled itself, so it can be taken back in turn.
#include <fmt/format.h>

#include <algorithm>

#include "api/config_writes.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/principal.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kListMax = 100;
constexpr auto kRevertLimit = std::chrono::seconds(30);
constexpr const char kNotRevertable[] = "not_revertable";

// The registry commands a room or device change may be taken back with.
constexpr std::string_view kUndoTypes[] = {"config/area_registry/update", "config/device_registry/update",
                                           "config/entity_registry/update"};

struct VersionItem {
  const editor::Version* v = nullptr;
  bool full = false;
};
// A reply only: before and after appear only in the full list.
void toJson(const VersionItem& x, base::JsonWriter& w) {
  const editor::Version& v = *x.v;
  w.BeginObject();
  w.Field("action", v.Action);
  if (x.full) w.Field("after", v.After);
  w.Field("at", v.At);
  if (x.full) w.Field("before", v.Before);
  w.Field("by", v.By);
  w.Field("changes", editor::VersionChanges(v));
  w.Field("id", v.ID);
  w.Field("kind", v.Kind);
  w.Field("name", v.Name);
  if (!v.RevertOf.empty()) w.Field("revertOf", v.RevertOf);
  w.Field("revertable", !v.Before.is_null() || !v.After.is_null() || !v.Undo.empty());
  w.Field("target", v.Target);
  w.EndObject();
}

void versionsList(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string kind = req.Query("kind"), target = req.Query("target");
  const bool full = req.Query("full") == "1";
  const std::vector<editor::Version> all = editor::LoadVersions(journalDir(s));
  std::vector<VersionItem> items;
  for (auto it = all.rbegin(); it != all.rend() && items.size() < kListMax; ++it) {
    if (!kind.empty() && it->Kind != kind) continue;
    if (!target.empty() && it->Target != target) continue;
    items.push_back({&*it, full});
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("versions", items);
    jw.EndObject();
  });
}

std::string callerName(const base::Request& req) {
  const auth::Principal* p = principal(req);
  return p != nullptr ? p->Name : "";
}

// Takes a configuration change back; false after an error reply.
bool revertConfig(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx,
                  const editor::Version& v) {
  const base::Json* body = v.Before.is_object() ? &v.Before : nullptr;
  base::Result<std::string> id = configWrite(s, ctx, &req, body ? "POST" : "DELETE", v.Kind, v.Target, body);
  if (!id.ok()) {
    backendErr(w, id.error());
    return false;
  }
  if (!id->empty()) editor::MarkRevert(journalDir(s), *id, v.ID);
  if (v.Kind == "automation") forgetAutomationConfigs();
  return true;
}

// Takes a room or device change back with its undo commands; false after an error reply.
bool revertRegistry(Server& s, base::ResponseWriter& w, base::Request& req, const base::Context& ctx,
                    const editor::Version& v) {
  const bool known = std::all_of(v.Undo.begin(), v.Undo.end(), [](const base::Json& c) {
    const base::Json* type = c.Find("type");
    return type != nullptr && type->is_string() &&
           std::find(std::begin(kUndoTypes), std::end(kUndoTypes), type->string_value()) != std::end(kUndoTypes);
  });
  if (v.Undo.empty() || !known) {
    writeError(w, 409, kNotRevertable, "this change cannot be taken back");
    return false;
  }
  for (const base::Json& command : v.Undo) {
    base::Result<base::Json> r =
        s.ha != nullptr ? s.ha->Command(ctx, command) : base::Result<base::Json>(base::Error(ha::kNotConnected));
    if (!r.ok()) {
      writeError(w, 502, "backend_error", r.error().message());
      return false;
    }
  }
  registryDone(s, ctx);
  editor::Version back;
  back.Kind = v.Kind;
  back.Target = v.Target;
  const base::Json* oldName = v.Before.is_object() ? v.Before.Find("name") : nullptr;
  back.Name = oldName != nullptr && oldName->is_string() && !oldName->string_value().empty() ? oldName->string_value()
                                                                                            : v.Name;
  back.Action = "revert";
  back.Before = v.After;
  back.After = v.Before;
  back.Undo = v.Redo;
  back.Redo = v.Undo;
  back.By = callerName(req);
  back.RevertOf = v.ID;
  (void)recordVersion(s, std::move(back));
  return true;
}

void versionRevert(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  const std::vector<editor::Version> all = editor::LoadVersions(journalDir(s));
  auto found = std::find_if(all.rbegin(), all.rend(), [&](const editor::Version& v) { return v.ID == id; });
  if (found == all.rend()) {
    writeError(w, 404, "not_found", "no such version");
    return;
  }
  const editor::Version& v = *found;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRevertLimit);
  bool done = false;
  if (v.Kind == "automation" || v.Kind == "scene" || v.Kind == "script") {
    done = revertConfig(s, w, req, ctx, v);
  } else if (v.Kind == "room" || v.Kind == "device") {
    done = revertRegistry(s, w, req, ctx, v);
  } else {
    writeError(w, 409, kNotRevertable, fmt::format("cannot take back a {} change", v.Kind));
  }
  cancel();
  if (!done) return;
  s.log.Info("change taken back", {{"version", v.ID}, {"kind", v.Kind}, {"target", v.Target}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reverted", true);
    jw.EndObject();
  });
}

}  // namespace

void routeVersions(Router& r, Server& s) {
  r.Handle("GET /api/v1/versions", guardedRoute(s, auth::kScopeAdmin, versionsList));
  r.Handle("POST /api/v1/versions/{id}/revert", guardedRoute(s, auth::kScopeAdmin, versionRevert));
}

}  // namespace tarvel::api
