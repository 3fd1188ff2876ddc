/*
 * Exercises Resolve on devices built by BuildDevice from test home snapshots. Table rows give the
 * expected domain, service, entity and data for each action, or the code and message for each
 * refusal, and each row is traced by its action and params. A last test checks the JSON form of
 * ActionRequest.
 */
#include "model/action.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ha/wire.h"

#include "model/test_home.h"

namespace tarvel::model {
namespace {

using testing::Home;

// One device with every action: a light, a climate, a cover, a valve-less lock, media,
// fan, button and vacuum, each entity claiming its keys.
std::pair<Device, Binding> everything(const char* lightState = "on") {
  // The light's state is a parameter so the toggle test can rebuild the same device with the light
  // on, off or unavailable; the climate's hvac_modes list is what setHvacMode accepts and what its
  // refusal prints.
  Home h;
  h.State("light.l", lightState, R"({"supported_color_modes":["color_temp","hs"]})")
      .State("climate.c", "heat", R"({"hvac_modes":["off","heat","cool"],"temperature":20,
                                     "supported_features":4})")
      .State("cover.c", "open", R"({"supported_features":4})")
      .State("lock.l", "locked")
      .State("media_player.m", "playing", R"({"supported_features":4})")
      .State("fan.f", "on", R"({"supported_features":1})")
      .State("button.b", "unknown")
      .State("vacuum.v", "docked");
  auto built = BuildDevice("d_all", "", {},
                           {"light.l", "climate.c", "cover.c", "lock.l", "media_player.m", "fan.f",
                            "button.b", "vacuum.v"},
                           h.snap);
  return *built;
}

// Gives "none" both for a refusal and for a call without data, so rows can compare data as plain
// text.
std::string dataText(const Resolution& r) {
  if (!r.call || !r.call->data) return "none";
  return ha::EncodeJson(*r.call->data);
}

TEST(Resolve, EveryActionWithValidParameters) {
  auto [d, b] = everything();
  struct Case {
    const char* action;
    const char* params;
    const char* domain;
    const char* service;
    const char* entity;
    const char* data;
  };
  // Numbers are rounded where Home Assistant takes whole numbers: brightness 49.5 becomes
  // brightness_pct 50, kelvin 2700.4 becomes 2700, humidity 44.5 becomes 45 and speed 33.5 becomes
  // percentage 34. Hue, saturation and target temperature pass through unchanged, volume 35
  // becomes volume_level 0.35, and brightness 0 turns the light off with no data.
  const Case cases[] = {
      {"turnOn", "{}", "light", "turn_on", "light.l", "none"},
      {"turnOff", "{}", "light", "turn_off", "light.l", "none"},
      {"toggle", "{}", "light", "turn_off", "light.l", "none"},
      {"setBrightness", R"({"brightness":49.5})", "light", "turn_on", "light.l",
       R"({"brightness_pct":50})"},
      {"setBrightness", R"({"brightness":0})", "light", "turn_off", "light.l", "none"},
      {"setColorTemperature", R"({"kelvin":2700.4})", "light", "turn_on", "light.l",
       R"({"color_temp_kelvin":2700})"},
      {"setColor", R"({"hue":30.5,"saturation":100})", "light", "turn_on", "light.l",
       R"({"hs_color":[30.5,100]})"},
      {"setTargetTemperature", R"({"temperature":21.25})", "climate", "set_temperature",
       "climate.c", R"({"temperature":21.25})"},
      {"setHvacMode", R"({"mode":"cool"})", "climate", "set_hvac_mode", "climate.c",
       R"({"hvac_mode":"cool"})"},
      {"setTargetHumidity", R"({"humidity":-0.4})", "", "", "", ""},  // out of range, below
      {"setTargetHumidity", R"({"humidity":44.5})", "climate", "set_humidity", "climate.c",
       R"({"humidity":45})"},
      {"open", "{}", "cover", "open_cover", "cover.c", "none"},
      {"close", "{}", "cover", "close_cover", "cover.c", "none"},
      {"stop", "{}", "cover", "stop_cover", "cover.c", "none"},
      {"setPosition", R"({"position":100})", "cover", "set_cover_position", "cover.c",
       R"({"position":100})"},
      {"lock", "{}", "lock", "lock", "lock.l", "none"},
      {"unlock", "{}", "lock", "unlock", "lock.l", "none"},
      {"play", "{}", "media_player", "media_play", "media_player.m", "none"},
      {"pause", "{}", "media_player", "media_pause", "media_player.m", "none"},
      {"setVolume", R"({"volume":35})", "media_player", "volume_set", "media_player.m",
       R"({"volume_level":0.35})"},
      {"setFanSpeed", R"({"speed":33.5})", "fan", "set_percentage", "fan.f",
       R"({"percentage":34})"},
      {"press", "{}", "button", "press", "button.b", "none"},
      {"start", "{}", "vacuum", "start", "vacuum.v", "none"},
      {"returnToBase", "{}", "vacuum", "return_to_base", "vacuum.v", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.params);
    Resolution r = Resolve(d, b, c.action, *base::ParseJson(c.params));
    // An empty domain marks a row that must be refused: humidity -0.4 is out of range rather than
    // rounded into range, so bounds are checked before rounding.
    if (*c.domain == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Code, "out_of_range");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error->Message;
    EXPECT_EQ(r.call->domain, c.domain);
    EXPECT_EQ(r.call->service, c.service);
    EXPECT_EQ(r.call->entityID, c.entity);
    EXPECT_EQ(dataText(r), c.data);
  }
}

TEST(Resolve, ParameterRefusals) {
  auto [d, b] = everything();
  struct Case {
    const char* action;
    const char* params;
    const char* code;
    const char* message;
  };
  // Only the first failing parameter is reported: hue 361 with saturation "x" reports the hue
  // range, and empty setColor params report the missing hue. Bounds are inclusive, so hue 360
  // passes. Strings, booleans, null and arrays are invalid_param, never converted. setFanSpeed
  // reads params.speed, so a percentage key alone counts as missing. A mode outside hvac_modes, a
  // numeric mode and an absent mode all give the same invalid_param.
  const Case cases[] = {
      {"setBrightness", R"({"brightness":"50"})", "invalid_param", "params.brightness must be a number"},
      {"setBrightness", R"({"brightness":true})", "invalid_param", "params.brightness must be a number"},
      {"setBrightness", R"({"brightness":null})", "invalid_param", "params.brightness must be a number"},
      {"setBrightness", R"({"brightness":101})", "out_of_range",
       "params.brightness must be between 0 and 100"},
      {"setBrightness", "{}", "missing_param", "setBrightness needs params.brightness"},
      {"setColor", "{}", "missing_param", "setColor needs params.hue"},
      {"setColor", R"({"hue":361,"saturation":"x"})", "out_of_range",
       "params.hue must be between 0 and 360"},
      {"setColor", R"({"hue":360,"saturation":100.5})", "out_of_range",
       "params.saturation must be between 0 and 100"},
      {"setColorTemperature", R"({"kelvin":999})", "out_of_range",
       "params.kelvin must be between 1000 and 12000"},
      {"setColorTemperature", R"({"kelvin":12001})", "out_of_range",
       "params.kelvin must be between 1000 and 12000"},
      {"setTargetTemperature", R"({"temperature":-50.5})", "out_of_range",
       "params.temperature must be between -50 and 150"},
      {"setTargetTemperature", R"({"temperature":[21]})", "invalid_param",
       "params.temperature must be a number"},
      {"setTargetHumidity", R"({"humidity":100.1})", "out_of_range",
       "params.humidity must be between 0 and 100"},
      {"setPosition", R"({"position":-1})", "out_of_range", "params.position must be between 0 and 100"},
      {"setVolume", R"({"volume":1e3})", "out_of_range", "params.volume must be between 0 and 100"},
      {"setFanSpeed", R"({"percentage":5})", "missing_param", "setFanSpeed needs params.speed"},
      {"setHvacMode", R"({"mode":"dry"})", "invalid_param", "params.mode must be one of [off heat cool]"},
      {"setHvacMode", R"({"mode":3})", "invalid_param", "params.mode must be one of [off heat cool]"},
      {"setHvacMode", "{}", "invalid_param", "params.mode must be one of [off heat cool]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.params);
    Resolution r = Resolve(d, b, c.action, *base::ParseJson(c.params));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Code, c.code);
    EXPECT_EQ(r.error->Message, c.message);
    EXPECT_EQ(r.error->ToError().message(), c.message);
  }
  // Code may put a non-number where a number belongs; it never passes.
  ha::Json nan = ha::Json::Object();
  // NaN cannot be written in JSON text, so the value is set directly; it is classed with
  // non-numbers as invalid_param, not out_of_range.
  nan.Set("brightness", ha::Json(std::nan("")));
  Resolution r = Resolve(d, b, "setBrightness", nan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Code, "invalid_param");
}

TEST(Resolve, UnsupportedActions) {
  Home h;
  // A light whose only colour mode is brightness offers exactly the four actions the refusal
  // lists, in that order.
  h.State("light.lamp", "on", R"({"supported_color_modes":["brightness"]})");
  auto [lamp, lb] = *BuildDevice("d_lamp", "", {}, {"light.lamp"}, h.snap);
  Resolution r = Resolve(lamp, lb, "press", ha::Json::Object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Code, "unsupported_action");
  EXPECT_EQ(r.error->Message,
            "device d_lamp does not support \"press\" (supported: [turnOn turnOff toggle setBrightness])");
  // Quotes inside the requested name are backslash-escaped within the message's own quotes.
  r = Resolve(lamp, lb, "say \"hi\"", ha::Json::Object());
  EXPECT_EQ(r.error->Message,
            "device d_lamp does not support \"say \\\"hi\\\"\" (supported: [turnOn turnOff toggle setBrightness])");

  // Offered, but with no rule, or with nothing bound.
  Device odd = lamp;
  // An action that is offered but has no rule passes the offered check and fails later with a
  // different message, so the two checks are separate.
  odd.Actions.push_back("dance");
  r = Resolve(odd, lb, "dance", {});
  EXPECT_EQ(r.error->Code, "unsupported_action");
  EXPECT_EQ(r.error->Message, "unknown action \"dance\"");
  Binding unbound = lb;
  unbound.erase("brightness");
  r = Resolve(lamp, unbound, "setBrightness", *base::ParseJson(R"({"brightness":5})"));
  EXPECT_EQ(r.error->Code, "unsupported_action");
  EXPECT_EQ(r.error->Message, "no backing entity for brightness");
  // Parameters are checked before the binding.
  r = Resolve(lamp, unbound, "setBrightness", {});
  EXPECT_EQ(r.error->Code, "missing_param");

  Device none;
  none.ID = "d_none";
  r = Resolve(none, {}, "turnOn", {});
  EXPECT_EQ(r.error->Message, "device d_none does not support \"turnOn\" (supported: [])");
}

TEST(Resolve, ToggleFollowsPowerAndValvesUseValveServices) {
  // The on state resolves to turn_off, while off and unavailable both resolve to turn_on.
  for (auto [state, service] : {std::pair{"on", "turn_off"}, std::pair{"off", "turn_on"},
                                std::pair{"unavailable", "turn_on"}}) {
    auto [d, b] = everything(state);
    Resolution r = Resolve(d, b, "toggle", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.call->service, service) << state;
  }
  Home h;
  // A valve takes the cover actions open, close and setPosition but resolves them to valve
  // services, and stop is not offered for it.
  h.State("valve.v", "open", R"({"supported_features":4})");
  auto [v, vb] = *BuildDevice("d_v", "", {}, {"valve.v"}, h.snap);
  for (auto [action, service] : {std::pair{"open", "open_valve"}, std::pair{"close", "close_valve"},
                                 std::pair{"setPosition", "set_valve_position"}}) {
    // The same position params go to open and close, which are not refused for carrying them.
    Resolution r = Resolve(v, vb, action, *base::ParseJson(R"({"position":50})"));
    ASSERT_TRUE(r.ok()) << action;
    EXPECT_EQ(r.call->domain, "valve");
    EXPECT_EQ(r.call->service, service);
  }
  EXPECT_EQ(Resolve(v, vb, "stop", {}).error->Code, "unsupported_action");
}

}  // namespace
}  // namespace tarvel::model

namespace tarvel::model {
namespace {

TEST(ActionRequest, JsonForm) {
  ActionRequest req;
  base::JsonDecoder d;
  // The unknown key extra is ignored on decode, and params keeps its nested object.
  ASSERT_TRUE(d.Decode(R"({"action":"setBrightness","params":{"brightness":50},"extra":1})", req).ok());
  EXPECT_EQ(req.action, "setBrightness");
  EXPECT_EQ(*req.params["brightness"].Double(), 50);
  // Re-encoding drops extra, so decoding then encoding does not reproduce the input text.
  EXPECT_EQ(*base::ToJson(req), R"({"action":"setBrightness","params":{"brightness":50}})");
  ActionRequest bare{"turnOn", ha::Json::Object()};
  EXPECT_EQ(*base::ToJson(bare), R"({"action":"turnOn"})");
}

}  // namespace
}  // namespace tarvel::model
