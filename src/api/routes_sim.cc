// The presence simulation's settings and preview (presence.h).
#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/ai.h"
#include "api/guard.h"
#include "api/insights.h"
#include "api/names.h"
#include "api/presence.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "presence/sim.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Upper bound in bytes on the body simPut reads, so 65536 bytes, which is 64 KiB.
constexpr std::size_t kBody = 65536;
constexpr std::string_view kPreviewNote =
    "learned patterns with a different ±15 min variation each day; without patterns, the same weekday a week ago "
    "is replayed";

// One light as offered to the client for the simulation; Room stays empty when roomNames has no
// entry for the room that entityRoom reports.
struct SimLight {
  std::string ID, Name, Room;
};
void jsonFields(base::JsonRecord& r, SimLight& l) {
  r.Name("api.simLight").Field("id", l.ID).Field("name", l.Name).Field("room", l.Room);
}

// One planned switch shown in the preview; Name falls back to the entity id when the store has no
// state for it.
struct ShownStep {
  std::string At;  // "05-31 19:42" in the home's zone
  std::string Entity, Name;
  bool On = false;
};
void jsonFields(base::JsonRecord& r, ShownStep& s) {
  r.Name("api.simStep").Field("at", s.At).Field("entity", s.Entity).Field("name", s.Name).Field("on", s.On);
}

// An empty path stands for "no setup directory": simPut answers 409 on it, and the GET and preview
// handlers pass it straight to readSimSettings.
std::string simFile(const Server& s) {
  return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, presence::kSimFile);
}

// Every light.* state the store holds, or none when there is no store; the loop in simGet relies
// on this to never dereference a null store.
std::vector<ha::State> homeLights(Server& s) {
  return s.store != nullptr ? s.store->StatesWithPrefix({"light."}) : std::vector<ha::State>{};
}

void simGet(Server& s, base::ResponseWriter& w, base::Request&) {
  // The live engine's simulation state gives the active flag, the plan length and the plan's
  // source, while the stored file gives the settings the owner chose.
  const SimState sim = s.light.Sim();
  const presence::SimSettings settings = presence::readSimSettings(simFile(s));
  const std::map<std::string, std::string> rooms = roomNames(s);
  std::vector<SimLight> lights;
  for (const ha::State& st : homeLights(s)) {
    // Only reached when homeLights returned something, which implies s.store is set.
    auto room = rooms.find(entityRoom(*s.store, st.entity_id));
    lights.push_back({st.entity_id, stateName(st), room != rooms.end() ? room->second : ""});
  }
  // True only when the store exists and holds at least one person.* state.
  const bool hasPeople = s.store != nullptr && !s.store->StatesWithPrefix({"person."}).empty();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("settings", settings);
    jw.Field("active", sim.Active);
    // Only the number of planned steps is sent; the steps themselves come from the preview route.
    jw.Field("steps", static_cast<std::int64_t>(sim.Plan.size()));
    jw.Field("source", sim.Source);
    jw.Field("lights", lights);
    jw.Field("hasPeople", hasPeople);
    jw.EndObject();
  });
}

void simPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  presence::SimSettings settings;
  // A body that fails to decode or exceeds kBody gets the same 400 answer as one with too many
  // lights.
  if (!readBodyN(req, settings, kBody).ok() || settings.Lights.size() > presence::kMaxSimLights)
    return writeError(w, 400, "bad_request", "at most 60 lights");
  const std::string path = simFile(s);
  // Checked after the body is read and validated, so a malformed body is still answered 400 where
  // there is no setup directory.
  if (path.empty()) return writeError(w, 409, "unavailable", "not available here");
  base::Result<std::string> bytes = base::ToJson(settings);
  if (!bytes.ok()) return writeError(w, 500, "internal", bytes.error().message());
  if (base::Status st = base::WriteFileDurable(path, *bytes); !st.ok())
    return writeError(w, 500, "internal", st.error().message());
  // Only reached after a durable write, so a failed save leaves PlanFor in the engine's shared
  // state untouched.
  s.light.WithSim([](SimState& sim) { sim.PlanFor.clear(); });
  s.log.Info("presence simulation settings changed",
             {{"enabled", settings.Enabled}, {"vacation", settings.Vacation}, {"by", callerName(req)}});
  // Answers as GET does, re-reading the settings from the file just written.
  simGet(s, w, req);
}

void simPreview(Server& s, base::ResponseWriter& w, base::Request&) {
  const presence::SimSettings settings = presence::readSimSettings(simFile(s));
  // The live engine's clock is preferred when there is one, else the wall clock.
  const base::Time now = s.Live ? s.Live->Now() : s.wallNow();
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  std::vector<ShownStep> steps;
  // Without Intel no steps are built and the reply's source is "none".
  if (s.Intel) {
    std::vector<std::string> all;
    // The full list of light ids goes to simLights together with the settings, which pick the
    // lights to simulate from it.
    for (const ha::State& st : homeLights(s)) all.push_back(st.entity_id);
    for (const presence::PreviewStep& p :
         presence::simPreviewSteps(s.Intel->Routines(), presence::simLights(settings, all), zone, now)) {
      const base::Time::Civil c = p.At.ToCivil();
      std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(p.Entity) : std::nullopt;
      // The time shows month, day, hour and minute padded to two digits, dropping year and
      // seconds; for example month 5, day 31, 19:42 gives "05-31 19:42".
      steps.push_back({fmt::format("{:02d}-{:02d} {:02d}:{:02d}", c.month, c.day, c.hour, c.minute), p.Entity,
                       st ? stateName(*st) : p.Entity, p.On});
    }
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("steps", steps);
    // The source is judged only by whether any step came back, not by what produced it.
    jw.Field("source", std::string_view(steps.empty() ? "none" : "routines"));
    jw.Field("jitterMinutes", static_cast<std::int64_t>(presence::kSimJitterMinutes));
    jw.Field("note", kPreviewNote);
    jw.EndObject();
  });
}

}  // namespace

void routeSim(Router& r, Server& s) {
  r.Handle("GET /api/v1/presence-sim", guardedRoute(s, auth::kScopeAdmin, simGet));
  r.Handle("PUT /api/v1/presence-sim", guardedRoute(s, auth::kScopeAdmin, simPut));
  r.Handle("GET /api/v1/presence-sim/preview", guardedRoute(s, auth::kScopeAdmin, simPreview));
}

}  // namespace tarvel::api
