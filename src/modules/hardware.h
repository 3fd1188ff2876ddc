// The radios of the home computer as the owner's hardware page shows them: the host
// agent's hardware report (Bluetooth adapters, USB sticks with their radio kind, network
// interfaces) set beside what Home Assistant uses and has discovered, the Zigbee2MQTT
// component and the agent's Wi-Fi state, and the checks of a Wi-Fi network to join.
//
// Each item's state: "in_use" (Home Assistant or Zigbee2MQTT uses it), "found" (Home
// Assistant has a discovery waiting; "flow" names it), "ready" (can be set up here),
// "elsewhere" (Home Assistant runs on another machine), "needs" (something must be done
// first; "action" or "say" tells what).
//
// Pure functions over values; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::modules {

// The host agent's hardware report (GET /api/v1/hardware).
struct BluetoothAdapter {
  std::string Name;
  std::string Address;
  bool Blocked = false;  // needs the host action "bluetooth-unblock"
  std::string USB;
};
struct UsbDevice {
  std::string ID;
  std::string Model;
  std::vector<std::string> Serial;
  std::string Radio;  // zigbee, thread, zigbee+thread, zwave, bluetooth; "" for no radio
};
struct NetInterface {
  std::string Name;
  bool Wireless = false;
  bool Up = false;
};
struct HardwareReport {
  std::vector<BluetoothAdapter> Bluetooth;
  std::vector<UsbDevice> USB;
  std::vector<NetInterface> Net;
};
void jsonFields(base::JsonRecord& r, BluetoothAdapter& b);
void jsonFields(base::JsonRecord& r, UsbDevice& u);
void jsonFields(base::JsonRecord& r, NetInterface& n);
void jsonFields(base::JsonRecord& r, HardwareReport& h);

// What Home Assistant knows of the radios.
struct HomeRadios {
  std::map<std::string, std::vector<std::string>> Titles;  // domain to its enabled entries' titles
  std::map<std::string, std::string> Discoveries;          // handler to its first discovery's flow id
};
// From the config entries (REST /api/config/config_entries/entry; enabled when
// "disabled_by" is null) and the flows in progress (a discovery has a "source" in its
// "context" that is neither empty nor "user"); either may be null when it could not be
// read.
HomeRadios ReadHomeRadios(const base::Json& entries, const base::Json& flows);

// What the items are judged against besides the report.
struct HardwareContext {
  HomeRadios HA;
  base::Json Wifi;           // the agent's wifi.json: "connections" and "managed" are read
  bool Zigbee2MQTT = false;  // the component is installed
  bool HAHere = false;       // Home Assistant runs on this machine
};

// The items: Bluetooth adapters, then radio sticks (USB devices whose radio is neither
// empty nor "bluetooth"), then wireless interfaces, each group in the report's order.
base::Json HardwareItems(const HardwareReport& report, const HardwareContext& c);

// A network to join: the name 1 to 32 bytes of UTF-8 without NUL, CR or LF (bad_ssid),
// the password empty or 8 to 63 printable ASCII characters (bad_password).
base::Status CheckWifiNetwork(std::string_view ssid, std::string_view password);

}  // namespace tarvel::modules
