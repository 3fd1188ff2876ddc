/*
 * Describes how each hub record maps to JSON keys. Each function names the record on the
 * base::JsonRecord and then chains one Field call per member. The Device record nests
 * Capabilities, DeviceState, Reading and DevicePath, each through its own overload here.
 * kJsonOmitEmpty leaves out false flags, absent optionals and empty texts and lists. Fields
 * without it are always written, even when zero or empty. DeviceState's colour pair and
 * ActionRequest's params use explicit conditions instead.
 */
#include "model/action.h"
#include "model/device.h"

namespace tarvel::model {

using base::JsonWriter;

// Every flag carries kJsonOmitEmpty, so only true capabilities appear.
void jsonFields(base::JsonRecord& r, Capabilities& v) {
  r.Name("model.Capabilities")
      .Field("power", v.power, base::kJsonOmitEmpty)
      .Field("brightness", v.brightness, base::kJsonOmitEmpty)
      .Field("colorTemperature", v.colorTemperature, base::kJsonOmitEmpty)
      .Field("color", v.color, base::kJsonOmitEmpty)
      .Field("temperature", v.temperature, base::kJsonOmitEmpty)
      .Field("humidity", v.humidity, base::kJsonOmitEmpty)
      .Field("targetTemperature", v.targetTemperature, base::kJsonOmitEmpty)
      .Field("targetHumidity", v.targetHumidity, base::kJsonOmitEmpty)
      .Field("hvacMode", v.hvacMode, base::kJsonOmitEmpty)
      .Field("position", v.position, base::kJsonOmitEmpty)
      .Field("openClose", v.openClose, base::kJsonOmitEmpty)
      .Field("lock", v.lock, base::kJsonOmitEmpty)
      .Field("media", v.media, base::kJsonOmitEmpty)
      .Field("volume", v.volume, base::kJsonOmitEmpty)
      .Field("fanSpeed", v.fanSpeed, base::kJsonOmitEmpty)
      .Field("battery", v.battery, base::kJsonOmitEmpty)
      .Field("powerMeter", v.powerMeter, base::kJsonOmitEmpty)
      .Field("energyMeter", v.energyMeter, base::kJsonOmitEmpty)
      .Field("motion", v.motion, base::kJsonOmitEmpty)
      .Field("contact", v.contact, base::kJsonOmitEmpty)
      .Field("occupancy", v.occupancy, base::kJsonOmitEmpty)
      .Field("illuminance", v.illuminance, base::kJsonOmitEmpty)
      .Field("press", v.press, base::kJsonOmitEmpty)
      .Field("cleaning", v.cleaning, base::kJsonOmitEmpty);
}

// key, name and value are always written. unit and numeric go out only when set.
void jsonFields(base::JsonRecord& r, Reading& v) {
  r.Name("model.Reading")
      .Field("key", v.key)
      .Field("name", v.name)
      .Field("value", v.value)
      .Field("unit", v.unit, base::kJsonOmitEmpty)
      .Field("numeric", v.numeric, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, DeviceState& v) {
  r.Name("model.DeviceState")
      .Field("power", v.power, base::kJsonOmitEmpty)
      .Field("brightness", v.brightness, base::kJsonOmitEmpty)
      .Field("colorTemperature", v.colorTemperature, base::kJsonOmitEmpty);
  // A [hue, saturation] pair; device states are only ever written, so it has no reader.
  if (r.reading() || v.hsColor)
    r.Custom("hsColor", nullptr, [&v](JsonWriter& w) {
      // The pair goes out as a two-element array in hue, saturation order, not as an object.
      w.BeginArray();
      w.Double((*v.hsColor)[0]);
      w.Double((*v.hsColor)[1]);
      w.EndArray();
    });
  // The remaining fields continue on the same record after the custom entry.
  r.Field("temperature", v.temperature, base::kJsonOmitEmpty)
      .Field("humidity", v.humidity, base::kJsonOmitEmpty)
      .Field("targetTemperature", v.targetTemperature, base::kJsonOmitEmpty)
      .Field("targetHumidity", v.targetHumidity, base::kJsonOmitEmpty)
      .Field("hvacMode", v.hvacMode, base::kJsonOmitEmpty)
      .Field("hvacModes", v.hvacModes, base::kJsonOmitEmpty)
      .Field("position", v.position, base::kJsonOmitEmpty)
      .Field("open", v.open, base::kJsonOmitEmpty)
      .Field("locked", v.locked, base::kJsonOmitEmpty)
      .Field("mediaState", v.mediaState, base::kJsonOmitEmpty)
      .Field("mediaTitle", v.mediaTitle, base::kJsonOmitEmpty)
      .Field("volume", v.volume, base::kJsonOmitEmpty)
      .Field("fanSpeed", v.fanSpeed, base::kJsonOmitEmpty)
      .Field("battery", v.battery, base::kJsonOmitEmpty)
      .Field("powerW", v.powerW, base::kJsonOmitEmpty)
      .Field("energyKWh", v.energyKWh, base::kJsonOmitEmpty)
      .Field("motion", v.motion, base::kJsonOmitEmpty)
      .Field("contactOpen", v.contactOpen, base::kJsonOmitEmpty)
      .Field("occupancy", v.occupancy, base::kJsonOmitEmpty)
      .Field("illuminance", v.illuminance, base::kJsonOmitEmpty)
      .Field("status", v.status, base::kJsonOmitEmpty)
      .Field("readings", v.readings, base::kJsonOmitEmpty)
      .Field("lastChanged", v.lastChanged, base::kJsonOmitEmpty);
}

// online and latencyMs are always written, even as false and 0.
void jsonFields(base::JsonRecord& r, DevicePath& v) {
  r.Name("model.DevicePath")
      .Field("node", v.node)
      .Field("nodeName", v.nodeName, base::kJsonOmitEmpty)
      .Field("deviceId", v.deviceId)
      .Field("online", v.online)
      .Field("latencyMs", v.latencyMs)
      .Field("estimated", v.estimated, base::kJsonOmitEmpty)
      .Field("active", v.active, base::kJsonOmitEmpty);
}

// id, name, type, online, capabilities, state, actions, backingEntities and updatedAt are always
// written. Actions therefore appear as [] when there are none, and capabilities as an object even
// when no flag is set.
void jsonFields(base::JsonRecord& r, Device& v) {
  r.Name("model.Device")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("room", v.Room, base::kJsonOmitEmpty)
      .Field("type", v.Type)
      .Field("manufacturer", v.Manufacturer, base::kJsonOmitEmpty)
      .Field("model", v.Model, base::kJsonOmitEmpty)
      .Field("online", v.Online)
      .Field("capabilities", v.Caps)
      .Field("state", v.State)
      .Field("actions", v.Actions)
      .Field("backingEntities", v.BackingEntities)
      .Field("backendDeviceId", v.BackendDeviceID, base::kJsonOmitEmpty)
      .Field("updatedAt", v.UpdatedAt)
      .Field("node", v.Node, base::kJsonOmitEmpty)
      .Field("nodeName", v.NodeName, base::kJsonOmitEmpty)
      .Field("hardware", v.Hardware, base::kJsonOmitEmpty)
      .Field("paths", v.Paths, base::kJsonOmitEmpty);
}

// deviceIds is always written, so an empty area gives [].
void jsonFields(base::JsonRecord& r, Room& v) {
  r.Name("model.Room")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("icon", v.icon, base::kJsonOmitEmpty)
      .Field("deviceIds", v.deviceIds)
      .Field("temperature", v.temperature, base::kJsonOmitEmpty)
      .Field("humidity", v.humidity, base::kJsonOmitEmpty);
}

// enabled is always written. lastTriggered and mode go out only when present.
void jsonFields(base::JsonRecord& r, Automation& v) {
  r.Name("model.Automation")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("enabled", v.enabled)
      .Field("lastTriggered", v.lastTriggered, base::kJsonOmitEmpty)
      .Field("mode", v.mode, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ActionRequest& v) {
  r.Name("model.ActionRequest").Field("action", v.action);
  // When r.reading() is true, params is always bound. Otherwise it goes out only as a non-empty
  // object, so null, {} or any non-object value is left out.
  if (r.reading() || (v.params.is_object() && !v.params.empty())) r.Field("params", v.params);
}

}  // namespace tarvel::model
