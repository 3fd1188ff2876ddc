/*
 * Tests the map routes against a Python process on a loopback port that imitates the map services,
 * using a hub whose data directory is temporary. FakeMaps starts that process, reads its port from
 * a file, and exposes the process's request log and script controls. Hub builds a server whose map
 * hosts all point at that process and routes requests in memory. Each test checks replies, stored
 * files and the exact requests the process logged, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "api/server.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// The map services' stand-in (tests/fakemaps/fakemaps.py) on a loopback port.
struct FakeMaps {
  pid_t pid = -1;
  std::string base;
  // Each instance gets a fresh temporary directory for the port file the process writes once it
  // listens.
  base::TempDir dir = *base::TempDir::Make("fakemaps-");
  FakeMaps() {
    const std::string portFile = dir.Join("port");
    pid = fork();
    // This runs in the child; if python3 cannot be started, it exits with 127 and base stays
    // empty.
    if (pid == 0) {
      execlp("python3", "python3", TARVEL_SOURCE_DIR "/tests/fakemaps/fakemaps.py", portFile.c_str(), nullptr);
      _exit(127);
    }
    // Polls up to 300 times, 50 ms apart, about 15 seconds; tests check that base is set before
    // using the process.
    for (int i = 0; i < 300 && base.empty(); ++i) {
      if (auto port = base::ReadFile(portFile); port.ok() && !port->empty())
        base = "http://127.0.0.1:" + *port;
      else
        usleep(50000);
    }
  }
  // Stops the process with SIGTERM and reaps it, even when a test fails.
  ~FakeMaps() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // A transport failure, or a body that is not JSON, gives a null Json.
  base::Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::HttpRequest r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    auto resp = base::NewHttpClient()->Do(base::Context::Background(), r);
    if (!resp.ok()) return base::Json();
    return base::ParseJson(resp->body).value_or(base::Json());
  }
  // The log holds each request the process received, in order; this returns their paths.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    base::Json log = call("GET", "/fake/log");
    for (const base::Json& e : log.items()) out.push_back(e["path"].string_value());
    return out;
  }
};

struct Hub {
  base::TempDir dir = *base::TempDir::Make("map-");
  Server s;
  Router r;
  explicit Hub(const std::string& fake) : s(config(fake), base::Logger(base::DiscardSink())) {
    s.setupDir = dir.path();
    // need wraps a handler with a permission check; returning it unchanged lets every route run
    // without one.
    s.need = [](int, base::Handler h) { return h; };
    routeMap(r, s);
    routeMapProviders(r, s);
    routeGuides(r, s);
  }
  static Config config(const std::string& fake) {
    Config c;
    c.Version = "1.2.3";
    // Each provider host keeps its "{n}" placeholder under its own prefix, so requests can be told
    // apart in the log.
    for (const char* id : {"amap", "tencent", "tianditu"}) c.Hosts[std::string("map.") + id] = fake + "/" + id + "/{n}";
    c.Hosts["map.google"] = fake + "/google";
    c.Hosts["map.osm"] = fake + "/osm";
    c.Hosts["map.amapGeocode"] = fake + "/amapgeo";
    return c;
  }
  // Requests go straight to the router with no network; the recorder holds the code, headers and
  // body.
  base::ResponseRecorder serve(const std::string& method, const std::string& path, const std::string& body = "") {
    base::Request req = base::NewRequest(method, path, body);
    req.headers.Set("Content-Type", "application/json");
    base::ResponseRecorder rec;
    r.ServeHTTP(rec, req);
    return rec;
  }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(MapRoutes, SettingsKeepKeysInTheirOwnFiles) {
  // Nothing answers on loopback port 1; the settings routes need no map server.
  Hub h("http://127.0.0.1:1");
  auto rec = h.serve("PUT", "/api/v1/map/settings", R"({"provider":"tianditu","keys":{"tianditu":" tdtKEY123 "}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The key is trimmed of its spaces and stored with a trailing newline in its own file, readable
  // only by the owner (0600).
  EXPECT_EQ(base::ReadFile(h.dir.Join("map_tianditu_key")).value_or(""), "tdtKEY123\n");
  struct stat st {};
  ASSERT_EQ(stat(h.dir.Join("map_tianditu_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  rec = h.serve("GET", "/api/v1/map/settings");
  base::Json j = *base::ParseJson(rec.body());
  EXPECT_TRUE(j["keys"]["tianditu"].bool_value());
  EXPECT_EQ(j["effective"].string_value(), "tianditu");
  EXPECT_EQ(j["reason"].string_value(), "chosen");
  EXPECT_FALSE(j["savedAt"].is_null());
  // The settings reply only says that a key exists and never contains its text.
  EXPECT_FALSE(has(rec.body(), "tdtKEY123"));

  struct Bad {
    std::string body, code, text;
  } bad[] = {
      {R"({"keys":{"bing":"x"}})", "bad_provider", "unknown map bing"},
      {R"({"keys":{"custom":"x"}})", "bad_provider", "unknown map custom"},
      {R"({"provider":"bing"})", "bad_provider", "unknown map"},
      {R"({"amapKey":"a b"})", "bad_key", "that does not look like a key"},
      {R"({"amapKey":")" + std::string(201, 'k') + "\"}", "bad_key", "that does not look like a key"},
      {R"({"custom":{"url":"ftp://t.example/{z}/{x}/{y}"}})", "bad_url", "the address must look like "},
      {R"({"custom":{"url":"https://t.example/{z}/{y}"}})", "bad_url", "the address must look like "},
      {R"({"custom":{"url":"https://t.example/{z}/{x}/{y}","maxZoom":23}})", "bad_request", "zoom 0–22"},
  };
  for (const Bad& b : bad) {
    rec = h.serve("PUT", "/api/v1/map/settings", b.body);
    EXPECT_EQ(rec.code(), 400) << b.body;
    EXPECT_TRUE(has(rec.body(), b.code) && has(rec.body(), b.text)) << b.body << " → " << rec.body();
  }
  // The spaces around the address are trimmed. The reply shows the host with "{s}" filled in as
  // "a" and no template placeholders left.
  rec = h.serve("PUT", "/api/v1/map/settings", R"({"custom":{"url":"  https://{s}.t.example/{z}/{x}/{-y}.png "}})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_TRUE(has(rec.body(), R"("host":"a.t.example")")) << rec.body();
  EXPECT_FALSE(has(rec.body(), "{z}"));
}

TEST(MapRoutes, RasterTilesThroughTheProxy) {
  FakeMaps fake;
  ASSERT_FALSE(fake.base.empty());
  Hub h(fake.base);
  auto rec = h.serve("GET", "/api/v1/map/raster/amap/base/12/3413/1565?lang=en");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Content-Type"), "image/png");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "private, max-age=86400");
  rec = h.serve("GET", "/api/v1/map/raster/amap/base/12/3413/1565?lang=en");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/tencent/base/12/3413/1565").code(), 200);
  // Zoom 19 is accepted for amap, while zoom 20 is refused below.
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/amap/base/19/1/1").code(), 200);
  std::vector<std::string> paths = fake.paths();
  ASSERT_EQ(paths.size(), 3u);  // the repeat came from the cache
  EXPECT_EQ(paths[0], "/amap/3/appmaptile?lang=en&size=1&scl=2&style=7&x=3413&y=1565&z=12");
  // Tencent counts rows from the other end: at zoom 12 the row 1565 becomes 4095 − 1565 = 2530.
  EXPECT_TRUE(has(paths[1], "/tencent/") && has(paths[1], "&y=2530&")) << paths[1];

  // x = 8 at zoom 3 is out of range, since the 2^3 = 8 columns run from 0 to 7. Tianditu without a
  // key and custom without an address are refused with 409 before any request.
  struct Bad {
    std::string path;
    int status;
    std::string text;
  } bad[] = {
      {"/api/v1/map/raster/amap/base/20/1/1", 400, "bad tile"},
      {"/api/v1/map/raster/google/base/21/1/1", 400, "bad tile"},
      {"/api/v1/map/raster/amap/base/3/8/1", 400, "bad tile"},
      {"/api/v1/map/raster/amap/base/3/1a/1", 400, "bad tile"},
      {"/api/v1/map/raster/amap/labels/3/1/1", 400, "no such layer"},
      {"/api/v1/map/raster/tianditu/base/3/1/1", 409, "no_key"},
      {"/api/v1/map/raster/custom/base/3/1/1", 409, "no_map"},
      {"/api/v1/map/tile/20/1/1", 400, "bad tile"},
  };
  for (const Bad& b : bad) {
    rec = h.serve("GET", b.path);
    EXPECT_EQ(rec.code(), b.status) << b.path;
    EXPECT_TRUE(has(rec.body(), b.text)) << b.path << " → " << rec.body();
  }

  // The script makes each provider prefix answer with the given body kind and status: amap a 200
  // HTML page, tencent a 403 picture, OSM a 200 GIF.
  fake.call("POST", "/fake/script", R"({"/amap/":["html",200],"/tencent/":["png",403],"/osm/":["gif",200]})");
  rec = h.serve("GET", "/api/v1/map/raster/amap/base/5/1/1");
  EXPECT_EQ(rec.code(), 502);
  // A body that is not a picture is quoted in the error and cut short with "…".
  EXPECT_TRUE(has(rec.body(), "the map server answered 200 OK: <html><body>é")) << rec.body();
  EXPECT_TRUE(has(rec.body(), "é…")) << rec.body();
  rec = h.serve("GET", "/api/v1/map/raster/tencent/base/5/1/1");
  EXPECT_TRUE(has(rec.body(), "\"the map server answered 403 Forbidden\"")) << rec.body();
  rec = h.serve("GET", "/api/v1/map/tile/5/1/1");
  EXPECT_EQ(rec.code(), 502);
  // The tile route's 200 answer under the script is refused as well.
  EXPECT_TRUE(has(rec.body(), "the map server answered 200 OK")) << rec.body();
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/amap/base/5/1/1").code(), 502);  // failures are not cached
}

TEST(MapRoutes, GoogleSessionsAndRefusedCustomHosts) {
  FakeMaps fake;
  ASSERT_FALSE(fake.base.empty());
  Hub h(fake.base);
  ASSERT_EQ(h.serve("PUT", "/api/v1/map/settings", R"({"googleKey":"gKEY"})").code(), 200);
  // Sessions handed out now last 3540 seconds, which is 59 minutes.
  ASSERT_TRUE(fake.call("POST", "/fake/session", R"({"expiry_in":3540})").is_object());
  auto first = h.serve("GET", "/api/v1/map/raster/google/base/3/1/1?style=dark&lang=en");
  EXPECT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/google/base/3/1/2?style=dark&lang=en").code(), 200);
  // From here on, new sessions last two hours.
  fake.call("POST", "/fake/session", R"({"expiry_in":7200})");
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/google/base/3/1/3?style=dark&lang=en").code(), 200);
  EXPECT_EQ(h.serve("GET", "/api/v1/map/raster/google/base/3/1/4?style=dark&lang=en").code(), 200);
  base::Json log = fake.call("GET", "/fake/log");
  int sessions = 0;
  for (const base::Json& e : log.items())
    if (e["method"].string_value() == "POST") {
      ++sessions;
      base::Json body = *base::ParseJson(e["body"].string_value());
      // Each session request carries the dark style's 16 rules.
      EXPECT_EQ(body["styles"].size(), 16u);
      EXPECT_EQ(body["styles"][0]["stylers"][0]["color"].string_value(), "#242f3e");
    }
  EXPECT_EQ(sessions, 3);  // 59 minutes left: renewed; 2 hours: reused

  // Two custom addresses are saved without complaint but refused when a tile is fetched: the
  // fake's own loopback one and a link-local one.
  for (std::string url : {fake.base + "/t/{z}/{x}/{y}.png", std::string("http://169.254.169.254/{z}/{x}/{y}")}) {
    ASSERT_EQ(h.serve("PUT", "/api/v1/map/settings", R"({"custom":{"url":")" + url + "\"}}").code(), 200);
    auto rec = h.serve("GET", "/api/v1/map/raster/custom/base/3/1/1");
    EXPECT_EQ(rec.code(), 502) << url << " " << rec.body();
  }
  // log was read before the custom requests, so equal sizes show that none of them reached the
  // process.
  EXPECT_EQ(fake.paths().size(), log.size());  // nothing fetched from the custom hosts
}


TEST(MapRoutes, PointsWithAddresses) {
  FakeMaps fake;
  ASSERT_FALSE(fake.base.empty());
  Config c = Hub::config(fake.base);
  // A store without a backend, filled by hand below, supplies the states the points route reads.
  std::unique_ptr<store::Store> home = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  model::Snapshot snap;
  auto put = [&](const std::string& id, const std::string& state, const std::string& attrs) {
    ha::State st;
    st.entity_id = id;
    st.state = state;
    st.attributes = *base::ParseJson(attrs);
    st.last_changed = base::Time::Unix(1700000000, 500000000);
    snap.States[id] = st;
  };
  put("zone.home", "0", R"({"latitude":39.9,"longitude":116.4,"radius":100})");
  put("person.anna", "not_home", R"({"latitude":39.9087,"longitude":116.3975,"source":"device_tracker.phone"})");
  // This tracker is the source of the person above, and the test checks below that it is not a
  // point of its own.
  put("device_tracker.phone", "not_home", R"({"latitude":1,"longitude":2})");
  put("device_tracker.tab", "home", R"({"latitude":39.9,"longitude":116.4,"battery_level":"80"})");
  // Eighteen trackers away from home, "device_tracker.ta" to "device_tracker.tr", bring the points
  // to 22 in all.
  for (int i = 0; i < 18; ++i)
    put("device_tracker.t" + std::string(1, static_cast<char>('a' + i)), "away",
        R"({"latitude":30.5,"longitude":114.)" + std::to_string(10 + i) + "}");
  put("person.zed", "away", R"({"latitude":31,"longitude":121})");
  home->Install(snap);
  Hub h(fake.base);
  h.s.store = home.get();
  ASSERT_EQ(h.serve("PUT", "/api/v1/map/settings", R"({"provider":"amap","amapKey":"aKEY","addresses":true})").code(),
            200);
  auto rec = h.serve("GET", "/api/v1/map/points");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  base::Json j = *base::ParseJson(rec.body());
  EXPECT_EQ(j["provider"].string_value(), "amap");
  std::map<std::string, base::Json> byID;
  std::vector<std::string> order;
  for (const base::Json& p : j["points"].items()) {
    byID[p["id"].string_value()] = p;
    order.push_back(p["id"].string_value());
  }
  EXPECT_EQ(byID.count("device_tracker.phone"), 0u);
  ASSERT_EQ(byID.count("person.anna"), 1u);
  // The address text comes from the process's geocoder.
  EXPECT_EQ(byID["person.anna"]["address"].string_value(), "Tiananmen, Beijing");
  EXPECT_EQ(byID["person.anna"]["since"].string_value(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(byID["device_tracker.tab"].Find("battery"), nullptr);
  EXPECT_EQ(byID["device_tracker.tab"].Find("address"), nullptr);  // at home
  EXPECT_EQ(byID["zone.home"].Find("address"), nullptr);
  ASSERT_EQ(order.size(), 22u);
  EXPECT_EQ(order[19], "person.anna");
  EXPECT_EQ(order.front(), "device_tracker.ta");
  EXPECT_EQ(byID[order[19]].Find("address") != nullptr, true);
  EXPECT_EQ(byID[order[20]].Find("address"), nullptr);  // the 21st
  int geocodes = 0;
  bool shifted = false;
  for (const std::string& p : fake.paths())
    if (p.find("/v3/geocode/regeo") != std::string::npos) {
      ++geocodes;
      // Amap is asked with the person's coordinates shifted, not with the raw ones.
      shifted |= p.find("location=116.403744,39.910103") != std::string::npos;
    }
  EXPECT_TRUE(shifted);
  // Nineteen points are geocoded on the first call.
  EXPECT_EQ(geocodes, 19);
  h.serve("GET", "/api/v1/map/points");
  int again = 0;
  for (const std::string& p : fake.paths()) again += p.find("/v3/geocode/regeo") != std::string::npos;
  EXPECT_EQ(again, geocodes);  // answered from the address cache
}

TEST(MapRoutes, OfflineMapNeedsTheHomeAndADataDirectory) {
  Hub h("http://127.0.0.1:1");
  const std::string noHome =
      R"({"error":{"code":"no_home","message":"set the home's location in Home Assistant first"}})" "\n";
  auto rec = h.serve("POST", "/api/v1/map/offline", R"({"radiusKm":10})");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), noHome);
  rec = h.serve("GET", "/api/v1/map/offline/estimate");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_EQ(rec.body(), noHome);
  // Deleting when there is no copy still answers deleted.
  EXPECT_EQ(h.serve("DELETE", "/api/v1/map/offline").body(), "{\"deleted\":true}\n");
  // With no data directory, the start is refused as unsupported even with an empty body, before
  // the home is looked at.
  h.s.setupDir.clear();
  rec = h.serve("POST", "/api/v1/map/offline", "");
  EXPECT_EQ(rec.code(), 409);
  EXPECT_TRUE(has(rec.body(), R"("code":"unsupported","message":"the offline map is made on the server")"))
      << rec.body();
  // Without a home the probe's tile lies at Tiananmen.
  FakeMaps fake;
  ASSERT_FALSE(fake.base.empty());
  Hub probe(fake.base);
  // Amap is probed with no key, so it fetches a tile; without a key no address is tried, and
  // addresses comes back false.
  rec = probe.serve("POST", "/api/v1/map/test", R"({"provider":"amap"})");
  EXPECT_EQ(rec.body(), "{\"ok\":true,\"addresses\":false}\n");
  ASSERT_EQ(fake.paths().size(), 1u);
  // Only the tile request reached the process, at zoom 12.
  EXPECT_TRUE(has(fake.paths()[0], "&x=3372&y=1551&z=12")) << fake.paths()[0];
}

}  // namespace
}  // namespace tarvel::api
