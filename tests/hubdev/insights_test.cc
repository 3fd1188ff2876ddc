// The insights on hubdev, from outside: "state" for the home, "clock" for the live
// clock the evaluation reads, "tick guardian" for the loop that evaluates in the
// background, and curl with developer tokens of each scope for the routes.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// status stays 0 when no status code could be split off the output.
struct Answer {
  int status = 0;
  std::string body;
};

// curl with the token (the administrator's session when empty).
Answer send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& token = "") {
  // -w appends a newline and the HTTP status after the body, so the status is always the last
  // line.
  std::string args = "-X " + method + " -w '\\n%{http_code}' ";
  if (!token.empty()) args += "-H " + shellQuote("Authorization: Bearer " + token) + " ";
  // --data-binary sends the body without curl altering it.
  if (!body.empty()) args += "-H 'Content-Type: application/json' --data-binary " + shellQuote(body) + " ";
  // With a token, a plain curl is used so the administrator's session is not sent alongside the
  // bearer token.
  std::string out = token.empty() ? hub.Curl(args + shellQuote(hub.url + "/api/v1" + path))
                                  : output("curl -s " + args + shellQuote(hub.url + "/api/v1" + path));
  // The body keeps its own trailing newline. For out = {"a":1}\n\n200, the last newline comes just
  // before 200, so status is 200 and body is {"a":1}\n.
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

std::string devToken(Hubdev& hub, const std::string& scope) {
  // The token is created with the administrator's session, and its name is the scope itself.
  Answer made = send(hub, "POST", "/developer/tokens", R"({"name":")" + scope + R"(","scope":")" + scope + "\"}");
  base::Result<base::Json> j = base::ParseJson(made.body);
  EXPECT_TRUE(j.ok()) << made.body;
  // Returns "" after a failed expectation when the answer is not JSON.
  return j.ok() ? (*j)["token"].string_value() : "";
}

// The ids of the listed cards, joined by blanks.
std::string ids(const std::string& reply) {
  base::Result<base::Json> j = base::ParseJson(reply);
  if (!j.ok()) return "not json: " + reply;
  std::string out;
  // An empty list gives "", which the tests compare against.
  for (const base::Json& in : (*j)["insights"].items()) out += (out.empty() ? "" : " ") + in["id"].string_value();
  return out;
}

// The cards' texts, one a line.
std::string textsOf(const std::string& reply) {
  base::Result<base::Json> j = base::ParseJson(reply);
  if (!j.ok()) return "not json: " + reply;
  std::string out;
  for (const base::Json& in : (*j)["insights"].items()) out += in["text"].string_value() + "\n";
  return out;
}

std::string field(const std::string& reply, const char* key) {
  base::Result<base::Json> j = base::ParseJson(reply);
  // The value is serialized JSON, so a string keeps its quotes; this is why callers check
  // starts_with("\"...").
  return j.ok() ? base::ToJson((*j)[key]).value_or("") : "not json";
}

TEST(HubdevInsights, ListTextsDismissalAndSwitches) {
  // --clock-at fixes the live clock's start so the ages and times in the texts are predictable.
  Hubdev hub({"--data", "DATA", "--clock-at", "2026-03-09T13:50:00Z"});
  ASSERT_TRUE(hub.Serving());
  const std::string reader = devToken(hub, "read");
  ASSERT_EQ(hub.Command(R"(state binary_sensor.front_door on {"device_class":"door","friendly_name":"Front door"})"),
            "ok");
  ASSERT_EQ(hub.Command(R"(state binary_sensor.bad_door on {"device_class":"door","friendly_name":"현관문"})"), "ok");
  // The first read evaluates at once: the doors are new.
  Answer first = send(hub, "GET", "/insights?lang=en", "", reader);
  ASSERT_EQ(first.status, 200) << first.body;
  // The first evaluation gives no cards.
  EXPECT_EQ(ids(first.body), "");
  const std::string at = field(first.body, "at");
  EXPECT_TRUE(at.starts_with("\"2026-03-09T13:50:0")) << at;

  // Reads 30 s apart evaluate once.
  EXPECT_EQ(hub.Command("clock +30s"), "ok");
  // An unchanged "at" after 30 s shows that the second read reused the first evaluation.
  EXPECT_EQ(field(send(hub, "GET", "/insights", "", reader).body, "at"), at);

  // Together with the earlier 30 s, this moves the clock 16 minutes past the first read, the age
  // the texts below expect.
  ASSERT_EQ(hub.Command("clock +15m30s"), "ok");  // 14:06
  Answer later = send(hub, "GET", "/insights?lang=en", "", reader);
  EXPECT_TRUE(field(later.body, "at").starts_with("\"2026-03-09T14:06:0")) << later.body;
  EXPECT_EQ(pyCheck(later.body, R"(texts = {i['id']: i['text'] for i in d['insights']}
assert texts['door|binary_sensor.front_door'] == 'Front door has been open for 16 minutes.', texts
assert all(i['level'] == 'warn' and i['rule'] == 'door' for i in d['insights']), d
assert d['learnedDays'] == 1, d)"),
            "ok\n");
  Answer ko = send(hub, "GET", "/insights?lang=ko", "", reader);
  EXPECT_EQ(pyCheck(ko.body, R"(texts = {i['id']: i['text'] for i in d['insights']}
assert texts['door|binary_sensor.bad_door'] == '현관문이 16분째 열려 있습니다.', texts)"),
            "ok\n");
  // The Chinese texts, the default without lang, byte for byte.
  Answer zh = send(hub, "GET", "/insights", "", reader);
  // The texts are written beside the data directory, and cmp prints "same" only if they match the
  // stored file byte for byte.
  const std::string got = hub.data + "-zh.txt";
  ASSERT_TRUE(base::WriteFileDurable(got, textsOf(zh.body)).ok());
  EXPECT_EQ(output("cmp " + shellQuote(got) + " " + shellQuote(std::string(TARVEL_HUBDEV_TESTDATA) + "/insights_zh.txt") +
                   " && echo same"),
            "same\n")
      << zh.body;

  // A dismissal asks for at most 720 hours; 1000 means 24.
  Answer dismissed = send(hub, "POST", "/insights/dismiss", R"({"id":"door|binary_sensor.front_door","hours":1000})",
                          reader);
  // Dismissing with 1000 hours still answers 200.
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body, "{\"dismissed\":true}\n");
  const std::string others = "door|binary_sensor.bad_door door|binary_sensor.bedroom_window";
  EXPECT_EQ(ids(send(hub, "GET", "/insights", "", reader).body), others);
  // After 23 hours the dismissed card is still hidden.
  ASSERT_EQ(hub.Command("clock +23h"), "ok");
  EXPECT_EQ(ids(send(hub, "GET", "/insights", "", reader).body), others);
  // At 25 hours it is back, listed after the other two, so the dismissal lasted between 23 and 25
  // hours.
  ASSERT_EQ(hub.Command("clock +2h"), "ok");
  EXPECT_EQ(ids(send(hub, "GET", "/insights", "", reader).body), others + " door|binary_sensor.front_door");

  // The switches: unknown names dropped, repeats kept, and the next read evaluates at once.
  EXPECT_EQ(send(hub, "GET", "/insights/settings", "", reader).status, 403);
  // With no token, the administrator's session reads the settings, which list the rule names in
  // this order.
  Answer settings = send(hub, "GET", "/insights/settings");
  EXPECT_EQ(settings.body,
            R"({"settings":{"off":[]},"rules":["safety","door","away","climate","power","unusual","battery","offline","habit","care","outage","fight"]})"
            "\n");
  // "bogus" is dropped, but the repeated "door" is kept twice.
  Answer put = send(hub, "PUT", "/insights/settings", R"({"off":["door","bogus","door"]})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"settings":{"off":["door","door"]}})" "\n");
  // Every remaining card is a door card, so with that rule off the next read lists none.
  EXPECT_EQ(ids(send(hub, "GET", "/insights", "", reader).body), "");
  // A null "off" clears the list to [].
  EXPECT_EQ(send(hub, "PUT", "/insights/settings", R"({"off":null})").body, R"({"settings":{"off":[]}})" "\n");

  // Bad bodies.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // A null code means only the error code and a non-empty message are checked.
    const char* code;
  } cases[] = {
      {"POST", "/insights/dismiss", "{}", 400, R"({"error":{"code":"bad_request","message":"id"}})"},
      {"POST", "/insights/dismiss", "not json", 400, R"({"error":{"code":"bad_request","message":"id"}})"},
      {"PUT", "/insights/settings", "not json", 400, nullptr},
  };
  for (const Case& c : cases) {
    Answer a = send(hub, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    if (c.code != nullptr) {
      EXPECT_EQ(a.body, std::string(c.code) + "\n");
    } else {
      EXPECT_EQ(pyCheck(a.body, "assert d['error']['code'] == 'bad_request' and d['error']['message'], d"), "ok\n");
    }
  }
  EXPECT_EQ(hub.Command("quit"), "ok");
}

TEST(HubdevInsights, SafetyCardsAndTheirIncidents) {
  Hubdev hub({"--data", "DATA", "--clock-at", "2026-03-09T10:00:00Z"});
  ASSERT_TRUE(hub.Serving());
  const std::string control = devToken(hub, "control");
  const std::string leak = R"({"device_class":"moisture","friendly_name":"Sink leak"})";
  // Counts the entries in incidents.json, whether it holds a list or an object with "incidents"; a
  // missing file counts as 0.
  auto incidents = [&] {
    return output("/usr/bin/python3 -c " +
                  shellQuote("import json,sys\ntry: d = json.load(open(sys.argv[1]))\nexcept OSError: d = []\n"
                             "print(len(d if isinstance(d, list) else d.get('incidents', [])))") +
                  " " + shellQuote(hub.data + "/incidents.json"));
  };
  ASSERT_EQ(hub.Command("state binary_sensor.sink on " + leak), "ok");
  // The guardian loop evaluates without anybody reading the list.
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  // The guardian tick alone recorded the incident.
  EXPECT_EQ(incidents(), "1\n");
  Answer list = send(hub, "GET", "/insights?lang=en", "", control);
  EXPECT_EQ(pyCheck(list.body, R"(assert [(i['id'], i['level'], i['text']) for i in d['insights']] == [
    ('safety|binary_sensor.sink', 'alert', 'Sink leak detects water! Check it now.')], d)"),
            "ok\n");
  // A control token may not dismiss a safety card, but the administrator's session may.
  Answer refused = send(hub, "POST", "/insights/dismiss", R"({"id":"safety|binary_sensor.sink"})", control);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(pyCheck(refused.body, "assert d['error']['code'] == 'forbidden', d"), "ok\n");
  EXPECT_EQ(send(hub, "POST", "/insights/dismiss", R"({"id":"safety|binary_sensor.sink"})").status, 200);
  EXPECT_EQ(ids(send(hub, "GET", "/insights", "", control).body), "");

  // Still on: no second record. Off and on again, an hour later: a second one.
  ASSERT_EQ(hub.Command("clock +3m"), "ok");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  EXPECT_EQ(incidents(), "1\n");
  // The sensor goes off and on again; 61 minutes after that, the guardian tick records a second
  // incident.
  ASSERT_EQ(hub.Command("state binary_sensor.sink off " + leak), "ok");
  ASSERT_EQ(hub.Command("clock +3m"), "ok");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  ASSERT_EQ(hub.Command("state binary_sensor.sink on " + leak), "ok");
  ASSERT_EQ(hub.Command("clock +61m"), "ok");
  EXPECT_EQ(hub.Command("tick guardian"), "ok");
  EXPECT_EQ(incidents(), "2\n");
  EXPECT_EQ(hub.Command("quit"), "ok");
}

}  // namespace
}  // namespace tarvel
