// The model features of the app's pages on hubdev with the fake model (tests/fakellm):
// explanations by kind with their gates and tools, the cached automation sentences, the
// home brief by time-of-day slot and the suggestion cards with tickets and dismissal.
// A is the administrator (cookies), C a family member (control), R a read-scope
// developer token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ask_hub.h"
#include "base/files.h"
#include "base/json.h"
#include "config_fake.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

struct Got {
  int status = 0;
  std::string text;  // the body without its final newline
  base::Json body;
};

struct FeatureHub : AskHub {
  std::string reader;  // R's token
  std::string jar;     // C's cookies

  // Sets `reader` and `jar`, which `As` needs for "R" and "C", so it must run before them. It
  // returns false only when no token came back; whether the member was created and logged in is
  // not checked here.
  bool Begin(std::vector<std::string> args = {}) {
    if (!Start("", std::move(args))) return false;
    std::string tok = Send("POST", "/api/v1/developer/tokens", R"({"name":"r","scope":"read"})");
    // `Send` answers with the body, a space, then the status (compare the `ends_with(" 200")`
    // check below), so the body is cut at the last space before parsing. A reply without a space
    // is parsed whole.
    base::Result<base::Json> j = base::ParseJson(tok.substr(0, tok.rfind(' ')));
    // An empty `reader` means the token request failed, which makes `Begin` fail.
    reader = j.ok() ? (*j)["token"].string_value() : "";
    // The cookie jar is a file beside the hub's data, so each hub run has its own.
    jar = hub->data + "-c-jar";
    Send("POST", "/api/v1/members", R"({"name":"cai","password":"cai-password"})");
    // `curl -c` writes the member's session cookies into `jar`; every later "C" request reads them
    // back with `-b`.
    output("curl -s -c " + shellQuote(jar) + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":"cai","password":"cai-password"})") + " " +
           shellQuote(hub->url + "/api/v1/auth/login"));
    return !reader.empty();
  }
  // One request as "A", "C" or "R".
  Got As(const std::string& who, const std::string& method, const std::string& path, const std::string& body = "") {
    // `-w` prints a newline and the HTTP code after the body, so the status is always the last
    // line even when the body has no newline of its own.
    std::string args = "-X " + method + " -w '\\n%{http_code}' ";
    if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(body) + " ";
    const std::string url = shellQuote(hub->url + path);
    // Any `who` other than "A" or "C" falls through to the bearer token, so a typo silently
    // becomes a reader request.
    std::string out = who == "A"   ? hub->Curl(args + url)
                      : who == "C" ? output("curl -s -b " + shellQuote(jar) + " " + args + url)
                                   : output("curl -s -H " + shellQuote("Authorization: Bearer " + reader) + " " +
                                            args + url);
    Got g;
    // Example: output `{"a":1}\n\n200` has its last newline at index 8, so status is 200 and text
    // is `{"a":1}\n` before the trim below.
    std::size_t nl = out.rfind('\n');
    // Output without any newline gives status 0 and empty text, which no test expects, so a failed
    // curl shows up as a mismatch.
    g.status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
    g.text = out.substr(0, nl == std::string::npos ? 0 : nl);
    // Drops one newline that the body itself ended with, leaving `text` comparable to raw JSON
    // literals.
    if (!g.text.empty() && g.text.back() == '\n') g.text.pop_back();
    // A body that is not JSON leaves `body` as an empty Json; `text` still holds what came back.
    g.body = base::ParseJson(g.text).value_or(base::Json());
    return g;
  }
  Got Explain(const std::string& who, const std::string& body) { return As(who, "POST", "/api/v1/ai/explain", body); }
  // Returns every model request the fake recorded since its last reset, or an empty Json if the
  // fake cannot be read.
  base::Json Requests() { return llm->Requests().value_or(base::Json()); }
  std::string RequestsText() { return base::ToJson(Requests()).value_or("null"); }
  // Returns the id of the device backed by `entity`, or an empty string when none is listed yet,
  // so callers poll it with `eventually`.
  std::string DeviceOf(const std::string& entity) {
    const base::Json all = hub->GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      for (const base::Json& e : d["backingEntities"].items())
        if (e.string_value() == entity) return d["id"].string_value();
    return "";
  }
};

// Builds the expected error envelope by plain concatenation, so code and message must contain no
// quotes or backslashes.
std::string err(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

TEST(HubdevAiFeatures, ExplanationsByKind) {
  FeatureHub h;
  ASSERT_TRUE(h.Begin());

  // Energy as a reader: exactly the kind's tools on every call but the sixth, which has none.
  std::string script = "[";
  // Five tool-call replies followed by one text reply; the hub keeps calling the model until it
  // gets text, giving six requests in all.
  for (int i = 0; i < 5; ++i) script += R"({"tool_calls":[{"name":"find_devices","arguments":{}}]},)";
  ASSERT_TRUE(h.llm->Script(script + R"({"text":"Use less."}])").ok());
  Got energy = h.Explain("R", R"({"kind":"energy","lang":"en-GB","period":"week","offset":-1})");
  EXPECT_EQ(energy.status, 200) << energy.text;
  EXPECT_EQ(energy.text, R"({"text":"Use less.","model":"m1"})");
  // The Python checks run on the recorded requests as `d`; the sixth request is expected to offer
  // no tools.
  EXPECT_EQ(pyCheck(h.RequestsText(), R"PY(
assert len(d) == 6, d
for r in d[:5]:
    assert sorted(r['tools']) == ['energy_report', 'find_devices', 'get_history', 'weather'], r['tools']
assert d[5]['tools'] == [], d[5]
assert d[0]['user'] == 'Explain my energy use for this week (offset -1) and how to use less.', d[0]['user']
assert 'Answer in English, plainly' in d[0]['system'], d[0]['system']
)PY"),
            "ok\n");

  // An administrator's kind: refused before any model request.
  ASSERT_TRUE(h.llm->Reset().ok());
  // Reset first, so the empty request list below proves the refusal came before the model was
  // asked.
  Got log = h.Explain("R", R"({"kind":"log","text":"boom"})");
  EXPECT_EQ(log.status, 403);
  EXPECT_EQ(log.text, err("forbidden", "only the administrator can ask this"));
  EXPECT_EQ(h.RequestsText(), "[]");

  // A long text reaches the model as its first 4000 characters; "EN" is not English.
  std::string long_text;
  // Each "é" is two bytes in UTF-8, so this is 10000 bytes. The check below expects 4000
  // repetitions, so the cut counts characters, not bytes.
  for (int i = 0; i < 5000; ++i) long_text += "é";
  // The system prompt is expected to ask for Chinese for "EN", and to name the page id sent in the
  // body.
  Got page = h.Explain("R", R"({"kind":"page","id":"devices","lang":"EN","text":")" + long_text + R"("})");
  EXPECT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(pyCheck(h.RequestsText(), R"PY(
assert d[0]['user'] == 'é' * 4000, len(d[0]['user'])
assert 'Answer in Chinese (简体中文)' in d[0]['system'], d[0]['system']
assert 'the Tarvel page they are on (devices)' in d[0]['system'], d[0]['system']
)PY"),
            "ok\n");

  // Bad input, and the model failing.
  EXPECT_EQ(h.Explain("R", R"({"kind":"poem"})").text, err("bad_kind", "unknown kind"));
  // A body that is not JSON is rejected with 400.
  EXPECT_EQ(h.Explain("R", "not json").status, 400);
  // With the model on, an unknown device id is 404.
  Got change = h.Explain("R", R"({"kind":"change","id":"nope"})");
  EXPECT_EQ(change.status, 404);
  EXPECT_EQ(change.text, err("not_found", "no such device"));
  Got only = h.Explain("R", R"({"kind":"automation","id":"a1"})");
  EXPECT_EQ(only.status, 502);
  EXPECT_EQ(only.text, err("forbidden", "only the administrator can read automations"));
  // A scripted 500 from the model is reported to the caller as 502 with the code `model_error`.
  ASSERT_TRUE(h.llm->Script(R"([{"status":500,"body":{"error":{"message":"overloaded"}}}])").ok());
  Got failed = h.Explain("R", R"({"kind":"devices"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"]["code"].string_value(), "model_error") << failed.text;

  // Sentences of a configuration sent in the body: the same one twice asks once; a blank
  // answer is given but not kept.
  ASSERT_TRUE(h.llm->Reset().ok());
  // Three scripted replies in order: a padded sentence that must come back trimmed, a blank one,
  // and "Fans.".
  ASSERT_TRUE(h.llm->Script(R"([{"text":" Lights go on at sunset. "},{"text":"  "},{"text":"Fans."}])").ok());
  const std::string sunset =
      R"({"kind":"automation","lang":"en","config":{"triggers":[{"trigger":"sun"}],"actions":[{"action":"light.turn_on","target":{"entity_id":"light.bedroom"}}]}})";
  EXPECT_EQ(h.Explain("R", sunset).text, R"({"text":"Lights go on at sunset.","model":"m1"})");
  // The second identical config is answered from the cache, so it uses no scripted reply.
  EXPECT_EQ(h.Explain("R", sunset).text, R"({"text":"Lights go on at sunset.","model":"m1"})");
  const std::string fan = R"({"kind":"automation","lang":"en-US","config":{"alias":"fan"}})";
  // The blank answer is returned as empty text but not cached, so the next identical request asks
  // the model again and gets "Fans.".
  EXPECT_EQ(h.Explain("R", fan).text, R"({"text":"","model":"m1"})");
  EXPECT_EQ(h.Explain("R", fan).text, R"({"text":"Fans.","model":"m1"})");
  // Three requests in all: one for the sunset config and two for the fan config. The entity id
  // appears quoted in the user text, and sentence requests use 200 tokens without JSON mode.
  EXPECT_EQ(pyCheck(h.RequestsText(), R"PY(
assert len(d) == 3, d
assert '"light.bedroom":"' in d[0]['user'], d[0]['user']
assert d[0]['max_tokens'] == 200 and not d[0]['json_mode'], d[0]
)PY"),
            "ok\n");
  // The cache file holds exactly the two non-blank sentences, each under a key of "auto:" followed
  // by 24 hex digits.
  EXPECT_EQ(pyCheck(base::ReadFile(h.hub->data + "/ai_cache.json").value_or("null"), R"PY(
import re
assert len(d) == 2 and all(re.fullmatch(r'auto:[0-9a-f]{24}', k) for k in d), d
assert sorted(d.values()) == ['Fans.', 'Lights go on at sunset.'], d
)PY"),
            "ok\n");

  // With the model off, the gate answers before the device is looked up.
  ASSERT_TRUE(h.Send("PUT", "/api/v1/intelligence/ai", R"({"enabled":false})").ends_with(" 200"));
  // The same unknown-device request that gave 404 now gives 409 `no_model`, so the gate is checked
  // before the device lookup.
  Got off = h.Explain("R", R"({"kind":"change","id":"nope"})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body["error"]["code"].string_value(), "no_model");
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevAiFeatures, HomeBriefBySlot) {
  FeatureHub h;
  // The clock starts one minute before 05:00 UTC, which falls in the night slot.
  ASSERT_TRUE(h.Begin({"--clock-at", "2026-03-07T04:59:00Z"}));
  // A pending update entity makes the administrator's brief carry an update highlight and a
  // waiting-update count.
  ASSERT_EQ(h.hub->Command(R"(state update.core on {"friendly_name":"Core"})"), "ok");
  // A rule answers any request whose system prompt contains this text, however often it is asked,
  // unlike a script.
  ASSERT_TRUE(h.llm->Rules(R"([{"system":"You write the home's brief","reply":{"text":"Good night."}}])").ok());

  Got first = h.As("A", "GET", "/api/v1/ai/digest?lang=en");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["slot"].string_value(), "night");
  EXPECT_EQ(first.body["text"].string_value(), "Good night.");
  EXPECT_EQ(first.body["model"].string_value(), "m1");
  // `at` identifies the cached brief; later calls compare against it to tell reuse from a new
  // brief.
  const std::string at = first.body["at"].string_value();
  EXPECT_TRUE(at.starts_with("2026-03-07T04:59:")) << at;
  EXPECT_EQ(pyCheck(first.text, R"PY(
assert {'icon': 'update', 'text': '1 updates', 'href': '#/system/updates'} in d['highlights'], d
)PY"),
            "ok\n");

  // The same slot: the same brief; "refresh=" is no refresh, "refresh=1" is.
  ASSERT_EQ(h.hub->Command("clock +10s"), "ok");
  // Ten seconds on is still night, and "en-US" reuses the brief made for "en".
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/digest?lang=en-US").body["at"].string_value(), at);
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/digest?lang=en&refresh=").body["at"].string_value(), at);
  const std::string refreshed = h.As("A", "GET", "/api/v1/ai/digest?lang=en&refresh=1").body["at"].string_value();
  EXPECT_NE(refreshed, at);
  // Two model requests so far: the first brief and the one forced by refresh=1.
  EXPECT_EQ(h.Requests().size(), 2u);

  // A family member's brief has no update chip and no waiting updates in its facts.
  Got family = h.As("C", "GET", "/api/v1/ai/digest?lang=en");
  ASSERT_EQ(family.status, 200) << family.text;
  EXPECT_EQ(pyCheck(family.text, "assert all(x['icon'] != 'update' for x in d['highlights']), d"), "ok\n");
  // Both briefs send their facts as JSON after "Facts: ". The clock in the facts is shown to the
  // minute with the weekday.
  EXPECT_EQ(pyCheck(h.RequestsText(), R"PY(
import json
facts = json.loads(d[-1]['user'][len('Facts: '):])
assert 'updatesWaiting' not in facts, facts
assert facts['now'] == '2026-03-07 04:59 Saturday', facts['now']
admin = json.loads(d[0]['user'][len('Facts: '):])
assert admin['updatesWaiting'] == 1, admin
assert 'Greet for the time of day (night)' in d[0]['system'] and 'Answer in English' in d[0]['system']
)PY"),
            "ok\n");

  // 05:00 is morning: a new brief.
  ASSERT_EQ(h.hub->Command("clock +50s"), "ok");
  Got morning = h.As("A", "GET", "/api/v1/ai/digest?lang=en");
  EXPECT_EQ(morning.body["slot"].string_value(), "morning") << morning.text;
  EXPECT_TRUE(morning.body["at"].string_value().starts_with("2026-03-07T05:00:")) << morning.text;

  // The model failing: 502, and the cached brief stays.
  ASSERT_TRUE(h.llm->Rules("[]").ok());
  ASSERT_TRUE(h.llm->Script(R"([{"status":500,"body":{"error":{"message":"overloaded"}}}])").ok());
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/digest?lang=en&refresh=1").status, 502);
  // After the failed refresh, a plain request still returns the morning brief made earlier.
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/digest?lang=en").body["at"], morning.body["at"]);
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

TEST(HubdevAiFeatures, SuggestionCardsTicketsAndDismissal) {
  FeatureHub h;
  ASSERT_TRUE(h.Begin());
  ASSERT_EQ(h.hub->Command("state light.bedroom on"), "ok");
  // Restarting the fake Home Assistant makes the hub reload its entities and list the light as a
  // device.
  ASSERT_TRUE(h.hub->Command("ha down") == "ok" && h.hub->Command("ha up") == "ok");
  std::string light;
  ASSERT_TRUE(eventually([&] { return !(light = h.DeviceOf("light.bedroom")).empty(); }));
  // Dismissed before the model is asked, so "gone" is sent in the facts and its card is dropped
  // from the answer.
  ASSERT_EQ(h.As("R", "POST", "/api/v1/ai/suggestions/dismiss", R"({"key":"gone"})").text, R"({"dismissed":"gone"})");
  // Seven cards: one already dismissed, one with an empty title, an action the hub should not
  // ticket, a turn-off action, an automation and two plain cards.
  const std::string cards =
      R"({"cards":[{"key":"gone","title":"Old","kind":"info"},{"key":"blank","title":"","kind":"info"},)"
      R"({"key":"unlock","title":"Unlock","kind":"action","actions":[{"device_id":")" + light + R"(","action":"unlock"}]},)"
      R"({"key":"off","title":"Light off","body":"Nobody is in.","kind":"action","actions":[{"device_id":")" + light +
      R"(","action":"turnOff"}]},)"
      R"({"key":"auto","title":"Automate","kind":"automation","automation":"At sunset the light goes on."},)"
      R"({"key":"c1","title":"One","kind":"info"},{"key":"c2","title":"Two","kind":"info"}]})";
  ASSERT_TRUE(h.llm->Rules(R"([{"system":"You suggest what this home could do better","reply":{"json":)" + cards +
                           "}}]")
                  .ok());

  // The administrator: five cards, the automation among them, the unlock card without a ticket.
  Got admin = h.As("A", "GET", "/api/v1/ai/suggestions?lang=en");
  ASSERT_EQ(admin.status, 200) << admin.text;
  EXPECT_EQ(pyCheck(admin.text, R"PY(
assert [c['key'] for c in d['cards']] == ['unlock', 'off', 'auto', 'c1', 'c2'], d
u, o, a = d['cards'][0], d['cards'][1], d['cards'][2]
assert u['kind'] == 'info' and u['tickets'] == [], u
assert o['kind'] == 'action' and len(o['tickets']) == 1, o
assert a['automation'] == 'At sunset the light goes on.', a
assert d['model'] == 'm1'
)PY"),
            "ok\n");
  // Suggestions use JSON mode with 1800 tokens, and send at most 120 devices in the facts.
  EXPECT_EQ(pyCheck(h.RequestsText(), R"PY(
import json
r = d[0]
assert r['json_mode'] and r['max_tokens'] == 1800, r
facts = json.loads(r['user'][len('Facts: '):])
assert facts['dismissedBefore'] == ['gone'], facts['dismissedBefore']
assert 0 < len(facts['devices']) <= 120, facts.keys()
)PY"),
            "ok\n");

  // A family member: no automation card; the ticket confirms into a service call.
  Got family = h.As("C", "GET", "/api/v1/ai/suggestions?lang=en");
  ASSERT_EQ(family.status, 200) << family.text;
  EXPECT_EQ(pyCheck(family.text, "assert [c['key'] for c in d['cards']] == ['unlock', 'off', 'c1', 'c2'], d"), "ok\n");
  // Card 1 is the turn-off card; its only ticket is confirmed next.
  const std::string ticket = family.body["cards"][1]["tickets"][0].string_value();
  Got confirmed = h.As("C", "POST", "/api/v1/ai/confirm", R"({"id":")" + ticket + R"("})");
  EXPECT_EQ(confirmed.status, 200) << confirmed.text;
  // The confirmed ticket shows up in the fake's recorded calls as turn_off on the bedroom light.
  EXPECT_NE(h.hub->Command("calls").find(R"("service":"turn_off","entities":["light.bedroom"])"), std::string::npos)
      << h.hub->Command("calls");

  // A reader: information cards only, without tickets.
  Got reader = h.As("R", "GET", "/api/v1/ai/suggestions?lang=en");
  // The reader gets four cards, all of kind info and none with a tickets field.
  EXPECT_EQ(pyCheck(reader.text, R"PY(
assert [c['kind'] for c in d['cards']] == ['info'] * 4, d
assert all('tickets' not in c for c in d['cards']), d
)PY"),
            "ok\n");

  // A dismissal takes the card out of every cached answer at once.
  const std::size_t asked = h.Requests().size();
  EXPECT_EQ(h.As("R", "POST", "/api/v1/ai/suggestions/dismiss", R"({"key":"c1"})").status, 200);
  // "en-US" reuses the member's cached answer, now without "c1".
  EXPECT_EQ(pyCheck(h.As("C", "GET", "/api/v1/ai/suggestions?lang=en-US").text,
                    "assert [c['key'] for c in d['cards']] == ['unlock', 'off', 'c2'], d"),
            "ok\n");
  EXPECT_EQ(h.Requests().size(), asked);
  // The dismissal file maps each key to an ISO time ending in Z; "gone" from the start of the test
  // is still there.
  EXPECT_EQ(pyCheck(base::ReadFile(h.hub->data + "/ai_dismissed.json").value_or("null"), R"PY(
from datetime import datetime
assert sorted(d) == ['c1', 'gone'], d
datetime.fromisoformat(d['c1'].replace('Z', '+00:00'))
)PY"),
            "ok\n");

  // Dismissal keys of 100 bytes at most.
  const std::string which = err("bad_request", "which suggestion?");
  // 101 bytes is refused, 100 is accepted, and an empty key is refused with the same error.
  EXPECT_EQ(h.As("R", "POST", "/api/v1/ai/suggestions/dismiss", R"({"key":")" + std::string(101, 'k') + "\"}").text,
            which);
  EXPECT_EQ(h.As("R", "POST", "/api/v1/ai/suggestions/dismiss", R"({"key":""})").text, which);
  EXPECT_EQ(h.As("R", "POST", "/api/v1/ai/suggestions/dismiss", R"({"key":")" + std::string(100, 'k') + "\"}").status,
            200);

  // An answer that is not JSON: no cards, no model, nothing cached.
  ASSERT_TRUE(h.llm->Rules(R"([{"system":"You suggest","reply":{"text":"I have no ideas."}}])").ok());
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/suggestions?lang=ja").text, R"({"cards":[]})");
  EXPECT_EQ(h.As("A", "GET", "/api/v1/ai/suggestions?lang=ja").text, R"({"cards":[]})");
  // Each of the two requests asked the model again, so an answer without cards is not cached.
  EXPECT_EQ(h.Requests().size(), asked + 2);
  EXPECT_EQ(h.hub->Command("quit"), "ok");
}

// A home of 130 automations stored in the fake Home Assistant's configuration.
std::string automationsHome() {
  std::string states = "[", configs = "{";
  for (int i = 0; i < 130; ++i) {
    // `n` is three digits: for i = 7, "1007" becomes "007", giving id "c007" and a trigger at
    // "07:07".
    const std::string n = std::to_string(1000 + i).substr(1), id = "c" + n;
    states += std::string(i ? "," : "") + R"({"entity_id":"automation.a)" + n +
              R"(","state":"on","attributes":{"friendly_name":"Auto )" + n + R"(","id":")" + id +
              R"("},"last_changed":"2024-05-01T08:00:00+00:00","last_updated":"2024-05-01T08:00:00+00:00",)"
              R"("context":{"id":"c","parent_id":null,"user_id":null}})";
    configs += std::string(i ? "," : "") + "\"" + id + R"(":{"id":")" + id + R"(","alias":"Auto )" + n +
               R"(","triggers":[{"trigger":"time","at":"07:)" + n.substr(1) + R"("}],"actions":[{"action":"light.turn_on"}]})";
  }
  // The states and configs are joined into one fixture, with the configs stored under
  // "automation".
  return R"({"areas":[],"devices":[],"entities":[],"states":)" + states + R"(],"configs":{"automation":)" + configs +
         "}}}";
}

class HubdevAiSentences : public ConfigHubTest {
 protected:
  HubdevAiSentences() : ConfigHubTest(automationsHome(), "sentences-token") {}
};

TEST_F(HubdevAiSentences, AllAutomationsInBatchesOfTwelve) {
  // A fake model of this test's own, because this fixture uses `ConfigHubTest` rather than
  // `FeatureHub`.
  auto fake = fakellm::FakeLlm::Start();
  ASSERT_TRUE(fake.ok());
  std::unique_ptr<fakellm::FakeLlm> llm = std::move(*fake);
  ASSERT_EQ(call("PUT", "/api/v1/intelligence/ai",
                 R"({"enabled":true,"provider":"local","baseURL":")" + llm->URL() + R"(/v1","model":"m1"})")
                .status,
            200);
  // The model answers every batch with a sentence for every automation; the hub keeps
  // only the batch's own.
  base::Json list;
  // Polls until the hub lists all 130 automations, so every batch has its ids ready.
  ASSERT_TRUE(eventually([&] { return (list = hub_->GetJSON("/api/v1/automations"))["automations"].size() == 130; }));
  base::Json all = base::Json::Object();
  // One sentence per automation. The same full object answers every batch, so the hub must keep
  // only the ids it sent in that batch.
  for (const base::Json& a : list["automations"].items()) all.Set(a["id"].string_value(), "Runs " + a["name"].string_value());
  ASSERT_TRUE(llm->Rules(R"([{"system":"with a JSON object","reply":{"json":)" + *base::ToJson(all) + "}}]").ok());

  // The first call answers 120 of the 130 automations, through ten requests of 12 each.
  Reply first = call("POST", "/api/v1/ai/explain", R"({"kind":"automations","lang":"en"})");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["sentences"].size(), 120u);
  EXPECT_EQ(first.body["model"].string_value(), "m1");
  const std::string check = R"PY(
import json
sizes = [len(json.loads(r['user'].split('\nAutomations: ', 1)[1])) for r in d]
assert sizes == SIZES, sizes
assert all(r['json_mode'] and r['max_tokens'] == 2500 for r in d), d
)PY";
  // Puts a Python list expression in place of SIZES and checks it against all requests recorded so
  // far, so the expected sizes build up from one call to the next.
  auto sizes = [&](const std::string& list) {
    std::string c = check;
    c.replace(c.find("SIZES"), 5, list);
    return pyCheck(base::ToJson(llm->Requests().value_or(base::Json())).value_or("null"), c);
  };
  EXPECT_EQ(sizes("[12] * 10"), "ok\n");
  // The second call asks only for the 10 automations left over and answers all 130, the other 120
  // coming from what the first call kept.
  Reply second = call("POST", "/api/v1/ai/explain", R"({"kind":"automations","lang":"en-US"})");
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body["sentences"].size(), 130u);
  EXPECT_EQ(sizes("[12] * 10 + [10]"), "ok\n");
  // The first listed automation gets the sentence meant for its own id.
  EXPECT_EQ(second.body["sentences"][list["automations"][0]["id"].string_value()].string_value(), "Runs Auto 000");
}

}  // namespace
}  // namespace tarvel
