/*
 * Tests the federation State against a fake node whose owned ids sit in own and whose published
 * events pile up in published, read back as "TYPE ID" lines through take. Each State test calls
 * follow or seed first, then feeds snapshots, events, offline and forget, and checks which events
 * come out and in what order. The remaining tests drive readLines with chunked and endless
 * readers, followLoop with a scripted connect and sleep, and the helpers sourceOf, roomIDOf and
 * sameDevice.
 */
#include "federation/federation.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvel::federation {
namespace {

// The name copies the id and the type is always "light", so two calls with the same arguments
// build equal devices; only online and room vary between cases.
model::Device dev(std::string id, bool online = true, std::string room = "living") {
  model::Device d;
  d.ID = std::move(id);
  d.Name = d.ID;
  d.Room = std::move(room);
  d.Type = "light";
  d.Online = online;
  return d;
}

// A State over a fake node: own holds this node's device ids, published every event.
struct Fixture {
  std::set<std::string> own;
  std::vector<store::Event> published;
  // The first callback answers ownership from own, the second records each published event, and
  // the third gives this node's rooms merged through state.mergeRooms with ownRooms.
  State state{Host{[this](const std::string& id) { return own.count(id) != 0; },
                   [this](store::Event e) { published.push_back(std::move(e)); },
                   [this]() -> base::Result<std::vector<model::Room>> { return state.mergeRooms(ownRooms); }}};
  std::vector<model::Room> ownRooms;

  // "TYPE ID" of every event published since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const store::Event& e : published) out.push_back(e.Type + " " + e.ID);
    // Clearing makes each take see only the events published since the previous take.
    published.clear();
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST(Federation, SnapshotsPublishOnlyWhatChanged) {
  Fixture f;
  ASSERT_TRUE(f.state.follow("n2", "Attic").has_value());
  // A second follow of an already followed node is refused and gives no value.
  EXPECT_FALSE(f.state.follow("n2", "Attic").has_value());

  // Both devices are new, so each gets "device.updated" in the order the snapshot lists them;
  // device() then answers with the node id and a copy whose NodeName is the name given to follow.
  f.state.snapshot("n2", {dev("a"), dev("b")}, {});
  EXPECT_EQ(f.take(), (Lines{"device.updated a", "device.updated b"}));
  ASSERT_TRUE(f.state.device("a").has_value());
  EXPECT_EQ(f.state.device("a")->first, "n2");
  EXPECT_EQ(f.state.device("a")->second.NodeName, "Attic");
  EXPECT_TRUE(f.state.connected("n2"));

  // The same snapshot again: nothing. Only "online" changed: an update. A device left
  // out: its removal, after the updates.
  f.state.snapshot("n2", {dev("a"), dev("b")}, {});
  EXPECT_EQ(f.take(), Lines{});
  // c is new and a changed only Online, so both are updates in snapshot order, and b, left out, is
  // removed after them.
  f.state.snapshot("n2", {dev("c"), dev("a", false)}, {});
  EXPECT_EQ(f.take(), (Lines{"device.updated c", "device.updated a", "device.removed b"}));

  // The owning node's store not loaded yet: a snapshot without devices removes them
  // all, and the next full one brings them back.
  f.state.snapshot("n2", {}, {});
  EXPECT_EQ(f.take(), (Lines{"device.removed a", "device.removed c"}));
  f.state.snapshot("n2", {dev("a", false), dev("c")}, {});
  EXPECT_EQ(f.take(), (Lines{"device.updated a", "device.updated c"}));

  // A node that is not followed changes nothing.
  f.state.snapshot("n9", {dev("z")}, {});
  // Neither the snapshot nor the event from unfollowed n9 publishes anything or adds z.
  f.state.event("n9", store::Event{"device.updated", {}, dev("z"), "z", {}, {}});
  EXPECT_EQ(f.take(), Lines{});
  EXPECT_FALSE(f.state.device("z").has_value());
}

TEST(Federation, OwnDevicesWinThenTheFirstNode) {
  Fixture f;
  f.own = {"mine"};
  (void)f.state.follow("n2", "");
  (void)f.state.follow("n3", "");
  // "mine" is in own, so only "shared" comes from n2; n3 then adds "other" but not "shared", which
  // n2 reported first.
  f.state.snapshot("n2", {dev("mine"), dev("shared")}, {});
  f.state.snapshot("n3", {dev("shared"), dev("other")}, {});
  EXPECT_EQ(f.take(), (Lines{"device.updated shared", "device.updated other"}));
  EXPECT_EQ(f.state.device("shared")->first, "n2");
  EXPECT_FALSE(f.state.device("mine").has_value());

  store::Event up{"device.updated", {}, dev("shared", false), "shared", {}, {}};
  f.state.event("n3", up);
  store::Event mine{"device.added", {}, dev("mine"), "mine", {}, {}};
  f.state.event("n2", mine);
  // The update from n3 is dropped because n2 holds "shared", and n2's event for "mine" is dropped
  // because this node owns that id.
  EXPECT_EQ(f.take(), Lines{});
  f.state.event("n2", up);
  ASSERT_EQ(f.take(), Lines{"device.updated shared"});
  EXPECT_FALSE(f.state.device("shared")->second.Online);
}

TEST(Federation, EventsRemovalsAndRooms) {
  Fixture f;
  (void)f.state.follow("n2", "");
  f.ownRooms = {model::Room{"living", "Living", "", {"own1"}, {}, {}}};
  model::Room attic{"attic", "Attic", "", {"ghost"}, {}, {}};
  // Rooms from n2: "living" lists accepted a and unknown ghost, and "attic" lists only ghost.
  f.state.snapshot("n2", {dev("a")}, {model::Room{"living", "Living", "", {"a", "ghost"}, {}, {}}, attic});
  (void)f.take();
  // Only ids of accepted devices join this node's room; a room of unknown ids is left out.
  std::vector<model::Room> rooms = f.state.mergeRooms(f.ownRooms);
  ASSERT_EQ(rooms.size(), 1u);
  // a is appended after this node's own1; ghost is left out, and attic disappears because it has
  // no accepted id.
  EXPECT_EQ(rooms[0].deviceIds, (std::vector<std::string>{"own1", "a"}));

  store::Event removed{"device.removed", {}, std::nullopt, "unknown", {}, {}};
  // A removal without a device goes by the event's ID, and an id not held from n2 publishes
  // nothing.
  f.state.event("n2", removed);
  EXPECT_EQ(f.take(), Lines{});
  removed.ID = "a";
  f.state.event("n2", removed);
  EXPECT_EQ(f.take(), Lines{"device.removed a"});

  // A room event publishes the merged room under its id.
  f.state.snapshot("n2", {dev("a"), dev("b")}, {});
  (void)f.take();
  // The room's Data lists only b; the published room prepends this node's own1 through the host's
  // merge.
  store::Event room{"room.updated", {}, std::nullopt, "living", {}, *base::ParseJson(R"({"id":"living","name":"Living","deviceIds":["b"]})")};
  f.state.event("n2", room);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0].Type, "room.updated");
  EXPECT_EQ(f.published[0].ID, "living");
  EXPECT_EQ(*base::ToJson(f.published[0].Data["deviceIds"]), R"(["own1","b"])");
}

TEST(Federation, OfflineOncePerDisconnection) {
  Fixture f;
  (void)f.state.follow("n2", "");
  // n2 never sent a snapshot, so there is nothing to mark offline.
  f.state.offline("n2");  // never connected: left alone
  f.state.snapshot("n2", {dev("a"), dev("b", false), dev("c")}, {});
  (void)f.take();
  f.state.offline("n2");
  // Only a and c were online, so only they are republished; b was already offline.
  EXPECT_EQ(f.take(), (Lines{"device.updated a", "device.updated c"}));
  f.state.offline("n2");
  EXPECT_EQ(f.take(), Lines{});
  EXPECT_FALSE(f.state.connected("n2"));
}

TEST(Federation, SeedingAndForgetting) {
  Fixture f;
  // Seeding with no devices neither follows the node nor gives a context.
  EXPECT_FALSE(f.state.seed("n2", "Attic", {}).has_value());
  EXPECT_TRUE(f.state.followed().empty());
  std::optional<base::Context> ctx = f.state.seed("n2", "Attic", {dev("a"), dev("b")});
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(f.take(), (Lines{"device.updated a", "device.updated b"}));
  // Seeded devices are published as offline until the node itself reports.
  EXPECT_FALSE(f.state.device("a")->second.Online);
  f.state.forget("n2");
  // forget ends the context seed returned and removes every device of the node.
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(f.take(), (Lines{"device.removed a", "device.removed b"}));
  f.state.stopAll();
  EXPECT_FALSE(f.state.follow("n3", "").has_value());
}

TEST(Federation, StreamLines) {
  Fixture f;
  (void)f.state.follow("n2", "");
  // Chunks that cut lines anywhere; a line that is not JSON is skipped.
  std::string wire = R"({"t":"snap","devices":[{"id":"a","online":true}]})"
                     "\nnot json\n"
                     R"({"t":"ev","e":{"type":"device.updated","time":"2024-05-01T10:00:00Z","device":{"id":"b"},"id":"b"}})"
                     "\n{\"t\":\"other\"}\n{\"t\":\"ev\"}";
  std::size_t at = 0;
  auto read = [&](char* p, std::size_t n) -> base::Result<std::size_t> {
    // At most 7 bytes per read, so every line arrives split across several chunks; 0 is returned
    // once the wire is used up.
    std::size_t k = std::min<std::size_t>({n, 7, wire.size() - at});
    std::copy_n(wire.data() + at, k, p);
    at += k;
    return k;
  };
  EXPECT_TRUE(readLines(read, [&](std::string_view l) { f.state.line("n2", l); }).ok());
  // From the stream only the snap line's a and the ev line's b come out; the non-JSON line and the
  // "other" message publish nothing.
  EXPECT_EQ(f.take(), (Lines{"device.updated a", "device.updated b"}));

  // A line over the limit ends the stream.
  std::size_t sent = 0;
  auto endless = [&](char* p, std::size_t n) -> base::Result<std::size_t> {
    std::fill_n(p, n, 'x');
    sent += n;
    return n;
  };
  base::Status st = readLines(endless, [](std::string_view) { ADD_FAILURE(); });
  EXPECT_EQ(st.error().message(), "line too long");
  EXPECT_GT(sent, kMaxLine);
  // sent proves readLines gives up soon after a line passes kMaxLine, reading less than two
  // first-buffer sizes beyond it.
  EXPECT_LT(sent, kMaxLine + 2 * kFirstBuffer);
}

TEST(Federation, RetryDelaysNeverReset) {
  std::vector<std::int64_t> waited;
  int connects = 0, ended = 0;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  followLoop(
      ctx,
      [&]() -> base::Status {
        ++connects;
        return connects == 3 ? base::Ok() : base::Error("refused");
      },
      [&] { ++ended; }, [](const base::Error&) {},
      [&](const base::Context&, base::Duration d) {
        waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        // Cancelling and answering false at the sixth wait ends the loop.
        if (waited.size() == 6) cancel();
        return waited.size() < 6;
      });
  // Traced: failures after connects 1 and 2 wait 1 and 2 seconds, the success at 3 still waits 4,
  // then 8, then 16 capped at 15 twice, so a success never resets the delay.
  EXPECT_EQ(waited, (std::vector<std::int64_t>{1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(connects, 6);
  // ended runs after every attempt, successful or not, so it matches connects.
  EXPECT_EQ(ended, 6);
}

TEST(Federation, HelpersTable) {
  struct {
    const char* via;
    const char* source;
  } sources[] = {{"ai_x", "agent"}, {"ai", "agent"}, {"automation", "automation"}, {"automation2", "user"},
                 {"api", "user"}, {"", "user"}};
  // "ai" and "ai_x" map to agent, only the exact "automation" maps to automation, and everything
  // else, empty included, maps to user.
  for (const auto& c : sources) EXPECT_EQ(sourceOf(c.via), c.source) << c.via;
  EXPECT_EQ(roomIDOf(*base::ParseJson(R"({"id":"r1"})")), "r1");
  // Only a string id counts; a number id or a non-object gives "".
  EXPECT_EQ(roomIDOf(*base::ParseJson(R"({"id":3})")), "");
  EXPECT_EQ(roomIDOf(*base::ParseJson(R"(["id"])")), "");
  model::Device a = dev("a"), b = dev("a");
  EXPECT_TRUE(sameDevice(a, b));
  b.State.power = false;
  // sameDevice also compares State, so changing power alone makes the devices differ.
  EXPECT_FALSE(sameDevice(a, b));
}

}  // namespace
}  // namespace tarvel::federation
