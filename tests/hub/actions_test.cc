// The shared device-action executor on the hub over the synthetic home: the fake Home
// Assistant client takes the calls, and the replay player plays the device's new state
// about 40 ms after a call, as a real device reports back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/held.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both lamps are entities of the synthetic home; only the steps given to Start make one of them
// report a change.
const std::string kCeiling = "light.living_ceiling";
const std::string kFloor = "light.living_floor";

// The last field is std::nullopt, where the restricted principals below pass an auth::Access with
// rooms.
auth::Principal Admin() { return {"user", "", "admin", auth::kScopeAdmin, false, std::nullopt}; }

// Builds one replay step that sets the entity's state and, when attrs is given, its attributes.
// attrs must be valid JSON, because the parse result is dereferenced unchecked.
replay::Step StateStep(std::string entity, std::string state, const char* attrs = nullptr) {
  replay::Step s;
  s.At.value = 1s;
  s.Entity = std::move(entity);
  s.State = std::move(state);
  if (attrs) s.Attrs = *base::ParseJson(attrs);
  return s;
}

// One hub whose devices answer through the replay player: while `answer` is set (when
// there are steps), each service call plays the next step 40 ms later.
class ActionsTest : public ::testing::Test {
 protected:
  // answer is set before the hooks are installed, and the engine's hooks before the engine is
  // handed to the server, so no call sees them half set.
  void Start(std::vector<replay::Step> steps = {}) {
    answer = !steps.empty();
    hub = std::make_unique<Hub>(HubOptions{.steps = std::move(steps)});
    engine = std::make_shared<api::ActionEngine>();
    engine->ExpectChange = [this](const std::string& entity, const std::string& source) {
      std::lock_guard<std::mutex> g(mu);
      expected.push_back(entity + " " + source);
    };
    engine->RecordAction = [this](const std::string& device, const std::string& action, const std::string& via,
                                  const live::ActionResult& r) {
      std::lock_guard<std::mutex> g(mu);
      recorded.push_back(device + " " + action + " " + via + " " + r.Outcome);
    };
    hub->server->actionEngine = engine;
    // Runs for each service call. It only records the time and queues the reply on a thread in
    // later, so the call itself is not held up by the 40 ms.
    hub->ha.BeforeCall = [this](std::string_view, std::string_view, const std::vector<std::string>&) {
      std::lock_guard<std::mutex> g(mu);
      callTimes.push_back(Steady::now());
      if (!answer) return;
      later.emplace_back([this] {
        std::this_thread::sleep_for(40ms);
        EXPECT_TRUE(hub->player->Step().ok());
      });
    };
  }
  // Joining here keeps the reply threads from outliving hub, which they use.
  void TearDown() override {
    for (std::thread& t : later) t.join();
  }

  // Maps an entity to its device id, the first member of DeviceOf's pair. A missing entity fails
  // the test and yields "".
  std::string Device(const std::string& entity) {
    auto d = hub->store->DeviceOf(entity);
    EXPECT_TRUE(d.has_value()) << entity;
    return d ? d->first : "";
  }
  // Runs one action through runActionResult, by default as the admin with via "user".
  api::ActionRun Act(const std::string& entity, const std::string& action, const std::string& params = "{}",
                     const std::string& via = "user", const auth::Principal& p = Admin()) {
    return api::runActionResult(*hub->server, base::Context::Background(), &p, Device(entity), action,
                                *base::ParseJson(params), via);
  }

  std::unique_ptr<Hub> hub;
  std::shared_ptr<api::ActionEngine> engine;
  std::atomic<bool> answer{true};
  std::mutex mu;
  std::vector<std::string> expected;  // guarded by mu
  std::vector<std::string> recorded;  // guarded by mu
  std::vector<Steady::time_point> callTimes;  // guarded by mu
  std::vector<std::thread> later;     // guarded by mu
};

TEST_F(ActionsTest, TheReportedStateVerifiesTheAction) {
  Start({StateStep(kCeiling, "on", R"({"friendly_name":"客厅吸顶灯","supported_color_modes":["brightness"],"brightness":127})")});
  // A via of the form "plugin:<id>" is expected as source "plugin" but recorded with the full via.
  api::ActionRun run = Act(kCeiling, "setBrightness", R"({"brightness":50})", "plugin:com.example.probe@1.0.0");
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  ASSERT_TRUE(run.result.has_value());
  const live::ActionResult& r = *run.result;
  EXPECT_EQ(r.Outcome, "success_verified");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Attempts, 1);
  // The reply plays 40 ms after the call, so the latency is at least that, less timer slack.
  EXPECT_GE(r.LatencyMs, 30);
  EXPECT_LT(r.LatencyMs, 1000);
  // 50 % of 255 is 127.5, expected as 128. The replay reports 127 and still verifies, so the
  // comparison allows that difference.
  EXPECT_EQ(r.Expected.Attrs.at("brightness"), 128);
  ASSERT_TRUE(r.Before && r.After);
  // The ceiling lamp starts off in the synthetic home; the played step turns it on.
  EXPECT_EQ(r.Before->State, "off");
  EXPECT_EQ(r.After->State, "on");

  std::vector<FakeClient::Call> calls = hub->ha.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain + "." + calls[0].service, "light.turn_on");
  EXPECT_EQ(calls[0].entities, std::vector<std::string>{kCeiling});
  // The percent goes out unchanged as brightness_pct; 128 is only the attribute expected back.
  EXPECT_EQ(calls[0].data["brightness_pct"].Double(), 50);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(expected, std::vector<std::string>{kCeiling + " plugin"});
  EXPECT_EQ(recorded,
            std::vector<std::string>{Device(kCeiling) + " setBrightness plugin:com.example.probe@1.0.0 success_verified"});
}

// Without steps, answer is false and the floor lamp never reports. The engine sends once, sends
// again after half the 6 s time-out, then reports timed_out.
TEST_F(ActionsTest, ADeviceThatNeverChangesIsSentTwiceThenTimesOut) {
  Start();
  api::ActionRun run = Act(kFloor, "turnOn");
  ASSERT_TRUE(run.status.ok()) << "timed_out is a result to report, not an error";
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Outcome, "timed_out");
  EXPECT_EQ(run.result->Reason, "the device did not report the change within 6s");
  EXPECT_EQ(run.result->Attempts, 2);
  EXPECT_GE(run.result->LatencyMs, 6000);
  EXPECT_EQ(hub->ha.Calls().size(), 2u);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(callTimes.size(), 2u);
  // Half of 6 s is 3000 ms; the bound of 2900 ms leaves room for timer slack.
  EXPECT_GE(callTimes[1] - callTimes[0], 2900ms);  // the re-send waits for half the time-out
}

// Both with Verify off and with no engine, runActionResult returns only the call's status and no
// result.
TEST_F(ActionsTest, WithoutVerificationOnlyTheCallIsMade) {
  Start();
  engine->Verify = false;
  api::ActionRun run = Act(kCeiling, "turnOn", "{}", "ai:chat");
  EXPECT_TRUE(run.status.ok());
  EXPECT_FALSE(run.result.has_value());
  EXPECT_EQ(hub->ha.Calls().size(), 1u);

  // No live engine at all: the same.
  hub->server->actionEngine = nullptr;
  run = Act(kCeiling, "turnOff");
  EXPECT_TRUE(run.status.ok());
  EXPECT_FALSE(run.result.has_value());
  EXPECT_EQ(hub->ha.Calls().size(), 2u);

  // A failed call is the error.
  hub->ha.SetServiceError("home assistant is not connected");
  run = Act(kCeiling, "turnOn");
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "home assistant is not connected");
  std::lock_guard<std::mutex> g(mu);
  // Only the first call, via "ai:chat", reached ExpectChange, as source "agent"; the later calls
  // had no engine. Nothing was recorded, because Verify was off.
  EXPECT_EQ(expected, std::vector<std::string>{kCeiling + " agent"});
  EXPECT_TRUE(recorded.empty());
}

TEST_F(ActionsTest, RefusalsAndFailures) {
  Start();
  // An unknown device is reported as not found even with a null principal.
  api::ActionRun run = api::runActionResult(*hub->server, base::Context::Background(), nullptr, "nope", "turnOn",
                                            base::Json::Object(), "user");
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "no such device nope");

  // kid holds control scope only for the bedroom, so the ceiling lamp is refused as "not_allowed"
  // and no result is made.
  auth::Principal kid{"user", "", "kid", auth::kScopeControl, false, auth::Access{}};
  kid.Access->Rooms = {"bedroom"};
  run = Act(kCeiling, "turnOn", "{}", "user", kid);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().code(), "not_allowed");
  EXPECT_FALSE(run.result.has_value());

  // A non-numeric brightness is refused as bad input before any call goes out, as the empty call
  // list shows.
  run = Act(kCeiling, "setBrightness", R"({"brightness":"high"})");
  ASSERT_FALSE(run.status.ok());
  EXPECT_FALSE(run.status.error().code().empty());
  EXPECT_TRUE(hub->ha.Calls().empty());

  // With verification on, a failing call yields both a result with outcome "failed" and an error
  // status marked kErrNotVerified. Its message has the form "action not verified: <outcome>:
  // <reason>".
  hub->ha.SetServiceError("boom");
  run = Act(kCeiling, "turnOn");
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Outcome, "failed");
  EXPECT_EQ(run.result->Error, "boom");
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "action not verified: failed: the service call failed (boom)");
  EXPECT_TRUE(run.status.error().Is(live::kErrNotVerified));
}

TEST_F(ActionsTest, AnOfflineDeviceIsNotSentAnything) {
  // The step is played before the action, so the engine sees the lamp as unavailable and sends
  // nothing: zero attempts.
  Start({StateStep(kCeiling, "unavailable")});
  ASSERT_TRUE(hub->player->Step().ok());
  api::ActionRun run = Act(kCeiling, "turnOn");
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Outcome, "device_unavailable");
  EXPECT_EQ(run.result->Reason, "light.living_ceiling reports \"unavailable\"; nothing was sent");
  EXPECT_EQ(run.result->Attempts, 0);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(),
            "action not verified: device_unavailable: light.living_ceiling reports \"unavailable\"; nothing was sent");
  EXPECT_TRUE(hub->ha.Calls().empty());
}

TEST_F(ActionsTest, AutomationsSkipWhatIsAlreadyDone) {
  Start({StateStep(kCeiling, "on")});
  ASSERT_TRUE(hub->player->Step().ok());
  // No reply is played from here on. The user's action later verifies only because the lamp
  // already reports on.
  answer = false;
  for (const char* via : {"automation", "anticipate"}) {
    api::ActionRun run = Act(kCeiling, "turnOn", "{}", via);
    ASSERT_TRUE(run.status.ok());
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->Outcome, "success_verified") << via;
    EXPECT_EQ(run.result->Reason, "already in the requested state; nothing was sent") << via;
    EXPECT_EQ(run.result->Attempts, 0) << via;
  }
  EXPECT_TRUE(hub->ha.Calls().empty());

  // A person's action is sent, and verified at the first look.
  api::ActionRun run = Act(kCeiling, "turnOn", "{}", "user");
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Outcome, "success_verified");
  EXPECT_EQ(run.result->Attempts, 1);
  EXPECT_EQ(hub->ha.Calls().size(), 1u);
  std::lock_guard<std::mutex> g(mu);
  // Both automated runs still announce an expected change with source "automation", though nothing
  // was sent.
  EXPECT_EQ(expected, (std::vector<std::string>{kCeiling + " automation", kCeiling + " automation",
                                                kCeiling + " user"}));
}

// The executor's order: a grouped device over its members' paths, this node's device,
// another node's device, else no such device. The node seams are fakes that record.
TEST_F(ActionsTest, GroupedThenThisNodeThenAnotherNode) {
  Start();
  engine->Verify = false;
  const std::string ceiling = Device(kCeiling);
  std::vector<std::string> log;
  base::Status fedResult = base::Ok();
  // A minimal device whose name equals its id, in the given room.
  auto member = [](std::string id, std::string room) {
    model::Device d;
    d.ID = std::move(id);
    d.Name = d.ID;
    d.Room = std::move(room);
    return d;
  };
  auto nodes = std::make_shared<api::ActionNodes>();
  // "grp" and the ceiling's own id have two members, "single" has one, and every other id has
  // none.
  nodes->deviceMembers = [&](const std::string& id) -> std::vector<model::Device> {
    if (id == "grp" || id == ceiling) return {member(id + "@n1", "living"), member(id + "@n2", "living")};
    if (id == "single") return {member("single@n1", "living")};
    return {};
  };
  nodes->actOnPaths = [&](const base::Context&, const std::vector<model::Device>& members, const std::string& action,
                          const base::Json& params, const std::string& via, const std::string& by) {
    // Logs the first two members, which suffices for the two-member groups used here.
    log.push_back("paths " + members[0].ID + "," + members[1].ID + " " + action + " " + *base::ToJson(params) + " " +
                  via + " " + by);
    // Every path fails, so the answers below show this error passed through unchanged.
    return base::Status(base::Error("no path to this device is online"));
  };
  // Only "far" belongs to another node, "n2".
  nodes->fedDevice = [&](const std::string& id) -> std::optional<std::pair<model::Device, std::string>> {
    if (id != "far") return std::nullopt;
    return std::pair{member("far", "living"), std::string("n2")};
  };
  nodes->fedAction = [&](const base::Context&, const std::string& node, const std::string& id,
                         const std::string& action, const base::Json&, const std::string& via, const std::string& by) {
    log.push_back("fed " + node + " " + id + " " + action + " " + via + " " + by);
    return fedResult;
  };
  nodes->recordFedAction = [&](const std::string& action, const std::string& via, const base::Status& err,
                               const model::Device& d) {
    log.push_back("record " + action + " " + via + " " + (err.ok() ? "ok" : err.error().message()) + " " + d.ID);
  };
  hub->server->actionNodes = nodes;
  const auth::Principal admin = Admin();
  // Every call uses turnOn with params {"x":1} and via "ai". With onePath set, the call names one
  // member, so this node's device acts itself.
  auto act = [&](const std::string& id, const auth::Principal& p = Admin(), bool onePath = false) {
    return api::runActionResult(*hub->server, base::Context::Background(), &p, id, "turnOn",
                                *base::ParseJson(R"({"x":1})"), "ai", nullptr, onePath);
  };

  // A grouped id goes over its paths, even one this node holds; the paths' error is the answer.
  for (const std::string& id : {std::string("grp"), ceiling}) {
    api::ActionRun run = act(id);
    EXPECT_FALSE(run.result);
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().message(), "no path to this device is online");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"paths grp@n1,grp@n2 turnOn {\"x\":1} ai admin",
                                           "paths " + ceiling + "@n1," + ceiling + "@n2 turnOn {\"x\":1} ai admin"}));
  EXPECT_TRUE(hub->ha.Calls().empty());

  // For one member (onePath), and with a single member, this node's device acts itself.
  log.clear();
  api::ActionRun run = act(ceiling, admin, true);
  EXPECT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(hub->ha.Calls().size(), 1u);
  // A one-member list does not make "single" a group, and it is neither local nor on another node,
  // so it is not found.
  run = act("single");
  EXPECT_EQ(run.status.error().message(), "no such device single");
  EXPECT_TRUE(log.empty());

  // A restricted member is checked against the first member, and nothing goes out.
  auth::Principal kid{"user", "", "kid", auth::kScopeControl, false, auth::Access{}};
  kid.Access->Rooms = {"bedroom"};
  // grp is checked on its first member and far on its device; both are in "living", outside kid's
  // rooms, so no seam is reached.
  for (const char* id : {"grp", "far"}) {
    run = act(id, kid);
    ASSERT_FALSE(run.status.ok()) << id;
    EXPECT_EQ(run.status.error().code(), "not_allowed") << id;
  }
  EXPECT_TRUE(log.empty());

  // Another node's device runs there and is recorded, with its error when it fails.
  run = act("far");
  EXPECT_TRUE(run.status.ok());
  EXPECT_FALSE(run.result);
  fedResult = base::Error("that node is not in this home any more");
  run = act("far");
  EXPECT_EQ(run.status.error().message(), "that node is not in this home any more");
  EXPECT_EQ(log, (std::vector<std::string>{"fed n2 far turnOn ai admin", "record turnOn ai ok far",
                                           "fed n2 far turnOn ai admin",
                                           "record turnOn ai that node is not in this home any more far"}));
  EXPECT_EQ(act("nope").status.error().message(), "no such device nope");
}

// Held changes through the confirmation and undo routes, served in process.
TEST_F(ActionsTest, ConfirmWeighsEveryActionAndUndoesInReverse) {
  Start();
  engine->Verify = false;
  api::Server& s = *hub->server;
  const auth::Principal admin = Admin();
  const std::string ceiling = Device(kCeiling);
  // Calls the route in process as the admin with body {"id": id} and returns the status and body
  // joined by a space.
  auto post = [&](const std::string& path, const std::string& id) {
    api::InnerReply r = api::inner(s, base::Context::Background(), admin, "POST", path, {},
                                   *base::ParseJson(R"({"id":")" + id + R"("})"));
    return std::to_string(r.status) + " " + r.body;
  };
  // Holds a pending change of device actions on the ceiling lamp for "user:admin", labelled
  // "lamp".
  auto held = [&](std::vector<model::ActionRequest> actions) {
    return api::holdPut(s, api::HeldStore::kPending, "user:admin", ceiling, std::move(actions), "lamp", nullptr,
                        nullptr);
  };
  model::ActionRequest on{"turnOn", base::Json::Object()}, unlock{"unlock", base::Json::Object()};
  model::ActionRequest dim{"setBrightness", *base::ParseJson(R"({"brightness":50})")};

  // One action of high risk stops the whole change before anything runs, and the entry is gone.
  std::string id = held({on, unlock});
  // The unlock action stops the whole change with 403 before turnOn runs. The entry is dropped, so
  // the second confirm gets 404.
  EXPECT_EQ(post("/api/v1/ai/confirm", id), "403 {\"error\":{\"code\":\"forbidden\",\"message\":\"not from AI\"}}\n");
  EXPECT_TRUE(hub->ha.Calls().empty());
  EXPECT_EQ(post("/api/v1/ai/confirm", id).substr(0, 4), "404 ");

  // The lamp was off: the way back undoes the brightness, then the switching on.
  id = held({on, dim});
  std::string answer = post("/api/v1/ai/confirm", id);
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
  base::Json done = (*base::ParseJson(answer.substr(4)))["done"];
  EXPECT_EQ(done["text"].string_value(), "lamp");
  EXPECT_EQ(done["status"].string_value(), "sent");
  std::vector<hubkit::FakeClient::Call> calls = hub->ha.Calls();
  // turnOn and setBrightness each become a turn_on call; the second carries brightness_pct 50.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].service, "turn_on");
  EXPECT_EQ(*base::ToJson(calls[1].data), R"({"brightness_pct":50})");
  std::optional<api::AiHeld> back =
      api::holdTake(s, api::HeldStore::kUndo, done["undoId"].string_value(), admin);
  ASSERT_TRUE(back);
  std::vector<std::string> undo;
  for (const model::ActionRequest& a : back->Actions) undo.push_back(a.action);
  // The undo runs in reverse: the brightness first, then the switching on. Both become turnOff
  // because the lamp was off.
  EXPECT_EQ(undo, (std::vector<std::string>{"turnOff", "turnOff"}));

  // An undo entry of device actions answers the highest status word of its actions.
  id = api::holdPut(s, api::HeldStore::kUndo, "user:admin", ceiling, back->Actions, "lamp", nullptr, nullptr);
  EXPECT_EQ(post("/api/v1/ai/undo", id), "200 {\"undone\":\"lamp\",\"status\":\"sent\"}\n");
  // The two turnOff actions of the undo add two calls to the earlier two.
  EXPECT_EQ(hub->ha.Calls().size(), 4u);

  // A change with a function: its undo function is kept; a failing run is not put back.
  int reverted = 0;
  // A change with no device and no actions, only a function. The function returns an undo
  // function, which confirm keeps under undoId.
  id = api::holdPut(s, api::HeldStore::kPending, "user:admin", "", {}, "⚙ rule", [&](const base::Context&) {
    return base::Result<api::HeldUndo>(api::HeldUndo([&](const base::Context&) {
      ++reverted;
      return base::Ok();
    }));
  }, nullptr);
  answer = post("/api/v1/ai/confirm", id);
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
  const std::string undoID = (*base::ParseJson(answer.substr(4)))["done"]["undoId"].string_value();
  // A function change's answer carries no status word, unlike the device change above.
  EXPECT_EQ(answer, "200 {\"done\":{\"text\":\"⚙ rule\",\"undoId\":\"" + undoID + "\"}}\n");
  EXPECT_EQ(post("/api/v1/ai/undo", undoID), "200 {\"undone\":\"⚙ rule\"}\n");
  EXPECT_EQ(reverted, 1);
  id = api::holdPut(s, api::HeldStore::kPending, "user:admin", "", {}, "⚙ rule", [](const base::Context&) {
    return base::Result<api::HeldUndo>(base::Error("the rule could not be saved"));
  }, nullptr);
  // A failing function answers 502 with code backend_error, and the entry is not put back, so the
  // next confirm gets 404.
  EXPECT_EQ(post("/api/v1/ai/confirm", id),
            "502 {\"error\":{\"code\":\"backend_error\",\"message\":\"the rule could not be saved\"}}\n");
  EXPECT_EQ(post("/api/v1/ai/confirm", id).substr(0, 4), "404 ");

  // A device that is gone.
  id = api::holdPut(s, api::HeldStore::kPending, "user:admin", "d_gone", {on}, "gone", nullptr, nullptr);
  EXPECT_EQ(post("/api/v1/ai/confirm", id),
            "404 {\"error\":{\"code\":\"not_found\",\"message\":\"no such device\"}}\n");
}

// The "ai" forms map to "agent", and "automation" and "anticipate" map to "automation". Only
// "plugin:" with an id maps to "plugin". Bare "plugin", "automation:r1", "" and the rest fall back
// to "user".
TEST(ActionSource, ByVia) {
  struct Case {
    const char* via;
    const char* want;
  };
  for (const Case& c : {Case{"ai", "agent"}, Case{"ai:voice", "agent"}, Case{"ai-confirmed", "agent"},
                        Case{"ai-undo", "agent"}, Case{"recovery", "user"}, Case{"leave-home", "user"}, Case{"automation", "automation"},
                        Case{"anticipate", "automation"}, Case{"plugin:com.x@1.0.0", "plugin"},
                        Case{"plugin", "user"}, Case{"user", "user"}, Case{"", "user"},
                        Case{"automation:r1", "user"}})
    EXPECT_EQ(api::expectedSource(c.via), c.want) << c.via;
}

}  // namespace
}  // namespace tarvel::hubkit
