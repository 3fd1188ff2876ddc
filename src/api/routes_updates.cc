// The update job: POST /api/v1/updates/install checks the request and starts one job in
// the background (or files the hub's own update with the host agent); the run makes a
// Home Assistant backup without the history database, installs each update in turn,
// restarts Home Assistant when one is pending, and then compares the home with what
// worked before the updates, pushing a message that names the backup when the damage is
// more than trivial. GET /api/v1/updates/job shows the current job.
//
// Every wait, poll and deadline of the run is multiplied by Server::waitScale (test
// support; 1 on a real hub). The per-request limits of Home Assistant commands are not.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/assistant.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/maintain.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/updates.h"
#include "base/text.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "setup/store.h"
#include "setup/updates.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Requests with more entities than this, or with none, get 400.
constexpr std::size_t kMostUpdates = 50;
// Up to 30 reads of the update's state, with 2-second waits between them and none after the last:
// 58 seconds at scale 1.
constexpr int kInstallPolls = 30;
// Six rounds of 30 seconds each, so the check after the updates lasts up to three minutes at scale
// 1.
constexpr int kCheckRounds = 6;
// Caps the broken entity ids kept in the check result; the counts in the message and the log still
// use the full list.
constexpr std::size_t kBrokenShown = 30;
constexpr auto kCommandLimit = seconds(15);
// Pseudo-id for the Home Assistant Core update. It is installed through updateHACore, not the
// update service, and is always placed last in the run.
constexpr const char kCore[] = "ha-core";
constexpr const char kWhich[] = "which updates?";

struct InstallBody {
  std::vector<std::string> Entities;
};
void jsonFields(base::JsonRecord& r, InstallBody& b) { r.Name("api.updatesInstall").Field("entities", b.Entities); }

struct JobReply {
  std::optional<setup::UpdateJob> Job;
};
void jsonFields(base::JsonRecord& r, JobReply& j) { r.Name("api.updatesJob").Field("job", j.Job); }

struct TaskReply {
  setup::Apply Task;
};
void jsonFields(base::JsonRecord& r, TaskReply& t) { r.Name("api.updatesTask").Field("task", t.Task); }

base::Duration scaled(const Server& s, base::Duration d) {
  // Rounds the tick count times waitScale to the nearest tick; for example, a scale of 0.01 turns
  // 30 minutes into 18 seconds.
  return base::Duration(static_cast<std::int64_t>(std::llround(static_cast<double>(d.count()) * s.waitScale)));
}

std::string textAttr(const ha::State& st, std::string_view key) {
  const base::Json* v = st.attributes.Find(key);
  // Empty when the attribute is missing or is not a string.
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// supported_features as a whole number; 0 when missing or not a number.
std::int64_t features(const ha::State& st) {
  const base::Json* v = st.attributes.Find("supported_features");
  if (v == nullptr || !v->is_number()) return 0;
  std::optional<double> d = v->Double();
  // Truncates toward zero, so 3.9 gives 3; a number that Double cannot read gives 0.
  return d ? static_cast<std::int64_t>(std::trunc(*d)) : 0;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // {"a","b"} gives "a,b"; an empty list gives "".
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

base::Error errorOf(const base::Status& st, std::string_view otherwise) {
  // Used where a wait ends while the status is still ok, so the caller always gets an error.
  return st.ok() ? base::Error(std::string(otherwise)) : st.error();
}

// --- what works -------------------------------------------------------------------------

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

// A snapshot of what works: every visible entity that is available and not an update entity,
// mapped to its friendly name (or its id), plus every loaded config entry mapped to its title. The
// job takes one snapshot before the backup, and brokenSince compares it with later ones.
setup::Working workingNow(Server& s, const base::Context& ctx) {
  setup::Working w;
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({""})) {
      // Update entities are left out of the comparison, as are entities whose state is unavailable
      // or unknown.
      if (st.entity_id.starts_with("update.") || st.state == "unavailable" || st.state == "unknown") continue;
      if (std::optional<ha::Entity> reg = s.store->EntityReg(st.entity_id);
          reg && (set(reg->disabled_by) || set(reg->hidden_by)))
        continue;
      const std::string name = textAttr(st, "friendly_name");
      w.entities[st.entity_id] = name.empty() ? st.entity_id : name;
    }
  // If the REST call fails, or there is no client, the integrations map stays empty.
  if (s.ha != nullptr) {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, kCommandLimit);
    base::Json entries;
    base::Status got = s.ha->REST(limited, "GET", "/api/config/config_entries/entry", nullptr, &entries);
    cancel();
    if (got.ok())
      for (const base::Json& e : std::as_const(entries).items())
        if (e["state"].string_value() == "loaded" && !e["entry_id"].string_value().empty())
          w.integrations[e["entry_id"].string_value()] = e["title"].string_value();
  }
  return w;
}

// --- Home Assistant's backups -----------------------------------------------------------

base::Json command(std::string_view type) {
  base::Json c = base::Json::Object();
  c.Set("type", std::string(type));
  return c;
}

// The ids of the backups Home Assistant lists now; empty when the query fails.
std::set<std::string> listedBackups(Server& s, const base::Context& ctx) {
  // A failed query gives an empty set, so no backup is excluded later.
  std::set<std::string> ids;
  if (base::Result<base::Json> info = haCommand(s, ctx, command("backup/info"), kCommandLimit); info.ok())
    for (const base::Json& b : (*info)["backups"].items()) ids.insert(b["backup_id"].string_value());
  return ids;
}

// Makes the backup named name and gives its label. Backups listed before it was asked
// for are never taken as its own (a second job in the same minute has the same name).
base::Result<std::string> haBackup(Server& s, const base::Context& ctx, const std::string& name,
                                   std::set<std::string>& before) {
  // One 15-second context covers the agent query, the listing and the generate command; it is
  // cancelled before the long poll.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kCommandLimit);
  std::string local;
  base::Result<base::Json> agents = s.ha != nullptr ? s.ha->Command(limited, command("backup/agents/info"))
                                                    : base::Result<base::Json>(base::Error(ha::kNotConnected));
  if (agents.ok())
    for (const base::Json& a : (*agents)["agents"].items())
      if (const std::string& id = a["agent_id"].string_value(); id.ends_with(".local")) local = id;
  // When there is no local agent (no client, a failed query, or none listed), the backup.create
  // service is called instead with a scaled 30-minute deadline. The label is then the generic
  // "backup", and before stays empty.
  if (local.empty()) {
    cancel();
    auto [longer, cancelLonger] = base::Context::WithTimeout(ctx, scaled(s, minutes(30)));
    base::Status st = haService(s, longer, "backup", "create");
    cancelLonger();
    if (!st.ok()) return st.error();
    return std::string("backup");
  }
  // Filled through the out parameter so backupIDByName can later skip the same ids.
  before = listedBackups(s, limited);
  base::Json generate = command("backup/generate");
  base::Json ids = base::Json::Array();
  ids.Push(local);
  generate.Set("agent_ids", std::move(ids));
  generate.Set("include_homeassistant", true);
  // The backup holds Home Assistant's configuration but not its history database.
  generate.Set("include_database", false);
  generate.Set("name", name);
  base::Result<base::Json> made = s.ha->Command(limited, std::move(generate));
  cancel();
  if (!made.ok()) return made.error();
  // Polls every 3 seconds (scaled) until a scaled 30 minutes have passed.
  const auto until = std::chrono::steady_clock::now() + scaled(s, minutes(30));
  while (std::chrono::steady_clock::now() < until) {
    // WaitFor returns false once the job's context ends.
    if (!ctx.WaitFor(scaled(s, seconds(3)))) return errorOf(ctx.Err(), "the update run ended");
    base::Result<base::Json> info = haCommand(s, ctx, command("backup/info"), kCommandLimit);
    // A failed info query is simply retried on the next round.
    if (!info.ok()) continue;
    for (const base::Json& b : (*info)["backups"].items())
      if (b["name"].string_value() == name && !before.contains(b["backup_id"].string_value())) return name;
    const base::Json& last = (*info)["last_action_event"];
    // A failure counts only when the manager is idle again and its last action failed. A reason
    // that is not a string is formatted as JSON.
    if ((*info)["state"].string_value() == "idle" && last["state"].string_value() == "failed") {
      const base::Json& reason = last["reason"];
      return base::Error("Home Assistant: " + (reason.is_string() ? reason.string_value() : base::FormatV(reason)));
    }
  }
  return base::Error("the backup did not finish in 30 minutes");
}

// Home Assistant's id of the backup named name that was not listed before the job.
std::string backupIDByName(Server& s, const base::Context& ctx, const std::string& name,
                           const std::set<std::string>& before) {
  // Gives "" when the query fails or no new backup has this name, for example the "backup" label
  // from the service fallback.
  base::Result<base::Json> info = haCommand(s, ctx, command("backup/info"), kCommandLimit);
  if (!info.ok()) return "";
  for (const base::Json& b : (*info)["backups"].items())
    if (b["name"].string_value() == name && !before.contains(b["backup_id"].string_value()))
      return b["backup_id"].string_value();
  return "";
}

bool haWantsRestart(Server& s, const base::Context& ctx) {
  // True if any repair issue that is not ignored has "restart" in its translation_key or issue_id.
  // A failed query counts as false.
  base::Result<base::Json> got = haCommand(s, ctx, command("repairs/list_issues"), kCommandLimit);
  if (!got.ok()) return false;
  for (const base::Json& i : (*got)["issues"].items())
    if (!i["ignored"].bool_value() && (i["translation_key"].string_value().find("restart") != std::string::npos ||
                                       i["issue_id"].string_value().find("restart") != std::string::npos))
      return true;
  return false;
}

// --- the check after the updates --------------------------------------------------------

void checkAfterUpdates(Server& s, const base::Context& ctx, const setup::Working& before, const std::string& jobID,
                       const std::set<std::string>& backupsBefore) {
  // Marked "checking" first so GET /updates/job shows the check while it runs.
  s.updates.Set(jobID, [](setup::UpdateJob& j) { j.Check = setup::UpdateCheck{"checking", {}, {}, ""}; });
  std::vector<std::string> broken, integrations;
  for (int round = 0; round < kCheckRounds; ++round) {
    // If the context ends during a wait, the function returns and the check stays "checking".
    if (!ctx.WaitFor(scaled(s, seconds(30)))) return;
    // Each round waits first and then compares. The result of the last round is the one judged.
    std::tie(broken, integrations) = setup::brokenSince(before, workingNow(s, ctx));
    if (broken.empty() && integrations.empty()) break;
  }
  setup::UpdateCheck out{"ok", {}, {}, ""};
  // One or two broken entities with no lost integration still count as "ok". For example, 2 broken
  // and 0 integrations gives "ok" with empty lists, while 3 broken gives "problems".
  if (!integrations.empty() || broken.size() > 2) {
    out.State = "problems";
    out.Integrations = integrations;
    out.Broken.assign(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(std::min(broken.size(), kBrokenShown)));
    std::string label;
    // The label is read only while this job is still the current one; otherwise it stays "" and no
    // backup id is found.
    if (std::optional<setup::UpdateJob> j = s.updates.Current(); j && j->ID == jobID) label = j->Backup;
    out.BackupID = backupIDByName(s, ctx, label, backupsBefore);
    // A message is pushed only when aiPush has targets; its result is ignored.
    const std::vector<std::string> targets = aiPush(s).Targets;
    if (!targets.empty()) {
      NotifyMessage m;
      m.Cat = "update";
      m.Targets = targets;
      m.Text = setup::problemsText(homeLang(s), broken.size(), integrations.size(), label);
      auto [limited, cancel] = base::Context::WithTimeout(ctx, kCommandLimit);
      (void)notify(s, limited, std::move(m));
      cancel();
    }
    s.log.Warn("problems after updates",
               {{"entities", static_cast<long long>(broken.size())}, {"integrations", joined(integrations)}});
  }
  s.updates.Set(jobID, [&out](setup::UpdateJob& j) { j.Check = out; });
}

// --- the run ----------------------------------------------------------------------------

base::Status installOne(Server& s, const base::Context& ctx, const std::string& id) {
  // Each call rereads the cached state from the store.
  auto read = [&s, &id]() -> std::optional<ha::State> {
    return s.store != nullptr ? s.store->StateOf(id) : std::nullopt;
  };
  std::optional<ha::State> was = read();
  // "" when the entity has no state yet.
  const std::string before = was ? textAttr(*was, "installed_version") : "";
  {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, scaled(s, minutes(20)));
    // The service call gets a scaled 20 minutes; if it fails, the result is returned at once,
    // without polling.
    base::Status st = s.callService(limited, "update", "install", {id}, base::Json::Object());
    cancel();
    RETURN_IF_ERROR(st);
  }
  for (int poll = 0; poll < kInstallPolls; ++poll) {
    std::optional<ha::State> now = read();
    // Done when the update is no longer pending ("off") or the installed version has changed.
    if (now && (now->state == "off" || textAttr(*now, "installed_version") != before)) break;
    // There is no wait after the last poll. If the context ends, polling stops early.
    if (poll + 1 < kInstallPolls && !ctx.WaitFor(scaled(s, seconds(2)))) break;
  }
  std::optional<ha::State> after = read();
  // It is an error only when the update is still "on" at the old version and in_progress is not
  // true. A run still in progress counts as success.
  if (after && after->state == "on" && textAttr(*after, "installed_version") == before) {
    const base::Json* busy = after->attributes.Find("in_progress");
    if (busy == nullptr || !busy->is_bool() || !busy->bool_value())
      return base::Error("still the old version after installing");
  }
  return base::Ok();
}

void runJob(Server& s, const std::string& jobID, const std::vector<std::string>& install) {
  // The whole job, backup and check included, has a scaled 90 minutes.
  auto [ctx, cancel] = base::Context::WithTimeout(s.hubContext(), scaled(s, minutes(90)));
  // Taken before the backup and any install, so the check compares with the home as it was.
  const setup::Working before = workingNow(s, ctx);
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  std::set<std::string> backupsBefore;
  // The backup is named from the wall clock in the home's time zone, or UTC when there is no
  // store.
  base::Result<std::string> label = haBackup(s, ctx, setup::backupName(s.wallNow(), zone), backupsBefore);
  // A failed backup ends the job before anything is installed.
  if (!label.ok()) {
    s.log.Warn("updates stopped", {{"reason", label.error()}});
    s.updates.Set(jobID, [&label](setup::UpdateJob& j) {
      j.State = "failed";
      j.Message = "backup failed, nothing was updated: " + label.error().message();
    });
    cancel();
    return;
  }
  s.updates.Set(jobID, [&label](setup::UpdateJob& j) {
    j.Backup = *label;
    j.State = "installing";
  });
  // A flag shared with the integration admin; it is cleared here after a core update or a restart.
  std::atomic<bool>& restartRequired = s.haAdmin->integrations().restartRequired;
  bool coreDone = false;
  for (const std::string& id : install) {
    s.updates.Set(jobID, [&id](setup::UpdateJob& j) { j.Current = id; });
    // The core update counts as the restart, so the job shows "restarting" during it and returns
    // to "installing" afterwards whether it worked or not.
    if (id == kCore) {
      s.updates.Set(jobID, [](setup::UpdateJob& j) { j.State = "restarting"; });
      auto [coreCtx, cancelCore] = base::Context::WithTimeout(ctx, scaled(s, minutes(40)));
      base::Status st = updateHACore(s, coreCtx);
      cancelCore();
      if (!st.ok()) s.log.Warn("home assistant core update failed", {{"err", st.error()}});
      if (st.ok()) {
        restartRequired = false;
        coreDone = true;
      }
      s.updates.Set(jobID, [ok = st.ok()](setup::UpdateJob& j) {
        (ok ? j.Done : j.Failed).push_back(kCore);
        if (ok) j.Restarted = true;
        j.State = "installing";
      });
      continue;
    }
    // The updates are installed one after another; a failure is recorded and the loop goes on.
    base::Status st = installOne(s, ctx, id);
    if (!st.ok()) s.log.Warn("update failed", {{"entity", id}, {"err", st.error()}});
    s.updates.Set(jobID, [&id, ok = st.ok()](setup::UpdateJob& j) { (ok ? j.Done : j.Failed).push_back(id); });
  }
  // A restart happens only if core was not updated and either a repair issue or the shared flag
  // asks for one.
  if (!coreDone && (haWantsRestart(s, ctx) || restartRequired.load())) {
    s.updates.Set(jobID, [](setup::UpdateJob& j) {
      j.State = "restarting";
      j.Current.clear();
    });
    base::Status st = haService(s, ctx, "homeassistant", "restart");
    // An error caused by the context ending is not logged.
    if (!st.ok() && !ctx.Done()) s.log.Warn("restart request", {{"err", st.error()}});
    // Waits for Home Assistant even when the restart request failed.
    waitForHA(s, ctx);
    restartRequired = false;
    s.updates.Set(jobID, [](setup::UpdateJob& j) { j.Restarted = true; });
  }
  bool anyDone = false;
  s.updates.Set(jobID, [&anyDone](setup::UpdateJob& j) {
    j.State = "done";
    j.Current.clear();
    if (!j.Failed.empty()) {
      j.State = "failed";
      // Counted against the requested entities, core included: 3 requested with 1 failed gives "2
      // of 3 updated".
      j.Message = std::to_string(j.Done.size()) + " of " + std::to_string(j.Entities.size()) + " updated";
    }
    anyDone = !j.Done.empty();
  });
  // The check runs only when at least one update succeeded.
  if (anyDone) checkAfterUpdates(s, ctx, before, jobID, backupsBefore);
  cancel();
}

// --- the routes -------------------------------------------------------------------------

void install(Server& s, base::ResponseWriter& w, base::Request& req) {
  InstallBody body;
  if (base::Status st = readBody(req, body); !st.ok() || body.Entities.empty() || body.Entities.size() > kMostUpdates) {
    writeError(w, 400, "bad_request", kWhich);
    return;
  }
  // A single "tarvel" entry means the hub's own update. It is filed with the host agent and
  // answered 202 with the task; it never starts a job.
  if (body.Entities.size() == 1 && body.Entities[0] == "tarvel") {
    if (!hostActions(s)) {
      writeError(w, 409, "no_host_actions",
                 "this server cannot run it from the web page: run sudo tarvel update on the server");
      return;
    }
    base::Result<setup::Apply> filed = setup::StoreOr(s.Setup).RequestFile("update", "");
    if (!filed.ok()) {
      // RequestFile refusing, for example because another request is pending, gives 409 busy.
      writeError(w, 409, "busy", filed.error().message());
      return;
    }
    s.log.Info("maintenance requested", {{"action", "update"}, {"by", callerName(req)}});
    writeJSON(w, 202, TaskReply{*filed});
    return;
  }
  std::vector<std::string> list;
  bool core = false;
  for (const std::string& id : body.Entities) {
    if (id == kCore) {
      // Core is accepted only when haCoreNotice marks it installable and the setup store can
      // apply.
      if (!haCoreNotice(s).second || !setup::StoreOr(s.Setup).CanApply()) {
        writeError(w, 409, "not_installable", "Home Assistant Core cannot be updated from here");
        return;
      }
      core = true;
      continue;
    }
    list.push_back(id);
    std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(id) : std::nullopt;
    // Must exist in the store and be an update entity; any bad id rejects the whole request.
    if (!st || !id.starts_with("update.")) {
      writeError(w, 404, "not_found", "no such update: " + id);
      return;
    }
    // Bit 1 of supported_features must be set, or the request is refused.
    if ((features(*st) & 1) == 0) {
      writeError(w, 409, "not_installable",
                 textAttr(*st, "friendly_name") + " cannot be installed from here (Home Assistant does not offer it)");
      return;
    }
  }
  // Core goes last, after every other update.
  if (core) list.push_back(kCore);
  const base::Time now = s.wallNow();
  setup::UpdateJob job;
  // The job id is the start time in Unix milliseconds.
  job.ID = std::to_string(now.UnixMilliseconds());
  job.State = "backup";
  job.Entities = body.Entities;
  job.StartedAt = job.UpdatedAt = now;
  // Start gives the running job when one already exists, and the reply includes it.
  if (std::optional<setup::UpdateJob> running = s.updates.Start(job)) {
    writeJSONWith(w, 409, [&running](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Key("error");
      jw.BeginObject();
      jw.Field("code", "busy");
      jw.Field("message", "an update is still running");
      jw.EndObject();
      jw.Field("job", *running);
      jw.EndObject();
    });
    return;
  }
  s.log.Info("updates requested", {{"entities", joined(body.Entities)}, {"by", callerName(req)}});
  Server* sp = &s;
  // The task captures a pointer to the server and its own copy of the list.
  s.startTask("update job", [sp, id = job.ID, list] { runJob(*sp, id, list); });
  writeJSON(w, 202, JobReply{job});
}

// The job is null when none has started.
void job(Server& s, base::ResponseWriter& w, base::Request&) { writeJSON(w, 200, JobReply{s.updates.Current()}); }

}  // namespace

void routeUpdates(Router& r, Server& s) {
  r.Handle("POST /api/v1/updates/install", guardedRoute(s, auth::kScopeAdmin, install));
  r.Handle("GET /api/v1/updates/job", guardedRoute(s, auth::kScopeAdmin, job));
}

}  // namespace tarvel::api
