/*
 * Table-driven tests of parsesAsFloat and catalogEntity: which state texts count as numbers, and
 * the JSON an entity becomes from its id, state and attributes.
 */
#include "editor/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::editor {
namespace {

TEST(Catalog, NumbersAsTheHubReadsThem) {
  // Per these cases, overflow fails but underflow passes (1e400 against 1e-400), a hex number
  // needs its p exponent (0x1 fails), "+Inf" passes while "+nan" fails, and surrounding spaces
  // fail.
  const std::pair<const char*, bool> cases[] = {
      {"21.5", true},  {"-3", true},      {"1e3", true},    {".5", true},     {"1.", true},
      {"NaN", true},   {"nan", true},     {"+Inf", true},   {"-infinity", true}, {"0x1p3", true},
      {"0x_1p-2", true}, {"0x1.8P1", true}, {"1e400", false}, {"1e-400", true},  {"0x1", false},
      {"+nan", false}, {" 1", false},     {"1 ", false},    {"1_000", false}, {"", false},
      {"unavailable", false}, {"1e", false}, {".", false},   {"0x", false},    {"infinit", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsesAsFloat(text), want) << text;
}

TEST(Catalog, AnEntity) {
  const base::Json attrs = *base::ParseJson(R"({"friendly_name": "Hall", "device_class": "temperature",
      "unit_of_measurement": "°C", "options": ["a", 1, "b"], "hvac_modes": ["heat", "off"]})");
  // The options list takes the text items of options, dropping the number 1, and then the
  // hvac_modes.
  EXPECT_EQ(*base::ToJson(catalogEntity("sensor.hall", "0x1p3", attrs)),
            R"({"id":"sensor.hall","name":"Hall","domain":"sensor","deviceClass":"temperature","unit":"°C",)"
            R"("numeric":true,"state":"0x1p3","options":["a","b","heat","off"]})");
  // An empty friendly_name falls back to the id, and the absent attributes leave out deviceClass,
  // unit and options; numeric is absent here even though "1" parses as a number.
  EXPECT_EQ(*base::ToJson(catalogEntity("binary_sensor.m", "1", *base::ParseJson(R"({"friendly_name": ""})"))),
            R"({"id":"binary_sensor.m","name":"binary_sensor.m","domain":"binary_sensor","state":"1"})");
  EXPECT_TRUE(catalogEntity("counter.c", "NaN", base::Json::Object()).numeric);
  EXPECT_FALSE(catalogEntity("sensor.t", "unavailable", base::Json::Object()).numeric);
}

}  // namespace
}  // namespace tarvel::editor
