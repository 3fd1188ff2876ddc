/*
 * Table tests for the OAuth relay target, for address parsing, and for the blueprint import, file
 * name, path and list helpers. Each case pairs an input with the expected output or with a marker
 * for failure.
 */
#include "haadmin/oauth.h"

#include <gtest/gtest.h>

#include "haadmin/address.h"
#include "haadmin/blueprints.h"

namespace tarvel::haadmin {
namespace {

TEST(OAuthRelay, TargetIsThePathAndTheSortedQuery) {
  struct Case {
    std::string pasted;
    std::string target;  // "" when not a callback
  } cases[] = {
      {"https://elsewhere.example/api/webhook/abc?state=s t&z=1&code=c", "/api/webhook/abc?code=c&state=s+t&z=1"},
      {"  http://user:pw@10.0.0.9:8123/api/webhook/A_b.c-9?code=x%2Fy&state=1&state=2#frag ",
       "/api/webhook/A_b.c-9?code=x%2Fy&state=1&state=2"},
      {"HTTPS://x/api/webhook/id?code=1&state=2&bad=%zz&;k=v", "/api/webhook/id?code=1&state=2"},
      {"https://x/api/webhook/" + std::string(128, 'a') + "?code=1&state=2",
       "/api/webhook/" + std::string(128, 'a') + "?code=1&state=2"},
      {"https://x/api/webhook/" + std::string(129, 'a') + "?code=1&state=2", ""},
      {"ftp://x/api/webhook/abc?code=1&state=2", ""},
      {"myapp://x/api/webhook/abc?code=1&state=2", ""},
      {"https://x/api/webhook/a/b?code=1&state=2", ""},
      {"https://x/api/webhook/a%20b?code=1&state=2", ""},
      {"https://x/api/webhook/?code=1&state=2", ""},
      {"https://x/auth/external/callback?code=1&state=2", ""},
      {"https://x/api/webhook/abc?code=&state=2", ""},
      {"https://x/api/webhook/abc?code=1", ""},
      {"https://x/api/webhook/abc?state=2&code=", ""},
      {"https://x/api/webhook/abc?code=&code=1&state=2", ""},
      {"https://x y/api/webhook/abc?code=1&state=2", ""},
      {"/api/webhook/abc?code=1&state=2", ""},
  };
  // Host, user part and fragment are dropped and the query is re-encoded with sorted keys:
  // "state=s t&z=1&code=c" becomes "code=c&state=s+t&z=1". Pairs that fail to decode, such as
  // "bad=%zz" and ";k=v", vanish without failing the address. Repeated state values keep their
  // order.
  for (const Case& c : cases) EXPECT_EQ(oauthRelayTarget(c.pasted).value_or(""), c.target) << c.pasted;
}

TEST(Address, ReadsAsBrowsersDo) {
  struct Case {
    std::string text;
    std::string scheme, host, path, written;  // host "!" for an error
  } cases[] = {
      {"https://Example.com:8123/a%20b/c?q=1 2#f", "https", "Example.com:8123", "/a b/c",
       "https://Example.com:8123/a%20b/c?q=1 2#f"},
      {"HTTP://h/x y", "http", "h", "/x y", "http://h/x%20y"},
      {"https:opaque", "https", "", "opaque", "https:opaque"},
      {"https://", "https", "", "", "https:"},
      {"https://h:80a/", "", "!", "", ""},
      {"https://h/%zz", "", "!", "", ""},
      {"https://h\x01/", "", "!", "", ""},
      {"https://a b/", "", "!", "", ""},
      {":nope", "", "!", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<Address> a = ParseAddress(c.text);
    // Failures shown: a non-numeric port, a bad escape, a control byte or space in the host, and
    // an empty scheme.
    if (c.host == "!") {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->scheme, c.scheme) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->path, c.path) << c.text;
    EXPECT_EQ(a->String(), c.written) << c.text;
  }
}

TEST(Blueprints, ImportAddressFileNameAndPath) {
  // Surrounding spaces are trimmed and the address is returned as pasted.
  EXPECT_EQ(*BlueprintImportURL("  https://gist.github.com/u/abc  "), "https://gist.github.com/u/abc");
  for (std::string bad : {std::string("http://gist.github.com/u/abc"), std::string("https:///nohost"),
                          std::string("https://"), std::string("gist.github.com/x"),
                          "https://h/" + std::string(501 - 10, 'a')}) {
    base::Result<std::string> got = BlueprintImportURL(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().code(), "bad_url");
    EXPECT_EQ(got.error().message(), "paste the blueprint's https:// link (community forum, GitHub or gist)");
  }
  EXPECT_TRUE(BlueprintImportURL("https://h/" + std::string(500 - 10, 'a')).ok());

  // ".yaml" is added only when the name does not already end with it, so an empty name becomes
  // ".yaml".
  EXPECT_EQ(BlueprintFileName("motion.yaml"), "motion.yaml");
  EXPECT_EQ(BlueprintFileName("homeassistant/motion"), "homeassistant/motion.yaml");
  EXPECT_EQ(BlueprintFileName("x.yaml.yaml"), "x.yaml.yaml");
  EXPECT_EQ(BlueprintFileName(""), ".yaml");

  for (const char* ok : {"motion.yaml", "homeassistant/motion_light.yaml"}) EXPECT_TRUE(BlueprintPathOK(ok)) << ok;
  // Empty paths, "..", a ".yml" ending and a trailing "/" are refused.
  for (const char* bad : {"", "../x.yaml", "a/../../b.yaml", "a.yml", "a.yaml/"}) EXPECT_FALSE(BlueprintPathOK(bad)) << bad;
}

TEST(Blueprints, ListIsFlatAndSortedByName) {
  base::Json result = *base::ParseJson(R"({
    "z/plain.yaml": {},
    "a/sections.yaml": {"metadata": {"name": "Motion light", "description": "turns on", "source_url": "https://s",
      "domain": "automation",
      "input": {"motion": {"name": "Motion", "selector": {"entity": {}}},
                "timing": {"name": "Timing", "input": {"wait": {"default": 120}, "odd": "text"}}}}},
    "b/broken.yaml": {"error": "Failed to load blueprint: bad", "metadata": {"name": ""}}
  })");
  // Rows are sorted by path, and the name falls back to the path when the metadata name is missing
  // or empty. Inputs are flattened: the timing section's own input members are lifted beside
  // "motion", and the non-object "odd" becomes {}. A load error is carried along, and a result
  // that is not an object gives an empty list.
  std::vector<Blueprint> list = ListBlueprints(result);
  base::JsonWriter jw;
  toJson(list, jw);
  EXPECT_EQ(*jw.Finish(),
            R"([{"path":"a/sections.yaml","name":"Motion light","description":"turns on","sourceUrl":"https://s",)"
            R"("inputs":{"motion":{"name":"Motion","selector":{"entity":{}}},"odd":{},"wait":{"default":120}}},)"
            R"({"path":"b/broken.yaml","name":"b/broken.yaml","inputs":{},"error":"Failed to load blueprint: bad"},)"
            R"({"path":"z/plain.yaml","name":"z/plain.yaml","inputs":{}}])");
  EXPECT_TRUE(ListBlueprints(base::Json("not an object")).empty());
}

}  // namespace
}  // namespace tarvel::haadmin
