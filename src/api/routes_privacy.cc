// The privacy routes, all for the administrator: GET /api/v1/privacy lists every item of
// the inventory with its size, GET /api/v1/privacy/export streams the owner's data as a
// zip archive, POST /api/v1/privacy/forget forgets one kind of personal data. The
// inventory, the walks and the archive are guardian/privacy.h; forgetting on this hub is
// api/privacy.h.
#include <string>

#include "api/guard.h"
#include "api/pluginapi/plugin_attention.h"
#include "api/pluginapi/plugin_host.h"
#include "api/privacy.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "guardian/incidents.h"
#include "plugins/manager.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr const char* kPluginData = "plugins/data";

// One row of the privacy page: the entry's four keys, then "exists", "bytes",
// "exported", "forgettable" and "whatZh" (left out when empty).
struct PrivacyRow {
  guardian::DataItem Item;
  bool Exists = false;
  std::int64_t Bytes = 0;
  bool Exported = false;
  bool Forgettable = false;
  std::string WhatZh;
};
void jsonFields(base::JsonRecord& r, PrivacyRow& row) {
  r.Name("api.privacyRow")
      .Field("path", row.Item.Path)
      .Field("class", row.Item.Class)
      .Field("dir", row.Item.Dir, base::kJsonOmitEmpty)
      .Field("what", row.Item.What)
      .Field("exists", row.Exists)
      .Field("bytes", row.Bytes)
      .Field("exported", row.Exported)
      .Field("forgettable", row.Forgettable)
      .Field("whatZh", row.WhatZh, base::kJsonOmitEmpty);
}

void privacyGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<PrivacyRow> rows;
  for (const guardian::DataItem& item : guardian::dataInventory()) {
    guardian::PathSize size = guardian::pathSize(s.setupDir, item);
    rows.push_back({item, size.Exists, size.Bytes, guardian::exportedClass(item.Class),
                    guardian::privacyForgettable(item.Path), std::string(guardian::privacyItemName(item.Path))});
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("items", rows);
    jw.Key("retention");
    jw.BeginObject();
    jw.Field("events", "Roda Zadov events: 30 days");
    jw.Field("intel", "episodes: 90 days; environment history: 30 days; daily rollups: 2 years");
    jw.Field("incidents", "until deleted");
    jw.Field("ai_audit", "the last 200 entries");
    jw.EndObject();
    jw.Field("note", "everything stays on this Tarvel; secrets and device credentials are never exported");
    jw.EndObject();
  });
}

// Today on the hub's clock as YYYYMMDD, in the home's time zone.
std::string exportDate(const Server& s, const base::Time& now) {
  base::TimeZone zone = s.store ? s.store->TimeZone() : base::TimeZone::UTC();
  base::Time::Civil c = zone.In(now).ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year, c.month, c.day);
  return buf;
}

void privacyExport(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (s.setupDir.empty()) {
    writeError(w, 503, "unavailable", "no data directory");
    return;
  }
  base::Time now = s.wallNow();
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition", "attachment; filename=\"tarvel-data-" + exportDate(s, now) + ".zip\"");
  w.WriteHeader(200);
  guardian::ExportResult r =
      guardian::writeDataExport(s.setupDir, now, [&w](std::string_view bytes) { return w.Write(bytes); });
  // Once the headers are out a failure can only end the reply, so the client cannot
  // take a cut archive for a whole one.
  if (r.Status.ok())
    (void)w.Flush();
  else
    w.Abort();
  const auth::Principal* p = principal(req);
  s.log.Info("personal data exported", {{"by", p ? p->Name : ""}, {"bytes", r.FileBytes}});
}

struct ForgetBody {
  std::string Path;
  bool Confirm = false;
};
void jsonFields(base::JsonRecord& r, ForgetBody& b) {
  r.Name("api.privacyForgetBody").Field("path", b.Path).Field("confirm", b.Confirm);
}

void privacyForget(Server& s, base::ResponseWriter& w, base::Request& req) {
  ForgetBody body;
  if (!readBodyN(req, body, kBodyLimit).ok() || !body.Confirm) {
    writeError(w, 400, "bad_request", "body needs path and confirm=true");
    return;
  }
  const guardian::DataItem* item = guardian::inventoryItem(body.Path);
  if (item == nullptr || !guardian::privacyForgettable(body.Path)) {
    writeError(w, 400, "not_forgettable", "this kind of data cannot be forgotten on its own");
    return;
  }
  bool removed = forgetItem(s, *item);
  const auth::Principal* p = principal(req);
  s.log.Info("personal data forgotten", {{"kind", body.Path}, {"by", p ? p->Name : ""}, {"removed", removed}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("path", body.Path);
    jw.Field("forgotten", removed);
    jw.EndObject();
  });
}

}  // namespace

bool forgetItem(Server& s, const guardian::DataItem& item) {
  if (guardian::ForgetHook hook = s.forgetHooks.Get(item.Path)) return hook();
  if (item.Path == "intel") return guardian::forgetIntelFiles(s.setupDir);
  if (item.Path == guardian::kIncidentsFile) return guardian::forgetIncidents(s.setupDir);
  return guardian::removeItemFiles(s.setupDir, item);
}

bool itemHeld(Server& s, const guardian::DataItem& item) {
  if (guardian::HeldHook held = s.forgetHooks.Held(item.Path)) return held();
  return guardian::holdsData(s.setupDir, item);
}

guardian::ForgetHook pluginDataForgetter(Server& s, base::Context ctx) {
  return [&s, ctx] {
    std::shared_ptr<plugins::Manager> m = s.Plugins;
    if (!m) return false;
    std::vector<plugins::Installed> installed = m->List();
    for (const plugins::Installed& rec : installed) m->Stop(rec.ID);
    bool removed = true;
    if (!s.setupDir.empty() && base::Exists(base::JoinPath(s.setupDir, kPluginData)))
      removed = guardian::removeItemFiles(s.setupDir, *guardian::inventoryItem(kPluginData));
    // The attention items the plugins keep go with their data.
    {
      std::lock_guard<std::mutex> lock(s.pluginHost->mu);
      s.pluginHost->attention.clear();
    }
    savePluginAttention(s);
    for (const plugins::Installed& rec : m->List())
      if (rec.Enabled) (void)m->Start(ctx, rec.ID);
    return removed;
  };
}

void routePrivacy(Router& r, Server& s) {
  r.Handle("GET /api/v1/privacy", guardedRoute(s, auth::kScopeAdmin, privacyGet));
  r.Handle("GET /api/v1/privacy/export", guardedRoute(s, auth::kScopeAdmin, privacyExport));
  r.Handle("POST /api/v1/privacy/forget", guardedRoute(s, auth::kScopeAdmin, privacyForget));
}

}  // namespace tarvel::api
