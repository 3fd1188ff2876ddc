/*
 * Table tests for withPort and sameOrigin. They cover explicit default ports per scheme, IPv6
 * bracketing, and how Origin and Sec-Fetch-Site together decide same origin.
 */
#include "api/guard.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(Guard, WithPort) {
  struct Case {
    const char* host;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"hub.local", "https", "hub.local:443"}, {"hub.local", "http", "hub.local:80"},
      {"hub.local:8123", "https", "hub.local:8123"}, {"[::1]", "https", "[::1]:443"},
      {"::1", "http", "[::1]:80"}, {"[::1]:9000", "http", "[::1]:9000"},
  };
  // "::1" has several colons, so it counts as portless and gets brackets, while "[::1]:9000"
  // already has its port and is returned unchanged.
  for (const Case& c : cases) EXPECT_EQ(withPort(c.host, c.scheme), c.want) << c.host;
}

TEST(Guard, SameOrigin) {
  struct Case {
    const char* host;
    const char* origin;
    const char* fetch_site;
    bool want;
  } cases[] = {
      {"hub.local", "https://hub.local:443", "", true},
      {"hub.local", "HTTPS://HUB.local", "", true},
      {"hub.local:8123", "http://hub.local", "", false},
      {"hub.local", "https://evil.example", "", false},
      {"hub.local", "not a url", "", false},
      {"[::1]", "http://[::1]", "", true},
      {"hub.local", "", "", true},
      {"hub.local", "", "same-origin", true},
      {"hub.local", "", "same-site", false},
      {"hub.local", "", "none", false},
  };
  for (const Case& c : cases) {
    base::Request r = base::NewRequest("POST", "/");
    r.host = c.host;
    // An empty table string leaves the header unset, which is how the rows without Origin reach
    // the Sec-Fetch-Site rule, where an empty value still passes.
    if (*c.origin) r.headers.Set("Origin", c.origin);
    if (*c.fetch_site) r.headers.Set("Sec-Fetch-Site", c.fetch_site);
    EXPECT_EQ(sameOrigin(r), c.want) << c.host << " " << c.origin << " " << c.fetch_site;
  }
}

}  // namespace
}  // namespace tarvel::api
