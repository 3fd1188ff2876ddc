// Zones, sensor coverage and the relation graph on hubdev over HTTP: furniture of the
// live world gives zones, the owner draws, hides and covers them, zone occupancy follows
// the covering sensor, zones.json and relations.json keep the owner's part across a
// restart, the routes refuse what is not a zone, a coverage or a relation, and a plugin
// reads the room adjacency of the graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Holds a reply: status stays 0, and body stays a default Json, when curl's output has no line
// feed to split off the status code.
struct Answer {
  int status = 0;
  base::Json body;
  std::string text;
};

// One request with the administrator's cookies; body "" sends none. The answer's text is
// the reply body without its final line feed.
Answer Call(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& contentType = "application/json") {
  // The -w option puts a line feed and the HTTP status after the body, so the last line of the
  // output is always the code. For example, a reply of {"deleted":true} plus its own line feed
  // comes out as {"deleted":true}, a line feed, a line feed and 200.
  std::string args = "-X " + method + " -w '\\n%{http_code}' ";
  // GET and DELETE pass no body, so they send neither a Content-Type nor data. The contentType
  // argument lets tests send valid JSON as text/plain and see the route refuse it.
  if (!body.empty())
    args += "-H " + shellQuote("Content-Type: " + contentType) + " --data-binary " + shellQuote(body) + " ";
  std::string out = hub.Curl(args + shellQuote(hub.url + path));
  Answer a;
  // The rfind finds the line feed that -w wrote, so everything before it is the body.
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.text = out.substr(0, nl);
  // Replies end with a line feed after the JSON value.
  if (a.text.ends_with('\n')) a.text.pop_back();
  // atoi reads the digits after that last line feed, for example "404" becomes 404.
  a.status = std::atoi(out.c_str() + nl + 1);
  // A reply that is not JSON leaves body as it was, so errorOf then gives the status followed by
  // empty code and message fields.
  if (auto j = base::ParseJson(a.text); j.ok()) a.body = *j;
  return a;
}

// Joins status, error code and message into one string, for example "400 invalid_zone a polygon
// needs at least 3 points", so one comparison checks all three and a failure prints them together.
std::string errorOf(const Answer& a) {
  return std::to_string(a.status) + " " + a.body["error"]["code"].string_value() + " " +
         a.body["error"]["message"].string_value();
}

// Keeps the ids in reply order, because the tests compare whole ordered vectors.
std::vector<std::string> zoneIDs(const Answer& a) {
  std::vector<std::string> out;
  for (const base::Json& z : a.body["zones"].items()) out.push_back(z["id"].string_value());
  return out;
}

// "subject TYPE object" of every relation of the answer.
std::vector<std::string> edges(const Answer& a) {
  std::vector<std::string> out;
  for (const base::Json& r : a.body["relations"].items())
    out.push_back(r["subject"].string_value() + " " + r["type"].string_value() + " " + r["object"].string_value());
  return out;
}

// A hubdev "world" command that loads four pieces of furniture. Only the sofa and the bed turn
// into zones. The two chairs stand at z 1 and z 1.75, 0.75 m apart, which the NEAR relation later
// gives as its evidence.
const char kFurniture[] =
    R"(world [{"id":"sofa","roomId":"living","category":"Sofa","position":[2,0,3],"size":[2,0.8,1]},)"
    R"({"id":"bed","roomId":"bedroom","category":"bed","position":[3,0,4],"size":[2,0.5,1.6]},)"
    R"({"id":"chair1","roomId":"living","category":"chair","position":[5,0,1],"size":[0.5,0.9,0.5]},)"
    R"({"id":"chair2","roomId":"living","category":"chair","position":[5,0,1.75],"size":[0.5,0.9,0.5]}])";

// Every hub in this test uses the same data directory in a temporary folder. Each hub lives in its
// own block, so it is destroyed before the next one starts on the same files.
TEST(HubdevIntelZones, FurnitureZonesTheOwnersZonesAndCoverage) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-zones-");
  const std::string data = tmp.Join("data");
  {
    Hubdev hub({"--data", data});
    ASSERT_TRUE(hub.Serving());
    ASSERT_EQ(hub.Command(kFurniture), "ok");
    Answer zones = Call(hub, "GET", "/api/v1/intel/zones");
    ASSERT_EQ(zones.status, 200) << zones.text;
    ASSERT_EQ(zoneIDs(zones), (std::vector<std::string>{"bedroom.bed", "living.sofa"})) << zones.text;
    // The bed's polygon is its x/z footprint grown by 0.5 m on each side. The centre is (3, 4) and
    // the size is 2 by 1.6. That gives x from 2 to 4, which grows to 1.5 to 4.5, and z from 3.2 to
    // 4.8, which grows to 2.7 to 5.3.
    EXPECT_EQ(*base::ToJson(zones.body["zones"][0]),
              R"({"id":"bedroom.bed","roomId":"bedroom","kind":"bed","source":"entity_geometry","entityId":"bed",)"
              R"("polygon":[[1.5,2.7],[4.5,2.7],[4.5,5.3],[1.5,5.3]]})");

    // What is not a zone.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/zones/kitchen.", R"({"roomId":"kitchen"})")),
              "400 invalid_zone a zone id is its room id, a dot and a name");
    // The id's room part, hall, must match the body's roomId, kitchen, so this id is refused even
    // though it has a dot and a name.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/zones/hall.x", R"({"roomId":"kitchen"})")),
              "400 invalid_zone a zone id is its room id, a dot and a name");
    // A polygon with two points is refused.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/zones/living.nook",
                           R"({"roomId":"living","polygon":[[0,0],[1,1]]})")),
              "400 invalid_zone a polygon needs at least 3 points");
    // Valid JSON sent as text/plain is refused as a body that is not a zone.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/zones/living.nook", R"({"roomId":"living"})", "text/plain")),
              "400 bad_request body must be a zone");
    // Points with three coordinates make the body unreadable as a zone, because polygon points are
    // x/z pairs.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/zones/living.nook",
                           R"({"roomId":"living","polygon":[[0,0,0],[1,0,0],[1,1,0]]})")),
              "400 bad_request body must be a zone");

    // The path names the zone, whatever the body says; the source is always "manual".
    Answer put = Call(hub, "PUT", "/api/v1/intel/zones/living.reading",
                      R"({"id":"other.x","roomId":"living","name":"Reading","source":"entity_geometry",)"
                      R"("polygon":[[0,0],[1,0],[1,1]]})");
    ASSERT_EQ(put.status, 200) << put.text;
    // The body's id and source are both ignored. With no kind given, the stored kind is "custom".
    EXPECT_EQ(put.text, R"({"id":"living.reading","roomId":"living","kind":"custom","name":"Reading",)"
                        R"("source":"manual","polygon":[[0,0],[1,0],[1,1]]})");

    // Coverage naming a zone that does not exist stores nothing.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/coverage",
                           R"({"entity":"binary_sensor.living_presence","zones":["living.sofa","nope"]})")),
              "400 invalid_coverage unknown zone nope");
    // A coverage with no entity is refused.
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/coverage", R"({"zones":[]})")),
              "400 invalid_coverage entity is required");
    EXPECT_EQ(errorOf(Call(hub, "PUT", "/api/v1/intel/coverage", "[]")), "400 bad_request body must be a coverage");
    // Still empty: the earlier PUT named the valid living.sofa alongside "nope", and nothing was
    // kept.
    EXPECT_EQ(Call(hub, "GET", "/api/v1/intel/coverage").text, R"({"coverage":[]})");
    Answer cov = Call(hub, "PUT", "/api/v1/intel/coverage",
                      R"({"entity":"binary_sensor.living_presence","zones":["living.sofa"],"calibrated":true})");
    ASSERT_EQ(cov.status, 200) << cov.text;
    // The reply echoes the stored coverage, including the calibrated flag.
    EXPECT_EQ(cov.text, R"({"entity":"binary_sensor.living_presence","zones":["living.sofa"],"calibrated":true})");

    // The calibrated sensor sees someone on the sofa; nobody covers the bed.
    ASSERT_EQ(hub.Command("state binary_sensor.living_presence on"), "ok");
    // The live tick makes the hub process the sensor change. Occupancy is then polled for up to 10
    // seconds instead of read once.
    ASSERT_EQ(hub.Command("tick live"), "ok");
    Answer occ;
    ASSERT_TRUE(eventually([&] {
      occ = Call(hub, "GET", "/api/v1/intel/zones/occupancy");
      // The three zones come back sorted by id: bedroom.bed, living.reading, living.sofa. So index
      // 2 is the sofa.
      return occ.body["zones"].size() == 3 && occ.body["zones"][2]["state"].string_value() == "occupied";
    }, seconds(10))) << occ.text;
    // No sensor covers the bed, and either reason is accepted for it.
    EXPECT_EQ(occ.body["zones"][0]["reason"].string_value() == "room_empty" ||
                  occ.body["zones"][0]["reason"].string_value() == "no_sensor_covers_this_zone",
              true)
        << occ.text;
    EXPECT_EQ(occ.body["zones"][2]["zone"].string_value(), "living.sofa");
    EXPECT_EQ(occ.body["zones"][2]["reason"].string_value(), "calibrated_sensor_detects");
    // The occupied state names the covering sensor that decided it.
    EXPECT_EQ(*base::ToJson(occ.body["zones"][2]["sensors"]), R"(["binary_sensor.living_presence"])");

    // Hiding the sofa's zone; the knowledge and the snapshot count what is left.
    EXPECT_EQ(Call(hub, "DELETE", "/api/v1/intel/zones/living.sofa").text, R"({"deleted":true})");
    EXPECT_EQ(zoneIDs(Call(hub, "GET", "/api/v1/intel/zones")),
              (std::vector<std::string>{"bedroom.bed", "living.reading"}));
    // The knowledge count drops to 2 once the sofa's zone is hidden.
    EXPECT_EQ(Call(hub, "GET", "/api/v1/intel/knowledge").body["zones"].number_text(), "2");
    EXPECT_EQ(zoneIDs(Call(hub, "GET", "/api/v1/intel/snapshot")),
              (std::vector<std::string>{"bedroom.bed", "living.reading"}));
    // Quitting with exit code 0 ends this hub before its zones.json is read from outside below.
    EXPECT_EQ(hub.Command("quit"), "ok");
    EXPECT_EQ(hub.Wait().code, 0);
  }

  // The file, read by an outside parser: one space of indent, every table in key order.
  const std::string file = data + "/intel/zones.json";
  // Python checks the stored file from outside. It must start with a one-space indent and keep its
  // keys in this order. Only the drawn zone is in manual. The deleted furniture zone is kept as
  // hidden, not removed. The coverage still names living.sofa.
  std::string check = output(
      "/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1]).read(); d=json.loads(t); "
      "assert t.startswith(\"{\\n \\\"schemaVersion\\\": 1,\"), t; "
      "assert list(d) == [\"schemaVersion\",\"manual\",\"coverage\",\"hidden\"], list(d); "
      "assert list(d[\"manual\"]) == [\"living.reading\"]; assert d[\"hidden\"] == {\"living.sofa\": True}; "
      "assert d[\"coverage\"][\"binary_sensor.living_presence\"][\"zones\"] == [\"living.sofa\"]; print(\"ok\")' " +
      shellQuote(file) + " 2>&1");
  EXPECT_EQ(check, "ok\n") << base::ReadFile(file).value_or("(no file)");

  // The owner's part comes back after a restart; an unreadable file is set aside.
  {
    Hubdev hub({"--data", data});
    ASSERT_TRUE(hub.Serving());
    // The furniture is loaded again. The reading zone comes back from the file, and the sofa stays
    // hidden.
    ASSERT_EQ(hub.Command(kFurniture), "ok");
    EXPECT_EQ(zoneIDs(Call(hub, "GET", "/api/v1/intel/zones")),
              (std::vector<std::string>{"bedroom.bed", "living.reading"}));
    // The single stored coverage also survives the restart.
    EXPECT_EQ(Call(hub, "GET", "/api/v1/intel/coverage").body["coverage"].size(), 1u);
    EXPECT_EQ(hub.Command("quit"), "ok");
  }
  // Replaces the file with a schemaVersion the hub does not accept.
  ASSERT_TRUE(base::WriteFileDurable(file, R"({"schemaVersion":2,"manual":{}})").ok());
  {
    Hubdev hub({"--data", data});
    ASSERT_TRUE(hub.Serving());
    // No furniture is loaded and the file is not used, so no zones are listed.
    EXPECT_EQ(Call(hub, "GET", "/api/v1/intel/zones").text, R"({"zones":[]})");
    // A change is made before quitting, while the unreadable file sits in the directory.
    ASSERT_EQ(Call(hub, "DELETE", "/api/v1/intel/zones/living.sofa").status, 200);
    EXPECT_EQ(hub.Command("quit"), "ok");
  }
  // Exactly one copy named zones.json.damaged-… must exist, holding the rejected file's exact
  // bytes.
  int aside = 0;
  for (const base::DirEntry& e : *base::ReadDir(data + "/intel"))
    if (e.name.starts_with("zones.json.damaged-")) {
      aside++;
      EXPECT_EQ(base::ReadFile(data + "/intel/" + e.name).value_or(""), R"({"schemaVersion":2,"manual":{}})");
    }
  EXPECT_EQ(aside, 1);
}

TEST(HubdevIntelZones, TheRelationGraphAndTheOwnersRelations) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(hub.Command(kFurniture), "ok");

  // The query string filters by both type and subject. chair1's only NEAR neighbour is chair2.
  Answer near = Call(hub, "GET", "/api/v1/intel/relations?type=NEAR&subject=chair1");
  ASSERT_EQ(near.status, 200) << near.text;
  ASSERT_EQ(near.body["relations"].size(), 1u) << near.text;
  const base::Json& edge = near.body["relations"][0];
  EXPECT_EQ(edge["object"].string_value(), "chair2");
  // Strength 0.5 with the 0.75 m distance as evidence.
  EXPECT_EQ(edge["strength"].number_text(), "0.5");
  EXPECT_EQ(*base::ToJson(edge["evidence"]), R"(["0.75m"])");
  EXPECT_EQ(edge["source"].string_value(), "spatial_model");
  // problems is present as an array even when this test expects no owner relations yet.
  EXPECT_TRUE(near.body["problems"].is_array());

  // The presence sensor observes its room until the owner says which zone it covers.
  const std::string sensor = "/api/v1/intel/relations?type=OBSERVES&subject=binary_sensor.living_presence";
  // With no coverage set, the sensor's OBSERVES edge points at its room.
  EXPECT_EQ(edges(Call(hub, "GET", sensor)),
            (std::vector<std::string>{"binary_sensor.living_presence OBSERVES living"}));
  ASSERT_EQ(Call(hub, "PUT", "/api/v1/intel/coverage",
                 R"({"entity":"binary_sensor.living_presence","zones":["living.sofa"]})")
                .status,
            200);
  Answer observes = Call(hub, "GET", sensor);
  // Once coverage names the sofa, the single OBSERVES edge moves to that zone.
  EXPECT_EQ(edges(observes), (std::vector<std::string>{"binary_sensor.living_presence OBSERVES living.sofa"}));
  // The zone edge carries strength 0.6.
  EXPECT_EQ(observes.body["relations"][0]["strength"].number_text(), "0.6");
  // A zone is PART_OF its room.
  EXPECT_EQ(edges(Call(hub, "GET", "/api/v1/intel/relations?subject=living.sofa")),
            (std::vector<std::string>{"living.sofa PART_OF living"}));

  // What is not a relation.
  for (const char* body : {R"({"subject":"chair1","type":"inside","object":"study"})",
                           R"({"subject":"chair1","type":"NEAR","object":"chair1"})",
                           R"({"subject":" ","type":"NEAR","object":"chair1"})"})
    EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/relations", body)),
              "400 invalid_relation a relation needs a known type and two different ends")
        << body;
  // Valid-looking JSON sent as text/plain is refused as not a relation.
  EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/relations", R"({"subject":"a"})", "text/plain")),
            "400 bad_request body must be a relation");

  // The owner's "INSIDE" replaces the modelled room, and stays the only one.
  Answer added = Call(hub, "POST", "/api/v1/intel/relations",
                      R"({"subject":"chair1","type":"INSIDE","object":"study","source":"x","strength":0.2})");
  ASSERT_EQ(added.status, 200) << added.text;
  // The body's source "x" and strength 0.2 are ignored: owner relations are stored as source
  // "user" with strength 1 and an "at" time.
  EXPECT_EQ(added.body["source"].string_value(), "user");
  EXPECT_EQ(added.body["strength"].number_text(), "1");
  EXPECT_FALSE(added.body["at"].string_value().empty()) << added.text;
  // Only the owner's INSIDE edge is listed. The modelled "chair1 INSIDE living" is hidden while it
  // exists.
  EXPECT_EQ(edges(Call(hub, "GET", "/api/v1/intel/relations?subject=chair1&type=INSIDE")),
            (std::vector<std::string>{"chair1 INSIDE study"}));
  // A second owner INSIDE for the same subject is refused until the first is deleted.
  EXPECT_EQ(errorOf(Call(hub, "POST", "/api/v1/intel/relations",
                         R"({"subject":"chair1","type":"INSIDE","object":"kitchen"})")),
            "400 invalid_relation chair1 is already inside study (the owner said so); remove that first");

  // An owner relation whose subject went is a problem.
  ASSERT_EQ(Call(hub, "POST", "/api/v1/intel/relations", R"({"subject":"ghost","type":"NEAR","object":"chair1"})")
                .status,
            200);
  // The relation to a subject that does not exist is accepted with 200, then reported under
  // problems.
  EXPECT_EQ(*base::ToJson(Call(hub, "GET", "/api/v1/intel/relations").body["problems"]),
            R"(["owner relation ghost NEAR chair1: ghost no longer exists"])");
  std::string stored = base::ReadFile(hub.data + "/intel/relations.json").value_or("");
  base::Json doc = *base::ParseJson(stored);
  EXPECT_EQ(doc["schemaVersion"].number_text(), "1");
  // relations.json keeps owner relations under "user" in the order they were added.
  ASSERT_EQ(doc["user"].size(), 2u) << stored;
  EXPECT_EQ(doc["user"][0]["subject"].string_value(), "chair1");

  // Delete matches subject, type and object exactly.
  EXPECT_EQ(Call(hub, "DELETE", "/api/v1/intel/relations?subject=chair1&type=INSIDE&object=study").text,
            R"({"deleted":true})");
  // Deleting the same relation a second time answers 404.
  EXPECT_EQ(errorOf(Call(hub, "DELETE", "/api/v1/intel/relations?subject=chair1&type=INSIDE&object=study")),
            "404 not_found no such owner relation");
  // Modelled relations cannot be deleted: only owner relations are found.
  EXPECT_EQ(errorOf(Call(hub, "DELETE", "/api/v1/intel/relations?subject=chair1&type=INSIDE&object=living")),
            "404 not_found no such owner relation");
  // With the owner's INSIDE gone, the modelled room shows again.
  EXPECT_EQ(edges(Call(hub, "GET", "/api/v1/intel/relations?subject=chair1&type=INSIDE")),
            (std::vector<std::string>{"chair1 INSIDE living"}));
  EXPECT_EQ(hub.Command("quit"), "ok");
  EXPECT_EQ(hub.Wait().code, 0);
}

// Builds a manifest for the given id. The second parameter is not used. The plugin asks only for
// world.relation.read.
std::string mapManifest(const std::string& id, const std::string&) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Floor map"},
  "description": {"en": "A plugin the relation tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["world.relation.read"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["home_metadata"]}
})";
}

TEST(HubdevIntelZones, APluginReadsTheRoomAdjacencyOfTheGraph) {
  // The packer builds each plugin package from mapManifest.
  Packer packer(mapManifest);
  base::TempDir tmp = *base::TempDir::Make("hubdev-relations-");
  // The hall's door opens onto the living room.
  ASSERT_TRUE(base::WriteFileDurable(tmp.Join("data/spatial.json"),
                                     R"({"version":1,"rooms":[{"id":"hall","outline":[[0,0],[2,0],[2,2],[0,2]]},)"
                                     R"({"id":"living","outline":[[2,0],[5,0],[5,3],[2,3]]}],)"
                                     R"("openings":[{"id":"d1","roomId":"hall","kind":"door","start":[2,0.5],"end":[2,1.5]}]})")
                  .ok());
  APIHub h(packer, tmp.Join("data"));
  ASSERT_TRUE(h.ready());
  const std::string id = "demo.fixture.floor-map";
  ASSERT_TRUE(h.Install(packer.Pack(id)));
  // One relations.list call from the plugin. Adjacency is reported in both directions.
  base::Json got = h.Steps(id, "[" + call(R"({"op":"relations.list"})") + "]");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(answer(got[0]), R"(200 {"result":{"adjacent":[{"a":"hall","b":"living","source":"spatial_model"},)"
                            R"({"a":"living","b":"hall","source":"spatial_model"}]}})");
  // The same pair of edges is seen over HTTP.
  EXPECT_EQ(edges(Call(h.hub(), "GET", "/api/v1/intel/relations?type=ADJACENT_TO")),
            (std::vector<std::string>{"hall ADJACENT_TO living", "living ADJACENT_TO hall"}));
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

// With intel switched off, every zone, coverage and relation route answers 404 intel_off.
TEST(HubdevIntelZones, SwitchedOffTheRoutesAnswerIntelOff) {
  Hubdev hub({"--data", "DATA", "--intel-flags", "enabled=false"});
  ASSERT_TRUE(hub.Serving());
  const char* routes[][2] = {
      {"GET", "zones"},    {"GET", "zones/occupancy"}, {"PUT", "zones/living.x"}, {"DELETE", "zones/living.x"},
      {"GET", "coverage"}, {"PUT", "coverage"},        {"GET", "relations"},     {"POST", "relations"},
      {"DELETE", "relations"},
  };
  for (const auto& [method, path] : routes) {
    std::string m = method;
    // PUT and POST carry "{}" so they still send a body. The expected answer is intel_off whatever
    // the method.
    Answer a = Call(hub, m, std::string("/api/v1/intel/") + path, m == "PUT" || m == "POST" ? "{}" : "");
    EXPECT_EQ(errorOf(a), "404 intel_off Home intelligence is not enabled on this Tarvel OS") << m << " " << path;
  }
  // No zones.json is written while intel is off.
  EXPECT_FALSE(base::Exists(hub.data + "/intel/zones.json"));
}

}  // namespace
}  // namespace tarvel
