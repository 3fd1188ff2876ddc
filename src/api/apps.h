// The add-on app store on the hub: the glue between the Server and the apps package
// (apps/), shared by the store routes (routes_apps.cc), the add-on routes and the
// assistant's MCP client.
//
// Two backends serve the store. Beside Home Assistant OS (Supervisor mode: HAMode
// "supervisor" and SUPERVISOR_TOKEN set) add-ons belong to the Supervisor and the list,
// store, details, options and file routes ask it (apps_supervisor.cc). Everywhere else the
// hub keeps its own store under <data dir>/apps: the repository list repositories.json,
// the downloaded copies under repos/ and one directory per installed add-on.
//
// Thread-safe: the refresh state lives in Server::appsSt under its mutex, which is never
// held during a download; everything else is files, read afresh on every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/repo.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The hub's add-on architecture.
inline constexpr const char kAppsArch[] = "aarch64";

// <data dir>/apps ("/nonexistent/apps" on a hub without a setup store).
std::string appsDir(const Server& s);
// A repository store over <apps dir>/repos, downloading from the archive host
// (Config::Hosts "githubArchive", GitHub's own by default).
apps::Store appsStoreObj(const Server& s);
// HAMode "supervisor" with SUPERVISOR_TOKEN set.
bool supervisorMode(const Server& s);
// Whether the store is available on this hub.
bool appsSupported(const Server& s);
// Answers 409 "not_here" and returns true when the store is not available.
bool appsUnsupported(const Server& s, base::ResponseWriter& w);
// The repository list: repositories.json, or the built-in list when it is missing or
// not an array of texts.
std::vector<std::string> appsRepos(const Server& s);
// Writes repositories.json (two-space indent, mode 0640, durably).
base::Status saveAppsRepos(const Server& s, const std::vector<std::string>& repos);
// One refresh of every listed repository; returns at once while another one runs.
void appsRefreshNow(Server& s, const base::Context& ctx);
// The installed add-ons by slug, with their running state from the host agent.
std::map<std::string, base::Json> installedApps(Server& s, const base::Context& ctx);
// An add-on's directory inside its repository copy and its definition; none when the
// repository or the add-on is unknown.
std::optional<std::pair<std::string, apps::App>> findApp(const Server& s, std::string_view slug);

// A call of the Supervisor's REST API at Config::SupervisorURL with the bearer token of
// SUPERVISOR_TOKEN (read per call) and a 60 s time-out. The HTTP status is never looked
// at; the reply's envelope decides. The three targets: none (the reply is only closed),
// raw bytes (at most 4 MiB of the body, the rest cut) and the envelope's data (at most
// 16 MiB of envelope; "result": "error" fails with the envelope's message).
base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, std::nullptr_t);
base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, std::string& raw);
base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, base::Json& data);
// The envelope's data bound into any record, list or map (members matched without regard
// to case, unknown ones ignored).
template <typename T>
base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, T& target) {
  base::Json data;
  RETURN_IF_ERROR(svCall(s, ctx, method, path, body, data));
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  return d.Bind(data, target);
}

// The Supervisor backend of the store, list, details, options and file routes.
void svStore(Server& s, base::ResponseWriter& w, base::Request& req);
void svList(Server& s, base::ResponseWriter& w, base::Request& req);
void svGet(Server& s, base::ResponseWriter& w, base::Request& req);
void svOptions(Server& s, base::ResponseWriter& w, base::Request& req);
void svFile(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view slug, std::string_view file);

// The install record <apps dir>/<slug>/spec.json that the hub writes for the host agent.
// specFor makes one from a definition and the previous record (null for none), which
// keeps its token and, when not null, its port mapping.
base::Json specFor(const apps::App& a, const base::Json* prev);
// The record as read, and whether the add-on counts as installed: the file parses and
// its slug is exactly slug (false for a slug that breaks the slug pattern).
std::pair<base::Json, bool> readAppSpec(const Server& s, std::string_view slug);
// Writes spec.json (two-space indent, mode 0640, directory 0750, durably).
base::Status writeAppSpec(const Server& s, const base::Json& spec);
// The object in the add-on's options.json; an empty object without one.
base::Json appOptionsRead(const Server& s, std::string_view slug);
// The key the add-on ingress service expects in X-Tarvel-Ingress: <apps dir>/.ingress_key,
// made (64 hex digits of 32 random bytes, mode 0640) when missing or shorter than 32.
std::string ensureIngressKey(const Server& s);
// The add-on ingress service: TARVEL_SUPERVISOR_URL (read per call), else the built-in
// internal host on port 80.
std::string ingressServiceURL();

// The routes of one add-on (app_ops.cc).
void appGet(Server& s, base::ResponseWriter& w, base::Request& req);
void appFile(Server& s, base::ResponseWriter& w, base::Request& req);
void appOp(Server& s, base::ResponseWriter& w, base::Request& req);
void appOptions(Server& s, base::ResponseWriter& w, base::Request& req);
void appNetwork(Server& s, base::ResponseWriter& w, base::Request& req);
// The add-on's web page (served on the apps origin only, webpages.h).
void appIngress(Server& s, base::ResponseWriter& w, base::Request& req);

}  // namespace tarvel::api
