// The logs routes over the hub's log ring and Home Assistant's system log.
#include <gtest/gtest.h>

#include "base/json.h"
#include "hubkit.h"
#include "logbuf/logbuf.h"

namespace tarvel::hubkit {
namespace {

// Parses a reply body; a parse failure is recorded with the body shown, and an empty Json is
// returned so the test keeps going.
base::Json parse(const Reply& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// Collects the message of each record under "core", in reply order; a reply without "core" gives
// an empty list, and every record must have a message because Find's result is dereferenced.
std::vector<std::string> coreMessages(const base::Json& j) {
  std::vector<std::string> out;
  if (const base::Json* core = j.Find("core"))
    for (const base::Json& r : core->items()) out.push_back(r.Find("message")->string_value());
  return out;
}

TEST(HubLogs, CoreRecordsByLevelQuery) {
  Hub hub;
  // 16 slots are more than the six records added below, so none is pushed out of the ring.
  hub.server->Logs = std::make_shared<logbuf::Buffer>(16);  // before the first request
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Even with the sink at debug level, the record "d" appears in none of the expected lists below.
  base::Logger log(logbuf::NewSink(hub.server->Logs, nullptr, base::LogLevel::kDebug));
  log.Debug("d");
  log.Info("i", {{"k", "v"}});
  log.Warn("w");
  log.Error("e");
  // A level with no name of its own is rendered as "WARN+2" in the body checked below.
  log.Log(static_cast<base::LogLevel>(6), "w+2", {});
  // Added straight to the ring, with a level name the logger never writes itself.
  hub.server->Logs->Add({base::Time::Unix(1700000000), "NOTICE", "odd", {}});

  struct Case {
    std::string query;
    // Records come back newest first; of these queries, only a single lowercase "warning" filters,
    // keeping w+2, e and w, while "warn", "error", "Warning" and a repeated level all fall back to
    // every record.
    std::vector<std::string> messages;
  } cases[] = {
      {"", {"odd", "w+2", "e", "w", "i"}},
      {"?level=warning", {"w+2", "e", "w"}},
      {"?level=warn", {"odd", "w+2", "e", "w", "i"}},
      {"?level=error", {"odd", "w+2", "e", "w", "i"}},
      {"?level=Warning", {"odd", "w+2", "e", "w", "i"}},
      {"?level=info&level=warning", {"odd", "w+2", "e", "w", "i"}},
  };
  for (const Case& c : cases) {
    Reply r = hub.Get("/api/v1/logs" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(coreMessages(parse(r)), c.messages) << c.query;
  }
  std::string body = hub.Get("/api/v1/logs").body;
  // attrs appears only on a record that has fields; the w+2 line below ends right after its
  // message.
  EXPECT_NE(body.find(R"("level":"INFO","message":"i","attrs":{"k":"v"}})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("level":"WARN+2","message":"w+2"})"), std::string::npos) << body;

  EXPECT_EQ(hub.Get("/api/v1/logs", "").status, 401);
}

TEST(HubLogs, HomeAssistantSystemLogWithLongExceptionsCut) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  auto entry = [](std::string name, std::string exception) {
    base::Json e = base::Json::Object();
    e.Set("name", base::Json(name));
    base::Json msg = base::Json::Array();
    msg.items().push_back(base::Json("Error doing job"));
    e.Set("message", msg);
    e.Set("level", base::Json("ERROR"));
    base::Json src = base::Json::Array();
    src.items().push_back(base::Json("core.py"));
    // The source line number is kept as the number text "42.0" and comes out as 42 in the reply.
    src.items().push_back(base::Json::NumberText("42.0"));
    e.Set("source", src);
    e.Set("timestamp", base::Json(1700000000.25));
    e.Set("first_occurred", base::Json(1699999999.5));
    e.Set("count", base::Json(3));
    // The extra field is dropped: the expected text for "none" ends at count.
    e.Set("extra", base::Json("ignored"));
    if (!exception.empty()) e.Set("exception", base::Json(exception));
    return e;
  };
  // 3999 bytes and then "é": the 4000-byte cut would split it.
  std::string split = std::string(3999, 'c') + "é";
  base::Json list = base::Json::Array();
  list.items().push_back(entry("long", std::string(4001, 'a')));
  list.items().push_back(entry("exact", std::string(4000, 'b')));
  list.items().push_back(entry("split", split));
  list.items().push_back(entry("none", ""));
  hub.ha.SetResult("system_log/list", list);

  Reply r = hub.Get("/api/v1/logs?level=warning");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = parse(r);
  const base::Json* ha = j.Find("homeAssistant");
  ASSERT_TRUE(ha && ha->is_array());
  ASSERT_EQ(ha->size(), 4u);
  // 4001 bytes are cut to 4000 and get an ellipsis, while exactly 4000 bytes are left whole.
  EXPECT_EQ(ha->items()[0].Find("exception")->string_value(), std::string(4000, 'a') + "…");
  EXPECT_EQ(ha->items()[1].Find("exception")->string_value(), std::string(4000, 'b'));
  // The cut backs off to 3999 bytes so the two-byte "é" is not split, then adds the ellipsis.
  EXPECT_EQ(ha->items()[2].Find("exception")->string_value(), std::string(3999, 'c') + "…");
  EXPECT_EQ(ha->items()[3].Find("exception"), nullptr);
  EXPECT_EQ(j.Find("homeAssistantError"), nullptr);
  EXPECT_NE(r.body.find(R"({"name":"none","message":["Error doing job"],"level":"ERROR","source":["core.py",42],)"
                        R"("timestamp":1700000000.25,"first_occurred":1699999999.5,"count":3})"),
            std::string::npos)
      << r.body;
  ASSERT_FALSE(hub.ha.Commands().empty());
  // The one command sent carries only its type.
  EXPECT_EQ(*base::ToJson(hub.ha.Commands().back()), R"({"type":"system_log/list"})");
}

// Without a ring (the lab's hub) the hub's own lines are an empty list.
TEST(HubLogs, HomeAssistantFailingStillAnswers200) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Home Assistant's error text is passed through word for word beside an empty list, and the
  // route still answers 200.
  hub.ha.SetError("system_log/list", "unknown_command: Unknown command.");
  Reply r = hub.Get("/api/v1/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"core":[],"homeAssistant":[],"homeAssistantError":"unknown_command: Unknown command."})"
                    "\n");

  // A reply that is not a list of entries counts as a failure too.
  Hub other;
  ASSERT_EQ(other.LoginAdmin().status, 200);
  // A plain string where a list of entries should be gets an error and an empty homeAssistant
  // list.
  other.ha.SetResult("system_log/list", base::Json("not a list"));
  base::Json j = parse(other.Get("/api/v1/logs"));
  ASSERT_NE(j.Find("homeAssistantError"), nullptr);
  EXPECT_EQ(j.Find("homeAssistant")->size(), 0u);
}

TEST(HubLogs, ClearCallsTheSystemLogService) {
  Hub hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Send("POST", "/api/v1/logs/clear", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"cleared\":true}\n");
  // Clearing is a single call to the system_log domain's clear service, aimed at no entities.
  std::vector<FakeClient::Call> calls = hub.ha.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain, "system_log");
  EXPECT_EQ(calls[0].service, "clear");
  EXPECT_TRUE(calls[0].entities.empty());

  // A failing service call becomes 502 backend_error, carrying the client's message.
  hub.ha.SetServiceError("home assistant is not connected");
  r = hub.Send("POST", "/api/v1/logs/clear", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":{"code":"backend_error","message":"home assistant is not connected"}})"
                    "\n");
}

}  // namespace
}  // namespace tarvel::hubkit
