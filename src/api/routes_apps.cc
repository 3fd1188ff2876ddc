// The add-on app store's routes, administrator only unless noted:
//   GET /api/v1/apps                      the installed add-ons and their state
//   GET /api/v1/apps/store                every listed repository with its add-ons
//   POST /api/v1/apps/store/refresh       download every repository again, in the background
//   POST /api/v1/apps/repositories        add a repository (downloaded at once)
//   DELETE /api/v1/apps/repositories      remove one (?url=)
//   GET /api/v1/apps/{slug}               one add-on
//   GET /api/v1/apps/{slug}/{file}        its icon, logo or log (read level)
//   POST /api/v1/apps/{slug}/{op}         an operation
//   PUT /api/v1/apps/{slug}/options       its options
//   PUT /api/v1/apps/{slug}/network       its ports
//   /api/v1/apps/{slug}/ingress/{path...} its own web page (307 to the apps origin)
// Literal segments win over wildcards: /api/v1/apps/store is the store, not an add-on.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/apps.h"
#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/webpages.h"
#include "base/files.h"
#include "base/text.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Caps the repository body that appsRepoAdd reads.
constexpr std::size_t kBodyMax = 65536;
// Each repository download, in appsRepoAdd and in appsRefreshNow, gets up to 180 seconds.
constexpr auto kFetchLimit = std::chrono::seconds(180);

// The list used whenever repositories.json is missing, unreadable or not a list of strings; the
// official repository comes first.
const std::vector<std::string>& builtinRepos() {
  static const std::vector<std::string> list = {apps::kOfficialRepo, "https://github.com/hassio-addons/repository",
                                                "https://github.com/esphome/home-assistant-addon"};
  return list;
}

// Addresses compare ignoring case, so adding one in different case counts as already present, and
// removal matches any case.
bool sameAddress(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// Runs with a background context so the refresh outlives the request that started it.
void startRefresh(Server& s) {
  s.startTask("apps refresh", [&s] { appsRefreshNow(s, base::Context::Background()); });
}

void writeRepos(base::JsonWriter& jw, const std::vector<std::string>& repos) { jw.Field("repositories", repos); }

// Under a supervisor this defers to svList; otherwise it lists the add-ons found on disk with
// their live state, ordered by slug.
void appsList(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  if (supervisorMode(s)) return svList(s, w, req);
  const std::map<std::string, base::Json> installed = installedApps(s, req.ctx);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("apps");
    jw.BeginArray();
    for (const auto& [slug, entry] : installed) jw.Value(entry);
    jw.EndArray();
    jw.Field("arch", kAppsArch);
    jw.EndObject();
  });
}

// Builds the store view from the copies already downloaded and never fetches itself. A repository
// without a readable copy is shown as pending, with its address as name and no add-ons, and any
// pending one starts a refresh.
void appsStore(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  if (supervisorMode(s)) return svStore(s, w, req);
  const std::map<std::string, base::Json> installed = installedApps(s, req.ctx);
  const apps::Store store = appsStoreObj(s);
  bool pending = false;
  base::Json repos = base::Json::Array();
  for (const std::string& address : appsRepos(s)) {
    const std::string slug = apps::RepoSlug(address);
    base::Json obj = base::Json::Object();
    base::Result<apps::Repo> repo = store.Read(slug);
    if (!repo.ok()) {
      pending = true;
      obj.Set("url", address);
      obj.Set("slug", slug);
      obj.Set("name", address);
      obj.Set("apps", base::Json::Array());
      obj.Set("pending", true);
      repos.Push(std::move(obj));
      continue;
    }
    obj.Set("url", address);
    obj.Set("slug", slug);
    obj.Set("name", repo->Name);
    obj.Set("maintainer", repo->Maintainer);
    obj.Set("fetchedAt", repo->FetchedAt);
    base::Json list = base::Json::Array();
    for (const apps::App& a : repo->Apps) {
      // An add-on is installable only if it lists this hub's architecture and names an image. why
      // is build when the architecture matches but no image is given, and arch otherwise.
      const bool arch = std::find(a.Arch.begin(), a.Arch.end(), kAppsArch) != a.Arch.end();
      const bool supported = arch && !a.Image.empty();
      base::Json o = base::Json::Object();
      o.Set("slug", a.Slug);
      o.Set("name", a.Name);
      o.Set("description", a.Description);
      o.Set("version", a.Version);
      o.Set("stage", a.Stage);
      o.Set("icon", a.HasIcon);
      o.Set("supported", supported);
      o.Set("ingress", a.Ingress);
      if (!supported) o.Set("why", arch ? "build" : "arch");
      // Installed add-ons carry their state and installed version from installedApps beside the
      // store's version.
      if (auto it = installed.find(a.Slug); it != installed.end()) {
        o.Set("installed", true);
        o.Set("state", it->second["state"]);
        o.Set("installedVersion", it->second["version"]);
      }
      list.Push(std::move(o));
    }
    obj.Set("apps", std::move(list));
    repos.Push(std::move(obj));
  }
  if (pending) startRefresh(s);
  bool refreshing = false;
  std::map<std::string, std::string> errors;
  {
    std::lock_guard<std::mutex> lock(s.appsSt.mu);
    // Reported as refreshing when a repository is pending, even before the started task sets the
    // flag; errors are those of the last finished refresh.
    refreshing = s.appsSt.refreshing || pending;
    if (s.appsSt.lastErr) errors = *s.appsSt.lastErr;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("repositories", repos).Field("refreshing", refreshing).Field("errors", errors);
    jw.Field("arch", kAppsArch);
    jw.EndObject();
  });
}

// Answers 202 at once. startRefresh is called even while a refresh runs, and appsRefreshNow then
// returns without doing anything.
void appsRefresh(Server& s, base::ResponseWriter& w, base::Request&) {
  if (appsUnsupported(s, w)) return;
  startRefresh(s);
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("refreshing", true);
    jw.EndObject();
  });
}

struct RepoBody {
  std::string URL;
};
void jsonFields(base::JsonRecord& r, RepoBody& b) { r.Name("api.appsRepoAdd").Field("url", b.URL); }

// Adds a repository only after it downloads, so an unreadable address is never listed. A duplicate
// address returns the current list with 200 and downloads nothing.
void appsRepoAdd(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  RepoBody body;
  const std::string example = std::string("a GitHub repository address: ") + apps::kGitHub + "/owner/repository";
  // A body that fails to read and an invalid address both get the same 400 with the example.
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok() || !apps::ValidRepoURL(body.URL)) {
    writeError(w, 400, "bad_repository", example);
    return;
  }
  std::string address(base::TrimSpace(body.URL));
  // Normalized before comparing: the trailing slash goes first, then .git, so owner/repo.git/ ends
  // as owner/repo.
  if (address.ends_with('/')) address.pop_back();
  if (address.ends_with(".git")) address.resize(address.size() - 4);
  std::vector<std::string> repos = appsRepos(s);
  if (std::any_of(repos.begin(), repos.end(), [&](const std::string& r) { return sameAddress(r, address); })) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      writeRepos(jw, repos);
      jw.EndObject();
    });
    return;
  }
  // Copies are named by 8 hex digits of a digest, which another address can be made to
  // share: such an address would replace a listed repository's add-ons.
  const std::string slug = apps::RepoSlug(address);
  for (const std::string& r : repos)
    if (apps::RepoSlug(r) == slug) {
      writeError(w, 400, "bad_repository", example + " (" + address + " shares its store name with " + r + ")");
      return;
    }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kFetchLimit);
  base::Result<apps::Repo> repo = appsStoreObj(s).Fetch(ctx, address);
  cancel();
  if (!repo.ok()) {
    writeError(w, 502, "repository_unreadable", repo.error().message());
    return;
  }
  // The list is saved only after a successful fetch, and the new address goes last.
  repos.push_back(address);
  if (base::Status st = saveAppsRepos(s, repos); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  s.log.Info("apps: repository added", {{"url", address},
                                        {"add-ons", std::to_string(repo->Apps.size())},
                                        {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeRepos(jw, repos);
    jw.Field("added", repo->Name).Field("apps", static_cast<std::int64_t>(repo->Apps.size()));
    jw.EndObject();
  });
}

// Removes every listed address equal to ?url= (ignoring case) and saves the rest. An address that
// is not listed still answers 200 and rewrites the file with the same list. Removing every
// repository saves an empty list instead of falling back to the built-in ones.
void appsRepoRemove(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  const std::string address(base::TrimSpace(req.Query("url")));
  std::vector<std::string> kept;
  for (const std::string& r : appsRepos(s))
    if (!sameAddress(r, address)) kept.push_back(r);
  if (base::Status st = saveAppsRepos(s, kept); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeRepos(jw, kept);
    jw.EndObject();
  });
}

}  // namespace

// Add-on data lives in an apps directory under the setup store's directory.
std::string appsDir(const Server& s) { return base::JoinPath(setup::StoreOr(s.Setup).Dir(), "apps"); }

// Downloaded copies go under apps/repos; the hosts setting githubArchive, when non-empty, replaces
// the store's archive base.
apps::Store appsStoreObj(const Server& s) {
  apps::Store store;
  store.Dir = base::JoinPath(appsDir(s), "repos");
  if (auto it = s.cfg.Hosts.find("githubArchive"); it != s.cfg.Hosts.end() && !it->second.empty())
    store.ArchiveBase = it->second;
  return store;
}

// Supervisor mode needs both the configured mode and a non-empty SUPERVISOR_TOKEN in the
// environment.
bool supervisorMode(const Server& s) {
  const char* token = std::getenv("SUPERVISOR_TOKEN");
  return s.cfg.HAMode == "supervisor" && token != nullptr && *token != '\0';
}

// Order matters, and supervisor mode wins first. Otherwise the hub must be a home deployment or
// use HAMode bundled, and it must not have the local role. A supervisor setting without its token
// gives false.
bool appsSupported(const Server& s) {
  if (supervisorMode(s)) return true;
  if (s.cfg.Deployment != "home" && s.cfg.HAMode != "bundled") return false;
  if (s.role() == "local") return false;
  return s.cfg.HAMode != "supervisor";
}

bool appsUnsupported(const Server& s, base::ResponseWriter& w) {
  if (appsSupported(s)) return false;
  writeError(w, 409, "not_here", "add-ons run on Tarvel OS at home (on Home Assistant OS, use its own add-on store)");
  return true;
}

// Reads at most 1 MiB. Any failure to read or parse, a value that is neither an array nor null, or
// any non-string item gives the built-in list. An empty array gives an empty list.
std::vector<std::string> appsRepos(const Server& s) {
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(appsDir(s), "repositories.json"), 1 << 20);
  if (!text.ok()) return builtinRepos();
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok() || !(j->is_array() || j->is_null())) return builtinRepos();
  std::vector<std::string> out;
  for (const base::Json& item : j->items()) {
    if (!item.is_string()) return builtinRepos();
    out.push_back(item.string_value());
  }
  return out;
}

// Creates the apps directory (0750) if needed and writes the list durably as indented JSON with
// mode 0640.
base::Status saveAppsRepos(const Server& s, const std::vector<std::string>& repos) {
  const std::string dir = appsDir(s);
  RETURN_IF_ERROR(base::MkdirAll(dir, 0750));
  TRY(std::string text, base::ToJson(repos, base::JsonWriteOptions{.indent = 2, .final_newline = true}));
  base::DurableWriteOptions o;
  o.mode = 0640;
  o.dir_mode = 0750;
  return base::WriteFileDurable(base::JoinPath(dir, "repositories.json"), text, o);
}

// Downloads every listed repository again, one after another, and only one run goes at a time: a
// second call returns at once while the flag is set. Failures are collected per address without
// stopping the others. The finished map replaces lastErr, so a repository that now downloads drops
// out of the errors.
void appsRefreshNow(Server& s, const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(s.appsSt.mu);
    if (s.appsSt.refreshing) return;
    s.appsSt.refreshing = true;
  }
  std::map<std::string, std::string> errors;
  const apps::Store store = appsStoreObj(s);
  for (const std::string& address : appsRepos(s)) {
    auto [fetchCtx, cancel] = base::Context::WithTimeout(ctx, kFetchLimit);
    base::Result<apps::Repo> repo = store.Fetch(fetchCtx, address);
    cancel();
    if (!repo.ok()) {
      errors[address] = repo.error().message();
      s.log.Warn("apps: repository not read", {{"url", address}, {"err", repo.error().message()}});
    }
  }
  std::lock_guard<std::mutex> lock(s.appsSt.mu);
  s.appsSt.refreshing = false;
  s.appsSt.lastErr = std::move(errors);
}

// Lists installed add-ons from the apps directory's subdirectories. Each needs a spec.json of up
// to 4 MiB that is an object with a non-empty slug, and each starts as stopped. Live state comes
// only from the module agent, which is not asked when nothing is installed.
std::map<std::string, base::Json> installedApps(Server& s, const base::Context& ctx) {
  std::map<std::string, base::Json> out;
  const std::string dir = appsDir(s);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries.ok()) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.info.kind != base::FileKind::kDir) continue;
    const std::string sub = base::JoinPath(dir, e.name);
    base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(sub, "spec.json"), 4 << 20);
    if (!text.ok()) continue;
    base::Result<base::Json> spec = base::ParseJson(*text);
    if (!spec.ok() || !spec->is_object()) continue;
    const std::string slug = (*spec)["slug"].string_value();
    if (slug.empty()) continue;
    base::Json entry = base::Json::Object();
    entry.Set("slug", slug);
    entry.Set("name", (*spec)["name"]);
    entry.Set("version", (*spec)["version"]);
    entry.Set("state", "stopped");
    entry.Set("ingress", (*spec)["ingress"].bool_value());
    // lastOp appears only when last-op.json can be read; content that is not a JSON object becomes
    // {}.
    if (base::Result<std::string> op = base::ReadFileLimited(base::JoinPath(sub, "last-op.json"), 1 << 20); op.ok()) {
      base::Result<base::Json> parsed = base::ParseJson(*op);
      entry.Set("lastOp", parsed.ok() && parsed->is_object() ? *parsed : base::Json::Object());
    }
    out[slug] = std::move(entry);
  }
  if (out.empty()) return out;
  const std::optional<base::Json> status = moduleAgent(s, ctx);
  if (!status) return out;
  const base::Json* containers = nullptr;
  // The agent's keys are matched ignoring case, at each level and in each container, and the last
  // matching key wins.
  for (const base::JsonMember& m : status->members())
    if (base::AsciiEqualFold(m.key, "containers")) containers = &m.value;
  if (containers == nullptr) return out;
  for (const base::JsonMember& m : containers->members()) {
    if (!base::AsciiEqualFold(m.key, "apps")) continue;
    for (const base::Json& c : m.value.items()) {
      std::string slug, state, statusText;
      for (const base::JsonMember& f : c.members()) {
        if (base::AsciiEqualFold(f.key, "slug")) slug = f.value.string_value();
        if (base::AsciiEqualFold(f.key, "state")) state = f.value.string_value();
        if (base::AsciiEqualFold(f.key, "status")) statusText = f.value.string_value();
      }
      auto it = out.find(slug);
      if (it == out.end()) continue;
      // Only running counts as started, and any other agent state is reported as stopped, with the
      // agent's status text beside it. Containers whose slug is not installed are ignored.
      it->second.Set("state", state == "running" ? "started" : "stopped");
      it->second.Set("status", statusText);
    }
  }
  return out;
}

// An add-on slug starts with its repository's store name up to the first underscore, so
// abcd1234_mqtt is looked up in repository abcd1234, and a slug without an underscore is taken
// whole. Returns the add-on's directory inside that copy together with its entry.
std::optional<std::pair<std::string, apps::App>> findApp(const Server& s, std::string_view slug) {
  const std::string repoSlug(slug.substr(0, slug.find('_')));
  const apps::Store store = appsStoreObj(s);
  base::Result<apps::Repo> repo = store.Read(repoSlug);
  if (!repo.ok()) return std::nullopt;
  for (apps::App& a : repo->Apps)
    if (a.Slug == slug)
      return std::make_pair(base::JoinPath(base::JoinPath(store.Dir, repoSlug), a.AddonSlug), std::move(a));
  return std::nullopt;
}

void routeApps(Router& r, Server& s) {
  r.Handle("GET /api/v1/apps", guardedRoute(s, auth::kScopeAdmin, appsList));
  r.Handle("GET /api/v1/apps/store", guardedRoute(s, auth::kScopeAdmin, appsStore));
  r.Handle("POST /api/v1/apps/store/refresh", guardedRoute(s, auth::kScopeAdmin, appsRefresh));
  r.Handle("POST /api/v1/apps/repositories", guardedRoute(s, auth::kScopeAdmin, appsRepoAdd));
  r.Handle("DELETE /api/v1/apps/repositories", guardedRoute(s, auth::kScopeAdmin, appsRepoRemove));
  r.Handle("GET /api/v1/apps/{slug}", guardedRoute(s, auth::kScopeAdmin, appGet));
  r.Handle("GET /api/v1/apps/{slug}/{file}", guardedRoute(s, auth::kScopeRead, appFile));
  r.Handle("POST /api/v1/apps/{slug}/{op}", guardedRoute(s, auth::kScopeAdmin, appOp));
  r.Handle("PUT /api/v1/apps/{slug}/options", guardedRoute(s, auth::kScopeAdmin, appOptions));
  r.Handle("PUT /api/v1/apps/{slug}/network", guardedRoute(s, auth::kScopeAdmin, appNetwork));
  // The page itself opens on the apps origin.
  r.Handle("/api/v1/apps/{slug}/ingress/{path...}", guardedRoute(s, auth::kScopeAdmin, appsOriginRedirect));
}

}  // namespace tarvel::api
