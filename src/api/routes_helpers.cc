// Home Assistant's helpers: the list for everyone who may read, operating them for
// those who may control, and creating, changing and deleting stored helpers for the
// owner. Home Assistant's storage collections keep the helpers; the checks and the
// action table are haadmin/helpers.h, and a refused change sends nothing.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "haadmin/helpers.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Deadline for each Home Assistant command here, and also the shared budget for helperList's whole
// series of list calls.
constexpr auto kHelperLimit = std::chrono::seconds(15);
constexpr std::string_view kNoSuchHelper = "no such helper";
constexpr std::string_view kWrittenInYAML = "this helper is written in YAML: change it in Home Assistant";

struct ActionBody {
  std::string Action;
  // An absent "value" reaches HelperService as a null pointer.
  std::optional<base::Json> Value;
};
void jsonFields(base::JsonRecord& r, ActionBody& b) {
  r.Name("api.helperAction").Field("action", b.Action).Field("value", b.Value);
}

// Builds a command whose only field is the type: domain "d" with op "list" gives
// {"type":"d/list"}.
base::Json command(std::string_view domain, std::string_view op) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", std::string(domain) + "/" + std::string(op));
  return cmd;
}

void helperList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHelperLimit);
  // A domain whose list fails (or is not reached in time) has no stored ids: its helpers
  // are not editable.
  std::map<std::string, std::set<std::string>> stored;
  // The domains are listed one after another on the shared context; once it is done, the remaining
  // domains are skipped and their helpers show as not editable.
  for (std::string_view domain : haadmin::kHelperDomains) {
    if (ctx.Done()) break;
    base::Result<base::Json> got = haCommand(s, ctx, command(domain, "list"), kHelperLimit);
    if (got.ok()) stored[std::string(domain)] = haadmin::StoredIDs(*got);
  }
  cancel();
  std::vector<std::string> prefixes;
  // Each domain becomes a prefix with a dot, so only entity ids of the form "<domain>.<name>" are
  // returned.
  for (std::string_view d : haadmin::kHelperDomains) prefixes.push_back(std::string(d) + ".");
  std::vector<haadmin::Helper> list;
  if (s.store != nullptr) {
    for (const ha::State& st : s.store->StatesWithPrefix(prefixes)) {
      haadmin::Helper h;
      h.ID = st.entity_id;
      h.Domain = std::string(haadmin::HelperDomain(st.entity_id));
      const base::Json* friendly = st.attributes.Find("friendly_name");
      // An absent, non-string or empty friendly_name falls back to the entity id.
      h.Name = friendly != nullptr && friendly->is_string() && !friendly->string_value().empty()
                   ? friendly->string_value()
                   : st.entity_id;
      h.State = st.state;
      h.Attributes = haadmin::HelperAttributes(st.attributes);
      // Editable is assigned only when the entity has a registry entry, and it is true only when
      // the entry's unique id appears in its domain's stored list.
      if (std::optional<ha::Entity> reg = s.store->EntityReg(st.entity_id)) {
        auto ids = stored.find(h.Domain);
        h.Editable = ids != stored.end() && !reg->unique_id.empty() && ids->second.contains(reg->unique_id);
      }
      list.push_back(std::move(h));
    }
  }
  // Names compare byte-wise; stable_sort keeps the store's order among helpers with the same name.
  std::stable_sort(list.begin(), list.end(),
                   [](const haadmin::Helper& a, const haadmin::Helper& b) { return a.Name < b.Name; });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("helpers", list);
    jw.EndObject();
  });
}

// Reads the body into a map; on failure it writes a 400 itself, and false tells the caller to
// return.
bool readSettings(base::ResponseWriter& w, base::Request& req, std::map<std::string, base::Json>& body) {
  if (base::Status st = readBody(req, body); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  return true;
}

void helperCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::map<std::string, base::Json> body;
  if (!readSettings(w, req, body)) return;
  auto d = body.find("domain");
  std::string domain = d != body.end() && d->second.is_string() ? d->second.string_value() : "";
  // The domain is accepted only when HelperDomain maps an id made from it ("<domain>.x") back to
  // the same domain; anything else gets a 400 before Home Assistant is contacted.
  if (domain.empty() || haadmin::HelperDomain(domain + ".x") != domain)
    return writeError(w, 400, "bad_domain", "unknown kind of helper");
  // The third argument is true here and false in helperUpdate; a refusal is passed on with its own
  // code and message.
  base::Result<base::Json> settings = haadmin::HelperSettings(domain, body, true);
  if (!settings.ok()) return writeError(w, 400, settings.error().code(), settings.error().message());
  base::Json cmd = command(domain, "create");
  // The validated settings are copied into the command after "type".
  for (const base::JsonMember& m : settings->members()) cmd.Set(m.key, m.value);
  // Uses the request's own context; only the limit passed to haCommand bounds the call.
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kHelperLimit);
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("helper created", {{"domain", domain}, {"by", callerName(req)}});
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("created", true);
    jw.Key("helper");
    // Home Assistant's answer is returned as it came, under "helper".
    jw.Value(*got);
    jw.EndObject();
  });
}

struct Target {
  std::string domain;
  std::string uniqueID;
};
// The editable helper the path names, or an error reply already written.
std::optional<Target> helperTarget(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The path id is an entity id; its prefix must be a helper domain, or the reply is 404.
  const std::string id = req.PathValue("id");
  std::string_view domain = haadmin::HelperDomain(id);
  if (domain.empty()) {
    writeError(w, 404, "not_found", kNoSuchHelper);
    return std::nullopt;
  }
  std::optional<ha::Entity> reg;
  if (s.store != nullptr) reg = s.store->EntityReg(id);
  // A helper without a registry entry or unique id cannot be changed here, and the reply is 409.
  if (!reg || reg->unique_id.empty()) {
    writeError(w, 409, "not_editable", kWrittenInYAML);
    return std::nullopt;
  }
  return Target{std::string(domain), reg->unique_id};
}

// Checks run in this order: target, body, settings validation, then a fresh list. A refusal at any
// step sends nothing to Home Assistant.
void helperUpdate(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<Target> t = helperTarget(s, w, req);
  if (!t) return;
  std::map<std::string, base::Json> body;
  if (!readSettings(w, req, body)) return;
  base::Result<base::Json> settings = haadmin::HelperSettings(t->domain, body, false);
  if (!settings.ok()) return writeError(w, 400, settings.error().code(), settings.error().message());
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHelperLimit);
  // The stored list is fetched again because HelperUpdate needs the stored item, and the helper
  // may have left storage since it was listed.
  base::Result<base::Json> list = haCommand(s, ctx, command(t->domain, "list"), kHelperLimit);
  if (!list.ok()) {
    cancel();
    return backendErr(w, list.error());
  }
  const base::Json* stored = nullptr;
  // The loop does not stop at a match, so with duplicate ids the last one wins. stored points into
  // *list, which stays alive until HelperUpdate has used it.
  if (list->is_array())
    for (const base::Json& item : list->items())
      if (const base::Json* id = item.Find("id"); id != nullptr && id->is_string() && id->string_value() == t->uniqueID)
        stored = &item;
  if (stored == nullptr) {
    cancel();
    return writeError(w, 409, "not_editable", kWrittenInYAML);
  }
  base::Result<base::Json> got =
      haCommand(s, ctx, haadmin::HelperUpdate(t->domain, t->uniqueID, *stored, *settings), kHelperLimit);
  // Every return path after the context was made cancels it, including the two early error returns
  // above.
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("helper changed", {{"entity", req.PathValue("id")}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    jw.EndObject();
  });
}

void helperDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<Target> t = helperTarget(s, w, req);
  if (!t) return;
  base::Json cmd = command(t->domain, "delete");
  // The id key is the domain followed by "_id": domain "d" gives "d_id".
  cmd.Set(t->domain + "_id", t->uniqueID);
  // No stored-list check here: Home Assistant's answer decides, and a refusal is passed on through
  // backendErr.
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kHelperLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("helper deleted", {{"entity", req.PathValue("id")}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

void helperAction(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  std::string_view domain = haadmin::HelperDomain(id);
  // An unknown domain, a missing store or an entity with no state gives 404 before the body is
  // read or authorization is checked.
  if (domain.empty() || s.store == nullptr || !s.store->StateOf(id))
    return writeError(w, 404, "not_found", kNoSuchHelper);
  ActionBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  // Authorization is checked for this one entity and the requested action, before the action is
  // mapped to a service.
  if (std::optional<AuthzError> no = authorizeEntities(s, principal(req), {id}, body.Action)) return writeAuthz(w, *no);
  std::optional<haadmin::HelperCall> call =
      haadmin::HelperService(domain, body.Action, body.Value ? &*body.Value : nullptr);
  if (!call) return writeError(w, 400, "unsupported_action", "that does not work on this helper");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHelperLimit);
  base::Status st = s.callService(ctx, domain, call->service, {id}, call->data);
  cancel();
  if (!st.ok()) return backendErr(w, st.error());
  // 202 means Home Assistant accepted the service call; the helper's new state is not part of the
  // reply.
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("accepted", true);
    jw.EndObject();
  });
}

}  // namespace

void routeHelpers(Router& r, Server& s) {
  // Listing needs read scope, actions need control scope, and create, change and delete need admin
  // scope.
  r.Handle("GET /api/v1/helpers", guardedRoute(s, auth::kScopeRead, helperList));
  r.Handle("POST /api/v1/helpers", guardedRoute(s, auth::kScopeAdmin, helperCreate));
  r.Handle("PATCH /api/v1/helpers/{id}", guardedRoute(s, auth::kScopeAdmin, helperUpdate));
  r.Handle("DELETE /api/v1/helpers/{id}", guardedRoute(s, auth::kScopeAdmin, helperDelete));
  r.Handle("POST /api/v1/helpers/{id}/actions", guardedRoute(s, auth::kScopeControl, helperAction));
}

}  // namespace tarvel::api
