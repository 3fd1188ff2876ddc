// Device checks, new devices, cameras and media players on hubdev against the fake Home
// Assistant (WebSocket and REST on one port), driven with curl and python as the
// administrator, a family member limited to the bedroom and a guest. What reached the
// fake is read from its log.
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The hub's live clock starts here through --clock-at. The first-seen times below and the "two
// hours on" step are counted from this instant: 71 hours before it is still new, and 73 hours is
// not.
constexpr const char* kStart = "2026-03-01T10:00:00Z";

// An entity-registry entry whose unique_id repeats the entity id and whose device_id links it to a
// device() entry. An entity left out of the registry, like camera.yard, has a state but no device.
std::string entity(const std::string& id, const std::string& device) {
  return R"({"entity_id":")" + id + R"(","device_id":")" + device + R"(","platform":"demo","unique_id":")" + id +
         R"("})";
}
// A state object with fixed change times two hours before kStart. attrs is spliced in unquoted, so
// it must already be JSON object text.
std::string state(const std::string& id, const std::string& st, const std::string& attrs) {
  return R"({"entity_id":")" + id + R"(","state":")" + st + R"(","attributes":)" + attrs +
         R"(,"last_changed":"2026-03-01T08:00:00+00:00","last_updated":"2026-03-01T08:00:00+00:00",)"
         R"("context":{"id":"c","parent_id":null,"user_id":null}})";
}
// A device-registry entry. The name goes through base::Quote because names such as "desk lamp "
// carry spaces that the duplicate check relies on; the area id is inserted as it stands.
std::string device(const std::string& id, const std::string& name, const std::string& area) {
  return R"({"id":")" + id + R"(","name":)" + base::Quote(name) + R"(,"area_id":")" + area + R"(","config_entries":[]})";
}

// The kitchen's light named like a model number, two battery sensors, two desk lamps
// named alike, a door camera of a device and a yard camera of no registry device, a
// speaker in each room; text-to-speech engines, a library level of 600 items, the
// cameras' answers and one picture.
std::string home() {
  // 600 browse children: more than the 500 the browse route passes on, so the cut shows in
  // HubdevMedia.
  std::string children;
  for (int i = 0; i < 600; i++)
    children += std::string(i ? "," : "") + R"({"title":"Song )" + std::to_string(i) +
                R"(","media_content_id":"song/)" + std::to_string(i) +
                R"(","media_content_type":"music","media_class":"track","can_play":true,"can_expand":false,)"
                R"("thumbnail":"/api/media_player_proxy/x"})";
  // Battery attributes shared by both sensors. The door sensor at 19.5 must warn, while the window
  // sensor at 20 must pass.
  const std::string battery = R"({"device_class":"battery","unit_of_measurement":"%"})";
  // Replies are keyed by WebSocket command type or by "METHOD path". The door camera's proxy
  // answers HTML with status 200, the yard camera's answers JPEG bytes, and the door stream sends
  // an MJPEG part every 100 ms. media_artist is a number and the bedroom picture is an absolute
  // URL, so the players route has unusual values to map.
  return R"({"config":{"location_name":"Media Home","version":"2024.5.1","time_zone":"UTC","language":"en",)"
         R"("state":"RUNNING","unit_system":{"temperature":"°C"}},
  "areas":[{"area_id":"kitchen","name":"Kitchen"},{"area_id":"bedroom","name":"Bedroom"}],
  "devices":[)" +
         device("dev-k", "0x00158d0001a2b3c4", "kitchen") + "," + device("dev-low", "Door sensor", "kitchen") + "," +
         device("dev-full", "Window sensor", "kitchen") + "," + device("dev-d1", "Desk Lamp", "bedroom") + "," +
         device("dev-d2", "desk lamp ", "bedroom") + "," + device("dev-cam", "Door camera", "kitchen") + "," +
         device("dev-ks", "Kitchen speaker", "kitchen") + "," + device("dev-bs", "Bedroom speaker", "bedroom") +
         R"(],
  "entities":[)" +
         entity("light.kitchen", "dev-k") + "," + entity("sensor.door_battery", "dev-low") + "," +
         entity("sensor.window_battery", "dev-full") + "," + entity("light.desk1", "dev-d1") + "," +
         entity("light.desk2", "dev-d2") + "," + entity("camera.door", "dev-cam") + "," +
         entity("media_player.kitchen", "dev-ks") + "," + entity("media_player.bedroom", "dev-bs") + R"(],
  "states":[)" +
         state("light.kitchen", "on", "{}") + "," + state("sensor.door_battery", "19.5", battery) + "," +
         state("sensor.window_battery", "20", battery) + "," + state("light.desk1", "on", "{}") + "," +
         state("light.desk2", "off", "{}") + "," + state("camera.door", "idle", "{}") + "," +
         state("camera.yard", "streaming", R"({"friendly_name":"Yard"})") + "," +
         state("media_player.kitchen", "playing",
               R"({"friendly_name":"Kitchen speaker","supported_features":131584,"media_title":"Song",)"
               R"("media_artist":7,"source":"Radio","source_list":["Radio","TV"],)"
               R"("entity_picture":"/api/media_player_proxy/media_player.kitchen?token=x&cache=1"})") +
         "," +
         state("media_player.bedroom", "off",
               R"({"friendly_name":"Bedroom speaker","entity_picture":"https://example.com/a.png"})") +
         R"(],
  "replies":{
    "tts/engine/list":{"result":{"providers":[{"engine_id":"cloud"},{"engine_id":"tts.piper"},{"engine_id":"tts.other"}]}},
    "media_player/browse_media":{"result":{"title":"Music","media_content_id":"root","media_content_type":"library",)"
         R"("can_expand":true,"thumbnail":"https://example.com/t.png","children":[)" +
         children + R"(]}},
    "GET /api/camera_proxy/camera.door":{"status":200,"body":"<html>login</html>","content_type":"text/html"},
    "GET /api/camera_proxy/camera.yard":{"status":200,"body":"JPEGBYTES","content_type":"image/jpeg"},
    "GET /api/camera_proxy_stream/camera.door":{"mjpeg":{"every_ms":100}},
    "GET /api/brands/domain/hue/icon.png":{"status":200,"body":"PNGBYTES","content_type":"image/png"}
  }
})";
}

// Starts the fake Home Assistant from home() in a temp directory, then a hubdev pointed at its
// WebSocket and REST endpoints. The token is passed through the environment and the clock is
// pinned to kStart.
struct MediaHub {
  // Dereferences the result of TempDir::Make directly; the directory lives as long as this object.
  MediaHub() : tmp(*base::TempDir::Make("media-")) {
    const std::string path = tmp.Join("home.json");
    // The home file must be fully written before Start, because the fake is given only its path.
    EXPECT_TRUE(base::WriteFileDurable(path, home()).ok());
    fakeha::FakeOptions fo;
    fo.home = path;
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    // Leaves hub null when the fake fails; ready() then returns false before touching hub.
    if (!started.ok()) return;
    fake = std::move(*started);
    // The hub reaches the fake over the fake's own port, by the WebSocket URL built from it and by
    // its REST base URL.
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port()),
                                                            "--ha-rest", fake->BaseURL(), "--clock-at", kStart},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // The hub's home name comes from the fake's config location_name. Seeing it proves that the hub
  // has connected and synced.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "Media Home") == "Media Home"; }

  // "STATUS BODY" of a request as the administrator, or as the member whose curl
  // arguments are given.
  std::string send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& as = "") {
    // -w appends a space and the status code after the body, for example "{...}\n 200". That is
    // why the split below looks for the last space.
    std::string args = "-X " + method + " -w ' %{http_code}' ";
    // Only a non-empty body sends a Content-Type header and data, so GETs and empty POSTs go out
    // bare.
    if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(body) + " ";
    const std::string cmd = args + shellQuote(hub->url + path);
    // With no member arguments the administrator's curl from Hubdev is used; otherwise plain curl
    // with the member's "-b jar".
    std::string out = as.empty() ? hub->Curl(cmd) : output("curl -s --max-time 30 " + as + " " + cmd);
    // The last space is the one before the code, because the body may contain spaces. "{\"a\":
    // 1}\n 200" becomes "200 {\"a\": 1}".
    const std::size_t blank = out.rfind(' ');
    std::string text = out.substr(0, blank);
    // Drops the single newline that ends the hub's JSON replies.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return out.substr(blank + 1) + " " + text;
  }
  // Compares names exactly, so "Desk Lamp" and "desk lamp " stay distinct. Returns an empty string
  // when no device matches.
  std::string deviceID(const std::string& name) {
    const base::Json list = hub->GetJSON("/api/v1/devices");
    for (const base::Json& d : list["devices"].items())
      if (d["name"].string_value() == name) return d["id"].string_value();
    return "";
  }
  // Adds the member as administrator, expecting 201, then logs in as it into a cookie jar under
  // tmp. The body must use the password "member-pass" for the login to work. The result plugs into
  // send's last argument.
  std::string member(const std::string& body, const std::string& name) {
    std::string added = hub->Post("/api/v1/members", body);
    EXPECT_TRUE(added.ends_with(" 201")) << added;
    const std::string jar = shellQuote(tmp.Join(name + "-jar"));
    output("curl -s -c " + jar + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub->url + "/api/v1/auth/login"));
    return "-b " + jar;
  }
  // Yields a null Json when the reply does not parse, so callers' lookups read as empty instead of
  // throwing.
  base::Json fakeGet(const std::string& path) {
    return base::ParseJson(output("curl -s " + shellQuote(fake->BaseURL() + path))).value_or(base::Json());
  }
  // The WebSocket commands of that type and the REST requests ("METHOD /api/...") the
  // fake received so far.
  std::string received(const std::string& what) {
    // Keeps log entries whose WebSocket type equals what, or whose REST line starts with it.
    // WebSocket entries come out whole and REST entries as their target. The output is the JSON
    // line followed by pyCheck's "ok" line.
    return pyCheck(output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log")),
                   "print(json.dumps([e['ws'] if 'ws' in e else e['target'] for e in d if e.get('ws', {}).get('type') "
                   "== '" + what + "' or e.get('rest', '').startswith('" + what + "')]))");
  }

  // The fields are destroyed in reverse order: the hub stops before the fake, and the temp
  // directory goes last.
  base::TempDir tmp;
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

// "STATUS CODE MESSAGE" of a "STATUS BODY" error reply.
std::string errorOf(const std::string& reply) {
  // Splits at the first space, so the status is the leading three characters. A reply whose body
  // is not JSON gives empty code and message fields.
  const std::size_t blank = reply.find(' ');
  base::Json j = base::ParseJson(reply.substr(blank + 1)).value_or(base::Json());
  return reply.substr(0, blank) + " " + j["error"]["code"].string_value() + " " + j["error"]["message"].string_value();
}

TEST(HubdevDeviceCheck, ChecksNewDevicesAndTheirAttention) {
  MediaHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // The kitchen light is found by its model-number-like name, which the name check must flag.
  const std::string light = h.deviceID("0x00158d0001a2b3c4");
  ASSERT_FALSE(light.empty());
  // substr(4) drops the "200 " that send prefixes. Only the name warns, and firmware and binding
  // stay unknown because home() gives no data for them.
  EXPECT_EQ(pyCheck(h.send("GET", "/api/v1/devices/" + light + "/check").substr(4), R"PY(
assert [(c["key"], c["status"]) for c in d["checks"]] == [
    ("online", "ok"), ("firmware", "unknown"), ("name", "warn"), ("room", "ok"), ("binding", "unknown")], d
assert d["nameSuggestion"] == "Kitchen灯" and d["warnings"] == 1 and d["new"] is False and "firstSeen" not in d, d
)PY"),
            "ok\n");
  // The battery and duplicate lines' statuses ("-" for none).
  auto lines = [&](const std::string& name) {
    // Prints "-" for a check that is absent. pyCheck's own "ok" line follows, which is why the
    // expectations end in "\nok\n".
    return pyCheck(h.send("GET", "/api/v1/devices/" + h.deviceID(name) + "/check").substr(4),
                   "m = {c['key']: c['status'] for c in d['checks']}\n"
                   "print(m.get('battery', '-'), m.get('duplicate', '-'))");
  };
  EXPECT_EQ(lines("Door sensor"), "warn -\nok\n");
  EXPECT_EQ(lines("Window sensor"), "ok -\nok\n");
  // The two lamps differ only in case and a trailing space, yet both get a duplicate warning.
  EXPECT_EQ(lines("Desk Lamp"), "- warn\nok\n");
  EXPECT_EQ(lines("desk lamp "), "- warn\nok\n");
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/devices/nope/check")), "404 not_found no such device");

  // Once the checkup has begun the memory, the light was first seen 71 hours ago and
  // every other device when the memory began.
  EXPECT_EQ(h.hub->Command("tick guardian"), "ok");
  // Waits until the guardian tick has written devices_seen.json, so the hand-made file below
  // replaces the hub's and does not race it.
  ASSERT_TRUE(eventually([&] { return base::ReadFile(h.hub->data + "/devices_seen.json").ok(); }, seconds(10)));
  // Builds an id-to-first-seen map. The light gets 71 hours before kStart; every other device gets
  // the zero RFC 3339 time, so only the light can count as new.
  std::string seen = "{";
  const base::Json devices = h.hub->GetJSON("/api/v1/devices");
  for (const base::Json& d : devices["devices"].items())
    seen += (seen.size() > 1 ? "," : "") + base::Quote(d["id"].string_value()) + ":" +
            (d["id"].string_value() == light ? R"("2026-02-26T11:00:00Z")" : R"("0001-01-01T00:00:00Z")");
  // The hub reads this file back on the next request, so its contents decide which devices are
  // new.
  ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/devices_seen.json", seen + "}").ok());
  // Only the light is new, with firstSeen taken from the file as written.
  EXPECT_EQ(pyCheck(h.send("GET", "/api/v1/guardian/new-devices").substr(4), R"PY(
assert [x["name"] for x in d["devices"]] == ["0x00158d0001a2b3c4"], d
assert d["devices"][0]["new"] is True and d["devices"][0]["firstSeen"] == "2026-02-26T11:00:00Z", d
)PY"),
            "ok\n");
  // The attention command answers "ok " followed by a JSON array, hence the substr(3).
  const std::string attention = h.hub->Command("attention");
  ASSERT_TRUE(attention.starts_with("ok ")) << attention;
  // The key is "newdev:" plus the device reference; the 7 strips that prefix. The detail names the
  // device and its warning.
  EXPECT_EQ(pyCheck(attention.substr(3), R"PY(
n = [x for x in d if x["key"].startswith("newdev:")]
assert len(n) == 1 and n[0]["ref"] == n[0]["key"][7:] and n[0]["score"] == 1.6, n
assert n[0]["detail"] == "New device “0x00158d0001a2b3c4”: The name looks like a model number", n
)PY"),
            "ok\n");

  // Two hours on, 73 hours have passed: nothing is new.
  EXPECT_EQ(h.hub->Command("clock +2h"), "ok");
  // Two more hours make it 73 hours since first seen, so the list is empty.
  EXPECT_EQ(h.send("GET", "/api/v1/guardian/new-devices"), R"(200 {"devices":[]})");
  EXPECT_EQ(h.hub->Command("attention").find("newdev:"), std::string::npos);

  // With the guardian down, the new-devices route answers 503 instead of an empty list.
  EXPECT_EQ(h.hub->Command("guardian down"), "ok");
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/guardian/new-devices")),
            "503 not_ready Guardian is not running (Roda Zadov off)");

  // The guest's kitchen room and distant expiry do not matter: every route below refuses any
  // guest.
  const std::string guest =
      h.member(R"({"name":"visitor","password":"member-pass","guest":true,"expiresAt":"2999-01-01T00:00:00Z",)"
               R"("rooms":["kitchen"]})", "visitor");
  for (const std::string& path : {"/api/v1/devices/" + light + "/check", std::string("/api/v1/guardian/new-devices"),
                                  std::string("/api/v1/cameras"), std::string("/api/v1/media/players")})
    EXPECT_EQ(errorOf(h.send("GET", path, "", guest)),
              "403 guest guests can only see and control their own devices")
        << path;
}

// Camera ids come from camera states, not from the entity registry, so the unregistered yard
// camera is still listed.
TEST(HubdevCameras, ListSnapshotsAndRefusals) {
  MediaHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  EXPECT_EQ(pyCheck(h.send("GET", "/api/v1/cameras").substr(4), R"PY(
c = d["cameras"]
assert [x["id"] for x in c] == ["camera.door", "camera.yard"], c
assert c[0]["name"] == "Door camera" and c[0]["room"] == "kitchen" and c[0]["deviceId"], c
# The yard camera, of no registry device, is a device of its own without a room.
assert c[1]["deviceId"] not in ("", c[0]["deviceId"]), c
assert {k: v for k, v in c[1].items() if k != "deviceId"} == {"id": "camera.yard", "name": "Yard", "state": "streaming"}, c
)PY"),
            "ok\n");

  // -D - writes the response headers to stdout ahead of the body. Both are checked in one string,
  // split by the blank line.
  const std::string snap = h.hub->Curl("-D - " + shellQuote(h.hub->url + "/api/v1/cameras/camera.yard/snapshot"));
  EXPECT_NE(snap.find("Content-Type: image/jpeg"), std::string::npos) << snap;
  EXPECT_NE(snap.find("Cache-Control: no-store"), std::string::npos) << snap;
  EXPECT_NE(snap.find("X-Accel-Buffering: no"), std::string::npos) << snap;
  EXPECT_TRUE(snap.ends_with("\r\n\r\nJPEGBYTES")) << snap;
  // The door camera answers 200 with HTML, and the hub refuses to pass non-image bytes along.
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/cameras/camera.door/snapshot")),
            "502 camera_unavailable the camera did not send a picture (200 OK)");

  // Ill-formed and unknown cameras never reach Home Assistant.
  for (const char* bad : {"camera.a.b", "light.x", "camera.gone"})
    EXPECT_EQ(errorOf(h.send("GET", std::string("/api/v1/cameras/") + bad + "/snapshot")),
              "404 not_found no such camera")
        << bad;
  // Only the two valid snapshots reached the fake, in request order. The malformed and unknown
  // names were refused by the hub.
  EXPECT_EQ(h.received("GET /api/camera_proxy"),
            R"(["/api/camera_proxy/camera.yard", "/api/camera_proxy/camera.door"])" "\nok\n");

  // A member of the bedroom sees no kitchen camera.
  const std::string cook = h.member(R"({"name":"cook","password":"member-pass","rooms":["bedroom"]})", "cook");
  // The door camera is in the kitchen, and cook may only use the bedroom.
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/cameras/camera.door/stream", "", cook)),
            "403 not_allowed cook may not control Door camera");
}

// Checks that the hub forwards each MJPEG part as it arrives instead of buffering the stream.
TEST(HubdevCameras, StreamPartsArriveAsTheyAreSent) {
  MediaHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // Takes the hub's port from its URL, after the last colon, so python can open a raw connection.
  const std::string port = h.hub->url.substr(h.hub->url.rfind(':') + 1);
  // Python logs in on its own connection and reads six parts. For each it subtracts the part's
  // X-Sent-At stamp from the arrival time. Parts after the first must arrive within 0.2 s. The
  // socket is then shut down so the hub sees the client leave.
  EXPECT_EQ(pyCheck(R"({"port":)" + port + "}", R"PY(
import http.client, time
c = http.client.HTTPConnection("127.0.0.1", d["port"], timeout=10)
c.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "admin", "password": "right-password"}),
          headers={"Content-Type": "application/json"})
r = c.getresponse()
cookie = r.getheader("Set-Cookie").split(";")[0]
r.read()
c.request("GET", "/api/v1/cameras/camera.door/stream", headers={"Cookie": cookie})
r = c.getresponse()
assert r.status == 200, r.status
assert r.getheader("Content-Type") == "multipart/x-mixed-replace;boundary=frame", r.getheaders()
assert r.getheader("Cache-Control") == "no-store" and r.getheader("X-Accel-Buffering") == "no", r.getheaders()
assert r.getheader("X-Content-Type-Options") == "nosniff", r.getheaders()
buf, delays = b"", []
while len(delays) < 6:
    chunk = r.read1(65536)
    assert chunk, "the stream ended"
    now = time.time()
    buf += chunk
    while True:
        at = buf.find(b"X-Sent-At: ")
        end = buf.find(b"\r\n", at) if at >= 0 else -1
        if end < 0:
            break
        delays.append(now - float(buf[at + 11:end]))
        buf = buf[end:]
# The first part waits for the connection to Home Assistant; every later one comes at once.
assert max(delays[1:]) < 0.2, delays
c.sock.shutdown(2)
c.close()
)PY"),
            "ok\n");
  // The app went away: the hub's request to Home Assistant ends too.
  EXPECT_TRUE(eventually([&] { return h.fakeGet("/fake/streams")["ended"].Int64() == 1; }, seconds(10)))
      << base::ToJson(h.fakeGet("/fake/streams")).value_or("");
  // One upstream stream ended and none is left open, so the closed client released the hub's
  // request to the fake.
  EXPECT_EQ(h.fakeGet("/fake/streams")["open"].Int64(), 0);
}

// Covers the media routes: player listing, library browsing, speech, playback and artwork.
TEST(HubdevMedia, PlayersLibraryPlaySayAndArt) {
  MediaHub h;
  ASSERT_TRUE(h.ready()) << h.hub->Stderr();
  // The bedroom player comes first. The kitchen's numeric artist becomes "", and its relative
  // picture becomes an art route link. The bedroom's absolute picture gives no art, and its
  // missing features and sources give false and null.
  EXPECT_EQ(pyCheck(h.send("GET", "/api/v1/media/players").substr(4), R"PY(
k, b = d["players"][1], d["players"][0]
assert k == {"id": "media_player.kitchen", "name": "Kitchen speaker", "state": "playing", "title": "Song",
             "artist": "", "canBrowse": True, "canPlayMedia": True, "source": "Radio", "sources": ["Radio", "TV"],
             "art": "media/art?path=/api/media_player_proxy/media_player.kitchen?token=x&cache=1"}, k
assert b["canBrowse"] is False and b["canPlayMedia"] is False and "art" not in b, b
assert b["source"] is None and b["sources"] is None, b
assert [p["engine_id"] for p in d["tts"]] == ["cloud", "tts.piper", "tts.other"], d["tts"]
)PY"),
            "ok\n");

  // 600 children come back as 500, keys are renamed, and relative thumbnails become art links. The
  // root's absolute thumbnail gives no art.
  EXPECT_EQ(pyCheck(h.send("GET", "/api/v1/media/browse?player=media_player.kitchen&id=albums").substr(4), R"PY(
assert d["title"] == "Music" and d["canExpand"] is True and "art" not in d, d
assert len(d["children"]) == 500 and d["children"][0] == {"title": "Song 0", "id": "song/0", "type": "music",
    "class": "track", "canPlay": True, "canExpand": False, "art": "media/art?path=/api/media_player_proxy/x"}, d
)PY"),
            "ok\n");
  // Without an id the player's root is asked; an id without a type asks an empty type.
  h.send("GET", "/api/v1/media/browse?player=media_player.kitchen");
  // Only the first line, before pyCheck's "ok", is parsed. The varying WebSocket id and type are
  // dropped before comparing.
  const std::string browsed = h.received("media_player/browse_media");
  EXPECT_EQ(pyCheck(browsed.substr(0, browsed.find('\n')), R"PY(
c = [{k: v for k, v in x.items() if k not in ("id", "type")} for x in d]
assert c == [{"entity_id": "media_player.kitchen", "media_content_id": "albums", "media_content_type": ""},
             {"entity_id": "media_player.kitchen"}], c
)PY"),
            "ok\n");
  // A non-media_player entity is refused before any browse call is sent.
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/media/browse?player=light.x")), "400 bad_player which player?");

  // Saying: keys in any case, the first "tts." engine, the trimmed sentence.
  EXPECT_EQ(h.send("POST", "/api/v1/media/say", R"({"PLAYER":"media_player.kitchen","Message":"  dinner  "})"),
            R"(200 {"said":true})");
  // Of the engines "cloud", "tts.piper" and "tts.other", the speak call targets tts.piper, the
  // first with the "tts." prefix. The message arrives trimmed.
  const std::string calls = h.received("call_service");
  EXPECT_EQ(pyCheck(calls.substr(0, calls.find('\n')), R"PY(
c = [x for x in d if x["domain"] == "tts"]
assert len(c) == 1 and c[0]["service"] == "speak" and c[0]["target"] == {"entity_id": ["tts.piper"]}, c
assert c[0]["service_data"] == {"media_player_entity_id": "media_player.kitchen", "message": "dinner"}, c
)PY"),
            "ok\n");
  // 499 x's plus "é" make 500 characters in 501 UTF-8 bytes, and the hub accepts that. One more x,
  // a blank sentence or a non-player entity gets the same 400.
  const std::string sentence = R"({"player":"media_player.kitchen","message":")";
  EXPECT_EQ(h.send("POST", "/api/v1/media/say", sentence + std::string(499, 'x') + "\u00e9\"}"), R"(200 {"said":true})");
  for (const std::string& bad : {sentence + std::string(500, 'x') + "\u00e9\"}", sentence + "   \"}",
                                 std::string(R"({"player":"light.x","message":"hi"})")})
    EXPECT_EQ(errorOf(h.send("POST", "/api/v1/media/say", bad)),
              "400 bad_request player and a sentence (up to 500 characters)")
        << bad;

  // Playing: a member may play only in its own rooms.
  EXPECT_EQ(h.send("POST", "/api/v1/media/play", R"({"player":"media_player.kitchen","id":"song/1","type":"music"})"),
            R"(200 {"playing":true})");
  // cook is limited to the bedroom, so the kitchen speaker is refused.
  const std::string cook = h.member(R"({"name":"cook","password":"member-pass","rooms":["bedroom"]})", "cook");
  EXPECT_EQ(errorOf(h.send("POST", "/api/v1/media/play", R"({"player":"media_player.kitchen","id":"song/1"})", cook)),
            "403 not_allowed cook may not control Kitchen speaker");
  EXPECT_EQ(errorOf(h.send("POST", "/api/v1/media/play", R"({"player":"light.x","id":"song/1"})")),
            "400 bad_request player and item");

  // Artwork: only the picture paths, cleaned, with nothing escaped.
  const std::string art = h.hub->Curl("-D - " + shellQuote(h.hub->url + "/api/v1/media/art?path=/api/brands/domain/hue/icon.png"));
  // Artwork is cached privately for an hour, unlike camera pictures, which are marked no-store.
  EXPECT_NE(art.find("Cache-Control: private, max-age=3600"), std::string::npos) << art;
  EXPECT_TRUE(art.ends_with("\r\n\r\nPNGBYTES")) << art;
  // These cover parent steps in plain, percent-encoded and backslash forms, a prefix other than
  // /api/brands, a fragment, and a backslash in the query. QueryEscape makes each arrive as one
  // path value.
  for (const char* bad : {"/api/brands/../x", "/local/x", "/api/brands/%2e%2e/config", "/api/brands/x#y",
                          "/api/brands/a\\..\\b", "/api/brands/x?a=b\\c"})
    EXPECT_EQ(errorOf(h.send("GET", "/api/v1/media/art?path=" + base::QueryEscape(bad))), "400 bad_path not artwork")
        << bad;
  // An allowed path with nothing behind it gives 404 no_art rather than bad_path.
  EXPECT_EQ(errorOf(h.send("GET", "/api/v1/media/art?path=/api/image_proxy/image.none")), "404 no_art no artwork");
  // Only the one good brands request reached the fake; none of the refused paths did.
  EXPECT_EQ(h.received("GET /api/brands"), R"(["/api/brands/domain/hue/icon.png"])" "\nok\n");
  // A player's own picture keeps Home Assistant's query.
  h.send("GET", "/api/v1/media/art?path=" + base::QueryEscape("/api/media_player_proxy/media_player.kitchen?token=x&cache=1"));
  // The player picture's token and cache query pass through to the fake unchanged.
  EXPECT_EQ(h.received("GET /api/media_player_proxy"),
            R"(["/api/media_player_proxy/media_player.kitchen?token=x&cache=1"])" "\nok\n");
}

}  // namespace
}  // namespace tarvel
