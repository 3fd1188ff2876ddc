// The drying comparison on the hub: GET /api/v1/energy/dry lists every room's figures
// with the verdict, dryByRoom lends the verdict to the home context, and the recorder
// (a listener of the home-state store) adds a sample to a room each time a power sensor
// of a device reports while that device dries: an air conditioner in mode "dry" or a
// dehumidifier that is on. The figures live in energy::Energy over dry_compare.json.
#include <charconv>
#include <string>

#include "api/energy.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "energy/dry.h"
#include "live/engine.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

std::string attrText(const ha::State& st, std::string_view key) {
  const base::Json& v = st.attributes[key];
  return v.is_string() ? v.string_value() : "";
}

// The watts of a power sensor's state; none for anything else.
std::optional<double> watts(const ha::State& st) {
  if (st.entity_id.rfind("sensor.", 0) != 0 || attrText(st, "device_class") != "power") return std::nullopt;
  const std::string unit = attrText(st, "unit_of_measurement");
  double v = 0;
  auto [end, ec] = std::from_chars(st.state.data(), st.state.data() + st.state.size(), v);
  if (ec != std::errc() || end != st.state.data() + st.state.size() || v < 0) return std::nullopt;
  if (unit == "kW") return v * 1000;
  if (unit == "W") return v;
  return std::nullopt;
}

class DryRecorder final : public store::Listener {
 public:
  explicit DryRecorder(Server& s) : s_(s) {}

  void StoreConnected(bool) override {}
  void StoreInstalled(std::shared_ptr<const model::Snapshot>, std::shared_ptr<const model::Built>) override {}
  void StoreState(const std::string& entityID, const std::optional<ha::State>& state) override {
    if (!state || !s_.Live) return;
    const std::optional<double> w = watts(*state);
    if (!w) return;
    const live::Engine& e = *s_.Live;
    const std::string room = e.RoomOf(entityID);
    const std::string device = e.DeviceOf(entityID).first;
    if (room.empty() || device.empty()) return;
    const std::vector<ha::State> driers = e.RawStates([](const ha::State& st) {
      return st.entity_id.rfind("climate.", 0) == 0 || st.entity_id.rfind("humidifier.", 0) == 0;
    });
    for (const ha::State& st : driers) {
      const auto [owner, name] = e.DeviceOf(st.entity_id);
      if (owner != device) continue;
      const bool ac = st.entity_id.rfind("climate.", 0) == 0;
      if (ac && st.state == "dry") {
        const std::string shown = !name.empty() ? name : attrText(st, "friendly_name");
        s_.energy.AddDrySample(dryFile(s_), room, energy::DryWay::kAC, *w, shown, "", s_.wallNow());
        return;
      }
      if (!ac && st.state == "on" && attrText(st, "device_class") == "dehumidifier") {
        s_.energy.AddDrySample(dryFile(s_), room, energy::DryWay::kDehumidifier, *w, "", device, s_.wallNow());
        return;
      }
    }
  }

 private:
  Server& s_;
};

void dryGet(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("rooms");
    jw.BeginArray();
    // The live engine's lock is taken inside the dry lock, never the other way round.
    s.energy.WithDryRooms(dryFile(s), [&](const std::map<std::string, energy::DryRoom>& rooms) {
      for (const auto& [id, r] : rooms) {
        jw.BeginObject();
        jw.Field("room", id).Field("roomName", s.Live ? s.Live->RoomName(id) : id);
        jw.Field("dehumidifier", r.dehumidifier).Field("ac", r.ac).Field("acName", r.acName);
        jw.Field("dryBy", energy::dryVerdict(r)).Field("needed", energy::kDrySamplesNeeded);
        jw.EndObject();
      }
    });
    jw.EndArray();
    jw.EndObject();
  });
}

}  // namespace

std::string dryFile(Server& s) {
  return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, energy::kDryFile);
}

std::string dryByRoom(Server& s, const std::string& roomID) { return s.energy.DryBy(dryFile(s), roomID); }

std::shared_ptr<store::Listener> dryRecorder(Server& s) { return std::make_shared<DryRecorder>(s); }

void routeDry(Router& r, Server& s) { r.Handle("GET /api/v1/energy/dry", guardedRoute(s, auth::kScopeRead, dryGet)); }

}  // namespace tarvel::api
