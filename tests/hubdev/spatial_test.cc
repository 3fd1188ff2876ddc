// The spatial home model on hubdev: the floor plan and the model derived from it, the
// replacement with its revision check and the detections, the meshes and the twin
// archive, driven with curl and checked against the files of the data directory.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS".
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& type = "application/json") {
  // The header and body options are built only for a non-empty body, so a GET or DELETE sends
  // neither. Every piece goes through shellQuote, so JSON with quotes and spaces reaches curl
  // unchanged.
  std::string data = body.empty() ? "" : " -H " + shellQuote("Content-Type: " + type) + " --data-binary " + shellQuote(body);
  // The -w option appends a space and the HTTP status after the body. Replies therefore read like
  // "{...}\n 200", and checks strip the last four characters to get the body back.
  return hub.Curl("-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path));
}

// The body comes from a file through curl's @ syntax instead of the command line. The 70 KiB plan
// below is sent this way.
std::string sendFile(Hubdev& hub, const std::string& method, const std::string& path, const std::string& file) {
  return hub.Curl("-X " + method + " -w ' %{http_code}' -H 'Content-Type: application/json' --data-binary @" +
                  shellQuote(file) + " " + shellQuote(hub.url + path));
}

// Builds the exact reply the server gives for an error: the JSON error object, the newline that
// ends the body, then the " STATUS" that send appends. For example, err("conflict", m, 409) ends
// in "}}\n 409".
std::string err(const std::string& code, const std::string& message, int status) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})" "\n " + std::to_string(status);
}

// Two rooms sharing the edge x = 4 (cells of 0.5 m): "hall" drawn by hand, "den" a
// draft; a door, a sofa, and a light on the shared edge.
const char kPlan[] = R"({"cols":20,"rows":10,"rooms":[
  {"id":"hall","x":0,"y":0,"w":4,"h":4,"source":"hand","doors":[{"x1":4,"y1":1,"x2":4,"y2":2}],
   "items":[{"kind":"sofa","label":"Sofa","x":1,"y":1,"w":2,"h":1}]},
  {"id":"den","x":4,"y":0,"w":4,"h":4,"source":"draft"}],
  "devices":[{"id":"light.den","x":4,"y":2}]})";

// Each test builds its own Hub. Scratch files are written to hub.data + "/../", beside the data
// directory rather than inside it, so they never show up as served data.
struct Hub {
  Hub() : hub({"--data", "DATA"}) {}
  // An unreadable file reads as "(none)". A missing file then fails the comparison instead of
  // aborting the read.
  std::string file(const std::string& name) { return base::ReadFile(hub.data + "/" + name).value_or("(none)"); }
  // The model as GET answers it, changed by python code working on m, as JSON.
  std::string model(const std::string& change) {
    // Fetches the spatial document, binds its model to m, runs the given Python lines on it, and
    // prints the result as one JSON line. An empty change sends the model back unchanged.
    std::string out = pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/spatial")),
                              "m = d['model']\n" + change + "\nprint(json.dumps(m))");
    // Keeps only the first line, the printed JSON, and drops anything pyCheck writes after it.
    return out.substr(0, out.find('\n'));
  }
  // Whether the file at the path is the body GET answers for it.
  bool sameAsServed(const std::string& path, const std::string& file) {
    const std::string got = hub.data + "/../got";
    // The body goes to a file with -o so that binary content is compared byte for byte.
    hub.Curl("-o " + shellQuote(got) + " " + shellQuote(hub.url + path));
    // cmp prints nothing and fails on any difference, so "same" is echoed only when the two files
    // are identical.
    return output("cmp " + shellQuote(got) + " " + shellQuote(file) + " && echo same") == "same\n";
  }
  Hubdev hub;
};


TEST(HubdevSpatial, FloorPlanAndTheDerivedModel) {
  Hub h;
  ASSERT_TRUE(h.hub.Serving());
  Hubdev& hub = h.hub;
  // With no plan stored, no model exists yet. The category list comes back sorted.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/spatial")),
                    "assert d['model'] is None, d\n"
                    "assert len(d['categories']) == 59 and d['categories'] == sorted(d['categories']), d"),
            "ok\n");
  // Before any PUT, the plan reads as null.
  EXPECT_EQ(send(hub, "GET", "/api/v1/floorplan"), "{\"plan\":null}\n 200");

  // The grid's rules.
  const std::string badPlan = err("bad_plan", "the plan does not fit its grid", 400);
  EXPECT_EQ(send(hub, "PUT", "/api/v1/floorplan", R"({"cols":3,"rows":10})"), badPlan);
  // Room a starts at x = 10 on a 20-column grid. A width of 10.02 overshoots by 0.02 cells and is
  // refused, while 10.005 overshoots by 0.005 and is accepted. The fit check therefore tolerates
  // an overshoot somewhere between those two amounts.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/floorplan",
                 R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":10,"y":0,"w":10.02,"h":2}]})"),
            badPlan);
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/floorplan",
                   R"({"cols":20,"rows":10,"rooms":[{"id":"a","x":10,"y":0,"w":10.005,"h":2}]})")
                  .ends_with(" 200"));
  // The room id alone is 70 × 1024 bytes. It is written to a file because it is sent with
  // sendFile.
  const std::string big = R"({"cols":20,"rows":10,"rooms":[{"id":")" + std::string(70 * 1024, 'a') + R"("}]})";
  base::Status wrote = base::WriteFileAtomic(hub.data + "/../big.json", big);
  ASSERT_TRUE(wrote.ok());
  // Only the tail of the reply is fixed here. The next request shows that the code is bad_request,
  // not bad_plan: the oversized body is refused before any plan rule runs.
  EXPECT_TRUE(sendFile(hub, "PUT", "/api/v1/floorplan", hub.data + "/../big.json").ends_with("\"}}\n 400"));
  EXPECT_NE(sendFile(hub, "PUT", "/api/v1/floorplan", hub.data + "/../big.json").find("bad_request"),
            std::string::npos);

  // The plan is stored as decoded and read back as stored.
  std::string put = send(hub, "PUT", "/api/v1/floorplan", kPlan);
  // A successful PUT answers {"plan": ...} whose contents are exactly the bytes now in
  // floorplan.json.
  ASSERT_TRUE(put.ends_with(" 200")) << put;
  EXPECT_EQ(put.substr(0, put.size() - 4), "{\"plan\":" + h.file("floorplan.json") + "}\n");
  // A GET afterwards answers the same bytes the PUT did.
  EXPECT_EQ(send(hub, "GET", "/api/v1/floorplan"), put);

  // Two reads derive the same rooms with new ids.
  std::string first = hub.Curl(shellQuote(hub.url + "/api/v1/spatial"));
  // Two separate reads of the same plan are compared below.
  std::string second = hub.Curl(shellQuote(hub.url + "/api/v1/spatial"));
  // The checks on each derived model, traced from kPlan. Hall, drawn by hand, becomes a manual,
  // confirmed room with confidence 1; den, a draft, gets confidence 0.2. Den spans cells x 4..8
  // and y 0..4 at 0.5 m per cell, which gives the outline 2..4 m by 0..2 m. The light at (4, 2)
  // sits on the shared edge and is placed in den.
  const std::string checks =
      "m = d['model']\n"
      "assert 'revision' not in m, m\n"
      "hall, den = m['rooms']\n"
      "assert hall['id'] == 'hall' and hall['source'] == 'manual' and hall['confirmed'] and hall['confidence'] == 1, hall\n"
      "assert den['source'] == 'draft' and not den['confirmed'] and den['confidence'] == 0.2, den\n"
      "assert den['outline'] == [[2, 0], [4, 0], [4, 2], [2, 2]], den\n"
      "assert [o['kind'] for o in m['openings']] == ['door'] and m['openings'][0]['id'].startswith('op_')\n"
      "sofa, light = m['objects']\n"
      "assert sofa['category'] == 'sofa' and sofa['roomId'] == 'hall', sofa\n"
      "assert light['deviceId'] == 'light.den' and light['roomId'] == 'den', light\n"
      "assert all(len(o['id']) == 16 and o['id'].startswith('obj_') for o in m['objects'])\n";
  EXPECT_EQ(pyCheck(first, checks), "ok\n");
  EXPECT_EQ(pyCheck(second, checks), "ok\n");
  // Both replies are joined into one JSON list. Room ids and outlines stay the same from read to
  // read, but each read gives objects and openings fresh ids.
  EXPECT_EQ(pyCheck("[" + first + "," + second + "]",
                    "a, b = d[0]['model'], d[1]['model']\n"
                    "assert a['rooms'] == b['rooms'] or all(x['outline'] == y['outline'] and x['id'] == y['id'] "
                    "for x, y in zip(a['rooms'], b['rooms']))\n"
                    "assert a['objects'][0]['id'] != b['objects'][0]['id'], (a['objects'], b['objects'])\n"
                    "assert a['openings'][0]['id'] != b['openings'][0]['id']"),
            "ok\n");
  // Reading a derived model must not write spatial.json.
  EXPECT_FALSE(base::Exists(hub.data + "/spatial.json")) << "a derived model is not stored";
}

TEST(HubdevSpatial, ReplacingAndDetecting) {
  Hub h;
  ASSERT_TRUE(h.hub.Serving());
  Hubdev& hub = h.hub;
  // A plan is stored first so that GET derives a model to start from.
  ASSERT_TRUE(send(hub, "PUT", "/api/v1/floorplan", kPlan).ends_with(" 200"));

  // A model loaded at revision 0 (derived), saved with source "photo" and an alignment out of range.
  std::string loaded = h.model("m['source'] = 'photo'\nm['alignment'] = {'angle': 600, 'pivot': [0, 0]}");
  std::string saved = send(hub, "PUT", "/api/v1/spatial", loaded);
  ASSERT_TRUE(saved.ends_with(" 200")) << saved;
  // The saved model is at revision 1, with source and alignment dropped rather than refused.
  EXPECT_EQ(pyCheck(saved.substr(0, saved.size() - 4),
                    "m = d['model']\nassert m['revision'] == 1 and 'source' not in m and 'alignment' not in m, m"),
            "ok\n");
  // The stored file holds the new revision and does not keep the baseRevision the request carried.
  EXPECT_EQ(pyCheck(h.file("spatial.json"), "assert d['revision'] == 1 and 'baseRevision' not in d, d"), "ok\n");
  // The live status reports the same spatial revision.
  EXPECT_EQ(pyCheck(hub.Curl(shellQuote(hub.url + "/api/v1/live/status")), "assert d['revisions']['spatial'] == 1, d"),
            "ok\n");

  // baseRevision 1 matches the stored revision, so the save is accepted and raises it to 2.
  std::string at1 = h.model("m['baseRevision'] = 1");
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/spatial", at1).ends_with(" 200"));
  EXPECT_EQ(pyCheck(h.file("spatial.json"), "assert d['revision'] == 2, d"), "ok\n");
  // This snapshot lets later checks show that refused requests leave the file untouched.
  const std::string stored = h.file("spatial.json");
  // The same request again still claims base 1, but the store is now at 2, so it is refused with
  // 409.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial", at1), err("conflict", "the plan changed since it was loaded", 409));

  // Models that break a rule, and world edits.
  const std::string badModel = err("bad_model", "the spatial model is not valid", 400);
  // Each change breaks one rule and is applied to a freshly loaded model, so no two faults are
  // tested together. Every one gets the same bad_model reply.
  const char* broken[] = {
      "m['rooms'][0]['outline'] = m['rooms'][0]['outline'][:2]",
      "m['objects'].append(dict(m['objects'][0]))",
      "m['objects'][0]['dimensions'] = {'x': 31, 'y': 1, 'z': 1}",
      "m['objects'][0]['attributes'] = {str(i): 'v' for i in range(25)}",
      "m['objects'][0]['geometry'] = {'representation': 'reconstructed', 'lods': [{'level': 0, 'triangles': 1, 'meshId': 'a_b'}]}",
      "m['walls'] = [{'id': 'w', 'start': [0, 0], 'end': [1, 0], 'height': 2, 'thickness': 2.5}]",
      "m['baseRevision'] = 2**62 + 1",
      "m['worldEdits'] = [{'id': 'e', 'op': 'explode', 'ids': ['a']}]",
  };
  for (const char* change : broken) EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial", h.model(change)), badModel) << change;
  // A valid model sent as text/plain is refused in the same way.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial", h.model(""), "text/plain"), badModel);
  // 101 pending world edits get their own message.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial",
                 h.model("m['worldEdits'] = [{'id': str(i), 'op': 'merge', 'ids': ['a']} for i in range(101)]")),
            err("bad_model", "too many pending edits", 400));

  // Detections.
  const std::string badDetection = err("bad_detection", "send one room's detection", 400);
  // A detection with an empty roomId is refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/spatial/detections", R"({"roomId":"","width":3,"length":3})"), badDetection);
  // 501 objects for one room are refused with the same message.
  std::string many = R"({"roomId":"den","objects":[)";
  for (int i = 0; i < 501; i++) many += std::string(i ? "," : "") + R"({"category":"chair"})";
  EXPECT_EQ(send(hub, "POST", "/api/v1/spatial/detections", many + "]}"), badDetection);
  // After the refusals, spatial.json still holds the revision-2 snapshot.
  EXPECT_EQ(h.file("spatial.json"), stored) << "nothing refused is written";

  // The detection names a room the model lacks. It is added as a new room with the source "lidar"
  // even though the request says "manual", its outline starts at [4, 0], and the revision goes
  // from 2 to 3.
  std::string merged = send(hub, "POST", "/api/v1/spatial/detections",
                            R"({"roomId":"attic","source":"manual","width":3,"length":2,"objects":[
                              {"category":"chair","position":{"x":1,"y":0,"z":1},"dimensions":{"x":1,"y":1,"z":1}}]})");
  ASSERT_TRUE(merged.ends_with(" 200")) << merged;
  EXPECT_EQ(pyCheck(merged.substr(0, merged.size() - 4),
                    "assert (d['added'], d['keptYours'], d['updated']) == (1, 0, 0), d\n"
                    "m = d['model']\nassert m['revision'] == 3, m['revision']\n"
                    "attic = m['rooms'][-1]\n"
                    "assert attic['id'] == 'attic' and attic['source'] == 'lidar' and attic['outline'][0] == [4, 0], attic"),
            "ok\n");

  // A hand-edited room without an outline cannot take a detection.
  const std::string damaged = pyCheck(h.file("spatial.json"), "d['rooms'][0]['outline'] = []\nprint(json.dumps(d))");
  // The altered document is written straight into the data directory, bypassing the API.
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/spatial.json", damaged.substr(0, damaged.find('\n'))).ok());
  const std::string before = h.file("spatial.json");
  // A detection for the room whose outline was emptied fails with 500, and the file stays byte for
  // byte as it was.
  EXPECT_EQ(send(hub, "POST", "/api/v1/spatial/detections", R"({"roomId":"hall","width":3,"length":3})"),
            err("internal", "internal error", 500));
  EXPECT_EQ(h.file("spatial.json"), before);

  // A stored revision that could not be raised any further.
  const std::string high = pyCheck(before, "d['rooms'][0]['outline'] = [[0, 0], [1, 0], [1, 1]]\n"
                                           "d['revision'] = 2**62 + 1\nprint(json.dumps(d))");
  // The stored revision is set to 2**62 + 1, and hall gets a three-point outline so that only the
  // revision is at fault.
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/spatial.json", high.substr(0, high.find('\n'))).ok());
  // A PUT without a revision is refused once the stored revision is that high.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial", h.model("del m['revision']")), badModel);
}

TEST(HubdevSpatial, MeshesAndTheTwinArchive) {
  Hub h;
  ASSERT_TRUE(h.hub.Serving());
  Hubdev& hub = h.hub;
  const std::string mesh =
      R"({"v":1,"positions":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"parts":[{"material":0,"start":0,"count":3}],)"
      R"("materials":[{"name":"wood","kind":"pbr","color":"#AA0000","roughness":0.5,"metalness":0,"opacity":1}]})";
  // Nine position numbers make 3 vertices, and three indices make 1 triangle.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial/meshes/A", mesh), R"({"id":"A","vertices":3,"triangles":1})" "\n 200");
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/spatial/meshes/B", mesh).ends_with(" 200"));
  const std::string meshFile = hub.data + "/spatial-meshes/A.json";
  // The served mesh is the stored file byte for byte.
  EXPECT_TRUE(h.sameAsServed("/api/v1/spatial/meshes/A", meshFile));
  // -D - prints the response headers and -o /dev/null discards the body, so only the headers are
  // searched.
  EXPECT_NE(hub.Curl("-D - -o /dev/null " + shellQuote(hub.url + "/api/v1/spatial/meshes/A"))
                .find("Cache-Control: private, max-age=300"),
            std::string::npos);
  // The colour sent as "#AA0000" is stored in lowercase.
  EXPECT_NE(h.file("spatial-meshes/A.json").find("#aa0000"), std::string::npos);
  // The id list comes back sorted.
  EXPECT_EQ(send(hub, "GET", "/api/v1/spatial/meshes"), R"({"ids":["A","B"]})" "\n 200");

  const std::string badMesh = err("bad_mesh", "the mesh is not valid", 400);
  // "a_b" is refused as an id (bad_id) before the mesh itself is checked.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial/meshes/a_b", mesh), err("bad_id", "not a mesh id", 400));
  // Three bad variants of the one mesh: an index 3 when only vertices 0 to 2 exist, a coordinate
  // of 30001, and a colour given as a name. Each replaces only the first match of the text.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"[0,1,2]", "[0,1,3]"}, {"[0,0,0,1,0,0", "[0,0,0,30001,0,0"}, {"#AA0000", "red"}})
    EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial/meshes/C", std::string(mesh).replace(mesh.find(from), from.size(), to)),
              badMesh)
        << to;
  // A mesh with no parts and no materials is refused.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/spatial/meshes/C",
                 R"({"v":1,"positions":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"parts":[],"materials":[]})"),
            badMesh);

  // A twin model naming only A prunes B.
  const std::string twin =
      R"({"version":1,"source":"twin","rooms":[],"openings":[],"objects":[{"id":"o","category":"chair",)"
      R"("position":{"x":0,"y":0,"z":0},"dimensions":{"x":1,"y":1,"z":1},)"
      R"("geometry":{"representation":"reconstructed","lods":[{"level":0,"triangles":1,"meshId":"A"}]}}]})";
  // This save has no baseRevision. After it, only mesh A is listed, because B is named by no
  // object.
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/spatial", twin).ends_with(" 200"));
  EXPECT_EQ(send(hub, "GET", "/api/v1/spatial/meshes"), R"({"ids":["A"]})" "\n 200");

  // The archive.
  const std::string photo = hub.data + "/../photo.jpg";
  // 100000 random bytes serve as the photo for the archive.
  ASSERT_EQ(output("head -c 100000 /dev/urandom > " + shellQuote(photo) + " && echo ok"), "ok\n");
  // Unlike send, putFile sets no Content-Type and takes the raw bytes from the file.
  auto putFile = [&](const std::string& path, const std::string& file) {
    return hub.Curl("-X PUT -w ' %{http_code}' --data-binary @" + shellQuote(file) + " " + shellQuote(hub.url + path));
  };
  // The reply reports the kind, the name and the stored size.
  EXPECT_EQ(putFile("/api/v1/twin/archive/photos/p1.jpg", photo), R"({"kind":"photos","name":"p1.jpg","bytes":100000})" "\n 200");
  EXPECT_TRUE(putFile("/api/v1/twin/archive/plans/a.pdf", photo).ends_with(" 200"));
  EXPECT_TRUE(h.sameAsServed("/api/v1/twin/archive/photos/p1.jpg", photo));
  struct stat st {};
  // The archived file must exist on disk with owner-only permissions (0600).
  ASSERT_EQ(::stat((hub.data + "/twin-archive/photos/p1.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Files are listed by kind and then name, with their summed size: 2 × 100000 = 200000 bytes.
  EXPECT_EQ(send(hub, "GET", "/api/v1/twin/archive"),
            R"({"files":[{"kind":"photos","name":"p1.jpg","bytes":100000},{"kind":"plans","name":"a.pdf","bytes":100000}],)"
            R"("bytes":200000})" "\n 200");

  const std::string badName = err("bad_name", "not an archive file name", 400);
  // A dot-file name, an unknown kind, and an encoded ".." segment are all refused as names.
  for (const char* path : {"photos/.x", "videos/a.mp4", "%2e%2e/a"})
    EXPECT_EQ(putFile(std::string("/api/v1/twin/archive/") + path, photo), badName) << path;
  const std::string badFile = err("bad_file", "the file is empty or too large", 400);
  const std::string large = hub.data + "/../large.jpg";
  // truncate makes a 17 MiB file without writing data, which is enough to hit the size limit.
  ASSERT_EQ(output("truncate -s 17M " + shellQuote(large) + " && echo ok"), "ok\n");
  EXPECT_EQ(putFile("/api/v1/twin/archive/photos/big.jpg", large), badFile);
  EXPECT_EQ(hub.Curl("-X PUT -w ' %{http_code}' --data-binary '' " + shellQuote(hub.url + "/api/v1/twin/archive/photos/e.jpg")),
            badFile);
  // Deleting a file that does not exist still answers deleted: true.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/twin/archive/photos/missing.jpg"), "{\"deleted\":true}\n 200");

  // A sparse file fills the archive to 4 GiB less 5 MiB; a 10 MiB photo, new or replacing
  // a file of that size, no longer fits.
  const std::string ten = hub.data + "/../ten.jpg";
  ASSERT_EQ(output("head -c 10485760 /dev/urandom > " + shellQuote(ten) + " && echo ok"), "ok\n");
  ASSERT_TRUE(putFile("/api/v1/twin/archive/photos/ten.jpg", ten).ends_with(" 200"));
  // These are the bytes already archived: the two 100000-byte files plus the 10 MiB photo.
  const std::uint64_t used = 200000 + 10485760;
  // 4294967296 − 5242880 − 10685760 = 4279038656 bytes, so the archive holds exactly 4 GiB less 5
  // MiB once the fill file exists.
  const std::uint64_t fill = (4ull << 30) - (5ull << 20) - used;
  // The sparse file is created directly in the archive directory, and the test expects hubdev to
  // count it by its size.
  ASSERT_EQ(output("truncate -s " + std::to_string(fill) + " " + shellQuote(hub.data + "/twin-archive/plans/fill") +
                   " && echo ok"),
            "ok\n");
  // Replacing ten.jpg with a file of the same size is refused too. 4 GiB − 5 MiB + 10 MiB is over
  // 4 GiB, so the check adds the incoming bytes without subtracting those of the file being
  // replaced.
  EXPECT_EQ(putFile("/api/v1/twin/archive/photos/ten.jpg", ten), err("archive_full", "the twin archive is full", 507));
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/twin/archive/photos/p1.jpg"), "{\"deleted\":true}\n 200");
  // A successful delete removes the file from disk.
  EXPECT_FALSE(base::Exists(hub.data + "/twin-archive/photos/p1.jpg"));
}

}  // namespace
}  // namespace tarvel
