/*
 * Tests the expectation table, tolerance matching, the error and JSON forms, the action event, and
 * the timed outcomes of Execute and Await. FakeStates is an in-memory StateSource whose states a
 * test sets directly or from delayed threads, optionally handing out change signals tied to a
 * generation counter. Sender is a counting ServiceCaller whose hook can schedule those delayed
 * changes at the moment a call is sent. Quick gives short timeouts and a 20 ms poll, so the timing
 * cases run fast and their asserted latencies are lower bounds set by the scheduled delays.
 */
#include "live/verify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;

// A parse failure records a test failure and gives a default Json, so one bad literal does not
// stop the remaining cases.
base::Json J(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}

// Each member of the data object becomes one entry of Call::Data; the default "{}" leaves Data
// empty.
Call C(std::string domain, std::string service, std::string entity, const std::string& data = "{}") {
  Call c;
  c.Domain = std::move(domain);
  c.Service = std::move(service);
  c.EntityID = std::move(entity);
  base::Json members = J(data);
  for (const base::JsonMember& m : members.members()) c.Data[m.key] = m.value;
  return c;
}

// last_changed and last_updated are set to the same time. Later states pass a larger updatedSec so
// that Execute sees a newer update than the before state.
ha::State St(const std::string& entity, const std::string& state, const std::string& attrs = "{}",
             std::int64_t updatedSec = 1700000000) {
  ha::State s;
  s.entity_id = entity;
  s.state = state;
  s.attributes = J(attrs);
  s.last_changed = s.last_updated = base::Time::Unix(updatedSec);
  return s;
}

// Serializes through jsonFields; an empty string on failure makes the comparison fail visibly.
template <typename T>
std::string Text(const T& v) {
  auto t = base::ToJson(v);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

// Compares the serialized expectation, so omitted empty fields are part of the check: a call with
// nothing to expect shows only "idempotent".
TEST(Expect, ByService) {
  struct Case {
    Call call;
    std::string want;
  };
  // Brightness 50 percent, as a number or as the text "50", gives 128. A text that is not a number
  // ("half") leaves only the state. Brightness on a switch is ignored. Kelvin drops the
  // brightness. volume_set, a position call without its value, or an empty hvac_mode gives the
  // empty, non-idempotent expectation, as do toggle and unknown services.
  const Case cases[] = {
      {C("lock", "lock", "lock.door"), R"({"states":["locked"],"moving":["locking"],"idempotent":true})"},
      {C("lock", "unlock", "lock.door"), R"({"states":["unlocked"],"moving":["unlocking"],"idempotent":false})"},
      {C("light", "turn_on", "light.a", R"({"brightness_pct":50})"),
       R"({"states":["on"],"attrs":{"brightness":128},"idempotent":true})"},
      {C("light", "turn_on", "light.a", R"({"brightness_pct":"50"})"),
       R"({"states":["on"],"attrs":{"brightness":128},"idempotent":true})"},
      {C("light", "turn_on", "light.a", R"({"brightness_pct":50,"color_temp_kelvin":2700})"),
       R"({"states":["on"],"attrs":{"color_temp_kelvin":2700},"idempotent":true})"},
      {C("light", "turn_on", "light.a", R"({"brightness_pct":"half"})"), R"({"states":["on"],"idempotent":true})"},
      {C("switch", "turn_on", "switch.a", R"({"brightness_pct":50})"), R"({"states":["on"],"idempotent":true})"},
      {C("climate", "turn_on", "climate.ac"), R"({"idempotent":true})"},
      {C("media_player", "turn_on", "media_player.tv"), R"({"idempotent":true})"},
      {C("vacuum", "turn_off", "vacuum.v"), R"({"idempotent":true})"},
      {C("fan", "turn_off", "fan.f"), R"({"states":["off"],"idempotent":true})"},
      {C("cover", "open_cover", "cover.c"), R"({"states":["open"],"moving":["opening"],"idempotent":true})"},
      {C("valve", "close_valve", "valve.v"), R"({"states":["closed"],"moving":["closing"],"idempotent":true})"},
      {C("media_player", "media_play", "media_player.tv"), R"({"states":["playing"],"idempotent":true})"},
      {C("media_player", "media_pause", "media_player.tv"), R"({"states":["paused","idle"],"idempotent":true})"},
      {C("media_player", "volume_set", "media_player.tv", R"({"volume_level":0.4})"),
       R"({"attrs":{"volume_level":0.4},"idempotent":true})"},
      {C("media_player", "volume_set", "media_player.tv"), R"({"idempotent":false})"},
      {C("humidifier", "set_humidity", "humidifier.h", R"({"humidity":45})"),
       R"({"attrs":{"humidity":45},"idempotent":true})"},
      {C("climate", "set_hvac_mode", "climate.ac", R"({"hvac_mode":"cool"})"),
       R"({"states":["cool"],"idempotent":true})"},
      {C("climate", "set_hvac_mode", "climate.ac", R"({"hvac_mode":""})"), R"({"idempotent":false})"},
      {C("fan", "set_percentage", "fan.f", R"({"percentage":60})"),
       R"({"attrs":{"percentage":60},"idempotent":true})"},
      {C("fan", "set_percentage", "fan.f", R"({"percentage":0})"), R"({"states":["off"],"idempotent":true})"},
      {C("climate", "set_temperature", "climate.ac", R"({"temperature":22.5})"),
       R"({"attrs":{"temperature":22.5},"idempotent":true})"},
      {C("cover", "set_cover_position", "cover.c", R"({"position":30})"),
       R"({"attrs":{"current_position":30},"moving":["opening","closing"],"idempotent":true})"},
      {C("cover", "set_cover_position", "cover.c"), R"({"idempotent":false})"},
      {C("scene", "turn_on_later", "scene.x"), R"({"idempotent":false})"},
      {C("light", "toggle", "light.a"), R"({"idempotent":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Expect(c.call)), c.want) << c.call.Domain << "." << c.call.Service;
}

// Each pair sits on either side of its tolerance edge, traced from the call's value plus or minus
// the tolerance.
TEST(Expect, MatchWithinEachTolerance) {
  struct Case {
    Call call;
    ha::State state;
    bool want;
  };
  // Expects "on" and brightness 128 within 4, so 124 and 132 pass and 123 and 133 fail.
  Call half = C("light", "turn_on", "light.a", R"({"brightness_pct":50})");
  // Expects 2700 within 60: 2640 and 2760 pass, 2761 fails.
  Call warm = C("light", "turn_on", "light.a", R"({"color_temp_kelvin":2700})");
  // Expects 22 within 0.51: 22.5 and 21.52 (off by 0.48) pass, 22.52 (off by 0.52) fails.
  Call temp = C("climate", "set_temperature", "climate.a", R"({"temperature":22})");
  // Expects 45 within 0.51: 45.5 passes, 44.48 (off by 0.52) fails.
  Call hum = C("humidifier", "set_humidity", "humidifier.a", R"({"humidity":45})");
  // Expects 0.5 within 0.02: 0.515 passes, 0.47 (off by 0.03) fails.
  Call vol = C("media_player", "volume_set", "media_player.a", R"({"volume_level":0.5})");
  // Falls back to the 1.01 tolerance: 51 and 48.995 (off by 1.005) pass, 51.02 fails.
  Call pct = C("fan", "set_percentage", "fan.a", R"({"percentage":50})");
  // Attribute-only, so the state is not checked: 31 passes, and 28 fails on the distance alone
  // although the state is "opening".
  Call pos = C("cover", "set_cover_position", "cover.a", R"({"position":30})");
  // Also covered: a state in another case ("ON") and a numeric text ("130") match, a wrong state,
  // a missing attribute or a non-numeric one does not, and an uncheckable expectation never
  // matches.
  const Case cases[] = {
      {half, St("light.a", "on", R"({"brightness":128})"), true},
      {half, St("light.a", "on", R"({"brightness":124})"), true},
      {half, St("light.a", "on", R"({"brightness":132})"), true},
      {half, St("light.a", "on", R"({"brightness":123})"), false},
      {half, St("light.a", "on", R"({"brightness":133})"), false},
      {half, St("light.a", "ON", R"({"brightness":"130"})"), true},
      {half, St("light.a", "off", R"({"brightness":128})"), false},
      {half, St("light.a", "on"), false},
      {half, St("light.a", "on", R"({"brightness":"bright"})"), false},
      {warm, St("light.a", "on", R"({"color_temp_kelvin":2760})"), true},
      {warm, St("light.a", "on", R"({"color_temp_kelvin":2640})"), true},
      {warm, St("light.a", "on", R"({"color_temp_kelvin":2761})"), false},
      {temp, St("climate.a", "cool", R"({"temperature":22.5})"), true},
      {temp, St("climate.a", "cool", R"({"temperature":21.52})"), true},
      {temp, St("climate.a", "cool", R"({"temperature":22.52})"), false},
      {hum, St("humidifier.a", "on", R"({"humidity":45.5})"), true},
      {hum, St("humidifier.a", "on", R"({"humidity":44.48})"), false},
      {vol, St("media_player.a", "on", R"({"volume_level":0.515})"), true},
      {vol, St("media_player.a", "on", R"({"volume_level":0.47})"), false},
      {pct, St("fan.a", "on", R"({"percentage":51})"), true},
      {pct, St("fan.a", "on", R"({"percentage":48.995})"), true},
      {pct, St("fan.a", "on", R"({"percentage":51.02})"), false},
      {pos, St("cover.a", "open", R"({"current_position":31})"), true},
      {pos, St("cover.a", "opening", R"({"current_position":28})"), false},
      {C("climate", "turn_on", "climate.a"), St("climate.a", "cool"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Expect(c.call).Match(c.state), c.want)
        << c.call.Service << " " << c.state.state << " " << Text(c.state.attributes);
}

// Checks the text layout of AsError for each outcome and that the error carries the not-verified
// code.
TEST(ActionResult, AsErrorAndJson) {
  struct Case {
    std::string outcome, reason, error;
    std::string want;  // "" for no error
  };
  // The two successes give no error; the others show how an empty reason or error is left out of
  // the text.
  const Case cases[] = {
      {kOutcomeVerified, "", "", ""},
      {kOutcomeUnverified, "this action has no state the device reports back", "", ""},
      {kOutcomeTimedOut, "the device did not report the change within 6s", "",
       "action not verified: timed_out: the device did not report the change within 6s"},
      {kOutcomeFailed, "the service call failed", "boom",
       "action not verified: failed: the service call failed (boom)"},
      {kOutcomeRejected, "", "", "action not verified: rejected_by_policy"},
      {kOutcomeConflicted, "", "late", "action not verified: conflicted (late)"},
  };
  for (const Case& c : cases) {
    ActionResult r;
    r.Outcome = c.outcome;
    r.Reason = c.reason;
    r.Error = c.error;
    base::Status st = r.AsError();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.outcome;
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.outcome;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().Is(kErrNotVerified));
  }

  // With no before, after, reason or error, those keys are omitted, and the expectation shows only
  // its states and idempotent flag.
  ActionResult r;
  r.Outcome = kOutcomeVerified;
  r.Call = C("light", "turn_on", "light.a");
  r.Expected = Expect(r.Call);
  r.Attempts = 1;
  r.LatencyMs = 42;
  r.At = base::Time::Unix(1700000000);
  EXPECT_EQ(Text(r),
            R"({"outcome":"success_verified","call":{"domain":"light","service":"turn_on","entityId":"light.a"},)"
            R"("expected":{"states":["on"],"idempotent":true},"attempts":1,"latencyMs":42,)"
            R"("at":"2023-11-14T22:13:20Z"})");
}

// The source follows ActionEventSource: a plugin-style or empty via is a user action.
TEST(ActionEvent, SourceAndRecord) {
  struct Case {
    std::string via, want;
  };
  for (const Case& c : std::vector<Case>{{"ai", "agent"},
                                         {"ai:chat", "agent"},
                                         {"automation", "automation"},
                                         {"anticipate", "automation"},
                                         {"automation:rule1", "user"},
                                         {"plugin:com.x@1.0.0", "user"},
                                         {"", "user"}})
    EXPECT_EQ(ActionEventSource(c.via), c.want) << c.via;

  // A filled-in result, so every optional payload key and the device list appear.
  ActionResult r;
  r.Outcome = kOutcomeTimedOut;
  r.Call = C("light", "turn_off", "light.a");
  r.Attempts = 2;
  r.LatencyMs = 6012;
  r.Reason = "the device did not report the change within 6s";
  r.Before = Snapshot{"on", {}, {}};
  r.After = Snapshot{"on", {}, {}};
  r.At = base::Time::Unix(1700000000);
  HomeEvent e = ActionResultEvent("living", "d_a", "turnOff", "plugin:p@1", r);
  // Payload is a std::map, so its keys appear in sorted order; the id is checked against eventID
  // built from the same inputs.
  EXPECT_EQ(Text(e), R"({"id":")" + eventID("ACTION_RESULT", "living", {"light.a"}, r.At, "turnOff") +
                         R"(","type":"ACTION_RESULT","at":"2023-11-14T22:13:20Z","roomId":"living",)"
                         R"("entityIds":["light.a"],"deviceIds":["d_a"],"source":"user",)"
                         R"("payload":{"action":"turnOff","after":"on","attempts":2,"before":"on","latencyMs":6012,)"
                         R"("outcome":"timed_out","reason":"the device did not report the change within 6s",)"
                         R"("service":"light.turn_off","via":"plugin:p@1"},"schemaVersion":1})");
  // Without snapshots, a reason or a device, those payload keys and the device list are left out
  // entirely.
  r.Before.reset();
  r.After.reset();
  r.Reason.clear();
  e = ActionResultEvent("", "", "turnOff", "ai", r);
  EXPECT_EQ(e.Source, "agent");
  EXPECT_TRUE(e.DeviceIDs.empty());
  EXPECT_EQ(e.Payload.count("before") + e.Payload.count("after") + e.Payload.count("reason"), 0u);
}

// States set by the test or by a delayed change; a signalling source wakes its waiters.
class FakeStates : public StateSource {
 public:
  // Without signals, Changed returns null and Execute polls.
  explicit FakeStates(bool signals = false) : signals_(signals) {}
  // Joins the delayed setters, so the source outlives every thread that still writes to it.
  ~FakeStates() override {
    for (std::thread& t : later_) t.join();
  }

  // Each Set bumps the generation and wakes every waiter, even when the new state equals the old
  // one.
  void Set(const ha::State& s) {
    {
      std::lock_guard<std::mutex> g(mu_);
      states_[s.entity_id] = s;
      gen_++;
    }
    cv_.notify_all();
  }
  // Sets s after d, on a thread of its own.
  void SetLater(std::chrono::milliseconds d, ha::State s) {
    // The thread captures this, which is why the destructor must join it before the maps go away.
    later_.emplace_back([this, d, s] {
      std::this_thread::sleep_for(d);
      Set(s);
    });
  }

  std::optional<ha::State> RawState(const std::string& id) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }

  // Records the generation at the time of the call, so any Set after it, even before Wait starts,
  // counts as the change.
  ChangeSignalPtr Changed() const override {
    if (!signals_) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    return std::make_unique<Signal>(this, gen_);
  }

 private:
  // A one-shot signal comparing the source's generation with the one it was made at.
  class Signal : public ChangeSignal {
   public:
    Signal(const FakeStates* s, std::uint64_t gen) : s_(s), gen_(gen) {}
    bool Wait(const base::Context& ctx, base::Duration d) override {
      // Cancelling the context only wakes the condition variable through this callback; taking the
      // lock first keeps the notification from slipping in before the waiter sleeps.
      auto id = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(s_->mu_);
        s_->cv_.notify_all();
      });
      bool changed;
      {
        std::unique_lock<std::mutex> lk(s_->mu_);
        // The predicate also stops on cancellation, and the trailing generation check makes a
        // cancelled wait return false rather than report a change.
        changed = s_->cv_.wait_for(lk, d, [&] { return s_->gen_ != gen_ || ctx.Done(); }) && s_->gen_ != gen_;
      }
      // Removed so the callback cannot fire after this signal is destroyed.
      ctx.RemoveCallback(id);
      return changed;
    }

   private:
    const FakeStates* s_;
    std::uint64_t gen_;
  };

  const bool signals_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, ha::State> states_;  // guarded by mu_
  std::uint64_t gen_ = 0;                    // guarded by mu_
  std::vector<std::thread> later_;           // test thread only
};

// A service caller that counts its calls and fails with `error` when it is not empty.
struct Sender {
  // Atomic because a test thread may read it while Execute calls through fn.
  std::atomic<int> calls{0};
  std::string error;
  std::function<void()> onCall;

  // The lambda holds this, so the Sender must outlive every call made through it.
  ServiceCaller fn() {
    return [this](const base::Context&, std::string_view, std::string_view, const std::string&,
                  const base::Json&) -> base::Status {
      calls++;
      // The hook runs after the count is raised and before the error is checked, so it can see
      // which attempt this is and change the result of that same call.
      if (onCall) onCall();
      if (!error.empty()) return base::Error(error);
      return base::Ok();
    };
  }
};

// A 20 ms poll keeps timing tests short; the timeout also sets the half-time re-send point.
ExecuteOptions Quick(base::Duration timeout = 600ms) {
  ExecuteOptions o;
  o.Timeout = timeout;
  o.Poll = 20ms;
  return o;
}

// Each case is decided before the wait loop begins, so Attempts and the send count are both 0 or
// 1.
TEST(Execute, DecidesWithoutWaiting) {
  struct Case {
    const char* name;
    Call call;
    std::optional<ha::State> before;
    bool skip;
    std::string sendError;
    std::string outcome, reason;
    int attempts;
  };
  // An unknown state wins over a satisfied skip because the offline check comes first. The unlock
  // case is sent once and then verified without waiting because unlock is not idempotent. The
  // climate case is sent but cannot be checked. The failed case keeps the caller's error text.
  const Case cases[] = {
      {"offline before the call", C("light", "turn_on", "light.a"), St("light.a", "unavailable"), false, "",
       kOutcomeUnavailable, R"(light.a reports "unavailable"; nothing was sent)", 0},
      {"unknown before the call", C("light", "turn_on", "light.a"), St("light.a", "unknown"), true, "",
       kOutcomeUnavailable, R"(light.a reports "unknown"; nothing was sent)", 0},
      {"already on, skip", C("light", "turn_on", "light.a"), St("light.a", "on"), true, "", kOutcomeVerified,
       "already in the requested state; nothing was sent", 0},
      {"unlock of an unlocked lock", C("lock", "unlock", "lock.door"), St("lock.door", "unlocked"), false, "",
       kOutcomeVerified, "already in the requested state", 1},
      {"nothing to check", C("climate", "turn_on", "climate.ac"), St("climate.ac", "off"), false, "",
       kOutcomeUnverified, "this action has no state the device reports back", 1},
      {"failed call", C("light", "turn_off", "light.a"), St("light.a", "on"), false, "home assistant is not connected",
       kOutcomeFailed, "the service call failed", 1},
  };
  for (const Case& c : cases) {
    FakeStates src;
    if (c.before) src.Set(*c.before);
    Sender send;
    send.error = c.sendError;
    ExecuteOptions o = Quick();
    o.SkipIfSatisfied = c.skip;
    ActionResult r = Execute(base::Context::Background(), src, send.fn(), c.call, o);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Attempts, c.attempts) << c.name;
    EXPECT_EQ(send.calls, c.attempts) << c.name;
    EXPECT_EQ(r.Error, c.sendError) << c.name;
    // The entity is readable in every case, so both snapshots are present even when nothing was
    // sent.
    EXPECT_TRUE(r.Before.has_value()) << c.name;
    EXPECT_TRUE(r.After.has_value()) << c.name;
  }
}

// A signalling source with a 5 s poll: only the change signal can wake the wait after the 40 ms
// change.
TEST(Execute, VerifiesTheReportedChangeAndTracesIt) {
  FakeStates src(/*signals=*/true);
  src.Set(St("light.a", "off"));
  Sender send;
  // Scheduled from inside the send, so the change always comes after the call.
  send.onCall = [&] { src.SetLater(40ms, St("light.a", "on", R"({"brightness":127})", 1700000001)); };
  TraceBook book;
  ExecuteOptions o;
  o.Poll = 5s;  // only the change signal can decide this in time
  o.Timeout = 20s;
  o.Trace = NewTrace("light.a", base::Time::Now(), {});
  o.Traces = &book;
  ActionResult r = Execute(base::Context::Background(), src, send.fn(),
                           C("light", "turn_on", "light.a", R"({"brightness_pct":50})"), o);
  EXPECT_EQ(r.Outcome, kOutcomeVerified);
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Attempts, 1);
  // At least the 40 ms delay less scheduling slack, and far below the 5 s tick, which shows that
  // the signal woke the wait.
  EXPECT_GE(r.LatencyMs, 30);
  EXPECT_LT(r.LatencyMs, 4000);
  ASSERT_TRUE(r.Before && r.After);
  EXPECT_EQ(r.Before->State, "off");
  EXPECT_EQ(r.After->State, "on");
  // Brightness 127 is within 4 of the expected 128; the after snapshot carries only that expected
  // attribute.
  EXPECT_EQ(Text(r.After->Attrs), R"({"brightness":127})");
  std::vector<TracePtr> traces = book.Recent(10);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0]->Outcome, kOutcomeVerified);
  std::vector<std::string> hops;
  for (const Hop& h : traces[0]->Hops()) hops.push_back(h.Name);
  // Apart from the one hop the test expects ahead of them, the five hops Execute marks appear in
  // order, and the outcome is finished into the book.
  EXPECT_EQ(hops, (std::vector<std::string>{"received", "action", "sent", "acked", "observed", "verified"}));
}

TEST(Execute, WaitsOutMovingAndReportsWhereTheDeviceSettled) {
  FakeStates src;
  src.Set(St("cover.c", "closing"));  // reversed by the call, then it stops shut
  Sender send;
  // The cover first passes through "opening", which is in Moving and so is waited out, then
  // settles at "closed", which differs from the before state "closing" and is not moving, so it
  // conflicts.
  send.onCall = [&] {
    src.SetLater(30ms, St("cover.c", "opening", "{}", 1700000001));
    src.SetLater(200ms, St("cover.c", "closed", "{}", 1700000002));
  };
  ActionResult r = Execute(base::Context::Background(), src, send.fn(), C("cover", "open_cover", "cover.c"),
                           Quick(5s));
  EXPECT_EQ(r.Outcome, kOutcomeConflicted);
  EXPECT_EQ(r.Reason, R"(asked for open, device reports "closed")");
  EXPECT_GE(r.LatencyMs, 150);  // "opening" was waited out
  // The state changed before half time, so there was no re-send.
  EXPECT_EQ(r.Attempts, 1);
}

TEST(Execute, BecomingUnavailableEndsTheWait) {
  FakeStates src;
  src.Set(St("light.a", "off"));
  Sender send;
  // The entity goes offline 30 ms after the call; the loop ends at once with no waiting for the 5
  // s deadline.
  send.onCall = [&] { src.SetLater(30ms, St("light.a", "unavailable", "{}", 1700000001)); };
  ActionResult r =
      Execute(base::Context::Background(), src, send.fn(), C("light", "turn_on", "light.a"), Quick(5s));
  EXPECT_EQ(r.Outcome, kOutcomeUnavailable);
  EXPECT_EQ(r.Reason, R"(light.a became "unavailable" after the call)");
}

// With a 600 ms timeout, the re-send point is at 300 ms.
TEST(Execute, ResendsOnceAtHalfTimeThenTimesOut) {
  struct Case {
    const char* name;
    Call call;
    ha::State before;
    std::optional<ha::State> later;  // a change that is not the expected one
    bool noRetry;
    int attempts;
  };
  // An unchanged light is re-sent once. NoRetry and the non-idempotent unlock keep it to one send.
  // A newer update time with the same state counts as a change, which prevents the re-send, but
  // since the state text equals the one before it is no conflict either.
  const Case cases[] = {
      {"unchanged device", C("light", "turn_off", "light.a"), St("light.a", "on"), std::nullopt, false, 2},
      {"no-retry option", C("light", "turn_off", "light.a"), St("light.a", "on"), std::nullopt, true, 1},
      {"unlock is never re-sent", C("lock", "unlock", "lock.door"), St("lock.door", "locked"), std::nullopt, false,
       1},
      // Only the last-updated time moved: a change, so no re-send, and no conflict.
      {"newer time, same state", C("light", "turn_off", "light.a"), St("light.a", "on"),
       St("light.a", "on", "{}", 1700000005), false, 1},
  };
  for (const Case& c : cases) {
    FakeStates src;
    src.Set(c.before);
    if (c.later) src.SetLater(20ms, *c.later);
    Sender send;
    ExecuteOptions o = Quick(600ms);
    o.NoRetry = c.noRetry;
    ActionResult r = Execute(base::Context::Background(), src, send.fn(), c.call, o);
    EXPECT_EQ(r.Outcome, kOutcomeTimedOut) << c.name;
    EXPECT_EQ(r.Reason, "the device did not report the change within 600ms") << c.name;
    EXPECT_EQ(r.Attempts, c.attempts) << c.name;
    EXPECT_EQ(send.calls, c.attempts) << c.name;
    // The deadline is checked only after it has passed, so latency is at least the timeout.
    EXPECT_GE(r.LatencyMs, 600) << c.name;
  }
}

// The second send fails at the 200 ms half-time point, but the wait continues to the 400 ms
// deadline.
TEST(Execute, ResendErrorIsKeptWhileTheWaitGoesOn) {
  FakeStates src;
  src.Set(St("light.a", "on"));
  Sender send;
  // Runs after the count reaches 2, so exactly the re-send returns the error.
  send.onCall = [&] {
    if (send.calls == 2) send.error = "second send refused";
  };
  ActionResult r =
      Execute(base::Context::Background(), src, send.fn(), C("light", "turn_off", "light.a"), Quick(400ms));
  EXPECT_EQ(r.Outcome, kOutcomeTimedOut);
  EXPECT_EQ(r.Attempts, 2);
  EXPECT_EQ(r.Error, "second send refused");
}

// Poll is 20 ms, not the default, so the signalling source keeps it; the cancel 50 ms in is
// noticed after the next wait.
TEST(Execute, CancelledWhileWaiting) {
  FakeStates src(/*signals=*/true);
  src.Set(St("light.a", "on"));
  Sender send;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The cancel function is copied into the thread so that it stays valid while the test waits on
  // Execute.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  ActionResult r = Execute(ctx, src, send.fn(), C("light", "turn_off", "light.a"), Quick(30s));
  t.join();
  EXPECT_EQ(r.Outcome, kOutcomeTimedOut);
  EXPECT_EQ(r.Reason, "cancelled while waiting for the device");
}

TEST(Await, Outcomes) {
  struct Case {
    const char* name;
    Call call;
    std::optional<ha::State> state;
    std::string outcome, reason;
  };
  // Reasons follow Await's final read: "off" settles outside the expected "on" and conflicts,
  // "opening" is still moving and times out, and an unknown entity is never read and times out.
  const Case cases[] = {
      {"nothing to check", C("climate", "turn_on", "climate.ac"), St("climate.ac", "off"), kOutcomeUnverified,
       "nothing observable to check"},
      {"already there", C("light", "turn_on", "light.a"), St("light.a", "on"), kOutcomeVerified, ""},
      {"offline", C("light", "turn_on", "light.a"), St("light.a", "unavailable"), kOutcomeUnavailable,
       "light.a is unavailable"},
      {"elsewhere at the deadline", C("light", "turn_on", "light.a"), St("light.a", "off"), kOutcomeConflicted,
       "the device reports off"},
      {"still moving", C("cover", "open_cover", "cover.c"), St("cover.c", "opening"), kOutcomeTimedOut,
       "the device did not report the expected state"},
      {"unknown entity", C("light", "turn_on", "light.gone"), std::nullopt, kOutcomeTimedOut,
       "the device did not report the expected state"},
  };
  for (const Case& c : cases) {
    FakeStates src;
    if (c.state) src.Set(*c.state);
    // Attempts stays 0 because Await never sends.
    ActionResult r = Await(base::Context::Background(), src, c.call, Quick(200ms));
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Attempts, 0) << c.name;
  }

  FakeStates src;
  src.Set(St("light.a", "off"));
  // A change 40 ms into a 5 s wait is found by polling alone, since this source does not signal.
  src.SetLater(40ms, St("light.a", "on", "{}", 1700000001));
  ActionResult r = Await(base::Context::Background(), src, C("light", "turn_on", "light.a"), Quick(5s));
  EXPECT_EQ(r.Outcome, kOutcomeVerified);
  EXPECT_GE(r.LatencyMs, 30);
}

}  // namespace
}  // namespace tarvel::live
