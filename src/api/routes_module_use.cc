// Two components used through the hub rather than through their own pages, each route
// only while its component is installed:
//   GET /api/v1/modules/localai/models            (admin) the model server's models, the
//                                                 downloads of this process and the
//                                                 suggested models
//   POST /api/v1/modules/localai/models           (admin) starts a download in the
//                                                 background (202), or shows the one
//                                                 still running
//   DELETE /api/v1/modules/localai/models/{name}  (admin) removes a model
//   GET /api/v1/modules/nvr/events                (read) the recorder's latest events
//   GET /api/v1/modules/nvr/events/{id}/snapshot  (read) an event's picture
// A download outlives its request: it runs as a task of its own, with a client of its
// own that has no overall time-out, for at most 6 hours or until the hub stops.
#include <chrono>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "modules/localai.h"
#include "modules/nvr.h"

namespace tarvel::api {

namespace {

// Gives the hub's own JSON routes for the local AI model server and the video recorder. Each
// handler first passes moduleGate for its component, then calls that component's address and turns
// the answer into the hub's JSON. Model downloads live in the table that pullTable returns, which
// is shared by the whole process. A POST records a download with Begin and starts a background
// task that calls Run only when Begin reports a new entry. The listing reads that same table, so
// downloads started by earlier requests show up while they run.
constexpr std::size_t kBodyMax = 64 << 10;
// 8 << 20 is 8 MiB, the most read from the recorder for one picture; kBodyMax above, 64 << 10,
// caps a download request's body at 64 KiB.
constexpr std::size_t kSnapshotMax = 8 << 20;
// Upper bound for one download task: its context ends at this limit or when the hub's context
// ends, whichever comes first.
constexpr std::chrono::hours kPullLimit{6};
constexpr char kBadModel[] = "a model name such as qwen2.5:3b";

// The downloads of this process.
modules::Pulls& pullTable() {
  // Function-local static, built on first call and shared by every request handler and every
  // download task.
  static modules::Pulls pulls;
  return pulls;
}

// The downloads' own client: no overall time-out, since a model takes hours on a slow line.
base::HttpClient& pullClient() {
  // Made once on first use and shared by all download tasks; request handlers use s.http instead.
  static const base::HttpClientPtr client = base::NewHttpClient();
  return *client;
}

std::string nvrURL(const Server& s) { return moduleURL("TARVEL_NVR_URL", hostSetting(s, "nvr", "http://tarvel-nvr:5000")); }

// The part of one entry in the model server's /api/tags answer that is kept and passed on.
struct LocalModel {
  std::string Name;
  std::int64_t Size = 0;
  base::Time ModifiedAt;
};
void jsonFields(base::JsonRecord& r, LocalModel& m) {
  r.Name("api.localModel").Field("name", m.Name).Field("size", m.Size).Field("modified_at", m.ModifiedAt);
}
struct LocalTags {
  std::vector<LocalModel> Models;
};
void jsonFields(base::JsonRecord& r, LocalTags& t) { r.Name("api.localTags").Field("models", t.Models); }

void localAIModels(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleGate(s, w, "localai")) return;
  const std::string base = localAIURL(s);
  LocalTags tags;
  bool reachable = false;
  // The model server gets 5 seconds. On a failed fetch, or an answer that does not bind to
  // LocalTags, reachable stays false and the reply is still 200 with an empty model list.
  if (base::Result<base::Json> got = modules::FetchObject(s.http.get(), req.ctx, base + "/api/tags", std::chrono::seconds(5));
      got.ok()) {
    base::JsonDecoder d;
    reachable = d.Bind(*got, tags).ok();
    // A failed Bind may have filled part of tags, so it is reset to empty.
    if (!reachable) tags = LocalTags{};
  }
  // Copied out of the table before the reply is written, so the reply shows one moment's state.
  const std::vector<modules::PullState> downloads = pullTable().List();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reachable", reachable).Field("models", tags.Models).Field("downloads", downloads);
    // endpoint tells the client which model-server address was asked.
    jw.Field("suggested", modules::SuggestedModels()).Field("endpoint", base);
    jw.EndObject();
  });
}

struct PullBody {
  std::string Model;
};
void jsonFields(base::JsonRecord& r, PullBody& b) { r.Name("api.localAIPull").Field("model", b.Model); }

void writeDownload(base::ResponseWriter& w, const modules::PullState& st) {
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("download", st);
    jw.EndObject();
  });
}

void localAIPull(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleGate(s, w, "localai")) return;
  PullBody body;
  // A body that cannot be read, one over kBodyMax and an invalid model name all get the same 400.
  if (!readBodyN(req, body, kBodyMax).ok() || !modules::ValidModelName(body.Model)) {
    writeError(w, 400, "bad_model", kBadModel);
    return;
  }
  // Begin returns the table's state for this model and whether this call made the entry. When
  // started is false, that existing state is answered with 202 and no second task is started.
  auto [st, started] = pullTable().Begin(body.Model, s.wallNow().UTC());
  if (!started) {
    writeDownload(w, st);
    return;
  }
  s.log.Info("local AI model download", {{"model", body.Model}, {"by", callerName(req)}});
  const std::string base = localAIURL(s);
  // base and the name are captured by value because the task runs after the request returns; s is
  // captured by reference, so the Server must outlive the task.
  s.startTask("local AI model download", [&s, base, name = body.Model] {
    // The time-out derives from hubContext rather than req.ctx, so the download is not cancelled
    // when the request ends.
    auto [ctx, cancel] = base::Context::WithTimeout(s.hubContext(), kPullLimit);
    pullTable().Run(ctx, pullClient(), base, name);
    // Releases the timer once Run returns.
    cancel();
  });
  // st is the state as Begin recorded it, before the task has made any progress.
  writeDownload(w, st);
}

void localAIDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleGate(s, w, "localai")) return;
  const std::string name = req.PathValue("name");
  // Checked before anything is sent to the model server.
  if (!modules::ValidModelName(name)) {
    writeError(w, 400, "bad_model", "bad model name");
    return;
  }
  base::HttpRequest del;
  del.method = "DELETE";
  del.url = localAIURL(s) + "/api/delete";
  del.headers.Set("Content-Type", "application/json");
  base::Json model = base::Json::Object();
  model.Set("model", name);
  // If ToJson fails, "{}" is sent instead.
  del.body = base::ToJson(model).value_or("{}");
  base::Result<base::HttpResponse> resp = base::Error("no outgoing HTTP client");
  // CheckAddress screens the URL before any request is made; its refusal becomes the same 502 as a
  // network failure.
  if (base::Status st = modules::CheckAddress(s.http.get(), "Delete", del.url); !st.ok())
    resp = st.error();
  else
    resp = base::DoLimited(*s.http, req.ctx, del, 64 << 10);
  if (!resp.ok()) {
    writeError(w, 502, "localai_unreachable", resp.error().message());
    return;
  }
  // Any status other than 200, including other 2xx codes, counts as a refusal, and the server's
  // status text is passed on.
  if (resp->status != 200) {
    writeError(w, 502, "localai_refused", resp->status_text);
    return;
  }
  s.log.Info("local AI model removed", {{"model", name}, {"by", callerName(req)}});
  writeTrue(w, 200, "ok");
}

void nvrEvents(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleGate(s, w, "nvr")) return;
  base::Json events = base::Json::Array();
  bool reachable = false;
  // The recorder answers a list, which FetchObject would refuse; read it here.
  base::HttpRequest get;
  // limit=30 asks the recorder for at most 30 events.
  get.url = nvrURL(s) + "/api/events?limit=30";
  if (modules::CheckAddress(s.http.get(), "Get", get.url).ok()) {
    // 8 seconds, also bounded by the request's own context.
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(8));
    base::Result<base::HttpResponse> resp = base::DoLimited(*s.http, ctx, get, 4 << 20);
    cancel();
    // Every failure (refused address, network error, non-200, unparsable body or a non-array)
    // leaves reachable false and events empty, still with 200.
    if (resp.ok() && resp->status == 200)
      if (base::Result<base::Json> list = base::ParseJson(resp->body); list.ok() && list->is_array()) {
        reachable = true;
        events = modules::NvrEvents(*list);
      }
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("reachable", reachable).Field("events", events);
    jw.EndObject();
  });
}

void nvrSnapshot(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!moduleGate(s, w, "nvr")) return;
  const std::string id = req.PathValue("id");
  // The id is validated before it is put into the URL path.
  if (!modules::ValidEventID(id)) {
    writeError(w, 400, "bad_event", "bad event id");
    return;
  }
  base::HttpRequest get;
  get.url = nvrURL(s) + "/api/events/" + id + "/snapshot.jpg";
  base::Result<base::HttpResponse> resp = base::Error("no outgoing HTTP client");
  if (base::Status st = modules::CheckAddress(s.http.get(), "Get", get.url); !st.ok())
    resp = st.error();
  else
    resp = base::DoLimited(*s.http, req.ctx, get, kSnapshotMax);
  if (!resp.ok()) {
    writeError(w, 502, "nvr_unreachable", resp.error().message());
    return;
  }
  const std::string type = resp->headers.Get("Content-Type");
  // A 200 that is not an image/ type is treated like a missing picture: 404 rather than 502.
  if (resp->status != 200 || !type.starts_with("image/")) {
    writeError(w, 404, "no_snapshot", "no snapshot for this event");
    return;
  }
  // The recorder's own image type is passed on unchanged.
  w.header().Set("Content-Type", type);
  // private keeps shared caches from storing it; the caller may cache it for 3600 seconds, one
  // hour.
  w.header().Set("Cache-Control", "private, max-age=3600");
  w.WriteHeader(200);
  (void)w.Write(resp->body);
}

}  // namespace

// Model management needs the admin scope; the recorder's events and pictures need only the read
// scope.
void routeModuleUse(Router& r, Server& s) {
  r.Handle("GET /api/v1/modules/localai/models", guardedRoute(s, auth::kScopeAdmin, localAIModels));
  r.Handle("POST /api/v1/modules/localai/models", guardedRoute(s, auth::kScopeAdmin, localAIPull));
  r.Handle("DELETE /api/v1/modules/localai/models/{name}", guardedRoute(s, auth::kScopeAdmin, localAIDelete));
  r.Handle("GET /api/v1/modules/nvr/events", guardedRoute(s, auth::kScopeRead, nvrEvents));
  r.Handle("GET /api/v1/modules/nvr/events/{id}/snapshot", guardedRoute(s, auth::kScopeRead, nvrSnapshot));
}

}  // namespace tarvel::api
