// World overlays on hubdev: python fixture plugins publish overlays through the Plugin
// API and an outside client lists them at GET /api/v1/world/overlays while their
// plugins run.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kPainter[] = "demo.fixture.ov";     // publishes ten overlays
constexpr const char kSecond[] = "demo.fixture.ov-b";    // its id sorts the lists apart
constexpr const char kUnpermitted[] = "demo.fixture.ovx";  // lacks world.overlay.publish

std::string publish(const std::string& overlays) {
  return pyCall(R"({"op":"world.overlay.publish","args":{"overlays":)" + overlays + "}}");
}

std::string send(Hubdev& hub, const std::string& method, const std::string& path) {
  return hub.Curl("-X " + method + " -w ' %{http_code}' " + shellQuote(hub.url + path));
}

TEST(HubdevOverlays, RunningPluginsPaintTheFloorPlan) {
  PyPacker packer;
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  packer.Enroll(hub);
  const std::string overlayPermission = R"(["world.overlay.publish"])";
  for (const std::string id : {kPainter, kSecond})
    ASSERT_TRUE(hub.InstallPackage(packer.Pack(id, pyManifest(id, overlayPermission))).ends_with(" 200"));
  ASSERT_TRUE(hub.InstallPackage(packer.Pack(kUnpermitted, pyManifest(kUnpermitted, R"(["device.read"])")))
                  .ends_with(" 200"));
  PySteps painter(hub.data + "/plugins/work/" + kPainter), second(hub.data + "/plugins/work/" + kSecond);
  PySteps unpermitted(hub.data + "/plugins/work/" + kUnpermitted);

  // Ten overlays, the last two only checked; one marks a room the home does not have, a
  // level that is none of the five and a label by language without Chinese.
  std::string ten = R"([{"id":"o0","title":{"en":"Warmth","zh":"温度"},"rooms":{)"
                    R"("living":{"level":"critical","label":{"en":"warm","zh":""}},)"
                    R"("kitchen2":{"level":"bad","label":"gone"},)"
                    R"("bedroom":{"level":"warn","label":"dry"}}})";
  for (int i = 1; i < 10; i++)
    ten += R"(,{"id":"o)" + std::to_string(i) + R"(","title":{"en":"Overlay )" + std::to_string(i) + R"("}})";
  ten += "]";
  base::Json got = painter.Run("[" + publish(ten) + "]");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pyAnswer(got[0]), R"(200 {"result":{"ok":true,"overlays":8}})");
  got = second.Run("[" + publish(R"([{"id":"zone","title":{"en":"Zone"},"rooms":{"entrance":{"level":"ok"}}}])") + "]");
  EXPECT_EQ(pyAnswer(got[0]), R"(200 {"result":{"ok":true,"overlays":1}})");

  const std::string listed = send(hub, "GET", "/api/v1/world/overlays");
  EXPECT_EQ(pyCheck(listed.substr(0, listed.rfind(' ')), R"PY(
import datetime
o = d["overlays"]
got = [(x["plugin"], x["id"]) for x in o]
# By plugin id followed directly by overlay id: "demo.fixture.ov-bzone" before "demo.fixture.ovo0".
want = [("demo.fixture.ov-b", "zone")] + [("demo.fixture.ov", "o%d" % i) for i in range(8)]
assert got == want, got
first = o[1]
assert first["title"] == {"zh": "温度", "en": "Warmth"}, first["title"]
assert first["rooms"] == {"bedroom": {"level": "warn", "label": "dry"}, "living": {"level": "info", "label": "warm"}}, first["rooms"]
assert first["at"].endswith("Z"), first["at"]
at = datetime.datetime.fromisoformat(first["at"].replace("Z", "+00:00"))
assert abs((datetime.datetime.now(datetime.timezone.utc) - at).total_seconds()) < 600, at
assert o[2]["rooms"] == {}, o[2]
)PY"),
            "ok\n");
  EXPECT_TRUE(listed.ends_with(" 200")) << listed;

  // A refused publish leaves the plugin's overlays as they were; a plugin without the
  // permission is refused by the gateway.
  got = painter.Run("[" + publish(R"([{"id":"fine","title":{"en":"Fine"}},{"id":"x","title":{"zh":"无英文"}}])") + "]");
  EXPECT_EQ(pyAnswer(got[0]),
            R"(400 {"error":{"code":"bad_request","message":"each overlay needs an id and title.en"}})");
  got = unpermitted.Run("[" + publish(R"([{"id":"a","title":{"en":"A"}}])") + "]");
  EXPECT_EQ(pyAnswer(got[0]),
            R"(403 {"error":{"code":"not_permitted","message":"world.overlay.publish needs the world.overlay.publish permission"}})");
  EXPECT_EQ(hub.GetJSON("/api/v1/world/overlays")["overlays"].size(), 9u);

  // A publish without overlays removes the plugin's; a stopped plugin's are not listed
  // and come back when it runs again, without a new publish.
  got = second.Run("[" + pyCall(R"({"op":"world.overlay.publish","args":{}})") + "]");
  EXPECT_EQ(pyAnswer(got[0]), R"(200 {"result":{"ok":true,"overlays":0}})");
  EXPECT_EQ(hub.GetJSON("/api/v1/world/overlays")["overlays"].size(), 8u);
  EXPECT_TRUE(hub.Post(std::string("/api/v1/store/installed/") + kPainter + "/stop", "{}").ends_with(" 200"));
  EXPECT_EQ(send(hub, "GET", "/api/v1/world/overlays"), "{\"overlays\":[]}\n 200");
  painter.Forget();
  EXPECT_TRUE(hub.Post(std::string("/api/v1/store/installed/") + kPainter + "/start", "{}").ends_with(" 200"));
  const base::Json back = hub.GetJSON("/api/v1/world/overlays")["overlays"];
  ASSERT_EQ(back.size(), 8u);
  EXPECT_EQ(back[0]["id"].string_value(), "o0");
  EXPECT_EQ(back[0]["rooms"]["living"]["label"].string_value(), "warm");

  // Any signed-in caller reads them: a member beside the administrator, and a read
  // token; nobody else.
  const std::string all = hub.Curl(shellQuote(hub.url + "/api/v1/world/overlays"));
  EXPECT_NE(all.find(R"("id":"o7")"), std::string::npos) << all;
  EXPECT_NE(hub.Curl(R"(-X POST -H 'Content-Type: application/json' -d '{"name":"reader","password":"reader-pass"}' )" +
                     shellQuote(hub.url + "/api/v1/members"))
                .find(R"("name":"reader")"),
            std::string::npos);
  const std::string jar = shellQuote(hub.data + "/../reader-jar");
  output("curl -s -c " + jar + R"( -X POST -H 'Content-Type: application/json' -d '{"username":"reader","password":"reader-pass"}' )" +
         shellQuote(hub.url + "/api/v1/auth/login"));
  EXPECT_EQ(output("curl -s -b " + jar + " " + shellQuote(hub.url + "/api/v1/world/overlays")), all);
  const base::Json token = *base::ParseJson(hub.Curl(R"(-X POST -H 'Content-Type: application/json' -d '{"name":"map","scope":"read"}' )" +
                                                      shellQuote(hub.url + "/api/v1/developer/tokens")));
  ASSERT_FALSE(token["token"].string_value().empty()) << *base::ToJson(token);
  EXPECT_EQ(output("curl -s -H " + shellQuote("Authorization: Bearer " + token["token"].string_value()) + " " +
                   shellQuote(hub.url + "/api/v1/world/overlays")),
            all);
  EXPECT_EQ(output("curl -s -w ' %{http_code}' " + shellQuote(hub.url + "/api/v1/world/overlays")),
            R"({"error":{"code":"unauthenticated","message":"sign in first"}})" "\n 401");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
