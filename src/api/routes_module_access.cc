// The last steps of two components and the sign-in details of others, all for the
// administrator and only on a home installation:
//   GET /api/v1/modules/nas/access       the NAS storage account (user, password, share)
//   POST /api/v1/modules/nas/connect     this computer's NAS added to the storage plugin
//                                        as an SMB storage, its share the backup target
//   POST /api/v1/modules/openwrt/connect the OpenWrt machine's address and password handed
//                                        to the OpenWrt plugin, which is then started
//   GET /api/v1/modules/{id}/access      the sign-in details of a catalog component
//                                        whose entry has access
// The host agent writes what these read into the apply directory; nothing here writes
// there. The NAS and router passwords go only to the plugins signed as Tarvel's own.
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/store_bridge.h"
#include "api/store_internal.h"
#include "base/files.h"
#include "base/text.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// Every handler reads a JSON file from the apply directory through applyFilePath, capped at 1 MiB,
// and treats a missing or undecodable file as not ready yet. The two connect routes hand a secret
// to a plugin only after finding its tier OFFICIAL. The NAS account travels over a plugin session
// as a storage.add command followed by storage.shares.select. The OpenWrt password is stored as
// the plugin's secret, the address and user become its settings, and the plugin is then started.
// The access routes show a file's contents and log who asked.
constexpr char kStoragePlugin[] = "com.tarvel.storage";
constexpr char kOpenWrtPlugin[] = "com.tarvel.openwrt";
constexpr char kOfficialTier[] = "OFFICIAL";
constexpr std::size_t kHostFileMax = 1 << 20;
// kConnectLimit bounds the two NAS commands together, and kAddWait and kSelectWait are passed with
// each command.
constexpr std::chrono::seconds kConnectLimit{120};
constexpr std::chrono::seconds kAddWait{100};
constexpr std::chrono::seconds kSelectWait{60};

// A decimal integer, or 0 when text is not one.
std::int64_t decimal(std::string_view text) {
  // from_chars must consume all of text: "445" gives 445, while "445x", "", "+445" or an
  // out-of-range number give 0.
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  return ec == std::errc() && at == end ? v : 0;
}

// A host file read and parsed; none when it is missing, unreadable or not JSON.
std::optional<base::Json> hostFile(Server& s, const std::string& name) {
  base::Result<std::string> bytes = base::ReadFileLimited(applyFilePath(s, name), kHostFileMax);
  if (!bytes.ok()) return std::nullopt;
  base::Result<base::Json> j = base::ParseJson(*bytes);
  if (!j.ok()) return std::nullopt;
  return std::move(*j);
}

struct NasAccount {
  std::string User;
  std::string Password;
  std::string Share;
};
void jsonFields(base::JsonRecord& r, NasAccount& a) {
  r.Name("api.nasAccount").Field("user", a.User).Field("password", a.Password).Field("share", a.Share);
}

// The NAS account once it is ready: the file decodes and names a user.
std::optional<NasAccount> nasAccount(Server& s) {
  base::Result<std::string> bytes = base::ReadFileLimited(applyFilePath(s, "nas.json"), kHostFileMax);
  NasAccount a;
  // Only a user is required; the password and share may be empty.
  if (!bytes.ok() || !base::DecodeJson(*bytes, a).ok() || a.User.empty()) return std::nullopt;
  return a;
}

// The OpenWrt machine once it has started: members matched without regard to case.
struct OpenWrtConnection {
  std::string Address, User, Password, Mode, Version;
};
std::optional<OpenWrtConnection> openWrtConnection(Server& s) {
  std::optional<base::Json> j = hostFile(s, "openwrt/connection.json");
  if (!j || !j->is_object()) return std::nullopt;
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const base::Json* found = nullptr;
    for (const base::JsonMember& m : j->members())
      if (base::ToLower(m.key) == key) found = &m.value;  // the last match wins
    // A missing or null member reads as "", while a member of any other non-string type makes the
    // whole file unusable.
    if (found == nullptr || found->is_null()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->string_value();
  };
  std::optional<std::string> address = member("address"), user = member("user"), password = member("password"),
                             mode = member("mode"), version = member("version");
  // The address and password must be non-empty; user, mode and version may be empty.
  if (!address || !user || !password || !mode || !version || address->empty() || password->empty())
    return std::nullopt;
  return OpenWrtConnection{*address, *user, *password, *mode, *version};
}

void modulesNASAccess(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!componentsHere(s)) {
    writeError(w, 409, "local_edition_only", "local edition only");
    return;
  }
  std::optional<NasAccount> a = nasAccount(s);
  if (!a) {
    writeError(w, 404, "not_installed", "NAS storage is not installed");
    return;
  }
  // Every showing of the password is logged with the caller's name.
  s.log.Info("NAS access shown", {{"by", callerName(req)}});
  writeJSON(w, 200, *a);
}

void modulesNASConnect(Server& s, base::ResponseWriter& w, base::Request& req) {
  // This route checks that the NAS module is installed rather than calling componentsHere.
  if (!moduleInstalled(s, "nas")) {
    writeError(w, 409, "not_installed", "NAS storage is not installed on this computer");
    return;
  }
  std::optional<NasAccount> a = nasAccount(s);
  if (!a) {
    writeError(w, 409, "no_account", "the NAS account is not ready yet");
    return;
  }
  // With no plugin manager the session is null and handled like a missing plugin.
  plugins::SessionPtr session = s.Plugins ? s.Plugins->Session(kStoragePlugin) : nullptr;
  if (session == nullptr) {
    writeError(w, 409, "plugin_needed", "install Tarvel Storage from the plugin store first");
    return;
  }
  // The tier is checked before anything holding the password is built or sent.
  if (session->Tier() != kOfficialTier) {
    writeError(w, 409, "not_official", "the NAS password goes only to Tarvel's own Tarvel Storage plugin");
    return;
  }
  const std::string by = callerName(req);
  const std::string host = moduleURL("TARVEL_NAS_HOST", containerHostAlias(s));
  // The port runs through decimal, so a value that is not a whole decimal becomes 0.
  const std::int64_t port = decimal(moduleURL("TARVEL_NAS_PORT", "445"));

  base::Json args = base::Json::Object();
  args.Set("provider", "smb");
  args.Set("name", "Tarvel NAS (this computer)");
  args.Set("host", host);
  args.Set("port", port);
  args.Set("username", a->User);
  args.Set("secret", a->Password);
  base::Json add = base::Json::Object();
  add.Set("command", "storage.add");
  add.Set("by", by);
  add.Set("args", std::move(args));

  // release is called on every return path after this point.
  auto [ctx, release] = base::Context::WithTimeout(req.ctx, kConnectLimit);
  base::Result<base::Json> got = storeAskPlugin(s, ctx, session, "command", std::move(add), kAddWait);
  if (!got.ok()) {
    release();
    writeError(w, 502, "failed", got.error().message());
    return;
  }
  const base::Json* id = got->Find("id");
  // Success needs an object answer with ok true and an id that is a string, null or absent;
  // anything else answers 409 with the plugin's whole result.
  const bool added = got->is_object() && (*got)["ok"].bool_value() && (id == nullptr || id->is_null() || id->is_string());
  if (!added) {
    release();
    writeJSONWith(w, 409, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("error", "test_failed").Field("result", *got);
      jw.EndObject();
    });
    return;
  }
  const std::string storage = (*got)["id"].string_value();

  base::Json share = base::Json::Object();
  // The account's share, or "Tarvel" when it has none, is offered as the backup target in the
  // Backups class.
  share.Set("name", a->Share.empty() ? std::string("Tarvel") : a->Share);
  share.Set("class", "Backups");
  share.Set("backup", true);
  base::Json shares = base::Json::Array();
  shares.Push(std::move(share));
  base::Json selectArgs = base::Json::Object();
  selectArgs.Set("id", storage);
  selectArgs.Set("shares", std::move(shares));
  base::Json select = base::Json::Object();
  select.Set("command", "storage.shares.select");
  select.Set("by", by);
  select.Set("args", std::move(selectArgs));
  (void)storeAskPlugin(s, ctx, session, "command", std::move(select), kSelectWait);
  release();

  s.log.Info("NAS storage connected to Tarvel Storage", {{"by", by}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true).Field("id", storage).Field("open", "#/plugin/com.tarvel.storage");
    jw.EndObject();
  });
}

void modulesOpenWrtConnect(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleInstalled(s, "openwrt")) {
    writeError(w, 409, "not_installed", "the OpenWrt component is not installed on this computer");
    return;
  }
  std::optional<OpenWrtConnection> c = openWrtConnection(s);
  if (!c) {
    writeError(w, 409, "not_ready", "OpenWrt is still starting for the first time (it takes a few minutes)");
    return;
  }
  std::optional<plugins::Installed> rec = s.Plugins ? s.Plugins->Get(kOpenWrtPlugin) : std::nullopt;
  if (!rec) {
    writeError(w, 409, "plugin_needed", "install Tarvel Network — OpenWrt from the plugin store first");
    return;
  }
  if (rec->Tier != kOfficialTier) {
    writeError(w, 409, "not_official", "the router's password goes only to Tarvel's own OpenWrt plugin");
    return;
  }
  const std::string by = callerName(req);
  // The password is stored first, and a failure here stops before any setting changes.
  if (base::Status st = storeSetSecret(s, kOpenWrtPlugin, "password", c->Password); !st.ok()) {
    s.log.Warn("OpenWrt password not stored", {{"err", st.error().message()}});
    writeError(w, 500, "save_failed", "could not store the password");
    return;
  }
  // A failed mark only logs a warning and the connection goes on.
  if (base::Status st = s.Plugins->MarkSecret(kOpenWrtPlugin, "password", true); !st.ok())
    s.log.Warn("OpenWrt password not marked as set", {{"err", st.error().message()}});
  const std::map<std::string, base::Json> settings = {
      {"host", c->Address}, {"username", c->User.empty() ? std::string("root") : c->User}, {"https", false}};
  if (plugins::OpStatus st = s.Plugins->SetSettings(kOpenWrtPlugin, settings); !st.ok()) {
    writeInstallError(w, st);
    return;
  }
  // The record is fetched again so the start decision uses its state after SetSettings.
  rec = s.Plugins->Get(kOpenWrtPlugin);
  // Only an enabled plugin that is not already RUNNING or DEGRADED is started, and a failed start
  // is logged while the reply is still 200.
  if (rec && rec->Enabled && rec->State != "RUNNING" && rec->State != "DEGRADED")
    if (plugins::OpStatus st = s.Plugins->Start(req.ctx, kOpenWrtPlugin); !st.ok())
      s.log.Warn("OpenWrt plugin did not start after connecting", {{"err", st.Text()}});
  s.log.Info("OpenWrt component connected to the OpenWrt plugin", {{"mode", c->Mode}, {"by", by}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true).Field("mode", c->Mode).Field("version", c->Version).Field("open", "#/network");
    jw.EndObject();
  });
}

struct AccessItem {
  std::string En, Zh, Value;
};
void jsonFields(base::JsonRecord& r, AccessItem& i) {
  r.Name("api.accessItem").Field("en", i.En).Field("zh", i.Zh).Field("value", i.Value);
}
struct AccessFile {
  std::vector<AccessItem> Items;
};
void jsonFields(base::JsonRecord& r, AccessFile& f) { r.Name("api.accessFile").Field("items", f.Items); }

void modulesAccess(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  const modules::Module* m = modules::Default().Find(id);
  // An unknown id, a catalog entry without Access and an installation that is not a home one all
  // answer the same 404.
  if (m == nullptr || !m->Access || !componentsHere(s)) {
    writeError(w, 404, "not_found", "no sign-in details for this component");
    return;
  }
  // The id is turned into a file name only after the catalog lookup found it: an id "x" reads
  // "x.access.json".
  base::Result<std::string> bytes = base::ReadFileLimited(applyFilePath(s, id + ".access.json"), kHostFileMax);
  AccessFile file;
  // A file with no items is treated as not installed.
  if (!bytes.ok() || !base::DecodeJson(*bytes, file).ok() || file.Items.empty()) {
    writeError(w, 404, "not_installed", "not installed yet");
    return;
  }
  s.log.Info("component access shown", {{"component", id}, {"by", callerName(req)}});
  writeJSON(w, 200, file);
}

}  // namespace

void routeModuleAccess(Router& r, Server& s) {
  // All four routes need admin scope.
  r.Handle("GET /api/v1/modules/nas/access", guardedRoute(s, auth::kScopeAdmin, modulesNASAccess));
  r.Handle("POST /api/v1/modules/nas/connect", guardedRoute(s, auth::kScopeAdmin, modulesNASConnect));
  r.Handle("POST /api/v1/modules/openwrt/connect", guardedRoute(s, auth::kScopeAdmin, modulesOpenWrtConnect));
  r.Handle("GET /api/v1/modules/{id}/access", guardedRoute(s, auth::kScopeAdmin, modulesAccess));
}

}  // namespace tarvel::api
