// Home Assistant's own backups and their schedule, for the owner: the list with the
// schedule, a backup made now, deleting, restoring and downloading one (streamed through
// as it comes), and a schedule change.
// Everything is made on and restored from the home computer's local backup agent; Home
// Assistant keeps the backups, and the shaping and checks are haadmin/backups.h.
#include <chrono>
#include <string>

#include "api/access.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "haadmin/admin.h"
#include "haadmin/backups.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

// The list and schedule limits apply to each Home Assistant command and to the shared context of
// all the calls in one request.
constexpr auto kListLimit = std::chrono::seconds(20);
constexpr auto kCreateLimit = std::chrono::seconds(30);
// A restore waits much longer than the other commands for Home Assistant to answer.
constexpr auto kRestoreLimit = std::chrono::minutes(10);
constexpr auto kScheduleLimit = std::chrono::seconds(20);

// The create body; an unreadable body becomes these defaults, so a backup without the database is
// made.
struct CreateBody {
  std::string Name;
  bool Database = false;
};
void jsonFields(base::JsonRecord& r, CreateBody& b) {
  r.Name("api.haBackupCreate").Field("name", b.Name).Field("database", b.Database);
}
// The restore body; the password is sent only when it is not empty.
struct RestoreBody {
  bool Database = false;
  std::string Password;
};
void jsonFields(base::JsonRecord& r, RestoreBody& b) {
  r.Name("api.haBackupRestore").Field("database", b.Database).Field("password", b.Password);
}

// Every Home Assistant command here starts as {"type": type}, and the other fields are added by
// the caller.
base::Json command(std::string_view type) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", type);
  return cmd;
}

// Asks Home Assistant which backup agents it has and lets LocalAgent pick the local one. A failed
// query is not reported here: LocalAgent receives null instead.
std::string localAgent(Server& s, const base::Context& ctx, std::chrono::seconds limit) {
  base::Result<base::Json> got = haCommand(s, ctx, command("backup/agents/info"), limit);
  return haadmin::LocalAgent(got.ok() ? &*got : nullptr);
}

// Writes the 400 itself, so each caller only returns when this gives false.
bool checkID(base::ResponseWriter& w, base::Request& req) {
  if (haadmin::BackupIDOK(req.PathValue("id"))) return true;
  writeError(w, 400, "bad_request", "bad backup id");
  return false;
}

void haBackupList(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kListLimit);
  // Both commands share ctx, so the list and the schedule query together stay within one 20-second
  // window.
  base::Result<base::Json> info = haCommand(s, ctx, command("backup/info"), kListLimit);
  if (!info.ok()) {
    // cancel runs on both paths, here before the early return and below after the second command.
    cancel();
    return backendErr(w, info.error());
  }
  std::vector<haadmin::HABackup> backups = haadmin::ReadBackups(*info);
  // A failed schedule query does not fail the list: ScheduleOf receives null, and the backups are
  // still returned.
  base::Result<base::Json> config = haCommand(s, ctx, command("backup/config/info"), kListLimit);
  cancel();
  base::Json schedule = haadmin::ScheduleOf(config.ok() ? &*config : nullptr);
  // state points into *info, which lives until the reply below has been written. When it is
  // missing, a default Json value is written.
  const base::Json* state = info->Find("state");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("backups", backups);
    jw.Key("state");
    jw.Value(state != nullptr ? *state : base::Json());
    jw.Key("schedule");
    jw.Value(schedule);
    jw.EndObject();
  });
}

// Starts a backup and answers 202 only because Home Assistant accepted the command; the backup
// itself is not awaited.
void haBackupCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  CreateBody body;
  if (!readBody(req, body).ok()) body = CreateBody{};
  // BackupName receives the home's current time along with the requested name, which may be empty.
  const std::string name = haadmin::BackupName(body.Name, homeNow(s));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCreateLimit);
  base::Json cmd = command("backup/generate");
  base::Json agents = base::Json::Array();
  // The agent lookup uses the same 30-second context as the generate command that follows it.
  agents.Push(localAgent(s, ctx, kCreateLimit));
  cmd.Set("agent_ids", std::move(agents));
  // Home Assistant is always included; only the database part is up to the caller.
  cmd.Set("include_homeassistant", true);
  cmd.Set("include_database", body.Database);
  cmd.Set("name", name);
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), kCreateLimit);
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  s.log.Info("home assistant backup started", {{"name", name}, {"database", body.Database}, {"by", callerName(req)}});
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("started", true);
    jw.Field("name", name);
    jw.EndObject();
  });
}

void haBackupDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!checkID(w, req)) return;
  base::Json cmd = command("backup/delete");
  cmd.Set("backup_id", req.PathValue("id"));
  // Deleting uses the request's own context and passes kCreateLimit as the command limit.
  if (base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kCreateLimit); !got.ok())
    return backendErr(w, got.error());
  s.log.Info("home assistant backup deleted", {{"backup", req.PathValue("id")}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("deleted", true);
    jw.EndObject();
  });
}

void haBackupRestore(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!checkID(w, req)) return;
  RestoreBody body;
  if (!readBody(req, body).ok()) body = RestoreBody{};
  // A restore counts as started only once its command was sent: without a connection
  // nothing was.
  if (s.ha == nullptr || !s.ha->Connected()) return backendErr(w, base::Error(ha::kNotConnected));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kRestoreLimit);
  base::Json cmd = command("backup/restore");
  cmd.Set("backup_id", req.PathValue("id"));
  // The ten-minute limit is passed as 600 seconds, because the limit is given in seconds.
  cmd.Set("agent_id", localAgent(s, ctx, std::chrono::duration_cast<std::chrono::seconds>(kRestoreLimit)));
  cmd.Set("restore_homeassistant", true);
  cmd.Set("restore_database", body.Database);
  if (!body.Password.empty()) cmd.Set("password", body.Password);
  base::Result<base::Json> got =
      haCommand(s, ctx, std::move(cmd), std::chrono::duration_cast<std::chrono::seconds>(kRestoreLimit));
  cancel();
  if (!got.ok()) {
    // Home Assistant closes the connection when it goes down to restore.
    const std::string& text = got.error().message();
    // For example, an error reading "connection closed" still answers 202 with restoring true. Any
    // other error answers as a backend error.
    if (text.find("closed") == std::string::npos && text.find("not connected") == std::string::npos)
      return backendErr(w, got.error());
  }
  // The log entry is a warning rather than info, unlike the other backup actions.
  s.log.Warn("home assistant restore started",
             {{"backup", req.PathValue("id")}, {"database", body.Database}, {"by", callerName(req)}});
  writeJSONWith(w, 202, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("restoring", true);
    jw.EndObject();
  });
}

// The download may run for up to two hours, since the archive streams straight through to the
// caller.
constexpr auto kDownloadLimit = std::chrono::hours(2);

void haBackupDownload(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!checkID(w, req)) return;
  // Without an HA client, the token result is an error, and the answer is a 502 before anything
  // else runs.
  base::Result<std::string> token = s.ha != nullptr ? s.ha->Token() : base::Result<std::string>(base::Error(""));
  if (!token.ok()) return writeError(w, 502, "backend_error", "no Home Assistant token");
  const std::string id = req.PathValue("id");
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kDownloadLimit);
  // The agent lookup gets its own 30 seconds inside the two-hour context.
  const std::string agent = localAgent(s, ctx, std::chrono::seconds(30));
  std::string refused;  // the status line of an answer other than 200
  // Set once the 200 header has gone out; after that, the status can no longer change.
  bool started = false;
  // DownloadBackup calls the head callback first and then the chunk callback for each piece of the
  // body.
  base::Status st = s.haAdmin->DownloadBackup(
      ctx, s.ha->BaseURL(), *token, id, agent,
      [&](const base::HttpResponse& head) -> base::Status {
        if (head.status != 200) {
          // For example, a 404 with the text "Not Found" is later reported as "Home Assistant
          // answered Not Found". Without a status text, it becomes "404".
          refused = head.status_text.empty() ? std::to_string(head.status) : head.status_text;
          return base::Ok();
        }
        w.header().Set("Content-Type", "application/x-tar");
        w.header().Set("Content-Disposition", "attachment; filename=\"home-assistant-" + id + ".tar\"");
        // The length is forwarded only when Home Assistant sent one.
        if (std::string length = head.headers.Get("Content-Length"); !length.empty())
          w.header().Set("Content-Length", length);
        // Tells an nginx proxy in front not to buffer the stream, so chunks reach the caller as
        // they come.
        w.header().Set("X-Accel-Buffering", "no");
        w.WriteHeader(200);
        started = true;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        // Chunks of a refused answer are dropped rather than passed on.
        if (!started) return base::Ok();
        // The result of the write, including a failure of the caller's connection, goes back to
        // DownloadBackup.
        return w.Write(chunk);
      });
  cancel();
  // Once the header was sent, no error reply can follow, whatever st holds.
  if (started) return;  // a transfer that broke off simply ends
  if (!refused.empty()) return writeError(w, 502, "backend_error", "Home Assistant answered " + refused);
  // st is reported only when neither the header was sent nor Home Assistant refused.
  if (!st.ok()) return writeError(w, 502, "backend_error", st.error().message());
}

void haBackupSchedule(Server& s, base::ResponseWriter& w, base::Request& req) {
  haadmin::ScheduleBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kScheduleLimit);
  // The checks come before any command; the agent fills in the checked update.
  if (base::Result<base::Json> checked = haadmin::ScheduleUpdate(body, haadmin::kLocalAgent); !checked.ok()) {
    cancel();
    return writeError(w, 400, checked.error().code(), checked.error().message());
  }
  // This update differs from the checked one only in its agent, and *cmd is used without checking
  // it again.
  base::Result<base::Json> cmd = haadmin::ScheduleUpdate(body, localAgent(s, ctx, kScheduleLimit));
  base::Result<base::Json> got = haCommand(s, ctx, std::move(*cmd), kScheduleLimit);
  cancel();
  if (!got.ok()) return backendErr(w, got.error());
  // Only the recurrence is logged, not the whole schedule.
  s.log.Info("home assistant backup schedule changed", {{"recurrence", body.Recurrence}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("saved", true);
    jw.EndObject();
  });
}

}  // namespace

void routeHABackups(Router& r, Server& s) {
  r.Handle("GET /api/v1/ha/backups", guardedRoute(s, auth::kScopeAdmin, haBackupList));
  r.Handle("POST /api/v1/ha/backups", guardedRoute(s, auth::kScopeAdmin, haBackupCreate));
  r.Handle("DELETE /api/v1/ha/backups/{id}", guardedRoute(s, auth::kScopeAdmin, haBackupDelete));
  r.Handle("POST /api/v1/ha/backups/{id}/restore", guardedRoute(s, auth::kScopeAdmin, haBackupRestore));
  r.Handle("GET /api/v1/ha/backups/{id}/download", guardedRoute(s, auth::kScopeAdmin, haBackupDownload));
  r.Handle("PUT /api/v1/ha/backups/schedule", guardedRoute(s, auth::kScopeAdmin, haBackupSchedule));
}

}  // namespace tarvel::api
