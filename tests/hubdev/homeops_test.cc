// The home and first-party operations of the Plugin API on hubdev, from real plugin
// processes: the python3 fixture of testdata/pyplugin packed by the built tool, once as
// com.tarvel.probe signed with a key that hubdev trusts for the official key id (so it
// runs as OFFICIAL) and once as a developer's plugin. The test hands a plugin its
// requests through todo/N.json in its working directory and reads what it got from
// done/N.json.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The probe is packed with the official packer and published as com.tarvel, so the hub is expected
// to list it in the OFFICIAL tier; it is also the only plugin here whose manifest asks for
// device.control.
constexpr const char kProbe[] = "com.tarvel.probe";
// The developer's plugin, packed with the enrolled dev-test key and without device.control; the
// tests use it to show that the fp.* operations answer 404 to it and that its timeline note is
// kept without an undo.
constexpr const char kBell[] = "demo.fixture.bell";

// The fixture's manifest; control adds device.control to its permissions.
std::string manifest(const std::string& id, const std::string& publisher, const std::string& name, bool control) {
  // The manifest is pasted together from raw strings with nothing escaped: id and publisher go
  // inside quotes, while name must already be a JSON value (a language-to-text object). For
  // example, control=true appends , "device.control" after center.write in the required list.
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": )" + name + R"(,
  "description": {"en": "A plugin the home operations' tests run."},
  "version": "1.0.0",
  "publisher": ")" + publisher + R"(",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": ["world.room.read", "device.read", "presence.read", "context.read",
                               "notification.push", "center.write")" + std::string(control ? R"(, "device.control")" : "") + R"(]},
  "dataDisclosure": {"runsLocally": true, "internet": "none",
                     "categories": ["home_metadata", "household_state", "presence"]}
})";
}

// The fixture signed with the official test key (for com.tarvel packages) and with a
// developer's key.
struct Packers {
  // Packs for the official key id; its public key file is what HomeOpsHub hands the hub through
  // --official-key.
  Packer official{nullptr, kOfficialKeyID};
  // Packs with a developer's key, whose publicKey is enrolled as dev-test before the bell is
  // installed.
  Packer dev;
};

// One call step, repeated n times.
std::string call(const std::string& body, int n = 1) {
  return R"({"body":)" + body + (n == 1 ? "" : R"(,"repeat":)" + std::to_string(n)) + "}";
}

// A hubdev that trusts the official test key, with the probe and the developer's bell
// installed and running.
class HomeOpsHub {
 public:
  // The hub is started with the official packer's public key; if it never serves, ready_ stays
  // false and none of the setup below runs.
  explicit HomeOpsHub(Packers& p) : hub_({"--data", "DATA", "--official-key", p.official.PublicKeyFile()}) {
    ready_ = hub_.Serving();
    if (!ready_) return;
    // One phone, and no quiet hours, so that every push goes out at once.
    EXPECT_TRUE(base::WriteFileDurable(hub_.data + "/family.json", R"({"phones":{"alice":"mobile_app_alice"}})").ok());
    EXPECT_TRUE(base::WriteFileDurable(hub_.data + "/notify.json", R"({"quiet":false})").ok());
    // The reply is compared as one string: the body, a space, then the HTTP status.
    EXPECT_EQ(hub_.Post("/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + p.dev.publicKey + R"("})"),
              "{\"enrolled\":\"dev-test\"}\n 200");
    // The probe is installed first, then the bell; each must report RUNNING, and ready_ stays true
    // only if every install reply ends in " 200".
    for (const auto& [id, pkg] :
         {std::pair{std::string(kProbe), p.official.PackManifest(kProbe, manifest(kProbe, "com.tarvel", R"({"en": "Probe", "zh": "探针"})", true))},
          std::pair{std::string(kBell), p.dev.PackManifest(kBell, manifest(kBell, "demo.fixture", R"({"en": "Door bell"})", false))}}) {
      const std::string got = hub_.InstallPackage(pkg);
      EXPECT_NE(got.find(R"("state":"RUNNING")"), std::string::npos) << id << ": " << got;
      ready_ = ready_ && got.ends_with(" 200");
    }
    // Only the official signature and the com.tarvel publisher set the probe apart from the bell,
    // so this checks that the hub trusted the --official-key file.
    EXPECT_EQ(hub_.Record(kProbe)["tier"].string_value(), "OFFICIAL");
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return hub_; }

  // Hands the plugin its next list of steps and waits for what it got.
  base::Json Steps(const std::string& id, const std::string& steps) {
    const std::string work = hub_.data + "/plugins/work/" + id;
    const std::string n = std::to_string(++steps_[id]);
    EXPECT_TRUE(base::WriteFileAtomic(work + "/todo/" + n + ".json", steps).ok());
    const std::string done = work + "/done/" + n + ".json";
    // A list can hold waits of up to 20 seconds plus dozens of calls, hence the long 90-second
    // limit.
    EXPECT_TRUE(eventually([&] { return base::Exists(done); }, std::chrono::seconds(90))) << steps;
    // A done file that is unreadable or not JSON gives an empty array, so the callers' size checks
    // fail instead of reading answers that are not there.
    auto parsed = base::ParseJson(base::ReadFile(done).value_or("[]"));
    return parsed.ok() ? *parsed : base::Json::Array();
  }
  // Sends a one-step list and returns its single answer.
  base::Json One(const std::string& id, const std::string& body) { return Steps(id, "[" + call(body) + "]")[0]; }
  // The hub's notifications and smart-center notes.
  base::Json Notices() {
    // The command answers "ok " and then JSON; anything of three characters or fewer parses as an
    // empty object.
    const std::string line = hub_.Command("notices");
    EXPECT_TRUE(line.starts_with("ok ")) << line;
    auto j = base::ParseJson(line.size() > 3 ? line.substr(3) : "{}");
    return j.ok() ? *j : base::Json();
  }

 private:
  Hubdev hub_;
  bool ready_ = false;
  std::map<std::string, int> steps_;
};

TEST(HubdevFirstPartyOps, SnapshotsAreCachedPerRevisionAndWaitsEndOnChange) {
  Packers packer;
  HomeOpsHub h(packer);
  ASSERT_TRUE(h.ready());

  // Seven answers in this order: two default snapshots, rooms+devices, include [3], two presence
  // snapshots, and rooms+garage.
  base::Json got = h.Steps(kProbe, "[" + call(R"({"op":"fp.snapshot"})", 2) + "," +
                                       call(R"({"op":"fp.snapshot","args":{"include":["rooms","devices"]}})") + "," +
                                       call(R"({"op":"fp.snapshot","args":{"include":[3]}})") + "," +
                                       call(R"({"op":"fp.snapshot","args":{"include":["presence"]}})", 2) + "," +
                                       call(R"({"op":"fp.snapshot","args":{"include":["rooms","garage"]}})") + "]");
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["status"].Int64(), 200) << answer(got[0]);
  // The revision has not moved between the first two calls, so even the at time must come back
  // unchanged, which shows the answer is served from a cache.
  EXPECT_EQ(answer(got[1]), answer(got[0])) << "the same revision answers the same bytes, at included";
  EXPECT_EQ(answer(got[2]), answer(got[0])) << "the parts are sorted";
  // A non-string entry in include does not name a part, and the answer equals the default one.
  EXPECT_EQ(answer(got[3]), answer(got[0])) << "a list without part names means the default parts";
  // The default parts come after revision and at, with devices before rooms.
  EXPECT_EQ(pyCheck(got[0]["body"].string_value(), R"PY(
r = d["result"]
assert list(r) == ["revision", "at", "devices", "rooms"], list(r)
assert isinstance(r["revision"], int) and r["revision"] > 0, r["revision"]
assert r["at"].endswith("Z"), r["at"]
assert [x["id"] for x in r["rooms"]["rooms"]] == ["bathroom", "bedroom", "entrance", "living"], r["rooms"]
assert "客厅吸顶灯" in [x["name"] for x in r["devices"]["devices"]], r["devices"]
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(got[4]["body"].string_value(), R"PY(
r = d["result"]
assert list(r) == ["revision", "at", "presence"], list(r)
)PY"),
            "ok\n");
  // The same request twice gives different answers, which is why presence takes no part in the
  // per-revision cache.
  EXPECT_NE(answer(got[5]), answer(got[4])) << "a snapshot with presence is never cached";
  // An unknown part name refuses the whole call with the list of allowed names.
  EXPECT_EQ(answer(got[6]),
            R"(400 {"error":{"code":"bad_request","message":"include: rooms, devices, presence, network"}})");

  // A wait at the current revision runs out; one at a stale revision answers at once.
  const std::string revision = std::to_string(base::ParseJson(got[0]["body"].string_value())->Find("result")->Find("revision")->Int64().value_or(0));
  // The first wait is at the current revision with a 2-second timeout; the second passes the
  // revision as the string "0", which is older than any revision.
  got = h.Steps(kProbe, "[" + call(R"({"op":"fp.wait","args":{"revision":)" + revision + R"(,"timeoutSec":2}})") + "," +
                            call(R"({"op":"fp.wait","args":{"revision":"0","timeoutSec":20}})") + "]");
  ASSERT_EQ(got.size(), 2u);
  // A wait that runs out answers the unchanged revision with changed false.
  EXPECT_EQ(answer(got[0]), R"(200 {"result":{"revision":)" + revision + R"(,"changed":false}})");
  // The first wait must have lasted about its 2-second timeout, not returned at once.
  EXPECT_GE(got[0]["seconds"].Double().value_or(0), 1.8);
  EXPECT_LE(got[0]["seconds"].Double().value_or(99), 10.0);
  // A stale revision answers at once with the current revision and changed true.
  EXPECT_EQ(answer(got[1]), R"(200 {"result":{"revision":)" + revision + R"(,"changed":true}})");
  EXPECT_LE(got[1]["seconds"].Double().value_or(99), 10.0);

  // A change of the home ends a wait and moves the snapshot on.
  std::thread change([&] {
    // The half-second delay lets the probe's wait start before the light changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(h.hub().Command("state light.bedroom on"), "ok");
  });
  // The snapshot and perf calls run after the wait in the same list, so they see the change that
  // ended it.
  got = h.Steps(kProbe, "[" + call(R"({"op":"fp.wait","args":{"revision":)" + revision + R"(,"timeoutSec":20}})") + "," +
                            call(R"({"op":"fp.snapshot"})") + "," + call(R"({"op":"fp.perf"})") + "]");
  // Joined before any answer is read, so its EXPECT has run by then.
  change.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(pyCheck(got[0]["body"].string_value(),
                    "r = d['result']\nassert r['changed'] is True and r['revision'] > " + revision + ", r"),
            "ok\n");
  // The wait must end on the change, well before its 20-second timeout.
  EXPECT_LE(got[0]["seconds"].Double().value_or(99), 15.0);
  EXPECT_EQ(pyCheck(got[1]["body"].string_value(), "assert d['result']['revision'] > " + revision), "ok\n");
  // The snapshot count is at least 8: the seven from the first list plus the one just made;
  // fp.wait is not counted at all.
  EXPECT_EQ(pyCheck(got[2]["body"].string_value(), R"PY(
ops = {r["op"]: r for r in d["result"]["ops"]}
assert ops["fp.snapshot"]["count"] >= 8, ops
assert "fp.wait" not in ops and "rooms.list" not in ops, ops
)PY"),
            "ok\n");

  // The operations are the hub's own plugins' only.
  for (const char* op : {"fp.snapshot", "fp.wait", "fp.perf"})
    EXPECT_EQ(answer(h.One(kBell, std::string(R"({"op":")") + op + R"("})")),
              std::string(R"(404 {"error":{"code":"not_found","message":"operation \")") + op +
                  R"(\" does not exist in Plugin API 0.1"}})");
  // The hub is asked to stop before the Packers and the test's other objects go away.
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

TEST(HubdevHomeOps, ContextPushesAndTimelineEntries) {
  Packers packer;
  HomeOpsHub h(packer);
  ASSERT_TRUE(h.ready());

  // The home context: the whole home, one room, and a room given by its name.
  base::Json got = h.Steps(kProbe, "[" + call(R"({"op":"context.get"})") + "," +
                                       call(R"({"op":"context.get","args":{"room":" bedroom "}})") + "," +
                                       call(R"({"op":"context.get","args":{"room":"卧室"}})") + "]");
  // Answers: the whole home, the room " bedroom ", and the room by its display name.
  ASSERT_EQ(got.size(), 3u);
  // The whole-home context nests a home object and keys the rooms by id; the living room's entry
  // has no window_open field at all.
  EXPECT_EQ(pyCheck(got[0]["body"].string_value(), R"PY(
r = d["result"]
assert list(r) == ["schema", "home", "rooms"], list(r)
assert r["schema"] == "tarvel.context/1"
assert r["home"] == {"schema": "tarvel.context/1", "home_mode": "home"}, r["home"]
assert sorted(r["rooms"]) == ["bathroom", "bedroom", "entrance", "living"], r["rooms"]
assert "window_open" not in r["rooms"]["living"], r["rooms"]["living"]
)PY"),
            "ok\n");
  // The surrounding spaces are trimmed and the room is found by its id; the reply is flat, with
  // the room's id and name beside home_mode.
  EXPECT_EQ(pyCheck(got[1]["body"].string_value(), R"PY(
r = d["result"]
assert r["schema"] == "tarvel.context/1" and r["home_mode"] == "home", r
assert (r["room_id"], r["room"], r["window_open"]) == ("bedroom", "卧室", True), r
)PY"),
            "ok\n");
  // A room's display name is not accepted as its id.
  EXPECT_EQ(answer(got[2]), R"(404 {"error":{"code":"not_found","message":"no such room"}})");

  // Pushes: the plugin's name in the home's language (Chinese) and at most 20 an hour,
  // failed sends included.
  got = h.Steps(kProbe, "[" + call(R"({"op":"notify.push","args":{"text":"  Door left open  "}})") + "," +
                            call(R"({"op":"notify.push","args":{"text":"Smoke","important":true,"home":true}})") + "," +
                            call(R"({"op":"notify.push","args":{"text":"Not loud","important":"true"}})") + "," +
                            call(R"({"op":"notify.push","args":{"text":"   "}})") + "," +
                            call(R"({"op":"notify.push","args":{"text":")" + std::string(201, 'x') + R"("}})") + "," +
                            call(R"({"op":"notify.push","args":{"text":")" + [] {
                              // Two hundred copies of a multi-byte character: 200 characters but
                              // far more than 200 bytes, so the 200 OK at index 5 shows that the
                              // length limit counts characters.
                              std::string s;
                              for (int i = 0; i < 200; i++) s += "门";
                              return s;
                            }() + R"("}})") + "]");
  // Six answers, one for each push.
  ASSERT_EQ(got.size(), 6u);
  // Index 0 has its surrounding spaces trimmed, and index 2 sends important as a string, which is
  // still accepted.
  for (int i : {0, 1, 2, 5}) EXPECT_EQ(answer(got[i]), R"(200 {"result":{"ok":true}})") << i;
  // Index 3 is only spaces and so empty once trimmed; index 4 is 201 characters, one over the
  // limit.
  for (int i : {3, 4})
    EXPECT_EQ(answer(got[i]), R"(400 {"error":{"code":"bad_request","message":"text: 1–200 characters"}})") << i;
  // The bell is allowed to push, and its push is counted apart from the probe's.
  EXPECT_EQ(answer(h.One(kBell, R"({"op":"notify.push","args":{"text":"Ding"}})")), R"(200 {"result":{"ok":true}})");
  // Five notifications: the probe's four accepted pushes (indexes 0, 1, 2 and 5) and then the
  // bell's. Each text gets the plugin's name in brackets, the probe's in the home's language, and
  // both refused texts are left out.
  EXPECT_EQ(pyCheck(h.hub().Command("notices").substr(3), R"PY(
n = d["notifications"]
got = [(x["cat"], x["to"], x["text"], x["status"]) for x in n]
assert got[:3] == [
    ("plugin", "alice", "【探针】Door left open", "sent"),
    ("plugin", "alice", "【探针】Smoke", "sent"),
    ("plugin", "alice", "【探针】Not loud", "sent"),
], got
assert got[4][2] == "【Door bell】Ding", got[4]
assert len(n) == 5, n
)PY"),
            "ok\n");
  // Each notification reaches Home Assistant as a notify call to the phone service set in
  // family.json.
  EXPECT_EQ(pyCheck(h.hub().Command("calls").substr(3), R"PY(
pushes = [c for c in d if c["domain"] == "notify"]
assert len(pushes) == 5, pushes
assert pushes[0]["service"] == "mobile_app_alice", pushes[0]
assert pushes[0]["data"] == {"title": "塔维", "message": "【探针】Door left open"}, pushes[0]
)PY"),
            "ok\n");
  // From here the backend reports sends as failed with the given message.
  EXPECT_EQ(h.hub().Command("push fail no phone took it"), "ok");
  // With the probe's four earlier pushes, the 17 pushes here make 21. got[0] fails with a 500, and
  // got[15] is the probe's 20th push counting that failure, so it is merged; got[16] is the 21st
  // and refused. The bell's push does not count toward the probe's 20.
  got = h.Steps(kProbe, "[" + call(R"({"op":"notify.push","args":{"text":"x"}})", 17) + "]");
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(answer(got[0]), R"(500 {"error":{"code":"backend_error","message":"no phone took it"}})");
  EXPECT_EQ(answer(got[15]), R"(200 {"result":{"ok":true}})") << "the 20th push of the hour merges with the first";
  EXPECT_EQ(answer(got[16]), R"(429 {"error":{"code":"rate_limited","message":"at most 20 pushes an hour"}})");
  // Sending works again, but the probe's hour is still used up.
  EXPECT_EQ(h.hub().Command("push ok"), "ok");
  EXPECT_EQ(answer(h.One(kProbe, R"({"op":"notify.push","args":{"text":"x"}})")),
            R"(429 {"error":{"code":"rate_limited","message":"at most 20 pushes an hour"}})");
  // Twenty-one notifications: the five from before and the sixteen accepted here (got[0] to
  // got[15]). The refused pushes leave no entry.
  EXPECT_EQ(pyCheck(h.hub().Command("notices").substr(3), R"PY(
n = d["notifications"]
assert len(n) == 21, len(n)
assert (n[5]["status"], n[5]["error"]) == ("failed", "no phone took it"), n[5]
assert n[-1]["status"] == "merged", n[-1]
)PY"),
            "ok\n");

  // The living room's ceiling light, by the hub's id.
  std::string light;
  // The probe asks for the device list itself, so the id is the one the Plugin API gives.
  auto devices = base::ParseJson(h.One(kProbe, R"({"op":"devices.list"})")["body"].string_value());
  ASSERT_TRUE(devices.ok());
  for (const base::Json& d : (*devices)["result"]["devices"].items())
    if (d["name"].string_value() == "客厅吸顶灯") light = d["id"].string_value();
  ASSERT_FALSE(light.empty());

  // Timeline entries: a too long why is refused without counting; an undo only for a
  // known device's action that has an inverse; at most 60 an hour.
  got = h.Steps(kProbe, "[" +
      call(R"({"op":"center.record","args":{"text":"Dimmed","why":")" + std::string(201, 'w') + R"("}})") + "," +
      call(R"({"op":"center.record","args":{"text":"Lights on","why":" You came home ","undo":{"device":")" + light + R"(","action":"turnOn"}}})") + "," +
      call(R"({"op":"center.record","args":{"text":"Dimmed","undo":{"device":")" + light + R"(","action":"setBrightness"}}})") + "," +
      call(R"({"op":"center.record","args":{"text":"Closed","undo":{"device":"d_none","action":"close"}}})") + "," +
      call(R"({"op":"center.record","args":{"why":"no text"}})") + "," +
      call(R"({"op":"center.record","args":{"text":"more"}})", 57) + "," +
      call(R"({"op":"center.record","args":{"text":"one too many"}})") + "]");
  // Sixty-three answers: five single calls, 57 repeats and one more; only indexes 1, 2, 3 and the
  // 57 repeats are accepted, which makes 60.
  ASSERT_EQ(got.size(), 63u);
  // The refused entry takes none of the hour's 60.
  EXPECT_EQ(answer(got[0]), R"(400 {"error":{"code":"bad_request","message":"why: up to 200 characters"}})");
  // Index 61 is the 60th accepted entry. Index 2's setBrightness has no inverse and index 3 names
  // a device that does not exist; both are still recorded, just without an undo.
  for (int i : {1, 2, 3, 61}) EXPECT_EQ(answer(got[i]), R"(200 {"result":{"ok":true}})") << i;
  // An entry needs a text, just as a push does.
  EXPECT_EQ(answer(got[4]), R"(400 {"error":{"code":"bad_request","message":"text: 1–200 characters"}})");
  // The 61st entry of the hour is refused.
  EXPECT_EQ(answer(got[62]),
            R"(429 {"error":{"code":"rate_limited","message":"at most 60 timeline entries an hour"}})");
  // The bell is counted apart from the probe and its entry is accepted, but the note check below
  // shows it is stored without an undo.
  EXPECT_EQ(answer(h.One(kBell, R"({"op":"center.record","args":{"text":"Rang","undo":{"device":")" + light +
                                    R"(","action":"turnOn"}}})")),
            R"(200 {"result":{"ok":true}})");
  // Sixty-one notes: the probe's 60 and then the bell's. The first note's why is trimmed, its id
  // starts with n- and is 18 characters long, and its undo carries the action, the device and the
  // probe's id. Every note's id is distinct.
  EXPECT_EQ(pyCheck(h.hub().Command("notices").substr(3), "light = '" + light + "'\n" + R"PY(
notes = d["notes"]
assert len(notes) == 61, len(notes)
bell = notes[-1]
assert (bell["device"], bell["text"]) == ("Door bell", "Rang") and "undo" not in bell, bell
first = notes[0]
assert first["id"].startswith("n-") and len(first["id"]) == 18, first
assert (first["who"], first["device"], first["text"], first["whyText"], first["link"]) == (
    "plugin", "探针", "Lights on", "You came home", "#/store"), first
assert first["undo"] == {"action": "turnOn", "device": light, "kind": "device", "plugin": "com.tarvel.probe"}, first
assert "undo" not in notes[1] and "undo" not in notes[2], notes[1:3]
assert len({n["id"] for n in notes}) == 61
)PY"),
            "ok\n");
  // The plugin's note is put back with the inverse of what it did, as the plugin; a note
  // without an undo cannot be.
  const base::Json notes = h.Notices()["notes"];
  // Undoing the first note answers ok with an actions count of 0, and the call check below looks
  // for the inverse of turnOn.
  EXPECT_EQ(h.hub().Post("/api/v1/smart-center/undo", R"({"id":")" + notes[0]["id"].string_value() + R"("})"),
            "{\"ok\":true,\"actions\":0}\n 200");
  // The inverse runs as a light turn_off of the ceiling light's Home Assistant entity.
  EXPECT_NE(h.hub().Command("calls").find(R"({"domain":"light","service":"turn_off","entities":["light.living_ceiling"])"),
            std::string::npos);
  // A note kept without an undo is refused with no_undo.
  EXPECT_EQ(h.hub().Post("/api/v1/smart-center/undo", R"({"id":")" + notes[1]["id"].string_value() + R"("})"),
            R"({"error":{"code":"no_undo","message":"this one cannot be put back"}})" "\n 400");
  // The hub is stopped before the plugins' packers go away.
  EXPECT_EQ(h.hub().Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
