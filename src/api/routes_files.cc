// Configuration files through the configuration-file service, for the administrator:
// listing, reading, history and earlier versions, folders, deletion and writing go to
// the service (haadmin/files.h) and its JSON answers come back unchanged; a write is
// checked first (YAML and JSON), and Home Assistant restarts only after its own
// configuration check passes. Writing, making folders, deleting and restarting are for
// people only, never for a developer token.
//
// A `path` or `dir` that is absolute or holds "..", a NUL or a backslash is refused here,
// before the service sees it.
#include <chrono>
#include <string>
#include <vector>

#include "api/developer.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "haadmin/files.h"

namespace tarvel::api {

namespace {

// Largest body a write accepts, 3 << 20 = 3,145,728 bytes; readBodyN refuses anything longer
// before the content is checked or sent on.
constexpr std::size_t kWriteLimit = 3 << 20;
// Deadline for the availability probe in filesStatus, so a slow service holds up the status answer
// by at most three seconds.
constexpr auto kStatusLimit = std::chrono::seconds(3);
// One deadline shared by Home Assistant's configuration check and, in filesRestartHA, by the
// restart call after it; both together must finish within sixty seconds.
constexpr auto kHALimit = std::chrono::seconds(60);

// Body of PUT /files/write; the target path comes from the query, not from here. An empty
// IfModified sends no ifModified to the service, and Force both skips the local check and goes on
// as force=1.
struct WriteBody {
  std::string Content;
  bool Force = false;
  std::string IfModified;
};
void jsonFields(base::JsonRecord& r, WriteBody& b) {
  r.Name("api.fileWrite").Field("content", b.Content).Field("force", b.Force).Field("ifModified", b.IfModified);
}

// Body of POST /files/validate: the path only decides how Content is checked; nothing is read or
// written.
struct ValidateBody {
  std::string Path;
  std::string Content;
};
void jsonFields(base::JsonRecord& r, ValidateBody& b) {
  r.Name("api.fileValidate").Field("path", b.Path).Field("content", b.Content);
}

// One operation of the service as the pass-through routes name it.
struct FileOp {
  // Anything but "GET" makes the route a change, which needs a person caller and is logged on
  // success.
  std::string_view method;
  std::string_view path;  // "/list"
  // Query parameter names copied from the caller's request to the service.
  std::vector<std::string_view> params;
};

// A caller's path or folder that could leave the configuration folder.
bool outsidePath(std::string_view p) {
  // Example: "packages/lights.yaml" passes; "/etc/x", "a/../b" and "a\\b" are refused, and so is
  // "notes..txt", since any ".." counts. An empty string passes.
  return p.starts_with('/') || p.find("..") != std::string_view::npos || p.find('\0') != std::string_view::npos ||
         p.find('\\') != std::string_view::npos;
}

// The query of an operation from the caller's parameters of these names (each its first
// value, "" when missing); false, with the refusal answered, for a path outside the folder.
bool serviceQuery(base::ResponseWriter& w, const base::Request& req, const std::vector<std::string_view>& names,
                  base::UrlValues& query) {
  // A name the caller did not give still goes on, with an empty value.
  for (std::string_view name : names) {
    std::string v = req.Query(name);
    // Only "path" and "dir" are checked; other names such as "v" go through as given.
    if ((name == "path" || name == "dir") && outsidePath(v)) {
      writeError(w, 400, "bad_request", std::string(name) + " must name a place inside the configuration folder");
      return false;
    }
    // Only the first value of a repeated parameter is kept.
    query[std::string(name)] = {v};
  }
  return true;
}

// Answer for a failure to reach the service, as opposed to an error the service itself answered.
void unavailable(base::ResponseWriter& w) { writeError(w, 503, "files_unavailable", haadmin::filesUnavailableText()); }

// The service's status code and body are relayed as they are, its own error replies included; only
// the content type is set here.
void passOn(base::ResponseWriter& w, const haadmin::FileReply& reply) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

// The pass-through handler of one operation.
base::Handler filesPass(Server& s, FileOp op) {
  // The Server is captured by reference and must outlive the router; op is copied, and its
  // string_views point at the literals given in routeFiles.
  return [&s, op](base::ResponseWriter& w, base::Request& req) {
    // Reads are open to any admin-scope caller; a change stops here, with personCaller's own
    // reply, when the caller is not a person.
    if (op.method != "GET" && !personCaller(w, req)) return;
    base::UrlValues query;
    if (!serviceQuery(w, req, op.params, query)) return;
    base::Result<haadmin::FileReply> got = s.haAdmin->files().Do(req.ctx, s.setupDir, op.method, op.path, query);
    if (!got.ok()) {
      unavailable(w);
      return;
    }
    // Only a successful change is logged; substr(1) drops the leading slash, so "/mkdir" logs
    // "configuration file mkdir".
    if (op.method != "GET" && got->status == 200)
      s.log.Info("configuration file " + std::string(op.path.substr(1)),
                 {{"path", req.Query("path")}, {"by", callerName(req)}});
    passOn(w, *got);
  };
}

void filesStatus(Server& s, base::ResponseWriter& w, base::Request& req) {
  // cancel right after the call releases the deadline instead of holding it to the end of the
  // handler.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kStatusLimit);
  // Listing the root folder "." is the probe; the listing itself is dropped.
  base::Result<haadmin::FileReply> got = s.haAdmin->files().Do(ctx, s.setupDir, "GET", "/list", {{"dir", {"."}}});
  cancel();
  // Always answers 200: an unreachable service shows as available false, not as an error.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("available", got.ok() && got->status == 200);
    jw.Field("haMode", s.cfg.HAMode);
    jw.Field("haConnected", s.ha != nullptr && s.ha->Connected());
    jw.EndObject();
  });
}

void writeProblems(base::JsonWriter& jw, const std::vector<haadmin::yamlProblem>& problems) {
  jw.Field("problems", problems);
}

// The caller kind is checked before the body is read, and the path before the content check, so a
// refused path never costs a parse.
void filesWrite(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  WriteBody body;
  if (base::Status st = readBodyN(req, body, kWriteLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  const std::string path = req.Query("path");
  if (outsidePath(path)) {
    writeError(w, 400, "bad_request", "path must name a place inside the configuration folder");
    return;
  }
  if (!body.Force) {
    // The first problem's message becomes the error message, and the full list goes with it as
    // "problems".
    std::vector<haadmin::yamlProblem> problems = haadmin::Problems(path, body.Content);
    if (!problems.empty()) {
      writeJSONWith(w, 422, [&](base::JsonWriter& jw) {
        jw.BeginObject();
        jw.Key("error");
        jw.BeginObject();
        jw.Field("code", "invalid").Field("message", problems.front().Message);
        jw.EndObject();
        writeProblems(jw, problems);
        jw.EndObject();
      });
      return;
    }
  }
  base::UrlValues query = {{"path", {path}}};
  if (!body.IfModified.empty()) query["ifModified"] = {body.IfModified};
  if (body.Force) query["force"] = {"1"};
  // Taken before the move below, which hands body.Content to the service.
  const std::size_t bytes = body.Content.size();
  base::Result<haadmin::FileReply> got =
      s.haAdmin->files().Do(req.ctx, s.setupDir, "PUT", "/write", query, std::move(body.Content));
  if (!got.ok()) {
    unavailable(w);
    return;
  }
  if (got->status == 200)
    s.log.Info("configuration file saved",
               {{"path", path}, {"bytes", static_cast<std::int64_t>(bytes)}, {"by", callerName(req)}});
  passOn(w, *got);
}

// Has no person check, so a developer token may validate too; the service is never reached. Always
// 200, with ok true exactly when there are no problems.
void filesValidate(Server&, base::ResponseWriter& w, base::Request& req) {
  ValidateBody body;
  if (!decode(w, req, body)) return;
  std::vector<haadmin::yamlProblem> problems = haadmin::Problems(body.Path, body.Content);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    writeProblems(jw, problems);
    jw.Field("ok", problems.empty());
    jw.EndObject();
  });
}

// Only the exact result "valid" counts as valid; the errors are passed on in generic JSON form.
void filesCheckHA(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHALimit);
  base::Result<ConfigCheck> got = haCheckConfig(s, ctx);
  cancel();
  if (!got.ok()) {
    writeError(w, 502, "ha_unavailable", got.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("valid", got->result == "valid");
    jw.Field("result", got->result);
    jw.Key("errors");
    jw.Value(got->errors, base::JsonStyle::kGeneric);
    jw.EndObject();
  });
}

// The restart is asked for only after a fresh check in the same context returns "valid"; otherwise
// the answer is 409 with the check's errors and no restart is sent. cancel runs on every way out.
void filesRestartHA(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!personCaller(w, req)) return;
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHALimit);
  base::Result<ConfigCheck> got = haCheckConfig(s, ctx);
  if (!got.ok()) {
    cancel();
    writeError(w, 502, "ha_unavailable", got.error().message());
    return;
  }
  if (got->result != "valid") {
    cancel();
    writeJSONWith(w, 409, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Key("error");
      jw.BeginObject();
      jw.Field("code", "invalid_config").Field("message", "Home Assistant's configuration check failed");
      jw.EndObject();
      jw.Key("errors");
      jw.Value(got->errors, base::JsonStyle::kGeneric);
      jw.EndObject();
    });
    return;
  }
  base::Status st = haService(s, ctx, "homeassistant", "restart");
  cancel();
  if (!st.ok()) {
    writeError(w, 502, "ha_unavailable", st.error().message());
    return;
  }
  // The 200 only means the restart was asked for; Home Assistant coming back is not waited for.
  s.log.Info("home assistant restarted from the configuration editor", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("restarting", true);
    jw.EndObject();
  });
}

}  // namespace

void routeFiles(Router& r, Server& s) {
  // Wraps the pass-through handlers in the admin scope; the other routes get the same scope from
  // guardedRoute.
  auto admin = [&s](base::Handler h) { return s.need(auth::kScopeAdmin, std::move(h)); };
  r.Handle("GET /api/v1/files/status", guardedRoute(s, auth::kScopeAdmin, filesStatus));
  r.Handle("GET /api/v1/files/list", admin(filesPass(s, {"GET", "/list", {"dir"}})));
  r.Handle("GET /api/v1/files/read", admin(filesPass(s, {"GET", "/read", {"path"}})));
  r.Handle("GET /api/v1/files/history", admin(filesPass(s, {"GET", "/history", {"path"}})));
  r.Handle("GET /api/v1/files/version", admin(filesPass(s, {"GET", "/version", {"path", "v"}})));
  r.Handle("POST /api/v1/files/mkdir", admin(filesPass(s, {"POST", "/mkdir", {"path"}})));
  // Maps to the service's "/delete" with the caller's path.
  r.Handle("DELETE /api/v1/files", admin(filesPass(s, {"DELETE", "/delete", {"path"}})));
  r.Handle("PUT /api/v1/files/write", guardedRoute(s, auth::kScopeAdmin, filesWrite));
  r.Handle("POST /api/v1/files/validate", guardedRoute(s, auth::kScopeAdmin, filesValidate));
  r.Handle("POST /api/v1/files/check", guardedRoute(s, auth::kScopeAdmin, filesCheckHA));
  r.Handle("POST /api/v1/files/restart-ha", guardedRoute(s, auth::kScopeAdmin, filesRestartHA));
}

}  // namespace tarvel::api
