/*
 * Exercises LabDevices end to end: a lab is built over a ManualClock, a collecting sink and a
 * two-entity home, calls go in through Execute or SetState, and results are read from the
 * collected state_changed events, from State and from Calls. Changes from Execute land on the
 * lab's effect thread after the call returned, so the Changes sink lets a test block until a given
 * number of them arrived. Tests that must see no delayed change set the delay to an hour, so only
 * immediate changes reach the sink before the lab stops.
 */
#include "replay/lab_devices.h"

#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>

#include "ha/client.h"

namespace tarvel::replay {
namespace {

using std::chrono::hours;

// A sink that keeps every state change and lets a test wait for them.
class Changes : public Sink {
 public:
  void Connected(bool) override {}
  void Install(model::Snapshot) override {}
  void Tick(base::Time) override {}
  // Decoding here lets tests compare states and attributes rather than event JSON; the notify
  // happens under the lock, so a waiter cannot miss the push.
  void Event(const ha::Event& e) override {
    ha::StateChanged sc = *ha::Decode<ha::StateChanged>(e.data);
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(std::move(sc));
    cv_.notify_all();
  }
  // Waits (up to 10 s) until n changes arrived and returns them all.
  std::vector<ha::StateChanged> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    // The wait also ends at the timeout with fewer changes, so callers check the returned size
    // themselves.
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ha::StateChanged> got_;
};

// The friendly_name and temperature set here reappear in the expected attributes, the temperature
// written as 24.
std::vector<ha::State> home() {
  ha::State light;
  light.entity_id = "light.bedroom";
  light.state = "off";
  light.attributes.Set("friendly_name", "卧室灯");
  ha::State ac;
  ac.entity_id = "climate.ac";
  ac.state = "cool";
  ac.attributes.Set("temperature", 24.0);
  return {light, ac};
}

base::Json obj(const char* json) { return *base::ParseJson(json); }

class LabDevicesTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  Changes sink;
  std::atomic<int> ticks{0};  // the after-change hook runs on the effect thread
};

TEST_F(LabDevicesTest, ACallChangesTheEntityAfterItReturned) {
  LabDevices lab(clock, sink, home(), [this] { ++ticks; });
  ASSERT_TRUE(lab.Execute(base::Context::Background(), "light", "turn_on", {"light.bedroom"},
                          obj(R"({"brightness_pct":50})"))
                  .ok());
  std::vector<ha::StateChanged> got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].new_state && got[0].old_state);
  EXPECT_EQ(got[0].new_state->state, "on");
  // 50 × 255 / 100 = 127.5; the new attribute is merged with the friendly_name the light already
  // had.
  EXPECT_EQ(*base::ToJson(got[0].new_state->attributes), R"({"brightness":127.5,"friendly_name":"卧室灯"})");
  // The ManualClock is never advanced, so the stamped time is exactly its current reading.
  EXPECT_EQ(got[0].new_state->last_changed, base::Time::FromSys(clock.Now()));
  EXPECT_EQ(got[0].old_state->state, "off");
  EXPECT_EQ(lab.State("light.bedroom").state, "on");
  lab.Stop();  // the hook runs after the sink, on the effect thread
  // ticks is read only after Stop, since WaitFor can return while the hook is still running on the
  // effect thread.
  EXPECT_EQ(ticks, 1);

  std::vector<LabCall> calls = lab.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Applied);
  std::string json = *base::ToJson(calls[0]);
  // The record starts with the wall-clock "at" field, so the comparison begins at "domain" to stay
  // independent of the time.
  EXPECT_EQ(json.substr(json.find("\"domain\"")),
            R"("domain":"light","service":"turn_on","entity":"light.bedroom","data":{"brightness_pct":50},"applied":true})");
}

// All cases run on one lab in order, so each starts from what the previous case left: the first
// toggle turns the light on, the second back off, and climate.ac stays "cool" because toggle flips
// only on and off.
TEST_F(LabDevicesTest, TheServiceDecidesTheNewState) {
  struct Case {
    const char* service;
    const char* data;
    const char* entity;
    const char* state;  // the new state
    const char* attrs;  // the attributes after the change
  };
  // turn_on skips brightness_pct "x" as not a number but copies percentage 30, which turn_off
  // keeps; cover.new, unknown to the home, is created by open_cover, and "press" changes nothing.
  const Case cases[] = {
      {"toggle", "{}", "light.bedroom", "on", R"({"friendly_name":"卧室灯"})"},
      {"toggle", "{}", "light.bedroom", "off", R"({"friendly_name":"卧室灯"})"},
      {"toggle", "{}", "climate.ac", "cool", R"({"temperature":24})"},
      {"turn_on", R"({"percentage":30,"brightness_pct":"x"})", "light.bedroom", "on",
       R"({"friendly_name":"卧室灯","percentage":30})"},
      {"turn_off", "{}", "light.bedroom", "off", R"({"friendly_name":"卧室灯","percentage":30})"},
      {"set_hvac_mode", "{}", "climate.ac", "", R"({"temperature":24})"},
      {"set_hvac_mode", R"({"hvac_mode":"heat"})", "climate.ac", "heat", R"({"temperature":24})"},
      {"set_temperature", R"({"temperature":21})", "climate.ac", "heat", R"({"temperature":21})"},
      {"set_percentage", "{}", "climate.ac", "on", R"({"percentage":null,"temperature":21})"},
      {"open_cover", "{}", "cover.new", "open", R"({"current_position":100})"},
      {"close_cover", "{}", "cover.new", "closed", R"({"current_position":0})"},
      {"set_cover_position", R"({"position":40})", "cover.new", "open", R"({"current_position":40})"},
      {"press", "{}", "cover.new", "open", R"({"current_position":40})"},
  };
  LabDevices lab(clock, sink, home());
  std::size_t n = 0;
  for (const Case& c : cases) {
    // The domain "any" is passed throughout because only the service name decides the change.
    ASSERT_TRUE(lab.Execute(base::Context::Background(), "any", c.service, {c.entity}, obj(c.data)).ok());
    std::vector<ha::StateChanged> got = sink.WaitFor(++n);  // one change after another
    ASSERT_EQ(got.size(), n) << c.service;
    const ha::State& s = *got.back().new_state;
    EXPECT_EQ(s.entity_id, c.entity) << c.service;
    EXPECT_EQ(s.state, c.state) << c.service;
    EXPECT_EQ(*base::ToJson(s.attributes), c.attrs) << c.service;
  }
  EXPECT_FALSE(sink.WaitFor(n)[9].old_state) << "an entity the lab does not know has no old state";
}

TEST_F(LabDevicesTest, FailureModes) {
  // A delay no test waits for: only "unavailable" changes anything while the test runs.
  LabDevices lab(clock, sink, home(), {}, {.delay = hours(1)});
  lab.Fail("climate.ac", "error");
  // The error on climate.ac ends the call at the second entity: the light before it is recorded as
  // applied, cover.third after it is never reached.
  base::Status st = lab.Execute(base::Context::Background(), "homeassistant", "turn_on",
                                {"light.bedroom", "climate.ac", "cover.third"}, base::Json());
  ASSERT_FALSE(st.ok());
  // The failure reaches the caller as a REST error with a status and body, as a failing Home
  // Assistant call would.
  std::optional<ha::RESTError> rest = ha::RESTErrorOf(st.error());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Status, 500);
  EXPECT_EQ(rest->Body, "synthetic failure");
  std::vector<LabCall> calls = lab.Calls();
  ASSERT_EQ(calls.size(), 2u) << "the third entity is neither recorded nor changed";
  EXPECT_TRUE(calls[0].Applied);
  EXPECT_FALSE(calls[1].Applied);

  lab.Fail("light.bedroom", "timeout");
  lab.Fail("climate.ac", "unavailable");
  EXPECT_TRUE(lab.Execute(base::Context::Background(), "x", "turn_off", {"light.bedroom", "climate.ac"}, base::Json())
                  .ok());
  // Only climate.ac changes: "unavailable" applies at once, while "timeout" leaves the light
  // untouched.
  std::vector<ha::StateChanged> got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entity_id, "climate.ac");
  EXPECT_EQ(got[0].new_state->state, "unavailable");
  calls = lab.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[2].Applied);
  EXPECT_FALSE(calls[3].Applied);

  lab.Fail("light.bedroom", "");
  lab.Fail("climate.ac", "melting");
  ASSERT_TRUE(lab.Execute(base::Context::Background(), "x", "turn_on", {"light.bedroom", "climate.ac"}, base::Json())
                  .ok());
  calls = lab.Calls();
  EXPECT_TRUE(calls[4].Applied) << "an empty mode clears the mode";
  EXPECT_FALSE(calls[5].Applied) << "an unknown mode is recorded as not applied";
  // Stop drops the light's turn_on change and the earlier applied ones still waiting their hour,
  // so the count stays at the one immediate change.
  lab.Stop();
  EXPECT_EQ(sink.Count(), 1u) << "waiting changes are dropped when the lab stops";
}

TEST_F(LabDevicesTest, TheRecordIsBounded) {
  LabDevices lab(clock, sink, home(), {}, {.delay = hours(1)});
  // Odd i sets "timeout", even i clears it; the call with i = 20000 pushes the record past
  // kMaxCalls and cuts it to kKeepCalls, and being even it is applied. The hour delay keeps
  // applied toggles from producing changes during the loop.
  for (std::size_t i = 0; i < LabDevices::kMaxCalls + 1; ++i) {
    lab.Fail("light.bedroom", i % 2 ? "timeout" : "");
    ASSERT_TRUE(lab.Execute(base::Context::Background(), "light", "toggle", {"light.bedroom"}, base::Json()).ok());
  }
  std::vector<LabCall> calls = lab.Calls();
  ASSERT_EQ(calls.size(), LabDevices::kKeepCalls);
  EXPECT_TRUE(calls.back().Applied) << "the newest call (an even one) is kept";
}

TEST_F(LabDevicesTest, SetStateNow) {
  LabDevices lab(clock, sink, home(), [this] { ++ticks; });
  // A non-object attributes value is refused before anything is sent, as the zero count then
  // shows.
  EXPECT_EQ(lab.SetState("light.bedroom", "on", obj("[1]")).error().message(),
            "the attributes must be a JSON object");
  EXPECT_EQ(sink.Count(), 0u);
  clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(lab.SetState("light.bedroom", "off", obj(R"({"brightness":3})")).ok());
  ASSERT_TRUE(lab.SetState("sensor.new", "1").ok());
  std::vector<ha::StateChanged> got = sink.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << "SetState hands the change over before it returns";
  EXPECT_EQ(got[0].new_state->state, "off") << "the state is set anew even when its text stays";
  EXPECT_EQ(got[0].new_state->last_updated, base::Time::FromSys(clock.Now()));
  // The given brightness is laid over the earlier attributes, so friendly_name stays.
  EXPECT_EQ(*base::ToJson(got[0].new_state->attributes), R"({"brightness":3,"friendly_name":"卧室灯"})");
  EXPECT_FALSE(got[1].old_state);
  EXPECT_EQ(lab.State("sensor.new").state, "1");
  EXPECT_EQ(lab.State("sensor.none").entity_id, "");
  // Both hook runs are counted without Stop, so SetState has run the hook by the time it returns.
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace tarvel::replay
