/*
 * Drives the energy routes in process and checks the drySample helper behind them. serve builds a
 * fresh Server per request with a default Config, a discarding logger and the given setup
 * directory, swaps the guard for one that hands every handler back unchanged, and registers five
 * energy route groups on one Router. It returns the recorded code and body. The tests cover a hub
 * without a directory, the tariff file laid over the default, damaged files, and how drySample
 * picks the drying device and converts power.
 */
#include "api/energy.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/files.h"
#include "ha/records.h"

namespace tarvel::api {
namespace {

// One recorded reply: the HTTP status and the whole body, trailing newline included.
struct Answer {
  int code;
  std::string body;
};

// The energy routes of a hub without a home model and with setupDir as its directory,
// every caller let through.
Answer serve(const std::string& setupDir, const std::string& method, const std::string& path,
             const std::string& body = "") {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.setupDir = setupDir;
  // The guard returns the handler unchanged for any scope, so no request is refused because of its
  // caller.
  s.need = [](int, base::Handler h) { return h; };
  Router r;
  routeEnergy(r, s);
  routeTou(r, s);
  routeEnergyPrefs(r, s);
  routeSplit(r, s);
  routeDry(r, s);
  base::Request req = base::NewRequest(method, path, body);
  req.headers.Set("Content-Type", "application/json");
  base::ResponseRecorder rec;
  r.ServeHTTP(rec, req);
  return {rec.code(), rec.body()};
}

TEST(EnergyRoutes, WithoutAHomeModelOrDirectory) {
  Answer a = serve("", "GET", "/api/v1/energy");
  EXPECT_EQ(a.code, 503);
  EXPECT_NE(a.body.find(R"("code":"backend_unavailable")"), std::string::npos) << a.body;
  // A tariff body that parses is still refused with 409 "unavailable" when there is no directory
  // to keep it in.
  a = serve("", "PUT", "/api/v1/energy/tou", R"({"periods":[{"name":"a","from":"0:00","to":"0:00","price":1}]})");
  EXPECT_EQ(a.code, 409);
  EXPECT_EQ(a.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"not available here\"}}\n");
}

TEST(EnergyRoutes, TheTariffFileOverlaysTheDefault) {
  base::TempDir dir = *base::TempDir::Make("tou-");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.setupDir = dir.path();
  EXPECT_EQ(base::ToJson(s.contextSources.touSettings()).value_or(""),
            base::ToJson(energy::defaultTou()).value_or(""));
  // Only "enabled" in the file: it turns on while the default's two periods stay, so the file is
  // laid over the default rather than replacing it.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("tou.json"), R"({"enabled":true})").ok());
  energy::TouSettings t = s.contextSources.touSettings();
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Periods.size(), 2u);
  // A file that is not JSON gives settings that are not enabled.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("tou.json"), "{broken").ok());
  EXPECT_FALSE(touSettings(s).Enabled);
}

TEST(EnergyRoutes, SplitAndDryingWithoutADirectory) {
  Answer a = serve("", "PUT", "/api/v1/energy/split", R"({"tenants":[{"name":"Ann","rooms":[]}]})");
  EXPECT_EQ(a.code, 409);
  EXPECT_EQ(a.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"not available here\"}}\n");
  // A body of the wrong shape gets 400 even without a directory, so the body is checked before the
  // route's availability.
  a = serve("", "PUT", "/api/v1/energy/split", R"({"mode":"x"})");
  EXPECT_EQ(a.code, 400);
  a = serve("", "GET", "/api/v1/energy/split");
  EXPECT_EQ(a.body, "{\"settings\":{\"tenants\":[]}}\n");
  EXPECT_EQ(serve("", "GET", "/api/v1/energy/dry").body, "{\"rooms\":[]}\n");

  // A damaged drying file gives no rooms and no verdicts.
  base::TempDir dir = *base::TempDir::Make("dry-");
  // A truncated drying file still answers with an empty room list, and dryByRoom gives empty text
  // for a room named in it.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("dry_compare.json"), "{\"living\":").ok());
  EXPECT_EQ(serve(dir.path(), "GET", "/api/v1/energy/dry").body, "{\"rooms\":[]}\n");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.setupDir = dir.path();
  EXPECT_EQ(s.contextSources.dryByRoom("living"), "");
}

TEST(EnergyRoutes, DryingSamples) {
  auto state = [](const std::string& id, const std::string& value, const std::string& attrs) {
    ha::State st;
    st.entity_id = id;
    st.state = value;
    st.attributes = *base::ParseJson(attrs);
    return st;
  };
  const ha::State dryAC = state("climate.ac", "dry", R"({"friendly_name":"Bedroom AC"})");
  const ha::State coolAC = state("climate.ac", "cool", "{}");
  const ha::State dehum = state("humidifier.d", "on", R"({"device_class":"dehumidifier"})");
  const ha::State humid = state("humidifier.d", "on", R"({"device_class":"humidifier"})");
  const ha::State watts = state("sensor.p", "350", R"({"device_class":"power","unit_of_measurement":"W"})");
  const ha::State kw = state("sensor.p", "0.4", R"({"device_class":"power","unit_of_measurement":"kW"})");
  const ha::State energy = state("sensor.p", "3", R"({"device_class":"energy","unit_of_measurement":"kWh"})");
  const ha::State unknown = state("sensor.p", "unavailable", R"({"device_class":"power","unit_of_measurement":"W"})");

  // With one cooling and one drying AC, the AC in "dry" mode is taken and named by its
  // friendly_name; 350 W stays 350.
  std::optional<DrySample> d = drySample(watts, {coolAC, dryAC});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->way, energy::DryWay::kAC);
  EXPECT_EQ(d->watts, 350);
  EXPECT_EQ(d->name, "Bedroom AC");
  // 0.4 kW is scaled to 400 W, and a humidifier whose device_class is dehumidifier gives the
  // dehumidifier way.
  d = drySample(kw, {dehum});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->way, energy::DryWay::kDehumidifier);
  EXPECT_EQ(d->watts, 400);
  // There is no sample when no device is drying, when the sensor measures energy rather than
  // power, when its state is not a number, or when no devices are given.
  EXPECT_FALSE(drySample(watts, {coolAC, humid}));
  EXPECT_FALSE(drySample(energy, {dryAC}));
  EXPECT_FALSE(drySample(unknown, {dryAC}));
  EXPECT_FALSE(drySample(watts, {}));
}

}  // namespace
}  // namespace tarvel::api
