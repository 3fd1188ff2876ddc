// The quick energy page: the power the home draws now, the energy used since midnight in
// the home's zone, the use of each of the last 24 hours and the devices that measure
// power or energy. It needs no energy preferences: power and meter readings come from the
// hub's device model, and today's use from one history request for every device's
// energy meter, turned into use by energy/usage.h.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/energy.h"
#include "api/history.h"
#include "api/home.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "editor/history.h"
#include "energy/usage.h"
#include "model/state_mapping.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// One deadline for the single history request, derived from the request's own context; if it runs
// out, the page is still sent, marked partial.
constexpr auto kHistoryLimit = std::chrono::seconds(25);
// Caps how many distinct meter entities go into the one history request. Devices past the cap are
// still listed and their power still counts, but they get no today value.
constexpr std::size_t kMaxMeters = 60;

// One row of the device list. PowerW and TotalKWh come from the device model, while TodayKWh is
// filled only after the history answer arrives; the fields marked omit-empty drop out of the JSON
// when left empty.
struct EnergyDevice {
  std::string ID;
  std::string Name;
  std::string Room;
  std::string Type;
  std::optional<double> PowerW;
  std::optional<double> TodayKWh;
  std::optional<double> TotalKWh;
};
void jsonFields(base::JsonRecord& r, EnergyDevice& v) {
  r.Name("api.EnergyDevice")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("room", v.Room, base::kJsonOmitEmpty)
      .Field("type", v.Type)
      .Field("powerW", v.PowerW, base::kJsonOmitEmpty)
      .Field("todayKWh", v.TodayKWh, base::kJsonOmitEmpty)
      .Field("totalKWh", v.TotalKWh, base::kJsonOmitEmpty);
}

// Links a meter entity to the device row it reports for. The factor is 0.001 for Wh, 1000 for MWh
// and 1 for any other unit.
struct Meter {
  std::size_t device = 0;  // index into the page's devices
  double factor = 1;       // the meter's unit to kWh
};

void energyPage(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Result<std::vector<model::Device>> all = homeDevices(s, "", "");
  if (!all.ok()) {
    notReady(w, base::Status(all.error()));
    return;
  }
  // Midnight is taken in the store's zone. The history starts at whichever is earlier, midnight or
  // the first of the 24 hour buckets, so one request serves both today's total and the hourly use.
  const base::Time now = s.store->TimeZone().In(s.wallNow());
  const base::Time::Civil c = now.ToCivil();
  const base::Time midnight = s.store->TimeZone().FromLocal(c.year, c.month, c.day, 0, 0, 0);
  std::vector<energy::EnergyHour> hours = energy::lastHours(now);
  const base::Time start = std::min(midnight, hours.front().start);

  std::vector<EnergyDevice> devices;
  std::map<std::string, Meter> meters;
  double powerW = 0, todayKWh = 0;
  int powerMeters = 0;
  std::size_t chosen = 0;
  for (const model::Device& d : *all) {
    // Devices with neither a power nor an energy reading stay off the page.
    if (!d.State.powerW && !d.State.energyKWh) continue;
    devices.push_back({d.ID, d.Name, d.Room, d.Type, d.State.powerW, std::nullopt, d.State.energyKWh});
    if (d.State.powerW) {
      powerW += *d.State.powerW;
      ++powerMeters;
    }
    // Only devices with an energy reading look for a meter, and only while fewer than kMaxMeters
    // distinct meters are chosen.
    if (!d.State.energyKWh || chosen >= kMaxMeters) continue;
    auto found = s.store->Device(d.ID);
    if (!found) continue;
    // The meter entity is the device's stored "energyMeter" binding; a missing or empty binding
    // leaves the device without a today value.
    auto bound = found->second.find("energyMeter");
    if (bound == found->second.end() || bound->second.empty()) continue;
    // The index is the row pushed just above.
    Meter m{devices.size() - 1, 1};
    if (std::optional<ha::State> st = s.store->StateOf(bound->second)) {
      const base::Json& unit = st->attributes["unit_of_measurement"];
      if (unit.is_string() && unit.string_value() == "Wh") m.factor = 0.001;
      if (unit.is_string() && unit.string_value() == "MWh") m.factor = 1000;
    }
    // If two devices bind the same meter, the later device takes it and chosen is not raised, so
    // the earlier device gets no today value.
    if (meters.insert_or_assign(bound->second, m).second) ++chosen;
  }

  bool partial = false;
  if (!meters.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, m] : meters) ids.push_back(id);  // the map keeps them sorted
    base::Json answer;
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHistoryLimit);
    base::Status got = haGet(s, ctx, editor::historyPath(start, now, ids), &answer);
    cancel();
    // On failure the page keeps its power figures and device list, and the loop below skips every
    // list.
    if (!got.ok()) {
      s.log.Warn("energy history", {{"err", got.error()}});
      partial = true;
    }
    // Each list holds one entity's rows, and its entity id is read from the first row.
    for (const base::Json& list : answer.items()) {
      if (partial || list.items().empty()) continue;
      auto m = meters.find(list[std::size_t{0}]["entity_id"].string_value());
      if (m == meters.end()) continue;
      std::vector<energy::EnergyPoint> points;
      for (const base::Json& row : list.items()) {
        // Rows whose state or time does not parse are dropped. Values are scaled to kWh, so a
        // reading of 1500 Wh becomes 1.5.
        std::optional<double> v = model::parseDecimal(row["state"].string_value());
        base::Result<base::Time> at = base::ParseRFC3339(row["last_changed"].string_value());
        if (v && at.ok()) points.push_back({*at, *v * m->second.factor});
      }
      const double used = energy::energyUsage(points, midnight, hours);
      devices[m->second.device].TodayKWh = used;
      todayKWh += used;
    }
  }

  // Sorts by today's use, then by power now, with a missing value counting as 0; the stable sort
  // keeps model order for ties.
  std::stable_sort(devices.begin(), devices.end(), [](const EnergyDevice& a, const EnergyDevice& b) {
    if (a.TodayKWh.value_or(0) != b.TodayKWh.value_or(0)) return a.TodayKWh.value_or(0) > b.TodayKWh.value_or(0);
    return a.PowerW.value_or(0) > b.PowerW.value_or(0);
  });
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("now");
    jw.BeginObject();
    jw.Field("powerW", powerW).Field("meters", powerMeters);
    jw.EndObject();
    jw.Key("today");
    jw.BeginObject();
    // meters counts the meters asked for, not the ones that answered.
    jw.Field("kWh", todayKWh).Field("since", replyTime(midnight.UTC())).Field("meters", meters.size());
    jw.EndObject();
    jw.Field("hours", hours).Field("devices", devices).Field("partial", partial);
    jw.EndObject();
  });
}

}  // namespace

void routeEnergy(Router& r, Server& s) {
  r.Handle("GET /api/v1/energy", guardedRoute(s, auth::kScopeRead, energyPage));
}

}  // namespace tarvel::api
