/*
 * Tests drive a Mirror only through line(), setConnected() and subscribe(), and check its reads
 * and the subscriber's queue. The first test applies a whole stream: an event before the snapshot,
 * a snapshot, later events, unreadable lines, a room change and a new summary. The second checks
 * that a disconnected copy stays readable while its summary reports the data node down. The third
 * overflows a subscriber's queue and checks that the oldest events are lost and a "resync" comes
 * last.
 */
#include "federation/mirror.h"

#include <gtest/gtest.h>

namespace tarvel::federation {
namespace {

// The ids of the mirror's devices, in its order.
std::string ids(const std::vector<model::Device>& list) {
  std::string out;
  // Joins the ids with single spaces, so an empty list gives "".
  for (const model::Device& d : list) out += (out.empty() ? "" : " ") + d.ID;
  return out;
}

TEST(Mirror, AppliesTheViewLineByLine) {
  Mirror m;
  EXPECT_FALSE(m.ready());
  // Subscribing before any line is applied lets the queue receive the event that arrives before
  // the snapshot.
  auto [events, cancel] = m.subscribe();
  // Events before a snapshot still count; the snapshot replaces everything.
  m.line(R"({"t":"ev","e":{"type":"device.added","id":"x","device":{"id":"x","name":"X","room":"hall","type":"light"}}})");
  // An event alone does not make the copy ready; only a snapshot does.
  EXPECT_FALSE(m.ready());
  m.line(R"({"t":"snap","devices":[{"id":"b","name":"Lamp","room":"living","type":"light","online":true},)"
         R"({"id":"a","name":"Lamp","room":"living","type":"switch","online":true},)"
         R"({"id":"c","name":"Fan","room":"bedroom","type":"fan"}],)"
         R"("rooms":[{"id":"living","name":"Living","deviceIds":["a","b"]}],)"
         R"("home":{"name":"Home","devicesOnline":2,"backend":{"kind":"home-assistant","connected":true}}})");
  m.setConnected(true);
  EXPECT_TRUE(m.ready());
  // c is in "bedroom", which sorts before "living". a and b are both "Lamp" in "living", so their
  // ids decide the order.
  EXPECT_EQ(ids(m.devices("", "")), "c a b");  // room, then name, then id
  // Of the three snapshot devices, only b is both in "living" and a "light".
  EXPECT_EQ(ids(m.devices("living", "light")), "b");
  EXPECT_EQ(m.summary().Online, 2);
  EXPECT_TRUE(m.backendConnected());

  struct Case {
    const char* line;
    const char* devices;
  } cases[] = {
      {R"({"t":"ev","e":{"type":"device.updated","id":"c","device":{"id":"c","name":"Fan","room":"hall","type":"fan"}}})",
       "c a b"},
      {R"({"t":"ev","e":{"type":"device.removed","id":"a"}})", "c b"},
      {R"({"t":"ev","e":{"type":"device.snapshot","id":"d","device":{"id":"d","name":"D","room":"attic","type":"fan"}}})",
       "d c b"},
      {"not json", "d c b"},
      {R"({"t":"ev","e":{"type":"device.updated","id":"zz"}})", "d c b"},  // no device: skipped
  };
  // The cases run in turn on one mirror, so each expected list builds on the one before. Moving c
  // to "hall" keeps it first, "device.snapshot" adds d in "attic" ahead of it, and the last two
  // lines change nothing.
  for (const Case& c : cases) {
    m.line(c.line);
    EXPECT_EQ(ids(m.devices("", "")), c.devices) << c.line;
  }

  // A room change replaces the room; a new summary replaces the old one.
  m.line(R"({"t":"ev","e":{"type":"room.updated","id":"living","data":{"id":"living","name":"Lounge","deviceIds":["b"]}}})");
  ASSERT_EQ(m.rooms().size(), 1u);
  EXPECT_EQ(m.rooms()[0].name, "Lounge");
  m.line(R"({"t":"home","home":{"name":"Home","devicesOnline":1,"backend":{"kind":"home-assistant","connected":true}}})");
  EXPECT_EQ(m.summary().Online, 1);

  // Every applied event reached the subscriber, the one before the snapshot too.
  std::vector<std::string> seen;
  while (std::optional<store::Event> e = events->TryPop()) seen.push_back(e->Type + " " + e->ID);
  // The two skipped lines, "not json" and the update without a device, never reach the subscriber.
  EXPECT_EQ(seen, (std::vector<std::string>{"device.added x", "device.updated c", "device.removed a",
                                            "device.snapshot d", "room.updated living"}));
  // After cancel() the queue gets no further events, although the mirror still applies lines.
  cancel();
  m.line(R"({"t":"ev","e":{"type":"device.removed","id":"b"}})");
  EXPECT_FALSE(events->TryPop().has_value());
}

TEST(Mirror, DisconnectedCopyStaysReadyAndReportsTheDataNodeDown) {
  Mirror m;
  m.line(R"({"t":"snap","devices":[{"id":"a","name":"A","online":true}],)"
         R"("home":{"name":"Home","deviceCount":1,"devicesOnline":1,"backend":{"kind":"home-assistant","connected":true}}})");
  m.setConnected(true);
  // Connecting and then disconnecting leaves a copy that was ready while the stream is down.
  m.setConnected(false);
  EXPECT_TRUE(m.ready());
  store::Home h = m.summary();
  // The summary reports 0 online while disconnected, though the snapshot said 1, and keeps the
  // device count.
  EXPECT_EQ(h.Online, 0);
  EXPECT_EQ(h.DeviceCount, 1);
  EXPECT_FALSE(h.Backend.Connected);
  EXPECT_TRUE(h.Backend.DataNodeDown);
  EXPECT_FALSE(m.backendConnected());
  EXPECT_EQ(m.devices("", "").size(), 1u);
  m.setConnected(true);
  // Reconnecting makes the summary stop reporting the data node down.
  EXPECT_FALSE(m.summary().Backend.DataNodeDown);
}

TEST(Mirror, AFullQueueLosesItsOldestAndGetsResync) {
  Mirror m;
  auto [events, cancel] = m.subscribe();
  // Pushes three events more than a queue holds, and nobody reads them.
  for (std::size_t i = 0; i < MergedQueue::kCapacity + 3; ++i)
    m.line(R"({"t":"ev","e":{"type":"device.removed","id":"d)" + std::to_string(i) + R"("}})");
  EXPECT_EQ(events->Size(), MergedQueue::kCapacity);
  std::optional<store::Event> first = events->TryPop(), last;
  for (std::optional<store::Event> e = events->TryPop(); e; e = events->TryPop()) last = e;
  // d0 through d2 were lost, so the oldest event left is d3.
  EXPECT_EQ(first->ID, "d3");
  // The final item is the "resync" marker, which tells the reader that events were dropped.
  EXPECT_EQ(last->Type, "resync");
  cancel();
}

}  // namespace
}  // namespace tarvel::federation
