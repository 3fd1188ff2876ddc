#include "api/families.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/server.h"

namespace tarvel::api {
namespace {

TEST(Families, OrderAndShape) {
  const std::vector<Family>& t = routeFamilies();
  ASSERT_EQ(t.size(), 116u);
  int next = 1;
  std::set<std::string_view> names;
  std::vector<std::pair<std::string_view, std::string_view>> singles;  // (after, single)
  std::string_view previous;
  for (const Family& f : t) {
    EXPECT_TRUE(names.insert(f.name).second) << "twice: " << f.name;
    if (f.order == 0) {
      singles.push_back({previous, f.name});
      ASSERT_EQ(f.unguarded.size(), 1u) << f.name;
    } else {
      EXPECT_EQ(f.order, next) << f.name;
      next++;
      EXPECT_EQ(f.name.substr(0, 5), "route") << f.name;
    }
    EXPECT_FALSE(f.paths.empty()) << f.name;
    for (std::string_view p : f.paths) EXPECT_TRUE(p.substr(0, 1) == "/") << f.name << ": " << p;
    // Every route a family registers without the guard lies under one of its paths.
    for (std::string_view u : f.unguarded) {
      std::string_view path = u.substr(u.find('/'));
      bool under = false;
      for (std::string_view p : f.paths) under = under || path.substr(0, p.size()) == p;
      EXPECT_TRUE(under) << f.name << ": " << u;
    }
    previous = f.name;
  }
  EXPECT_EQ(next, 115);
  ASSERT_EQ(singles.size(), 2u);
  EXPECT_EQ(singles[0], std::make_pair(std::string_view("routeCluster"), std::string_view("nodeTunnel")));
  EXPECT_EQ(singles[1], std::make_pair(std::string_view("routeHAProxy"), std::string_view("appLink")));
  EXPECT_EQ(t.front().name, "routePairing");
  EXPECT_EQ(t.back().name, "routeHAUsers");
}

TEST(Families, WholeTableBuildsWithoutConflict) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  auto h = s.Handler();
  ASSERT_TRUE(h.ok()) << h.error().message();

  // A family's path that no route takes falls through to the "/api/" fallback.
  base::ResponseRecorder rec = s.serveInProcess(base::NewRequest("GET", "/api/v1/live/nothing"));
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"not_found\",\"message\":\"no such endpoint\"}}\n");
}


// Every built family registers without the guard exactly the routes its row lists: the
// listed ones are there and do not go through the guard, and every other route does.
TEST(Families, BuiltFamiliesLeaveOnlyTheirListedRoutesUnguarded) {
  int built = 0;
  for (const Family& f : routeFamilies()) {
    if (!f.registrar) continue;
    built++;
    Server s(Config{}, base::Logger(base::DiscardSink()));
    int guarded = 0;
    s.need = [&guarded](int, base::Handler) -> base::Handler {
      guarded++;
      return [](base::ResponseWriter& w, base::Request&) { w.WriteHeader(299); };
    };
    Router r;
    f.registrar(r, s);
    ASSERT_TRUE(r.Err().ok()) << f.name << ": " << r.Err().error().message();
    EXPECT_EQ(r.size() - guarded, f.unguarded.size()) << f.name;
    for (std::string_view u : f.unguarded) {
      base::Request req = sampleRequest(u);
      EXPECT_EQ(r.Match(req), u) << f.name;
      // Run the handler with a context that has already ended, so nothing waits.
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      cancel();
      req.ctx = ctx;
      base::ResponseRecorder rec;
      r.ServeHTTP(rec, req);
      EXPECT_NE(rec.code(), 299) << f.name << ": " << u << " went through the guard";
    }
  }
  EXPECT_GE(built, 5);
}


// Every read another part of the hub calls is answered: by its family once built, until
// then by a 503 stand-in that never takes a built family's place.
TEST(Families, StandInsAnswerOnlyWhatNoFamilyServes) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.need = [](int, base::Handler h) { return h; };
  Router r;
  r.Handle("GET /api/v1/people", [](base::ResponseWriter& w, base::Request&) { w.WriteHeader(299); });
  routeStandIns(r, s);
  ASSERT_TRUE(r.Err().ok()) << r.Err().error().message();
  for (std::string_view p : standInRoutes()) {
    base::Request req = sampleRequest(p);
    base::ResponseRecorder rec;
    r.ServeHTTP(rec, req);
    if (p == "GET /api/v1/people") {
      EXPECT_EQ(rec.code(), 299);
    } else {
      EXPECT_EQ(rec.code(), 503) << p;
      EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"unavailable\",\"message\":\"this hub does not offer this yet\"}}\n");
    }
  }

  auto h = s.Handler();
  ASSERT_TRUE(h.ok()) << h.error().message();
  for (std::string_view p : standInRoutes())
    EXPECT_EQ(s.serveInProcess(sampleRequest(p)).body().find("no such endpoint"), std::string::npos) << p;
}

}  // namespace
}  // namespace tarvel::api
