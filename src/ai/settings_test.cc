/*
 * Table tests for the address rules and the settings-write check. Each row pairs an input with its
 * expected result and streams the input into the failure output, so a failing row names itself.
 */
#include "ai/settings.h"

#include <gtest/gtest.h>

namespace tarvel::ai {
namespace {

TEST(LocalModelURL, Hosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434", true},
      {"http://host.docker.internal:8000/v1", true},
      {"http://gpu-box:11434", true},
      {"http://ai.lan/v1", true},
      {"http://Studio.LOCAL", true},
      {"http://x.home.arpa", true},
      {"http://192.168.1.20:11434", true},
      {"http://10.0.0.5", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://169.254.3.4", true},
      {"http://100.100.1.1", true},
      {"http://100.64.0.1", true},
      {"http://100.128.0.1", false},
      {"http://203.0.113.5:11434", false},
      {"https://api.example.com/v1", false},
      {"http://[::1]:8000", true},
      {"http://[fd00::5]", true},
      {"http://[fe80::1]", true},
      {"http://[2001:db8::1]", false},
      {"http://[::ffff:8.8.8.8]", false},
      {"http://[::ffff:192.168.0.2]", true},
      {"http:///v1", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(localModelURL(url), local) << url;
}

TEST(CheckModelURL, NormalisesAndRefuses) {
  // Surrounding blanks and the final "/" are removed, while the query in the next line is kept.
  EXPECT_EQ(checkModelURL(" http://127.0.0.1:8080/v1/ ").value_or("?"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(checkModelURL("https://api.example.com/v1?x=1").value_or("?"), "https://api.example.com/v1?x=1");
  std::string long300 = "https://a.example.com/" + std::string(300 - 22, 'p');
  EXPECT_EQ(checkModelURL(long300).value_or("?"), long300);
  for (const std::string& bad : std::vector<std::string>{"ftp://example.com/v1", "https://user:pw@example.com/v1", "https://example.com/v1#x",
                          "https:///v1", "javascript:alert(1)", "file:///tmp", "", "HTTP://example.com",
                          "https://a.example.com/" + std::string(301 - 22, 'p')}) {
    base::Result<std::string> r = checkModelURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "the address must look like https://models.example.com/v1");
  }
}

TEST(AIBody, Check) {
  struct Case {
    const char* name;
    AIBody body;
    std::string message;
  };
  // Sets the three members most rows vary; the bodies below then change one more member each.
  auto body = [](bool enabled, std::string url, std::string model) {
    AIBody b;
    b.Enabled = enabled;
    b.BaseURL = std::move(url);
    b.Model = std::move(model);
    return b;
  };
  AIBody provider = body(false, "", "");
  provider.Provider = std::string(21, 'p');
  AIBody key = body(true, "http://a", "m");
  key.APIKey = "a b";
  AIBody longKey = body(true, "http://a", "m");
  longKey.APIKey = std::string(501, 'k');
  AIBody off = body(false, "", "");
  off.Off = std::vector<std::string>{"ask", "Ask"};
  AIBody blankKey = body(true, "http://a", "m");
  blankKey.APIKey = "   ";
  // Rows follow the steps of check in order. "bad address while off" shows a given address is
  // checked even when disabled; "blank key" shows an all-blank key passes because only the trimmed
  // key is searched for whitespace.
  const std::vector<Case> cases = {
      {"off with nothing", body(false, "", std::string(100, 'm')), ""},
      {"21-byte provider", provider, "unknown provider"},
      {"bad address", body(true, "ftp://x", "m"), "the address must look like https://models.example.com/v1"},
      {"bad address while off", body(false, "https://u@x", ""), "the address must look like https://models.example.com/v1"},
      {"no model", body(true, "http://a", "  "), "choose a model (at most 100 characters)"},
      {"long model", body(false, "", std::string(101, 'm')), "choose a model (at most 100 characters)"},
      {"key with a blank", key, "that does not look like an API key"},
      {"long key", longKey, "that does not look like an API key"},
      {"blank key", blankKey, ""},
      {"unknown feature", off, "unknown AI feature Ask"},
  };
  for (Case c : cases) EXPECT_EQ(c.body.check(), c.message) << c.name;
  // Confirms check writes back the normalised address and trimmed model, not just validates them.
  AIBody ok = body(true, " http://127.0.0.1:1/v1/ ", " m1 ");
  EXPECT_EQ(ok.check(), "");
  EXPECT_EQ(ok.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(ok.Model, "m1");
}

// Host case, an explicit default port and the path leave the origin unchanged; scheme and port
// change it.
TEST(AddressOrigin, ComparesSchemeHostAndPort) {
  EXPECT_EQ(addressOrigin("https://API.example.com/v1"), addressOrigin("https://api.example.com:443/v2"));
  EXPECT_NE(addressOrigin("https://api.example.com/v1"), addressOrigin("http://api.example.com/v1"));
  EXPECT_NE(addressOrigin("http://a:8000/v1"), addressOrigin("http://a:8001/v1"));
}

}  // namespace
}  // namespace tarvel::ai
