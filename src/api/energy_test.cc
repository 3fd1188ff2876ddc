#include "api/energy.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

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
  s.need = [](int, base::Handler h) { return h; };
  Router r;
  routeEnergy(r, s);
  routeTou(r, s);
  routeEnergyPrefs(r, s);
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
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("tou.json"), R"({"enabled":true})").ok());
  energy::TouSettings t = s.contextSources.touSettings();
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Periods.size(), 2u);
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("tou.json"), "{broken").ok());
  EXPECT_FALSE(touSettings(s).Enabled);
}

}  // namespace
}  // namespace tarvel::api
