#include "model/action.h"
#include "model/device.h"

namespace tarvel::model {

using base::JsonWriter;

void toJson(const Capabilities& v, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("power", v.power)
      .FieldOmitEmpty("brightness", v.brightness)
      .FieldOmitEmpty("colorTemperature", v.colorTemperature)
      .FieldOmitEmpty("color", v.color)
      .FieldOmitEmpty("temperature", v.temperature)
      .FieldOmitEmpty("humidity", v.humidity)
      .FieldOmitEmpty("targetTemperature", v.targetTemperature)
      .FieldOmitEmpty("targetHumidity", v.targetHumidity)
      .FieldOmitEmpty("hvacMode", v.hvacMode)
      .FieldOmitEmpty("position", v.position)
      .FieldOmitEmpty("openClose", v.openClose)
      .FieldOmitEmpty("lock", v.lock)
      .FieldOmitEmpty("media", v.media)
      .FieldOmitEmpty("volume", v.volume)
      .FieldOmitEmpty("fanSpeed", v.fanSpeed)
      .FieldOmitEmpty("battery", v.battery)
      .FieldOmitEmpty("powerMeter", v.powerMeter)
      .FieldOmitEmpty("energyMeter", v.energyMeter)
      .FieldOmitEmpty("motion", v.motion)
      .FieldOmitEmpty("contact", v.contact)
      .FieldOmitEmpty("occupancy", v.occupancy)
      .FieldOmitEmpty("illuminance", v.illuminance)
      .FieldOmitEmpty("press", v.press)
      .FieldOmitEmpty("cleaning", v.cleaning);
  w.EndObject();
}

void toJson(const Reading& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("key", v.key)
      .Field("name", v.name)
      .Field("value", v.value)
      .FieldOmitEmpty("unit", v.unit)
      .FieldOmitEmpty("numeric", v.numeric);
  w.EndObject();
}

void toJson(const DeviceState& v, JsonWriter& w) {
  w.BeginObject();
  w.FieldOmitEmpty("power", v.power)
      .FieldOmitEmpty("brightness", v.brightness)
      .FieldOmitEmpty("colorTemperature", v.colorTemperature);
  if (v.hsColor) {
    w.Key("hsColor");
    w.BeginArray();
    w.Double((*v.hsColor)[0]);
    w.Double((*v.hsColor)[1]);
    w.EndArray();
  }
  w.FieldOmitEmpty("temperature", v.temperature)
      .FieldOmitEmpty("humidity", v.humidity)
      .FieldOmitEmpty("targetTemperature", v.targetTemperature)
      .FieldOmitEmpty("targetHumidity", v.targetHumidity)
      .FieldOmitEmpty("hvacMode", v.hvacMode)
      .FieldOmitEmpty("hvacModes", v.hvacModes)
      .FieldOmitEmpty("position", v.position)
      .FieldOmitEmpty("open", v.open)
      .FieldOmitEmpty("locked", v.locked)
      .FieldOmitEmpty("mediaState", v.mediaState)
      .FieldOmitEmpty("mediaTitle", v.mediaTitle)
      .FieldOmitEmpty("volume", v.volume)
      .FieldOmitEmpty("fanSpeed", v.fanSpeed)
      .FieldOmitEmpty("battery", v.battery)
      .FieldOmitEmpty("powerW", v.powerW)
      .FieldOmitEmpty("energyKWh", v.energyKWh)
      .FieldOmitEmpty("motion", v.motion)
      .FieldOmitEmpty("contactOpen", v.contactOpen)
      .FieldOmitEmpty("occupancy", v.occupancy)
      .FieldOmitEmpty("illuminance", v.illuminance)
      .FieldOmitEmpty("status", v.status)
      .FieldOmitEmpty("readings", v.readings)
      .FieldOmitEmpty("lastChanged", v.lastChanged);
  w.EndObject();
}

void toJson(const DevicePath& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("node", v.node)
      .FieldOmitEmpty("nodeName", v.nodeName)
      .Field("deviceId", v.deviceId)
      .Field("online", v.online)
      .Field("latencyMs", v.latencyMs)
      .FieldOmitEmpty("estimated", v.estimated)
      .FieldOmitEmpty("active", v.active);
  w.EndObject();
}

void toJson(const Device& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.ID)
      .Field("name", v.Name)
      .FieldOmitEmpty("room", v.Room)
      .Field("type", v.Type)
      .FieldOmitEmpty("manufacturer", v.Manufacturer)
      .FieldOmitEmpty("model", v.Model)
      .Field("online", v.Online)
      .Field("capabilities", v.Caps)
      .Field("state", v.State)
      .Field("actions", v.Actions)
      .Field("backingEntities", v.BackingEntities)
      .FieldOmitEmpty("backendDeviceId", v.BackendDeviceID)
      .Field("updatedAt", v.UpdatedAt)
      .FieldOmitEmpty("node", v.Node)
      .FieldOmitEmpty("nodeName", v.NodeName)
      .FieldOmitEmpty("hardware", v.Hardware)
      .FieldOmitEmpty("paths", v.Paths);
  w.EndObject();
}

void toJson(const Room& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.id)
      .Field("name", v.name)
      .FieldOmitEmpty("icon", v.icon)
      .Field("deviceIds", v.deviceIds)
      .FieldOmitEmpty("temperature", v.temperature)
      .FieldOmitEmpty("humidity", v.humidity);
  w.EndObject();
}

void toJson(const Automation& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", v.id)
      .Field("name", v.name)
      .Field("enabled", v.enabled)
      .FieldOmitEmpty("lastTriggered", v.lastTriggered)
      .FieldOmitEmpty("mode", v.mode);
  w.EndObject();
}

base::Status fromJson(const ha::Json& j, ActionRequest& v, base::JsonDecoder& d) {
  return base::JsonFields(d, "model.ActionRequest")
      .Field("action", v.action)
      .Field("params", v.params)
      .Bind(j);
}

void toJson(const ActionRequest& v, JsonWriter& w) {
  w.BeginObject();
  w.Field("action", v.action);
  if (v.params.is_object() && !v.params.empty()) w.Field("params", v.params);
  w.EndObject();
}

}  // namespace tarvel::model
