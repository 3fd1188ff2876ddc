// The host's hardware page, all for the administrator:
//   GET /api/v1/hardware                       the radios of the home computer and who
//                                              uses them, the Wi-Fi state and the host
//                                              action under way
//   POST /api/v1/hardware/bluetooth/unblock    the host actions "bluetooth-unblock",
//   POST /api/v1/hardware/wifi/scan            "wifi-scan" and "wifi-connect", queued
//   POST /api/v1/hardware/wifi/connect         through the setup store (202)
// The hub never touches the hardware itself: the host agent reports it and carries out
// the actions; Home Assistant says which integrations are set up and what it discovered.
#include <chrono>
#include <string>

#include "api/guard.h"
#include "api/modules.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "ha/client.h"
#include "modules/hardware.h"
#include "setup/store.h"

namespace tarvel::api {

namespace {

constexpr std::chrono::seconds kGatherLimit{15};
constexpr std::size_t kWifiFileMax = 1 << 20;

// The agent's Wi-Fi state, {} when it is missing or unreadable.
base::Json wifiState(Server& s) {
  base::Result<std::string> bytes = base::ReadFileLimited(applyFilePath(s, "wifi.json"), kWifiFileMax);
  if (!bytes.ok()) return base::Json::Object();
  base::Result<base::Json> j = base::ParseJson(*bytes);
  return j.ok() && j->is_object() ? *j : base::Json::Object();
}

void hardware(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kGatherLimit);
  modules::HardwareReport report;
  bool agent = false;
  if (const modules::Agent a = agentClient(s); a.Configured())
    if (base::Result<base::Json> got = a.Hardware(ctx); got.ok()) {
      base::JsonDecoder d;
      agent = d.Bind(*got, report).ok();
      if (!agent) report = modules::HardwareReport{};
    }
  base::Json entries, flows;
  if (s.ha != nullptr) {
    if (!s.ha->REST(ctx, "GET", "/api/config/config_entries/entry", nullptr, &entries).ok()) entries = base::Json();
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "config_entries/flow/progress");
    if (base::Result<base::Json> got = s.ha->Command(ctx, cmd); got.ok()) flows = std::move(*got);
  }
  cancel();
  modules::HardwareContext c;
  c.HA = modules::ReadHomeRadios(entries, flows);
  c.Wifi = wifiState(s);
  c.Zigbee2MQTT = moduleInstalled(s, "zigbee2mqtt");
  c.HAHere = s.cfg.HAMode == "bundled" || s.cfg.HAMode == "supervisor";
  const base::Json items = modules::HardwareItems(report, c);
  setup::Store& store = setup::StoreOr(s.Setup);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("items", items).Field("agent", agent).Field("haHere", c.HAHere).Field("haMode", s.cfg.HAMode);
    jw.Field("canApply", s.Setup != nullptr && store.CanApply()).Field("wifi", c.Wifi);
    jw.Field("apply", store.ApplyStatus());
    jw.EndObject();
  });
}

void answerTask(base::ResponseWriter& w, const base::Result<setup::Apply>& task) {
  if (!task.ok()) {
    writeError(w, 409, "apply_failed", task.error().message());
    return;
  }
  writeJSON(w, 202, *task);
}

void bluetoothUnblock(Server& s, base::ResponseWriter& w, base::Request&) {
  answerTask(w, setup::StoreOr(s.Setup).Request("bluetooth-unblock"));
}

void wifiScan(Server& s, base::ResponseWriter& w, base::Request&) {
  answerTask(w, setup::StoreOr(s.Setup).Request("wifi-scan"));
}

struct WifiBody {
  std::string SSID;
  std::string Password;
};
void jsonFields(base::JsonRecord& r, WifiBody& b) { r.Name("api.wifiConnect").Field("ssid", b.SSID).Field("password", b.Password); }

void wifiConnect(Server& s, base::ResponseWriter& w, base::Request& req) {
  WifiBody body;
  if (!decode(w, req, body)) return;
  if (base::Status st = modules::CheckWifiNetwork(body.SSID, body.Password); !st.ok()) {
    writeError(w, 400, st.error().code(), st.error().message());
    return;
  }
  answerTask(w, setup::StoreOr(s.Setup).RequestWifi(body.SSID, body.Password));
}

}  // namespace

void routeHardware(Router& r, Server& s) {
  r.Handle("GET /api/v1/hardware", guardedRoute(s, auth::kScopeAdmin, hardware));
  r.Handle("POST /api/v1/hardware/bluetooth/unblock", guardedRoute(s, auth::kScopeAdmin, bluetoothUnblock));
  r.Handle("POST /api/v1/hardware/wifi/scan", guardedRoute(s, auth::kScopeAdmin, wifiScan));
  r.Handle("POST /api/v1/hardware/wifi/connect", guardedRoute(s, auth::kScopeAdmin, wifiConnect));
}

}  // namespace tarvel::api
