// The static check of a draft automation against every other enabled automation of the
// home (editor/check.h), for the administrator. The stored configurations come from the
// hub-wide configuration cache, filled under a 30-second deadline.
#include <optional>
#include <string>
#include <vector>

#include "api/config_writes.h"
#include "api/editor.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "editor/check.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Limits how long filling the configuration cache may take for one check.
constexpr auto kFillLimit = std::chrono::seconds(30);

struct CheckBody {
  std::optional<base::Json> Config;
  std::string ID;
};
void jsonFields(base::JsonRecord& r, CheckBody& b) { r.Name("api.checkBody").Field("config", b.Config).Field("id", b.ID); }

std::string aliasOf(const base::Json& config) {
  const base::Json* alias = config.Find("alias");
  return alias != nullptr && alias->is_string() ? alias->string_value() : "";
}

void automationCheck(Server& s, base::ResponseWriter& w, base::Request& req) {
  CheckBody body;
  // A body that cannot be read and one without a non-null config get the same answer.
  if (!readBodyN(req, body, kBodyLimit).ok() || !body.Config || body.Config->is_null()) {
    writeError(w, 400, "bad_request", "send {config}");
    return;
  }
  // When the draft edits a stored automation, its stored configuration id is found so that the old
  // version is not checked against the draft.
  const std::string leaveOut = body.ID.empty() ? "" : automationConfigID(s, body.ID).ConfigID;

  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kFillLimit);
  // A null map, e.g. when filling failed, means the draft is checked against no other automations.
  std::shared_ptr<const editor::ConfigMap> stored = automationConfigs(s, ctx);
  cancel();

  std::vector<editor::AutoShape> others;
  if (stored != nullptr) {
    for (const auto& [id, config] : *stored) {
      if (!leaveOut.empty() && id == leaveOut) continue;
      // Only an explicit false skips an automation; a missing or non-boolean "enabled" counts as
      // enabled.
      if (const base::Json* enabled = config.Find("enabled"); enabled != nullptr && enabled->is_bool() &&
                                                              !enabled->bool_value())
        continue;
      std::string name = aliasOf(config);
      // Warnings name another automation by its alias, or by its id when the alias is empty.
      others.push_back(editor::shapeOf(name.empty() ? id : name, config));
    }
  }
  const editor::AutoShape own = editor::shapeOf(aliasOf(*body.Config), *body.Config);
  // An entity counts as existing only when the store holds a state for it; with no store, none
  // exist.
  std::vector<editor::Warning> warnings = editor::checkShapes(own, others, [&s](const std::string& entity) {
    return s.store != nullptr && s.store->StateOf(entity).has_value();
  });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("warnings", warnings);
    jw.EndObject();
  });
}

}  // namespace

void routeCheck(Router& r, Server& s) {
  r.Handle("POST /api/v1/automations/check", guardedRoute(s, auth::kScopeAdmin, automationCheck));
}

}  // namespace tarvel::api
