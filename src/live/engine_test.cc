/*
 * Tests the live engine end to end through the EngineFixture. Snapshots are installed and entity
 * states are changed, the events handed to handlers collect in the fixture's seen list, and log
 * records go into a CaptureSink. The cases cover room and name lookup, event derivation with cause
 * and trace, resync after a reinstalled snapshot, feature flags, occupancy events and duplicate
 * suppression in the event log. They also cover derivers and handlers that throw, the change
 * signal, action results, and a parallel run meant for ThreadSanitizer.
 */
#include "live/engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "live/event_store.h"
#include "live/identity.h"
#include "live/test_engine.h"
#include "live/trace.h"
#include "model/test_home.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;
using model::testing::Home;

// Every record, kept for the test to read.
class CaptureSink : public base::LogSink {
 public:
  // Appends under the mutex, since the engine may log from several threads at once, as it does in
  // the parallel test.
  void Write(const base::LogRecord& r) override {
    std::lock_guard<std::mutex> g(mu);
    records.push_back(r);
  }
  // Copies only the message text, under the same lock, so a test can count messages while logging
  // may still go on.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const base::LogRecord& r : records) out.push_back(r.message);
    return out;
  }
  std::mutex mu;
  std::vector<base::LogRecord> records;
};

// The living room (a light, a presence sensor), the bedroom (a light), an empty study
// area and a light that belongs to no room.
Home home(const char* livingLight = "off") {
  Home h;
  // The bedroom's empty name is what RoomName later reads back as the id, and the study gets no
  // devices at all.
  h.Area("living", "Living room").Area("bedroom", "").Area("study", "Study");
  h.Device("ha_l", "Lamp", "", "", "living").Entity("light.living", "ha_l").State("light.living", livingLight);
  h.Device("ha_p", "Presence", "", "", "living").Entity("binary_sensor.living_presence", "ha_p");
  // The occupancy device class is what makes this sensor presence evidence, giving the living room
  // a belief and the bedroom none.
  h.State("binary_sensor.living_presence", "off", R"({"device_class":"occupancy"})");
  h.Device("ha_b", "Bed lamp", "", "", "bedroom").Entity("light.bedroom", "ha_b").State("light.bedroom", "off");
  // A state with no device or area behind it, so RoomOf answers an empty room for it.
  h.State("light.loose", "off");
  return h;
}

// Adds a capture sink to the fixture's engine; the delivered events live in the fixture's seen
// list, guarded by its mutex mu.
class EngineTest : public testing::EngineFixture {
 protected:
  // An engine that logs into sink.
  EnginePtr make(Flags flags = {}, std::vector<DeriverPtr> derivers = {}) {
    EngineParts parts;
    // Every engine built by make logs into this test's sink, which the handler test counts.
    parts.log = base::Logger(sink);
    return EngineFixture::make(flags, std::move(derivers), std::move(parts));
  }
  // Gives the types of the delivered events in delivery order, read under the fixture's lock.
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const HomeEvent& ev : seen) out.push_back(ev.Type);
    return out;
  }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

TEST_F(EngineTest, NothingBeforeTheFirstSnapshot) {
  EnginePtr e = make();
  EXPECT_FALSE(e->Ready());
  e->Tick();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(e->RoomStates().empty());
  // Connected already holds before any store disconnect has been reported.
  EXPECT_TRUE(e->Connected());
}

TEST_F(EngineTest, ASnapshotFillsTheRoomsAndNames) {
  EnginePtr e = make();
  install(*e, home());
  EXPECT_TRUE(e->Ready());
  std::vector<std::string> rooms;
  for (const RoomLiveState& s : e->RoomStates()) rooms.push_back(s.RoomID);
  // Only rooms with observed entities get a live state, listed here in id order.
  EXPECT_EQ(rooms, (std::vector<std::string>{"bedroom", "living"}));
  EXPECT_EQ(e->RoomIDs(), (std::vector<std::string>{"bedroom", "living", "study"})) << "areas without entities too";
  EXPECT_EQ(e->RoomName("living"), "Living room");
  EXPECT_EQ(e->RoomName("bedroom"), "bedroom") << "an empty name reads as the id";
  EXPECT_EQ(e->RoomName("attic"), "attic");
  EXPECT_EQ(e->RoomOf("light.living"), "living");
  EXPECT_EQ(e->RoomOf("light.loose"), "");
  EXPECT_EQ(e->DeviceOf("light.living").second, "Lamp");
  EXPECT_EQ(e->PlatformOf("light.living"), "demo");
  // The living room has two entities, and the empty room id returns all four observed entities,
  // the loose light included.
  EXPECT_EQ(e->Observations("living").size(), 2u);
  EXPECT_EQ(e->Observations("").size(), 4u);
  ASSERT_TRUE(e->Occupancy("living"));
  EXPECT_FALSE(e->Occupancy("bedroom")) << "no presence evidence, no interaction";
  EXPECT_TRUE(e->ids().Resolve("light.living"));
  EXPECT_GT(e->Metrics().LastUpdateLatency, 0);
  EXPECT_TRUE(seen.empty()) << "first observations derive nothing";
}

TEST_F(EngineTest, ChangesDeriveEventsWithTheirCauseAndTrace) {
  EnginePtr e = make();
  install(*e, home());
  std::uint64_t rev = e->LiveRevision();

  // The first state of an entity the engine has not observed derives nothing; the
  // second does.
  change(*e, "light.new", "on");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(e->LiveRevision(), rev) << "an entity without a room recomputes no room";
  ASSERT_TRUE(e->Observation("light.new"));
  change(*e, "light.new", "off");
  EXPECT_EQ(types(), std::vector<std::string>{"LIGHT_TURNED_OFF"});

  change(*e, "light.living", "on", R"({"brightness":128})");
  // The earlier LIGHT_TURNED_OFF of light.new is seen[0], so the living light's event is seen[1].
  ASSERT_EQ(seen.size(), 2u);
  const HomeEvent& on = seen[1];
  EXPECT_EQ(on.Type, "LIGHT_TURNED_ON");
  EXPECT_EQ(on.RoomID, "living");
  // With no expected change and no context on the state, the cause comes out as unknown.
  EXPECT_EQ(*base::ToJson(on.Payload.at("cause")), R"("unknown")");
  ASSERT_TRUE(on.Trace);
  std::vector<std::string> hops;
  for (const Hop& h : on.Trace->Hops()) hops.push_back(h.Name);
  EXPECT_EQ(hops, (std::vector<std::string>{"received", "state", "belief", "event"}));
  EXPECT_EQ(on.Trace->Event, "LIGHT_TURNED_ON");
  EXPECT_GT(e->LiveRevision(), rev);
  EXPECT_EQ(e->RoomState("living")->Lighting.On, 1);
  // Three updates: two for light.new and one for the living light, of which two derived events.
  EXPECT_EQ(e->Metrics().StateUpdates, 3);
  EXPECT_EQ(e->Metrics().SemanticEvents, 2);
  EXPECT_EQ(e->events().Query({}).size(), 2u);
  EXPECT_FALSE(e->events().Query({})[0].Trace) << "the log keeps no trace";
}

TEST_F(EngineTest, AHandOperationOfTheDeviceCountsAsSomeoneInTheRoom) {
  EnginePtr e = make();
  install(*e, home());
  ASSERT_FALSE(e->Occupancy("bedroom"));
  ha::State s = state("light.bedroom", "on");
  // A context with an id and both other fields empty is taken as an operation at the device
  // itself.
  s.context = ha::Context{"c1", std::nullopt, std::nullopt};
  e->StoreState("light.bedroom", s);
  EXPECT_EQ(seen.at(0).Payload.at("cause").string_value(), "device");
  EXPECT_TRUE(e->Occupancy("bedroom")) << "the interaction makes a belief";
}

TEST_F(EngineTest, AReinstalledSnapshotResyncsAndDropsWhatIsGone) {
  EnginePtr e = make();
  install(*e, home());
  Home next = home("on");
  // The second snapshot turns the living light on and no longer has the bedroom light.
  next.snap.States.erase("light.bedroom");
  install(*e, next);
  // Only the living light's change makes an event, marked as a resync; the entity that is gone
  // makes none.
  ASSERT_EQ(types(), std::vector<std::string>{"LIGHT_TURNED_ON"});
  EXPECT_TRUE(seen[0].Payload.at("resync").bool_value());
  EXPECT_TRUE(seen[0].Payload.contains("cause"));
  EXPECT_FALSE(e->Observation("light.bedroom"));
  EXPECT_FALSE(e->RawState("light.bedroom"));
  EXPECT_FALSE(e->RoomState("bedroom")) << "a room without observations goes";
  EXPECT_TRUE(e->Observations("bedroom").empty());

  // A removal reported by the store drops the entity too.
  e->StoreState("binary_sensor.living_presence", std::nullopt);
  EXPECT_FALSE(e->RawState("binary_sensor.living_presence"));
  // Only the living light is left in the living room.
  EXPECT_EQ(e->Observations("living").size(), 1u);
}

TEST_F(EngineTest, FlagsSwitchEventsAndBeliefsOff) {
  Flags quiet;
  quiet.SemanticEvents = false;
  EnginePtr e = make(quiet);
  install(*e, home());
  change(*e, "light.living", "on");
  change(*e, "binary_sensor.living_presence", "on", R"({"device_class":"occupancy"})");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(e->RoomState("living")->Lighting.On, 1) << "room state is still computed";
  EXPECT_EQ(e->Occupancy("living")->State, "occupied") << "and so are beliefs";
  // With semantic events off, the event log stays empty as well as the handlers.
  EXPECT_EQ(e->events().Query({}).size(), 0u);

  Flags noBelief;
  // With occupancy belief off, a presence change makes no belief at all.
  noBelief.OccupancyBelief = false;
  EnginePtr b = make(noBelief);
  install(*b, home());
  change(*b, "binary_sensor.living_presence", "on", R"({"device_class":"occupancy"})");
  EXPECT_TRUE(b->Occupancies().empty());
}

TEST_F(EngineTest, OccupancyChangesBecomeRoomEvents) {
  EnginePtr e = make();
  install(*e, home());
  change(*e, "binary_sensor.living_presence", "on", R"({"device_class":"occupancy"})");
  // One presence change gives the sensor's own event first, then the room's transition.
  EXPECT_EQ(types(), (std::vector<std::string>{"PRESENCE_DETECTED", "ROOM_BECAME_OCCUPIED"}));
  EXPECT_EQ(e->Metrics().OccupancyTransitions, 1);
  e->StoreConnected(false);
  // A store disconnect marks the room offline and turns its occupancy unknown.
  EXPECT_EQ(e->RoomState("living")->Freshness, "offline");
  EXPECT_EQ(e->Occupancy("living")->State, "unknown");
  EXPECT_FALSE(e->Connected());
}

TEST_F(EngineTest, AnEventTheLogHasSeenIsNotDeliveredAgain) {
  EnginePtr e = make();
  install(*e, home());
  ha::State first = state("light.living", "on");
  e->StoreState("light.living", first);
  // The off change gets a later time than the first state, so its event id differs.
  clock.Advance(1s);
  change(*e, "light.living", "off");
  // Replaying the first state derives the id of the first ON event, so the log skips it and no
  // handler sees it.
  e->StoreState("light.living", first);  // the same change again: the same event id
  EXPECT_EQ(types(), (std::vector<std::string>{"LIGHT_TURNED_ON", "LIGHT_TURNED_OFF"}));
  EXPECT_EQ(e->events().Stats()["duplicatesSkipped"], 1);
}

// Returns one "DERIVED" event for each presence detected.
class Echo : public Deriver {
 public:
  std::string Name() const override { return "echo"; }
  std::vector<HomeEvent> Observe(const HomeEvent& ev, Engine&) override {
    if (ev.Type != kPresenceDetected) return {};
    HomeEvent d = ev;
    // A suffixed id gives the derived event an id of its own, apart from its source's.
    d.ID = ev.ID + "_d";
    d.Type = "DERIVED";
    return {d};
  }
  std::vector<HomeEvent> Tick(base::Time, Engine&) override { return {}; }
};

// Throws at every call.
class Broken : public Deriver {
 public:
  std::string Name() const override { return "broken"; }
  std::vector<HomeEvent> Observe(const HomeEvent&, Engine&) override { throw std::runtime_error("observe"); }
  std::vector<HomeEvent> Tick(base::Time, Engine&) override { throw std::runtime_error("tick"); }
};

TEST_F(EngineTest, HandlersInOrderAndDerivedEventsInTheNextWave) {
  // Broken is first, so it throws before Echo runs for each event.
  EnginePtr e = make({}, {std::make_shared<Broken>(), std::make_shared<Echo>()});
  std::vector<std::string> order;
  e->OnEvent([&](const HomeEvent& ev) {
    // The first handler throws at the occupancy event, so only the second records that one.
    if (ev.Type == kRoomBecameOccupied) throw std::runtime_error("handler failed");
    order.push_back("a:" + ev.Type);
  });
  e->OnEvent([&](const HomeEvent& ev) { order.push_back("b:" + ev.Type); });
  install(*e, home());
  // Two events of one change, then the one derived from the first.
  change(*e, "binary_sensor.living_presence", "on", R"({"device_class":"occupancy"})");
  // The derived event is delivered only after both events of the change have reached every
  // handler.
  EXPECT_EQ(order, (std::vector<std::string>{"a:PRESENCE_DETECTED", "b:PRESENCE_DETECTED", "b:ROOM_BECAME_OCCUPIED",
                                             "a:DERIVED", "b:DERIVED"}));
  // The next change still works, and so does a tick over the broken deriver.
  order.clear();
  change(*e, "light.living", "on");
  // The tick reaches Broken too, which throws again and is logged.
  e->Tick();
  EXPECT_EQ(order, (std::vector<std::string>{"a:LIGHT_TURNED_ON", "b:LIGHT_TURNED_ON"}));
  std::vector<std::string> logged = sink->messages();
  // The broken deriver failed at four events and one tick, the first handler once.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "recovered from a panic"), 6);
}

TEST_F(EngineTest, TheChangeSignalFiresAtTheNextStateChange) {
  EnginePtr e = make();
  install(*e, home());
  // Changed is reached through the StateSource view of the engine.
  const StateSource& source = *e;
  ChangeSignalPtr a = source.Changed();
  ChangeSignalPtr b = source.Changed();
  // No change has happened yet, so a short wait fails.
  EXPECT_FALSE(a->Wait(base::Context::Background(), 1ms));
  // The change runs on another thread while this one waits on the signal.
  std::thread t([&] { change(*e, "light.living", "on"); });
  EXPECT_TRUE(a->Wait(base::Context::Background(), 30s));
  t.join();
  EXPECT_TRUE(b->Wait(base::Context::Background(), 1ms)) << "both were taken before the same change";
  EXPECT_EQ(source.RawState("light.living")->state, "on");

  ChangeSignalPtr c = source.Changed();
  EXPECT_FALSE(c->Wait(base::Context::Background(), 1ms)) << "a signal taken after the change waits for the next";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling from another thread ends a 30 s wait early, with false.
  std::thread stopper([cancel = cancel] { cancel(); });
  EXPECT_FALSE(c->Wait(ctx, 30s)) << "the context's end ends the wait";
  stopper.join();
  change(*e, "light.living", "off");
  // The change after the cancelled wait still fires signal c.
  EXPECT_TRUE(c->Wait(base::Context::Background(), 1ms));
}

TEST_F(EngineTest, ActionResultsGoThroughTheEventPath) {
  EnginePtr e = make();
  install(*e, home());
  ActionResult r;
  r.Outcome = kOutcomeVerified;
  r.Call = {"light", "turn_on", "light.living", {}};
  r.Attempts = 1;
  r.At = base::Time::FromSys(clock.Now());
  // The result is recorded for device d_lamp, and its event carries the living room.
  e->RecordAction("d_lamp", "turnOn", "plugin:probe@1.0.0", r);
  ASSERT_EQ(types(), std::vector<std::string>{"ACTION_RESULT"});
  EXPECT_EQ(seen[0].RoomID, "living");
  EXPECT_EQ(seen[0].Payload.at("outcome").string_value(), "success_verified");
  EXPECT_EQ(e->events().Query({}).size(), 1u);
  ASSERT_TRUE(e->controls()) << "an engine always has its home controls";
}

// Changes, ticks, readers, cause hooks and new handlers from several threads at once;
// under ThreadSanitizer this shows whether any shared field goes unguarded.
TEST_F(EngineTest, ChangesTicksAndReadersInParallel) {
  EnginePtr e = make();
  install(*e, home());
  std::atomic<int> handled{0};
  // The handler reads room state and sets an expected cause from inside delivery, so both run
  // concurrently with the writers.
  e->OnEvent([&](const HomeEvent& ev) {
    (void)e->RoomState(ev.RoomID);
    e->ExpectChange("light.bedroom", "agent");
    ++handled;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three writers, each alternating off and on 300 times, with a second between the timestamps of
  // one entity.
  for (const char* entity : {"light.living", "light.bedroom", "binary_sensor.living_presence"}) {
    threads.emplace_back([&, entity] {
      for (int i = 0; i < 300; ++i) {
        ha::State s = model::testing::MakeState(entity, i % 2 ? "on" : "off", R"({"device_class":"occupancy"})");
        s.last_changed = s.last_updated = base::Time::Unix(1700000000 + i);
        e->StoreState(entity, s);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      e->Tick();
      clock.Advance(1s);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)e->RoomStates();
      (void)e->Occupancies();
      (void)e->Observations("");
      (void)e->Metrics();
      (void)e->events().Query({});
      e->ExpectChangeDefault("light.living");
      (void)e->Changed();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50 && !stop; ++i) e->OnEvent([](const HomeEvent&) {});
  });
  // Only the writers end by themselves; the ticker, reader and handler threads run until stop is
  // set.
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(handled.load(), 0);
  // 3 writers times 300 states gives 900, so every StoreState is counted even under contention.
  EXPECT_EQ(e->Metrics().StateUpdates, 900);
}

}  // namespace
}  // namespace tarvel::live
