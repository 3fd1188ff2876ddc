// The Supervisor backend of the add-on store: svCall and the handlers that turn the
// Supervisor's answers into the reply shapes of the hub's own store.
#include <cstdlib>
#include <string>
#include <vector>

#include "api/apps.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/http_client.h"
#include "setup/store.h"
#include "setup/versions.h"

namespace tarvel::api {

namespace {

// 4 << 20 is 4 MiB (4194304 bytes) for raw bodies; 16 << 20 is 16 MiB for the JSON envelope.
constexpr std::size_t kRawMax = 4 << 20;
constexpr std::size_t kEnvelopeMax = 16 << 20;

// The reply body, at most max bytes of it; the rest is never read.
base::Result<std::string> svFetch(const Server& s, const base::Context& ctx, std::string_view method,
                                  std::string_view path, const std::optional<base::Json>& body, std::size_t max) {
  // A new client is made for each call with a 60 s limit; env_proxy false keeps environment proxy
  // settings out of the path to the Supervisor.
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(60);
  o.env_proxy = false;
  base::HttpClientPtr client = base::NewHttpClient(o);
  // Config::SupervisorURL wins when it is set. Trailing slashes are trimmed so that a base ending
  // in '/' joined with a path such as "/store" gives a single slash.
  std::string address = s.cfg.SupervisorURL.empty() ? setup::kSupervisorAPI : s.cfg.SupervisorURL;
  while (address.ends_with('/')) address.pop_back();
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = address + std::string(path);
  // The token is read from the environment on each call; when it is unset, the header is "Bearer "
  // with nothing after it.
  const char* token = std::getenv("SUPERVISOR_TOKEN");
  req.headers.Set("Authorization", std::string("Bearer ") + (token != nullptr ? token : ""));
  // Only a given body is serialized and marked as JSON; a serialization failure ends the call
  // before anything is sent.
  if (body) {
    TRY(std::string text, base::ToJson(*body));
    req.body = std::move(text);
    req.headers.Set("Content-Type", "application/json");
  }
  std::string out;
  bool cut = false;
  // The header callback accepts every response, so the HTTP status never fails the call; only
  // transport errors do.
  base::Status st = client->DoStream(
      ctx, req, [](const base::HttpResponse&) { return base::Ok(); },
      [&](std::string_view chunk) -> base::Status {
        // Each chunk is cut to the room left, so out never grows past max, and reaching max stops
        // the stream with an error flagged by cut. For example, with max 1 and a first chunk of
        // 500 bytes, one byte is kept and the stream stops.
        out.append(chunk.substr(0, max - out.size()));
        if (out.size() >= max) {
          cut = true;
          return base::Error("enough");
        }
        return base::Ok();
      });
  // The stop error is swallowed when the limit caused it, so a body of max bytes or more returns
  // its first max bytes as success.
  if (!st.ok() && !cut) return st.error();
  return out;
}

// The Supervisor's add-on record, as bound by svCall's non-strict decoder. The same record serves
// the entries of /store and of /addons, and any field absent from a reply keeps its default.
struct SvAddon {
  std::string Slug, Name, Description, Version, VersionLatest, Repository;
  bool Installed = false, Available = false;
  std::string State;
  bool Icon = false, Ingress = false;
  std::string Stage;
  bool UpdateAvail = false;
  std::vector<std::string> Arch;
};
void jsonFields(base::JsonRecord& r, SvAddon& a) {
  r.Name("api.svAddon")
      .Field("slug", a.Slug)
      .Field("name", a.Name)
      .Field("description", a.Description)
      .Field("version", a.Version)
      .Field("version_latest", a.VersionLatest)
      .Field("repository", a.Repository)
      .Field("installed", a.Installed)
      .Field("available", a.Available)
      .Field("state", a.State)
      .Field("icon", a.Icon)
      .Field("ingress", a.Ingress)
      .Field("stage", a.Stage)
      .Field("update_available", a.UpdateAvail)
      .Field("arch", a.Arch);
}

// A repository in the /store reply; svStore matches its Slug against SvAddon::Repository.
struct SvRepository {
  std::string Slug, Name, Source, Maintainer;
};
void jsonFields(base::JsonRecord& r, SvRepository& repo) {
  r.Name("api.svRepository")
      .Field("slug", repo.Slug)
      .Field("name", repo.Name)
      .Field("source", repo.Source)
      .Field("maintainer", repo.Maintainer);
}

struct SvStoreData {
  std::vector<SvAddon> Addons;
  std::vector<SvRepository> Repositories;
};
void jsonFields(base::JsonRecord& r, SvStoreData& d) {
  r.Name("api.svStore").Field("addons", d.Addons).Field("repositories", d.Repositories);
}

// The body of the options route: options must be present and not null, and restart asks for a
// restart once the options are saved.
struct SvOptionsBody {
  std::optional<base::Json> Options;
  bool Restart = false;
};
void jsonFields(base::JsonRecord& r, SvOptionsBody& b) {
  r.Name("api.svOptions").Field("options", b.Options).Field("restart", b.Restart);
}

// Looks a key up and returns a shared static null when the key is absent, so callers can write
// absent members as null without checking; the reference to that null stays valid after obj is
// gone.
const base::Json& member(const base::Json& obj, std::string_view key) {
  static const base::Json null;
  const base::Json* v = obj.Find(key);
  return v != nullptr ? *v : null;
}

}  // namespace

base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, std::nullptr_t) {
  // A limit of 1 reads at most one byte before stopping, so the body is discarded and only
  // transport errors count.
  TRY(std::string ignored, svFetch(s, ctx, method, path, body, 1));
  (void)ignored;
  return base::Ok();
}

base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, std::string& raw) {
  // TRY assigns raw only on success; on failure raw keeps whatever the caller passed in.
  TRY(raw, svFetch(s, ctx, method, path, body, kRawMax));
  return base::Ok();
}

base::Status svCall(const Server& s, const base::Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<base::Json>& body, base::Json& data) {
  TRY(std::string text, svFetch(s, ctx, method, path, body, kEnvelopeMax));
  // Only the first JSON value is parsed, so bytes after it do not fail the call.
  TRY(base::Json envelope, base::ParseJson(text, base::JsonParseOptions{.first_value_only = true}));
  if (!envelope.is_object()) return base::Error("json: cannot unmarshal " + std::string(base::JsonKindName(envelope.kind())) +
                                                " into Go value of type api.svEnvelope");
  const base::Json* result = nullptr;
  const base::Json* message = nullptr;
  const base::Json* payload = nullptr;
  // Member names are matched without regard to case, and a later duplicate replaces an earlier
  // one.
  for (const base::JsonMember& m : envelope.members()) {
    if (base::AsciiEqualFold(m.key, "result")) result = &m.value;
    if (base::AsciiEqualFold(m.key, "message")) message = &m.value;
    if (base::AsciiEqualFold(m.key, "data")) payload = &m.value;
  }
  // A result of "error" fails with the Supervisor's message as a "supervisor" error. Any other or
  // absent result goes on to the data member, which must be present even if it is null.
  if (result != nullptr && result->string_value() == "error")
    return base::Error::Code("supervisor", message != nullptr ? message->string_value() : "");
  if (payload == nullptr) return base::Error("unexpected end of JSON input");
  data = *payload;
  return base::Ok();
}

void svStore(Server& s, base::ResponseWriter& w, base::Request& req) {
  SvStoreData d;
  // The /store reply binds into both lists; any failure, including the Supervisor's own error
  // result, answers 502 with its message.
  if (base::Status st = svCall(s, req.ctx, "GET", "/store", std::nullopt, d); !st.ok()) {
    writeError(w, 502, "supervisor", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("repositories");
    jw.BeginArray();
    // Add-ons are nested under the repository whose slug equals their repository field, so an
    // add-on naming no listed repository is left out. The entry's version is the latest one, and
    // installedVersion is the installed one.
    for (const SvRepository& r : d.Repositories) {
      jw.BeginObject();
      jw.Field("url", r.Source).Field("slug", r.Slug).Field("name", r.Name).Field("maintainer", r.Maintainer);
      jw.Key("apps");
      jw.BeginArray();
      for (const SvAddon& a : d.Addons) {
        if (a.Repository != r.Slug) continue;
        jw.BeginObject();
        jw.Field("slug", a.Slug).Field("name", a.Name).Field("description", a.Description);
        jw.Field("version", a.VersionLatest).Field("icon", a.Icon).Field("supported", a.Available);
        jw.Field("ingress", a.Ingress).Field("stage", a.Stage);
        // Unavailable add-ons get "why":"arch"; installed and installedVersion appear only for
        // installed add-ons.
        if (!a.Available) jw.Field("why", "arch");
        if (a.Installed) jw.Field("installed", true).Field("installedVersion", a.Version);
        jw.EndObject();
      }
      jw.EndArray();
      jw.EndObject();
    }
    jw.EndArray();
    // Marks the reply as coming from the Supervisor backend.
    jw.Field("supervisor", true);
    jw.EndObject();
  });
}

void svList(Server& s, base::ResponseWriter& w, base::Request& req) {
  SvStoreData d;
  if (base::Status st = svCall(s, req.ctx, "GET", "/addons", std::nullopt, d); !st.ok()) {
    writeError(w, 502, "supervisor", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("apps");
    jw.BeginArray();
    for (const SvAddon& a : d.Addons) {
      jw.BeginObject();
      jw.Field("slug", a.Slug).Field("name", a.Name).Field("version", a.Version).Field("state", a.State);
      // "update" carries the Supervisor's update_available flag.
      jw.Field("ingress", a.Ingress).Field("update", a.UpdateAvail);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Field("supervisor", true);
    jw.EndObject();
  });
}

void svGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string slug = req.PathValue("slug");
  base::Json info;
  // The add-on counts as installed only when its info call succeeds and holds a non-null version.
  // Otherwise its store record is fetched instead, and a failure there answers 404.
  bool installed = svCall(s, req.ctx, "GET", "/addons/" + slug + "/info", std::nullopt, info).ok() &&
                   info.Find("version") != nullptr && !info["version"].is_null();
  if (!installed) {
    info = base::Json();
    if (base::Status st = svCall(s, req.ctx, "GET", "/store/addons/" + slug, std::nullopt, info); !st.ok()) {
      writeError(w, 404, "not_found", st.error().message());
      return;
    }
  }
  std::string docs;
  (void)svCall(s, req.ctx, "GET", "/store/addons/" + slug + "/documentation", std::nullopt, docs);
  base::Json version;
  // The version shown is the first of version_latest and version that is neither null nor an empty
  // text. For example, version_latest "" with version "1.1" gives "1.1", and if neither qualifies
  // it is null.
  for (const char* key : {"version_latest", "version"}) {
    const base::Json& v = member(info, key);
    if (!v.is_null() && !(v.is_string() && v.string_value().empty())) {
      version = v;
      break;
    }
  }
  const base::Json& available = member(info, "available");
  // Only an explicit false in available marks the add-on unsupported; an absent or non-boolean
  // value counts as supported.
  const bool supported = !(available.is_bool() && !available.bool_value());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("app");
    jw.BeginObject();
    jw.Field("slug", slug);
    jw.Field("name", member(info, "name"));
    jw.Field("description", member(info, "description"));
    jw.Field("ingress", member(info, "ingress"));
    jw.Field("hostNetwork", member(info, "host_network"));
    jw.Field("hasIcon", member(info, "icon"));
    jw.Field("arch", member(info, "arch"));
    jw.Field("url", member(info, "url"));
    jw.Field("version", version);
    jw.EndObject();
    jw.Field("installed", installed).Field("supported", supported).Field("supervisor", true).Field("docs", docs);
    // The state, spec, options, update flag and Home Assistant ingress path are written only for
    // installed add-ons, all taken from the info reply.
    if (installed) {
      jw.Key("state");
      jw.BeginObject();
      jw.Field("state", member(info, "state"));
      jw.EndObject();
      jw.Key("spec");
      jw.BeginObject();
      jw.Field("version", member(info, "version"));
      jw.Field("ingress", member(info, "ingress"));
      jw.EndObject();
      jw.Field("options", member(info, "options"));
      jw.Field("updateAvailable", member(info, "update_available"));
      jw.Field("haIngress", "/hassio/ingress/" + slug);
    }
    jw.EndObject();
  });
}

void svOptions(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string slug = req.PathValue("slug");
  SvOptionsBody body;
  // The body is read with a limit of 65536 bytes; an unreadable body, absent options or null
  // options all answer 400.
  if (base::Status st = readBodyN(req, body, 65536); !st.ok() || !body.Options || body.Options->is_null()) {
    writeError(w, 400, "bad_request", "options expected");
    return;
  }
  base::Json send = base::Json::Object();
  send.Set("options", *body.Options);
  base::Json reply;
  // The Supervisor's reply data is not used; its error message is passed on as invalid_options.
  if (base::Status st = svCall(s, req.ctx, "POST", "/addons/" + slug + "/options", send, reply); !st.ok()) {
    writeError(w, 400, "invalid_options", st.error().message());
    return;
  }
  std::optional<setup::Apply> task;
  // A restart is asked for only when requested and a setup store exists. A failed request leaves
  // no task, and the reply still says saved.
  if (body.Restart && s.Setup != nullptr)
    if (base::Result<setup::Apply> t = s.Setup->RequestApp("restart", slug); t.ok()) task = *t;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    if (task) jw.Field("task", *task);
    jw.EndObject();
  });
}

void svFile(Server& s, base::ResponseWriter& w, base::Request& req, std::string_view slug, std::string_view file) {
  const std::string path = "/addons/" + std::string(slug) + "/" + std::string(file);
  std::string buf;
  // For icon and logo, the installed add-on's image is tried first. A failed call, an empty body
  // or a body beginning with '{' falls back to the store's copy, and a failed fallback keeps what
  // the first call gave.
  if (file == "icon" || file == "logo") {
    base::Status st = svCall(s, req.ctx, "GET", path, std::nullopt, buf);
    if (!st.ok() || buf.empty() || buf.starts_with('{')) {
      std::string store;
      if (svCall(s, req.ctx, "GET", "/store" + path, std::nullopt, store).ok()) buf = std::move(store);
    }
    // The type is image/png whatever was fetched, cached for 86400 s (one day).
    w.header().Set("Content-Type", "image/png");
    w.header().Set("Cache-Control", "max-age=86400");
  } else {
    (void)svCall(s, req.ctx, "GET", path, std::nullopt, buf);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
  }
  // The reply is 200 in every case, with an empty body when nothing could be fetched.
  w.WriteHeader(200);
  (void)w.Write(buf);
}

}  // namespace tarvel::api
