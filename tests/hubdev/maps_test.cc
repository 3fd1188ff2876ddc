// The family map on hubdev: the map settings and provider keys, the raster tile proxy
// with its cache and the Google Map Tiles sessions, the OpenStreetMap tiles and the map
// points with street addresses, the vector map with its offline copy and the owner's map
// probes, driven with curl as the administrator. The map services are the loopback
// stand-in tests/fakemaps/fakemaps.py (named to the hub with --map-hosts), the home is
// the fake Home Assistant with testdata/maps_ha.json (a home in Beijing with Anna, her
// phone, a tablet at home and a car in Shanghai) or maps_offline_ha.json (only the home,
// at Tiananmen). What reached the map services is read from the stand-in's log with
// Debian's python.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Starts the home server, writes a hosts file that points every map service at the map server
// process, then starts the hub with both. Members are destroyed in reverse order: the hub stops
// first and the temp dir holding hosts.json is removed last. If the home server or the map server
// fails to start, the constructor returns early with hub left null, so ready() is false and each
// test's ASSERT stops there.
struct MapsHub {
  explicit MapsHub(const std::string& home = "maps_ha.json", std::vector<std::string> extra = {})
      : fake({"/usr/bin/python3", TARVEL_FAKEMAPS}) {
    // The home file is looked up under the hubdev testdata directory, so callers pass only a file
    // name such as maps_offline_ha.json.
    fakeha::FakeOptions fo;
    fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/" + home;
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // An empty fake.url means the map server process gave no address; without it the hosts file
    // would hold unusable URLs, so no hub is started.
    if (!started.ok() || fake.url.empty()) return;
    ha = std::move(*started);
    const std::string& f = fake.url;
    // Every provider entry is a URL under fake.url with a distinct prefix, so the log can tell
    // which service was asked. The {n} in amap, tencent and tianditu is filled with a host number:
    // tianditu tile 3/2/3 lands on /tianditu/5/, which is (2+3) mod 8.
    const std::string hosts = R"({"amap":")" + f + R"(/amap/{n}","tencent":")" + f + R"(/tencent/{n}",)" +
                              R"("tianditu":")" + f + R"(/tianditu/{n}","google":")" + f + R"(/google",)" +
                              R"("osm":")" + f + R"(/osm","openfreemap":")" + f + R"(/ofm/",)" +
                              R"("amapGeocode":")" + f + R"(/amapgeo","tencentGeocode":")" + f + R"(/tencentgeo",)" +
                              R"("googleGeocode":")" + f + R"(/googlegeo","tiandituGeocode":")" + f + R"(/tdtgeo"})";
    // The hosts file must exist before the hub starts, since --map-hosts names it on the command
    // line.
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("hosts.json"), hosts).ok());
    std::vector<std::string> args{"--data", "DATA", "--ha-ws", haWebSocket(ha->port()), "--map-hosts",
                                  dir.Join("hosts.json")};
    // Extra flags go after the fixed ones; the failing-build test uses this to pass --wait-scale.
    args.insert(args.end(), extra.begin(), extra.end());
    // The token goes in as an environment variable so the hub can authenticate to the home
    // server's websocket.
    hub = std::make_unique<Hubdev>(std::move(args), std::vector<std::string>{"HUBDEV_HA_TOKEN=" + ha->token()});
  }
  // Serving alone is not enough: the home name only appears once the hub has read the home, and
  // the points and offline tests depend on that data.
  bool ready() { return hub && hub->Serving() && awaitHomeName(*hub, "Map Home") == "Map Home"; }

  // The reply's body, a blank and its status.
  std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
    // A JSON content type and body are added only when a body is given, so GET and DELETE go out
    // bare.
    std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
    // curl's -w appends a space and the three-digit status, so callers strip the last four
    // characters to parse the body. An error body ends in a newline, which is why expected replies
    // read "...}\n 409".
    return hub->Curl("-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub->url + path));
  }
  // The status, content type and cache control of a tile.
  std::string tile(const std::string& path) {
    // The body is discarded; when the reply has no content type, as with a 204, the output holds
    // two spaces in a row, as in "204  private, max-age=86400".
    return hub->Curl("-o /dev/null -w '%{http_code} %{content_type} %header{cache-control}' " +
                     shellQuote(hub->url + path));
  }
  // The log is a JSON array with one entry per request the map server saw, each with path, method,
  // ua and body as the Python checks read them.
  std::string log() { return output("curl -s " + shellQuote(fake.url + "/fake/log")); }
  void script(const std::string& body) {
    // The script maps path prefixes to canned answers such as ["drop",0] or ["text",404,"none"];
    // "{}" restores the default answers. The server answers "{}" on success.
    EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(fake.url + "/fake/script")), "{}");
  }
  // The map settings once the offline map's build has stopped.
  base::Json settled() {
    base::Json j;
    EXPECT_TRUE(eventually(
        [&] {
          j = hub->GetJSON("/api/v1/map/settings");
          // A reply that is not an object, say while the hub is busy, counts as not yet settled
          // rather than failing.
          return j.is_object() && !j["job"]["running"].bool_value();
        },
        std::chrono::seconds(120)));
    return j;
  }
  // Serializes a JSON value back to text so it can be fed to pyCheck, which takes a string.
  static std::string text(const base::Json& j) {
    base::JsonWriter jw;
    jw.Value(j);
    return jw.text();
  }
  // The number of requests the map services saw.
  int requests() {
    // Returns -1 when the log cannot be parsed, which never equals a real count, so a comparison
    // against an earlier count then fails.
    base::Result<base::Json> j = base::ParseJson(log());
    return j.ok() ? static_cast<int>(j->size()) : -1;
  }

  // Dereferences the Result directly; the test cannot go on without a temp dir for hosts.json.
  base::TempDir dir = *base::TempDir::Make("maps-");
  // The map server is started through python3 with the TARVEL_FAKEMAPS script; fake.url is its
  // address and Stop() ends it mid-test.
  PortService fake;
  std::unique_ptr<fakeha::FakeHomeAssistant> ha;
  std::unique_ptr<Hubdev> hub;
};

// Keys are trimmed, stored one per file with mode 0600, never echoed in the settings, rejected
// when malformed, and every key file is removed by the handover.
TEST(HubdevMaps, KeysStayInTheirFilesAndLeaveWithTheHandover) {
  MapsHub m;
  ASSERT_TRUE(m.ready());
  Hubdev& hub = *m.hub;
  // With no tianditu key the tile is refused with 409 before any request goes out.
  EXPECT_EQ(m.send("GET", "/api/v1/map/raster/tianditu/base/3/1/1"),
            R"({"error":{"code":"no_key","message":"add a key for this map on the map page"}})" "\n 409");
  // The surrounding spaces in the key are trimmed before saving, as the file content below shows.
  EXPECT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"provider":"tianditu","keys":{"tianditu":" tdtKEY123 "}})")
                  .ends_with(" 200"));
  const std::string keyFile = base::JoinPath(hub.data, "map_tianditu_key");
  // The key file holds the trimmed key followed by a single newline.
  EXPECT_EQ(base::ReadFile(keyFile).value_or(""), "tdtKEY123\n");
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The settings view reports each key as a boolean, so the key text must not appear anywhere in
  // the raw reply.
  const std::string view = hub.Curl(shellQuote(hub.url + "/api/v1/map/settings"));
  EXPECT_EQ(view.find("tdtKEY123"), std::string::npos) << view;
  EXPECT_EQ(pyCheck(view, R"PY(
assert d["keys"]["tianditu"] is True and d["keys"]["amap"] is False, d["keys"]
assert d["provider"] == "tianditu" and d["effective"] == "tianditu" and d["reason"] == "chosen", d
assert d["savedAt"] is not None and d["home"] == {"lat": 39.9, "lon": 116.4}, d
assert d["custom"] == {} and d["offline"] == {"present": False}, d
assert [p["id"] for p in d["providers"]] == ["amap", "tencent", "tianditu", "google", "mapbox", "maptiler", "custom"], d
)PY"), "ok\n");
  // The tianditu tile now carries the key as tk, from host (x+y) mod 8.
  EXPECT_EQ(m.tile("/api/v1/map/raster/tianditu/labels/3/2/3"), "200 image/png private, max-age=86400");
  // The last logged request is the labels tile; its path must carry the saved key.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
p = d[-1]["path"]
assert p.startswith("/tianditu/5/cva_w/wmts?") and "tk=tdtKEY123" in p, p
)PY"), "ok\n");

  struct Bad {
    std::string body, code, message;
  };
  // Each case must fail with 400 and its code; an empty message matches any reply, since find("")
  // is always 0. The third case is a key of 201 characters, one past what the 201-character case
  // shows is rejected.
  const Bad bad[] = {
      {R"({"keys":{"bing":"x"}})", "bad_provider", "unknown map bing"},
      {R"({"keys":{"amap":"ab cd"}})", "bad_key", "that does not look like a key"},
      {R"({"keys":{"amap":")" + std::string(201, 'k') + R"("}})", "bad_key", "that does not look like a key"},
      {R"({"custom":{"url":"ftp://tiles.example/{z}/{x}/{y}.png"}})", "bad_url", ""},
      {R"({"custom":{"url":"https://tiles.example/{z}/{y}.png"}})", "bad_url", ""},
      {R"({"custom":{"url":"https://tiles.example/{z}/{x}/{y}.png","maxZoom":23}})", "bad_request", ""},
  };
  for (const Bad& b : bad) {
    const std::string reply = m.send("PUT", "/api/v1/map/settings", b.body);
    EXPECT_TRUE(reply.ends_with(" 400")) << b.body << " → " << reply;
    EXPECT_NE(reply.find("\"code\":\"" + b.code + "\""), std::string::npos) << b.body << " → " << reply;
    EXPECT_NE(reply.find(b.message), std::string::npos) << b.body << " → " << reply;
  }
  // The rejected amap keys must not have left a key file behind.
  EXPECT_FALSE(base::ReadFile(base::JoinPath(hub.data, "map_amap_key")).ok());
  // Two more keys are saved so the handover has three key files to remove.
  EXPECT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"keys":{"google":"gKEY","amap":"aKEY"}})").ends_with(" 200"));

  // The handover takes every provider key with it.
  const std::string preview = hub.Curl(shellQuote(hub.url + "/api/v1/handover"));
  // The handover preview lists the key files in its removal plan before anything is removed.
  EXPECT_EQ(pyCheck(preview, R"PY(
gone = [i["path"] for i in d["plan"]["remove"]]
assert {"map_amap_key", "map_google_key", "map_tianditu_key"} <= set(gone), gone
)PY"), "ok\n");
  const std::string reply = m.send("POST", "/api/v1/handover",
                                   R"({"password":"right-password","confirm":"HANDOVER","newPassword":"new-owner-pw"})");
  EXPECT_TRUE(reply.ends_with(" 200")) << reply;
  std::vector<std::string> left;
  // Collects every provider whose key file still exists after the handover.
  for (const char* id : {"amap", "tencent", "tianditu", "google", "mapbox", "maptiler"})
    if (base::ReadFile(base::JoinPath(hub.data, std::string("map_") + id + "_key")).ok()) left.push_back(id);
  // The streamed message is evaluated only on failure, so front() is read only when left has an
  // entry.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Tiles are fetched once and then served from the cache, malformed tile requests are refused,
// upstream failures become 502 with a short reason, and custom templates cannot reach local or
// metadata addresses.
TEST(HubdevMaps, RasterTilesThroughTheProxyAndItsCache) {
  MapsHub m;
  ASSERT_TRUE(m.ready());
  Hubdev& hub = *m.hub;
  EXPECT_EQ(m.tile("/api/v1/map/raster/amap/base/12/3413/1565?lang=en"), "200 image/png private, max-age=86400");
  // The count after the first fetch is the baseline the repeat must not raise.
  const int afterFirst = m.requests();
  EXPECT_EQ(m.tile("/api/v1/map/raster/amap/base/12/3413/1565?lang=en"), "200 image/png private, max-age=86400");
  // The identical second request adds no upstream request, so it came from the cache.
  EXPECT_EQ(m.requests(), afterFirst);  // from the cache
  EXPECT_EQ(m.tile("/api/v1/map/raster/tencent/base/12/3413/1565"), "200 image/png private, max-age=86400");
  // Zoom 19 is the highest amap zoom accepted here; zoom 20 is refused below.
  EXPECT_EQ(m.tile("/api/v1/map/raster/amap/base/19/1/1"), "200 image/png private, max-age=86400");
  // The /map/tile route is the OpenStreetMap tile, logged as /osm/3/1/2.png with a user agent
  // carrying a contact part "(+".
  EXPECT_EQ(m.tile("/api/v1/map/tile/3/1/2"), "200 image/png private, max-age=86400");
  // The amap host is (3413 + 1565) mod 4 + 1 = 4978 mod 4 + 1 = 3. Tencent counts rows from the
  // south: at zoom 12, 4095 - 1565 = 2530.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
from urllib.parse import urlsplit, parse_qs
paths = [e["path"] for e in d]
assert len(paths) == 4, paths
amap = urlsplit(paths[0])
assert amap.path == "/amap/3/appmaptile", paths[0]  # host (3413 + 1565) mod 4 + 1
q = parse_qs(amap.query)
assert q["x"] == ["3413"] and q["y"] == ["1565"] and q["z"] == ["12"] and q["lang"] == ["en"], q
tencent = urlsplit(paths[1])
assert tencent.path.startswith("/tencent/2/") and parse_qs(tencent.query)["y"] == ["2530"], paths[1]
assert paths[3] == "/osm/3/1/2.png" and "(+" in d[3]["ua"], d[3]
assert d[0]["ua"].startswith("Tarvel/"), d[0]
)PY"), "ok\n");

  struct Bad {
    std::string path, reply;
  };
  const std::string badTile = R"({"error":{"code":"bad_tile","message":"bad tile"}})" "\n 400";
  // Zoom 20 for amap and 21 for google exceed their limits; x=8 at zoom 3 is outside 0..7; "1a" is
  // not a number; amap has no labels layer; custom has no URL yet.
  const Bad bad[] = {
      {"/api/v1/map/raster/amap/base/20/1/1", badTile},
      {"/api/v1/map/raster/google/base/21/1/1", badTile},
      {"/api/v1/map/raster/amap/base/3/8/1", badTile},
      {"/api/v1/map/raster/amap/base/3/1a/1", badTile},
      {"/api/v1/map/raster/amap/labels/3/1/1", R"({"error":{"code":"bad_tile","message":"no such layer"}})" "\n 400"},
      {"/api/v1/map/raster/custom/base/3/1/1",
       R"({"error":{"code":"no_map","message":"the custom map has no address yet"}})" "\n 409"},
      {"/api/v1/map/tile/20/1/1", badTile},
  };
  for (const Bad& b : bad) EXPECT_EQ(m.send("GET", b.path), b.reply) << b.path;

  // Upstream failures, never cached.
  m.script(R"({"/amap/":["html",200],"/tencent/":["png",403],"/osm/":["gif",200],"/amap/1/":["drop",0]})");
  // Tile 5/1/1 goes to amap host (1+1) mod 4 + 1 = 3, which the "/amap/" rule answers with an HTML
  // page.
  const std::string html = m.send("GET", "/api/v1/map/raster/amap/base/5/1/1");
  // The body part of the upstream page is cut to at most 200 bytes and ends with an ellipsis; the
  // é at both ends shows the cut falls between characters, not inside one.
  EXPECT_EQ(pyCheck(html.substr(0, html.size() - 4), R"PY(
msg = d["error"]["message"]
head = "the map server answered 200 OK: "
assert d["error"]["code"] == "map_unavailable" and msg.startswith(head + "<html><body>é"), msg
page = msg[len(head):]
assert page.endswith("é…") and len(page[:-1].encode()) <= 200, page
)PY"), "ok\n");
  EXPECT_TRUE(html.ends_with(" 502")) << html;
  // A 403 from the tile server becomes a 502 carrying the upstream status line.
  EXPECT_EQ(m.send("GET", "/api/v1/map/raster/tencent/base/5/1/1"),
            R"({"error":{"code":"map_unavailable","message":"the map server answered 403 Forbidden"}})" "\n 502");
  // The OSM rule answers 200 with a GIF; the reply names only the status, without any of the body.
  EXPECT_EQ(m.send("GET", "/api/v1/map/tile/5/1/1"),
            R"({"error":{"code":"map_unavailable","message":"the map server answered 200 OK"}})" "\n 502");
  const std::string unreachable =
      R"({"error":{"code":"map_unavailable","message":"the map server cannot be reached from this server"}})" "\n 502";
  // Tile 5/0/0 goes to host (0+0) mod 4 + 1 = 1, whose rule drops the connection, so the hub
  // reports that the server cannot be reached.
  EXPECT_EQ(m.send("GET", "/api/v1/map/raster/amap/base/5/0/0"), unreachable);  // host 1: no answer

  // The owner's own template may not reach this machine nor the cloud metadata address.
  const int before = m.requests();
  // The three templates point at the hub itself, at the map server on loopback and at the cloud
  // metadata address; each is accepted when saved but refused when fetched.
  for (const std::string& url : {hub.url + "/api/v1/map/tile/{z}/{x}/{y}", m.fake.url + "/own/{z}/{x}/{y}.png",
                                std::string("http://169.254.169.254/{z}/{x}/{y}.png")}) {
    ASSERT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"custom":{"url":")" + url + R"("}})").ends_with(" 200"));
    EXPECT_EQ(m.send("GET", "/api/v1/map/raster/custom/base/3/1/1"), unreachable) << url;
  }
  // The unchanged count shows none of the three templates produced a request to the map server.
  EXPECT_EQ(m.requests(), before);  // nothing fetched
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// A session's remaining lifetime decides whether it is reused: 3540 seconds (59 minutes) is
// renewed on each tile, while 7200 seconds is reused. Style and language choose which session a
// tile needs.
TEST(HubdevMaps, GoogleSessionsCarryTheNightStyleAndAreRenewedNearTheirEnd) {
  MapsHub m;
  ASSERT_TRUE(m.ready());
  EXPECT_EQ(m.send("GET", "/api/v1/map/raster/google/base/3/1/1"),
            R"({"error":{"code":"no_key","message":"add a key for this map on the map page"}})" "\n 409");
  ASSERT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"keys":{"google":"gKEY"}})").ends_with(" 200"));
  // Sets the lifetime the map server grants to sessions created from now on.
  EXPECT_EQ(output("curl -s -X POST -d '{\"expiry_in\":3540}' " + shellQuote(m.fake.url + "/fake/session")), "{}");
  for (const char* y : {"1", "2"})
    EXPECT_EQ(m.tile(std::string("/api/v1/map/raster/google/base/3/1/") + y + "?style=dark&lang=en"),
              "200 image/png private, max-age=86400");
  // The third tile still finds the 59-minute session and makes a new one with two hours; the
  // fourth reuses it, giving three dark sessions.
  EXPECT_EQ(output("curl -s -X POST -d '{\"expiry_in\":7200}' " + shellQuote(m.fake.url + "/fake/session")), "{}");
  for (const char* y : {"3", "4"})
    EXPECT_EQ(m.tile(std::string("/api/v1/map/raster/google/base/3/1/") + y + "?style=dark&lang=en"),
              "200 image/png private, max-age=86400");
  // No style means a light session, so a fourth session is made; the log shows its language as
  // zh-CN even though lang=fr was asked.
  EXPECT_EQ(m.tile("/api/v1/map/raster/google/base/3/1/5?lang=fr"), "200 image/png private, max-age=86400");
  EXPECT_EQ(pyCheck(m.log(), R"PY(
import json
made = [json.loads(e["body"]) for e in d if e["method"] == "POST"]
# 59 minutes left: made anew on each of the first two tiles; then two hours: reused; then a
# light session in the default language.
assert len(made) == 4, made
assert all(len(s["styles"]) == 16 for s in made[:3]), made
assert made[0]["styles"][0] == {"elementType": "geometry", "stylers": [{"color": "#242f3e"}]}, made[0]
assert made[0]["language"] == "en" and made[0]["mapType"] == "roadmap", made[0]
assert "styles" not in made[3] and made[3]["language"] == "zh-CN", made[3]
tiles = [e["path"] for e in d if e["method"] == "GET"]
assert tiles[0].startswith("/google/v1/2dtiles/3/1/1?session=tok") and tiles[0].endswith("&key=gKEY"), tiles
)PY"), "ok\n");
  EXPECT_EQ(m.hub->Command("quit"), "ok");
}

// Points are listed from the home data; with a key and addresses enabled, persons and trackers
// gain street addresses from the chosen provider's geocoder, cached between rounds.
TEST(HubdevMaps, PointsOfPersonsTrackersAndZonesWithAddresses) {
  MapsHub m;
  ASSERT_TRUE(m.ready());
  // Without a key the points come without addresses and nothing is asked.
  const std::string plain = m.send("GET", "/api/v1/map/points");
  // With no amap key and addresses off, the points come back without any address field.
  ASSERT_TRUE(plain.ends_with(" 200")) << plain;
  EXPECT_EQ(pyCheck(plain.substr(0, plain.size() - 4), R"PY(
assert d["provider"] == "amap" and not any("address" in p for p in d["points"]), d
)PY"), "ok\n");
  ASSERT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"provider":"amap","keys":{"amap":"aKEY"},"addresses":true})")
                  .ends_with(" 200"));
  // Two identical rounds: the first asks the geocoder, the second must be served from the address
  // cache with identical output.
  for (int round = 0; round < 2; ++round) {
    const std::string reply = m.send("GET", "/api/v1/map/points");
    ASSERT_TRUE(reply.ends_with(" 200")) << reply;
    EXPECT_EQ(pyCheck(reply.substr(0, reply.size() - 4), R"PY(
pts = {p["id"]: p for p in d["points"]}
# In the store's order; the phone is hidden behind Anna, whose source it is.
assert list(pts) == ["device_tracker.car", "device_tracker.tablet", "person.anna", "zone.home"], list(pts)
anna = pts["person.anna"]
assert anna == {"id": "person.anna", "name": "Anna", "kind": "person", "lat": 39.9087, "lon": 116.3975,
                "accuracy": 12, "state": "not_home", "since": "2024-05-01T08:00:00Z",
                "address": "Tiananmen, Beijing"}, anna
assert pts["zone.home"]["kind"] == "zone" and pts["zone.home"]["radius"] == 100, pts["zone.home"]
assert "address" not in pts["zone.home"] and "address" not in pts["device_tracker.tablet"], pts
assert "battery" not in pts["device_tracker.tablet"] and pts["device_tracker.car"]["battery"] == 55, pts
assert pts["device_tracker.car"]["address"] == "Tiananmen, Beijing", pts["device_tracker.car"]
assert d["map"]["id"] == "amap" and d["map"]["gcj"] is True, d["map"]
)PY"), "ok\n") << "round " << round;
  }
  // The geocoder was asked for shifted coordinates, 116.403744,39.910103, not Anna's stored
  // 116.3975,39.9087, since amap works in GCJ-02.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
asks = sorted(e["path"] for e in d if e["path"].startswith("/amapgeo/"))
# One ask each for Anna and the car; the second round came from the address cache.
assert len(asks) == 2, asks
assert any("location=116.403744,39.910103" in a for a in asks), asks
assert all(a.startswith("/amapgeo/v3/geocode/regeo?key=aKEY&") for a in asks), asks
)PY"), "ok\n");

  // The other geocoders: Tencent with the shift to GCJ-02, Google and Tianditu without.
  struct Geocoder {
    std::string provider, address, checks;
  };
  // Each provider is chosen in turn with a key named k-<provider>; the check reads the last logged
  // path containing 39.9 as that provider's request. Google and Tianditu send the stored
  // coordinates with six decimals.
  const Geocoder geocoders[] = {
      {"tencent", "Dongcheng, Beijing",
       R"PY(assert ask == "/tencentgeo/ws/geocoder/v1/?location=39.910103,116.403744&key=k-tencent", ask)PY"},
      {"google", "1 Main St",
       R"PY(assert ask == "/googlegeo/maps/api/geocode/json?latlng=39.908700,116.397500&language=en&key=k-google", ask)PY"},
      {"tianditu", "Beijing Dongcheng", R"PY(
from urllib.parse import urlsplit, parse_qs
u = urlsplit(ask)
q = parse_qs(u.query)
assert u.path == "/tdtgeo/geocoder" and q["type"] == ["geocode"] and q["tk"] == ["k-tianditu"], ask
assert q["postStr"] == ['{"lon":116.397500,"lat":39.908700,"ver":1}'], q)PY"},
  };
  // Switching provider makes a new geocoder request for Anna rather than reusing amap's cached
  // address.
  for (const Geocoder& g : geocoders) {
    ASSERT_TRUE(m.send("PUT", "/api/v1/map/settings",
                       R"({"provider":")" + g.provider + R"(","keys":{")" + g.provider + R"(":"k-)" + g.provider + R"("}})")
                    .ends_with(" 200"));
    const std::string reply = m.send("GET", "/api/v1/map/points?lang=en");
    EXPECT_EQ(pyCheck(reply.substr(0, reply.size() - 4), R"PY(
pts = {p["id"]: p for p in d["points"]}
assert d["provider"] == ")PY" + g.provider + R"PY(" and pts["person.anna"]["address"] == ")PY" + g.address + R"PY(", d
)PY"), "ok\n") << g.provider;
    EXPECT_EQ(pyCheck(m.log(), "ask = [e['path'] for e in d if '39.9' in e['path']][-1]\n" + g.checks), "ok\n")
        << g.provider;
  }
  EXPECT_EQ(m.hub->Command("quit"), "ok");
}

// The vector tiles' version the stand-in names, and the path prefix of its tiles.
const std::string kVersion = "20250101_001001_pt";
// Tile paths in the log and in hub URLs are built from this prefix.
const std::string kTiles = "/ofm/planet/" + kVersion + "/";

// The offline build downloads tiles around the home, keeps only tiles with content, and afterwards
// the tiles, styles, sprites and fonts are served from disk even with the map service stopped.
TEST(HubdevMaps, OfflineMapIsDownloadedAroundTheHomeAndServedWithoutTheService) {
  MapsHub m("maps_offline_ha.json");
  ASSERT_TRUE(m.ready());
  Hubdev& hub = *m.hub;
  // The build waits at the dark style until released; zoom 14 answers empty tiles, zoom
  // 13 none at all, so only the other 199 tiles are kept.
  m.script(R"({"/ofm/styles/dark":["hold",0],")" + kTiles + R"(14/":["empty",200],")" + kTiles +
           R"(13/":["text",404,"none"],"/ofm/planet/other/15/":["empty",204]})");
  // Radius 10 km gives 367 tiles, the same figure the estimate reports for 10 km; the build is
  // accepted with 202 and runs in the background.
  EXPECT_EQ(m.send("POST", "/api/v1/map/offline", R"({"radiusKm":10})"),
            R"({"job":{"running":true,"done":0,"total":367}})" "\n 202");
  // The build is held at the dark style, so a second start is refused while it runs.
  EXPECT_EQ(m.send("POST", "/api/v1/map/offline", "{}"),
            R"({"error":{"code":"running","message":"the offline map is already being downloaded"}})" "\n 409");
  // Deleting is refused too until the download finishes.
  EXPECT_EQ(m.send("DELETE", "/api/v1/map/offline"),
            R"({"error":{"code":"running","message":"wait for the download to finish"}})" "\n 409");
  // Releases the held dark style so the build can finish.
  EXPECT_EQ(output("curl -s -X POST " + shellQuote(m.fake.url + "/fake/release")), "{}");
  // All 367 tiles were asked but only 199 stored: 367 minus the tiles of zooms 13 and 14, which
  // answered 404 or empty.
  EXPECT_EQ(pyCheck(MapsHub::text(m.settled()), R"PY(
assert d["job"] == {"running": False, "done": 367, "total": 367}, d["job"]
o = d["offline"]
assert o["present"] is True and o["radiusKm"] == 10 and o["tiles"] == 199, o
assert o["version"] == "20250101_001001_pt" and o["lat"] == 39.9087 and o["lon"] == 116.3975, o
assert o["bytes"] > 199 * 15 and o["createdAt"].endswith("Z"), o
)PY"), "ok\n");
  // Each tile is asked exactly once; the planet description is fetched twice before the styles,
  // sprites and 24 font files, and every request carries the same offline-map user agent.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
v = "/ofm/planet/20250101_001001_pt/"
tiles = [e["path"] for e in d if e["path"].startswith(v)]
assert len(tiles) == 367 and len(set(tiles)) == 367, len(tiles)
# the answers that carried a tile: 200 with a body, that is every zoom but 13 and 14
assert len([t for t in tiles if t.split("/")[4] not in ("13", "14")]) == 199
res = [e["path"] for e in d if e["path"].startswith("/ofm/") and not e["path"].startswith(v)]
sprites = ["/ofm/sprites/ofm_f384/" + f for f in ("ofm.json", "ofm.png", "ofm@2x.json", "ofm@2x.png")]
fonts = ["/ofm/fonts/Noto%%20Sans%%20%s/%s.pbf" % (f, r) for f in ("Regular", "Bold", "Italic")
         for r in ("0-255", "256-511", "512-767", "768-1023", "1024-1279", "8192-8447", "12288-12543", "65280-65535")]
# the description once for the version, then the 7 resources, then the 24 glyph files
assert res == ["/ofm/planet", "/ofm/planet", "/ofm/styles/positron", "/ofm/styles/dark"] + sprites + fonts, res
ua = {e["ua"] for e in d if e["path"].startswith("/ofm/")}
assert len(ua) == 1 and ua.pop().endswith(" (+https://tarvel.example/plugins) offline map"), ua
)PY"), "ok\n");
  struct stat st {};
  // Directories are 0755 and files 0644, checked down to a single font file and the archive.
  for (const auto& [file, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"map_offline", 0755u},
           {"map_offline/fonts/Noto Sans Bold", 0755u},
           {"map_offline/fonts/Noto Sans Bold/0-255.pbf", 0644u},
           {"map_offline/styles/positron", 0644u},
           {"map_offline.pmtiles", 0644u},
           {"map_offline.json", 0644u}}) {
    ASSERT_EQ(::stat(base::JoinPath(hub.data, file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, mode) << file;
  }

  // An archived tile is served without asking the service; a tile it lacks is asked for.
  const std::string tile = "/api/v1/map/ofm/planet/" + kVersion + "/12/3372/1551.pbf";
  const int before = m.requests();
  // The archived tile is served with a week-long cache lifetime and no upstream request.
  EXPECT_EQ(m.tile(tile), "200 application/x-protobuf private, max-age=604800");
  EXPECT_EQ(m.requests(), before);
  // Tiles not in the archive go to the service; its empty 204 is passed through with a one-day
  // lifetime.
  EXPECT_EQ(m.tile("/api/v1/map/ofm/planet/other/15/1/1.pbf"), "204  private, max-age=86400");
  // Zoom 14 tiles were empty and not stored, so this one also goes upstream.
  EXPECT_EQ(m.tile("/api/v1/map/ofm/planet/" + kVersion + "/14/13484/6202.pbf"), "204  private, max-age=86400");

  // From here on the map service is gone, so anything that answers must come from disk.
  m.fake.Stop();
  const std::string own = hub.url + "/api/v1/map/ofm/";
  // The stored style is rewritten so its source, sprite and glyph URLs point at the hub's own
  // /api/v1/map/ofm/ routes, not at the map service.
  const std::string style = m.send("GET", "/api/v1/map/ofm/styles/positron");
  ASSERT_TRUE(style.ends_with(" 200")) << style;
  EXPECT_EQ(style.find(m.fake.url), std::string::npos) << style;
  EXPECT_EQ(pyCheck(style.substr(0, style.size() - 4), "own = '" + own + R"PY('
assert d["sources"]["openmaptiles"]["url"] == own + "planet", d
assert d["sprite"] == own + "sprites/ofm_f384/ofm" and d["glyphs"] == own + "fonts/{fontstack}/{range}.pbf", d
)PY"), "ok\n");
  EXPECT_EQ(m.tile("/api/v1/map/ofm/styles/positron"), "200 application/json private, max-age=3600");
  const std::string planet = m.send("GET", "/api/v1/map/ofm/planet");
  // The planet description likewise points tiles back at the hub.
  EXPECT_NE(planet.find("\"" + own + "planet/" + kVersion + "/{z}/{x}/{y}.pbf\""), std::string::npos) << planet;
  EXPECT_EQ(m.send("GET", tile), "tile 12/3372/1551 200");
  // A different version segment is served from the same archive, so the stored tile answers for
  // any version.
  EXPECT_EQ(m.send("GET", "/api/v1/map/ofm/planet/20240601_000000_pt/12/3372/1551.pbf"), "tile 12/3372/1551 200");
  EXPECT_EQ(m.tile("/api/v1/map/ofm/fonts/Noto%20Sans%20Bold/0-255.pbf"),
            "200 application/x-protobuf private, max-age=604800");
  EXPECT_EQ(m.tile("/api/v1/map/ofm/sprites/ofm_f384/ofm@2x.png"), "200 image/png private, max-age=604800");
  // A tile missing from the archive needs the service, which is now stopped, so this fails with
  // 502.
  EXPECT_EQ(m.send("GET", "/api/v1/map/ofm/planet/" + kVersion + "/14/13484/6202.pbf"),
            R"({"error":{"code":"map_unavailable","message":"the map server cannot be reached from this server"}})"
            "\n 502");
  // Path traversal in a font name, the wrong extension, a capitalized style name and a tile path
  // with too few parts are all refused as not a map resource.
  for (const char* bad : {"fonts/Noto..Sans/0-255.pbf", "planet/v/1/2/3.png", "styles/Positron", "planet/v/1/2"})
    EXPECT_EQ(m.send("GET", std::string("/api/v1/map/ofm/") + bad),
              R"({"error":{"code":"not_found","message":"not a map resource"}})" "\n 404")
        << bad;

  // Deleting removes the offline directory, the archive and its description file, and resets the
  // job to zeros.
  EXPECT_EQ(m.send("DELETE", "/api/v1/map/offline"), "{\"deleted\":true}\n 200");
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/map/settings")), R"PY(
assert d["offline"] == {"present": False} and d["job"] == {"running": False, "done": 0, "total": 0}, d
)PY"), "ok\n");
  for (const char* gone : {"map_offline", "map_offline.pmtiles", "map_offline.json"})
    EXPECT_FALSE(base::Exists(base::JoinPath(hub.data, gone))) << gone;
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// Failed or partial builds: an unreachable service leaves nothing, too many missing tiles fail the
// build and leave the previous archive in place, and a damaged archive falls back to the service.
TEST(HubdevMaps, OfflineBuildsThatFailKeepTheArchiveThere) {
  // --wait-scale 0.001 shrinks the hub's waits so the three tries per tile finish quickly.
  MapsHub m("maps_offline_ha.json", {"--wait-scale", "0.001"});
  ASSERT_TRUE(m.ready());
  Hubdev& hub = *m.hub;
  const std::string archive = base::JoinPath(hub.data, "map_offline.pmtiles");
  // Applies a script, starts a 10 km build, waits for it to stop and returns the settings as text.
  auto build = [&](const std::string& script) {
    m.script(script);
    EXPECT_TRUE(m.send("POST", "/api/v1/map/offline", R"({"radiusKm":10})").ends_with(" 202"));
    return MapsHub::text(m.settled());
  };
  // The planet description answering 503 stops the build before any tile: done stays 0 and no
  // archive is made.
  EXPECT_EQ(pyCheck(build(R"({"/ofm/planet":["text",503,"busy"]})"), R"PY(
assert d["job"] == {"running": False, "done": 0, "total": 367,
                    "error": "OpenFreeMap cannot be reached from this server (<nil> 503)"}, d["job"]
assert d["offline"] == {"present": False}, d
)PY"), "ok\n");

  // Every tile answered 500, three times: finished, with an archive of no tiles.
  EXPECT_EQ(pyCheck(build(R"({")" + kTiles + R"(":["text",500,"busy"]})"), R"PY(
assert d["job"] == {"running": False, "done": 367, "total": 367}, d["job"]
assert d["offline"]["present"] is True and "tiles" not in d["offline"], d["offline"]
)PY"), "ok\n");
  // Each of the 367 tiles was tried three times, 1101 requests in all.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
assert len([e for e in d if e["path"].startswith("/ofm/planet/20250101_001001_pt/")]) == 3 * 367
)PY"), "ok\n");

  // A damaged archive is passed over for the service.
  ASSERT_TRUE(base::WriteFileAtomic(archive, std::string("PMTiles\x02", 8) + std::string(200, '\0')).ok());
  // Restores the default answers so the service has tiles to give.
  m.script("{}");
  EXPECT_EQ(m.send("GET", "/api/v1/map/ofm/planet/" + kVersion + "/12/3372/1551.pbf"), "tile 12/3372/1551 200");

  // Zoom 14 unanswered: 132 holes of 367 tiles, fewer than half, so the build finishes.
  EXPECT_EQ(pyCheck(build(R"({")" + kTiles + R"(14/":["drop",0]})"), R"PY(
assert d["job"] == {"running": False, "done": 367, "total": 367}, d["job"]
assert d["offline"]["tiles"] == 235, d["offline"]
)PY"), "ok\n");
  // The archive from the 235-tile build, compared after the next build fails.
  const std::string kept = base::ReadFile(archive).value_or("");
  // Zooms 9 and 14 unanswered: 253 holes, more than half: failed, the archive untouched.
  const std::string failed = build(R"({")" + kTiles + R"(14/":["drop",0],")" + kTiles + R"(9/":["drop",0]})");
  EXPECT_EQ(pyCheck(failed, "prefix = 'tiles could not be downloaded: Get \"" + m.fake.url + kTiles + R"PY('
assert d["job"]["error"].startswith(prefix), d["job"]
assert d["job"]["done"] == 367 and d["offline"]["tiles"] == 235, d
)PY"), "ok\n");
  // The failed build left the archive byte for byte as it was and removed its temporary file.
  EXPECT_EQ(base::ReadFile(archive).value_or(""), kept);
  EXPECT_FALSE(base::Exists(archive + ".tmp"));
  // Zoom 13 tiles were kept by the 235-tile build, so this answer comes from the archive.
  EXPECT_EQ(m.send("GET", "/api/v1/map/ofm/planet/" + kVersion + "/13/6742/3101.pbf"), "tile 13/6742/3101 200");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

// The estimate gives tile counts and sizes per radius around the home; the test endpoint tries a
// provider's tile and geocoder with a given or saved key and reports each separately.
TEST(HubdevMaps, ProbesTryAProviderAndSizeTheOfflineMap) {
  MapsHub m("maps_offline_ha.json");
  ASSERT_TRUE(m.ready());
  const std::string estimate = m.send("GET", "/api/v1/map/offline/estimate");
  ASSERT_TRUE(estimate.ends_with(" 200")) << estimate;
  // Sizes assume 35 KB a tile, rounded up to whole MB: for 10 km, (367 × 35 + 1023) // 1024 =
  // 13868 // 1024 = 13.
  EXPECT_EQ(pyCheck(estimate.substr(0, estimate.size() - 4), R"PY(
e = d["estimates"]
assert list(e) == ["10", "30", "60"] and e["10"] == {"tiles": 367, "mb": 13}, e
assert all(v["mb"] == (v["tiles"] * 35 + 1023) // 1024 for v in e.values()), e
assert e["10"]["tiles"] < e["30"]["tiles"] < e["60"]["tiles"], e
assert d["lat"] == 39.9087 and d["lon"] == 116.3975 and d["china"] is True, d
)PY"), "ok\n");

  // Tencent's tile works, its geocoder refuses the key.
  m.script(R"({"/tencentgeo/":["text",200,"{\"status\":311,\"message\":\"key format error\"}"]})");
  // The key is trimmed before use, as key=k-try in the log shows. The tile passing gives ok:true,
  // while the geocoder's status 311 turns into addresses:false with Tencent's message.
  EXPECT_EQ(m.send("POST", "/api/v1/map/test", R"({"provider":"tencent","key":" k-try "})"),
            R"({"ok":true,"addresses":false,"addressError":"Tencent: key format error"})" "\n 200");
  // The last two logged requests are the probe's tile and geocoder ask. The tile is zoom 12 at the
  // shifted home, with the row flipped to 4095 - 1551 = 2544.
  EXPECT_EQ(pyCheck(m.log(), R"PY(
from urllib.parse import urlsplit, parse_qs
tile, geo = d[-2], d[-1]
q = parse_qs(urlsplit(tile["path"]).query)
# zoom 12 at the home shifted to GCJ-02, the row counted from the south
assert q["z"] == ["12"] and q["x"] == ["3372"] and q["y"] == [str(4095 - 1551)], tile
assert tile["ua"].startswith("Tarvel/") and "(+" not in tile["ua"], tile
assert geo["path"].startswith("/tencentgeo/ws/geocoder/v1/?location=39.910103,116.403744&key=k-try"), geo
)PY"), "ok\n");
  // The upstream body is trimmed of surrounding whitespace and appended after the status line.
  m.script(R"({"/amap/":["text",401,"  {\"info\":\"INVALID_USER_KEY\"}\n"]})");
  // No key is given here, so the probe runs without one and the 401 decides the answer.
  EXPECT_EQ(m.send("POST", "/api/v1/map/test", R"({"provider":"amap"})"),
            R"({"ok":false,"error":"401 Unauthorized: {\"info\":\"INVALID_USER_KEY\"}"})" "\n 200");
  m.script("{}");
  EXPECT_EQ(m.send("POST", "/api/v1/map/test", R"({"provider":"amap","key":"aKEY"})"),
            R"({"ok":true,"addresses":true,"addressError":""})" "\n 200");

  // A Google key being tried gets a session of its own that is not kept for the saved key.
  ASSERT_TRUE(m.send("PUT", "/api/v1/map/settings", R"({"keys":{"google":"gKEY"}})").ends_with(" 200"));
  // The tried key gets its own session from the map server.
  EXPECT_EQ(m.send("POST", "/api/v1/map/test", R"({"provider":"google","key":"try-key"})"),
            R"({"ok":true,"addresses":true,"addressError":""})" "\n 200");
  // The saved key's tile needs a session of its own, so it does not use the one made for try-key.
  EXPECT_EQ(m.tile("/api/v1/map/raster/google/base/3/1/1"), "200 image/png private, max-age=86400");
  // Only two sessions appear in the log, so this probe with the saved key reused the session the
  // tile just made.
  EXPECT_EQ(m.send("POST", "/api/v1/map/test", R"({"provider":"google"})"),
            R"({"ok":true,"addresses":true,"addressError":""})" "\n 200");
  EXPECT_EQ(pyCheck(m.log(), R"PY(
made = [e["path"] for e in d if e["method"] == "POST"]
assert made == ["/google/v1/createSession?key=try-key", "/google/v1/createSession?key=gKEY"], made
)PY"), "ok\n");

  struct Bad {
    std::string body, reply;
  };
  const std::string templateMessage = "the address must look like https://tiles.example.com/{z}/{x}/{y}.png";
  // openfreemap and auto are not accepted as probe providers; a blank key, a missing custom
  // address, a template without {x} and an unreachable loopback port are reported with ok:false
  // and a 200 status.
  const Bad bad[] = {
      {R"({"provider":"openfreemap"})", R"({"error":{"code":"bad_provider","message":"unknown map"}})" "\n 400"},
      {R"({"provider":"auto"})", R"({"error":{"code":"bad_provider","message":"unknown map"}})" "\n 400"},
      {R"({"provider":"tianditu","key":"  "})", R"({"ok":false,"error":"no key"})" "\n 200"},
      {R"({"provider":"custom"})", R"({"ok":false,"error":"no address"})" "\n 200"},
      {R"({"provider":"custom","custom":{"url":"https://t.example/{z}/{y}.png"}})",
       R"({"ok":false,"error":")" + templateMessage + R"("})" "\n 200"},
      {R"({"provider":"custom","custom":{"url":"http://127.0.0.1:1/{z}/{x}/{-y}.png"}})",
       R"({"ok":false,"error":"the map server cannot be reached from this server"})" "\n 200"},
  };
  for (const Bad& b : bad) EXPECT_EQ(m.send("POST", "/api/v1/map/test", b.body), b.reply) << b.body;
  // A body that is not valid JSON is refused with 400.
  EXPECT_TRUE(m.send("POST", "/api/v1/map/test", R"({"provider":)").ends_with(" 400"));
  EXPECT_EQ(m.hub->Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
