// The home intelligence in the hub: startIntel and the room topology it is given (see
// Server::startIntel). Whether this node runs the home's jobs is homejobs.cc's.
#include <cmath>

#include "api/homeproxy.h"
#include "api/server.h"
#include "api/spatial_store.h"
#include "guardian/annual.h"
#include "intel/engine_live.h"
#include "intel/intel.h"
#include "intel/spatial.h"
#include "intel/start.h"
#include "live/engine.h"
#include "live/spatial_auto.h"
#include "store/store.h"

namespace tarvel::api {

void Server::startIntel(const base::Context& ctx) {
  if (!Live || Intel) return;
  intelLive_ = std::make_shared<intel::EngineLive>(Live);
  intel::StartOptions o;
  o.dataDir = setupDir;
  if (store != nullptr) o.zone = store->TimeZone();
  // The current spatial rules, read when the intelligence needs them; none without the
  // automations.
  std::weak_ptr<live::Automations> rules = Rules;
  o.rules = [rules] {
    std::shared_ptr<live::Automations> a = rules.lock();
    return a ? a->List().first : std::vector<live::SpatialRule>{};
  };
  o.homeJobsHere = [this] { return homeJobsHere(); };
  o.go = [this](std::string name, std::function<void()> fn) { startTask(std::move(name), std::move(fn)); };
  o.log = log;
  Intel = intel::StartIntel(ctx, *intelLive_, std::move(o));
  std::weak_ptr<intel::Intel> weak = Intel;
  usageToday = [weak](const std::string& entity) -> int {
    std::shared_ptr<intel::Intel> in = weak.lock();
    return in ? static_cast<int>(in->UsageToday(entity)) : 0;
  };
  yearSummary = [weak](const std::string& year) {
    std::shared_ptr<intel::Intel> in = weak.lock();
    return in ? in->Year(year) : intel::sumYear(year, {});
  };
  // Forgetting "intel" is the intelligence's own: it drops its models with the files.
  forgetHooks.Set("intel", [weak] {
    std::shared_ptr<intel::Intel> in = weak.lock();
    if (!in) return false;
    in->ForgetPersonal();
    return true;
  });
}

std::vector<std::pair<std::string, std::string>> Server::roomTopology() const {
  // The adjacency reads the model as loadSpatialModel gives it, so that a model derived
  // from the floor plan has its adjacency too.
  std::optional<spatial::HomeSpatialModel> full = loadSpatialModel(*this);
  if (!full) return {};
  intel::HomeSpatialModel m;
  m.Version = static_cast<int>(full->Version);
  for (const spatial::SpatialRoom& r : full->Rooms) {
    intel::SpatialRoom room{r.ID, {}};
    for (const spatial::Point& p : r.Outline)
      room.Outline.push_back({p.X, p.Y, std::isfinite(p.X) && std::isfinite(p.Y)});
    m.Rooms.push_back(std::move(room));
  }
  for (const spatial::SpatialOpening& o : full->Openings)
    m.Openings.push_back({o.ID, o.RoomID, o.Kind, {o.Start.X, o.Start.Y, std::isfinite(o.Start.X) && std::isfinite(o.Start.Y)},
                          {o.End.X, o.End.Y, std::isfinite(o.End.X) && std::isfinite(o.End.Y)}});
  return intel::RoomTopology(m);
}


}  // namespace tarvel::api
