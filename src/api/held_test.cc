/*
 * Tests the held store's ownership, expiry boundary and single take, the owner text, the inverse
 * table, status words and their ranking, and the expected form of actionText.
 */
#include "api/held.h"

#include <gtest/gtest.h>

#include "api/actions.h"
#include "base/json.h"

namespace tarvel::api {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Every entry targets device d1 with one turnOff whose params are an empty object; At is left for
// put to set.
AiHeld entry(std::string owner, std::string text) {
  AiHeld e;
  e.Owner = std::move(owner);
  e.Device = "d1";
  e.Actions = {{"turnOff", base::Json::Object()}};
  e.Text = std::move(text);
  return e;
}

TEST(HeldChanges, OwnerExpiryAndTakingOnce) {
  HeldChanges h;
  // t0 lies 1000 hours after the clock's zero, so now - kHeldFor in put stays after zero.
  const base::Clock::TimePoint t0 = base::Clock::TimePoint{} + std::chrono::hours(1000);
  const std::string id = h.put(HeldStore::kPending, entry("user:ann", "lamp → turnOff"), t0);
  // The cases expect ids of 16 lowercase hex characters.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Another member, or the other store, sees nothing and leaves the entry in place.
  EXPECT_FALSE(h.take(HeldStore::kPending, id, "user:bob", t0));
  // Same name with a different kind is a different owner.
  EXPECT_FALSE(h.take(HeldStore::kPending, id, "token:ann", t0));
  // The id was filed in the pending store, so the undo store does not find it.
  EXPECT_FALSE(h.take(HeldStore::kUndo, id, "user:ann", t0));
  // Exactly 30 minutes after filing is still within reach.
  std::optional<AiHeld> got = h.take(HeldStore::kPending, id, "user:ann", t0 + minutes(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "lamp → turnOff");
  EXPECT_EQ(got->At, t0);
  // A second take fails because the first one removed the entry.
  EXPECT_FALSE(h.take(HeldStore::kPending, id, "user:ann", t0 + minutes(30)));

  // Older than 30 minutes: not taken, and swept by the next entry of the same store only.
  const std::string old = h.put(HeldStore::kPending, entry("user:ann", "old"), t0);
  const std::string undo = h.put(HeldStore::kUndo, entry("user:ann", "undo"), t0);
  // One second past 30 minutes is refused, yet the entry stays, as the size check below shows.
  EXPECT_FALSE(h.take(HeldStore::kPending, old, "user:ann", t0 + minutes(30) + seconds(1)));
  EXPECT_EQ(h.size(HeldStore::kPending), 1u);
  // At t0+31min the sweep drops "old" (t0 < t0+1min) and files "new", so the pending count stays
  // 1. The undo store is not swept.
  h.put(HeldStore::kPending, entry("user:ann", "new"), t0 + minutes(31));
  EXPECT_EQ(h.size(HeldStore::kPending), 1u);
  EXPECT_EQ(h.size(HeldStore::kUndo), 1u);
  // "old" is gone for good, even when asked at its own filing time.
  EXPECT_FALSE(h.take(HeldStore::kPending, old, "user:ann", t0));
  // Undo entries follow the same limit: taken at 29 minutes.
  EXPECT_TRUE(h.take(HeldStore::kUndo, undo, "user:ann", t0 + minutes(29)));
}

TEST(HeldChanges, Owner) {
  // heldOwner reads only Kind and Name from the principal.
  auth::Principal p{"user", "u1", "ann", auth::kScopeControl, false, std::nullopt};
  EXPECT_EQ(heldOwner(p), "user:ann");
  p.Kind = "token";
  EXPECT_EQ(heldOwner(p), "token:ann");
}

// Joins actions with ";" and appends params as JSON only when non-empty; no actions give "", which
// the cases use for "no inverse".
std::string undoText(const std::vector<model::ActionRequest>& actions) {
  std::string out;
  for (const model::ActionRequest& a : actions)
    out += (out.empty() ? "" : ";") + a.action + (a.params.size() > 0 ? " " + *base::ToJson(a.params) : "");
  return out;
}

TEST(Inverse, FromTheStateBefore) {
  auto dev = [](std::function<void(model::DeviceState&)> set, std::vector<std::string> actions = {}) {
    model::Device d;
    d.Actions = std::move(actions);
    set(d.State);
    return d;
  };
  // Including setPosition sends cover actions to the exact-position branch.
  const std::vector<std::string> positioned = {"open", "close", "setPosition"};
  struct Case {
    const char* what;
    const char* action;
    model::Device before;
    const char* undo;
  } cases[] = {
      {"was on", "turnOff", dev([](auto& s) { s.power = true; }), "turnOn"},
      {"was off", "toggle", dev([](auto& s) { s.power = false; }), "turnOff"},
      {"power unknown", "turnOn", dev([](auto&) {}), ""},
      {"lamp that was off", "setBrightness", dev([](auto& s) { s.power = false; s.brightness = 30; }), "turnOff"},
      {"lamp at 80", "setBrightness", dev([](auto& s) { s.power = true; s.brightness = 80; }),
       R"(setBrightness {"brightness":80})"},
      {"brightness unknown", "setBrightness", dev([](auto& s) { s.power = true; }), ""},
      {"cover at 40 with setPosition", "open", dev([](auto& s) { s.position = 40; s.open = false; }, positioned),
       R"(setPosition {"position":40})"},
      {"cover with setPosition, position unknown", "open", dev([](auto& s) { s.open = false; }, positioned), ""},
      {"closed cover without setPosition", "open", dev([](auto& s) { s.position = 40; s.open = false; }, {"open"}),
       "close"},
      {"open cover, stop", "stop", dev([](auto& s) { s.open = true; }), "open"},
      {"neither position nor open known", "open", dev([](auto&) {}, positioned), ""},
      {"volume", "setVolume", dev([](auto& s) { s.volume = 25; }), R"(setVolume {"volume":25})"},
      {"fan", "setFanSpeed", dev([](auto& s) { s.fanSpeed = 66; }), R"(setFanSpeed {"speed":66})"},
      {"hvac", "setHvacMode", dev([](auto& s) { s.hvacMode = "heat"; }), R"(setHvacMode {"mode":"heat"})"},
      {"hvac unknown", "setHvacMode", dev([](auto&) {}), ""},
      {"humidity", "setTargetHumidity", dev([](auto& s) { s.targetHumidity = 45; }),
       R"(setTargetHumidity {"humidity":45})"},
      {"kelvin", "setColorTemperature", dev([](auto& s) { s.colorTemperature = 2700; }),
       R"(setColorTemperature {"kelvin":2700})"},
      {"target", "setTargetTemperature", dev([](auto& s) { s.targetTemperature = 21.5; }),
       R"(setTargetTemperature {"temperature":21.5})"},
      {"no way back", "lock", dev([](auto& s) { s.locked = false; }), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(undoText(inverse(c.action, c.before)), c.undo) << c.what;
}

TEST(StatusWord, ByOutcomeAndRank) {
  auto result = [](const char* outcome) {
    live::ActionResult r;
    r.Outcome = outcome;
    return std::optional<live::ActionResult>(r);
  };
  // No result at all counts as sent.
  EXPECT_EQ(statusWord(std::nullopt), "sent");
  struct Case {
    const char* outcome;
    const char* word;
  } cases[] = {{"success_unverified", "sent"}, {"timed_out", "unconfirmed"}, {"conflicted", "conflicted"},
               {"success_verified", ""},       {"failed", ""},              {"device_unavailable", ""}};
  for (const Case& c : cases) EXPECT_EQ(statusWord(result(c.outcome)), c.word) << c.outcome;

  struct Seq {
    std::vector<std::string> words;
    const char* kept;
  } seqs[] = {{{}, ""},
              {{"", "sent"}, "sent"},
              {{"unconfirmed", "sent", ""}, "unconfirmed"},
              {{"sent", "conflicted", "unconfirmed"}, "conflicted"},
              {{"bogus", ""}, ""}};
  for (const Seq& s : seqs) {
    std::string kept;
    for (const std::string& w : s.words) keepWord(kept, w);
    EXPECT_EQ(kept, s.kept);
  }
}

// The cases expect the device name, an arrow, the action, then compact params with keys sorted and
// <, > and & escaped; "{}" and "null" add nothing.
TEST(ActionText, NameActionAndCompactParams) {
  model::Device d;
  d.Name = "Desk lamp";
  struct Case {
    const char* params;
    const char* text;
  } cases[] = {
      {"{}", "Desk lamp → turnOff"},
      {"null", "Desk lamp → turnOff"},
      {R"({"brightness": 40})", R"(Desk lamp → turnOff {"brightness":40})"},
      {R"({"z": 1, "a": "<b>&"})", R"(Desk lamp → turnOff {"a":"\u003cb\u003e\u0026","z":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(actionText(d, "turnOff", *base::ParseJson(c.params)), c.text) << c.params;
}

}  // namespace
}  // namespace tarvel::api
