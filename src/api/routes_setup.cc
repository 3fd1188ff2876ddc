// The setup wizard (routeSetup) and the routes that pair an app without a pairing code
// (routeClaim): claiming a new hub from the home network, signing in with an account
// and adding another device of an already paired person.
#include <fmt/format.h>

#include <mutex>

#include "api/edge.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_wizard.h"
#include "auth/auth.h"
#include "base/netaddr.h"
#include "ha/client.h"
#include "base/text.h"
#include "edge/hub.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

// Taken once when the program starts. It stands in for the start time when cfg.StartedAt is unset.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

constexpr std::string_view kAlreadyOwned = "this home already has an owner: sign in with the owner's account";
constexpr std::string_view kNotAnApp = "only a paired app can add another device of the same person";

setup::Store& wizard(const Server& s) { return setup::StoreOr(s.Setup); }

// Adapts a RouteFn into a handler that keeps s by reference, so the Server must outlive the
// router.
base::Handler bound(Server& s, RouteFn fn) {
  return [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); };
}

// Whether the claim window since the hub's start is still open.
bool inClaimWindow(const Server& s) {
  // For example, with a start ten minutes ago, the window is open while kClaimWindow exceeds ten
  // minutes.
  auto started = s.cfg.StartedAt == std::chrono::system_clock::time_point{} ? kProcessStart : s.cfg.StartedAt;
  return s.wallNow().Sub(base::Time::FromSys(started)) < kClaimWindow;
}

// Without a sign-in component, no administrator counts as configured.
bool adminConfigured(const Server& s) { return s.auth && s.auth->AdminConfigured(); }

void completeAdminOnly(setup::Store& st, base::Time now) {
  // Checked once here to skip the write, and again inside Update, since the state may change
  // between the read and the update.
  if (!st.State().AdminOnly) return;
  (void)st.Update([now](setup::State& state) {
    if (!state.AdminOnly) return;
    state.Completed = true;
    state.CompletedAt = now.UTC();
  });
}

// Sets the administrator password and consumes the setup code, then releases the setup
// lock and completes an administrator-only setup; false with 400 "bad_password" written
// when the password is refused.
bool createAdmin(Server& s, setup::Store& st, std::unique_lock<std::mutex>& lock, base::ResponseWriter& w,
                 std::string_view password) {
  // The code is consumed only after the password is accepted, so a refused password leaves the
  // setup code usable.
  if (base::Status set = s.auth->SetAdminPassword(password); !set.ok()) {
    writeError(w, 400, "bad_password", set.error().message());
    return false;
  }
  st.ConsumeCode();
  // setupMu is released before the wizard state is written and before the caller's slower pairing
  // and answer steps.
  lock.unlock();
  completeAdminOnly(st, s.wallNow());
  return true;
}

struct AdminBody {
  std::string Code;
  std::string Password;
};
void jsonFields(base::JsonRecord& r, AdminBody& b) {
  r.Name("api.setupAdminBody").Field("code", b.Code).Field("password", b.Password);
}

struct ChoiceBody {
  std::string Choice;
};
void jsonFields(base::JsonRecord& r, ChoiceBody& b) { r.Name("api.setupChoiceBody").Field("choice", b.Choice); }

struct BackupBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, BackupBody& b) { r.Name("api.setupBackupBody").Field("enabled", b.Enabled); }

struct ClaimBody {
  std::string User;
  std::string Password;
  std::string Name;
  std::string Platform;
};
void jsonFields(base::JsonRecord& r, ClaimBody& b) {
  r.Name("api.claimBody")
      .Field("user", b.User)
      .Field("password", b.Password)
      .Field("name", b.Name)
      .Field("platform", b.Platform);
}

void setupState(Server& s, base::ResponseWriter& w, base::Request& req) {
  setup::Store& st = wizard(s);
  // Anyone may read this. The step, downloads, deployment and adminOnly are always sent; Home
  // Assistant and edge details only go to an administrator session.
  const setup::State state = st.State();
  std::optional<auth::Principal> p = s.auth ? s.auth->Authenticate(req) : std::nullopt;
  const bool admin = p && p->Scope >= auth::kScopeAdmin;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("step", setupStep(s)).Field("enabled", st.Enabled());
    jw.Key("downloads");
    jw.BeginObject();
    jw.Field("base", s.cfg.Downloads).Field("version", s.cfg.Version);
    jw.EndObject();
    jw.Field("deployment", s.cfg.Deployment).Field("adminOnly", state.AdminOnly);
    if (admin) {
      jw.Field("homeAssistant", state.HomeAssistant).Field("backupHomeAssistant", state.BackupHomeAssistant);
      jw.Field("haMode", s.cfg.HAMode).Field("canApply", st.CanApply());
      jw.Field("apply", st.ApplyStatus());
      jw.Field("homeAssistantConnected", s.ha && s.ha->Connected());
      jw.Field("homeAssistantError", s.ha ? s.ha->LastError() : std::string());
      if (s.Edge) jw.Field("edge", s.Edge->Status());
    }
    jw.EndObject();
  });
}

void setupAdmin(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!sameOrigin(req)) {
    writeError(w, 403, "cross_origin", "cross-site request refused");
    return;
  }
  setup::Store& st = wizard(s);
  // Setup is settled once the wizard is closed, an administrator exists, or there is no sign-in
  // component.
  auto settled = [&] { return !st.Open() || adminConfigured(s) || !s.auth; };
  if (settled()) {
    writeError(w, 409, "already_set_up", "the administrator already exists: sign in");
    return;
  }
  AdminBody body;
  if (base::Status read = readBodyN(req, body, kBodyLimit); !read.ok()) {
    writeError(w, 400, "bad_request", read.error().message());
    return;
  }
  // The body is read before the lock is taken; the test is made again under it.
  std::unique_lock<std::mutex> lock(s.setupMu);
  // Two concurrent requests may both pass the first test. Under the lock, the second sees the new
  // administrator and answers 409.
  if (settled()) {
    writeError(w, 409, "already_set_up", "the administrator already exists: sign in");
    return;
  }
  if (!st.CheckCode(body.Code)) {
    writeError(w, 401, "invalid_code",
               "wrong setup code: use the address or QR code the installer printed (sudo tarvel setup-code "
               "prints a new one)");
    return;
  }
  if (!createAdmin(s, st, lock, w, body.Password)) return;
  s.log.Info("administrator created by the setup wizard");
  // A failure to open the new session still answers 200, only without a cookie.
  if (base::Result<auth::Cookie> cookie = s.auth->NewSession(req); cookie.ok())
    w.header().Add("Set-Cookie", cookie->String());
  s.startEdgeSync();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("authenticated", true).Field("step", setupStep(s));
    jw.EndObject();
  });
}

void setupHA(Server& s, base::ResponseWriter& w, base::Request& req) {
  ChoiceBody body;
  if (base::Status read = readBodyN(req, body, kBodyLimit); !read.ok()) {
    writeError(w, 400, "bad_request", read.error().message());
    return;
  }
  std::string_view action, mode;
  // "home" queues ha-home for edge mode and "server" queues ha-server for bundled mode; any other
  // choice answers 400.
  if (body.Choice == "home") {
    action = "ha-home";
    mode = "edge";
  } else if (body.Choice == "server") {
    action = "ha-server";
    mode = "bundled";
  } else {
    writeError(w, 400, "bad_choice", "choice must be home or server");
    return;
  }
  setup::Store& st = wizard(s);
  setup::Apply apply;
  // When the hub already runs in the chosen mode and the last apply did not fail, the step is
  // skipped instead of queued.
  if (s.cfg.HAMode == mode && st.ApplyStatus().State != "failed") {
    apply = st.Skip(action);
  } else {
    base::Result<setup::Apply> queued = st.RequestFile(action, "");
    if (!queued.ok()) {
      writeError(w, 409, "cannot_apply", queued.error().message());
      return;
    }
    apply = *queued;
  }
  (void)st.Update([&body](setup::State& state) {
    state.HomeAssistant = body.Choice;
    if (body.Choice == "home") state.BackupHomeAssistant = false;
  });
  // 202 because the apply may still be queued or running.
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("apply", apply);
    jw.EndObject();
  });
}

void setupBackup(Server& s, base::ResponseWriter& w, base::Request& req) {
  BackupBody body;
  if (base::Status read = readBodyN(req, body, kBodyLimit); !read.ok()) {
    writeError(w, 400, "bad_request", read.error().message());
    return;
  }
  setup::Store& st = wizard(s);
  // Only enabling is tied to a server Home Assistant; disabling is always accepted.
  if (body.Enabled && st.State().HomeAssistant != "server") {
    writeError(w, 409, "not_server_ha", "a backup Home Assistant only applies when Home Assistant runs on the server");
    return;
  }
  // A failed update means there is no wizard state to write, which is reported as a manual
  // install.
  if (!st.Update([&body](setup::State& state) { state.BackupHomeAssistant = body.Enabled; }).ok()) {
    writeError(w, 409, "no_wizard", "this server was installed manually");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("backupHomeAssistant", body.Enabled);
    jw.EndObject();
  });
}

// Marks the wizard done at the current UTC time.
void setupComplete(Server& s, base::ResponseWriter& w, base::Request&) {
  const base::Time now = s.wallNow().UTC();
  if (!wizard(s).Update([now](setup::State& state) {
        state.Completed = true;
        state.CompletedAt = now;
      }).ok()) {
    writeError(w, 409, "no_wizard", "this server was installed manually");
    return;
  }
  writeJSONText(w, 200, R"({"step":"done"})");
}

// Pairs the app of a claim, sign-in or clone, and answers with the pairing reply plus
// extra; false (500 written) when the store failed.
std::optional<base::Json> pairApp(Server& s, base::ResponseWriter& w, const ClaimBody& body, std::string_view by,
                                  std::string_view member, PairedClient& client) {
  auto added = s.Pairing->AddClient(body.Name, body.Platform, by, member);
  if (!added.ok()) {
    writeError(w, 500, "internal", added.error().message());
    return std::nullopt;
  }
  // The new client is handed back through client so that the caller can log and announce it.
  client = added->first;
  return pairResult(s, added->first, added->second);
}

void announce(Server& s, const PairedClient& client) {
  // Publishes the new client and starts an edge sync.
  publishPaired(s, client);
  s.startEdgeSync();
}

// setupMu is held across every check and the administrator's creation, so two claims cannot both
// create an owner. createAdmin releases it before pairing.
void setupClaim(Server& s, base::ResponseWriter& w, base::Request& req) {
  ClaimBody body;
  // Only the name is checked here. An empty password is left for SetAdminPassword to refuse.
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Name).empty()) {
    writeError(w, 400, "bad_request", "password and name are required");
    return;
  }
  setup::Store& st = wizard(s);
  std::unique_lock<std::mutex> lock(s.setupMu);
  // A missing sign-in component answers the same 409 as an existing owner.
  if (!s.auth || adminConfigured(s) || !st.Open()) {
    writeError(w, 409, "already_set_up", std::string(kAlreadyOwned));
    return;
  }
  if (s.cfg.Deployment != "home") {
    writeError(w, 403, "not_local", "only a Tarvel box at home can be claimed from the app; use the setup code");
    return;
  }
  if (!homeNetwork(s, req)) {
    writeError(w, 403, "not_home_network", "claim a new home from the same network it is plugged into");
    return;
  }
  if (!inClaimWindow(s)) {
    writeError(w, 410, "claim_window_closed", "restart the Tarvel box and claim it within 30 minutes");
    return;
  }
  if (!createAdmin(s, st, lock, w, body.Password)) return;
  PairedClient client;
  std::optional<base::Json> out = pairApp(s, w, body, "setup", "", client);
  if (!out) return;
  s.log.Info("new home claimed from the app on the home network", {{"client", client.ID}, {"name", client.Name}});
  announce(s, client);
  // The pairing reply gains the new step and the administrator's user name.
  out->Set("step", setupStep(s));
  out->Set("user", s.auth->AdminUser());
  writeJSON(w, 200, *out);
}

void pairLogin(Server& s, base::ResponseWriter& w, base::Request& req) {
  ClaimBody body;
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Name).empty() || body.User.empty()) {
    writeError(w, 400, "bad_request", "user, password and name are required");
    return;
  }
  base::Result<auth::Cookie> signedIn =
      s.auth ? s.auth->Login(req, body.User, body.Password) : base::Result<auth::Cookie>(auth::ErrInvalidCredentials());
  if (!signedIn.ok()) {
    const base::Error& e = signedIn.error();
    // Only throttling and ended access get their own answers. Every other error, including
    // internal ones, answers 401.
    if (e.code() == auth::kErrThrottled)
      writeError(w, 429, "throttled", "too many wrong passwords: wait a moment");
    else if (e.code() == auth::kErrGuestEnded)
      writeError(w, 403, "expired", "this account's access has expired");
    else
      writeError(w, 401, "invalid_credentials", "wrong user name or password");
    return;
  }
  // The administrator pairs with an empty member; anyone else pairs as themselves.
  const std::string member = s.auth->IsAdminUser(body.User) ? std::string() : body.User;
  PairedClient client;
  std::optional<base::Json> out = pairApp(s, w, body, "account", member, client);
  if (!out) return;
  s.log.Info("client paired",
             {{"client", client.ID}, {"name", client.Name}, {"platform", client.Platform}, {"by", "account"}});
  announce(s, client);
  writeJSON(w, 200, *out);
}

void pairClone(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  std::optional<PairedClient> from;
  // The caller must be a paired client; it is looked up among the stored clients by its principal
  // id.
  if (p && p->Kind == "client")
    for (PairedClient& c : s.Pairing->Clients())
      if (c.ID == p->ID) from = std::move(c);
  // Edge agents and voice satellites cannot clone; only app platforms can.
  if (!from || from->Platform == "tarvel-edge" || from->Platform == "ha-voice") {
    writeError(w, 403, "not_an_app", std::string(kNotAnApp));
    return;
  }
  ClaimBody body;
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Name).empty()) {
    writeError(w, 400, "bad_request", "name is required");
    return;
  }
  PairedClient client;
  // The new client inherits the source client's member.
  std::optional<base::Json> out = pairApp(s, w, body, "account", from->Member, client);
  if (!out) return;
  s.log.Info("client paired", {{"client", client.ID},
                               {"name", client.Name},
                               {"platform", client.Platform},
                               {"by", "synced account"},
                               {"from", from->ID}});
  announce(s, client);
  writeJSON(w, 200, *out);
}

}  // namespace

// Steps come in order: admin until an administrator exists, then homeassistant until a choice is
// stored, then connect. A closed wizard or an administrator-only setup is done.
std::string setupStep(const Server& s) {
  setup::Store& st = wizard(s);
  if (!st.Open()) return "done";
  if (!adminConfigured(s)) return "admin";
  const setup::State state = st.State();
  if (state.AdminOnly) return "done";
  return state.HomeAssistant.empty() ? "homeassistant" : "connect";
}

bool homeNetworkAddress(std::string_view ip) {
  std::optional<base::IPAddr> a = base::ParseIP(ip);
  return a && (a->IsLoopback() || a->IsPrivate() || a->IsLinkLocalUnicast());
}

bool homeNetwork(const Server& s, const base::Request& req) { return homeNetworkAddress(clientIP(s, req)); }

bool claimable(const Server& s, const base::Request& req) {
  // Holds every condition of setupClaim, and also needs a writable pairing store and a standalone
  // hub (or no cluster).
  return s.cfg.Deployment == "home" && wizard(s).Open() && !adminConfigured(s) && inClaimWindow(s) &&
         homeNetwork(s, req) && s.Pairing && !s.Pairing->ReadOnly() && (!s.Cluster || s.Cluster->Standalone());
}

void routeSetup(Router& r, Server& s) {
  auto admin = [&s](RouteFn fn) { return guardedRoute(s, auth::kScopeAdmin, fn); };
  r.Handle("GET /api/v1/setup", bound(s, setupState));
  // Setup admin runs unguarded, since no administrator exists yet. Only the limiter wraps it.
  r.Handle("POST /api/v1/setup/admin", limited(s, bound(s, setupAdmin)));
  r.Handle("POST /api/v1/setup/homeassistant", admin(setupHA));
  r.Handle("POST /api/v1/setup/backup", admin(setupBackup));
  r.Handle("POST /api/v1/setup/complete", admin(setupComplete));
  edgeAgentRoutes(r, s);
}

void routeClaim(Router& r, Server& s) {
  // A hub without a pairing store cannot pair apps: these answer 404 "pairing_off".
  auto open = [&s](RouteFn fn) { return withStore(s, writable(s, limited(s, bound(s, fn)))); };
  r.Handle("POST /api/v1/setup/claim", open(setupClaim));
  r.Handle("POST /api/v1/pairing/login", open(pairLogin));
  // Cloning also needs a read-scope principal, checked before the pairing wrappers.
  r.Handle("POST /api/v1/pairing/clone", s.need(auth::kScopeRead, open(pairClone)));
}

}  // namespace tarvel::api
