/*
 * Adapts the live engine to the RuleHome interface that the spatial rules use. Each query, the
 * controls, the event path and the log are forwarded to the engine, which is held by a shared
 * pointer, so the home keeps the engine alive for as long as any rule holds the home. Device
 * identities and world bindings are copied into the rule-side RuleDevice and RuleBinding values
 * instead of being handed out directly.
 */
#include "live/engine_home.h"

#include "live/identity.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

// Copies the identity's id, name, area, type and primary entity, in that order, into a RuleDevice.
RuleDevice ruleDevice(const DeviceIdentity& d) { return {d.ID, d.Name, d.AreaID, d.Type, d.PrimaryEntity}; }

class EngineRuleHome final : public RuleHome {
 public:
  explicit EngineRuleHome(EnginePtr e) : e_(std::move(e)) {}

  base::Time Now() const override { return e_->Now(); }
  std::string RoomName(std::string_view roomID) const override { return e_->RoomName(roomID); }
  std::optional<RoomLiveState> RoomState(std::string_view roomID) const override { return e_->RoomState(roomID); }
  std::optional<RoomOccupancyBelief> Occupancy(std::string_view roomID) const override {
    return e_->Occupancy(roomID);
  }
  std::vector<Observation> Observations(std::string_view roomID) const override {
    return e_->Observations(roomID);
  }
  // The engine's RawState takes an owning string, so one is built from the view.
  std::optional<ha::State> RawState(std::string_view entityID) const override { return e_->RawState(std::string(entityID)); }
  std::string RoomOf(std::string_view entityID) const override { return e_->RoomOf(entityID); }
  std::vector<RuleDevice> Devices() const override {
    std::vector<RuleDevice> out;
    // Gives one RuleDevice per identity, in the order All returns them.
    for (const DeviceIdentity& d : e_->ids().All()) out.push_back(ruleDevice(d));
    return out;
  }
  std::optional<RuleDevice> Device(std::string_view ref) const override {
    // Resolve gives null for a reference it does not know, which becomes an empty optional here.
    std::shared_ptr<const DeviceIdentity> d = e_->ids().Resolve(ref);
    if (!d) return std::nullopt;
    return ruleDevice(*d);
  }
  std::optional<RuleBinding> Binding(std::string_view worldEntityID) const override {
    std::optional<WorldDeviceBinding> b = e_->world().Binding(worldEntityID);
    if (!b) return std::nullopt;
    // Only the bound device id and the conflict flag cross over to the rules.
    return RuleBinding{b->DeviceID, b->Conflict};
  }
  std::shared_ptr<HomeControls> Controls() const override { return e_->controls(); }
  void Emit(HomeEvent event) override { e_->Emit({std::move(event)}); }
  void OnEvent(std::function<void(const HomeEvent&)> handler) override { e_->OnEvent(std::move(handler)); }
  base::Logger Log() const override { return e_->log(); }

 private:
  const EnginePtr e_;
};

}  // namespace

RuleHomePtr EngineHome(EnginePtr engine) { return std::make_shared<EngineRuleHome>(std::move(engine)); }

}  // namespace tarvel::live
