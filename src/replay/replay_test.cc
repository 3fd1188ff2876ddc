/*
 * Checks the JSON form of Duration and how a Player plays a case into a Recorder sink, which logs
 * the name of every sink call in order and keeps the events and the last installed snapshot.
 */
#include "replay/replay.h"

#include <gtest/gtest.h>

namespace tarvel::replay {
namespace {

class Recorder : public Sink {
 public:
  void Connected(bool up) override { calls.push_back(up ? "connected" : "disconnected"); }
  void Event(const ha::Event& e) override { calls.push_back(e.event_type); events.push_back(e); }
  void Install(model::Snapshot snap) override { calls.push_back("install"); last = std::move(snap); }
  void Tick(base::Time) override { calls.push_back("tick"); }
  std::vector<std::string> calls;
  std::vector<ha::Event> events;
  model::Snapshot last;
};

// Each text is decoded and written again, showing the normal form ("90s" becomes "1m30s", "us"
// becomes "µs"); a unitless text, a bare number and a span beyond 64 bits are refused.
TEST(Duration, Texts) {
  struct Case {
    const char* json;
    const char* written;  // empty: an error
  } cases[] = {
      {R"("90s")", "1m30s"}, {R"("1h30m")", "1h30m0s"}, {R"("0.25s")", "250ms"}, {R"("0")", "0s"},
      {R"("1.5µs")", "1.5µs"}, {R"("3us")", "3µs"}, {R"("-40ns")", "-40ns"}, {R"("5")", ""},
      {"5", ""}, {R"("9999999999h")", ""},
  };
  for (const auto& c : cases) {
    Duration d;
    base::Status st = base::DecodeJson(c.json, d);
    if (*c.written == '\0') {
      EXPECT_FALSE(st.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.json;
    EXPECT_EQ(base::ToJson(d).value_or(""), std::string("\"") + c.written + "\"") << c.json;
  }
}


}  // namespace
}  // namespace tarvel::replay
namespace tarvel::replay {
namespace {

TEST(Player, PlaysInTimeOrderAndReportsErrors) {
  // Sorted, the steps run "on" at 1s, disconnect at 1s, "off" at 1.5s, teleport at 2s and
  // reconnect at 3s, so the first Run stops at teleport after sending one change.
  base::Result<Case> c = base::DecodeJsonAs<Case>(R"({
    "name": "x", "start": "2024-05-01T08:00:00Z",
    "initial": {"states": [{"entity_id": "light.a", "state": "off", "attributes": {"b": 1}}]},
    "steps": [
      {"at": "2s", "kind": "teleport"},
      {"at": "1s", "entity": "light.a", "state": "on"},
      {"at": "1s", "kind": "disconnect"},
      {"at": "1.5s", "entity": "light.a", "state": "off"},
      {"at": "3s", "kind": "reconnect"}
    ]})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  Recorder r;
  Player p(*c, &r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"tick", "connected", "install"}));
  EXPECT_EQ(r.last.States.at("light.a").last_changed, c->Start);
  base::Status st = p.Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(replay "x": unknown step kind "teleport")");
  ASSERT_EQ(r.events.size(), 1u);  // the change during the outage was not sent
  auto sc = ha::Decode<ha::StateChanged>(r.events[0].data);
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->new_state->state, "on");
  EXPECT_EQ(sc->old_state->state, "off");
  EXPECT_EQ(sc->new_state->attributes["b"].Int64(), 1);  // kept when the step omits them
  // The failed teleport was consumed, so this Run plays only the reconnect.
  ASSERT_TRUE(p.Run().ok());
  EXPECT_EQ(r.last.States.at("light.a").state, "off");  // brought by the reconnect install
  EXPECT_EQ(p.Step().error().message(), R"(replay "x": no more steps)");
}

// Checks the counts of the synthetic home's tables and one sample unit of measurement.
TEST(SyntheticHome, Shape) {
  Registry h = SyntheticHome();
  EXPECT_EQ(h.Areas->size(), 4u);
  EXPECT_EQ(h.Devices->size(), 19u);
  EXPECT_EQ(h.Entities->size(), 19u);
  EXPECT_EQ(h.States->size(), 19u);
  EXPECT_EQ((*h.States)[4].attributes["unit_of_measurement"].string_value(), "°C");
}

}  // namespace
}  // namespace tarvel::replay
