// Guest stays: the administrator's list, creation and end of a stay, the guest's sign-in
// with the link token, and check-out (see stays.h).
#include "api/stays.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "api/energy.h"
#include "api/guard.h"
#include "api/members.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/members.h"
#include "base/encoding.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/recover.h"
#include "energy/prefs.h"
#include "family/stays.h"
#include "live/engine.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Upper limit in bytes on the request bodies read by stayCreate and stayLogin; readBodyN rejects
// anything larger, and the caller answers 400.
constexpr std::size_t kBody = 65536;
// A guest may sign in from this long before the stay's From. For example, with From at 18:00,
// sign-in opens at 16:00.
constexpr auto kEarly = std::chrono::hours(2);
// Each step of a check-out runs under its own timeout derived from the caller's context, so one
// slow service call cannot hold the check-out lock for long.
constexpr auto kResetLimit = std::chrono::seconds(30);
constexpr auto kEnergyLimit = std::chrono::seconds(20);
// The check-out task wakes every kCheckWake but runs checkOutDue only once kCheckEvery of hub time
// has passed since its last run.
constexpr auto kCheckEvery = std::chrono::seconds(60);
constexpr auto kCheckWake = std::chrono::seconds(5);
constexpr std::string_view kBadStay =
    "a guest name, a check-out in the future (at most 90 days), and at least one room or device";
constexpr std::string_view kInvalidLink = "this link is not valid (any more)";

// The domains a check-out switches off.
const std::set<std::string, std::less<>> kResetDomains = {"fan",       "light",      "switch",
                                                          "climate",   "humidifier", "media_player"};

// Body of the guest sign-in: the plain token from the guest's link.
struct LoginBody {
  std::string token;
};
void jsonFields(base::JsonRecord& r, LoginBody& b) { r.Name("api.stayLogin").Field("token", b.token); }

// The stay as every reply shows it: never its token's hash.
family::Stay shown(family::Stay st) {
  st.TokenHash.clear();
  return st;
}

// Returns the bytes as hex, two characters per byte: 4 bytes give an 8-character stay id and 24
// bytes give a 48-character token or password. A failure of RandomBytes is returned through TRY.
base::Result<std::string> randomHex(std::size_t bytes) {
  TRY(std::string raw, base::RandomBytes(bytes));
  return base::HexEncode(raw);
}

// Switches the stay's devices off, or runs its scene or script; failures are ignored.
void stayReset(Server& s, const base::Context& parent, const family::Stay& st) {
  // One timeout covers whichever service call follows, and cancel() is called on both return
  // paths.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kResetLimit);
  if (!st.Scene.empty()) {
    // An id such as "script.goodnight" is run through the script domain; any other id, such as
    // "scene.away", goes through the scene domain. The id itself is passed unchanged.
    const std::string_view domain = st.Scene.starts_with("script.") ? "script" : "scene";
    (void)s.callService(ctx, domain, "turn_on", {st.Scene}, base::Json::Object());
    cancel();
    return;
  }
  std::vector<std::string> entities;
  if (s.store != nullptr) {
    // If reading the devices fails, entities stays empty and nothing is switched off.
    base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
    const std::set<std::string> rooms(st.Rooms.begin(), st.Rooms.end());
    const std::set<std::string> ids(st.Devices.begin(), st.Devices.end());
    if (devices.ok())
      for (const model::Device& d : *devices) {
        // A device is kept when the stay lists its ID, or when it has a room and that room is one
        // of the stay's rooms; a device without a room is kept only by its ID.
        if (!ids.count(d.ID) && (d.Room.empty() || !rooms.count(d.Room))) continue;
        for (const std::string& e : d.BackingEntities)
          if (kResetDomains.count(std::string_view(e).substr(0, e.find('.')))) entities.push_back(e);
      }
  }
  // All chosen entities are switched off in a single call; with none chosen, no call is made.
  if (!entities.empty()) (void)s.callService(ctx, "homeassistant", "turn_off", entities, base::Json::Object());
  cancel();
}

// The grid energy of the stay and its cost; none for both on any failure.
void stayEnergy(Server& s, const base::Context& parent, family::Stay& st) {
  // Both values are cleared first, so every early return leaves them empty rather than holding
  // values from an earlier run.
  st.KWh.reset();
  st.Cost.reset();
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kEnergyLimit);
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kEnergyLimit);
  const energy::EnergySources src = prefs.ok() ? energy::sourcesFromPrefs(*prefs) : energy::EnergySources{};
  // Without grid sources, whether none are configured or the preferences could not be read, the
  // stay gets no energy figures.
  if (src.Grid.empty()) return cancel();
  base::Result<energy::StatChanges> stats = energyStatistics(s, ctx, st.From, st.To, src.Grid, "hour", kEnergyLimit);
  cancel();
  if (!stats.ok()) return;
  double sum = 0;
  for (const std::string& id : src.Grid)
    if (auto it = stats->find(id); it != stats->end())
      for (const energy::StatChange& row : it->second)
        if (row.change && *row.change > 0) sum += *row.change;
  st.KWh = family::roundCents(sum);
  // The cost is computed from the already rounded kWh and is set only when the sources carry a
  // price.
  if (src.Price) st.Cost = family::roundCents(*st.KWh * *src.Price);
}

void staysList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<family::Stay> list;
  // Every stay read from the file is passed through shown() before it is listed.
  for (family::Stay& st : family::StaysFor(staysFile(s)).Read(staysFile(s))) list.push_back(shown(std::move(st)));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("stays", list);
    jw.EndObject();
  });
}

void stayCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  family::StayRequest q;
  if (base::Status st = readBodyN(req, q, kBody); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  const base::Time now = s.wallNow();
  // The request is validated before any account or file is touched, so a bad request leaves
  // nothing behind.
  if (!family::validStay(q, now)) return writeError(w, 400, "bad_stay", kBadStay);
  if (!s.auth) return writeError(w, 409, "unsupported", auth::kMsgUnsupported);
  const std::string path = staysFile(s);
  if (path.empty()) return writeError(w, 500, "internal", "no data directory to keep stays in");

  // All three random values are drawn before anything is created. The password goes only to the
  // new account; it is neither stored in the stay nor returned.
  base::Result<std::string> id = randomHex(4);
  base::Result<std::string> token = randomHex(24);
  base::Result<std::string> password = randomHex(24);
  if (!id.ok() || !token.ok() || !password.ok()) return writeError(w, 500, "internal", "no random source");
  family::Stay st;
  st.ID = *id;
  st.Guest = q.Guest;
  // The account name is the stay prefix plus the id; displayName recognises stay accounts by this
  // prefix.
  st.Account = std::string(family::kStayAccountPrefix) + st.ID;
  st.From = q.From.UTC();
  st.To = q.To.UTC();
  st.Rooms = q.Rooms;
  st.Devices = q.Devices;
  st.Scene = q.Scene;
  // Only the hash is kept; the plain token leaves the server once, in the 201 reply below.
  st.TokenHash = family::tokenHash(*token);
  st.CreatedAt = now.UTC();

  auth::MemberAccess access;
  access.Guest = true;
  access.Rooms = st.Rooms;
  access.Devices = st.Devices;
  access.Sensitive = false;
  // The guest account expires at the stay's check-out time and gets no sensitive access.
  access.ExpiresAt = st.To;
  // The account is created before the stay is saved. If that fails, no stay is written.
  if (base::Status added = s.auth->AddMemberWith(st.Account, *password, access); !added.ok())
    return memberError(w, added.error());

  // Returning true from the callback asks Change to store the list with the new stay appended.
  base::Result<bool> saved = family::StaysFor(path).Change(path, [&](std::vector<family::Stay>& list) {
    list.push_back(st);
    return true;
  });
  if (!saved.ok()) {
    // A stay that is not kept must not leave a working account behind.
    (void)s.auth->RemoveMember(st.Account);
    return writeError(w, 500, "internal", saved.error().message());
  }
  // Edge sync is started only after the stay has been saved.
  s.startEdgeSync();
  s.log.Info("stay created", {{"stay", st.ID}, {"until", base::FormatRFC3339Nano(st.To)}, {"by", callerName(req)}});
  family::Stay reply = shown(st);
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("stay", reply);
    jw.Field("token", *token);
    jw.EndObject();
  });
}

void stayEnd(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  bool found = false;
  bool removed = false;
  base::Result<bool> saved = family::StaysFor(staysFile(s)).Change(staysFile(s), [&](std::vector<family::Stay>& list) {
    // Walks the list from its end and acts on the first match found from the back.
    for (std::size_t i = list.size(); i-- > 0;) {
      if (list[i].ID != id) continue;
      found = true;
      // A stay that is already checked out is deleted. An active one gets To set to now, which
      // makes it due (its To is no longer after now) for the checkOutDue call below.
      if (list[i].Done) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      } else {
        list[i].To = s.wallNow().UTC();
      }
      return true;
    }
    // Returning false tells Change there is nothing to store when no stay has this id.
    return false;
  });
  if (!found) return writeError(w, 404, "not_found", "no such stay");
  if (!saved.ok()) return writeError(w, 500, "internal", saved.error().message());
  if (removed) return writeTrue(w, 200, "removed");
  // The check-out runs to its end even when the caller goes away.
  if (base::Status out = checkOutDue(s, s.hubContext()); !out.ok())
    return writeError(w, 500, "internal", out.error().message());
  writeTrue(w, 200, "checkedOut");
}

void stayLogin(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!sameOrigin(req)) return writeError(w, 403, "cross_origin", "cross-site request refused");
  LoginBody b;
  // A token whose length differs from kStayTokenLength is refused with 400 before any hashing or
  // file read.
  if (!readBodyN(req, b, kBody).ok() || b.token.size() != family::kStayTokenLength)
    return writeError(w, 400, "bad_request", "invalid link");
  const std::vector<family::Stay> stays = family::StaysFor(staysFile(s)).Read(staysFile(s));
  const family::Stay* st = family::stayByTokenHash(stays, family::tokenHash(b.token));
  // An unknown token and a finished stay get the same 401 reply.
  if (st == nullptr || st->Done) return writeError(w, 401, "invalid_link", kInvalidLink);
  // There is no upper time bound here; a stay past its end is refused by GuestSession with
  // kErrGuestEnded, or earlier through Done.
  if (s.wallNow() < st->From.Add(-kEarly))
    return writeError(w, 403, "too_early", "this stay starts at " + base::FormatRFC3339(st->From));
  // Without auth no session can be made, so the reply is the same as for an invalid link.
  if (!s.auth) return writeError(w, 401, "invalid_link", kInvalidLink);
  base::Result<auth::Cookie> cookie = s.auth->GuestSession(req, st->Account);
  if (!cookie.ok()) {
    if (cookie.error().code() == auth::kErrGuestEnded) return writeError(w, 403, "guest_expired", "this stay has ended");
    return writeError(w, 401, "invalid_link", kInvalidLink);
  }
  w.header().Add("Set-Cookie", cookie->String());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("authenticated", true);
    jw.Field("guest", st->Guest);
    jw.Field("until", st->To);
    jw.EndObject();
  });
}

}  // namespace

std::string staysFile(const Server& s) {
  // An empty setupDir gives an empty path. stayCreate then answers 500 and checkOutDue does
  // nothing.
  return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, family::kStaysFile);
}

std::string displayName(Server& s, std::string_view account) {
  // Accounts without the stay prefix are returned unchanged, without reading the stays file.
  if (!account.starts_with(family::kStayAccountPrefix)) return std::string(account);
  return family::stayDisplayName(family::StaysFor(staysFile(s)).Read(staysFile(s)), account);
}

base::Status checkOutDue(Server& s, const base::Context& ctx) {
  const std::string path = staysFile(s);
  if (path.empty()) return base::Ok();
  // The checkout mutex serialises the timer task and stayEnd, so two callers cannot check out the
  // same stay at the same time.
  std::lock_guard one(family::StaysFor(path).checkout);
  const base::Time now = s.wallNow();
  std::vector<family::Stay> due;
  for (family::Stay& st : family::StaysFor(path).Read(path))
    if (!st.Done && !(st.To > now)) due.push_back(std::move(st));
  if (due.empty()) return base::Ok();
  for (family::Stay& st : due) {
    // The guest account is removed before devices are reset and energy is read, so access ends
    // first. Every step's failure is ignored.
    if (s.auth) (void)s.auth->RemoveMember(st.Account);
    stayReset(s, ctx, st);
    stayEnergy(s, ctx, st);
    st.Done = true;
    s.log.Info("stay checked out",
               {{"stay", st.ID}, st.KWh ? base::LogField("kWh", *st.KWh) : base::LogField("kWh", "none")});
  }
  // Only Done, KWh and Cost are copied, matched by ID, onto the entries of the list that Change
  // hands over. changed stays false when none of the due stays is in that list any more.
  base::Result<bool> saved = family::StaysFor(path).Change(path, [&](std::vector<family::Stay>& list) {
    bool changed = false;
    for (const family::Stay& out : due)
      for (family::Stay& st : list)
        if (st.ID == out.ID) {
          st.Done = true;
          st.KWh = out.KWh;
          st.Cost = out.Cost;
          changed = true;
        }
    return changed;
  });
  // Edge sync is started even when saving failed.
  s.startEdgeSync();
  if (!saved.ok()) return saved.error();
  return base::Ok();
}

void startStays(Server& s, const base::Context& ctx) {
  s.startTask("stays check-out", [&s, ctx] {
    // Uses the hub's clock from Live when it exists, and the wall clock otherwise.
    auto hubNow = [&s] { return s.Live ? s.Live->Now() : s.wallNow(); };
    base::Time last = hubNow();
    while (ctx.WaitFor(kCheckWake)) {
      const base::Time now = hubNow();
      // For example, with last at 10:00:00, a wake at 10:00:45 is skipped and one at 10:01:00
      // runs. A clock that moved backwards also runs at once.
      if (now.Sub(last) < kCheckEvery && now >= last) continue;
      // last is updated before the homeJobsHere check, so a minute skipped on this node is not
      // retried at the next wake.
      last = now;
      if (!s.homeJobsHere()) continue;
      // An error from checkOutDue is logged and the loop keeps running.
      base::RunRecovered(s.log, "stays check-out", [&] {
        if (base::Status st = checkOutDue(s, ctx); !st.ok()) s.log.Error("stays not saved", {{"err", st.error()}});
      });
    }
  });
}

void routeStays(Router& r, Server& s) {
  r.Handle("GET /api/v1/stays", guardedRoute(s, auth::kScopeAdmin, staysList));
  r.Handle("POST /api/v1/stays", guardedRoute(s, auth::kScopeAdmin, stayCreate));
  r.Handle("DELETE /api/v1/stays/{id}", guardedRoute(s, auth::kScopeAdmin, stayEnd));
  // The only stays route without a scope guard; the link token in the body is what the handler
  // checks.
  r.Handle("POST /api/v1/auth/stay", [&s](base::ResponseWriter& w, base::Request& req) { stayLogin(s, w, req); });
}

}  // namespace tarvel::api
