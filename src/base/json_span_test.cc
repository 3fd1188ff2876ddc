/*
 * Checks RawMember against a table: the returned text keeps the document's spacing, escapes and
 * number texts, a brace or bracket inside a string does not end a value, keys match
 * case-insensitively and through escapes with the last match winning, and nested keys, arrays,
 * unfinished objects and empty input give none.
 */
#include "base/json_span.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::base {
namespace {

TEST(RawMember, FindsTheValueAsWritten) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // nullptr: none
  } cases[] = {
      {R"({"topic":"care","context": { "b" :1,"a":[1, 2.50,"}]"] } ,"x":0})", "context",
       R"({ "b" :1,"a":[1, 2.50,"}]"] })"},
      {R"(  {"context":"say \"hi\" \\","n":1}  trailing)", "context", R"("say \"hi\" \\")"},
      {R"({"context":1e3})", "context", "1e3"},
      {R"({"context":null})", "context", "null"},
      {R"({"context":[1],"Context":{"k":true}})", "context", R"({"k":true})"},
      {R"({"\u0063ontext":[ ]})", "context", "[ ]"},
      {R"({"other":{"context":1}})", "context", nullptr},
      {R"([{"context":1}])", "context", nullptr},
      {R"({"context":1)", "context", nullptr},
      {"", "context", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = RawMember(c.doc, c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.doc;
    } else {
      ASSERT_TRUE(got) << c.doc;
      EXPECT_EQ(*got, c.want) << c.doc;
    }
  }
}

}  // namespace
}  // namespace tarvel::base
