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
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kCeiling = "light.living_ceiling";
const std::string kFloor = "light.living_floor";

auth::Principal Admin() { return {"user", "", "admin", auth::kScopeAdmin, false, std::nullopt}; }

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
  void TearDown() override {
    for (std::thread& t : later) t.join();
  }

  std::string Device(const std::string& entity) {
    auto d = hub->store->DeviceOf(entity);
    EXPECT_TRUE(d.has_value()) << entity;
    return d ? d->first : "";
  }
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
  api::ActionRun run = Act(kCeiling, "setBrightness", R"({"brightness":50})", "plugin:com.example.probe@1.0.0");
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  ASSERT_TRUE(run.result.has_value());
  const live::ActionResult& r = *run.result;
  EXPECT_EQ(r.Outcome, "success_verified");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_GE(r.LatencyMs, 30);
  EXPECT_LT(r.LatencyMs, 1000);
  EXPECT_EQ(r.Expected.Attrs.at("brightness"), 128);
  ASSERT_TRUE(r.Before && r.After);
  EXPECT_EQ(r.Before->State, "off");
  EXPECT_EQ(r.After->State, "on");

  std::vector<FakeClient::Call> calls = hub->ha.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain + "." + calls[0].service, "light.turn_on");
  EXPECT_EQ(calls[0].entities, std::vector<std::string>{kCeiling});
  EXPECT_EQ(calls[0].data["brightness_pct"].Double(), 50);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(expected, std::vector<std::string>{kCeiling + " plugin"});
  EXPECT_EQ(recorded,
            std::vector<std::string>{Device(kCeiling) + " setBrightness plugin:com.example.probe@1.0.0 success_verified"});
}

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
  EXPECT_GE(callTimes[1] - callTimes[0], 2900ms);  // the re-send waits for half the time-out
}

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
  EXPECT_EQ(expected, std::vector<std::string>{kCeiling + " agent"});
  EXPECT_TRUE(recorded.empty());
}

TEST_F(ActionsTest, RefusalsAndFailures) {
  Start();
  api::ActionRun run = api::runActionResult(*hub->server, base::Context::Background(), nullptr, "nope", "turnOn",
                                            base::Json::Object(), "user");
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "no such device nope");

  auth::Principal kid{"user", "", "kid", auth::kScopeControl, false, auth::Access{}};
  kid.Access->Rooms = {"bedroom"};
  run = Act(kCeiling, "turnOn", "{}", "user", kid);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().code(), "not_allowed");
  EXPECT_FALSE(run.result.has_value());

  run = Act(kCeiling, "setBrightness", R"({"brightness":"high"})");
  ASSERT_FALSE(run.status.ok());
  EXPECT_FALSE(run.status.error().code().empty());
  EXPECT_TRUE(hub->ha.Calls().empty());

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
  EXPECT_EQ(expected, (std::vector<std::string>{kCeiling + " automation", kCeiling + " automation",
                                                kCeiling + " user"}));
}

TEST(ActionSource, ByVia) {
  struct Case {
    const char* via;
    const char* want;
  };
  for (const Case& c : {Case{"ai", "agent"}, Case{"ai:voice", "agent"}, Case{"automation", "automation"},
                        Case{"anticipate", "automation"}, Case{"plugin:com.x@1.0.0", "plugin"},
                        Case{"plugin", "user"}, Case{"user", "user"}, Case{"", "user"},
                        Case{"automation:r1", "user"}})
    EXPECT_EQ(api::expectedSource(c.via), c.want) << c.via;
}

}  // namespace
}  // namespace tarvel::hubkit
