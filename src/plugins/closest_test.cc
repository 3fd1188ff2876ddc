#include "plugins/closest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

using Names = std::vector<std::string>;

TEST(EditDistance, Cases) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"", "", 0},          {"abc", "", 3},         {"", "abc", 3},
      {"kitten", "sitting", 3}, {"descripton", "description", 1}, {"nmae", "name", 2},
      {"nmae", "max", 2},   {"flaw", "lawn", 2},    {"é", "e", 2},  // two bytes against one
      {"abc", "abc", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Closest, Cases) {
  struct Case {
    std::string sought;
    Names known;
    size_t n;
    Names want;
  };
  const std::vector<Case> cases = {
      {"evnts", {"events", "extensions"}, 1, {"events"}},
      // Equal distances keep the given order; nearer names come first.
      {"nmae", {"max", "name"}, 2, {"max", "name"}},
      {"nam", {"max", "name"}, 2, {"name", "max"}},
      {"zzzzzzzz", {"events", "extensions", "description"}, 2, {}},
      // A name that differs in letter case only has distance 0 and comes first.
      {"Device.Control", {"device.contrl", "device.control"}, 1, {"device.control"}},
      {"DEVICE.CONTRL", {"device.read", "device.control"}, 1, {"device.control"}},
      // A known name of 12 bytes is kept up to four edits away, not five.
      {"abcdefgh", {"abcdefghijkl"}, 1, {"abcdefghijkl"}},
      {"abcdefg", {"abcdefghijkl"}, 1, {}},
      // Short names allow two edits.
      {"ab", {"abcd", "abcde"}, 5, {"abcd"}},
      {"x", {}, 1, {}},
      {"name", {"name", "nam", "names"}, 0, {}},
      // A name more than three bytes longer than every known one is near none of them.
      {"abcdefghijklmno", {"abcdefghijkl"}, 1, {"abcdefghijkl"}},
      {"abcdefghijklmnop", {"abcdefghijkl"}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Closest(c.sought, c.known, c.n), c.want) << c.sought;
}

TEST(Closest, LowerCasesUnicode) {
  EXPECT_EQ(Closest("ÉTAT", {"état"}, 1), Names{"état"});
}

const Names kRuleKeys = {"trigger", "roomId", "when", "actions"};

struct Rule {
  std::string trigger;
  std::string roomId;
  std::vector<std::string> actions;
};

base::Status fromJson(const base::Json& j, Rule& r, base::JsonDecoder& d) {
  return base::JsonFields(d, "spatial.Rule")
      .Field("trigger", r.trigger)
      .Field("roomId", r.roomId)
      .Field("actions", r.actions)
      .Bind(j);
}

TEST(ExplainDecode, Messages) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"trigger":"x","roomid":"a","acions":[]})", R"(unknown field "acions" (did you mean "actions"?))"},
      {R"({"zzzzzzzz":1})", R"(unknown field "zzzzzzzz")"},
      {R"({"actions":"on"})", R"(field "actions" should be list of string, not a JSON string)"},
      {R"({"roomId":5})", R"(field "roomId" should be string, not a JSON number)"},
      {R"({"trigger":)", "unexpected EOF"},
      // A long name is quoted cut, and compared with nothing.
      {R"({")" + std::string(1 << 20, 'a') + R"(":1})", R"(unknown field ")" + std::string(200, 'a') + "\"\u2026"},
  };
  for (const auto& c : cases) {
    Rule r;
    base::JsonDecoder d(base::JsonDecodeOptions{.strict = true});
    base::Status s = d.Decode(c.doc, r);
    ASSERT_FALSE(s.ok()) << c.doc;
    const base::JsonProblem* facts = d.problem() ? &*d.problem() : nullptr;
    EXPECT_EQ(explainDecode(s.error(), kRuleKeys, facts).message(), c.want) << c.doc;
    // Without the facts they are recovered from the error's text.
    EXPECT_EQ(explainDecode(s.error(), kRuleKeys).message(), c.want) << c.doc;
  }
  base::Error other = base::Error::Code("io", "disk on fire");
  EXPECT_EQ(explainDecode(other, kRuleKeys).message(), "disk on fire");
  EXPECT_EQ(explainDecode(other, kRuleKeys).code(), "io");
}

TEST(ExactKeys, RefusesKeysThatDifferInLetterCaseOnly) {
  struct Case {
    std::string doc;
    std::string want;  // "" when the value passes
  };
  const std::vector<Case> cases = {
      {R"({"trigger":{"RoomId":"kitchen"}})", R"(field "RoomId" should be spelt "roomId")"},
      {R"({"trigger":{"roomId":"kitchen","foo":1}})", ""},
      {R"({"actions":[{"x":1},{"WHEN":2}]})", R"(field "WHEN" should be spelt "when")"},
      {R"([{"Trigger":1}])", R"(field "Trigger" should be spelt "trigger")"},
      // The first refusal in document order ends the walk.
      {R"({"Actions":[],"Trigger":{}})", R"(field "Actions" should be spelt "actions")"},
      // Keys inside a refused member's value come after the member itself.
      {R"({"TRIGGER":{"RoomId":1}})", R"(field "TRIGGER" should be spelt "trigger")"},
      {R"("roomid")", ""},
  };
  for (const auto& c : cases) {
    auto v = base::ParseJson(c.doc);
    ASSERT_TRUE(v.ok()) << c.doc;
    base::Status s = exactKeys(*v, kRuleKeys);
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace tarvel::plugins
