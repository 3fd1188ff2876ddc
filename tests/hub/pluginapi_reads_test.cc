// The Plugin API's reads on the whole hub over loopback: every operation the handler
// table marks as a read is answered without waiting (no file, no outgoing call, no wait
// on a context, no lock held over such work) and, where written straight into the reply,
// in the bytes of its handler's value; and a read still answers at once while every
// thread of the worker pool is held by slow net.fetch calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/blocking.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "ha/client.h"
#include "hubkit.h"
#include "live/engine.h"
#include "plugins/manager.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::hubkit {
namespace {

constexpr const char kID[] = "demo.plugins.reader";

// A declarative plugin's manifest with these manifest members, disclosing every data
// category the reads read.
std::string declarative(const std::string& id, const std::string& members) {
  std::string mf = plugins::testing::manifestJSON(id, plugins::testing::kDeclarative, members);
  const std::string cats = R"("categories": ["presence", "network"])";
  mf.replace(mf.find(cats), cats.size(),
             R"("categories": ["presence", "network", "household_state", "home_metadata", "history"])");
  return mf;
}

// A declarative plugin that may read everything the reads read, and fetch from a host
// of the home network.
std::string readerManifest() {
  return declarative(kID, R"("permissions": {"required": ["world.home.read", "world.room.read",
      "world.entity.read", "world.relation.read", "device.read", "device.state.read", "presence.read",
      "history.read", "storage.private", "network.lan"]},
  "network": {"lan": true},
  "settings": [{"key": "lan", "type": "host", "label": {"en": "Hub"}}],)");
}

HubOptions readerHub(base::HttpServerOptions http = {}) {
  HubOptions o;
  o.files = {{"plugin_flags.json", R"({"localPluginDevelopment": true})"}};
  o.setup = [](Hub& h) {
    h.server->StartPlugins(h.context());
    h.server->Plugins->AllowLoopbackLAN = true;
  };
  o.http = http;
  return o;
}

// Installs and starts a plugin signed with the developer key (enrolled before); its token.
std::string startPlugin(Hub& hub, const std::string& id, const std::string& manifest) {
  plugins::Manager& m = *hub.server->Plugins;
  plugins::InstallOptions install;
  install.ApproveRequired = true;
  install.Enable = true;
  install.Source = "LOCAL_DEV";
  plugins::InstallResult got = m.Install(base::Context::Background(), plugins::testing::signedPackage(manifest), install);
  EXPECT_TRUE(got.Status.ok()) << got.Status.Text();
  plugins::SessionPtr session = m.Session(id);
  return session ? session->Token() : "";
}

// Installs and starts the reader; its token.
std::string startReader(Hub& hub) {
  EXPECT_TRUE(hub.server->Plugins->EnrollDevKey(plugins::testing::kDevKeyID, plugins::testing::devPublicKey()).ok());
  return startPlugin(hub, kID, readerManifest());
}

// One call through the gateway with a client of this process.
base::Result<base::HttpResponse> call(base::HttpClient& client, Hub& hub, const std::string& token,
                                      const std::string& body) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = hub.url + "/plugin-api/v1/call";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  return client.Do(base::Context::Background(), req);
}

// Records what MayBlock reports inside a non-blocking scope, from any thread.
class BlockingRecorder {
 public:
  BlockingRecorder() {
    base::SetBlockingHook([this](std::string_view what) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.emplace_back(what);
    });
  }
  ~BlockingRecorder() { base::SetBlockingHook(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

TEST(HubPluginAPIReads, NoReadWaits) {
  BlockingRecorder recorder;
  // The recorder sees what waits inside a scope, and only there.
  {
    base::NonBlockingScope scope;
    (void)base::ReadFile("/nonexistent/tarvel");
  }
  (void)base::ReadFile("/nonexistent/tarvel");
  ASSERT_EQ(recorder.Take(), std::vector<std::string>{"file read"});

  Hub hub(readerHub());
  const std::string token = startReader(hub);
  ASSERT_FALSE(token.empty());
  const std::string lamp = FirstDeviceOfType(*hub.store, "light");
  ASSERT_FALSE(lamp.empty());
  base::HttpClientPtr client = base::NewHttpClient();

  // The store is loaded (a write is no read, and waits as it may), then read.
  auto set = call(*client, hub, token, R"({"op":"storage.set","args":{"key":"k","value":{"a":[1,"<b>"]}}})");
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(set->status, 200) << set->body;
  recorder.Take();

  // Arguments that reach each read's whole path; a read the table gains later runs with
  // none, which still passes its checks.
  const std::map<std::string, std::string> args = {
      {"room.get", R"({"room":"bedroom"})"},
      {"device.get", R"({"device":")" + lamp + R"("})"},
      {"state.get", R"({"device":")" + lamp + R"("})"},
      {"capabilities.match", R"({"requires":["power"],"optional":["brightness"]})"},
      {"storage.get", R"({"key":"k"})"},
      {"storage.list", R"({"prefix":""})"},
  };
  const api::OpTable& table = api::handlers(*hub.server);
  int reads = 0;
  for (const auto& [op, entry] : table) {
    if (!entry.read()) continue;
    reads++;
    auto it = args.find(op);
    const std::string body = R"({"op":")" + op + R"(","args":)" + (it == args.end() ? "{}" : it->second) + "}";
    auto got = call(*client, hub, token, body);
    ASSERT_TRUE(got.ok()) << op;
    EXPECT_NE(got->status, 500) << op << ": " << got->body;
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{}) << op;
  }
  EXPECT_GE(reads, 14);
  auto stored = call(*client, hub, token, R"({"op":"storage.get","args":{"key":"k"}})");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->body, "{\"result\":{\"value\":{\"a\":[1,\"<b>\"]}}}\n");

  // The replies written straight are the bytes of the handlers' values, which the other
  // callers (a WebAssembly plugin, a skill, a view) get.
  for (const char* op : {"rooms.list", "devices.list", "storage.get", "storage.list"}) {
    const std::string argsText = args.count(op) ? args.at(op) : "{}";
    auto got = call(*client, hub, token, std::string(R"({"op":")") + op + R"(","args":)" + argsText + "}");
    ASSERT_TRUE(got.ok());
    base::Result<base::Json> value = api::pluginCall(*hub.server, base::Context::Background(),
                                                     hub.server->Plugins->Session(kID), op,
                                                     *base::ParseJson(argsText), "");
    ASSERT_TRUE(value.ok()) << op;
    base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
    w.Value(*value);
    EXPECT_EQ(got->body, "{\"result\":" + w.text() + "}\n") << op;
  }
}

// rooms.list is the rooms as they are now. Every input of a room's live state (lights,
// sensors, climate, doors and windows, an entity gone unavailable, the connection to Home
// Assistant), of its occupancy belief (a reading, and time passing with no reading at
// all) and of the list itself (a room renamed) shows in the very next call, on the
// connection that asked before and on new ones; and the reply is always the rooms one by
// one as room.get reads them, with the occupancy members only for a plugin that may read
// presence, however the two plugins' calls take turns.
TEST(HubPluginAPIReads, RoomsListFollowsEveryInput) {
  using std::chrono::seconds;
  base::ManualClock live(base::ManualClock::TimePoint(seconds(1700003600)));
  replay::Step rename;
  rename.At.value = seconds(1);
  rename.Kind = "registry";
  rename.Registry.emplace();
  rename.Registry->Areas = replay::SyntheticHome().Areas;
  rename.Registry->Areas->front().name = "Lounge";
  HubOptions o = readerHub();
  o.liveClock = &live;
  o.steps = {rename};
  Hub hub(o);
  const std::string reader = startReader(hub);
  const std::string plainID = "demo.plugins.plain";
  const std::string plain =
      startPlugin(hub, plainID, declarative(plainID, R"("permissions": {"required": ["world.room.read"]},)"));
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(plain.empty());
  base::HttpClientPtr kept = base::NewHttpClient();

  // The bytes of a reply's result ({"result":VALUE} and a newline).
  auto result = [](const base::Result<base::HttpResponse>& r) -> std::string {
    if (!r.ok()) return "failed: " + r.error().message();
    const std::string head = "{\"result\":", tail = "}\n";
    if (r->status != 200 || !r->body.starts_with(head) || !r->body.ends_with(tail))
      return std::to_string(r->status) + " " + r->body;
    return r->body.substr(head.size(), r->body.size() - head.size() - tail.size());
  };
  // A plugin's rooms.list: the same on the kept connection, again, and on new ones.
  const std::string list = R"({"op":"rooms.list"})";
  auto listed = [&](const std::string& token) {
    const std::string got = result(call(*kept, hub, token, list));
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(result(call(*base::NewHttpClient(), hub, token, list)), got) << "on a new connection";
    EXPECT_EQ(result(call(*kept, hub, token, list)), got) << "asked again";
    return got;
  };
  // The rooms of a list one by one, through room.get.
  auto oneByOne = [&](const std::string& token, const std::string& rooms) {
    base::Result<base::Json> parsed = base::ParseJson(rooms);
    if (!parsed.ok()) return std::string("unreadable");
    std::string out = "{\"rooms\":[";
    for (const base::Json& room : (*parsed)["rooms"].items()) {
      if (out.back() != '[') out += ",";
      out += result(call(*kept, hub, token,
                         R"({"op":"room.get","args":{"room":")" + room["id"].string_value() + R"("}})"));
    }
    return out + "]}";
  };
  // What the handler answers the other callers (a WebAssembly plugin, a skill, a view).
  auto handled = [&] {
    base::Result<base::Json> v = api::pluginCall(*hub.server, base::Context::Background(),
                                                 hub.server->Plugins->Session(kID), "rooms.list",
                                                 base::Json::Object(), "");
    if (!v.ok()) return v.error().message();
    base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
    w.Value(*v);
    return w.text();
  };
  // The entrance's occupancy word in a list.
  auto entrance = [](const std::string& rooms) {
    base::Result<base::Json> parsed = base::ParseJson(rooms);
    if (parsed.ok())
      for (const base::Json& room : (*parsed)["rooms"].items())
        if (room["id"].string_value() == "entrance") return room["occupancy"].string_value();
    return std::string("none");
  };
  // A new state of an entity, changed now on the live clock, as Home Assistant sends it.
  auto set = [&](const std::string& entity, const std::string& state, const std::string& attributes = "{}") {
    std::optional<ha::State> held = hub.store->StateOf(entity);
    ASSERT_TRUE(held.has_value()) << entity;
    ha::State now = *held;
    now.state = state;
    const base::Json more = *base::ParseJson(attributes);
    for (const base::JsonMember& m : more.members()) now.attributes.Set(m.key, m.value);
    now.last_changed = now.last_updated = now.last_reported = base::Time::FromSys(live.Now());
    hub.store->applyState(entity, now, *held);
  };
  auto tick = [&](seconds by) {
    live.Advance(by);
    hub.server->Live->Tick();
  };

  struct Change {
    std::string what;
    std::function<void()> make;
    bool sameEntranceState = false;  // only the entrance belief's strength changes
  };
  const std::vector<Change> changes = {
      {"a light turned on", [&] { set("light.living_ceiling", "on", R"({"brightness":255})"); }},
      {"its brightness", [&] { set("light.living_ceiling", "on", R"({"brightness":64})"); }},
      {"a temperature", [&] { set("sensor.living_temperature", "24.1"); }},
      {"a humidity", [&] { set("sensor.bathroom_humidity", "61"); }},
      {"a light level", [&] { set("sensor.bathroom_illuminance", "300"); }},
      {"a climate mode and target", [&] { set("climate.bedroom_ac", "heat", R"({"temperature":21})"); }},
      {"a climate target alone", [&] { set("climate.bedroom_ac", "heat", R"({"temperature":22.5})"); }},
      {"a door opened", [&] { set("binary_sensor.bathroom_door", "on"); }},
      {"a window closed", [&] { set("binary_sensor.bedroom_window", "off"); }},
      {"a presence sensor", [&] { set("binary_sensor.bedroom_presence", "on"); }},
      {"an entity gone unavailable", [&] { set("sensor.living_temperature", "unavailable"); }},
      {"motion", [&] { set("binary_sensor.entrance_presence", "on"); }},
      {"motion over and time passing into another belief",
       [&] {
         live.Advance(seconds(10));
         set("binary_sensor.entrance_presence", "off");
         tick(seconds(190));
       }},
      {"time passing within one belief", [&] { tick(seconds(100)); }, true},
      {"time passing again", [&] { tick(seconds(100)); }, true},
      {"a room renamed", [&] { ASSERT_TRUE(hub.player->Step().ok()); }},
      {"Home Assistant gone",
       [&] {
         hub.ha.connected = false;
         hub.store->onDisconnect(base::Error(ha::kNotConnected));
       }},
  };

  std::string before = listed(reader);
  listed(plain);
  ASSERT_NE(before.find("\"occupancy\":"), std::string::npos) << before;
  for (const Change& c : changes) {
    c.make();
    const std::string now = listed(reader), nowPlain = listed(plain);
    EXPECT_NE(now, before) << c.what;
    EXPECT_EQ(now, oneByOne(reader, now)) << c.what;
    EXPECT_EQ(handled(), now) << c.what;
    EXPECT_EQ(nowPlain, oneByOne(plain, nowPlain)) << c.what;
    EXPECT_EQ(nowPlain.find("occupancy"), std::string::npos) << c.what << ": " << nowPlain;
    if (c.sameEntranceState) {
      EXPECT_EQ(entrance(now), entrance(before)) << c.what;
    }
    before = now;
  }
  EXPECT_EQ(entrance(before), "unknown") << before;
}

TEST(HubPluginAPIReads, AReadAnswersWhileEveryWorkerIsHeld) {
  constexpr int kWorkers = 8;
  // A host of the home network that holds every request until released.
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  auto slow = base::HttpServer::Listen({}, [&](base::ResponseWriter& w, base::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    held++;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    (void)w.Write("late");
  });
  ASSERT_TRUE(slow.ok());
  const std::string host = "127.0.0.1:" + std::to_string((*slow)->port());

  base::HttpServerOptions http;
  http.min_threads = kWorkers;
  http.max_threads = kWorkers;
  Hub hub(readerHub(http));
  const std::string token = startReader(hub);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(hub.server->Plugins->SetSettings(kID, {{"lan", base::Json(host)}}).ok());

  // The client's connection is open before the workers are taken.
  base::HttpClientPtr client = base::NewHttpClient();
  ASSERT_TRUE(call(*client, hub, token, R"({"op":"home.get"})").ok());

  std::vector<std::thread> fetches;
  std::vector<int> statuses(kWorkers, 0);
  for (int i = 0; i < kWorkers; i++)
    fetches.emplace_back([&, i] {
      base::HttpClientPtr client = base::NewHttpClient();
      auto got = call(*client, hub, token, R"({"op":"net.fetch","args":{"url":"http://)" + host + R"(/slow"}})");
      statuses[i] = got.ok() ? got->status : -1;
    });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held == kWorkers; }));
  }

  const auto start = std::chrono::steady_clock::now();
  auto rooms = call(*client, hub, token, R"({"op":"rooms.list"})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rooms.ok());
  EXPECT_EQ(rooms->status, 200) << rooms->body;
  EXPECT_NE(rooms->body.find("\"rooms\":[{\"id\":"), std::string::npos) << rooms->body;
  EXPECT_LT(took, std::chrono::milliseconds(50));

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : fetches) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kWorkers, 200));
  (*slow)->Stop();
}

}  // namespace
}  // namespace tarvel::hubkit
