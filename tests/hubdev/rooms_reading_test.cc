// Rooms and device placement, and rooms read from photos and scans, on hubdev against the
// fake Home Assistant of tests/fakeha/fakeconfig.py and the fake model of tests/fakellm:
// a room created and renamed, a device moved out of every room, a half-refused move
// undone; photos and a scan read into the spatial model with the room's devices linked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The token ConfigHubTest is built with, for the fake Home Assistant.
constexpr const char kToken[] = "rooms-token";
// The image sent as every photo; the test expects it to reach the model unchanged as
// image_url.url.
constexpr const char kPNG[] = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAE=";

// Builds the registry JSON the fake serves: two areas, three devices, four entities and four
// states. "dev-desk" in "living" owns light.desk and switch.desk. "dev-bed" and "dev-ceil" both
// sit in "bed". Every entity has area_id null, so its room comes from its device.
std::string home() {
  auto device = [](const std::string& id, const std::string& name, const std::string& area) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","name_by_user":null,"area_id":")" + area +
           R"(","manufacturer":"Acme","model":"M1","sw_version":"1.0","entry_type":null,"config_entries":["e1"],)"
           R"("disabled_by":null,"via_device_id":null,"labels":[],"connections":[],"identifiers":[["acme",")" + id +
           R"("]]})";
  };
  auto entity = [](const std::string& id, const std::string& dev) {
    return R"({"entity_id":")" + id + R"(","device_id":")" + dev + R"(","area_id":null,"platform":"acme",)"
           R"("unique_id":")" + id + R"(","name":null,"original_name":null,"disabled_by":null,"hidden_by":null,)"
           R"("entity_category":null,"has_entity_name":false,"icon":null,"labels":[]})";
  };
  auto state = [](const std::string& id, const std::string& name) {
    return R"({"entity_id":")" + id + R"(","state":"on","attributes":{"friendly_name":")" + name +
           R"("},"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
           R"("context":{"id":"c","parent_id":null,"user_id":null}})";
  };
  auto area = [](const std::string& id, const std::string& name) {
    return R"({"area_id":")" + id + R"(","name":")" + name +
           R"(","aliases":[],"floor_id":null,"icon":null,"labels":[],"picture":null})";
  };
  return R"({"areas":[)" + area("living", "Living") + "," + area("bed", "Bedroom") + R"(],"devices":[)" +
         device("dev-desk", "Desk", "living") + "," + device("dev-bed", "Bed Light", "bed") + "," +
         device("dev-ceil", "客厅吸顶灯", "bed") + R"(],"entities":[)" + entity("light.desk", "dev-desk") + "," +
         entity("switch.desk", "dev-desk") + "," + entity("light.bed", "dev-bed") + "," +
         entity("light.ceil", "dev-ceil") + R"(],"states":[)" + state("light.desk", "Desk") + "," +
         state("switch.desk", "Desk plug") + "," + state("light.bed", "Bed Light") + "," +
         state("light.ceil", "客厅吸顶灯") + "]}";
}

// Each test gets the config fake loaded with home() and the token, plus a fake model. SetUp points
// the hub's AI settings at that model as "m1", so the modelName values read below come from here.
class HubdevRooms : public ConfigHubTest {
 protected:
  HubdevRooms() : ConfigHubTest(home(), kToken) {}

  void SetUp() override {
    ConfigHubTest::SetUp();
    auto fake = fakellm::FakeLlm::Start();
    ASSERT_TRUE(fake.ok());
    llm_ = std::move(*fake);
    // The photo routes need these settings; an ASSERT ends the test at once if the hub refuses
    // them.
    ASSERT_EQ(call("PUT", "/api/v1/intelligence/ai",
                   R"({"enabled":true,"provider":"local","baseURL":")" + llm_->URL() +
                       R"(/v1","model":"m1","floorPlanLocal":true})")
                  .status,
              200);
  }
  // Serialises JSON for messages and comparisons; a failed serialisation gives "".
  static std::string text(const base::Json& j) { return base::ToJson(j).value_or(""); }
  // Polls the device list until a device with exactly this name appears, because it may not be
  // listed yet. If names repeat, the last match wins. When none is found it records a failure and
  // returns "".
  std::string deviceID(const std::string& name) {
    std::string id;
    eventually([&] {
      const base::Json all = hub_->GetJSON("/api/v1/devices");
      for (const base::Json& d : all["devices"].items())
        if (d["name"].string_value() == name) id = d["id"].string_value();
      return !id.empty();
    });
    EXPECT_FALSE(id.empty()) << text(hub_->GetJSON("/api/v1/devices"));
    return id;
  }
  // The registry changes the fake received, as "type key=value ...".
  std::vector<std::string> changes() {
    // Reduces the fake's log to registry writes. Entries whose type does not start with "config/"
    // are skipped, including non-WebSocket entries, whose type is "", and so are list queries.
    // substr(7) drops the "config/" prefix. Every member except id and type is appended as
    // key=JSON, e.g.
    // {"type":"config/device_registry/update","device_id":"dev-desk","area_id":"bed"} becomes
    // device_registry/update device_id="dev-desk" area_id="bed".
    std::vector<std::string> out;
    const base::Json log = fake_.get("/fake/log");
    for (const base::Json& e : log.items()) {
      const std::string type = e["ws"]["type"].string_value();
      if (!type.starts_with("config/") || type.ends_with("/list")) continue;
      std::string line = type.substr(7);
      for (const base::JsonMember& m : e["ws"].members())
        if (m.key != "id" && m.key != "type") line += " " + m.key + "=" + text(m.value);
      out.push_back(line);
    }
    return out;
  }
  // The model's last request.
  base::Json lastAsk() {
    // Returns the "json" field of the fake model's newest logged request. An empty or failed log
    // records a failure and returns a null Json, so later lookups come back empty instead of
    // crashing.
    base::Result<base::Json> log = llm_->Log();
    EXPECT_TRUE(log.ok() && !log->items().empty());
    return log.ok() && !log->items().empty() ? log->items().back()["json"] : base::Json();
  }
  // Body for the photo routes: room "bed" and n copies of kPNG. extra is spliced in before the
  // closing brace, so it must begin with a comma. For example, photos(1, ",\"x\":1") gives
  // {"room":"bed","images":["…"],"x":1}.
  std::string photos(int n, const std::string& extra = "") {
    std::string images;
    for (int i = 0; i < n; ++i) images += std::string(i ? "," : "") + "\"" + kPNG + "\"";
    return R"({"room":"bed","images":[)" + images + "]" + extra + "}";
  }

  std::unique_ptr<fakellm::FakeLlm> llm_;
};

TEST_F(HubdevRooms, RoomsAndDevicePlacement) {
  // The run of two tabs and a space collapses into one space, so the stored name is "Guest room".
  // Creation answers 201.
  Reply made = call("POST", "/api/v1/rooms", R"({"name":"Guest\t\t room"})");
  EXPECT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(made.body["name"].string_value(), "Guest room");
  const std::string guest = made.body["id"].string_value();
  // Waits for the new room to be listed; the EXPECT after it records a failure if it never was.
  eventually([&] { return text(hub_->GetJSON("/api/v1/rooms")).find("Guest room") != std::string::npos; });
  EXPECT_NE(text(hub_->GetJSON("/api/v1/rooms")).find("Guest room"), std::string::npos);
  // 61 characters is one past the 60 allowed.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/rooms", R"({"name":")" + std::string(61, 'a') + "\"}")),
            "400 bad_name a room needs a name of 1 to 60 characters");

  ASSERT_EQ(call("PATCH", "/api/v1/rooms/" + guest, R"({"name":"Guests"})").status, 200);
  // A rename is expected to add exactly one line to lines(). Its JSON holds kind, action and an
  // undo entry carrying the old name.
  ASSERT_EQ(lines().size(), 1u);
  base::Json rename = base::ParseJson(lines()[0]).value_or(base::Json());
  EXPECT_EQ(rename["kind"].string_value(), "room");
  EXPECT_EQ(rename["action"].string_value(), "rename");
  EXPECT_EQ(rename["undo"][0]["name"].string_value(), "Guest room");

  const std::string desk = deviceID("Desk");
  // Counts the registry writes so far, to show that the two refused moves below send nothing to
  // Home Assistant.
  const std::size_t before = changes().size();
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/devices/" + desk, R"({"room":"attic"})")), "400 bad_room no such room");
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/devices/nothing", R"({"room":""})")), "404 not_found no such device");
  EXPECT_EQ(changes().size(), before);

  // The second of three commands is refused: the first is taken back with the old area.
  hub_->Curl("-X POST -d " + shellQuote(R"({"type":"config/entity_registry/update","nth":1})") + " " +
             shellQuote(fake_.url() + "/fake/fail"));
  // The fault set through /fake/fail makes the fake refuse the entity_registry/update at nth 1.
  // Per the expected log, that is light.desk's update, sent after the device's move to "bed". The
  // hub then moves the device back to "living", never sends switch.desk's update, and answers 502.
  Reply refused = call("PATCH", "/api/v1/devices/" + desk, R"({"room":"bed"})");
  EXPECT_EQ(refused.status, 502) << refused.text;
  EXPECT_TRUE(refused.body["error"]["message"].string_value().starts_with(
      "Home Assistant refused the change (nothing was changed): "))
      << refused.text;
  // The fake's fault text is carried inside the hub's message.
  EXPECT_NE(refused.body["error"]["message"].string_value().find("fault set for"), std::string::npos);
  std::vector<std::string> now = changes();
  EXPECT_EQ(std::vector<std::string>(now.begin() + before, now.end()),
            (std::vector<std::string>{R"(device_registry/update device_id="dev-desk" area_id="bed")",
                                      R"(entity_registry/update entity_id="light.desk" area_id=null)",
                                      R"(device_registry/update device_id="dev-desk" area_id="living")"}));

  // An empty room clears the area. This time all three writes pass: the device goes to null, then
  // each of its two entities.
  Reply moved = call("PATCH", "/api/v1/devices/" + desk, R"({"room":""})");
  EXPECT_EQ(moved.status, 200) << moved.text;
  now = changes();
  EXPECT_EQ(std::vector<std::string>(now.end() - 3, now.end()),
            (std::vector<std::string>{R"(device_registry/update device_id="dev-desk" area_id=null)",
                                      R"(entity_registry/update entity_id="light.desk" area_id=null)",
                                      R"(entity_registry/update entity_id="switch.desk" area_id=null)"}));
  // The newest line records the move. Its undo list has one entry per write, and the third entry
  // carries area_id "living".
  base::Json move = base::ParseJson(lines().back()).value_or(base::Json());
  EXPECT_EQ(move["kind"].string_value(), "device");
  EXPECT_EQ(move["action"].string_value(), "move");
  EXPECT_EQ(move["undo"].size(), 3u);
  EXPECT_EQ(move["undo"][2]["area_id"].string_value(), "living");
}

TEST_F(HubdevRooms, PhotosReadIntoTheSpatialModel) {
  // Both devices sit in room "bed", which photos() asks about, so both can be linked.
  const std::string bedLight = deviceID("Bed Light"), ceiling = deviceID("客厅吸顶灯");
  // Door width 0 and width 20 are kept in the answer on purpose; the test expects the 20 m width
  // to come back as 15 and the door to remain an opening.
  const std::string answer =
      R"({"width_m":20,"length_m":4,"doors":[{"wall":"North","at":0.5,"width_m":0}],"objects":[)"
      R"({"kind":"bed","label":"Bed light","smart":true,"x":0.5,"y":0.5},)"
      R"({"kind":"ceiling_light","label":"吸顶灯"},{"kind":"ceiling_light","label":"吸顶灯"}],"complete":true})";
  // The JSON is wrapped in prose and a json code fence, so the hub has to pick it out of the text.
  ASSERT_TRUE(
      llm_->Script(R"([{"text":)" + text(base::Json("Here it is:\n```json\n" + answer + "\n```\nHope that helps.")) +
                   "}]")
          .ok());
  Reply read = call("POST", "/api/v1/spatial/photos", photos(2));
  ASSERT_EQ(read.status, 200) << read.text;
  // Two photos make three user parts: the text and then one image_url per photo. A photo read
  // without a scan asks for 1500 tokens.
  const base::Json ask = lastAsk();
  EXPECT_TRUE(ask["messages"][0]["content"].string_value().starts_with("You are looking at photos of ONE room"));
  const base::Json& parts = ask["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 3u) << text(ask);
  const std::string said = parts[0]["text"].string_value();
  EXPECT_TRUE(said.starts_with("Request language: ")) << said;
  EXPECT_NE(said.find(". Photos of the room, first one facing north:"), std::string::npos);
  EXPECT_EQ(parts[1]["type"].string_value(), "image_url");
  EXPECT_EQ(parts[2]["image_url"]["url"].string_value(), kPNG);
  EXPECT_EQ(ask["max_tokens"].Int64(), 1500);

  EXPECT_EQ(read.body["width_m"].Double(), 15);
  EXPECT_EQ(read.body["modelName"].string_value(), "m1");
  // Both ceiling-light objects have the same label, but only the first is linked to the ceiling
  // device. The second keeps deviceId null and its label is reported as unmatched. The bed object
  // is linked to "Bed Light".
  EXPECT_EQ(text(read.body["unmatched"]), R"(["吸顶灯"])");
  // Revision 1 is the first model stored for this hub.
  EXPECT_EQ(read.body["model"]["revision"].Int64(), 1);
  std::vector<std::string> linked;
  for (const base::Json& o : read.body["model"]["objects"].items()) linked.push_back(text(o["deviceId"]));
  EXPECT_EQ(linked, (std::vector<std::string>{"\"" + bedLight + "\"", "\"" + ceiling + "\"", "null"})) << read.text;
  const base::Json& door = read.body["model"]["openings"][0];
  EXPECT_EQ(door["kind"].string_value(), "door");

  // The refusals: too many photos before any is checked, a body that is no JSON, a
  // photo that is no image, no room; answers that do not read.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/floorplan/photos", photos(11))),
            "400 bad_request send 1 to 10 photos");
  // The same photos sent with a text/plain content type fail before any image is looked at.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/floorplan/photos", photos(2), "text/plain")),
            "400 bad_request send 1 to 10 photos of up to about 1.5 MB each");
  // The second image is a data URL of type text/plain and is refused as not an image.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/floorplan/photos",
                         std::string(R"({"room":"bed","images":[")") + kPNG + R"(","data:text/plain,hello there"]})")),
            "400 bad_image each photo must be an image of at most about 2 MB");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/floorplan/photos", R"({"room":"","images":[")" + std::string(kPNG) + "\"]}")),
            "400 bad_request which room?");
  // The fake model's three scripted answers are used in order, one per request: prose that holds
  // no JSON gives 502 unreadable, an {"error"} object gives 422 with the model's text as the
  // message, and an HTTP 500 from the model gives 502.
  ASSERT_TRUE(llm_->Script(R"([{"text":"sorry"},{"text":"{\"error\":\"no room\"}"},{"status":500}])").ok());
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/photos", photos(1))),
            "502 unreadable the model's answer could not be read; try again or with clearer photos");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/photos", photos(1))), "422 not_a_room no room");
  EXPECT_EQ(call("POST", "/api/v1/spatial/photos", photos(1)).status, 502);
  // None of the three failures stored a model; the revision is still 1.
  EXPECT_EQ(hub_->GetJSON("/api/v1/spatial")["model"]["revision"].Int64(), 1);
}

TEST_F(HubdevRooms, ScanAndTheAppPaths) {
  // Builds the scan member for photos(): one table at position x, inside a room of the given
  // width. A table at 40.0 in a 40 m scan is accepted. A table at 40.5 in a 40 m scan is refused,
  // and so is a 0.4 m wide scan.
  auto scan = [](const std::string& width, const std::string& x) {
    return R"(,"scan":{"roomId":"bed","source":"lidar","width":)" + width +
           R"(,"length":3,"confidence":1,"openings":[],"objects":[{"category":"table","label":"t",)"
           R"("position":{"x":)" + x + R"(,"y":0,"z":1},"dimensions":{"x":1,"y":1,"z":1}}]})";
  };
  // Four poses are sent with two photos; the prompt is expected to list only the first two.
  const std::string poses = R"(,"poses":[{"x":1,"z":1,"heading":0},{"x":2,"z":1,"heading":90},)"
                            R"({"x":3,"z":1,"heading":180},{"x":4,"z":1,"heading":270}])";
  ASSERT_TRUE(llm_->Script(R"([{"text":"{\"scanned\":[{\"i\":0,\"kind\":\"desk\",\"label\":\"Desk\"}]}"}])").ok());
  // Sending a scan switches the request to the LiDAR prompt and a 2000-token budget.
  Reply read = call("POST", "/api/v1/spatial/photos", photos(2, scan("40", "40.0") + poses));
  ASSERT_EQ(read.status, 200) << read.text;
  const base::Json ask = lastAsk();
  EXPECT_EQ(ask["max_tokens"].Int64(), 2000);
  EXPECT_TRUE(ask["messages"][0]["content"].string_value().starts_with("You get a LiDAR scan"));
  const std::string said = ask["messages"][1]["content"][0]["text"].string_value();
  // Scan objects reach the model with an index "i", and the model's answer refers back to it; here
  // {"i":0,"kind":"desk"} becomes the first object's category.
  EXPECT_NE(said.find("\nThe scan: {\"width_m\":40,\"length_m\":3,\"openings\":[],\"objects\":[{\"i\":0,"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(R"("photos_taken_at":[{"x":1,"z":1,"heading":0},{"x":2,"z":1,"heading":90}]})"),
            std::string::npos)
      << said;
  EXPECT_EQ(read.body["model"]["objects"][0]["category"].string_value(), "desk");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/photos", photos(2, scan("40", "40.5")))),
            "400 bad_scan the scan is not valid");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/photos", photos(2, scan("0.4", "0")))),
            "400 bad_scan the scan is not valid");

  // The app's own way: the vision hand-out is for paired apps only; a reading is applied.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/vision", R"({"room":"bed"})")),
            "403 forbidden only a paired app asks the model itself");
  // An empty answer is refused.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/reading", R"({"room":"bed","answer":""})")),
            "400 bad_request send the room and the model's answer");
  // The 200001-character answer is written to a file and passed as "@" plus its path. It gets the
  // same refusal as the empty answer.
  base::TempDir tmp = *base::TempDir::Make("reading-");
  ASSERT_TRUE(base::WriteFileDurable(tmp.Join("long.json"),
                                     R"({"room":"bed","answer":")" + std::string(200001, 'x') + "\"}")
                  .ok());
  EXPECT_EQ(errorOf(call("POST", "/api/v1/spatial/reading", "@" + tmp.Join("long.json"))),
            "400 bad_request send the room and the model's answer");
  // A reading sent by the app is stored as the next revision, 2 after the scan above. A
  // 100-character model name is cut to 80 characters plus "…".
  Reply app = call("POST", "/api/v1/spatial/reading",
                   R"({"room":"bed","answer":"{\"width_m\":3,\"length_m\":3}","model":")" + std::string(100, 'm') +
                       "\"}");
  ASSERT_EQ(app.status, 200) << app.text;
  EXPECT_EQ(app.body["modelName"].string_value(), std::string(80, 'm') + "…");
  EXPECT_EQ(app.body["model"]["revision"].Int64(), 2);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

using namespace hubdevtest;

// A paired app gets the scan prompt and the model's access; the owner's own session does not.
TEST(HubdevRoomsVision, PairedAppAsksTheModelItself) {
  // Standalone test on a fresh hub with pairing turned on, so a paired app's token can be compared
  // with the owner's own session.
  auto llm = fakellm::FakeLlm::Start();
  ASSERT_TRUE(llm.ok());
  Hubdev hub({"--data", "DATA", "--pairing"});
  ASSERT_TRUE(hub.Serving());
  // Without auth it posts through the hub's client; with a token it calls curl with a Bearer
  // header. Both outputs end in a space and the status, so the lambda splits at the last space and
  // returns the status with the parsed body.
  auto post = [&](const std::string& path, const std::string& body, const std::string& auth) {
    std::string out = auth.empty() ? hub.Post(path, body)
                                   : output("curl -s --max-time 30 -X POST -H 'Content-Type: application/json' -H " +
                                            shellQuote("Authorization: Bearer " + auth) + " -w ' %{http_code}' -d " +
                                            shellQuote(body) + " " + shellQuote(hub.url + path));
    const std::size_t blank = out.rfind(' ');
    return std::make_pair(std::stoi(out.substr(blank + 1)),
                          base::ParseJson(out.substr(0, blank)).value_or(base::Json()));
  };
  // Points AI at the fake model through the owner session, the same settings the fixture above
  // uses.
  ASSERT_TRUE(hub.Curl("-X PUT -H 'Content-Type: application/json' -d " +
                       shellQuote(R"({"enabled":true,"provider":"local","baseURL":")" + (*llm)->URL() +
                                  R"(/v1","model":"m1","floorPlanLocal":true})") +
                       " -w ' %{http_code}' " + shellQuote(hub.url + "/api/v1/intelligence/ai"))
                  .ends_with(" 200"));
  const std::string scan = R"({"room":"bed","scan":{"roomId":"bed","source":"lidar","width":4,"length":3,)"
                           R"("confidence":1,"openings":[],"objects":[]},"poses":[{"x":1,"z":1,"heading":0}]})";
  // The owner's own session is refused the vision hand-out.
  auto [denied, refusal] = post("/api/v1/spatial/vision", scan, "");
  EXPECT_EQ(denied, 403);
  EXPECT_EQ(refusal["error"]["message"].string_value(), "only a paired app asks the model itself");

  // A pairing code is made, then claimed as an iOS phone. The token in the claim is what later
  // vision calls send.
  auto [made, code] = post("/api/v1/pairing/code", "{}", "");
  ASSERT_EQ(made, 200) << base::ToJson(code).value_or("");
  auto [claimed, claim] = post("/api/v1/pairing/claim",
                               R"({"code":")" + code["code"].string_value() + R"(","name":"Phone","platform":"ios"})",
                               "");
  ASSERT_EQ(claimed, 200) << base::ToJson(claim).value_or("");
  // With the app's token the hub returns the prompt instead of asking the model: system text, user
  // text, the model name, whether it is local, and a 2000-token budget for a scan.
  auto [status, vision] = post("/api/v1/spatial/vision", scan, claim["token"].string_value());
  ASSERT_EQ(status, 200) << base::ToJson(vision).value_or("");
  EXPECT_EQ(vision["maxTokens"].Int64(), 2000);
  EXPECT_TRUE(vision["system"].string_value().starts_with("You get a LiDAR scan"));
  EXPECT_EQ(vision["model"].string_value(), "m1");
  EXPECT_TRUE(vision["local"].bool_value());
  EXPECT_NE(vision["text"].string_value().find(R"("photos_taken_at":[{"x":1,"z":1,"heading":0}])"),
            std::string::npos);
  // Supplementary photos of a room with no spatial model name no known objects.
  auto [more, extra] = post("/api/v1/spatial/vision", R"({"room":"bed","supplement":true})", claim["token"].string_value());
  ASSERT_EQ(more, 200);
  EXPECT_EQ(extra["maxTokens"].Int64(), 1500);
  EXPECT_NE(extra["text"].string_value().find("ADDITIONAL photos"), std::string::npos);
  EXPECT_NE(extra["text"].string_value().find(": []\n"), std::string::npos) << extra["text"].string_value();
}

}  // namespace
}  // namespace tarvel
