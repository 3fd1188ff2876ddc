#include "cmd/tarvel-plugin/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "cmd/tarvel-plugin/help.h"

namespace tarvel::cmd {
namespace {

// The command table and the help table agree: 32 words, 27 entries, and every word
// without an entry of its own is one of the five that share enable's.
TEST(Commands, EveryWordHasHelpExceptTheLifecycleFive) {
  const std::set<std::string_view> shared = {"disable", "start", "stop", "restart", "rollback"};
  std::set<std::string_view> words;
  for (const Command& c : Commands()) {
    EXPECT_TRUE(words.insert(c.word).second) << c.word;
    EXPECT_TRUE(c.run) << c.word;
    EXPECT_EQ(HelpText(c.word) == nullptr, shared.count(c.word) == 1) << c.word;
  }
  EXPECT_EQ(words.size(), 32u);
  std::vector<std::string_view> help = HelpWords();
  EXPECT_EQ(help.size(), 27u);
  for (std::string_view w : help) EXPECT_EQ(words.count(w), 1u) << w;
}

TEST(Commands, VersionHasThreeSpellings) {
  const Command* v = FindCommand("version");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(FindCommand("-v"), v);
  EXPECT_EQ(FindCommand("--version"), v);
  EXPECT_EQ(FindCommand("-version"), nullptr);
  EXPECT_EQ(FindCommand(""), nullptr);
}

}  // namespace
}  // namespace tarvel::cmd
