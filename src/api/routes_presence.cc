// Phone presence and the automatic home mode (presence.h).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/notify.h"
#include "api/pairing_routes.h"
#include "api/presence.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "live/engine.h"
#include "live/home_controls.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Upper bound in bytes on the JSON body that presenceReport and presenceSettings read.
constexpr std::size_t kBody = 65536;
// Radius used when zone.home gives none, or one under kLeastRadius.
constexpr double kDefaultRadius = 150;
// A zone.home radius below this is ignored and kDefaultRadius stays.
constexpr double kLeastRadius = 50;

// Body of POST /presence/report; presenceReport rejects any state other than "home" or "away" with
// 400.
struct ReportBody {
  std::string state;
};
void jsonFields(base::JsonRecord& r, ReportBody& b) { r.Name("api.presenceReport").Field("state", b.state); }

struct SettingsBody {
  bool autoMode = false;
};
void jsonFields(base::JsonRecord& r, SettingsBody& b) { r.Name("api.presenceSettings").Field("autoMode", b.autoMode); }

// The home's position; presenceHome fills it and GET /presence sends it as "home".
struct HomeLocation {
  double lat = 0;
  double lon = 0;
  double radius = kDefaultRadius;
};
void jsonFields(base::JsonRecord& r, HomeLocation& h) {
  r.Name("api.presenceHome").Field("lat", h.lat).Field("lon", h.lon).Field("radius", h.radius);
}

// One row of GET /presence; Me marks the row whose map key is the caller's phoneKey.
struct ListedPhone {
  std::string ID, Name, State;
  base::Time At;
  bool Me = false;
};
void jsonFields(base::JsonRecord& r, ListedPhone& p) {
  r.Name("api.presencePhone")
      .Field("id", p.ID)
      .Field("name", p.Name)
      .Field("state", p.State)
      .Field("at", p.At)
      .Field("me", p.Me);
}

// Every handler passes this same presenceFile path to With, so they all work on one document.
presence::Presence& presenceOf(const Server& s) { return presence::PresenceFor(presenceFile(s)); }

// Report times and mode decisions use the live engine's clock when the engine runs, and the wall
// clock otherwise.
base::Time presenceNow(Server& s) { return s.Live ? s.Live->Now() : s.wallNow(); }

// Null without a live engine; presenceGet then leaves out "mode" and presenceReport makes no
// decision.
std::shared_ptr<live::HomeControls> controls(Server& s) { return s.Live ? s.Live->controls() : nullptr; }

// The key of the caller's phone: the principal's id; a signed-in person, who has none,
// by name, so that two people never share one entry.
std::string phoneKey(const auth::Principal& p) { return !p.ID.empty() ? p.ID : "user:" + p.Name; }

// The home's location from Home Assistant's configuration, with zone.home's radius when
// it is a number of at least 50; none when both coordinates are 0.
std::optional<HomeLocation> presenceHome(Server& s) {
  // Without a store there is no configuration to read, so no home.
  if (s.store == nullptr) return std::nullopt;
  HomeLocation h;
  // Only the configuration's coordinates are used; if the callback never runs, both stay 0 and the
  // next check returns none.
  s.store->LinkHome([&](const ha::Config& c, const auto&, const auto&, const auto&) {
    h.lat = c.latitude;
    h.lon = c.longitude;
  });
  if (h.lat == 0 && h.lon == 0) return std::nullopt;
  if (std::optional<ha::State> zone = s.store->StateOf("zone.home")) {
    const base::Json* r = zone->attributes.Find("radius");
    // Worked cases: radius 200 gives 200; radius 30 keeps 150; a string radius keeps 150.
    if (r != nullptr && r->is_number() && r->Double().value_or(0) >= kLeastRadius) h.radius = *r->Double();
  }
  return h;
}

// Admins see every phone and others only their own; the list is sorted by name and the current
// home mode is added when controls exist.
void presenceGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  const bool admin = auth::Can(p, auth::kScopeAdmin);
  const std::string me = p != nullptr ? phoneKey(*p) : "";
  bool autoMode = false;
  std::optional<HomeLocation> home;
  std::vector<ListedPhone> phones;
  (void)presenceOf(s).With(presenceFile(s), [&](presence::Doc& d) {
    autoMode = d.AutoMode;
    home = presenceHome(s);
    for (const auto& [id, ph] : d.Phones)
      if (admin || id == me) phones.push_back({ph.ID, ph.Name, ph.State, ph.At, id == me});
    return false;
  });
  // Sorting happens after With returns; phones with equal names keep the map's key order.
  std::stable_sort(phones.begin(), phones.end(), [](const ListedPhone& a, const ListedPhone& b) { return a.Name < b.Name; });
  std::optional<live::HomeMode> mode;
  if (std::shared_ptr<live::HomeControls> c = controls(s)) mode = c->Mode();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("autoMode", autoMode);
    jw.Field("home", home);  // null when none
    jw.Field("phones", phones);
    if (mode) jw.Field("mode", *mode);
    jw.EndObject();
  });
}

// Validates the body and caller, records the phone's state, notes an arrival, and then, with auto
// mode on, may switch the home mode and post a centre note.
void presenceReport(Server& s, base::ResponseWriter& w, base::Request& req) {
  ReportBody b;
  // The body is checked before the caller, so a malformed body gets 400 even from a guest.
  if (!readBodyN(req, b, kBody).ok() || (b.state != "home" && b.state != "away"))
    return writeError(w, 400, "bad_request", "state is home or away");
  const auth::Principal* p = principal(req);
  if (auth::SeesOnly(p)) return writeError(w, 403, "forbidden", "a guest's phone does not decide the home's mode");
  // Only a person's phone reports presence: a developer token or a service cannot
  // switch the home's mode.
  if (p == nullptr || (p->Kind != "client" && p->Kind != "user"))
    return writeError(w, 403, "forbidden", "only a phone app or a signed-in person reports presence");
  const std::string key = phoneKey(*p);
  // One timestamp serves the arrival record, the phone's At and the decision, so they agree.
  const base::Time now = presenceNow(s);
  bool arrival = false;
  bool autoMode = false;
  std::map<std::string, presence::Phone> copy;
  base::Status saved = presenceOf(s).With(presenceFile(s), [&](presence::Doc& d) {
    // This is computed before the caller's entry is updated, so everyoneAway sees the earlier
    // states: a "home" report counts as an arrival only when every phone was away.
    arrival = b.state == "home" && presence::everyoneAway(d.Phones, now);
    if (arrival) {
      d.Arrivals.push_back(now);
      // Only the newest kMaxArrivals are kept: with one more than the limit, the single oldest
      // arrival is erased.
      if (d.Arrivals.size() > presence::kMaxArrivals)
        d.Arrivals.erase(d.Arrivals.begin(), d.Arrivals.end() - static_cast<std::ptrdiff_t>(presence::kMaxArrivals));
    }
    // operator[] creates the entry on a phone's first report; later reports overwrite it.
    presence::Phone& ph = d.Phones[key];
    ph.ID = key;
    ph.Name = p->Name;
    ph.State = b.state;
    ph.At = now;
    // The decision below runs outside With on this snapshot of the phones.
    copy = d.Phones;
    autoMode = d.AutoMode;
    return true;
  });
  // A failed save is only logged; the reply stays 200 and the mode decision still runs.
  if (!saved.ok()) s.log.Error("presence not saved", {{"err", saved.error()}});

  // The task keeps the name by value because the principal belongs to the request.
  if (arrival)
    s.startTask("arrival hook", [&s, name = p->Name] { tankAtArrival(s, s.hubContext(), name); });

  std::optional<live::HomeMode> changed;
  std::shared_ptr<live::HomeControls> c = controls(s);
  // A decision needs auto mode, the home controls and automation not paused; otherwise only the
  // report is recorded.
  if (autoMode && c != nullptr && !autoPaused(s)) {
    const live::HomeMode previous = c->Mode();
    // An empty Mode in the decision means no change; nothing is set and no note is posted.
    const presence::Decision d = presence::presenceDecide(copy, previous.Mode, now);
    if (!d.Mode.empty()) {
      base::Result<live::HomeMode> set = c->SetMode(d.Mode, "", "automation", "phones: " + d.Reason, std::nullopt);
      if (set.ok()) {
        changed = *set;
        s.log.Info("home mode from phones", {{"mode", d.Mode}, {"reason", d.Reason}});
        CenterNote note;
        note.Who = "presence";
        note.Mode = d.Mode;
        // The note's Person is the reporting phone's owner, set only when the home turned to
        // "home".
        note.Reason = d.Mode == "home" ? "phones_home" : "phones_away";
        if (d.Mode == "home") note.Person = p->Name;
        // Undo returns the home to the mode it had before this switch.
        note.Undo = {{"kind", "mode"}, {"to", previous.Mode}};
        note.Link = "#/system/presence";
        centerNoteAdd(s, std::move(note));
      }
    }
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true);
    jw.Field("state", b.state);
    // "mode" is present only when this report changed the home's mode.
    if (changed) jw.Field("mode", *changed);
    jw.EndObject();
  });
}

void presenceSettings(Server& s, base::ResponseWriter& w, base::Request& req) {
  SettingsBody b;
  // The parse error's message goes back to the client as the 400 detail.
  if (base::Status st = readBodyN(req, b, kBody); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  base::Status saved = presenceOf(s).With(presenceFile(s), [&](presence::Doc& d) {
    d.AutoMode = b.autoMode;
    return true;
  });
  // As in the report, a failed save is only logged and the reply is still 200.
  if (!saved.ok()) s.log.Error("presence not saved", {{"err", saved.error()}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("autoMode", b.autoMode);
    jw.EndObject();
  });
}

void presenceForgetPhone(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal* p = principal(req);
  const std::string mine = p != nullptr ? phoneKey(*p) : "";
  std::string id = req.PathValue("id");
  // "me" names the caller's own phone.
  if (id == "me") id = mine;
  // Removing any other phone needs the admin scope.
  if (id != mine && !auth::Can(p, auth::kScopeAdmin))
    return writeError(w, 403, "forbidden", "only your own phone, or the administrator");
  base::Status saved = presenceOf(s).With(presenceFile(s), [&](presence::Doc& d) {
    // Erasing an absent id changes nothing, and the reply is still "ok".
    d.Phones.erase(id);
    return true;
  });
  if (!saved.ok()) s.log.Error("presence not saved", {{"err", saved.error()}});
  writeTrue(w, 200, "ok");
}

}  // namespace

// With no setup directory the path is empty.
std::string presenceFile(const Server& s) {
  return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, presence::kPresenceFile);
}

// A read of the document through the same Presence object that the handlers use.
presence::Doc presenceDoc(Server& s) { return presenceOf(s).Read(presenceFile(s)); }

// Report and forget need only the read scope, since they check the caller themselves; settings
// needs admin and goes through writable.
void routePresence(Router& r, Server& s) {
  r.Handle("GET /api/v1/presence", guardedRoute(s, auth::kScopeRead, presenceGet));
  r.Handle("POST /api/v1/presence/report", guardedRoute(s, auth::kScopeRead, presenceReport));
  r.Handle("PUT /api/v1/presence/settings",
           s.need(auth::kScopeAdmin, writable(s, [&s](base::ResponseWriter& w, base::Request& req) {
                    presenceSettings(s, w, req);
                  })));
  r.Handle("DELETE /api/v1/presence/phones/{id}", guardedRoute(s, auth::kScopeRead, presenceForgetPhone));
}

}  // namespace tarvel::api
