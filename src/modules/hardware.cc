/*
 * Turns a hardware scan plus Home Assistant state into a JSON list with one item per Bluetooth
 * adapter, radio USB stick and wireless interface. Each item gets a state: needs, in_use, found,
 * ready or elsewhere. ReadHomeRadios first reduces Home Assistant config entries and flows to
 * HomeRadios, which maps domains to entry titles and handlers to discovery flow ids. HardwareItems
 * then reads that through HardwareContext.HA, along with Wifi and Zigbee2MQTT. The jsonFields
 * overloads give the report types their JSON names, and CheckWifiNetwork validates Wi-Fi
 * credentials.
 */
#include "modules/hardware.h"

#include <algorithm>

#include "base/text.h"

namespace tarvel::modules {

namespace {

// The Home Assistant integrations (config-entry domains) that serve each radio kind, in
// the order a waiting discovery is looked for.
const std::map<std::string, std::vector<std::string>>& radioIntegrations() {
  // Built once on first call. "zigbee+thread" lists every domain that can serve a multiprotocol
  // stick.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"zigbee", {"zha"}},
      {"thread", {"otbr", "thread"}},
      {"zigbee+thread", {"zha", "otbr", "homeassistant_sky_connect", "homeassistant_connect_zbt2"}},
      {"zwave", {"zwave_js"}},
      {"bluetooth", {"bluetooth"}},
  };
  return table;
}

// True only when the domain has at least one title. ReadHomeRadios records enabled entries only,
// so disabled ones do not count.
bool hasEntry(const HomeRadios& ha, const std::string& domain) {
  auto it = ha.Titles.find(domain);
  return it != ha.Titles.end() && !it->second.empty();
}

// The returned pointer refers into ha.Discoveries and lives only as long as that map.
const std::string* discovery(const HomeRadios& ha, const std::string& handler) {
  auto it = ha.Discoveries.find(handler);
  return it == ha.Discoveries.end() ? nullptr : &it->second;
}

base::Json strings(const std::vector<std::string>& list) {
  base::Json out = base::Json::Array();
  for (const std::string& s : list) out.Push(s);
  return out;
}

// "ready" or "elsewhere", for an item nothing uses and nothing has found.
const char* idle(const HardwareContext& c) { return c.HAHere ? "ready" : "elsewhere"; }

// The checks run in fixed priority: blocked first, then in use, then a pending discovery, then
// idle. A blocked adapter reads "needs" even while in use.
base::Json bluetoothItem(const BluetoothAdapter& b, const HardwareReport& report, const HardwareContext& c) {
  base::Json item = base::Json::Object();
  item.Set("kind", "bluetooth");
  item.Set("name", b.Name);
  item.Set("address", b.Address);
  bool used = false;
  if (auto it = c.HA.Titles.find("bluetooth"); it != c.HA.Titles.end()) {
    const std::string address = base::ToLower(b.Address);
    if (!address.empty())
      used = std::any_of(it->second.begin(), it->second.end(), [&](const std::string& title) {
        return base::ToLower(title).find(address) != std::string::npos;
      });
    // If no title names the address but a bluetooth entry exists and there is exactly one adapter,
    // that entry is taken to be this adapter.
    if (!used) used = !it->second.empty() && report.Bluetooth.size() == 1;
  }
  if (b.Blocked) {
    item.Set("state", "needs");
    item.Set("action", "unblock");
  } else if (used) {
    item.Set("state", "in_use");
  } else if (const std::string* flow = discovery(c.HA, "bluetooth")) {
    item.Set("state", "found");
    item.Set("flow", *flow);
  } else {
    item.Set("state", idle(c));
  }
  return item;
}

base::Json radioItem(const UsbDevice& u, const HardwareContext& c) {
  base::Json item = base::Json::Object();
  item.Set("kind", "radio");
  item.Set("radio", u.Radio);
  item.Set("name", u.Model);
  item.Set("id", u.ID);
  item.Set("serial", strings(u.Serial));
  bool used = false;
  const std::string* flow = nullptr;
  // Any matching domain with an entry marks the stick used. The flow is the first discovery found
  // in table order; an unlisted radio kind gets neither.
  if (auto it = radioIntegrations().find(u.Radio); it != radioIntegrations().end())
    for (const std::string& domain : it->second) {
      used = used || hasEntry(c.HA, domain);
      if (flow == nullptr) flow = discovery(c.HA, domain);
    }
  // Zigbee2MQTT claims any stick whose kind contains "zigbee", including "zigbee+thread", and this
  // takes precedence over Home Assistant entries.
  if (c.Zigbee2MQTT && u.Radio.find("zigbee") != std::string::npos) {
    item.Set("state", "in_use");
    item.Set("by", "zigbee2mqtt");
  } else if (used) {
    item.Set("state", "in_use");
  } else if (flow != nullptr) {
    item.Set("state", "found");
    item.Set("flow", *flow);
  } else {
    item.Set("state", idle(c));
  }
  return item;
}

base::Json wifiItem(const NetInterface& n, const HardwareContext& c) {
  base::Json item = base::Json::Object();
  item.Set("kind", "wifi");
  item.Set("name", n.Name);
  item.Set("up", n.Up);
  const base::Json& network = c.Wifi["connections"][n.Name];
  const base::Json* managed = c.Wifi.Find("managed");
  // A connected network wins. Otherwise an explicit managed=false gives not_managed, and a missing
  // or true flag offers a join. The up flag never affects the state.
  if (network.is_string() && !network.string_value().empty()) {
    item.Set("network", network.string_value());
    item.Set("state", "in_use");
  } else if (managed != nullptr && managed->is_bool() && !managed->bool_value()) {
    item.Set("state", "needs");
    item.Set("say", "not_managed");
  } else {
    item.Set("state", "ready");
    item.Set("action", "join");
  }
  return item;
}

}  // namespace

void jsonFields(base::JsonRecord& r, BluetoothAdapter& b) {
  r.Name("modules.BluetoothAdapter")
      .Field("name", b.Name)
      .Field("address", b.Address)
      .Field("blocked", b.Blocked)
      .Field("usb", b.USB);
}

void jsonFields(base::JsonRecord& r, UsbDevice& u) {
  r.Name("modules.UsbDevice").Field("id", u.ID).Field("model", u.Model).Field("serial", u.Serial).Field("radio", u.Radio);
}

void jsonFields(base::JsonRecord& r, NetInterface& n) {
  r.Name("modules.NetInterface").Field("name", n.Name).Field("wireless", n.Wireless).Field("up", n.Up);
}

void jsonFields(base::JsonRecord& r, HardwareReport& h) {
  r.Name("modules.HardwareReport").Field("bluetooth", h.Bluetooth).Field("usb", h.USB).Field("net", h.Net);
}

HomeRadios ReadHomeRadios(const base::Json& entries, const base::Json& flows) {
  HomeRadios out;
  // Entries with a non-null disabled_by are skipped; duplicate domains gather all their titles.
  for (const base::Json& e : entries.items())
    if (e["disabled_by"].is_null()) out.Titles[e["domain"].string_value()].push_back(e["title"].string_value());
  for (const base::Json& f : flows.items()) {
    const base::Json& source = f["context"]["source"];
    // Only discovery-started flows are kept: a missing, empty or "user" source is skipped. emplace
    // keeps the first flow per handler.
    if (!source.is_string() || source.string_value().empty() || source.string_value() == "user") continue;
    out.Discoveries.emplace(f["handler"].string_value(), f["flow_id"].string_value());
  }
  return out;
}

base::Json HardwareItems(const HardwareReport& report, const HardwareContext& c) {
  base::Json items = base::Json::Array();
  for (const BluetoothAdapter& b : report.Bluetooth) items.Push(bluetoothItem(b, report, c));
  for (const UsbDevice& u : report.USB)
    if (!u.Radio.empty() && u.Radio != "bluetooth") items.Push(radioItem(u, c));
  for (const NetInterface& n : report.Net)
    if (n.Wireless) items.Push(wifiItem(n, c));
  return items;
}

base::Status CheckWifiNetwork(std::string_view ssid, std::string_view password) {
  // The length counts bytes, not characters. The explicit length 3 keeps the NUL inside the set of
  // refused characters.
  if (ssid.empty() || ssid.size() > 32 || !base::ValidUTF8(ssid) || ssid.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return base::Error::Code("bad_ssid", "a Wi-Fi name of 1–32 characters");
  // An empty password passes, for an open network. Any other must be 8–63 printable ASCII
  // characters, so "secret1" (7) is refused.
  const bool printable = std::all_of(password.begin(), password.end(), [](char c) { return c >= 32 && c <= 126; });
  if (!password.empty() && (password.size() < 8 || password.size() > 63 || !printable))
    return base::Error::Code("bad_password", "a Wi-Fi password has 8–63 characters");
  return base::Ok();
}

}  // namespace tarvel::modules
