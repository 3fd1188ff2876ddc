// The routes of one add-on of the hub's own store: its details, pictures and log, the
// operations handed to the host agent, its options and port mapping, and the reverse
// proxy to its web page through the add-on ingress service.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/apps.h"
#include "api/guard.h"
#include "api/modules.h"
#include "api/ranged.h"
#include "api/relay.h"
#include "api/reply.h"
#include "api/webpages.h"
#include "api/server.h"
#include "apps/cookie.h"
#include "apps/options.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Serves the routes for one add-on of the hub's store: its details and pictures, its log fetched
// from the host agent, queued operations, options, port mapping and the ingress proxy to its web
// page. Each installed add-on has a directory under appsDir holding spec.json, the install record
// built by specFor, and options.json. An add-on counts as installed only when spec.json parses as
// an object whose slug matches. Operations go through the setup store's single apply queue. In
// supervisor mode, most routes hand off to sv* handlers before touching these files.
constexpr std::size_t kBodyMax = 65536;
constexpr std::size_t kLogMax = 1 << 20;
constexpr auto kLogWait = std::chrono::seconds(10);
constexpr const char kDefaultIngress[] = "http://tarvel-ingress:80";

// Only these operation names are accepted from the path; anything else is rejected as a bad
// request.
const char* const kOps[] = {"install", "update", "start", "stop", "restart", "rebuild", "uninstall", "purge"};

// Records are written owner read/write and group read (0640), with directories 0750.
base::DurableWriteOptions storeMode() {
  base::DurableWriteOptions o;
  o.mode = 0640;
  o.dir_mode = 0750;
  return o;
}

std::string appDir(const Server& s, std::string_view slug) { return base::JoinPath(appsDir(s), std::string(slug)); }

bool hasArch(const apps::App& a) { return std::find(a.Arch.begin(), a.Arch.end(), kAppsArch) != a.Arch.end(); }

// An empty list becomes a default Json value rather than an empty array, so wideAccess does not
// count it.
base::Json textList(const std::vector<std::string>& list) {
  if (list.empty()) return base::Json();
  base::Json out = base::Json::Array();
  for (const std::string& v : list) out.Push(v);
  return out;
}

// 32 random bytes as 64 hex characters; "" if the random source fails.
std::string randomHex32() {
  base::Result<std::string> bytes = base::RandomBytes(32);
  return bytes.ok() ? base::HexEncode(*bytes) : std::string();
}

base::Status writeIndented(const std::string& path, const base::Json& value) {
  TRY(std::string text, base::ToJson(value, base::JsonWriteOptions{.indent = 2, .final_newline = true}));
  return base::WriteFileDurable(path, text, storeMode());
}

// The permissions an install record asks for that reach past the add-on's container.
std::vector<std::string> wideAccess(const base::Json& spec) {
  std::vector<std::string> out;
  for (const char* key : {"fullAccess", "privileged", "hostNetwork", "devices", "hostDbus", "hassioApi"}) {
    const base::Json& v = spec[key];
    if (v.bool_value() || (v.is_array() && !v.empty())) out.push_back(key);
  }
  return out;
}

void writeTask(base::ResponseWriter& w, int status, const setup::Apply& task) {
  writeJSONWith(w, status, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("task", task);
    jw.EndObject();
  });
}

}  // namespace

// Builds the install record. When prev is given, its port mapping and token are kept, so an update
// or rebuild preserves what the owner set.
base::Json specFor(const apps::App& a, const base::Json* prev) {
  base::Json spec = base::Json::Object();
  spec.Set("slug", a.Slug);
  spec.Set("name", a.Name);
  spec.Set("version", a.Version);
  std::string image = a.Image;
  // Every "{arch}" is replaced. A tag is appended only when the last path segment has no ':', so
  // "host:5000/{arch}-app" with version 1.2 becomes "host:5000/<arch>-app:1.2", and the registry
  // port is not mistaken for a tag.
  for (std::size_t at; (at = image.find("{arch}")) != std::string::npos;) image.replace(at, 6, kAppsArch);
  const std::size_t slash = image.rfind('/');
  if (image.substr(slash == std::string::npos ? 0 : slash + 1).find(':') == std::string::npos)
    image += ":" + a.Version;
  spec.Set("image", image);
  spec.Set("hostNetwork", a.HostNetwork);
  base::Json ports = base::Json::Object();
  if (prev != nullptr && (*prev)["ports"].is_object()) {
    ports = (*prev)["ports"];
  } else {
    for (const auto& [name, host] : a.Ports)
      if (host) ports.Set(name, *host);
  }
  spec.Set("ports", ports);
  spec.Set("privileged", textList(a.Privileged));
  spec.Set("fullAccess", a.FullAccess);
  std::vector<std::string> devices;
  // Only the host side of each device mapping is kept, e.g. "/dev/ttyUSB0:/dev/ttyUSB0:rwm"
  // becomes "/dev/ttyUSB0".
  for (const std::string& d : a.Devices) devices.push_back(d.substr(0, d.find(':')));
  spec.Set("devices", textList(devices));
  spec.Set("serial", a.UART || a.USB);
  spec.Set("hostDbus", a.HostDBus);
  base::Json mounts;
  if (!a.Map.empty()) {
    mounts = base::Json::Array();
    for (const apps::Mount& m : a.Map) {
      base::Json o = base::Json::Object();
      o.Set("type", m.Type);
      o.Set("readOnly", m.ReadOnly);
      o.Set("path", m.Path);
      mounts.Push(std::move(o));
    }
  }
  spec.Set("mounts", mounts);
  base::Json env;
  if (!a.Environment.empty()) {
    env = base::Json::Object();
    for (const auto& [k, v] : a.Environment) env.Set(k, v);
  }
  spec.Set("environment", env);
  spec.Set("init", a.Init.value_or(true));
  spec.Set("tmpfs", a.Tmpfs);
  spec.Set("boot", a.Boot);
  std::string token = prev != nullptr ? (*prev)["token"].string_value() : std::string();
  if (token.empty()) token = randomHex32();
  spec.Set("token", token);
  std::string host = a.Slug;
  // Underscores in the slug become hyphens so the slug can serve as a hostname.
  std::replace(host.begin(), host.end(), '_', '-');
  spec.Set("hostname", host);
  spec.Set("timeout", a.Timeout);
  spec.Set("ingress", a.Ingress);
  std::int64_t ingressPort = a.IngressPort;
  // Without a declared ingress port, one is derived from the slug's CRC32 into 62000..64999, so it
  // stays the same across rebuilds; a CRC of 1234567 gives 1567 + 62000 = 63567.
  if (a.Ingress && ingressPort == 0) {
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(a.Slug.data()), static_cast<uInt>(a.Slug.size()));
    ingressPort = static_cast<std::int64_t>(crc % 3000 + 62000);
  }
  spec.Set("ingressPort", ingressPort);
  spec.Set("homeassistantApi", a.HAAPI);
  spec.Set("hassioApi", a.HassioAPI);
  spec.Set("authApi", a.AuthAPI);
  spec.Set("services", textList(a.Services));
  spec.Set("discovery", textList(a.Discovery));
  if (!a.WebUI.empty()) spec.Set("webui", a.WebUI);
  return spec;
}

// Returns (record, installed). installed is true only for a valid slug whose spec.json is at most
// 4 MiB, parses as an object and carries the same slug. A record with another slug is returned but
// not counted as installed.
std::pair<base::Json, bool> readAppSpec(const Server& s, std::string_view slug) {
  if (!setup::AppSlug(slug)) return {base::Json(), false};
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(appDir(s, slug), "spec.json"), 4 << 20);
  if (!text.ok()) return {base::Json(), false};
  base::Result<base::Json> spec = base::ParseJson(*text);
  if (!spec.ok() || !spec->is_object()) return {base::Json(), false};
  const bool same = (*spec)["slug"].string_value() == slug;
  return {std::move(*spec), same};
}

base::Status writeAppSpec(const Server& s, const base::Json& spec) {
  const std::string slug = spec["slug"].string_value();
  // The slug is checked before it becomes part of a path.
  if (!setup::AppSlug(slug)) return base::Error("bad add-on slug");
  return writeIndented(base::JoinPath(appDir(s, slug), "spec.json"), spec);
}

// A missing, oversized or malformed options file reads as an empty object.
base::Json appOptionsRead(const Server& s, std::string_view slug) {
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(appDir(s, slug), "options.json"), 4 << 20);
  if (!text.ok()) return base::Json::Object();
  base::Result<base::Json> j = base::ParseJson(*text);
  return j.ok() && j->is_object() ? *j : base::Json::Object();
}

// Reuses the stored key when its trimmed text has at least 32 characters. Otherwise it makes a
// 64-character key. A failed write is ignored and the fresh key is still returned.
std::string ensureIngressKey(const Server& s) {
  const std::string path = base::JoinPath(appsDir(s), ".ingress_key");
  if (base::Result<std::string> text = base::ReadFileLimited(path, 4096); text.ok()) {
    std::string_view key = base::TrimSpace(*text);
    if (key.size() >= 32) return std::string(key);
  }
  std::string key = randomHex32();
  (void)base::WriteFileDurable(path, key, storeMode());
  return key;
}

std::string ingressServiceURL() { return moduleURL("TARVEL_SUPERVISOR_URL", kDefaultIngress); }

void appGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  const std::string slug = req.PathValue("slug");
  if (!setup::AppSlug(slug)) return writeError(w, 404, "not_found", "no such add-on");
  if (supervisorMode(s)) return svGet(s, w, req);
  std::optional<std::pair<std::string, apps::App>> found = findApp(s, slug);
  // Kept as plain variables: the reply's writer below captures them.
  const std::pair<base::Json, bool> record = readAppSpec(s, slug);
  const base::Json& spec = record.first;
  const bool installed = record.second;
  // A known store entry or an installed record is enough; a record whose add-on has left the store
  // is still shown, with a default App.
  if (!found && !installed) return writeError(w, 404, "not_found", "no such add-on");
  const apps::App def = found ? found->second : apps::App();
  std::vector<std::string> limits;
  // limits lists what this hub cannot provide: hardware access, a non-default supervisor role, or
  // access to the main hub's API or config when that hub is not bundled.
  if (def.Video || def.GPIO || def.Audio) limits.push_back("hardware");
  if (def.HassioAPI && def.HassioRole != "default") limits.push_back("supervisor");
  const bool configMount = std::any_of(def.Map.begin(), def.Map.end(), [](const apps::Mount& m) {
    return m.Type == "config" || m.Type == "homeassistant_config";
  });
  if (s.cfg.HAMode != "bundled" && (def.HAAPI || configMount)) limits.push_back("ha_remote");
  base::Json state;
  if (installed) {
    std::map<std::string, base::Json> entries = installedApps(s, req.ctx);
    if (auto it = entries.find(slug); it != entries.end()) state = it->second;
  }
  std::optional<std::string> docs;
  if (found) {
    base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(found->first, "DOCS.md"), 4 << 20);
    // DOCS.md is preferred, with README.md as the fallback; neither leaves docs absent.
    if (!text.ok()) text = base::ReadFileLimited(base::JoinPath(found->first, "README.md"), 4 << 20);
    if (text.ok()) docs = std::move(*text);
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("app", def).Field("installed", installed).Field("arch", kAppsArch);
    jw.Field("supported", hasArch(def) && !def.Image.empty());
    if (installed) {
      base::Json brief = base::Json::Object();
      for (const char* key : {"version", "ports", "hostNetwork", "ingress"}) brief.Set(key, spec[key]);
      brief.Set("webui", spec["webui"].string_value());
      jw.Field("state", state).Field("spec", brief).Field("options", appOptionsRead(s, slug));
      // An update is offered when the store's version differs in any way from the installed
      // record's, not only when it is newer.
      jw.Field("updateAvailable", found.has_value() && def.Version != spec["version"].string_value());
    }
    if (docs) jw.Field("docs", *docs);
    jw.Field("limits", limits);
    jw.EndObject();
  });
}

void appFile(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string file = req.PathValue("file");
  const std::string slug = req.PathValue("slug");
  if (file != "icon" && file != "logo" && file != "logs") return writeError(w, 404, "not_found", "no such file");
  const bool admin = auth::Can(principal(req), auth::kScopeAdmin);
  // Logs need admin scope and a valid slug, so a non-admin gets 403 even for a bad slug. Icon and
  // logo are open to any caller.
  if (file == "logs" && (!admin || !setup::AppSlug(slug)))
    return writeError(w, 403, "forbidden", "administrators only");
  if (!setup::AppSlug(slug)) return writeError(w, 404, "not_found", "no such add-on");
  if (supervisorMode(s)) return svFile(s, w, req, slug, file);
  if (file != "logs") {
    std::optional<std::pair<std::string, apps::App>> found = findApp(s, slug);
    if (!found) return writeError(w, 404, "not_found", "no such add-on");
    w.header().Set("Cache-Control", "max-age=86400");
    // Pictures come from the add-on's store directory as icon.png or logo.png and may be cached
    // for a day.
    return serveStaticFile(w, req, base::JoinPath(found->first, file + ".png"));
  }
  base::HttpRequest out;
  out.url = s.cfg.AgentURL + "/api/v1/apps/" + slug + "/logs";
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kLogWait);
  // No agent URL or HTTP client counts as unreachable. The fetch is capped at 1 MiB and 10 s, and
  // the agent's status is passed through with its body as plain text.
  base::Result<base::HttpResponse> got = s.cfg.AgentURL.empty() || !s.http
                                             ? base::Result<base::HttpResponse>(base::Error("no host agent"))
                                             : base::DoLimited(*s.http, ctx, out, kLogMax);
  cancel();
  if (!got.ok()) return writeError(w, 502, "agent_unreachable", got.error().message());
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(got->status);
  (void)w.Write(got->body);
}

void appOp(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  const std::string slug = req.PathValue("slug");
  const std::string op = req.PathValue("op");
  if (!setup::AppSlug(slug) || std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    return writeError(w, 400, "bad_request", "unknown add-on operation");
  setup::Store& store = setup::StoreOr(s.Setup);
  if (!store.CanApply())
    return writeError(w, 409, "no_host_actions",
                      "this computer was installed manually: add-ons need Tarvel's host runner");
  // Queues the operation and writes the reply. After a successful request, uninstall drops
  // spec.json so the add-on stops counting as installed, and purge also drops options.json; a
  // refused request replies 409 busy.
  auto queue = [&]() -> bool {
    base::Result<setup::Apply> task = store.RequestApp(op, slug);
    if (!task.ok()) {
      writeError(w, 409, "busy", task.error().message());
      return false;
    }
    if (!supervisorMode(s)) {
      const std::string dir = appDir(s, slug);
      if (op == "uninstall" || op == "purge") (void)base::RemoveAll(base::JoinPath(dir, "spec.json"));
      if (op == "purge") (void)base::RemoveAll(base::JoinPath(dir, "options.json"));
      s.log.Info("apps: " + op, {{"app", slug}, {"by", callerName(req)}});
    }
    writeTask(w, 202, *task);
    return true;
  };
  // In supervisor mode the apply queue alone decides, with no local record checks.
  if (supervisorMode(s)) {
    queue();
    return;
  }
  // A change still queued or running would meet a rewritten record half-way.
  if (const setup::Apply current = store.ApplyStatus(); current.State == "queued" || current.State == "running")
    return writeError(w, 409, "busy", "another change is still running");
  auto [prev, installed] = readAppSpec(s, slug);
  const bool build = op == "install" || op == "update" || op == "rebuild";
  // Operations other than install, update and rebuild need an existing record.
  if (!build) {
    if (!installed) return writeError(w, 409, "not_installed", "install it first");
    queue();
    return;
  }
  std::optional<std::pair<std::string, apps::App>> found = findApp(s, slug);
  if (!found) {
    // An installed add-on that has left the store can still be rebuilt from its existing record.
    if (op == "rebuild" && installed) {
      queue();
      return;
    }
    return writeError(w, 404, "not_found", "no such add-on in the stores");
  }
  const apps::App& def = found->second;
  if (!hasArch(def))
    return writeError(w, 409, "unsupported_arch", std::string("this add-on does not run on ") + kAppsArch);
  if (def.Image.empty())
    return writeError(w, 409, "needs_build",
                      "this add-on is built from source on Home Assistant OS; Tarvel runs published images only");
  base::Json spec = specFor(def, installed ? &prev : nullptr);
  // An install that asks for access beyond its container is refused with 428 and the list of
  // permissions until the request repeats with approve=1. Updates and rebuilds skip this review.
  if (op == "install" && req.Query("approve") != "1") {
    if (std::vector<std::string> wide = wideAccess(spec); !wide.empty()) {
      std::string list;
      for (const std::string& p : wide) list += (list.empty() ? "" : ", ") + p;
      writeJSONWith(w, 428, [&](base::JsonWriter& jw) {
        jw.BeginObject();
        jw.Key("error");
        jw.BeginObject();
        jw.Field("code", "permission_review")
            .Field("message", "this add-on asks for " + list + ": install it again with ?approve=1 to allow that");
        jw.EndObject();
        jw.Field("permissions", wide);
        jw.EndObject();
      });
      return;
    }
  }
  // The record is written before queuing. Store defaults for options are written only when no
  // options file exists, so owner settings survive updates.
  if (base::Status st = writeAppSpec(s, spec); !st.ok()) return writeError(w, 500, "internal", st.error().message());
  const std::string options = base::JoinPath(appDir(s, slug), "options.json");
  if (!base::Exists(options))
    (void)writeIndented(options, def.Options.is_object() ? def.Options : base::Json::Object());
  (void)ensureIngressKey(s);
  queue();
}

struct OptionsBody {
  std::optional<base::Json> Options;
  bool Restart = false;
};
void jsonFields(base::JsonRecord& r, OptionsBody& b) {
  r.Name("api.appOptions").Field("options", b.Options).Field("restart", b.Restart);
}

// Options must be a JSON object in a body of at most 64 KiB. They are checked against the store
// schema only while the store still lists the add-on.
void appOptions(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  const std::string slug = req.PathValue("slug");
  if (!setup::AppSlug(slug)) return writeError(w, 404, "not_installed", "install it first");
  if (supervisorMode(s)) return svOptions(s, w, req);
  if (!readAppSpec(s, slug).second) return writeError(w, 404, "not_installed", "install it first");
  OptionsBody body;
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok() || !body.Options || !body.Options->is_object())
    return writeError(w, 400, "bad_request", "options expected");
  if (std::optional<std::pair<std::string, apps::App>> found = findApp(s, slug))
    if (std::string msg = apps::CheckOptions(found->second.Schema, *body.Options); !msg.empty())
      return writeError(w, 400, "invalid_options", msg);
  if (base::Status st = writeIndented(base::JoinPath(appDir(s, slug), "options.json"), *body.Options); !st.ok())
    return writeError(w, 500, "internal", st.error().message());
  std::optional<setup::Apply> task;
  // A restart that cannot be queued leaves the reply at saved without a task.
  if (body.Restart)
    if (base::Result<setup::Apply> t = setup::StoreOr(s.Setup).RequestApp("restart", slug); t.ok()) task = *t;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    if (task) jw.Field("task", *task);
    jw.EndObject();
  });
}

struct NetworkBody {
  std::map<std::string, std::int64_t> Ports;
};
void jsonFields(base::JsonRecord& r, NetworkBody& b) { r.Name("api.appNetwork").Field("ports", b.Ports); }

// Replaces the whole port mapping and queues a rebuild. Each name must be a port the store
// declares, in 0..65535, and 0 drops the mapping. {"web":8080,"ssh":0} gives {"web":8080}, and an
// empty body clears all ports. Once the add-on leaves the store, any named port is rejected.
void appNetwork(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (appsUnsupported(s, w)) return;
  const std::string slug = req.PathValue("slug");
  auto [spec, installed] = readAppSpec(s, slug);
  if (!installed) return writeError(w, 404, "not_installed", "install it first");
  NetworkBody body;
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  std::optional<std::pair<std::string, apps::App>> found = findApp(s, slug);
  base::Json ports = base::Json::Object();
  for (const auto& [name, port] : body.Ports) {
    const bool known = found && found->second.Ports.count(name) > 0;
    if (!known || port < 0 || port > 65535) return writeError(w, 400, "bad_port", "unknown port " + name);
    if (port > 0) ports.Set(name, port);
  }
  spec.Set("ports", std::move(ports));
  if (base::Status st = writeAppSpec(s, spec); !st.ok()) return writeError(w, 500, "internal", st.error().message());
  base::Result<setup::Apply> task = setup::StoreOr(s.Setup).RequestApp("rebuild", slug);
  if (!task.ok()) return writeError(w, 409, "busy", task.error().message());
  writeTask(w, 202, *task);
}

// Proxies only installed add-ons with ingress on, forwarding the rest of the path to
// "/ingress/<slug>/<rest>" on the ingress service. The shared ingress key goes in a header, and
// any forwarding failure becomes a bare 502.
void appIngress(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string slug = req.PathValue("slug");
  auto [spec, installed] = readAppSpec(s, slug);
  if (!installed || !spec["ingress"].bool_value()) return writeError(w, 404, "not_found", "no web page");
  std::optional<std::string> rest = proxiedRest(req);
  if (!rest) return writeError(w, 400, "bad_request", "bad path");
  std::optional<RelayAddress> target = parseRelayAddress(ingressServiceURL());
  if (!target) {
    w.WriteHeader(502);
    return;
  }
  base::Headers headers = proxiedHeaders(req);
  headers.Set("X-Tarvel-Ingress", ensureIngressKey(s));
  forwardPage(s, w, req, *target, "/ingress/" + slug + "/" + *rest, target->query, std::move(headers),
              [](base::ResponseWriter& rw, const base::Error&) { rw.WriteHeader(502); });
}

}  // namespace tarvel::api
