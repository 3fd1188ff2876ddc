// Device panels: a custom page the owner gives a device in place of its built-in page, a
// hero control and up to 40 further controls, each bound to an entity of the home. The
// hub only stores and checks them (clients draw them and call no service through the
// hub for them); every panel is checked strictly before it is stored.
//
// The panels live in panels.json in the hub's data directory, one JSON object from key
// (the device's entity id, equal to the panel's `device`) to panel, read again on every
// request so that a file written by replication or by hand is seen at once. The routes
// are in routes_panels.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::api {

class Server;

inline constexpr std::size_t kMaxPanels = 500;
inline constexpr std::size_t kMaxPanelControls = 40;

struct PanelControl {
  std::string ID;    // 1 to 40 bytes
  std::string Kind;  // a control kind; for a hero, a hero kind
  std::string Entity;
  std::string Title;      // at most 40 characters
  std::string Attribute;  // at most 60 bytes
  std::string Service;    // an entity-like "domain.service", never a refused one
  std::string Field;      // ^[a-z_][a-z0-9_]{0,40}$
  std::optional<double> Min;
  std::optional<double> Max;  // when both are set, Min < Max
  std::optional<double> Step;
  std::string Unit;                  // at most 12 bytes
  std::vector<std::string> Options;  // at most 40, each at most 60 characters
  std::string OptionsAttribute;      // at most 60 bytes
  std::map<std::string, std::string> Labels;  // at most 40; keys 60, values 40 characters
};
void jsonFields(base::JsonRecord& r, PanelControl& c);

struct DevicePanel {
  std::int64_t Version = 0;  // must be 1
  std::string Device;        // must equal the panel's key
  std::optional<PanelControl> Hero;
  std::vector<PanelControl> Controls;
};
void jsonFields(base::JsonRecord& r, DevicePanel& p);

// Whether the panel may be stored under key: version 1, device equal to the key, the
// key an entity id, at most 40 controls with distinct ids (the hero's id is not
// compared), the hero valid as a hero and every control valid.
bool validPanel(const DevicePanel& p, const std::string& key);
// Whether one control holds every rule; hero asks for one of the hero kinds.
bool validPanelControl(const PanelControl& c, bool hero);

// panels.json in the hub's data directory, or "" when the hub has none.
std::string panelsFile(const Server& s);

// The panels of the file: none when it is missing or unreadable; of an object whose
// entries do not all decode, the ones that do. damaged says that the file exists and
// was not read whole.
struct Panels {
  std::map<std::string, DevicePanel> byKey;
  bool damaged = false;
};
Panels loadPanels(const std::string& path);
// Rewrites the file with the panels (one space of indent), setting a damaged file aside
// first.
base::Status savePanels(const std::string& path, const Panels& panels);

}  // namespace tarvel::api
