// The local fallback on a Tarvel Edge, the server's side: the sync settings in
// "sync.json", the rule of whether the home backup Home Assistant is on, the sync that
// pushes the fallback everything it needs to let the same people in and show the same
// home, and the owner's fallback and sync routes.
#include <chrono>
#include <sys/stat.h>

#include "api/edge.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/files.h"
#include "edge/hub.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using std::chrono::seconds;

// Kept in the setup store's directory.
constexpr const char kSyncFile[] = "sync.json";
constexpr std::string_view kNoFallbackEdge = "no Tarvel Edge with a local fallback is connected";

// Zero means never. For example, 1,500,000,000,250 ns gives 1500 s and 250 ns.
std::optional<base::Time> timeOf(std::int64_t ns) {
  if (ns == 0) return std::nullopt;
  return base::Time::Unix(ns / 1000000000, ns % 1000000000);
}

std::int64_t nowNs(const Server& s) {
  base::Time t = s.wallNow();
  return t.sec * 1000000000 + t.nsec;
}

void writeTimeOrNull(base::JsonWriter& jw, std::string_view key, const std::optional<base::Time>& t) {
  jw.Key(key);
  if (t)
    jw.Write(*t);
  else
    jw.Null();
}

// An empty mode counts as neither bundled nor external, so backupOn is false and fallbackPut
// refuses.
bool bundled(const Server& s) { return s.cfg.HAMode == "bundled"; }
// Any non-empty mode other than bundled, edge or supervisor counts as external.
bool external(const Server& s) {
  const std::string& m = s.cfg.HAMode;
  return !m.empty() && m != "bundled" && m != "edge" && m != "supervisor";
}

base::Status saveSyncSettings(const Server& s, SyncSettings settings) {
  base::JsonWriteOptions o;
  o.indent = 2;
  // TRY returns the encode error before anything is written.
  TRY(std::string text, base::ToJson(settings, o));
  return base::WriteFileDurable(base::JoinPath(s.Setup->Dir(), kSyncFile), text);
}

// The edge's backup status: its answer's data when it answers "edge.backup.status" with
// ok true within 4 s; none on any failure.
std::optional<base::Json> edgeBackup(Server& s, const base::Context& parent) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::milliseconds(4000));
  base::Result<std::string> got = s.Edge->Request(ctx, "edge.backup.status", "");
  cancel();
  if (!got.ok()) return std::nullopt;
  base::Result<base::Json> j = base::ParseJson(*got);
  // The reply must carry ok true and an object "data"; anything else counts as no answer.
  if (!j.ok() || !(*j)["ok"].bool_value() || !(*j)["data"].is_object()) return std::nullopt;
  return (*j)["data"];
}

// Only a reported haLite with a string state can fail. No answer, or no haLite object, counts as
// healthy; a non-string state is unhealthy; only "ready" and "running" pass. For example,
// "starting" gives stage "fallback".
bool backupHealthy(const std::optional<base::Json>& backup) {
  if (!backup) return true;
  const base::Json& lite = (*backup)["haLite"];
  if (!lite.is_object()) return true;
  const base::Json& state = lite["state"];
  if (!state.is_string()) return false;
  return state.string_value() == "ready" || state.string_value() == "running";
}

// Reports the mode, the backup switch, sync times, the edge's status and backup, and a stage. The
// stage is "none" without a connected edge, "edge" without local fallback, "full" when the edge
// runs backup HA, backup is on and healthy, and "fallback" otherwise.
void fallbackStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  const bool on = backupOn(s);
  std::optional<edge::Status> st;
  std::optional<base::Json> backup;
  if (s.Edge) {
    st = s.Edge->Status();
    // The edge is asked for backup status only when it is connected and reports backup HA.
    if (st->Connected && st->BackupHA) backup = edgeBackup(s, req.ctx);
  }
  std::string stage = "none";
  if (st && st->Connected) {
    if (!st->LocalFallback)
      stage = "edge";
    else if (st->BackupHA && on && backupHealthy(backup))
      stage = "full";
    else
      stage = "fallback";
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("mode", s.cfg.HAMode);
    jw.Field("canBackup", !s.cfg.PluginsURL.empty() && (bundled(s) || external(s)));
    jw.Field("backupOn", on);
    writeTimeOrNull(jw, "lastSync", lastSync(s));
    // Unlike lastSync, which is written as null, this is left out when no fetch happened.
    if (std::optional<base::Time> fetched = lastBackupFetch(s)) jw.Field("lastBackupFetch", *fetched);
    if (st) {
      jw.Key("edge");
      jw.BeginObject();
      jw.Field("connected", st->Connected).Field("name", st->Name).Field("version", st->Version);
      jw.Field("localFallback", st->LocalFallback).Field("backupHA", st->BackupHA);
      jw.Field("connectedAt", st->ConnectedAt).Field("localAddresses", st->LocalAddresses);
      jw.EndObject();
    }
    if (backup) {
      jw.Key("backup");
      base::WriteJsonGeneric(*backup, jw);
    }
    jw.Field("stage", stage);
    jw.EndObject();
  });
}

// Readable with read scope. Addresses are given only for a connected edge with local fallback, and
// serverId only when pairing exists.
void fallbackWhere(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<std::string> local;
  if (s.Edge) {
    edge::Status st = s.Edge->Status();
    if (st.Connected && st.LocalFallback) local = st.LocalAddresses;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("local", local);
    if (s.Pairing) jw.Field("serverId", s.Pairing->ServerInfo().ID);
    jw.EndObject();
  });
}

struct FallbackBody {
  bool BackupHA = false;
};
void jsonFields(base::JsonRecord& r, FallbackBody& b) { r.Name("api.fallbackBody").Field("backupHA", b.BackupHA); }

// Sets the home backup switch. In bundled mode it goes to HomeBackup, and also to the setup state
// when setup is enabled; in external mode it goes to MirrorHA. It marks the choice as decided,
// saves, starts an edge sync, and answers with backupOn recomputed. When setup is not enabled, a
// BackupHomeAssistant already true in its state keeps backupOn true after turning off.
void fallbackPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  FallbackBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (!s.Setup) {
    writeError(w, 409, "unsupported", "set on the server");
    return;
  }
  if (!bundled(s) && !external(s)) {
    writeError(w, 409, "unsupported", "Home Assistant runs at home here (edge mode): it needs no backup");
    return;
  }
  if (bundled(s) && s.Setup->Enabled()) {
    base::Status st = s.Setup->Update([&](setup::State& state) { state.BackupHomeAssistant = body.BackupHA; });
    if (!st.ok()) {
      writeError(w, 500, "internal", st.error().message());
      return;
    }
  }
  SyncSettings settings = syncSettings(s);
  settings.BackupDecided = true;
  if (bundled(s))
    settings.HomeBackup = body.BackupHA;
  else
    settings.MirrorHA = body.BackupHA;
  if (base::Status st = saveSyncSettings(s, settings); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.startEdgeSync();
  s.log.Info("home backup Home Assistant", {{"on", body.BackupHA}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("backupOn", backupOn(s));
    jw.EndObject();
  });
}

void syncStatus(Server& s, base::ResponseWriter& w, base::Request&) {
  const SyncSettings settings = syncSettings(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    writeTimeOrNull(jw, "lastSync", lastSync(s));
    jw.Field("every", "10m");
    if (s.Edge) {
      edge::Status st = s.Edge->Status();
      jw.Key("edge");
      jw.BeginObject();
      jw.Field("connected", st.Connected).Field("name", st.Name).Field("localFallback", st.LocalFallback);
      jw.Field("version", st.Version);
      jw.EndObject();
    }
    jw.EndObject();
  });
}

void syncSettingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!s.Setup) {
    writeError(w, 409, "unsupported", "set on the server");
    return;
  }
  // A fresh record: whatever the body leaves out is false, the mirror included.
  SyncSettings settings;
  // The body is parsed into this record, and the whole record replaces sync.json.
  settings.MirrorHA = false;
  if (base::Status st = readBodyN(req, settings, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (base::Status st = saveSyncSettings(s, settings); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  s.startEdgeSync();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.EndObject();
  });
}

// Refuses with 409 unless a connected edge has local fallback; runs SyncEdge when one is set and
// answers with the stored lastSync, null when never.
void syncNow(Server& s, base::ResponseWriter& w, base::Request&) {
  edge::Status st = s.Edge ? s.Edge->Status() : edge::Status{};
  if (!s.Edge || !st.Connected || !st.LocalFallback) {
    writeError(w, 409, "no_edge", kNoFallbackEdge);
    return;
  }
  if (s.SyncEdge) s.SyncEdge();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeTimeOrNull(jw, "lastSync", lastSync(s));
    jw.EndObject();
  });
}

// The members only a hub with a setup store syncs: the three files that are valid JSON,
// the automations that are on and, where the edge mirrors Home Assistant, its token.
void syncData(Server& s, base::JsonWriter& jw) {
  // Without a setup store nothing is added, not even automationsOn.
  if (!s.Setup) return;
  static constexpr std::pair<const char*, const char*> kFiles[] = {
      {"members.json", "members"}, {"dashboards.json", "dashboards"},
      {"suggestions_dismissed.json", "suggestionsDismissed"}};
  for (const auto& file : kFiles) {
    base::Result<std::string> text = base::ReadFile(base::JoinPath(s.Setup->Dir(), file.first));
    // A file that is missing or not valid JSON is skipped whole; a valid one is copied verbatim.
    if (!text.ok() || !base::ParseJson(*text).ok()) continue;
    jw.Key(file.second);
    jw.Raw(*text);
  }
  // Without a store the list is empty.
  jw.Field("automationsOn", s.store ? s.store->EnabledAutomationEntities() : std::vector<std::string>{});
  // The token is sent only when mirroring is on, a token source exists, the mode is not edge, and
  // the token is non-empty.
  if (syncSettings(s).MirrorHA && s.HAToken && s.cfg.HAMode != "edge") {
    base::Result<std::string> token = s.HAToken();
    if (token.ok() && !token->empty()) jw.Field("haToken", *token);
  }
}

}  // namespace

// mirrorHA is always written; homeBackup and backupDecided are left out when false.
void jsonFields(base::JsonRecord& r, SyncSettings& s) {
  r.Name("api.SyncSettings")
      .Field("mirrorHA", s.MirrorHA)
      .Field("homeBackup", s.HomeBackup, base::kJsonOmitEmpty)
      .Field("backupDecided", s.BackupDecided, base::kJsonOmitEmpty);
}

// Without a setup store, with no file, or when decoding fails, the defaults (or what decoded
// before the error) are returned; errors are not reported.
SyncSettings syncSettings(const Server& s) {
  SyncSettings out;
  if (!s.Setup) return out;
  base::Result<std::string> text = base::ReadFile(base::JoinPath(s.Setup->Dir(), kSyncFile));
  if (text.ok()) (void)base::DecodeJson(*text, out);
  return out;
}

// In bundled mode either the setup state's flag or HomeBackup turns backup on; in external mode
// only MirrorHA does; every other mode is off.
bool backupOn(const Server& s) {
  if (bundled(s)) return s.Setup && (s.Setup->State().BackupHomeAssistant || syncSettings(s).HomeBackup);
  if (external(s)) return syncSettings(s).MirrorHA;
  return false;
}

// The stored nanosecond counters are atomics, with zero read as never.
std::optional<base::Time> lastSync(const Server& s) { return timeOf(s.lastSyncNs.load()); }
std::optional<base::Time> lastBackupFetch(const Server& s) { return timeOf(s.lastBackupFetchNs.load()); }
void noteBackupFetch(Server& s) { s.lastBackupFetchNs.store(nowNs(s)); }

// Sends the edge one {"type":"sync","data":{...}} message with pairing, admin user and password
// hash, home name, server version and syncData's members. Without an edge, or without local
// fallback, it returns silently.
void syncEdge(Server& s) {
  if (!s.Edge) return;
  if (!s.Edge->Status().LocalFallback) return;
  std::string hash;
  if (s.auth) {
    base::Result<std::string> h = s.auth->AdminHash();
    if (h.ok())
      hash = *h;
    else
      s.log.Warn("local fallback sync without admin password", {{"err", h.error()}});
  }
  std::string home;
  if (s.store) {
    base::Result<store::Home> h = s.store->Home();
    if (h.ok()) home = h->Name;
  }
  // The context comes from Background, not from any request, with its own 15 s limit.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), seconds(15));
  std::optional<std::string> pairing = s.Pairing ? s.Pairing->ExportJSON() : std::nullopt;
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Field("type", "sync");
  jw.Key("data");
  jw.BeginObject();
  if (pairing) {
    jw.Key("pairing");
    jw.Raw(*pairing);
  }
  jw.Field("adminUser", s.auth ? s.auth->AdminUser() : std::string());
  jw.Field("adminPasswordHash", hash).Field("homeName", home).Field("serverVersion", s.cfg.Version);
  syncData(s, jw);
  jw.EndObject();
  jw.EndObject();
  base::Result<std::string> msg = jw.Finish();
  // An encode error skips the send and is logged like a failed send.
  base::Status sent = msg.ok() ? s.Edge->Send(ctx, *msg) : base::Status(msg.error());
  cancel();
  if (!sent.ok()) {
    s.log.Warn("local fallback sync failed", {{"err", sent.error()}});
    return;
  }
  // lastSync moves only after a successful send.
  s.lastSyncNs.store(nowNs(s));
  const std::size_t clients = s.Pairing ? s.Pairing->Clients().size() : 0;
  s.log.Info("local fallback synced", {{"clients", static_cast<std::int64_t>(clients)}});
}

void routeFallback(Router& r, Server& s) {
  // Status and the backup switch need admin scope; the fallback addresses need only read scope.
  r.Handle("GET /api/v1/fallback", guardedRoute(s, auth::kScopeAdmin, fallbackStatus));
  r.Handle("PUT /api/v1/fallback", guardedRoute(s, auth::kScopeAdmin, fallbackPut));
  r.Handle("GET /api/v1/fallback/where", guardedRoute(s, auth::kScopeRead, fallbackWhere));
}

void routeSync(Router& r, Server& s) {
  // Every sync route needs admin scope.
  r.Handle("GET /api/v1/sync", guardedRoute(s, auth::kScopeAdmin, syncStatus));
  r.Handle("PUT /api/v1/sync", guardedRoute(s, auth::kScopeAdmin, syncSettingsPut));
  r.Handle("POST /api/v1/sync/now", guardedRoute(s, auth::kScopeAdmin, syncNow));
}

}  // namespace tarvel::api
