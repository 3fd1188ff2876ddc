/*
 * Tests the local-AI module's helpers. ValidModelName's accepted names are fixed by example,
 * ApplyPullLine folds streamed JSON progress lines into a PullState and FinishPull closes it, and
 * Pulls tracks one download per model through Begin, Run and List. Run is driven against
 * FakeServer, an HttpClient stub that records each request as one line and returns a fixed reply.
 * That lets every ending (finished, cut short, refused, an over-long line, unreachable) be checked
 * from the record alone.
 */
#include "modules/localai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::modules {
namespace {

TEST(LocalAI, ModelNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"qwen2.5:3b", true},        {"llama3.2", true},          {"library/qwen2.5:7B-Q4_K_M", true},
      {"Qwen:3b", false},          {"qwen:", false},            {"-qwen", false},
      {"a/b/c", false},            {"qwen 2", false},           {"", false},
      {"../x", false},
  };
  // The cases expect lower-case names with digits and dots, one optional prefix before a single
  // slash and a tag after ':' that may hold upper case. Upper case before the tag, an empty tag, a
  // leading '-', two slashes, a space, '..' and the empty string are refused.
  for (const Case& c : cases) EXPECT_EQ(ValidModelName(c.name), c.ok) << c.name;
  // The cases expect a 64-character name with a 64-character tag to pass while 65 characters with
  // no tag fail, so the limit applies to the name part rather than the whole string.
  EXPECT_TRUE(ValidModelName(std::string(64, 'a') + ":" + std::string(64, 'T')));
  EXPECT_FALSE(ValidModelName(std::string(65, 'a')));
}

// Pins StartedAt to the epoch before serializing, so the expected JSON does not depend on the
// clock.
std::string record(PullState st) {
  st.StartedAt = base::Time::Unix(0);
  return base::ToJson(st).value();
}

// Four lines go in order. The counters come only from the line with a positive total, the
// unparseable line is skipped, and the status follows the last parsed line even when that line's
// counters are ignored.
TEST(LocalAI, ProgressLines) {
  PullState st;
  st.Status = "starting";
  ApplyPullLine(st, R"({"status":"pulling manifest"})");
  ApplyPullLine(st, R"({"status":"pulling abc","completed":100,"total":1000})");
  ApplyPullLine(st, "not json");
  ApplyPullLine(st, R"({"status":"verifying sha256 digest","total":0,"completed":5})");
  EXPECT_EQ(record(st),
            R"({"model":"","status":"verifying sha256 digest","completed":100,"total":1000,"done":false,)"
            R"("startedAt":"1970-01-01T00:00:00Z"})")
      << "a line without a positive total keeps the counters";
  // A copy is finished before any success line arrives, so it carries the cut-short error. The
  // original then sees success and finishes with no error.
  PullState cut = st;
  FinishPull(cut);
  EXPECT_TRUE(cut.Done);
  EXPECT_EQ(cut.Error, "the download stopped before it finished");
  ApplyPullLine(st, R"({"status":"success"})");
  FinishPull(st);
  EXPECT_TRUE(st.Done);
  EXPECT_EQ(st.Error, "");
  // A line with an error field ends the pull by itself, with no FinishPull call, and its text
  // becomes Error unchanged.
  PullState failed;
  ApplyPullLine(failed, R"({"error":"pull model manifest: file does not exist"})");
  EXPECT_TRUE(failed.Done);
  EXPECT_EQ(failed.Error, "pull model manifest: file does not exist");
}

// A model server that answers every pull with one reply, or fails to connect.
class FakeServer : public base::HttpClient {
 public:
  // The default reply is a connection failure, so a server left untouched makes Run end at once;
  // tests overwrite it per case.
  base::Result<base::HttpResponse> reply = base::Error("Post \"http://m/api/pull\": connection refused");
  std::vector<std::string> bodies;
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    // Joins method, URL, Content-Type and body with spaces, so a test can compare the whole
    // request in one equality.
    bodies.push_back(req.method + " " + req.url + " " + req.headers.Get("Content-Type") + " " + req.body);
    return reply;
  }
};

// Builds a response from a status code, its status line text and a body.
base::HttpResponse answer(int status, std::string text, std::string body) {
  base::HttpResponse r;
  r.status = status;
  r.status_text = std::move(text);
  r.body = std::move(body);
  return r;
}

TEST(LocalAI, DownloadsEndInTheirRecord) {
  struct Case {
    const char* what;
    base::Result<base::HttpResponse> reply;
    const char* status;
    const char* error;
    std::int64_t total;
  };
  // A line of a little over 1 MiB (2^20 + 10 'x' characters inside the JSON). The case expects Run
  // to stop at it, keeping the status from the line before and ending with the cut-short error.
  const std::string longLine = "{\"status\":\"" + std::string((1 << 20) + 10, 'x') + "\"}\n";
  Case cases[] = {
      {"done", answer(200, "200 OK", "{\"status\":\"pulling\",\"completed\":5,\"total\":10}\nnope\n{\"status\":\"success\"}"),
       "success", "", 10},
      {"cut", answer(200, "200 OK", "{\"status\":\"pulling\",\"completed\":5,\"total\":10}\n"), "pulling",
       "the download stopped before it finished", 10},
      {"refused", answer(404, "404 Not Found", "  " + std::string(400, 'e')), "starting", nullptr, 0},
      {"too long a line", answer(200, "200 OK", "{\"status\":\"pulling\"}\n" + longLine), "pulling",
       "the download stopped before it finished", 0},
      {"unreachable", base::Error("Post \"http://m/api/pull\": connection refused"), "starting",
       "Post \"http://m/api/pull\": connection refused", 0},
  };
  // Each case starts a fresh Pulls and FakeServer, so List holds exactly the one model begun here.
  for (Case& c : cases) {
    Pulls pulls;
    FakeServer server;
    server.reply = c.reply;
    ASSERT_TRUE(pulls.Begin("qwen2.5:3b", base::Time::Unix(100)).second);
    pulls.Run(base::Context::Background(), server, "http://m", "qwen2.5:3b");
    const std::vector<PullState> list = pulls.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Done) << c.what;
    EXPECT_EQ(list[0].Status, c.status) << c.what;
    // A null error marks the refused case. Its expected text is the status line, a space and 298
    // of the body's 400 'e' characters, so the body reaches Error shortened and without its two
    // leading spaces.
    EXPECT_EQ(list[0].Error, c.error ? std::string(c.error) : "404 Not Found " + std::string(298, 'e')) << c.what;
    EXPECT_EQ(list[0].Total, c.total) << c.what;
    // Every case, the unreachable one included, expects exactly one streaming POST to the server's
    // /api/pull, with the model in a JSON body.
    EXPECT_EQ(server.bodies, std::vector<std::string>{
                                 R"(POST http://m/api/pull application/json {"model":"qwen2.5:3b","stream":true})"});
  }
}

TEST(LocalAI, OneDownloadPerModelAtATime) {
  Pulls pulls;
  auto [first, started] = pulls.Begin("m", base::Time::Unix(1));
  EXPECT_TRUE(started);
  EXPECT_EQ(first.Status, "starting");
  // A second Begin for a model whose download has not finished returns the existing state, still
  // with StartedAt 1, and false instead of starting another.
  auto [again, startedAgain] = pulls.Begin("m", base::Time::Unix(2));
  EXPECT_FALSE(startedAgain);
  EXPECT_EQ(again.StartedAt, base::Time::Unix(1));
  EXPECT_TRUE(pulls.Begin("other", base::Time::Unix(3)).second);

  FakeServer server;  // unreachable: the download ends at once
  pulls.Run(base::Context::Background(), server, "http://m", "m");
  // Once Run has marked the download done, Begin replaces it with a fresh state: a new StartedAt,
  // not done and no error. List still has two entries, m and other.
  auto [replaced, restarted] = pulls.Begin("m", base::Time::Unix(4));
  EXPECT_TRUE(restarted) << "a finished download is replaced";
  EXPECT_EQ(replaced.StartedAt, base::Time::Unix(4));
  EXPECT_FALSE(replaced.Done);
  EXPECT_EQ(replaced.Error, "");
  EXPECT_EQ(pulls.List().size(), 2u);
}

}  // namespace
}  // namespace tarvel::modules
