/*
 * Reduces a room's observations to one live summary and supplies the colour and presence helpers
 * it uses. ComputeRoom makes a single pass: it counts open doors, open windows and unavailable
 * entities, and collects lights, covers, climate devices and sensors into value lists. It then
 * averages those lists and tints the lighting glow. Only observations of OK quality feed the door,
 * window and light counts and the averages. ObservedPresence later reads the motion and presence
 * observations ComputeRoom kept. VisualLight, GlowTint and HSToRGB turn brightness, colour
 * temperature and hue into display values.
 */
#include "live/room_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace tarvel::live {
namespace {

// The ranking of climate modes; the lowest rank is the room's climate.
int hvacRank(std::string_view mode) {
  static constexpr std::string_view kOrder[] = {"heating", "cooling", "drying", "fan", "auto", "off"};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (kOrder[i] == mode) return i;
  // A mode not in the list ranks 0, equal to heating.
  return 0;
}

// Yields nullopt for an empty list, so fields with kJsonOmitEmpty drop out of JSON.
std::optional<double> mean(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Linear blend per channel: t = 0 gives from, t = 1 gives to.
RGB towards(RGB from, RGB to, double t) {
  return {from.R + t * (to.R - from.R), from.G + t * (to.G - from.G), from.B + t * (to.B - from.B)};
}

}  // namespace

void jsonFields(base::JsonRecord& r, RGB& c) { r.Name("live.RGB").Field("r", c.R).Field("g", c.G).Field("b", c.B); }

void jsonFields(base::JsonRecord& r, Lighting& l) {
  r.Name("live.Lighting")
      .Field("on", l.On)
      .Field("total", l.Total)
      .Field("brightness", l.Brightness)
      .Field("visualLight", l.VisualLight)
      .Field("colorTempK", l.ColorTempK, base::kJsonOmitEmpty)
      .Field("glow", l.Glow);
}

void jsonFields(base::JsonRecord& r, Climate& c) {
  r.Name("live.Climate").Field("hvac", c.HVAC, base::kJsonOmitEmpty).Field("target", c.Target, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Environment& e) {
  r.Name("live.Environment")
      .Field("temperature", e.Temperature, base::kJsonOmitEmpty)
      .Field("humidity", e.Humidity, base::kJsonOmitEmpty)
      .Field("illuminance", e.Illuminance, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Access& a) {
  r.Name("live.Access").Field("openDoors", a.OpenDoors).Field("openWindows", a.OpenWindows);
}

void jsonFields(base::JsonRecord& r, RoomLiveState& s) {
  r.Name("live.RoomLiveState")
      .Field("roomId", s.RoomID)
      .Field("at", s.At)
      .Field("lighting", s.Lighting)
      .Field("climate", s.Climate)
      .Field("environment", s.Environment)
      .Field("coverPosition", s.CoverPosition, base::kJsonOmitEmpty)
      .Field("access", s.Access)
      .Field("presenceObservations", s.Presence)
      .Field("unavailable", s.Unavailable)
      .Field("freshness", s.Freshness);
}

RoomLiveState ComputeRoom(std::string_view room, const std::vector<Observation>& obs, bool connected,
                          base::Time now) {
  RoomLiveState s;
  s.RoomID = std::string(room);
  s.At = now;
  // The warm glow is the default even when no light is on.
  s.Lighting.Glow = kWarmGlow;
  s.Freshness = connected ? "live" : "offline";

  std::vector<double> brightness, kelvin, covers, temps, hums, lux, climateTemps, climateHums;
  std::vector<RGB> colours;
  const Observation* climate = nullptr;
  for (const Observation& o : obs) {
    // Unavailable readings are counted. Any other non-OK quality is neither usable nor counted.
    bool usable = o.Quality == kQualityOK;
    if (o.Quality == kQualityUnavailable) ++s.Unavailable;
    const std::string& k = o.Kind;
    if (k == kKindDoor) {
      if (usable && o.On == true) ++s.Access.OpenDoors;
      // Doors are kept with motion and presence in Presence; windows are not.
      s.Presence.push_back(o);
    } else if (k == kKindWindow) {
      if (usable && o.On == true) ++s.Access.OpenWindows;
    } else if (k == kKindMotion || k == kKindPresence) {
      s.Presence.push_back(o);
    } else if (k == kKindCover) {
      if (usable && o.Position) covers.push_back(*o.Position);
    } else if (k == kKindLight) {
      // Unusable lights are left out of Total as well as On.
      if (!usable) continue;
      ++s.Lighting.Total;
      // An unknown on value counts as off.
      if (o.On != true) continue;
      ++s.Lighting.On;
      if (o.Brightness) brightness.push_back(*o.Brightness);
      if (o.ColorTempK) kelvin.push_back(*o.ColorTempK);
      if (o.HS.size() == 2) colours.push_back(HSToRGB(o.HS[0], o.HS[1]));
    } else if (k == kKindClimate) {
      if (!usable) continue;
      // A strictly lower rank replaces the chosen device, so on a tie the earlier observation
      // stays.
      if (climate == nullptr || hvacRank(o.HVAC) < hvacRank(climate->HVAC)) climate = &o;
      if (o.Current) climateTemps.push_back(*o.Current);
      if (o.CurrentHum) climateHums.push_back(*o.CurrentHum);
    } else if (k == kKindTemperature || k == kKindHumidity || k == kKindIlluminance) {
      if (!usable || !o.Value) continue;
      (k == kKindTemperature ? temps : k == kKindHumidity ? hums : lux).push_back(*o.Value);
    }
  }
  if (climate != nullptr) s.Climate = {climate->HVAC, climate->Target};

  if (s.Lighting.On > 0) {
    // Lights on without a brightness value make the brightness default to full (1).
    s.Lighting.Brightness = mean(brightness).value_or(1);
    s.Lighting.VisualLight = VisualLight(s.Lighting.Brightness);
    s.Lighting.ColorTempK = mean(kelvin);
    s.Lighting.Glow = GlowTint(s.Lighting.ColorTempK);
    if (!colours.empty()) {
      RGB sum;
      for (const RGB& c : colours) sum = {sum.R + c.R, sum.G + c.G, sum.B + c.B};
      double n = static_cast<double>(colours.size());
      // Coloured lights pull the glow 28% of the way toward their average colour.
      s.Lighting.Glow = towards(s.Lighting.Glow, RGB{sum.R / n, sum.G / n, sum.B / n}, 0.28);
    }
  }

  // Dedicated sensors take precedence; climate-device readings are used only when no sensor
  // reported.
  s.Environment.Temperature = temps.empty() ? mean(climateTemps) : mean(temps);
  s.Environment.Humidity = hums.empty() ? mean(climateHums) : mean(hums);
  s.Environment.Illuminance = mean(lux);
  s.CoverPosition = mean(covers);
  // A stable sort keeps the input order among equal entity ids.
  std::stable_sort(s.Presence.begin(), s.Presence.end(),
                   [](const Observation& a, const Observation& b) { return a.EntityID < b.EntityID; });
  return s;
}

// Returns "occupied" at the first usable on-reading younger than 6 h, unless offline. It returns
// "" when the room has no motion or presence observations. It returns "unknown" when offline, when
// any reading is not OK, or when a reading has been on for 6 h or more; otherwise it returns
// "clear".
std::string ObservedPresence(base::Time now, const RoomLiveState& state) {
  bool offline = state.Freshness == "offline";
  bool any = false, unclear = false;
  for (const Observation& o : state.Presence) {
    if (o.Kind != kKindMotion && o.Kind != kKindPresence) continue;
    any = true;
    if (o.Quality != kQualityOK) {
      unclear = true;
    } else if (o.On == true) {
      if (now.Sub(o.Changed) < std::chrono::hours(6)) {
        if (!offline) return "occupied";
      } else {
        unclear = true;
      }
    }
  }
  if (!any) return "";
  return offline || unclear ? "unknown" : "clear";
}

// Zero or negative input gives 0. Otherwise a square-root curve runs from 0.18 up to 1, with input
// capped at 1; for example, 0.25 gives 0.18 + 0.82 × 0.5 = 0.59.
double VisualLight(double x) {
  if (x <= 0) return 0;
  return 0.18 + 0.82 * std::sqrt(std::min(1.0, x));
}

RGB GlowTint(std::optional<double> kelvin) {
  if (!kelvin) return kWarmGlow;
  // 2200 K or below stays warm, 5500 K or above is fully cool; for example, 3850 K gives t = 0.5.
  double t = std::clamp((*kelvin - 2200) / 3300, 0.0, 1.0);
  return towards(kWarmGlow, kCoolGlow, t);
}

// HSV to RGB with value fixed at 1. Saturation is a percentage capped at 1, and m = 1 − c lifts
// all channels. For example, hue 120 and saturation 50 give c = 0.5 and x = 0 in sector 2, so (0,
// 0.5, 0) + 0.5 = (0.5, 1, 0.5).
RGB HSToRGB(double hue, double saturation) {
  double h = std::fmod(hue, 360);
  double c = std::min(1.0, saturation / 100);
  double x = c * (1 - std::abs(std::fmod(h / 60, 2) - 1));
  double m = 1 - c;
  int sector = static_cast<int>(h / 60);
  RGB out;
  switch (sector) {
    case 0: out = {c, x, 0}; break;
    case 1: out = {x, c, 0}; break;
    case 2: out = {0, c, x}; break;
    case 3: out = {0, x, c}; break;
    case 4: out = {x, 0, c}; break;
    default: out = {c, 0, x}; break;
  }
  return {out.R + m, out.G + m, out.B + m};
}

}  // namespace tarvel::live
