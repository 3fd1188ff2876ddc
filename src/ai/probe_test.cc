/*
 * Tests probing and discovery against TableHttp, a fake client that answers from a URL table and
 * logs every request in order. Each case checks the result and also exactly which URLs were asked,
 * and with which Authorization header. This pins down the fallback order of probeModels and the
 * number of reads that discovery makes.
 */
#include "ai/probe.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvel::ai {
namespace {

// Answers by URL from a table; a URL not in it is refused as by a closed port.
class TableHttp : public base::HttpClient {
 public:
  // Locked because discovery calls Do from many threads at once. Each log entry is the URL, plus "
  // " and the Authorization value when one was sent.
  base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(req.url + (req.headers.Get("Authorization").empty() ? "" : " " + req.headers.Get("Authorization")));
    auto it = table.find(req.url);
    // An unknown URL fails like a closed port, which makes probeModels go on to its next URL.
    if (it == table.end()) return base::Error::Code("transport", "Get \"" + req.url + "\": connection refused");
    return it->second;
  }
  static base::HttpResponse reply(int status, std::string text, std::string body) {
    base::HttpResponse r;
    r.status = status;
    r.status_text = std::move(text);
    r.body = std::move(body);
    return r;
  }
  std::mutex mu;
  // Filled before any probe starts, and only read while they run.
  std::map<std::string, base::HttpResponse> table;
  std::vector<std::string> asked;  // guarded by mu
};

// Ollama's list counts only when the tags read gives 200 and decodes. So {"other":1} still yields
// kind ollama with no models, while an HTML body falls through to /v1/models. Failing addresses
// that end in /v1 show ".../v1/models" twice, because the last try appends /models to the address
// with only its slashes trimmed.
TEST(ProbeModels, ReadsTheFirstListThatAnswers) {
  // Shared OpenAI-style body, read as the models "a,b".
  const base::HttpResponse ok = TableHttp::reply(200, "200 OK", R"({"data":[{"id":"a"},{"id":"b"}]})");
  struct Case {
    const char* address;
    std::map<std::string, base::HttpResponse> table;
    // Written as "KIND BASEURL MODELS", matching the text built below.
    std::string want;  // kind, base URL and models, or the error
    // Every URL asked, in order, without a key.
    std::vector<std::string> asked;
  } cases[] = {
      {"http://h:11434/v1/",
       {{"http://h:11434/api/tags", TableHttp::reply(200, "200 OK", R"({"models":[{"name":"qwen"},{"name":"llama"}]})")}},
       "ollama http://h:11434/v1 qwen,llama",
       {"http://h:11434/api/tags"}},
      {"http://h:11434",
       {{"http://h:11434/api/tags", TableHttp::reply(200, "200 OK", R"({"other":1})")}},
       "ollama http://h:11434/v1 ",
       {"http://h:11434/api/tags"}},
      {"http://h:1234/v1",
       {{"http://h:1234/api/tags", TableHttp::reply(200, "200 OK", "<html>not json</html>")},
        {"http://h:1234/v1/models", ok}},
       "lmstudio http://h:1234/v1 a,b",
       {"http://h:1234/api/tags", "http://h:1234/v1/models"}},
      {"http://h:8080/v1//", {{"http://h:8080/v1/models", ok}}, "llamacpp http://h:8080/v1 a,b",
       {"http://h:8080/api/tags", "http://h:8080/v1/models"}},
      {"https://api.example.com/openai/v1", {{"https://api.example.com/openai/v1/models", ok}},
       "openai https://api.example.com/openai/v1 a,b",
       {"https://api.example.com/openai/api/tags", "https://api.example.com/openai/v1/models"}},
      // The address as given (before any "/v1" comes off) + "/models" is the last try.
      {"https://x.example/api", {{"https://x.example/api/models", ok}}, "openai https://x.example/api/v1 a,b",
       {"https://x.example/api/api/tags", "https://x.example/api/v1/models", "https://x.example/api/models"}},
      // Nothing reads: the error of the "/v1/models" read.
      {"http://h:9/v1",
       {{"http://h:9/v1/models",
         TableHttp::reply(401, "401 Unauthorized", R"({"error":{"message":"bad key","type":"auth"}})")}},
       "401 Unauthorized: bad key",
       {"http://h:9/api/tags", "http://h:9/v1/models", "http://h:9/v1/models"}},
      {"http://h:9", {{"http://h:9/v1/models", TableHttp::reply(500, "500 Internal Server Error", "  down \n")}},
       "500 Internal Server Error: down",
       {"http://h:9/api/tags", "http://h:9/v1/models", "http://h:9/models"}},
      {"http://h:9", {}, "Get \"http://h:9/v1/models\": connection refused",
       {"http://h:9/api/tags", "http://h:9/v1/models", "http://h:9/models"}},
  };
  for (Case& c : cases) {
    // A fresh client per case, so asked holds only this case's requests.
    TableHttp http;
    http.table = c.table;
    base::Result<FoundModel> got = probeModels(base::Context::Background(), http, c.address, "");
    std::string text;
    if (got.ok()) {
      text = got->Kind + " " + got->BaseURL + " ";
      for (std::size_t i = 0; i < got->Models.size(); i++) text += (i ? "," : "") + got->Models[i];
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, c.want) << c.address;
    EXPECT_EQ(http.asked, c.asked) << c.address;
  }
}

TEST(ProbeModels, CutsLongMessagesAndSendsTheKey) {
  TableHttp http;
  // 198 bytes of 'x' and then three two-byte é characters, 204 bytes in all, over the 200-byte
  // limit.
  std::string body(198, 'x');
  body += "ééé";  // the cut falls inside the second é
  http.table["http://h/v1/models"] = TableHttp::reply(503, "503 Service Unavailable", body);
  base::Result<FoundModel> got = probeModels(base::Context::Background(), http, "http://h", "sk-1");
  ASSERT_FALSE(got.ok());
  // The message keeps whole characters only: the 198 x's and one é, then "…".
  EXPECT_EQ(got.error().message(), "503 Service Unavailable: " + std::string(198, 'x') + "é…");
  // The first read is already the tags URL, and it carries the key as a bearer token.
  EXPECT_EQ(http.asked.front(), "http://h/api/tags Bearer sk-1");
}

TEST(ProbeModels, DiscoveryHost) {
  struct Case {
    const char* given;
    const char* want;  // the host, or the error code
  } cases[] = {
      {" 192.168.1.20 ", "192.168.1.20"},
      {"http://pc.lan:11434/v1?x=1", "pc.lan"},
      {"http://[fe80::1]:1234/", "fe80::1"},
      {"::1", "::1"},
      {"a b", "bad_host"},
      {"x/y", "bad_host"},
      {"me@pc", "bad_host"},
      {"pc#1", "bad_host"},
      {"pc?", "bad_host"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = discoveryHost(c.given);
    EXPECT_EQ(got.ok() ? *got : got.error().code(), c.want) << c.given;
  }
  // 101 bytes is one over the limit; the next line shows that 100 still passes.
  EXPECT_EQ(discoveryHost(std::string(101, 'a')).error().message(),
            "give the computer's IP address or name, e.g. 192.168.1.20");
  EXPECT_EQ(discoveryHost(std::string(100, 'a')).value_or(""), std::string(100, 'a'));
  EXPECT_EQ(probeAddress("::1", "11434"), "http://[::1]:11434/v1");
  EXPECT_EQ(probeAddress("10.0.0.2", "8080"), "http://10.0.0.2:8080/v1");
}

// Hosts a and b times three ports give six probes. a:1234 and b:1234 answer the same list, so both
// have the key "lmstudiom" and only one is kept. b:11434 answers as Ollama.
TEST(ProbeModels, DiscoveryKeepsEachServerOnceExceptForTheGivenHost) {
  TableHttp http;
  const base::HttpResponse list = TableHttp::reply(200, "200 OK", R"({"data":[{"id":"m"}]})");
  http.table["http://a:1234/v1/models"] = list;
  http.table["http://b:1234/v1/models"] = list;
  http.table["http://given:1234/v1/models"] = list;
  http.table["http://b:11434/api/tags"] = TableHttp::reply(200, "200 OK", R"({"models":[{"name":"m"}]})");
  std::vector<FoundModel> found = discoverModels(base::Context::Background(), http, {"a", "b"}, "");
  std::multiset<std::string> kinds;
  for (const FoundModel& f : found) kinds.insert(f.Kind);
  // Each failing probe reads three times: tags, /v1/models, and, since the probe address ends in
  // /v1, /v1/models again. That gives 18 − 2 − 1 − 1 = 14 reads.
  EXPECT_EQ(kinds, (std::multiset<std::string>{"ollama", "lmstudio"})) << found.size();
  // Six probes, three reads each, but for the one Ollama list (one read) and the two
  // OpenAI-compatible ones (two reads each).
  EXPECT_EQ(http.asked.size(), 6u * 3 - 2u - 1u - 1u);

  // asked keeps growing from the first run, but it is not checked again.
  found = discoverModels(base::Context::Background(), http, {"given", "a", "b"}, "given");
  std::size_t given = 0, lmstudio = 0;
  for (const FoundModel& f : found) {
    given += f.BaseURL == "http://given:1234/v1";
    lmstudio += f.Kind == "lmstudio";
  }
  // given's server appears exactly once, kept even when its key was already seen.
  EXPECT_EQ(given, 1u);
  // lmstudio is 1 when given took the lock first, since a and b are then both duplicates. It is 2
  // when a or b came first.
  EXPECT_LE(lmstudio, 2u);
}

}  // namespace
}  // namespace tarvel::ai
