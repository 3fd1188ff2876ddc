// The assistant's one-off requests on hubdev with the fake model (tests/fakellm):
// schedule_once at a home time on hubdev's clock, the stored ai_once.json, the request
// carried out once by "tick once", cancel and undo, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ask_hub.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// One tool call object; args is pasted in unquoted, so it must be a JSON object literal.
std::string call(const std::string& tool, const std::string& args) {
  return R"({"name":")" + tool + R"(","arguments":)" + args + "}";
}

struct OnceHub : AskHub {
  // Runs one tool call through the model and answers {"reply": the /ask answer, "tool":
  // the tool's reply as the next model request carried it}.
  base::Json Tool(const std::string& tool, const std::string& args, const std::string& more = "") {
    // The log is not reset here, so its length beforehand marks where this question starts. Entry
    // before + 1 is then this question's second model request.
    const std::size_t before = llm->Log().value_or(base::Json::Array()).size();
    EXPECT_TRUE(llm->Script("[{\"tool_calls\":[" + call(tool, args) + "]},{\"text\":\"ok\"}]").ok());
    // `more` is handed to Ask as extra options; the first test passes an Authorization header
    // through it.
    std::string answer = Ask("please", more);
    base::Json out = base::Json::Object();
    // Drops the trailing " code" before parsing the body.
    out.Set("reply", base::ParseJson(answer.substr(0, answer.rfind(' '))).value_or(base::Json()));
    base::Json log = llm->Log().value_or(base::Json());
    base::Json content;
    // If the model was never asked a second time, "tool" stays empty. Otherwise the last message
    // of that request is the tool's result, kept as a string for the caller to parse.
    if (log.size() > before + 1) {
      const base::Json& msgs = log[before + 1]["json"]["messages"];
      content = base::Json(msgs[msgs.size() - 1]["content"].string_value());
    }
    out.Set("tool", content);
    return out;
  }
  std::string ToolText(const std::string& tool, const std::string& args, const std::string& more = "") {
    return Tool(tool, args, more)["tool"].string_value();
  }
  // The hub's device id of an entity.
  std::string DeviceOf(const std::string& entity) {
    std::string id;
    eventually([&] {
      const base::Json all = hub->GetJSON("/api/v1/devices");
      for (const base::Json& d : all["devices"].items())
        for (const base::Json& e : d["backingEntities"].items())
          if (e.string_value() == entity) id = d["id"].string_value();
      return !id.empty();
    });
    return id;
  }
  // Skips the first three characters of the "calls" answer and reads the rest as JSON. It counts
  // the calls of that service whose entity list includes the entity.
  int Calls(const std::string& service, const std::string& entity) {
    std::string answer = hub->Command("calls");
    int n = 0;
    const base::Json calls = base::ParseJson(answer.substr(3)).value_or(base::Json());
    for (const base::Json& c : calls.items()) {
      bool target = false;
      for (const base::Json& e : c["entities"].items()) target |= e.string_value() == entity;
      n += target && c["service"].string_value() == service ? 1 : 0;
    }
    return n;
  }
};

TEST(HubdevAssistantOnce, SchedulesCarriesOutOnceCancelsAndRefuses) {
  OnceHub h;
  // The hub's clock is pinned at 22:30Z, so "23:00" is still ahead today.
  ASSERT_TRUE(h.Start("", {"--clock-at", "2026-03-10T22:30:00Z"}));
  ASSERT_EQ(h.hub->Command("state light.bedroom on"), "ok");
  ASSERT_TRUE(h.hub->Command("ha down") == "ok" && h.hub->Command("ha up") == "ok");
  const std::string light = h.DeviceOf("light.bedroom");
  ASSERT_FALSE(light.empty());
  const std::string file = h.hub->data + "/ai_once.json";

  // 23:00 is half an hour away, so it is stored as today, 2026-03-10T23:00:00Z.
  base::Json done = h.Tool("schedule_once", R"({"when":"time","at":"23:00","device_id":")" + light +
                                                R"(","action":"turnOff"})");
  base::Json got = base::ParseJson(done["tool"].string_value()).value_or(base::Json());
  ASSERT_EQ(got["status"].string_value(), "scheduled") << *base::ToJson(done);
  const std::string id = got["id"].string_value();
  // A time later today is shown without a date. The tool's text and the reply's done entry must
  // match.
  EXPECT_EQ(got["text"].string_value(), "⏰ 23:00: 卧室灯 → turnOff");
  EXPECT_EQ(done["reply"]["done"][0]["text"].string_value(), "⏰ 23:00: 卧室灯 → turnOff");
  const std::string text = base::ReadFile(file).value_or("");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": ") && text.back() == ']') << text;
  // The Python check gets the file parsed as d and must print "ok". A time request carries no
  // "armed" and no "scene".
  EXPECT_EQ(pyCheck(text, R"PY(
[t] = d
assert t['scope'] == 2 and t['kind'] == 'time' and t['owner'] == 'user:admin' and t['by'] == 'admin', t
assert t['at'] == '2026-03-10T23:00:00Z', t
assert t['action'] == {'action': 'turnOff'} and 'armed' not in t and 'scene' not in t, t
)PY"),
            "ok\n");

  // At 23:30 the same clock time is tomorrow's.
  ASSERT_EQ(h.hub->Command("clock +1h"), "ok");
  // At 23:30 the same "23:00" has passed, so it moves to the next day and the text gains the date
  // "03-11".
  got = base::ParseJson(h.ToolText("schedule_once", R"({"when":"time","at":"23:00","device_id":")" + light +
                                                        R"(","action":"turnOn"})"))
            .value_or(base::Json());
  EXPECT_EQ(got["text"].string_value(), "⏰ 03-11 23:00: 卧室灯 → turnOn");
  const std::string tomorrow = got["id"].string_value();

  // The first is due: carried out once, then gone.
  const int before = h.Calls("turn_off", "light.bedroom");
  ASSERT_EQ(h.hub->Command("tick once"), "ok");
  EXPECT_EQ(h.Calls("turn_off", "light.bedroom"), before + 1);
  ASSERT_EQ(h.hub->Command("tick once"), "ok");
  EXPECT_EQ(h.Calls("turn_off", "light.bedroom"), before + 1);
  std::string listed = h.ToolText("list_scheduled", "{}");
  EXPECT_EQ(listed.find(id), std::string::npos) << listed;
  EXPECT_NE(listed.find(tomorrow), std::string::npos) << listed;

  // Cancelled: on the trail; its undo then answers it has already been done.
  base::Json scheduled = h.Tool("schedule_once", R"({"when":"time","in":20,"device_id":")" + light +
                                                     R"(","action":"turnOn"})");
  // A request 20 minutes ahead, kept with the undoId of its scheduling.
  const std::string undo = scheduled["reply"]["done"][0]["undoId"].string_value();
  const std::string third = base::ParseJson(scheduled["tool"].string_value()).value()["id"].string_value();
  // Cancelling is itself recorded as done, with text starting "✕ ⏰ ".
  base::Json cancelled = h.Tool("cancel_scheduled", R"({"id":")" + third + R"("})");
  EXPECT_EQ(cancelled["tool"].string_value(), R"({"status":"cancelled"})");
  EXPECT_EQ(cancelled["reply"]["done"][0]["text"].string_value().rfind("✕ ⏰ ", 0), 0u)
      << *base::ToJson(cancelled["reply"]);
  // Undoing the scheduling after the cancel is refused, and so is a second cancel of the same id.
  EXPECT_EQ(h.Send("POST", "/api/v1/ai/undo", R"({"id":")" + undo + R"("})"),
            R"({"error":{"code":"backend_error","message":"it has already been done"}})" "\n 502");
  EXPECT_EQ(h.ToolText("cancel_scheduled", R"({"id":")" + third + R"("})"),
            R"({"error":"no such request; call list_scheduled"})");

  // Someone else lists and cancels only their own requests.
  std::string made = h.Send("POST", "/api/v1/developer/tokens", R"({"name":"kid","scope":"control"})");
  // A control-scope token for another user; the 201 status is checked, then cut off before
  // parsing.
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  // These options send the token's Authorization header, so the requests below run as that user.
  const std::string bearer =
      "-b /dev/null -H " +
      shellQuote("Authorization: Bearer " +
                 base::ParseJson(made.substr(0, made.size() - 4)).value()["token"].string_value());
  // That user sees no requests and cannot cancel the admin's, which stays listed for the admin.
  EXPECT_EQ(h.ToolText("list_scheduled", "{}", bearer), "[]");
  EXPECT_EQ(h.ToolText("cancel_scheduled", R"({"id":")" + tomorrow + R"("})", bearer),
            R"({"error":"no such request; call list_scheduled"})");
  EXPECT_NE(h.ToolText("list_scheduled", "{}").find(tomorrow), std::string::npos);
}

TEST(HubdevAssistantOnce, RefusalsArrivalsInKoreanAndTheCap) {
  OnceHub h;
  // The same pinned clock, 22:30Z.
  ASSERT_TRUE(h.Start("", {"--clock-at", "2026-03-10T22:30:00Z"}));
  ASSERT_EQ(h.hub->Command("state light.bedroom on"), "ok");
  ASSERT_EQ(h.hub->Command("state lock.front locked"), "ok");
  ASSERT_EQ(h.hub->Command("state switch.kettle on"), "ok");
  // The person is away and has a Hangul friendly name.
  ASSERT_EQ(h.hub->Command(R"(state person.minjun not_home {"friendly_name":"민준"})"), "ok");
  ASSERT_TRUE(h.hub->Command("ha down") == "ok" && h.hub->Command("ha up") == "ok");
  const std::string light = h.DeviceOf("light.bedroom"), lock = h.DeviceOf("lock.front");
  const std::string kettle = h.DeviceOf("switch.kettle");
  ASSERT_FALSE(light.empty() || lock.empty() || kettle.empty());
  // The common tail of each request's arguments, closing the JSON object.
  const std::string what = R"(,"device_id":")" + light + R"(","action":"turnOff"})";

  struct Case {
    std::string args, reply;
  };
  // The expected refusal text as it appears inside a JSON string, hence the escaped quotes.
  const std::string ask = R"(give at (\"23:00\" or \"2026-09-28T07:30\") or in (minutes))";
  // "24:00" is no valid time. 10081 minutes is one more than a week (7 × 24 × 60 = 10080).
  // 2026-03-18T22:30 is eight days ahead. Then an unknown person, an unknown "when", no action at
  // all, and an unlock, which is refused outright.
  for (const Case& c : std::vector<Case>{
           {R"({"when":"time","at":"24:00")" + what, R"({"error":")" + ask + R"("})"},
           {R"({"when":"time","in":10081)" + what, R"({"error":"at most a week ahead"})"},
           {R"({"when":"time","at":"2026-03-18T22:30")" + what, R"({"error":"the time must be in the next seven days"})"},
           {R"({"when":"arrive","person":"person.nobody")" + what, R"({"error":"no such person; call people"})"},
           {R"({"when":"later")" + what, R"({"error":"when must be time, arrive or state"})"},
           {R"({"when":"time","at":"23:00"})", R"({"error":"say what to do: device_id + action, or scene_id"})"},
           {R"({"when":"time","at":"23:00","device_id":")" + lock + R"(","action":"unlock"})",
            R"({"refused":"For safety AI never does this; the person does it in the Tarvel app."})"},
       })
    EXPECT_EQ(h.ToolText("schedule_once", c.args), c.reply) << c.args;
  // No refusal stored anything: the file was never created.
  EXPECT_FALSE(base::ReadFile(h.hub->data + "/ai_once.json").ok());

  // Switching off a socket waits for the person's button, and is stored once confirmed.
  base::Json held = h.Tool("schedule_once", R"({"when":"time","in":5,"device_id":")" + kettle +
                                                R"(","action":"turnOff"})");
  // Switching off a switch entity is held for the person's button and is not stored until
  // confirmed.
  EXPECT_EQ(held["tool"].string_value(), R"x({"status":"waiting for the person to confirm (a button is shown)"})x");
  const std::string pending = held["reply"]["pending"][0]["id"].string_value();
  EXPECT_FALSE(base::ReadFile(h.hub->data + "/ai_once.json").ok());
  EXPECT_TRUE(h.Send("POST", "/api/v1/ai/confirm", R"({"id":")" + pending + R"("})").ends_with(" 200"));
  // "in 5" from 22:30 is stored as 22:35.
  EXPECT_NE(h.ToolText("list_scheduled", "{}").find("⏰ 22:35: "), std::string::npos);
  // Six minutes on it is due. One tick runs it once and the list is empty afterwards.
  ASSERT_EQ(h.hub->Command("clock +6m"), "ok");
  ASSERT_EQ(h.hub->Command("tick once"), "ok");
  EXPECT_EQ(h.Calls("turn_off", "switch.kettle"), 1);
  EXPECT_EQ(h.ToolText("list_scheduled", "{}"), "[]");

  // In Korean, after a Hangul name; armed, since the person is away.
  ASSERT_TRUE(h.llm->Script(R"([{"tool_calls":[{"name":"schedule_once","arguments":{"when":"arrive",)"
                            R"("person":"person.minjun","device_id":")" + light + R"(","action":"turnOn"}}]},)"
                            R"({"text":"ok"}])")
                  .ok());
  // Asked in Korean, so the reply text is phrased in Korean around the person's name.
  std::string answer = h.Send("POST", "/api/v1/ai/ask", R"({"lang":"ko","messages":[{"role":"user","content":"x"}]})");
  EXPECT_NE(answer.find("🏠 민준이 집에 오면 卧室灯 → turnOn"), std::string::npos) << answer;
  // The person was away when it was stored, so the request is armed.
  EXPECT_EQ(pyCheck(base::ReadFile(h.hub->data + "/ai_once.json").value_or(""),
                    "assert d[0]['armed'] is True and d[0]['person'] == 'person.minjun', d"),
            "ok\n");

  // The person comes home: the request runs once.
  const int before = h.Calls("turn_on", "light.bedroom");
  ASSERT_EQ(h.hub->Command("state person.minjun home"), "ok");
  ASSERT_EQ(h.hub->Command("tick once"), "ok");
  ASSERT_EQ(h.hub->Command("tick once"), "ok");
  EXPECT_EQ(h.Calls("turn_on", "light.bedroom"), before + 1);

  // At most 50 wait: 49 stored, one more is taken, the next is refused.
  std::string many = "[";
  // 49 requests written straight into the file, all owned by admin and due the next day. With them
  // the store is one short of its cap of 50.
  for (int i = 0; i < 49; ++i)
    many += std::string(i ? "," : "") + R"({"id":")" + std::to_string(1000000000000000 + i) +
            R"(","owner":"user:admin","by":"admin","scope":2,"kind":"time","at":"2026-03-11T22:00:00Z",)"
            R"("device":")" + light + R"(","action":{"action":"turnOff"},"text":"x","created":"2026-03-10T22:30:00Z"})";
  ASSERT_TRUE(base::WriteFileDurable(h.hub->data + "/ai_once.json", many + "]").ok());
  // The 50th is taken and the 51st refused. Cancelling one of the stored ones frees a place for
  // the next.
  ASSERT_NE(h.ToolText("schedule_once", R"({"when":"time","in":30)" + what).find("scheduled"), std::string::npos);
  EXPECT_EQ(h.ToolText("schedule_once", R"({"when":"time","in":30)" + what),
            R"({"error":"already 50 requests waiting; cancel some first"})");
  EXPECT_EQ(h.ToolText("cancel_scheduled", R"({"id":"1000000000000007"})"), R"({"status":"cancelled"})");
  EXPECT_NE(h.ToolText("schedule_once", R"({"when":"time","in":30)" + what).find("scheduled"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
