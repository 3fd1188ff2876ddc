// The engine assists on the hub: the switches of engine_smart.json, the facts the home
// context document gets from them, the tank reminder on an arrival and the settings
// page (engines.h).
#include <fmt/format.h>

#include "api/engines.h"
#include "api/guard.h"
#include "api/notify.h"
#include "api/pairing_routes.h"
#include "api/presence.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "live/engine.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The largest PUT body read; a larger one is answered 400 "bad_request" and nothing is stored.
constexpr std::size_t kBodyLimit = 64 * 1024;
// The water fill percent at or above which a tank reminder goes out: 70 sends one, 69.5 sends
// none.
constexpr double kTankFull = 70;

// Without a setup directory the path is empty, and Settings and Store receive it as it is.
std::string smartFile(const Server& s) {
  return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, engines::kSmartFile);
}

// Clock times are shown in the store's zone, or in UTC on a hub without a store.
base::TimeZone homeZone(Server& s) { return s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC(); }

// "Now" of the assists: the live clock, on which the arrivals are recorded.
base::Time assistNow(Server& s) { return s.Live ? s.Live->Now() : s.wallNow(); }

// Zero-padded hours and minutes in the zone: 7:05 local becomes "07:05".
std::string clock(const base::Time& t, const base::TimeZone& zone) {
  const base::Time::Civil c = zone.In(t).ToCivil();
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

// Only a string value equal to want counts; a missing key or a value of another type gives false,
// so that hint stays off.
bool docText(const base::Json& doc, std::string_view key, std::string_view want) {
  const base::Json* v = doc.Find(key);
  return v != nullptr && v->is_string() && v->string_value() == want;
}

// Predicted from the presence document's recorded arrivals, in the home zone; no value when
// predictArrival finds none.
std::optional<base::Time> nextArrival(Server& s, const base::Time& now) {
  return engines::predictArrival(presenceDoc(s).Arrivals, now, homeZone(s));
}

// The washing machines' power sensors among the live engine's states.
std::vector<ha::State> washerPowers(Server& s) {
  // The local copy of the shared pointer keeps the engine alive for the whole RawStates call.
  const std::shared_ptr<live::Engine> live = s.Live;
  if (live == nullptr) return {};
  store::Store* st = s.store;
  // A power sensor counts as a washer when its hub device's name says so, or failing that when its
  // friendly_name does, so a sensor on an unnamed device can still match.
  return live->RawStates([st](const ha::State& x) {
    if (!x.entity_id.starts_with("sensor.")) return false;
    const base::Json* cls = x.attributes.Find("device_class");
    if (cls == nullptr || !cls->is_string() || cls->string_value() != "power") return false;
    if (st != nullptr)
      if (auto d = st->DeviceOf(x.entity_id); d && engines::isWasher(d->second)) return true;
    const base::Json* name = x.attributes.Find("friendly_name");
    return name != nullptr && name->is_string() && engines::isWasher(name->string_value());
  });
}

// One name per washer sensor, in the same order: the hub device's name, otherwise the
// friendly_name, otherwise an empty string that is still added.
std::vector<std::string> washerNames(Server& s) {
  std::vector<std::string> out;
  for (const ha::State& x : washerPowers(s)) {
    std::string name;
    if (s.store != nullptr)
      if (auto d = s.store->DeviceOf(x.entity_id)) name = d->second;
    if (name.empty())
      if (const base::Json* f = x.attributes.Find("friendly_name"); f != nullptr && f->is_string())
        name = f->string_value();
    out.push_back(std::move(name));
  }
  return out;
}

// "ROOM · DEVICE" of every exhaust fan whose first entity lies in a bathroom.
std::vector<std::string> bathroomFans(Server& s, const live::Engine& live) {
  // Empty without a store or when the device list fails. Only a device's first backing entity
  // decides its room, and devices in no room are skipped.
  std::vector<std::string> out;
  if (s.store == nullptr) return out;
  base::Result<std::vector<model::Device>> devices = s.store->Devices("", "");
  if (!devices.ok()) return out;
  for (const model::Device& d : *devices) {
    if (!engines::isExhaustFan(d) || d.BackingEntities.empty()) continue;
    const std::string room = live.RoomOf(d.BackingEntities.front());
    if (room.empty()) continue;
    const std::string name = live.RoomName(room);
    // The room's display name is what isBathroom checks; the entry reads "ROOM · DEVICE".
    if (engines::isBathroom(name)) out.push_back(name + " · " + d.Name);
  }
  return out;
}

// Every value is gathered before writeJSONWith, so the writer callback only serializes.
void engineSmartGet(Server& s, base::ResponseWriter& w, base::Request&) {
  const engines::SmartSettings settings = smartSettings(s);
  const engines::ForecastView forecast = s.engineState->smart.Forecast();
  const std::pair<base::Time, std::string> laundry = s.engineState->smart.Laundry();
  const base::Time& laundryAt = laundry.first;
  const base::Time now = assistNow(s);
  const base::TimeZone zone = homeZone(s);
  const std::size_t arrivals = presenceDoc(s).Arrivals.size();
  const std::optional<base::Time> next = nextArrival(s, now);
  const std::shared_ptr<live::Engine> live = s.Live;
  const std::vector<std::string> washers = washerNames(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.Field("forecast", forecast);
    jw.Field("washers", washers);
    // The laundry block appears only while a laundry time is recorded and less than kLaundryDrying
    // old, the same window that laundryContext uses; "until" is that time plus the window.
    if (!laundryAt.IsZero() && now.Sub(laundryAt) < engines::kLaundryDrying) {
      jw.Key("laundry");
      jw.BeginObject();
      jw.Field("at", laundryAt);
      jw.Field("by", laundry.second);
      jw.Field("until", laundryAt.Add(engines::kLaundryDrying));
      jw.EndObject();
    }
    jw.Field("arrivals", arrivals);
    // "nextArrival" and "bathroomFans" are left out entirely, not sent empty, when there is no
    // prediction or no live engine.
    if (next) jw.Field("nextArrival", clock(*next, zone));
    if (live != nullptr) jw.Field("bathroomFans", bathroomFans(s, *live));
    jw.EndObject();
  });
}

// The PUT starts from the switches in force, so a body naming one field changes only that one:
// {"preArrival":false} keeps every other switch.
void engineSmartPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  engines::SmartSettings next = smartSettings(s);
  if (base::Status st = readBodyN(req, next, kBodyLimit); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  // The whole set is stored in the file. If the write fails, the reply is 500 "save_failed" with
  // the cause, and it is logged.
  if (base::Status st = s.engineState->smart.Store(smartFile(s), next); !st.ok()) {
    s.log.Error("engine switches not saved", {{"err", st.error().message()}});
    return writeError(w, 500, "save_failed", "the switches could not be saved: " + st.error().message());
  }
  // Logged with the caller's name only after the store succeeded.
  s.log.Info("engine switches", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", next);
    jw.EndObject();
  });
}

}  // namespace

// Every call goes through engineState with the current file path, so a changed setupDir is seen at
// once.
engines::SmartSettings smartSettings(Server& s) { return s.engineState->smart.Settings(smartFile(s)); }

void arrivalContext(Server& s, base::Json& doc, const base::Time& now) {
  // Adds nothing unless the PreArrival switch is on and the document's "home_mode" is exactly
  // "away"; without a predicted arrival the document is left as it was.
  if (!smartSettings(s).PreArrival || !docText(doc, "home_mode", "away")) return;
  const base::TimeZone zone = homeZone(s);
  const std::optional<base::Time> at = nextArrival(s, now);
  if (!at) return;
  // The minutes come from the gap between now and the predicted arrival, and "arrival_at" is the
  // same moment as HH:MM in the home zone.
  doc.Set("arrival_in_min", engines::arrivalInMinutes(at->Sub(now)));
  doc.Set("arrival_at", clock(*at, zone));
}

void weatherContext(Server& s, base::Json& doc, const base::Time&) {
  // Three conditions must all hold: the switch is on, "price_band" is "valley", and the forecast
  // sees humidity ahead.
  if (!smartSettings(s).WeatherPreDry || !docText(doc, "price_band", "valley")) return;
  const engines::ForecastView f = s.engineState->smart.Forecast();
  if (!f.HumidAhead) return;
  doc.Set("pre_dry", 2);
  doc.Set("pre_dry_reason", f.Reason);
}

void laundryContext(Server& s, base::Json& doc, const base::Time& now) {
  if (!smartSettings(s).LaundryBoost) return;
  const base::Time at = s.engineState->smart.Laundry().first;
  // A zero time means no laundry is recorded; the hint lasts kLaundryDrying from the recorded
  // time.
  if (!at.IsZero() && now.Sub(at) < engines::kLaundryDrying) doc.Set("laundry", true);
}

void tankAtArrival(Server& s, const base::Context& ctx, const std::string& member) {
  if (!smartSettings(s).TankAtArrival) return;
  // Each dehumidifier whose engine reports a water_fill_percent of at least kTankFull gets a
  // "tank" message to every member ("*"). A send that fails is logged for that engine, and the
  // loop goes on to the others.
  for (const DehumTarget& t : dehumTargets(s)) {
    const std::optional<double> full = engines::numAttr(t.Engine.Attr("engine", "water_fill_percent"));
    if (!full || *full < kTankFull) continue;
    NotifyMessage m;
    m.Cat = "tank";
    m.Members = {"*"};
    m.Text = engines::tankText(member, t.Engine.Name, *full);
    if (base::Status st = notify(s, ctx, std::move(m)); !st.ok())
      s.log.Warn("tank reminder not sent", {{"engine", t.Engine.ID}, {"err", st.error().message()}});
  }
}

void routeEngineSmart(Router& r, Server& s) {
  // GET needs the read scope. PUT needs admin and passes through writable, which on the local
  // fallback answers 409 "pairing_on_server".
  r.Handle("GET /api/v1/engines/smart", guardedRoute(s, auth::kScopeRead, engineSmartGet));
  r.Handle("PUT /api/v1/engines/smart",
           s.need(auth::kScopeAdmin, writable(s, [&s](base::ResponseWriter& w, base::Request& req) {
                    engineSmartPut(s, w, req);
                  })));
}

}  // namespace tarvel::api
