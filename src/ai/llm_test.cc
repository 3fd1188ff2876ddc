/*
 * Exercises the chat-completion client against a scripted in-process HTTP client and, once, a real
 * fake server. It covers the exact request body and headers, failure messages and audit errors,
 * the think cut and tool-call markup, the 4 MiB reply limit, dispatch of calls to a task, and
 * jsonObject. The fixture's Assistant writes its audit under a temporary directory with a fixed
 * clock. Each test queues replies before the call that consumes them.
 */
#include "ai/llm.h"

#include <gtest/gtest.h>

#include <deque>

#include "ai/assistant.h"
#include "base/files.h"
#include "fake_llm.h"

namespace tarvel::ai {
namespace {

// Answers each request with the next scripted reply (or an error) and keeps the
// requests.
class ScriptedHttp : public base::HttpClient {
 public:
  // Records every request, then pops the next queued reply; an empty queue returns a coded
  // transport error, whose text the client's failure message wraps.
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    requests.push_back(req);
    if (replies.empty()) return base::Error::Code("transport", "Post \"" + req.url + "\": connection refused");
    base::HttpResponse r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  // Replies are consumed in the order they are queued; the status text is given whole because the
  // client copies it into failure messages.
  void Reply(int status, std::string statusText, std::string body) {
    base::HttpResponse r;
    r.status = status;
    r.status_text = std::move(statusText);
    r.body = std::move(body);
    replies.push_back(std::move(r));
  }
  // Wraps message as the first choice's message; extra is spliced after the choices array, so it
  // must begin with a comma, as the usage member in the first test does.
  void Completion(const std::string& message, const std::string& extra = "") {
    Reply(200, "200 OK", R"({"choices":[{"message":)" + message + "}]" + extra + "}");
  }
  std::deque<base::HttpResponse> replies;
  std::vector<base::HttpRequest> requests;
};

struct Fixture : ::testing::Test {
  Fixture() {
    AssistantOptions o;
    o.dir = dir.path();
    // A fixed clock keeps audit timestamps stable.
    o.now = [] { return base::Time::Unix(1741305600).WithOffset(3600); };  // 2025-03-07 01:00 +01:00
    o.http = http;
    assistant = std::make_unique<Assistant>(std::move(o));
  }
  // Every request has the same feature, user and one user message; tools adds one function with
  // empty parameters.
  LlmRequest request(bool tools = false) {
    LlmRequest r;
    r.Feature = "ask";
    r.User = "admin";
    r.Messages = {textMsg("user", "hello")};
    if (tools) r.Tools = {LlmTool{"function", {"find_devices", "Find devices.", base::Json::Object()}}};
    return r;
  }
  // A copy of the audit's entries; the tests read front() as the latest call's entry.
  std::vector<AuditEntry> audit() { return assistant->audit().View().Entries; }

  base::TempDir dir = *base::TempDir::Make("ai-llm-");
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  std::unique_ptr<Assistant> assistant;
};

TEST_F(Fixture, SendsTheBodyMembersAndNothingElse) {
  // Padded content and a usage member check the trim and the token count.
  http->Completion(R"({"content":" hi "})", R"(,"usage":{"total_tokens":42})");
  LlmRequest r = request(true);
  r.JSON = true;
  base::Result<LlmReply> reply =
      assistant->llmDirect(base::Context::Background(), "http://127.0.0.1:9/v1/", "m1", "sk-t", r);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Text, "hi");
  EXPECT_EQ(reply->Tokens, 42);
  ASSERT_EQ(http->requests.size(), 1u);
  const base::HttpRequest& req = http->requests[0];
  EXPECT_EQ(req.url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer sk-t");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(120000));
  // The exact body fixes member order, the 1200-token default, the literal temperature, and that
  // tools and response_format appear only when asked for.
  EXPECT_EQ(req.body,
            R"({"model":"m1","max_tokens":1200,"temperature":0.2,"messages":[{"role":"user","content":"hello"}],)"
            R"("tools":[{"type":"function","function":{"name":"find_devices","description":"Find devices.",)"
            R"("parameters":{}}}],"response_format":{"type":"json_object"}})");
  // The key appears only in the Authorization header, never in the body.
  EXPECT_EQ(req.body.find("sk-t"), std::string::npos);

  http->Completion(R"({"content":"x"})");
  LlmRequest plain = request();
  plain.MaxTokens = 16;
  plain.Timeout = std::chrono::seconds(5);
  // An empty key, explicit limits, and neither tools nor JSON.
  ASSERT_TRUE(assistant->llmDirect(base::Context::Background(), "http://a/v1", "m1", "", plain).ok());
  EXPECT_FALSE(http->requests[1].headers.Has("Authorization"));
  EXPECT_EQ(http->requests[1].timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(http->requests[1].body,
            R"({"model":"m1","max_tokens":16,"temperature":0.2,"messages":[{"role":"user","content":"hello"}]})");
}

TEST_F(Fixture, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string statusText, body;
    std::string message, auditError;
  };
  // 400 x's plus the tags exceed the 300-character cut, so the expected message keeps 300
  // characters and ends with an ellipsis.
  const std::string page = "<html>" + std::string(400, 'x') + "</html>";
  const std::vector<Case> cases = {
      {"401 with an error object", 401, "401 Unauthorized", R"({"error":{"message":"bad key"}})",
       "401 Unauthorized: bad key", "401 Unauthorized: bad key"},
      {"500 with a page, cut", 500, "500 Internal Server Error", page,
       "500 Internal Server Error: " + page.substr(0, 300) + "…", "500 Internal Server Error: " + page.substr(0, 300) + "…"},
      {"the key echoed", 400, "400 Bad Request", R"({"error":{"message":"key sk-t is wrong"}})",
       "400 Bad Request: key *** is wrong", "400 Bad Request: key *** is wrong"},
      {"no choices", 200, "200 OK", R"({"choices":[]})", "the answer is not an OpenAI-compatible chat completion",
       "not an OpenAI-compatible chat completion"},
      {"not JSON", 200, "200 OK", "hello", "the answer is not an OpenAI-compatible chat completion",
       "not an OpenAI-compatible chat completion"},
  };
  // Each case's code, message and audit error are checked; the echoed-key case shows the key
  // masked as *** in both the message and the audit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->Reply(c.status, c.statusText, c.body);
    base::Result<LlmReply> r = assistant->llmDirect(base::Context::Background(), "http://a/v1", "m1", "sk-t", request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "model_error");
    EXPECT_TRUE(isLlmError(r.error()));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(audit().front().Error, c.auditError);
  }
  // With the queue now empty the scripted client fails the transport, and the message carries that
  // text after the "did not answer" prefix.
  base::Result<LlmReply> r = assistant->llmDirect(base::Context::Background(), "http://a/v1", "m1", "sk-t", request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the model did not answer: Post \"http://a/v1/chat/completions\": connection refused");
  EXPECT_EQ(audit().size(), cases.size() + 1);  // one entry per call, failed or not
}

TEST_F(Fixture, ReplyTextThinkCutAndMarkup) {
  struct Case {
    const char* name;
    std::string message;
    bool tools;
    std::string text;
    std::vector<std::string> calls;
  };
  // The markup sits inside a JSON string in the reply, so its quotes are escaped.
  const std::string markup = R"(<tool_call>{\"name\":\"find_devices\"}</tool_call>)";
  const std::vector<Case> cases = {
      {"think block", R"({"content":"<think>hmm</think>\n Answer "})", false, "Answer", {}},
      {"think close only", R"({"content":"a</think>b"})", false, "a</think>b", {}},
      {"part list", R"({"content":[{"type":"text","text":" a"},{"type":"image_url"},{"text":"b "},3]})", false, "ab", {}},
      {"markup without tools", R"({"content":"x )" + markup + R"("})", false, "x", {}},
      {"markup with tools", R"({"content":"x )" + markup + R"("})", true, "x", {"find_devices"}},
      {"native calls win", R"({"content":"y )" + markup +
                               R"(","tool_calls":[{"id":"c1","type":"function","function":{"name":"native","arguments":"{}"}}]})",
       true, "y", {"native"}},
  };
  // A close tag without its opening one stays, parts join and trim, markup is stripped either way
  // but yields calls only when tools are offered, and native calls win; the audit must record the
  // same text and tool names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->Completion(c.message);
    base::Result<LlmReply> r = assistant->llmDirect(base::Context::Background(), "http://a", "m", "", request(c.tools));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Text, c.text);
    std::vector<std::string> names;
    for (const LlmToolCall& t : r->ToolCalls) names.push_back(t.Function.Name);
    EXPECT_EQ(names, c.calls);
    EXPECT_EQ(audit().front().Reply, c.text);
    EXPECT_EQ(audit().front().Tools, c.calls);
  }
}

TEST_F(Fixture, ReadsAtMostFourMiBWithoutFailing) {
  // A completion followed by padding past the limit: the first 4 MiB are a valid reply.
  std::string body = R"({"choices":[{"message":{"content":"ok"}}]})";
  // Padding brings the body to exactly 4 << 20 bytes, so only the trailing text lies beyond the
  // limit.
  body += std::string((4 << 20) - body.size(), ' ') + "trailing bytes that are never read";
  http->Reply(200, "200 OK", body);
  base::Result<LlmReply> r = assistant->llmDirect(base::Context::Background(), "http://a", "m", "", request());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "ok");
  // Cut inside the reply: not a completion, and not a transport failure.
  http->Reply(200, "200 OK", std::string(4 << 20, ' ') + R"({"choices":[{"message":{"content":"ok"}}]})");
  r = assistant->llmDirect(base::Context::Background(), "http://a", "m", "", request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the answer is not an OpenAI-compatible chat completion");
}

// The same limit over a real socket: 5 MiB of padding after a complete reply still succeeds.
TEST(LlmDirect, StopsReadingARealReplyAtFourMiB) {
  auto fake = fakellm::FakeLlm::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  std::string body = R"({"choices":[{"message":{"content":"ok"}}]})" + std::string(5 << 20, ' ') + "x";
  base::Json reply = base::Json::Object();
  reply.Set("body", body);
  base::Json script = base::Json::Array();
  script.Push(reply);
  // The fake server is scripted with one reply whose body is set explicitly.
  ASSERT_TRUE((*fake)->Script(*base::ToJson(script)).ok());
  Assistant a(AssistantOptions{});
  LlmRequest req;
  req.Messages = {textMsg("user", "hello")};
  base::Result<LlmReply> r = a.llmDirect(base::Context::Background(), (*fake)->URL() + "/v1", "m", "", req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "ok");
}

TEST_F(Fixture, DispatchesToTheLocalModelServiceAsATask) {
  struct Run {
    std::string task;
    base::Json input;
  };
  std::vector<Run> runs;
  std::deque<base::Result<base::Json>> answers;
  AssistantOptions o;
  o.dir = dir.path();
  o.http = http;
  // Only this exact URL is dispatched; any other goes over HTTP.
  o.dispatchLocal = [](std::string_view url) { return url == "http://tarvel-localai:8080/v1"; };
  // Records the task and its input, then pops the next queued answer.
  o.runTask = [&](const base::Context&, std::string_view task, const base::Json& input) {
    runs.push_back({std::string(task), input});
    base::Result<base::Json> a = std::move(answers.front());
    answers.pop_front();
    return a;
  };
  Assistant a(std::move(o));
  LlmRequest req = request();
  req.Timeout = std::chrono::seconds(60);

  // A node's answer is a ChatResult; its content and tokens become the reply.
  answers.push_back(*base::ParseJson(R"({"content":"from the node","tokens":7})"));
  base::Result<LlmReply> r = a.llmWith(base::Context::Background(), "http://tarvel-localai:8080/v1", "m", "", req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "from the node");
  EXPECT_EQ(r->Tokens, 7);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].task, "ai.chat");
  // The task input holds the request's members and timeoutMs but no key; false and zero members
  // are omitted.
  EXPECT_EQ(*base::ToJson(runs[0].input),
            R"({"model":"m","feature":"ask","user":"admin","messages":[{"role":"user","content":"hello"}],"timeoutMs":60000})");
  // A dispatched call makes no HTTP request.
  EXPECT_TRUE(http->requests.empty());

  // A coded task error keeps its code, an llmError passes unchanged, and an uncoded error becomes
  // model_error with the prefix; all three pass isLlmError.
  const std::vector<std::tuple<base::Error, std::string, std::string>> failures = {
      {base::Error::Code("pool_not_ready", "the pooled model is not running here"), "pool_not_ready",
       "the pooled model is not running here"},
      {llmError("model_error", "401 Unauthorized: x"), "model_error", "401 Unauthorized: x"},
      {base::Error("node gone"), "model_error", "the model did not answer: node gone"},
  };
  for (const auto& [err, code, message] : failures) {
    answers.push_back(err);
    r = a.llmWith(base::Context::Background(), "http://tarvel-localai:8080/v1", "m", "", req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isLlmError(r.error()));
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
  }

  // Another URL posts directly and does not call the task hook again: one success and three
  // failures make four runs.
  http->Completion(R"({"content":"direct"})");
  r = a.llmWith(base::Context::Background(), "http://elsewhere/v1", "m", "", req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "direct");
  EXPECT_EQ(runs.size(), 4u);
}

TEST(JsonObject, Reads) {
  // Cases cover a code fence, a sentence around a nested object, braces in the wrong order, no
  // braces, and braces around text that is not JSON.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"```json\n{\"ok\": true, \"n\": 3}\n```", R"({"ok": true, "n": 3})", ""},
      {"Sure: {\"a\": {\"b\": 1}} done", R"({"a": {"b": 1}})", ""},
      {"} then {", "", "the model did not answer with JSON"},
      {"no braces", "", "the model did not answer with JSON"},
      {"{not json}", "", "the model's JSON is not valid"},
  };
  for (const auto& [text, want, error] : cases) {
    base::Result<base::Json> j = jsonObject(text);
    if (error.empty()) {
      ASSERT_TRUE(j.ok()) << text;
      // Compared as parsed values, so spacing in the expected text does not matter.
      EXPECT_EQ(*j, *base::ParseJson(want));
    } else {
      ASSERT_FALSE(j.ok()) << text;
      EXPECT_EQ(j.error().message(), error);
    }
  }
}

}  // namespace
}  // namespace tarvel::ai
