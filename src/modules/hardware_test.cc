/*
 * Checks the hardware items against what Home Assistant knows, and the Wi-Fi network checks. Each
 * item list is compared as a compact "name=state+extra" string, and a few items are compared as
 * full JSON. One report fixture is judged in two contexts: first with Home Assistant on this
 * machine with entries, flows and a Wi-Fi state, then with Home Assistant elsewhere, Zigbee2MQTT
 * installed and nothing read from Home Assistant.
 */
#include "modules/hardware.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace tarvel::modules {
namespace {

// Used only on the JSON fixtures written in this file.
base::Json parse(const std::string& text) { return base::ParseJson(text).value(); }

// Records a test failure when decoding fails, but returns r either way.
HardwareReport report(const std::string& text) {
  HardwareReport r;
  EXPECT_TRUE(base::DecodeJson(text, r).ok());
  return r;
}

// The items' states as "name=state[+extra]" joined by commas.
std::string states(const base::Json& items) {
  std::string out;
  for (const base::Json& i : items.items()) {
    // Each item gives name=state, then every member it has among action, flow, by, say and
    // network, in that order and each after "+". For example, wlan0 in use with network "Home"
    // gives "wlan0=in_use+Home".
    out += (out.empty() ? "" : ",") + i["name"].string_value() + "=" + i["state"].string_value();
    for (const char* k : {"action", "flow", "by", "say", "network"})
      if (const base::Json* v = i.Find(k)) out += "+" + v->string_value();
  }
  return out;
}

// Two adapters, the second blocked and without a usb member. Five USB devices, of which the fourth
// has radio "bluetooth" and the fifth an empty radio, so only the first three become radio items.
// Three interfaces, of which only wlan0 and wlan1 are wireless.
constexpr char kReport[] = R"({
  "bluetooth": [{"name": "hci0", "address": "AA:BB:CC:00:11:22", "blocked": false, "usb": "1-1"},
                {"name": "hci1", "address": "AA:BB:CC:00:11:33", "blocked": true}],
  "usb": [{"id": "10c4:ea60", "model": "SkyConnect", "serial": ["abc"], "radio": "zigbee+thread"},
          {"id": "0658:0200", "model": "Aeotec Z-Stick", "serial": [], "radio": "zwave"},
          {"id": "1a86:55d4", "model": "Sonoff Dongle-E", "serial": ["s1"], "radio": "zigbee"},
          {"id": "0a12:0001", "model": "CSR dongle", "radio": "bluetooth"},
          {"id": "046d:c52b", "model": "Receiver", "radio": ""}],
  "net": [{"name": "eth0", "wireless": false, "up": true},
          {"name": "wlan0", "wireless": true, "up": true},
          {"name": "wlan1", "wireless": true, "up": false}]
})";

TEST(Hardware, ItemsAgainstHomeAssistant) {
  // The enabled bluetooth entry carries hci1's address in lower case. The entry with hci0's
  // address is disabled. The zwave_js entry is enabled, which puts the Z-Wave stick in use.
  const base::Json entries = parse(R"([
    {"domain": "bluetooth", "title": "aa:bb:cc:00:11:33", "disabled_by": null},
    {"domain": "bluetooth", "title": "AA:BB:CC:00:11:22", "disabled_by": "user"},
    {"domain": "zwave_js", "title": "Z-Wave", "disabled_by": null}])");
  // f-user (source "user") and f-none (no source) are not discoveries. zha has two discoveries,
  // and only the first flow id, f-zha, is kept. The zigbee+thread stick shows f-zha, not f-otbr.
  const base::Json flows = parse(R"([
    {"flow_id": "f-user", "handler": "bluetooth", "context": {"source": "user"}},
    {"flow_id": "f-bt", "handler": "bluetooth", "context": {"source": "bluetooth"}},
    {"flow_id": "f-otbr", "handler": "otbr", "context": {"source": "usb"}},
    {"flow_id": "f-zha", "handler": "zha", "context": {"source": "usb"}},
    {"flow_id": "f-zha2", "handler": "zha", "context": {"source": "zeroconf"}},
    {"flow_id": "f-none", "handler": "zwave_js", "context": {}}])");
  HardwareContext c;
  c.HA = ReadHomeRadios(entries, flows);
  // "managed" is false and wlan1 has no connection, so wlan1 needs not_managed. The extra "scan"
  // member is not read.
  c.Wifi = parse(R"({"connections": {"wlan0": "Home"}, "managed": false, "scan": [1]})");
  c.HAHere = true;
  const HardwareReport r = report(kReport);
  EXPECT_EQ(states(HardwareItems(r, c)),
            "hci0=found+f-bt,hci1=needs+unblock,SkyConnect=found+f-zha,Aeotec Z-Stick=in_use,"
            "Sonoff Dongle-E=found+f-zha,wlan0=in_use+Home,wlan1=needs+not_managed")
      << "the disabled entry names hci0, the enabled one the blocked hci1";
  // Items 0 and 1 are the adapters, 2 to 4 the radio sticks and 5 wlan0, in the report's order. A
  // radio item's name is the device's model.
  const base::Json items = HardwareItems(r, c);
  EXPECT_EQ(base::ToJson(items[2]).value(),
            R"({"kind":"radio","radio":"zigbee+thread","name":"SkyConnect","id":"10c4:ea60","serial":["abc"],)"
            R"("state":"found","flow":"f-zha"})");
  EXPECT_EQ(base::ToJson(items[0]).value(),
            R"({"kind":"bluetooth","name":"hci0","address":"AA:BB:CC:00:11:22","state":"found","flow":"f-bt"})");
  EXPECT_EQ(base::ToJson(items[5]).value(), R"({"kind":"wifi","name":"wlan0","up":true,"network":"Home","state":"in_use"})");

  // Zigbee2MQTT holds every stick whose kind says zigbee; elsewhere nothing is ready here.
  c.Zigbee2MQTT = true;
  // Null entries and flows give an empty HomeRadios. An empty Wi-Fi object leaves both wireless
  // interfaces ready to join, unlike "managed": false above. The blocked adapter still needs
  // unblocking.
  c.HAHere = false;
  c.HA = ReadHomeRadios(base::Json(), base::Json());
  c.Wifi = base::Json::Object();
  EXPECT_EQ(states(HardwareItems(r, c)),
            "hci0=elsewhere,hci1=needs+unblock,SkyConnect=in_use+zigbee2mqtt,Aeotec Z-Stick=elsewhere,"
            "Sonoff Dongle-E=in_use+zigbee2mqtt,wlan0=ready+join,wlan1=ready+join");
}

// An entry whose title is not an address counts as in use for the only adapter. With two adapters
// it matches neither, so both are ready. Adapters without an address or usb member decode.
TEST(Hardware, ALoneAdapterIsTheOneAnEntryUses) {
  const base::Json entries = parse(R"([{"domain": "bluetooth", "title": "Bluetooth", "disabled_by": null}])");
  HardwareContext c;
  c.HA = ReadHomeRadios(entries, base::Json());
  c.HAHere = true;
  EXPECT_EQ(states(HardwareItems(report(R"({"bluetooth":[{"name":"hci0","address":"X"}]})"), c)), "hci0=in_use");
  EXPECT_EQ(states(HardwareItems(report(R"({"bluetooth":[{"name":"hci0","address":"X"},{"name":"hci1"}]})"), c)),
            "hci0=ready,hci1=ready");
  EXPECT_EQ(states(HardwareItems(report(R"({"bluetooth":[{"name":"hci0","blocked":true}]})"), c)),
            "hci0=needs+unblock")
      << "blocked wins over in use";
}

TEST(Hardware, WifiNetworks) {
  // An empty code means the network is accepted. The cases cover the 32/33-byte and 8/63/64
  // limits, and multi-byte names that are measured in bytes (ten 3-byte characters fit). The NUL
  // case is built with an explicit length so it is not cut short. They also cover bytes that are
  // not UTF-8, and passwords that are not printable ASCII (non-ASCII letters, a tab).
  struct Case {
    std::string ssid, password, code;
  } cases[] = {
      {"Home", "", ""},
      {std::string(32, 'a'), std::string(63, 'p'), ""},
      {"", "", "bad_ssid"},
      {std::string(33, 'a'), "", "bad_ssid"},
      {"家家家家家家家家家家家", "", "bad_ssid"},  // 11 characters, 33 bytes
      {"家家家家家家家家家家", "", ""},
      {"Home\n", "", "bad_ssid"},
      {std::string("Ho\0me", 5), "", "bad_ssid"},
      {"\xff\xfe", "", "bad_ssid"},
      {"Home", "1234567", "bad_password"},
      {"Home", "12345678", ""},
      {"Home", std::string(64, 'p'), "bad_password"},
      {"Home", "pässwörd", "bad_password"},
      {"Home", "tab\there1", "bad_password"},
  };
  for (const Case& c : cases) {
    base::Status st = CheckWifiNetwork(c.ssid, c.password);
    // An error is compared by its code alone; its message is checked separately below.
    EXPECT_EQ(st.ok() ? "" : st.error().code(), c.code) << c.ssid << " / " << c.password;
  }
  EXPECT_EQ(CheckWifiNetwork("", "").error().message(), "a Wi-Fi name of 1–32 characters");
  EXPECT_EQ(CheckWifiNetwork("a", "1").error().message(), "a Wi-Fi password has 8–63 characters");
}

}  // namespace
}  // namespace tarvel::modules
