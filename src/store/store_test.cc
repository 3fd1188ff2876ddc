/*
 * Tests of the store's read and write paths. Most tests replay a synthetic home into a fresh Store
 * through a ReplaySink, then check rooms, devices, the home's climate, the link log with its
 * generations, the dropping and counting of stale and duplicate states, the bounded subscriber
 * queue, WaitChange, and snapshots handed to a listener while readers run beside one writer.
 * ManualScheduler and CountingClient replace real time and the Home Assistant client, so the
 * debounce test decides exactly when timers fire and sees how often configuration is fetched.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "replay/replay.h"

namespace tarvel::store {
namespace {

using base::Json;

// Timers that fire only when the test moves time forward.
class ManualScheduler : public Scheduler {
 public:
  // Registers fn to fire once the manual clock reaches now_ + d, under a fresh id. The returned
  // function cancels by erasing that id, so calling it after the timer has fired finds nothing and
  // does nothing.
  std::function<void()> After(base::Duration d, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t id = ++last_;
    timers_[id] = {now_ + d, std::move(fn)};
    return [this, id] {
      std::lock_guard<std::mutex> g(mu_);
      timers_.erase(id);
    };
  }
  // Due timers are collected under the lock and run only after it is released, so a callback that
  // schedules or cancels a timer (both take mu_) cannot deadlock. A timer added by a callback
  // during this run waits for the next Advance, even if it is already due.
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += d;
      for (auto it = timers_.begin(); it != timers_.end();)
        if (it->second.first <= now_) {
          due.push_back(std::move(it->second.second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
    }
    for (auto& f : due) f();
  }
  std::mutex mu_;
  base::Duration now_{0};
  std::uint64_t last_ = 0;
  // Keyed by id, so timers that fall due in the same Advance run in the order they were
  // registered, not in deadline order.
  std::map<std::uint64_t, std::pair<base::Duration, std::function<void()>>> timers_;
};

base::Logger quiet() { return base::Logger(base::DiscardSink()); }

// EXPECT rather than ASSERT because a fatal assertion cannot return from a function that returns a
// value.
std::unique_ptr<Store> synthetic(StoreOptions o = {}) {
  auto s = Store::New(nullptr, quiet(), std::move(o));
  ReplaySink sink(s.get());
  replay::Case c;
  c.Name = "plugin-lab";
  c.Start = base::Time::Unix(1700000000);
  c.Initial = replay::SyntheticHome();
  replay::Player p(c, &sink);
  EXPECT_TRUE(p.Run().ok());
  return s;
}

// Sets last_updated and last_changed to the same second; staleness and duplicate tests shift
// last_updated on their own afterwards.
ha::State st(const std::string& id, const std::string& v, std::int64_t sec) {
  ha::State s;
  s.entity_id = id;
  s.state = v;
  s.last_updated = s.last_changed = base::Time::Unix(sec);
  return s;
}

TEST(Store, SyntheticHomeThroughReplaySink) {
  auto s = synthetic();
  auto rooms = s->Rooms();
  ASSERT_TRUE(rooms.ok());
  ASSERT_EQ(rooms->size(), 4u);
  // Rooms must come back in non-decreasing name order.
  for (std::size_t i = 1; i < rooms->size(); i++) EXPECT_LE((*rooms)[i - 1].name, (*rooms)[i].name);
  auto devices = s->Devices("", "");
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->size(), 19u);
  auto home = s->Home();
  ASSERT_TRUE(home.ok());
  ASSERT_TRUE(home->Climate.has_value());
  EXPECT_EQ(home->Backend.Kind, "home-assistant");
  ASSERT_TRUE(home->Climate->Humidity.has_value());
  EXPECT_DOUBLE_EQ(*home->Climate->Humidity, 55);
  ASSERT_TRUE(home->Climate->Temperature.has_value());
  // Asking from the empty generation at revision 0 yields a full dump; asking again from the
  // returned Gen and Rev yields nothing new.
  auto link = s->LinkSince("", 0);
  EXPECT_TRUE(link.Loaded);
  EXPECT_TRUE(link.Full);
  EXPECT_EQ(link.States.size(), 19u);
  EXPECT_EQ(link.Rev, 19u);
  EXPECT_EQ(link.RegRev, 1u);
  EXPECT_TRUE(s->LinkSince(link.Gen, link.Rev).States.empty());
}

TEST(Store, BeforeFirstLoad) {
  auto s = Store::New(nullptr, quiet());
  EXPECT_EQ(s->Home().error().message(), "home model not loaded yet");
  EXPECT_EQ(s->Rooms().error().message(), "home model not loaded yet");
  // With no model loaded, a state is neither stored nor counted as stale.
  s->applyState("light.x", st("light.x", "on", 5), std::nullopt);
  EXPECT_FALSE(s->StateOf("light.x").has_value());
  EXPECT_EQ(s->Stats()["ignoredStaleEvents"].Int64(), 0);
  EXPECT_FALSE(s->LinkSince("", 0).Loaded);
}

TEST(Store, StaleAndDuplicateStatesAreDroppedAndCounted) {
  auto s = synthetic();
  const std::string id = "light.bedroom";
  s->applyState(id, st(id, "on", 1800000000), std::nullopt);
  ha::State stale = st(id, "off", 1800000000);
  // Same second, slightly earlier last_updated: the store keeps "on" and counts this as one stale
  // event.
  stale.last_updated = base::Time::Unix(1800000000, -1);
  s->applyState(id, stale, std::nullopt);
  // Identical to the stored state, so it counts as a duplicate and changes nothing.
  s->applyState(id, st(id, "on", 1800000000), std::nullopt);
  EXPECT_EQ(s->StateOf(id)->state, "on");
  Json stats = s->Stats();
  EXPECT_EQ(stats["ignoredStaleEvents"].Int64(), 1);
  EXPECT_EQ(stats["ignoredDuplicateEvents"].Int64(), 1);
  // Same state and time but a new attribute is not a duplicate: the link revision advances by
  // exactly one.
  ha::State attr = st(id, "on", 1800000000);
  attr.attributes.Set("brightness", 10);
  auto rev = s->LinkSince("", 0).Rev;
  s->applyState(id, attr, std::nullopt);
  EXPECT_EQ(s->LinkSince("", 0).Rev, rev + 1);
}

TEST(Store, QueueOverflowKeepsNewestAndResync) {
  auto s = Store::New(nullptr, quiet());
  auto [q, cancel] = s->Subscribe();
  for (int i = 0; i < 256; i++) {
    Event e;
    e.Type = "t" + std::to_string(i);
    s->Publish(e);
  }
  Event last;
  last.Type = "last";
  s->Publish(last);
  std::vector<std::string> got;
  while (auto e = q->TryPop()) got.push_back(e->Type);
  // 257 publishes leave 256 entries: t0 is gone, t1 to t255 fill the first 255 slots, and the last
  // slot holds "resync" in place of "last". Revision still counts all 257.
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "t1");
  EXPECT_EQ(got[254], "t255");
  EXPECT_EQ(got.back(), "resync");
  EXPECT_EQ(s->Revision(), 257u);
  // Cancelling twice must be harmless and leave no subscriber.
  cancel();
  cancel();
  EXPECT_EQ(s->Subscribers(), 0);
}

TEST(Store, WaitChange) {
  auto s = Store::New(nullptr, quiet());
  auto ctx = base::Context::Background();
  // Known revision 5 differs from the current 0, so it returns at once instead of waiting an hour.
  EXPECT_EQ(s->WaitChange(ctx, 5, std::chrono::hours(1)), 0u);
  EXPECT_EQ(s->WaitChange(ctx, 0, std::chrono::milliseconds(20)), 0u);
  // Passes whether the publish lands before or during the wait: either way the revision is 1 when
  // WaitChange returns.
  std::thread t([&] { s->Publish(Event{}); });
  EXPECT_EQ(s->WaitChange(ctx, 0, std::chrono::hours(1)), 1u);
  t.join();
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  // A cancelled context returns the current revision at once instead of waiting the hour.
  EXPECT_EQ(s->WaitChange(cctx, 1, std::chrono::hours(1)), 1u);
}

// A client that answers every command from a fixed home and counts the reloads.
class CountingClient : public ha::Client {
 public:
  std::string BaseURL() const override { return ""; }
  base::Result<std::string> Token() const override { return std::string(); }
  std::string WebSocketURL() const override { return ""; }
  bool Connected() const override { return true; }
  std::string Version() const override { return "2024.5.1"; }
  std::string LastError() const override { return ""; }
  void Kick() override {}
  void Run(const base::Context&) override {}
  // Only get_config counts as a reload; it answers an empty object, any other command an empty
  // array.
  base::Result<Json> Command(const base::Context&, Json command) override {
    std::string type = command["type"].string_value();
    if (type == "get_config") {
      reloads++;
      return Json::Object();
    }
    return Json::Array();
  }
  base::Status CallService(const base::Context&, std::string_view, std::string_view,
                           const std::vector<std::string>&, const Json&) override {
    return base::Ok();
  }
  base::Status CallServiceData(const base::Context&, std::string_view, std::string_view, const Json&) override {
    return base::Ok();
  }
  base::Status REST(const base::Context&, std::string_view, std::string_view, const Json*, Json*) override {
    return base::Ok();
  }
  base::Status Ping(const base::Context&) override { return base::Ok(); }
  std::atomic<int> reloads{0};
};

TEST(Store, RegistryEventsAreDebounced) {
  CountingClient client;
  auto sched = std::make_unique<ManualScheduler>();
  ManualScheduler* clock = sched.get();
  StoreOptions o;
  o.scheduler = std::move(sched);
  auto s = Store::New(&client, quiet(), std::move(o));
  client.OnConnect(base::Context::Background());
  ASSERT_EQ(client.reloads, 1);
  ha::Event reg;
  reg.event_type = "entity_registry_updated";
  // Events 1 s apart never let a reload happen, and the reload comes exactly 1.5 s after the last
  // event (1 s + 499 ms + 1 ms), so each event restarts the delay rather than letting the first
  // event's timer run out.
  for (int i = 0; i < 5; i++) {
    client.OnEvent(reg);
    clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(client.reloads, 1);
  clock->Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(client.reloads, 1);
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(client.reloads, 2);
}

TEST(Store, LinkLogRingAndNewGeneration) {
  auto s = synthetic();
  const std::string a = "light.bedroom";
  auto base = s->LinkSince("", 0);
  // Alternating values with rising times make every write accepted; the delta still holds one
  // entry for the entity, its latest state.
  for (int i = 1; i <= 3; i++) s->applyState(a, st(a, i % 2 ? "on" : "off", 1800000000 + i), std::nullopt);
  // Applying no state removes the entity, which a delta reports in Removed.
  s->applyState("light.bathroom", std::nullopt, std::nullopt);
  auto d = s->LinkSince(base.Gen, base.Rev);
  EXPECT_FALSE(d.Full);
  ASSERT_EQ(d.States.size(), 1u);
  EXPECT_EQ(d.States[0].entity_id, a);
  EXPECT_EQ(d.Removed, std::vector<std::string>{"light.bathroom"});

  // 8193 changes cut the ring to 4096; a client 5000 behind is served from the tables.
  auto before = s->LinkSince("", 0);
  for (int i = 0; i < 8193; i++) s->applyState(a, st(a, i % 2 ? "on" : "off", 1900000000 + i), std::nullopt);
  auto now = s->LinkSince("", 0);
  auto scan = s->LinkSince(now.Gen, now.Rev - 5000);
  ASSERT_EQ(scan.States.size(), 1u);
  EXPECT_EQ(before.Gen, now.Gen);

  // More than 20000 remembered removals start a new generation.
  for (int i = 0; i < 20001; i++) {
    std::string id = "sensor.gone_" + std::to_string(i);
    s->applyState(id, st(id, "1", 1), st(id, "1", 1));
    s->applyState(id, std::nullopt, std::nullopt);
  }
  auto after = s->LinkSince(now.Gen, now.Rev);
  EXPECT_NE(after.Gen, now.Gen);
  EXPECT_TRUE(after.Full);
}

class CountingListener : public Listener {
 public:
  void StoreConnected(bool) override {}
  // Keeps the last installed snapshot so the test can read it while the store moves on.
  void StoreInstalled(std::shared_ptr<const model::Snapshot> snap, std::shared_ptr<const model::Built>) override {
    kept = snap;
  }
  void StoreState(const std::string&, const std::optional<ha::State>&) override { states++; }
  std::shared_ptr<const model::Snapshot> kept;
  std::atomic<int> states{0};
};

TEST(Store, OneWriterManyReaders) {
  CountingListener l;
  auto s = Store::New(nullptr, quiet());
  s->Listen(&l);
  ReplaySink sink(s.get());
  replay::Case c;
  c.Name = "race";
  c.Start = base::Time::Unix(1700000000);
  c.Initial = replay::SyntheticHome();
  replay::Player p(c, &sink);
  ASSERT_TRUE(l.kept);
  std::string before = l.kept->States.at("light.bedroom").state;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] {
      while (!stop) {
        (void)s->Home();
        (void)s->Devices("bedroom", "");
        (void)s->LinkSince("", 0);
        (void)s->Stats();
        (void)l.kept->States.size();
      }
    });
  const std::string id = "light.bedroom";
  // Rising times and alternating values make none of the 300 writes stale or duplicate, so exactly
  // 300 StoreState callbacks are expected.
  for (int i = 0; i < 300; i++) s->applyState(id, st(id, i % 2 ? "on" : "off", 1800000000 + i), std::nullopt);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(l.states, 300);
  EXPECT_EQ(l.kept->States.at("light.bedroom").state, before);  // the listener's copy never moved
}

}  // namespace
}  // namespace tarvel::store
