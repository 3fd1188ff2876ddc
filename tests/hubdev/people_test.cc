// The family's people, places, calendars, to-do lists and reminders on hubdev against the
// fake Home Assistant (tests/fakeha, home testdata/people_ha.json: a Chinese home with
// persons anna and bo, zone.home, zone.work in the zone collection, the YAML zone
// zone.lake, two calendars, a shopping list, Anna's phone and four notify services),
// driven with curl as the signed-in administrator and as the member "kid". What reached
// the fake is read from its log with Debian's python.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS"; jar "" is the administrator's.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& jar = "") {
  // Only a non-empty body adds the JSON header and --data-binary, which passes the bytes
  // unchanged, so padded values such as " Gym " reach the hub as written; GET and DELETE calls
  // with no body send no data at all.
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  // -w appends a space and the HTTP status after whatever the hub wrote, so a reply like
  // {"saved":true} plus newline comes back as {"saved":true}\n 200, the form every expected string
  // below uses.
  std::string args = "-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path);
  // The administrator goes through hub.Curl; any other caller gets a plain curl with -b, which
  // only reads cookies from the jar, silenced and capped at 30 seconds.
  if (jar.empty()) return hub.Curl(args);
  return output("curl -s --max-time 30 -b " + shellQuote(jar) + " " + args);
}

// Splits at the last space because the status code never holds one while the body may; for
// {"saved":true}\n 200 this gives {"saved":true}\n, and a reply with no space at all gives "".
std::string bodyOf(const std::string& reply) {
  std::size_t space = reply.rfind(' ');
  return space == std::string::npos ? "" : reply.substr(0, space);
}

// Fixture that starts the fake Home Assistant on the people testdata and then a hub wired to its
// WebSocket. Members are destroyed in reverse order, so the hub goes before the fake unless a test
// resets the fake first.
struct PeopleHub {
  PeopleHub() {
    fakeha::FakeOptions fo;
    fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/people_ha.json";
    auto started = fakeha::FakeHomeAssistant::Start(fo);
    // On a failed start this records the error and returns with both pointers null; ready() tests
    // fake before touching hub, so the ASSERT on ready() stops the test without a null
    // dereference.
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (!started.ok()) return;
    fake = std::move(*started);
    // The token travels in the environment as HUBDEV_HA_TOKEN, and the data directory is the
    // relative path DATA.
    hub = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA", "--ha-ws", haWebSocket(fake->port())},
                                   std::vector<std::string>{"HUBDEV_HA_TOKEN=" + fake->token()});
  }
  // Waiting for the home name from people_ha.json shows the hub has connected to this fake and
  // read its config before any request is made.
  bool ready() { return fake && hub->Serving() && awaitHomeName(*hub, "People Home") == "People Home"; }
  void control(const std::string& route, const std::string& body) {
    // The fake answers "{}" when it accepts a control request, so a fault or canned reply that was
    // not installed fails here and not in a later, less clear check.
    EXPECT_EQ(output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(fake->BaseURL() + route)), "{}");
  }
  std::string log() { return output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log")); }
  // The number of entries in the fake's log, to look only at those after it.
  std::string mark() {
    // Prints the entry count with end="" so the number can be spliced straight into the Python
    // slice d[N:]; for example 12 entries give new = d[12:], which leaves only the later requests.
    return output("curl -s " + shellQuote(fake->BaseURL() + "/fake/log") +
                  " | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)), end=\"\")'");
  }
  // Python checks over `sent`, the changing WebSocket commands after the mark (each
  // without its id), and `rest`, the calendar reads after it.
  std::string checkSent(const std::string& since, const std::string& checks) {
    // The two string literals after since join at compile time before the + operators apply. List
    // reads and the query or subscribe types are dropped and ids removed because they vary per
    // connection, so sent holds only the commands that change something, in order.
    return pyCheck(log(), "new = d[" + since + ":]\n"
                          "sent = [dict((k, v) for k, v in e['ws'].items() if k != 'id') for e in new if 'ws' in e\n"
                          "        and not e['ws']['type'].endswith('/list') and e['ws']['type'] not in\n"
                          "        ('get_states', 'get_config', 'get_services', 'subscribe_events', 'ping')]\n"
                          "rest = [e for e in new if e.get('rest', '').startswith('GET /api/calendars/')]\n" +
                              checks);
  }
  // Signs in the control-level member "kid" and gives its cookie jar.
  std::string kid() {
    // The member is created by the administrator and must answer 201 before the login, whose
    // output is ignored; only the cookie jar that -c writes is used afterwards.
    EXPECT_TRUE(hub->Post("/api/v1/members", R"({"name":"kid","password":"kid-password"})").ends_with(" 201"));
    // The jar sits beside the data directory, not inside it, so directory scans of hub.data never
    // see it.
    const std::string jar = hub->data + "/../kid-jar";
    output("curl -s -c " + shellQuote(jar) +
           R"( -X POST -H 'Content-Type: application/json' -d '{"username":"kid","password":"kid-password"}' )" +
           shellQuote(hub->url + "/api/v1/auth/login"));
    return jar;
  }
  std::unique_ptr<fakeha::FakeHomeAssistant> fake;
  std::unique_ptr<Hubdev> hub;
};

TEST(HubdevPeople, PeopleAndZonesWithTheZoneCollection) {
  PeopleHub p;
  ASSERT_TRUE(p.ready());
  Hubdev& hub = *p.hub;
  // Only zone.work, the one kept in the zone collection, is editable; zone.home and the YAML
  // zone.lake are not, and people counts how many persons are in each zone.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/people")), R"PY(
assert d["people"] == [
  {"id": "person.anna", "name": "Anna * Mum", "state": "home", "since": "2024-05-01T08:00:00Z"},
  {"id": "person.bo", "name": "Bo", "state": "not_home", "since": "2024-05-01T08:00:00Z"}], d["people"]
assert d["zones"] == [
  {"id": "zone.home", "name": "Home", "latitude": 52.5, "longitude": 13.4, "radius": 100, "people": 1, "editable": False},
  {"id": "zone.lake", "name": "Lake", "latitude": 52.4, "longitude": 13.2, "radius": 500, "passive": True, "people": 0,
   "editable": False},
  {"id": "zone.work", "name": "Work", "latitude": 52.52, "longitude": 13.41, "radius": 150, "people": 0, "editable": True}
], d["zones"]
)PY"),
            "ok\n");

  std::string since = p.mark();
  // The update carries the zone's whole record under its collection id abc1, not the entity id,
  // with only the radius changed from 150 to 250.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/zones/zone.work", R"({"radius":250})"), R"({"saved":true})" "\n 200");
  // An empty name keeps "Work", and the second update still sends radius 250, so each update is
  // built from the state after the previous edit, not from the first listing.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/zones/zone.work", R"({"name":"","icon":"mdi:office"})"),
            R"({"saved":true})" "\n 200");
  // The name is trimmed to "Gym", radius and icon get the defaults 100 and mdi:map-marker, and
  // longitude 0 counts as given rather than missing.
  EXPECT_EQ(send(hub, "POST", "/api/v1/zones", R"({"name":" Gym ","latitude":52.1,"longitude":0})"),
            R"({"created":true})" "\n 201");
  // Deleting by entity id sends zone/delete with the collection id abc1.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/zones/zone.work"), R"({"deleted":true})" "\n 200");
  EXPECT_EQ(p.checkSent(since, R"PY(
assert sent == [
  {"type": "zone/update", "zone_id": "abc1", "name": "Work", "latitude": 52.52, "longitude": 13.41, "radius": 250,
   "icon": "mdi:briefcase", "passive": False},
  {"type": "zone/update", "zone_id": "abc1", "name": "Work", "latitude": 52.52, "longitude": 13.41, "radius": 250,
   "icon": "mdi:office", "passive": False},
  {"type": "zone/create", "radius": 100, "icon": "mdi:map-marker", "name": "Gym", "latitude": 52.1, "longitude": 0},
  {"type": "zone/delete", "zone_id": "abc1"}], sent
)PY"),
            "ok\n");

  // Refused bodies and zones Home Assistant does not keep in its collection: nothing sent.
  since = p.mark();
  // The same 409 answers for zone.home and for person.anna, an id that is not a zone at all.
  const std::string home =
      R"({"error":{"code":"not_editable","message":"this place is Home Assistant's home location or written in YAML: )"
      R"(change it in Home Assistant's settings"}})" "\n 409";
  const std::string latitude =
      R"({"error":{"code":"invalid_zone","message":"latitude is −90…90 and longitude −180…180"}})" "\n 400";
  const std::string radius = R"({"error":{"code":"invalid_zone","message":"the radius is 10 m to 100 km"}})" "\n 400";
  const std::string name = R"({"error":{"code":"invalid_zone","message":"a name needs 1 to 60 characters"}})" "\n 400";
  // Radius 9.5 and 100001 fall outside 10 m to 100 km; latitude 91 and longitude -180.5 fall just
  // outside their ranges; 61 characters is one over the name limit. The blank name on the YAML
  // zone.lake gets 400, not 409, so body checks run before the editability check.
  struct Case {
    std::string method, path, body, answer;
  } cases[] = {
      {"POST", "/api/v1/zones", R"({"name":"Pool","latitude":1,"longitude":2,"radius":9.5})", radius},
      {"POST", "/api/v1/zones", R"({"name":"Pool","latitude":1,"longitude":2,"radius":100001})", radius},
      {"POST", "/api/v1/zones", R"({"name":"Pool","latitude":91,"longitude":2})", latitude},
      {"POST", "/api/v1/zones", R"({"name":"Pool","latitude":0,"longitude":-180.5})", latitude},
      {"POST", "/api/v1/zones", R"({"name":"Pool","latitude":1})",
       R"({"error":{"code":"invalid_zone","message":"a place needs a latitude and a longitude"}})" "\n 400"},
      {"POST", "/api/v1/zones", R"({"latitude":1,"longitude":2})", name},
      {"POST", "/api/v1/zones", R"({"name":")" + std::string(61, 'n') + R"(","latitude":1,"longitude":2})", name},
      {"PATCH", "/api/v1/zones/zone.lake", R"({"name":"   "})", name},
      {"PATCH", "/api/v1/zones/zone.home", R"({"radius":250})", home},
      {"DELETE", "/api/v1/zones/zone.home", "", home},
      {"DELETE", "/api/v1/zones/person.anna", "", home},
      {"PATCH", "/api/v1/zones/zone.lake", R"({"radius":250})",
       R"({"error":{"code":"not_editable","message":"this place is written in YAML: change it in Home Assistant"}})"
       "\n 409"},
  };
  // Method and body are printed on failure because several cases share a path.
  for (const Case& c : cases) EXPECT_EQ(send(hub, c.method, c.path, c.body), c.answer) << c.method << " " << c.body;
  // None of the refused requests may reach the fake, whatever status they got.
  EXPECT_EQ(p.checkSent(since, "assert sent == [], sent"), "ok\n");

  // Home Assistant refusing, then gone: the people route still answers, with no zone
  // editable.
  p.control("/fake/fault", R"({"type":"zone/create","mode":"fail"})");
  // A fault on zone/create turns into 502 backend_error carrying the fake's own error text.
  EXPECT_EQ(send(hub, "POST", "/api/v1/zones", R"({"name":"Pool","latitude":1,"longitude":2})"),
            R"({"error":{"code":"backend_error","message":"fake_fault: fault set for zone/create"}})" "\n 502");
  // Destroying the fake closes the hub's connection while the hub keeps running.
  p.fake.reset();
  std::string gone = send(hub, "POST", "/api/v1/zones", R"({"name":"Pool","latitude":1,"longitude":2})");
  // The error text after a lost connection is not fixed, so only the code and the 502 are checked.
  EXPECT_TRUE(gone.starts_with(R"({"error":{"code":"backend_error",)") && gone.ends_with(" 502")) << gone;
  // The people route must still answer 200 without the backend.
  std::string listed = send(hub, "GET", "/api/v1/people");
  ASSERT_TRUE(listed.ends_with(" 200")) << listed;
  // With the backend gone, every zone, zone.work included, is listed as not editable.
  EXPECT_EQ(pyCheck(bodyOf(listed), R"PY(
assert len(d["people"]) == 2 and [z["id"] for z in d["zones"]] == ["zone.home", "zone.lake", "zone.work"], d
assert not any(z["editable"] for z in d["zones"]), d
)PY"),
            "ok\n");
}

TEST(HubdevPeople, NotifyTargetsAndTheTestNotice) {
  PeopleHub p;
  ASSERT_TRUE(p.ready());
  Hubdev& hub = *p.hub;
  // Targets come as notify.* ids with display names, and the mobile app target shows the phone's
  // name, not its service name.
  EXPECT_EQ(send(hub, "GET", "/api/v1/notify/targets"),
            R"({"targets":[{"id":"notify.family_group","name":"family_group"},)"
            R"({"id":"notify.mobile_app_pixel_7","name":"Anna's Pixel"},)"
            R"({"id":"notify.persistent_notification","name":"Home Assistant 网页里的通知"}]})" "\n 200");

  std::string since = p.mark();
  // A message of blanks is replaced by the default "Tarvel ✓"; below, " Dinner " is trimmed, and
  // every call here gets the title "Tarvel".
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":"notify.mobile_app_pixel_7","message":"  "})"),
            R"({"sent":true})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":"notify.family_group","message":" Dinner "})"),
            R"({"sent":true})" "\n 200");
  const std::string badService = R"({"error":{"code":"bad_service","message":"choose a notification target"}})" "\n 400";
  // Two dots, no notify. prefix, an empty name, a space and a slash are all refused before
  // anything is sent, as the sent list below confirms.
  for (std::string service : {"notify.a.b", "family_group", "notify.", "notify.a b", "notify.a/b"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":")" + service + R"("})"), badService) << service;
  // 301 characters is one over the 300 limit.
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test",
                 R"({"service":"notify.family_group","message":")" + std::string(301, 'm') + R"("})"),
            R"({"error":{"code":"too_long","message":"at most 300 characters"}})" "\n 400");
  // The empty jar is passed explicitly here and still means the administrator; with no message at
  // all the default text is sent.
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":"notify.family_group"})", ""),
            R"({"sent":true})" "\n 200");
  EXPECT_EQ(p.checkSent(since, R"PY(
assert sent == [
  {"type": "call_service", "domain": "notify", "service": "mobile_app_pixel_7",
   "service_data": {"message": "Tarvel ✓", "title": "Tarvel"}},
  {"type": "call_service", "domain": "notify", "service": "family_group",
   "service_data": {"message": "Dinner", "title": "Tarvel"}},
  {"type": "call_service", "domain": "notify", "service": "family_group",
   "service_data": {"message": "Tarvel ✓", "title": "Tarvel"}}], sent
)PY"),
            "ok\n");

  // The second service call from now is refused; the list fails with get_services.
  p.control("/fake/fault", R"({"type":"call_service","mode":"fail","nth":2})");
  // With nth 2 the first call after the fault succeeds and only the second fails, with 502.
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":"notify.family_group"})"), R"({"sent":true})" "\n 200");
  EXPECT_EQ(send(hub, "POST", "/api/v1/notify/test", R"({"service":"notify.family_group"})"),
            R"({"error":{"code":"backend_error","message":"fake_fault: fault set for call_service"}})" "\n 502");
  p.control("/fake/fault", R"({"type":"get_services","mode":"fail"})");
  // Failing get_services makes the target list fail, so targets are read from Home Assistant on
  // each request.
  EXPECT_EQ(send(hub, "GET", "/api/v1/notify/targets"),
            R"({"error":{"code":"backend_error","message":"fake_fault: fault set for get_services"}})" "\n 502");
}

TEST(HubdevPeople, CalendarsAndToDoLists) {
  PeopleHub p;
  ASSERT_TRUE(p.ready());
  Hubdev& hub = *p.hub;
  // canAdd and canDelete differ per calendar: holidays allows neither.
  EXPECT_EQ(send(hub, "GET", "/api/v1/calendars"),
            R"({"calendars":[{"id":"calendar.family","name":"Family","canAdd":true,"canDelete":true},)"
            R"({"id":"calendar.holidays","name":"Holidays","canAdd":false,"canDelete":false}]})" "\n 200");
  // The open count comes back as the string "1".
  EXPECT_EQ(send(hub, "GET", "/api/v1/todo"),
            R"({"lists":[{"id":"todo.shopping","name":"Shopping","open":"1"}]})" "\n 200");

  // The holidays calendar fails its read and is left out.
  p.control("/fake/replies", R"({"GET /api/calendars/calendar.holidays":{"status":500,"body":"boom"}})");
  std::string since = p.mark();
  // %2B keeps the + from decoding as a space. Start 00:00+02:00 becomes 2024-04-30T22:00:00Z, and
  // an end before the start is replaced by start plus 14 days, 2024-05-14T22:00Z; the failing
  // holidays calendar is dropped, so only the family events return.
  EXPECT_EQ(send(hub, "GET", "/api/v1/calendars/events?start=2024-05-01T00:00:00%2B02:00&end=2024-04-01T00:00:00Z"),
            R"({"events":[{"calendar":"calendar.family","uid":"e2","recurrenceId":"20240501","summary":"Trip",)"
            R"("start":"2024-05-01","end":"2024-05-03","allDay":true},)"
            R"({"calendar":"calendar.family","uid":"e1","summary":"Dentist","location":"Main st 1",)"
            R"("start":"2024-05-02T09:00:00+02:00","end":"2024-05-02T10:00:00+02:00","allDay":false}],)"
            R"("start":"2024-04-30T22:00:00Z","end":"2024-05-14T22:00:00Z"})" "\n 200");
  // The answer keeps the .5 fraction of the start, while the read sent to Home Assistant below
  // uses whole seconds; end 12:00+02:00 becomes 10:00Z.
  EXPECT_EQ(send(hub, "GET", "/api/v1/calendars/events?start=2024-05-01T00:00:00.5Z&end=2024-06-01T12:00:00%2B02:00"),
            R"({"events":[{"calendar":"calendar.family","uid":"e2","recurrenceId":"20240501","summary":"Trip",)"
            R"("start":"2024-05-01","end":"2024-05-03","allDay":true},)"
            R"({"calendar":"calendar.family","uid":"e1","summary":"Dentist","location":"Main st 1",)"
            R"("start":"2024-05-02T09:00:00+02:00","end":"2024-05-02T10:00:00+02:00","allDay":false}],)"
            R"("start":"2024-05-01T00:00:00.5Z","end":"2024-06-01T10:00:00Z"})" "\n 200");
  // Query keys reach Home Assistant sorted (end before start) with colons percent-encoded, and the
  // holidays calendar is still read on each request even though it fails.
  EXPECT_EQ(p.checkSent(since, R"PY(
paths = [e["target"] for e in rest]
assert paths == [
  "/api/calendars/calendar.family?end=2024-05-14T22%3A00%3A00Z&start=2024-04-30T22%3A00%3A00Z",
  "/api/calendars/calendar.holidays?end=2024-05-14T22%3A00%3A00Z&start=2024-04-30T22%3A00%3A00Z",
  "/api/calendars/calendar.family?end=2024-06-01T10%3A00%3A00Z&start=2024-05-01T00%3A00%3A00Z",
  "/api/calendars/calendar.holidays?end=2024-06-01T10%3A00%3A00Z&start=2024-05-01T00%3A00%3A00Z"], paths
)PY"),
            "ok\n");

  since = p.mark();
  // Title trimmed; the start loses its seconds and offset and is sent as local 08:00:00, not
  // turned into UTC, and the end 09:00 gains :00.
  EXPECT_EQ(send(hub, "POST", "/api/v1/calendars/calendar.family/events",
                 R"({"summary":" Dentist ","start":"2024-05-01T08:00:30+02:00","end":"2024-05-01T09:00"})"),
            R"({"created":true})" "\n 201");
  // For all-day events only the dates are sent, so 2024-05-01T08:00 becomes start_date 2024-05-01;
  // the description is trimmed too.
  EXPECT_EQ(send(hub, "POST", "/api/v1/calendars/calendar.family/events",
                 R"({"summary":"Trip","description":" far ","start":"2024-05-01T08:00","end":"2024-05-03","allDay":true})"),
            R"({"created":true})" "\n 201");
  // Deletes go out as the calendar/event/delete WebSocket command, and recurrence_id is added only
  // when the query gives one.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/calendars/calendar.family/events/e2?recurrence=20240501"),
            R"({"deleted":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/calendars/calendar.family/events/e1"), R"({"deleted":true})" "\n 200");
  EXPECT_EQ(send(hub, "GET", "/api/v1/todo/todo.shopping/items"),
            R"({"items":[{"uid":"t1","summary":"Milk","status":"needs_action"}]})" "\n 200");
  // A due value with a time keeps only its date, 2024-05-01.
  EXPECT_EQ(send(hub, "POST", "/api/v1/todo/todo.shopping/items", R"({"summary":" Eggs ","due":"2024-05-01T10:00"})"),
            R"({"added":true})" "\n 201");
  // The malformed due 2024-05-1 is left out and the item is still added.
  EXPECT_EQ(send(hub, "POST", "/api/v1/todo/todo.shopping/items", R"({"summary":"Jam","due":"2024-05-1"})"),
            R"({"added":true})" "\n 201");
  // done false maps to status needs_action, done true below to completed, and a changed summary to
  // rename.
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/todo/todo.shopping/items/t1", R"({"done":false})"), R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "PATCH", "/api/v1/todo/todo.shopping/items/t1", R"({"summary":" Oat milk ","done":true})"),
            R"({"saved":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/todo/todo.shopping/items/t1"), R"({"deleted":true})" "\n 200");
  // Clearing sends remove_completed_items with no service_data.
  EXPECT_EQ(send(hub, "POST", "/api/v1/todo/todo.shopping/clear"), R"({"cleared":true})" "\n 200");
  // entity_id may arrive as a string or a list and is made a list before comparing; the length
  // check follows because zip stops at the shorter list.
  EXPECT_EQ(p.checkSent(since, R"PY(
def call(service, data):
    c = {"type": "call_service", "domain": service.split(".")[0], "service": service.split(".")[1],
         "target": {"entity_id": ["todo.shopping" if service.startswith("todo") else "calendar.family"]}}
    if data: c["service_data"] = data
    return c
expected = [
  call("calendar.create_event", {"summary": "Dentist", "start_date_time": "2024-05-01T08:00:00",
                                 "end_date_time": "2024-05-01T09:00:00"}),
  call("calendar.create_event", {"summary": "Trip", "description": "far", "start_date": "2024-05-01",
                                 "end_date": "2024-05-03"}),
  {"type": "calendar/event/delete", "entity_id": "calendar.family", "uid": "e2", "recurrence_id": "20240501"},
  {"type": "calendar/event/delete", "entity_id": "calendar.family", "uid": "e1"},
  call("todo.add_item", {"item": "Eggs", "due_date": "2024-05-01"}),
  call("todo.add_item", {"item": "Jam"}),
  call("todo.update_item", {"item": "t1", "status": "needs_action"}),
  call("todo.update_item", {"item": "t1", "rename": "Oat milk", "status": "completed"}),
  call("todo.remove_item", {"item": "t1"}),
  call("todo.remove_completed_items", None)]
for got, want in zip(sent, expected):
    if "target" in got and isinstance(got["target"]["entity_id"], str): got["target"]["entity_id"] = [got["target"]["entity_id"]]
    assert got == want, (got, want)
assert len(sent) == len(expected), sent
)PY"),
            "ok\n");

  // Unknown or malformed entities and refused bodies: nothing sent.
  since = p.mark();
  const std::string noCalendar = R"({"error":{"code":"not_found","message":"no such calendar"}})" "\n 404";
  const std::string noTodo = R"({"error":{"code":"not_found","message":"no such todo"}})" "\n 404";
  const std::string event = R"({"summary":"x","start":"2024-05-01T08:00","end":"2024-05-01T09:00"})";
  struct Case {
    std::string method, path, body, answer;
  } cases[] = {
      {"POST", "/api/v1/calendars/calendar.a.b/events", event, noCalendar},
      {"POST", "/api/v1/calendars/calendar.nope/events", event, noCalendar},
      {"POST", "/api/v1/calendars/todo.shopping/events", event, noCalendar},
      {"DELETE", "/api/v1/calendars/family/events/e1", "", noCalendar},
      {"GET", "/api/v1/todo/shopping/items", "", noTodo},
      {"PATCH", "/api/v1/todo/todo.nope/items/t1", R"({"done":true})", noTodo},
      {"POST", "/api/v1/calendars/calendar.family/events",
       R"({"summary":")" + std::string(201, 's') + R"(","start":"2024-05-01T08:00","end":"2024-05-01T09:00"})",
       R"J({"error":{"code":"bad_name","message":"an event needs a title (1 to 200 characters)"}})J" "\n 400"},
      {"POST", "/api/v1/calendars/calendar.family/events", R"({"summary":"  ","start":"2024-05-01T08:00","end":"x"})",
       R"J({"error":{"code":"bad_name","message":"an event needs a title (1 to 200 characters)"}})J" "\n 400"},
      {"POST", "/api/v1/calendars/calendar.family/events", R"({"summary":"x","start":"2024-05-01","end":"2024-05-01T09:00"})",
       R"({"error":{"code":"bad_time","message":"events need a start and end time"}})" "\n 400"},
      {"POST", "/api/v1/calendars/calendar.family/events", R"({"summary":"x","start":"2024-05","end":"2024-05-02","allDay":true})",
       R"({"error":{"code":"bad_time","message":"all-day events need a start and end date"}})" "\n 400"},
      {"POST", "/api/v1/todo/todo.shopping/items", R"({"summary":" "})",
       R"({"error":{"code":"bad_name","message":"1 to 200 characters"}})" "\n 400"},
  };
  // The path is printed on failure because several cases share a body.
  for (const Case& c : cases) EXPECT_EQ(send(hub, c.method, c.path, c.body), c.answer) << c.method << " " << c.path;
  // Refused requests send no commands and no calendar reads.
  EXPECT_EQ(p.checkSent(since, "assert sent == [] and rest == [], (sent, rest)"), "ok\n");

  // Home Assistant's refusal comes back with its own text.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/calendars/calendar.family/events/e9"),
            R"({"error":{"code":"backend_error","message":"not_found: Event not found"}})" "\n 502");
}

TEST(HubdevPeople, RemindersKeepToTheirOwners) {
  PeopleHub p;
  ASSERT_TRUE(p.ready());
  Hubdev& hub = *p.hub;
  // Reminders are stored in this file inside the hub's data directory.
  const std::string file = hub.data + "/reminders.json";
  // The client's id, by, state, attempts and fired are ignored, and the target is accepted though
  // it is not among the listed notify targets.
  std::string added = send(hub, "POST", "/api/v1/reminders",
                           R"({"person":"person.anna","message":" Buy bread ","target":" notify.mobile_app_x ",)"
                           R"("daily":true,"from":"17:00","to":"19:30","days":["mon","fri"],"state":"done",)"
                           R"("attempts":4,"by":"mallory","id":"ffffffff","fired":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(added.ends_with(" 200")) << added;
  // The id is eight new hex digits, by is the signed-in administrator, state is active and fired
  // the zero time; message and target are trimmed and the notify. prefix dropped. The people here
  // carry no since field, unlike the people route.
  EXPECT_EQ(pyCheck(bodyOf(added), R"PY(
[r] = d["reminders"]
assert len(r["id"]) == 8 and r["id"] != "ffffffff" and int(r["id"], 16) >= 0, r
del r["id"]
assert r == {"person": "person.anna", "message": "Buy bread", "target": "mobile_app_x", "daily": True,
             "fired": "0001-01-01T00:00:00Z", "by": "admin", "from": "17:00", "to": "19:30", "days": ["mon", "fri"],
             "state": "active"}, r
assert d["people"] == [{"id": "person.anna", "name": "Anna · Mum", "state": "home"},
                       {"id": "person.bo", "name": "Bo", "state": "not_home"}], d["people"]
assert [t["id"] for t in d["targets"]] == ["notify.family_group", "notify.mobile_app_pixel_7",
                                           "notify.persistent_notification"], d["targets"]
assert d["note"] == "only a Home Assistant person (their phone's location) can trigger a reminder; room occupancy never does"
)PY"),
            "ok\n");
  std::string stored = base::ReadFile(file).value_or("");
  // The stored JSON is written on a single line with no newline.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 0) << stored;
  EXPECT_NE(stored.find(R"("fired":"0001-01-01T00:00:00Z")"), std::string::npos) << stored;
  // The administrator's reminder is the first array element and the only one so far.
  const std::string adminID = base::ParseJson(stored).value_or(base::Json())[0]["id"].string_value();

  // Bad reminders; nothing written.
  const std::string who = R"J({"error":{"code":"bad_reminder","message":"who, what (at most 200 characters) and which phone"}})J"
                          "\n 400";
  const std::string window = R"({"error":{"code":"bad_reminder","message":"a time window needs from and to as HH:MM"}})"
                             "\n 400";
  // A valid person, message and target, so the cases that use it fail only on their time window.
  const std::string base = R"("person":"person.bo","message":"hi","target":"mobile_app_x")";
  struct Case {
    std::string body, answer;
  } cases[] = {
      {R"({"person":"bo","message":"hi","target":"x"})", who},
      {R"({"person":"person.bo","message":"  ","target":"x"})", who},
      {R"({"person":"person.bo","message":")" + std::string(201, 'm') + R"(","target":"x"})", who},
      {R"({"person":"person.bo","message":"hi","target":"mobile app"})", who},
      {R"({"person":"person.bo","message":"hi","target":"notify."})", who},
      {"{" + base + R"(,"from":"08:00"})", window},
      {"{" + base + R"(,"from":"24:00","to":"08:00"})", window},
      {"{" + base + R"(,"from":"08:00","to":"08:00"})", window},
      {"{" + base + R"(,"from":"8:00","to":"09:00"})", window},
      {"{" + base + R"(,"days":["1","2","3","4","5","6","7","8"]})", window},
  };
  // Each refused body is printed when its answer differs.
  for (const Case& c : cases) EXPECT_EQ(send(hub, "POST", "/api/v1/reminders", c.body), c.answer) << c.body;
  // Refused reminders leave the file byte for byte as it was.
  EXPECT_EQ(base::ReadFile(file).value_or(""), stored);

  // The member kid sees and changes only its own.
  const std::string jar = p.kid();
  // The kid's reply lists only the kid's reminder, so the administrator's stays hidden from it.
  std::string kidAdded = send(hub, "POST", "/api/v1/reminders", "{" + base + "}", jar);
  ASSERT_TRUE(kidAdded.ends_with(" 200")) << kidAdded;
  EXPECT_EQ(pyCheck(bodyOf(kidAdded), R"PY(
assert [r["by"] for r in d["reminders"]] == ["kid"], d
)PY"),
            "ok\n");
  const std::string missing = R"({"error":{"code":"not_found","message":"no such reminder or action"}})" "\n 404";
  // Another owner's reminder answers 404, exactly like one that does not exist.
  EXPECT_EQ(send(hub, "POST", "/api/v1/reminders/" + adminID + "/done", "", jar), missing);
  // The kid's delete of the administrator's reminder answers 200, yet the listing below still
  // shows it.
  EXPECT_TRUE(send(hub, "DELETE", "/api/v1/reminders/" + adminID, "", jar).ends_with(" 200"));
  // An unknown action name gets the same 404 as an unknown id.
  EXPECT_EQ(send(hub, "POST", "/api/v1/reminders/" + adminID + "/later"), missing);
  EXPECT_EQ(send(hub, "POST", "/api/v1/reminders/00000000/done"), missing);
  // The administrator sees every owner's reminders, its own first.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/reminders")), R"PY(
assert [(r["by"], r["state"]) for r in d["reminders"]] == [("admin", "active"), ("kid", "active")], d
)PY"),
            "ok\n");

  // Snoozes: minutes outside 5 to 1440 (or none) are 30; a done reminder stays done.
  for (const auto& [minutes, want] : std::vector<std::pair<std::string, int>>{
           {R"({"minutes":4})", 30}, {"", 30}, {R"({"minutes":2000})", 30}, {R"({"minutes":5})", 5},
           {R"({"minutes":1440})", 1440}, {R"({"minutes":"soon"})", 30}}) {
    // The snooze reply lists the administrator's reminder first, and snoozedUntil must lie within
    // one minute of now plus the expected minutes; a string like "soon" falls back to 30.
    std::string snoozed = send(hub, "POST", "/api/v1/reminders/" + adminID + "/snooze", minutes);
    EXPECT_EQ(pyCheck(bodyOf(snoozed), R"PY(
import datetime
r = d["reminders"][0]
until = datetime.datetime.fromisoformat(r["snoozedUntil"].replace("Z", "+00:00"))
left = (until - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 60
assert abs(left - )PY" + std::to_string(want) + R"PY() < 1, (left, r)
assert r["state"] == "active", r
)PY"),
              "ok\n")
        << minutes;
  }
  EXPECT_TRUE(send(hub, "POST", "/api/v1/reminders/" + adminID + "/done").ends_with(" 200"));
  // Snoozing a done reminder keeps it done but still sets snoozedUntil.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/reminders/" + adminID + "/snooze")), R"PY(
assert d["reminders"][0]["state"] == "done" and "snoozedUntil" in d["reminders"][0], d
)PY"),
            "ok\n");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/reminders/" + adminID + "/dismiss")), R"PY(
assert d["reminders"][0]["state"] == "dismissed", d
)PY"),
            "ok\n");
  // After the delete only the kid's reminder is left.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "DELETE", "/api/v1/reminders/" + adminID)), R"PY(
assert [r["by"] for r in d["reminders"]] == ["kid"], d
)PY"),
            "ok\n");

  // At most 100: the 101st pushes out the oldest.
  std::string hundred = "[";
  // Ids run 00000000 to 00000063, hex for 0 to 99, in file order oldest first.
  for (int i = 0; i < 100; ++i)
    hundred += std::string(i ? "," : "") + R"({"id":")" + fmt::format("{:08x}", i) +
               R"(","person":"person.bo","message":"m","target":"t","daily":false,"fired":"0001-01-01T00:00:00Z","by":"admin"})";
  // The file is replaced behind the hub's back, and the next request works on this content, so the
  // hub reads the file on each request.
  ASSERT_TRUE(base::WriteFileDurable(file, hundred + "]").ok());
  // Adding a 101st drops 00000000; 00000001 moves to the front, 00000063 sits at index 98, and the
  // new reminder is last.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/reminders", "{" + base + "}")), R"PY(
ids = [r["id"] for r in d["reminders"]]
assert len(ids) == 100 and ids[0] == "00000001" and ids[98] == "00000063", ids[:2]
)PY"),
            "ok\n");

  // An unreadable file lists empty and is set aside before the next write.
  ASSERT_TRUE(base::WriteFileDurable(file, "[{not json").ok());
  // An unparsable file lists as empty instead of failing.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/reminders")), "assert d['reminders'] == [], d"), "ok\n");
  EXPECT_TRUE(send(hub, "POST", "/api/v1/reminders", "{" + base + "}").ends_with(" 200"));
  bool kept = false;
  // The damaged file must survive under a reminders.json.damaged- name with its exact old content.
  for (const base::DirEntry& e : base::ReadDir(hub.data).value_or(std::vector<base::DirEntry>{}))
    kept = kept || (e.name.starts_with("reminders.json.damaged-") &&
                    base::ReadFile(hub.data + "/" + e.name).value_or("") == "[{not json");
  EXPECT_TRUE(kept);
  // The fresh file holds only the one reminder just added.
  EXPECT_EQ(pyCheck(base::ReadFile(file).value_or(""), "assert len(d) == 1, d"), "ok\n");
}

}  // namespace
}  // namespace tarvel
