// Home Assistant's energy preferences as a simple form, for the administrator: the form
// with the entities that fit its fields and the currency, and a save that reads the
// preferences again right before writing them, so what the form does not show (gas,
// water, batteries, the cost adjustment) stays as Home Assistant has it. The hub keeps no
// copy; energy/prefs.h shapes the preferences.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api/energy.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/history.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "energy/prefs.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr auto kPrefsLimit = std::chrono::seconds(15);  // both calls of one request
constexpr double kMaxPrefsPrice = 100;
constexpr std::size_t kMaxDevices = 200;

// One entity offered for the form.
struct EnergyCandidate {
  std::string ID;
  std::string Name;
  std::string Unit;
  std::string DeviceID;
  std::string Room;
};
void jsonFields(base::JsonRecord& r, EnergyCandidate& v) {
  r.Name("api.EnergyCandidate")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("unit", v.Unit, base::kJsonOmitEmpty)
      .Field("deviceId", v.DeviceID, base::kJsonOmitEmpty)
      .Field("room", v.Room, base::kJsonOmitEmpty);
}

std::string attrText(const ha::State& st, std::string_view key) {
  const base::Json& v = st.attributes[key];
  return v.is_string() ? v.string_value() : "";
}

// Energy meters (sensors of class energy that count up) and price holders (numbers, money
// sensors, anything per kWh), by name.
std::vector<EnergyCandidate> energyCandidates(Server& s) {
  std::vector<EnergyCandidate> out;
  if (s.store == nullptr) return out;
  for (const ha::State& st : s.store->StatesWithPrefix({"sensor.", "input_number."})) {
    const bool sensor = st.entity_id.rfind("sensor.", 0) == 0;
    const std::string cls = attrText(st, "device_class"), stateClass = attrText(st, "state_class");
    const std::string unit = attrText(st, "unit_of_measurement");
    const bool meter = sensor && cls == "energy" && (stateClass == "total" || stateClass == "total_increasing");
    const bool price = !sensor || cls == "monetary" || unit.find("/kWh") != std::string::npos;
    if (!meter && !price) continue;
    EnergyCandidate c{st.entity_id, attrText(st, "friendly_name"), unit, "", ""};
    if (c.Name.empty()) c.Name = st.entity_id;
    if (auto dev = s.store->DeviceOf(st.entity_id)) {
      c.DeviceID = dev->first;
      if (auto d = s.store->Device(dev->first)) c.Room = d->first.Room;
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EnergyCandidate& a, const EnergyCandidate& b) { return a.Name < b.Name; });
  return out;
}

void settingsGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPrefsLimit);
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kPrefsLimit);
  std::string currency;
  base::Json config;
  if (haGet(s, ctx, "/api/config", &config).ok() && config["currency"].is_string())
    currency = config["currency"].string_value();
  cancel();
  const energy::EnergyForm form = energy::formFromPrefs(prefs.ok() ? *prefs : base::Json::Object());
  const std::vector<EnergyCandidate> candidates = energyCandidates(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("form", form).Field("candidates", candidates).Field("currency", currency);
    jw.EndObject();
  });
}

void settingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  energy::EnergyForm form;
  if (base::Status st = readBodyN(req, form, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::vector<const std::string*> ids = {&form.GridSensor, &form.ReturnSensor, &form.SolarSensor, &form.PriceEntity};
  for (const std::string& d : form.Devices) ids.push_back(&d);
  for (const std::string* id : ids) {
    if (id->empty() || (s.store != nullptr && s.store->StateOf(*id))) continue;
    writeError(w, 400, "not_found", "no such sensor: " + *id);
    return;
  }
  if (form.Price && (*form.Price < 0 || *form.Price > kMaxPrefsPrice)) {
    writeError(w, 400, "bad_price", "the price per kWh is 0 to 100");
    return;
  }
  if (form.Devices.size() > kMaxDevices) {
    writeError(w, 400, "too_many", "at most 200 devices");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kPrefsLimit);
  // Without the current preferences a save would drop every source the form does not
  // show, so a failed read writes nothing.
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kPrefsLimit);
  if (!prefs.ok()) {
    cancel();
    backendErr(w, prefs.error());
    return;
  }
  base::Json save = energy::prefsFromForm(*prefs, form);
  save.Set("type", "energy/save_prefs");
  base::Result<base::Json> saved = haCommand(s, ctx, std::move(save), kPrefsLimit);
  cancel();
  if (!saved.ok()) {
    backendErr(w, saved.error());
    return;
  }
  s.log.Info("energy settings saved", {{"grid", form.GridSensor},
                                       {"solar", form.SolarSensor},
                                       {"devices", static_cast<std::int64_t>(form.Devices.size())},
                                       {"by", callerName(req)}});
  writeTrue(w, 200, "saved");
}

}  // namespace

base::Result<base::Json> energyPrefs(Server& s, const base::Context& ctx, std::chrono::seconds limit) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "energy/get_prefs");
  return haCommand(s, ctx, std::move(cmd), limit);
}

void routeEnergyPrefs(Router& r, Server& s) {
  r.Handle("GET /api/v1/energy/settings", guardedRoute(s, auth::kScopeAdmin, settingsGet));
  r.Handle("PUT /api/v1/energy/settings", guardedRoute(s, auth::kScopeAdmin, settingsPut));
}

}  // namespace tarvel::api
