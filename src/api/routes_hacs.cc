// HACS and Home Assistant's sidebar panels, for the administrator: the repository list
// with search, filters, order and pages of 60, one repository's details, download,
// removal, custom repositories, whether HACS is ready, and the panels that are not
// Home Assistant's own. HACS answers every command inside Home Assistant; the list
// cache and the shaping are haadmin/hacs.h.
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <map>
#include <string>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "haadmin/json_read.h"
#include "haadmin/hacs.h"

namespace tarvel::api {

namespace {

using haadmin::Member;
using haadmin::TextOf;

// Byte limit handed to readBodyN for both bodies here. In hacsDownload any read failure falls back
// to an empty body; in hacsAddCustom it is answered with 400.
constexpr std::size_t kHACSBodyLimit = 65536;
// Repositories per page of hacsList: with 130 kept and offset 120, the page holds the last 10.
constexpr std::size_t kPageSize = 60;
// Each limit bounds one handler's calls to Home Assistant through a context derived from the
// request's, so the request's own end also ends the wait. Downloads get the longest limit.
constexpr auto kListLimit = std::chrono::seconds(60);
constexpr auto kDownloadLimit = std::chrono::seconds(300);
constexpr auto kChangeLimit = std::chrono::seconds(120);
constexpr auto kInfoLimit = std::chrono::seconds(45);
constexpr auto kStatusLimit = std::chrono::seconds(20);
constexpr auto kPanelsLimit = std::chrono::seconds(15);

// Optional body of a download. An empty Version leaves the version member out of the command.
struct DownloadBody {
  std::string Version;
};
void jsonFields(base::JsonRecord& r, DownloadBody& b) { r.Name("api.hacsDownload").Field("version", b.Version); }

// Both fields are checked after reading: Repository through HACSCustomRepository, Category through
// HACSCategoryOK.
struct CustomBody {
  std::string Repository;
  std::string Category;
};
void jsonFields(base::JsonRecord& r, CustomBody& b) {
  r.Name("api.hacsCustom").Field("repository", b.Repository).Field("category", b.Category);
}


// The repository cache shared by every handler here. Download, remove and add call Forget on it,
// so the next list asks HACS again.
haadmin::HACSCache& hacs(Server& s) { return s.haAdmin->hacs(); }

// The command of type with the members given.
base::Json command(std::string_view type, std::initializer_list<std::pair<std::string_view, base::Json>> members) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  for (const auto& [key, value] : members) cmd.Set(key, value);
  return cmd;
}

// One command over the Home Assistant connection through haCommandFn, under a context the caller
// keeps. hacsDownload uses it to run two steps within one limit.
base::Result<base::Json> send(Server& s, const base::Context& ctx, base::Json cmd) {
  return haCommandFn(s)(ctx, std::move(cmd));
}

// Sends cmd within limit; a failure is answered through backendErr and gives none.
std::optional<base::Json> ask(Server& s, base::ResponseWriter& w, base::Request& req, std::chrono::seconds limit,
                              base::Json cmd) {
  // cancel is called as soon as the answer is in, before any reply is written.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, limit);
  base::Result<base::Json> got = send(s, ctx, std::move(cmd));
  cancel();
  if (got.ok()) return std::move(*got);
  backendErr(w, got.error());
  return std::nullopt;
}

// Checks a path id with HACSIDOK before it goes into any command. On failure the 400 is already
// written, so callers just return.
bool repoID(base::ResponseWriter& w, const std::string& id) {
  if (haadmin::HACSIDOK(id)) return true;
  writeError(w, 400, "bad_request", "bad repository id");
  return false;
}

// A query value read as a decimal integer; 0 when missing or unreadable.
long long decimal(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Trailing text fails the read: "20" gives 20, while "20x" or an out-of-range value that sets
  // errno gives 0.
  if (errno != 0 || end == nullptr || *end != '\0') return 0;
  return v;
}

// Answers 200 with {key: true}, for example {"removed": true} from hacsRemove.
void writeOK(base::ResponseWriter& w, std::string_view key) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field(key, true);
    jw.EndObject();
  });
}

// Reads the cached list (refresh=1 forces a fresh read), filters and orders it with HACSFilter,
// then cuts one page. total is the count after filtering, while counts, installed and updates come
// from the whole list, so they do not change with the filter.
void hacsList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kListLimit);
  base::Result<std::vector<haadmin::HACSRepo>> all = hacs(s).Repos(ctx, haCommandFn(s), req.Query("refresh") == "1");
  cancel();
  // Any failure of the list read, the timeout included, is answered 502 as HACS being unavailable
  // rather than through backendErr.
  if (!all.ok()) {
    writeError(w, 502, "hacs_unavailable",
               "HACS is not installed or not ready in Home Assistant: " + all.error().message());
    return;
  }
  std::vector<haadmin::HACSRepo> kept =
      haadmin::HACSFilter(*all, req.Query("category"), req.Query("q"), req.Query("show"), req.Query("sort"));
  long long offset = decimal(req.Query("offset"));
  // An offset below 0 or past the end starts again at 0. An offset equal to the size is kept and
  // gives an empty page; for example, with 130 kept, offset 200 becomes 0 and the page covers 0 to
  // 59.
  if (offset < 0 || offset > static_cast<long long>(kept.size())) offset = 0;
  const std::size_t from = static_cast<std::size_t>(offset);
  // min keeps the page inside the list: from 120, to = min(130, 180) = 130.
  const std::size_t to = std::min(kept.size(), from + kPageSize);
  std::vector<haadmin::HACSRepo> page(kept.begin() + from, kept.begin() + to);
  // std::map keeps the categories ordered by name in the reply.
  std::map<std::string, int> counts;
  int installed = 0, updates = 0;
  for (const haadmin::HACSRepo& h : *all) {
    counts[h.Category]++;
    installed += h.Installed ? 1 : 0;
    updates += h.PendingUpgrade ? 1 : 0;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("repositories", page);
    jw.Field("total", static_cast<std::int64_t>(kept.size()));
    jw.Field("offset", static_cast<std::int64_t>(from));
    jw.Field("counts", counts);
    jw.Field("installed", installed);
    jw.Field("updates", updates);
    jw.EndObject();
  });
}

// ready means Home Assistant lists hacs among its components. files also turns true when a config
// entry of domain hacs exists or the plugin list shows hacs installed, so files can be true while
// ready is false.
void hacsStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kStatusLimit);
  bool ready = haComponents(s, ctx).count("hacs") != 0;
  bool files = ready;
  std::optional<std::string> entry;
  // Without a Home Assistant client the config entries are skipped, and entry stays absent from
  // the reply.
  if (s.ha != nullptr) {
    base::Json entries;
    if (s.ha->REST(ctx, "GET", "/api/config/config_entries/entry", nullptr, &entries).ok() && entries.is_array())
      for (const base::Json& e : entries.items()) {
        const base::Json& domain = Member(e, "domain");
        if (!domain.is_string() || domain.string_value() != "hacs") continue;
        files = true;
        const base::Json& state = Member(e, "state");
        // With several hacs entries, the last one's state wins. A non-string state still sets
        // entry, to an empty text.
        entry = state.is_string() ? state.string_value() : "";
      }
  }
  // Still inside the 20 s context; cancel follows only after this last call.
  base::Result<base::Json> plugins = pluginsRaw(s, ctx);
  cancel();
  if (plugins.ok())
    for (const base::Json& p : plugins->items()) {
      const base::Json& id = Member(p, "id");
      const base::Json& in = Member(p, "installed");
      if (id.is_string() && id.string_value() == "hacs" && in.is_bool() && in.bool_value()) files = true;
    }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ready", ready);
    jw.Field("files", files);
    // canInstallFiles tells the client only whether the plugin list could be read.
    jw.Field("canInstallFiles", plugins.ok());
    jw.Field("restartRequired", s.haAdmin->integrations().restartRequired.load());
    if (entry) jw.Field("entry", *entry);
    jw.EndObject();
  });
}

// Asks HACS for one repository's info and reshapes it with HACSInfo. A failed command is already
// answered by ask.
void hacsInfo(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!repoID(w, id)) return;
  std::optional<base::Json> got = ask(s, w, req, kInfoLimit, command("hacs/repository/info", {{"repository_id", id}}));
  if (got) writeJSON(w, 200, haadmin::HACSInfo(id, *got));
}

// One context covers the download and the list read that finds the category, so both share the 300
// s limit.
void hacsDownload(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!repoID(w, id)) return;
  DownloadBody body;
  // The body is optional: a missing or unreadable body means no version.
  if (!readBodyN(req, body, kHACSBodyLimit).ok()) body = {};
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDownloadLimit);
  base::Json cmd = command("hacs/repository/download", {{"repository", id}});
  // A version is passed only when it is 1 to 59 characters long. A longer text is dropped without
  // an error.
  if (!body.Version.empty() && body.Version.size() < 60) cmd.Set("version", body.Version);
  if (base::Result<base::Json> got = send(s, ctx, std::move(cmd)); !got.ok()) {
    cancel();
    backendErr(w, got.error());
    return;
  }
  std::string category;
  // Reads the cache without refresh, before Forget, only to learn the category. If this read
  // fails, the category stays empty and no restart is flagged.
  if (base::Result<std::vector<haadmin::HACSRepo>> all = hacs(s).Repos(ctx, haCommandFn(s), false); all.ok())
    for (const haadmin::HACSRepo& h : *all)
      if (h.ID == id) category = h.Category;
  cancel();
  // Forget runs after the lookup, so the next list reads HACS again. The integrations'
  // translations are forgotten as well.
  hacs(s).Forget();
  s.haAdmin->integrations().ForgetTranslations();
  const bool integration = category == "integration";
  // Only an integration download sets the shared restartRequired flag, which hacsStatus reports.
  // Other categories leave it as it was.
  if (integration) s.haAdmin->integrations().restartRequired = true;
  s.log.Info("HACS download", {{"repository", id}, {"category", category}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("downloaded", true);
    jw.Field("restartRequired", integration);
    jw.Field("category", category);
    jw.EndObject();
  });
}

void hacsRemove(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  if (!repoID(w, id)) return;
  // The cache is forgotten and the removal logged only after HACS accepted the command.
  if (!ask(s, w, req, kChangeLimit, command("hacs/repository/remove", {{"repository", id}}))) return;
  hacs(s).Forget();
  s.log.Info("HACS remove", {{"repository", id}, {"by", callerName(req)}});
  writeOK(w, "removed");
}

// Unlike download, this body is required. The text HACSCustomRepository returns is what is sent to
// HACS and echoed back.
void hacsAddCustom(Server& s, base::ResponseWriter& w, base::Request& req) {
  CustomBody body;
  if (base::Status st = readBodyN(req, body, kHACSBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::optional<std::string> repository = haadmin::HACSCustomRepository(body.Repository);
  if (!repository) {
    writeError(w, 400, "bad_repository", "write it as owner/name or https://github.com/owner/name");
    return;
  }
  if (!haadmin::HACSCategoryOK(body.Category)) {
    writeError(w, 400, "bad_category", "choose integration, plugin (dashboard card), theme or template");
    return;
  }
  if (!ask(s, w, req, kChangeLimit,
           command("hacs/repositories/add", {{"repository", *repository}, {"category", body.Category}})))
    return;
  // Forget runs only after HACS accepted the add.
  hacs(s).Forget();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("added", true);
    jw.Field("repository", *repository);
    jw.EndObject();
  });
}

void panels(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The get_panels answer is shaped by ListPanels and wrapped as {panels: ...}.
  std::optional<base::Json> got = ask(s, w, req, kPanelsLimit, command("get_panels", {}));
  if (!got) return;
  const base::Json list = haadmin::ListPanels(*got);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("panels");
    jw.Value(list);
    jw.EndObject();
  });
}

}  // namespace

// All seven routes go through guardedRoute with the admin scope.
void routeHACS(Router& r, Server& s) {
  r.Handle("GET /api/v1/hacs", guardedRoute(s, auth::kScopeAdmin, hacsList));
  r.Handle("GET /api/v1/hacs/status", guardedRoute(s, auth::kScopeAdmin, hacsStatus));
  r.Handle("GET /api/v1/hacs/repositories/{id}", guardedRoute(s, auth::kScopeAdmin, hacsInfo));
  r.Handle("POST /api/v1/hacs/repositories/{id}/download", guardedRoute(s, auth::kScopeAdmin, hacsDownload));
  r.Handle("DELETE /api/v1/hacs/repositories/{id}", guardedRoute(s, auth::kScopeAdmin, hacsRemove));
  r.Handle("POST /api/v1/hacs/custom", guardedRoute(s, auth::kScopeAdmin, hacsAddCustom));
  r.Handle("GET /api/v1/panels", guardedRoute(s, auth::kScopeAdmin, panels));
}

}  // namespace tarvel::api
