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
  };
  for (const auto& c : cases) EXPECT_EQ(Closest(c.sought, c.known, c.n), c.want) << c.sought;
}

TEST(Closest, LowerCasesUnicode) {
  EXPECT_EQ(Closest("ÉTAT", {"état"}, 1), Names{"état"});
}

}  // namespace
}  // namespace tarvel::plugins
