/*
 * Table test of CleanName covering mixed white space, a no-break space, empty and blank input, and
 * the 60 and 61 limits in one-byte and two-byte characters.
 */
#include "rooms/names.h"

#include <gtest/gtest.h>

namespace tarvel::rooms {
namespace {

TEST(CleanName, JoinsWordsAndBoundsTheLength) {
  std::string wide;
  // Sixty two-byte characters make 120 bytes but 60 code points, so this input still passes.
  for (int i = 0; i < 60; i++) wide += "ä";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"  Ground \t  floor\n", "Ground floor"},
      {"Küche\u00a0Oben", "Küche Oben"},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::nullopt},
      {wide, wide},  // code points, not bytes
      {wide + "ä", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvel::rooms
