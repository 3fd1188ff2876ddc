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

}  // namespace

std::optional<DrySample> drySample(const ha::State& power, const std::vector<ha::State>& driers) {
  const std::optional<double> w = watts(power);
  if (!w) return std::nullopt;
  for (const ha::State& st : driers) {
    if (st.entity_id.rfind("climate.", 0) == 0 && st.state == "dry")
      return DrySample{energy::DryWay::kAC, *w, attrText(st, "friendly_name")};
    if (st.entity_id.rfind("humidifier.", 0) == 0 && st.state == "on" && attrText(st, "device_class") == "dehumidifier")
      return DrySample{energy::DryWay::kDehumidifier, *w, attrText(st, "friendly_name")};
  }
  return std::nullopt;
}

namespace {

class DryRecorder final : public store::Listener {
 public:
  explicit DryRecorder(Server& s) : s_(s) {}

  void StoreConnected(bool) override {}
  void StoreInstalled(std::shared_ptr<const model::Snapshot>, std::shared_ptr<const model::Built>) override {}
  void StoreState(const std::string& entityID, const std::optional<ha::State>& state) override {
    if (!state || !s_.Live || !watts(*state)) return;
    const live::Engine& e = *s_.Live;
    const std::string room = e.RoomOf(entityID);
    const std::string device = e.DeviceOf(entityID).first;
    if (room.empty() || device.empty()) return;
    std::vector<ha::State> driers = e.RawStates([](const ha::State& st) {
      return st.entity_id.rfind("climate.", 0) == 0 || st.entity_id.rfind("humidifier.", 0) == 0;
    });
    std::string acName;
    std::erase_if(driers, [&](const ha::State& st) {
      const auto [owner, name] = e.DeviceOf(st.entity_id);
      if (owner == device && st.entity_id.rfind("climate.", 0) == 0) acName = name;
      return owner != device;
    });
    const std::optional<DrySample> sample = drySample(*state, driers);
    if (!sample) return;
    const bool ac = sample->way == energy::DryWay::kAC;
    s_.energy.AddDrySample(dryFile(s_), room, sample->way, sample->watts,
                           ac ? (acName.empty() ? sample->name : acName) : "", ac ? "" : device, s_.wallNow());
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
