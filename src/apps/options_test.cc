#include "apps/options.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace tarvel::apps {
namespace {

base::Json parse(const std::string& text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.value_or(base::Json());
}

TEST(CheckOptions, Table) {
  struct Case {
    const char* schema;
    const char* options;
    const char* want;
  } cases[] = {
      // Ports are whole numbers from 1 to 65535; text that reads as a number passes.
      {R"j({"port":"port","name":"str?"})j", R"j({"port":0})j", "port is out of range"},
      {R"j({"port":"port","name":"str?"})j", R"j({"port":8080.5})j", "port must be a number"},
      {R"j({"port":"port","name":"str?"})j", R"j({"port":"8080","name":null})j", ""},
      {R"j({"port":"port"})j", R"j({"port":"80x"})j", "port must be a number"},
      // Lists of alternatives compare printed forms.
      {R"j({"level":"list(debug|info|warning)"})j", R"j({"level":"trace"})j", "level must be one of debug, info, warning"},
      {R"j({"level":"list(1|2)"})j", R"j({"level":1})j", ""},
      {R"j({"on":"list(true|false)"})j", R"j({"on":false})j", ""},
      {R"j({"x":"list(1.5|2)"})j", R"j({"x":1.50})j", ""},
      // Nested lists and objects name the element.
      {R"j({"users":[{"name":"str","age":"int(1,120)"}]})j",
       R"j({"users":[{"name":"a","age":30},{"name":"b","age":130}]})j", "users[1].age is out of range"},
      {R"j({"users":[{"name":"str","age":"int(1,120)"}]})j", R"j({"users":[{"age":3}]})j", "users[0].name is required"},
      {R"j({"ports":{"web":"port"}})j", R"j({"ports":[]})j", "ports must be an object"},
      {R"j({"ports":{"web":"port"}})j", R"j({"ports":{"web":true}})j", "ports.web must be a number"},
      // Lengths are bytes; a range split at its first comma.
      {R"j({"label":"str(8,)"})j", R"j({"label":"1234567"})j", "label has the wrong length"},
      {R"j({"label":"str(8,)"})j", R"j({"label":"éééé"})j", ""},
      {R"j({"label":"str(,2)"})j", R"j({"label":"abc"})j", "label has the wrong length"},
      {R"j({"label":"str"})j", R"j({"label":5})j", "label must be text"},
      // match is anchored once more and still compiles; a broken expression accepts all.
      {R"j({"code":"match(^[0-9]+$)"})j", R"j({"code":"12a"})j", "code does not have the expected form"},
      {R"j({"code":"match(^[0-9]+$)"})j", R"j({"code":"123"})j", ""},
      {R"j({"code":"match(a|b)"})j", R"j({"code":"ab"})j", "code does not have the expected form"},
      {R"j({"code":"match([)"})j", R"j({"code":"anything"})j", ""},
      // "?" counts only as the last character written; the type word survives a trim.
      {R"j({"x":"int "})j", R"j({})j", "x is required"},
      {R"j({"x":"int? "})j", R"j({})j", "x is required"},
      {R"j({"x":"int? "})j", R"j({"x":1.5})j", "x must be a number"},
      {R"j({"x":"int?"})j", R"j({})j", ""},
      // Lists are never required; a list schema needs a list; an empty one takes any.
      {R"j({"tags":["str"]})j", R"j({})j", ""},
      {R"j({"tags":["str"]})j", R"j({"tags":"a"})j", "tags must be a list"},
      {R"j({"tags":["str"]})j", R"j({"tags":["a",2]})j", "tags[1] must be text"},
      {R"j({"tags":[]})j", R"j({"tags":[1,{"a":2}]})j", ""},
      // Float ranges are inclusive.
      {R"j({"limit":"float(,10)"})j", R"j({"limit":10})j", ""},
      {R"j({"limit":"float(,10)"})j", R"j({"limit":10.5})j", "limit is out of range"},
      {R"j({"limit":"float(x,1)"})j", R"j({"limit":-1})j", "limit is out of range"},
      // Unknown words, unmatched texts and other schema values accept a given value.
      {R"j({"mode":"select(a|b)"})j", R"j({"mode":42})j", ""},
      {R"j({"mode":"not a type"})j", R"j({"mode":42})j", ""},
      {R"j({"n":5})j", R"j({"n":"x"})j", ""},
      {R"j({"n":5})j", R"j({})j", "n is required"},
      {R"j({"on":"bool"})j", R"j({"on":"true"})j", "on must be true or false"},
      {R"j({"home":"url"})j", R"j({"home":"https://example.org/x"})j", ""},
      {R"j({"home":"url"})j", R"j({"home":"example.org"})j", "home must be an address (URL)"},
      {R"j({"mail":"email"})j", R"j({"mail":"Ann <ann@example.org>"})j", ""},
      {R"j({"mail":"email"})j", R"j({"mail":"a@b@c"})j", "mail must be an e-mail address"},
      {R"j({"mail":"email"})j", R"j({"mail":"ann@example.org, bob@example.org"})j", "mail must be an e-mail address"},
      // Schemas that are not objects accept everything.
      {"false", R"j({"x":1})j", ""},
      {"null", R"j({"x":1})j", ""},
      // Keys are walked sorted: the first failure is always the same one.
      {R"j({"b":"int","a":"int"})j", R"j({})j", "a is required"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckOptions(parse(c.schema), parse(c.options)), c.want) << c.schema << " " << c.options;
}

}  // namespace
}  // namespace tarvel::apps
