// StartLive, the world projection, the zone listener and the room views of the live
// world (see live.h and Server::StartLive).
#include "api/live.h"
#include "api/once.h"

#include "api/access.h"
#include "api/actions.h"
#include "api/energy.h"
#include "api/guard.h"
#include "api/guardian.h"
#include "api/home.h"
#include "api/live_rules.h"
#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/server.h"
#include "api/stays.h"
#include "api/spatial_store.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/recover.h"
#include "base/text.h"
#include "ha/client.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/engine_home.h"
#include "live/event_store.h"
#include "live/home_controls.h"
#include "live/identity.h"
#include "live/spatial_auto.h"
#include "live/shower.h"
#include "live/world.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

constexpr auto kEventRetention = std::chrono::hours(24 * 30);
constexpr int kEventsInMemory = 5000;
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kPrunePeriod = std::chrono::hours(24);
constexpr auto kUserQueryLimit = std::chrono::seconds(10);

// The store's second listener: keeps the time zones of the subsystems that read the
// home's clock current, and asks Home Assistant, at every connection, which user the hub
// acts as (for cause attribution).
class ZoneListener final : public store::Listener {
 public:
  explicit ZoneListener(Server& s, base::Context ctx) : s_(s), ctx_(std::move(ctx)) {}

  void StoreInstalled(std::shared_ptr<const model::Snapshot>, std::shared_ptr<const model::Built>) override {
    if (s_.Rules && s_.store) s_.Rules->SetTimeZone(s_.store->TimeZone());
    if (s_.Intel && s_.store) s_.Intel->SetZone(s_.store->TimeZone());
  }
  void StoreState(const std::string&, const std::optional<ha::State>&) override {}
  void StoreConnected(bool connected) override {
    if (!connected || s_.ha == nullptr || !s_.Live) return;
    std::weak_ptr<live::Engine> engine = s_.Live;
    ha::Client* client = s_.ha;
    base::Context ctx = ctx_;
    // Failures are silent: causes fall back to their rules until a later connection or a
    // matched change teaches the user.
    s_.startTask("home assistant user", [engine, client, ctx] {
      auto [limited, cancel] = base::Context::WithTimeout(ctx, kUserQueryLimit);
      base::Json command = base::Json::Object();
      command.Set("type", "auth/current_user");
      base::Result<base::Json> reply = client->Command(limited, std::move(command));
      cancel();
      if (!reply.ok()) return;
      const base::Json* id = reply->is_object() ? reply->Find("id") : nullptr;
      if (id == nullptr || !id->is_string()) return;
      if (auto e = engine.lock()) e->SetTarvelHAUser(id->string_value());
    });
  }

 private:
  Server& s_;
  const base::Context ctx_;
};

// The pieces of a comma-separated list, trimmed, without empty ones and without self.
void addFormerIDs(std::vector<std::string>& out, std::string_view list, std::string_view self) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view piece = base::TrimSpace(list.substr(0, comma));
    if (!piece.empty() && piece != self) out.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

void jsonFields(base::JsonRecord& r, liveRoomView& v) {
  r.Name("api.liveRoomView")
      .Field("roomId", v.RoomID)
      .Field("name", v.Name)
      .Field("state", v.State)
      .Field("occupancy", v.Occupancy, base::kJsonOmitEmpty);
}

liveRoomView roomView(Server& s, std::string_view roomID) {
  liveRoomView v;
  v.RoomID = std::string(roomID);
  v.Name = s.Live->RoomName(roomID);
  if (auto state = s.Live->RoomState(roomID)) v.State = std::move(*state);
  v.Occupancy = s.Live->Occupancy(roomID);
  return v;
}

RoomsVisible::RoomsVisible(Server& s, const auth::Principal* p) {
  if (!auth::SeesOnly(p)) return;
  rooms_.emplace();
  auto rooms = homeRooms(s);
  auto devices = homeDevices(s, "", "");
  if (!rooms.ok() || !devices.ok()) return;
  for (const model::Room& r : visibleRooms(p, std::move(*rooms), *devices)) rooms_->insert(r.id);
}

bool RoomsVisible::operator()(std::string_view roomID) const { return !rooms_ || rooms_->contains(roomID); }

bool roomVisibleTo(Server& s, const auth::Principal* p, std::string_view roomID) {
  return RoomsVisible(s, p)(roomID);
}

bool visibleRoom(Server& s, const base::Request& req, std::string_view roomID) {
  return roomVisibleTo(s, principal(req), roomID);
}

std::vector<live::WorldEntity> projectSpatial(const HomeSpatialModel& model) {
  std::vector<live::WorldEntity> out;
  out.reserve(model.Objects.size());
  for (const SpatialObject& o : model.Objects) {
    live::WorldEntity e;
    e.ID = o.ID;
    e.Kind = o.Category == "device" ? "pin" : "";
    e.RoomID = o.RoomID;
    e.Category = o.Category;
    e.Label = o.Label;
    e.Position = {o.Position.X, o.Position.Y, o.Position.Z};
    e.Size = {o.Dimensions.X, o.Dimensions.Y, o.Dimensions.Z};
    e.Yaw = o.Rotation.Yaw;
    e.Level = o.Level;
    e.LegacyDeviceID = o.DeviceID;
    for (const char* key : {"consolidatedFrom", "formerIds"})
      if (auto it = o.Attributes.find(key); it != o.Attributes.end()) addFormerIDs(e.FormerIDs, it->second, o.ID);
    out.push_back(std::move(e));
  }
  return out;
}

void Server::projectWorld() {
  if (!Live) return;
  std::optional<HomeSpatialModel> model = loadSpatial ? loadSpatial() : std::nullopt;
  if (!model) {
    Live->world().SetProjection({}, 0);
    return;
  }
  Live->world().SetProjection(projectSpatial(*model), model->Revision);
  if (Intel) Intel->SetTopology(roomTopology());
}

void Server::StartLive(const base::Context& ctx) {
  liveCtx_ = ctx;
  // The one-off requests of the assistant are carried out whether or not the live world is on.
  startOnce(*this, ctx);
  // The world projects the hub's own spatial model unless the builder gave another.
  if (!loadSpatial)
    loadSpatial = [this]() -> std::optional<HomeSpatialModel> {
      std::optional<spatial::HomeSpatialModel> m = loadSpatialModel(*this);
      if (!m) return std::nullopt;
      return spatialProjection(*m);
    };
  auto file = [this](std::string_view name) { return setupDir.empty() ? std::string() : base::JoinPath(setupDir, name); };

  // 1. The flags, fixed for the engine's life.
  live::Flags flags = live::LoadFlags(file(live::kFlagsFile));
  // 2. The derivers: the shower deriver alone when possibleShowerSession is on.
  std::vector<live::DeriverPtr> derivers;
  if (flags.PossibleShowerSession) derivers.push_back(std::make_shared<live::ShowerDeriver>());
  // 3-5. The identities, the event log and the world.
  auto ids = std::make_shared<live::Identities>(file(live::kIdentityFile), flags.UnifiedDeviceIdentity);
  auto events = std::make_shared<live::EventStore>(file("events"), kEventRetention, kEventsInMemory);
  auto world = std::make_shared<live::World>(file(live::kWorldFile), flags.WorldDeviceBinding);
  // 6. The home controls over home_controls.json with the wall clock; the engine keeps
  //    them for everyone who reads them through it.
  auto controls = std::make_shared<live::HomeControls>(file(live::kHomeControlsFile), nullptr, log);
  // 7. The engine on the hub's live clock.
  live::EngineParts parts;
  parts.clock = liveClock;
  parts.flags = flags;
  parts.log = log;
  parts.ids = ids;
  parts.events = events;
  parts.world = world;
  parts.derivers = std::move(derivers);
  parts.controls = std::move(controls);
  Live = live::NewEngine(std::move(parts));
  // The hooks below hold the engine weakly: the client may outlive the server.
  std::weak_ptr<live::Engine> weakEngine = Live;
  // The event log and the home controls forget the owner's data themselves (the room
  // policies stay).
  forgetHooks.Set(
      "events",
      [weakEngine] {
        auto engine = weakEngine.lock();
        return engine && engine->events().Clear().ok();
      },
      // Events in memory reach their day file a moment later.
      [weakEngine, dir = setupDir] {
        auto engine = weakEngine.lock();
        live::EventQuery newest;
        newest.Limit = 1;
        return (engine && !engine->events().Query(newest).empty()) ||
               guardian::holdsData(dir, *guardian::inventoryItem("events"));
      });
  forgetHooks.Set(
      "home_controls.json",
      [weakEngine] {
        auto engine = weakEngine.lock();
        if (!engine || !engine->controls()) return false;
        engine->controls()->ForgetPersonal();
        return true;
      },
      [weakEngine] {
        auto engine = weakEngine.lock();
        if (!engine || !engine->controls()) return false;
        return engine->controls()->Mode().SetBy != live::kSetByDefault || !engine->controls()->Preferences().empty();
      });
  // 8.
  projectWorld();
  // 9. Every service call of the hub that names entities expects their change; the
  //    client runs this after any ExpectChange of the acting caller.
  if (ha != nullptr) {
    ha->BeforeCall = [weakEngine](std::string_view, std::string_view, const std::vector<std::string>& entityIDs) {
      if (auto engine = weakEngine.lock())
        for (const std::string& e : entityIDs) engine->ExpectChangeDefault(e);
    };
  }
  // 10. With the live world off the engine exists but receives nothing.
  if (!flags.LiveWorldV1) return;
  // 11. The store's first listener.
  if (store != nullptr) store->Listen(Live.get());
  // The shared device-action executor verifies against the engine's states (per the
  // flag actionVerification), tells it whom to expect and records the results through
  // it; with the live world off it sends unverified calls.
  auto actions = std::make_shared<ActionEngine>();
  actions->Verify = flags.ActionVerification;
  actions->States = Live.get();
  actions->ExpectChange = [weakEngine](const std::string& entity, const std::string& source) {
    if (auto engine = weakEngine.lock()) engine->ExpectChange(entity, source);
  };
  actions->RecordAction = [weakEngine](const std::string& device, const std::string& action, const std::string& via,
                                       const live::ActionResult& result) {
    if (auto engine = weakEngine.lock()) engine->RecordAction(device, action, via, result);
  };
  actions->Traces = &live::Traces();
  actionEngine = std::move(actions);
  // 12. The engine's tick, started again 5 seconds after a crash.
  startTask("live engine", [ctx, engine = Live, log = log] {
    base::KeepRunning(ctx, log, "live engine", [&](const base::Context& c) { engine->Run(c, kTickPeriod); });
  });
  // 13. The spatial automations over spatial_rules.json, enabled per spatialAutomation,
  //     with the store's time zone and the rule executor; their hooks are set before the
  //     home is loaded, so before any event reaches them.
  rnodes = std::make_shared<RuleNodes>();
  Rules = live::NewAutomations(live::EngineHome(Live), file(live::kSpatialRulesFile), ruleExec(*this),
                               store ? std::optional<base::TimeZone>(store->TimeZone()) : std::nullopt,
                               flags.SpatialAutomation);
  Rules->PluginCondition = [this](const std::string& plugin, const std::string& condition) {
    return pluginCondition(*this, plugin, condition);
  };
  Rules->PluginActionState = [this](const std::string& plugin, const std::string& action) {
    return pluginActionState(*this, plugin, action);
  };
  Rules->RunPluginAction = [this](const base::Context& c, const std::string& plugin, const std::string& action,
                                  const std::string& rule) { return runPluginAction(*this, c, plugin, action, rule); };
  Rules->Runs = [this](const live::SpatialRule& rule) { return ruleRunsHere(*this, rule); };
  // The smart center's stored pause reaches the automations; held notifications go out
  // once a minute; verified actions wait as long as each device needs.
  startNotify(*this, ctx);
  // Stays whose check-out has come are checked out once a minute.
  startStays(*this, ctx);
  // 14. The intelligence, which registers its handler when enabled.
  startIntel(ctx);
  // 15. The guardian, which adds its attention sources to the intelligence's and
  //     registers its door hook after the intelligence's handler.
  startGuardian(*this, ctx);
  // 16. The store's second listener.
  if (store != nullptr) {
    zoneListener_ = std::make_shared<ZoneListener>(*this, ctx);
    store->Listen(zoneListener_.get());
    // The store's third listener: the drying comparison's samples.
    dryListener_ = dryRecorder(*this);
    store->Listen(dryListener_.get());
  }
  // 17. With spatialAutomation on, the automations' tick every second, each pass under
  //     the recovering runner; when the hub's context ends it waits for the firings
  //     still running, so the server outlives them.
  if (flags.SpatialAutomation) {
    startTask("automation tick", [ctx, rules = Rules, log = log] {
      while (ctx.WaitFor(kTickPeriod)) base::RunRecovered(log, "automation tick", [&] { rules->Tick(); });
      rules->Drain();
    });
  }
  // 18. The event log's pruning: at once, then every 24 hours, on the wall clock.
  startTask("event log pruning", [ctx, events] {
    do {
      events->Prune(base::Time::Now());
    } while (ctx.WaitFor(kPrunePeriod));
  });
}

}  // namespace tarvel::api
