/*
 * Tests model naming, directory listing, member choice with share arithmetic, and the two command
 * lines. The listing test writes real files under the test temp directory and removes that
 * directory before and after.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvel::pool {
namespace {

TEST(PoolModels, NamesFromFiles) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"Llama-3.gguf", "llama-3"}, {"/m/qwen2.5-7b.gguf", "qwen2.5-7b"}, {".gguf", ""},
      {"-bad.gguf", ""},           {"a b.gguf", ""},                      {std::string(70, 'a') + ".gguf", ""},
  };
  // 70 letters pass the 64-character limit of a name part, "a b" holds a space, "-bad" starts with
  // a hyphen, and ".gguf" leaves an empty name.
  for (const Case& c : cases) EXPECT_EQ(modelName(c.file), c.want) << c.file;
  EXPECT_TRUE(validModel("qwen2.5-7b"));
  // The tag may hold upper case, while "Qwen" fails because name parts must be lower case; "a/b/c"
  // has one part too many.
  EXPECT_TRUE(validModel("pool/tiny:Q4_K"));
  EXPECT_FALSE(validModel("Qwen"));
  EXPECT_FALSE(validModel(""));
  EXPECT_FALSE(validModel("a/b/c"));
}

TEST(PoolModels, DirectoryListing) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "pool_models";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Of the three files only Llama-3.gguf yields a model: notes.txt lacks the suffix and ".gguf"
  // names nothing.
  for (const char* f : {"Llama-3.gguf", "notes.txt", ".gguf"}) std::ofstream(dir / f).put('x');
  std::map<std::string, std::string> got = ggufModels(dir.string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["llama-3"], (dir / "Llama-3.gguf").string());
  EXPECT_TRUE(ggufModels((dir / "missing").string()).empty());
  std::filesystem::remove_all(dir);
}

TEST(PoolMembers, SharesFollowFreeMemory) {
  auto peer = [](std::string id, std::int64_t mb, std::string status = "ACTIVE", bool rpc = true) {
    return Candidate{id, id + "-name", std::move(status), true, rpc, mb};
  };
  // "b" reports 0 and weighs the mean 6144 of a and c; "low" is under 1024 MB, "off" is not
  // ACTIVE, and "norpc" offers no worker. Weights 8192, 6144 and 4096 give 0.444, 0.333 and 0.222.
  std::vector<Member> got = chooseMembers(Member{"a", "A", 8192, 0},
                                          {peer("b", 0), peer("low", 512), peer("c", 4096), peer("off", 4096, "SUSPECT"),
                                           peer("norpc", 4096, "ACTIVE", false)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Node, "a");
  EXPECT_EQ(got[1].Node, "b");
  EXPECT_EQ(got[2].Node, "c");
  EXPECT_EQ(shareText(got[0].Share), "0.444");
  EXPECT_EQ(shareText(got[1].Share), "0.333");
  EXPECT_EQ(shareText(got[2].Share), "0.222");

  std::vector<Candidate> many;
  // Eleven peers, but self plus seven fill the pool, so p6 is last; no figure from self and 2048
  // from each peer gives eight equal shares of 125 thousandths.
  for (int i = 0; i < 11; ++i) many.push_back(peer("p" + std::to_string(i), 2048));
  got = chooseMembers(Member{"a", "A", 0, 0}, many);
  ASSERT_EQ(got.size(), kMaxMembers);
  EXPECT_EQ(got.back().Node, "p6");
  EXPECT_EQ(shareText(got[0].Share), "0.125");

  // Alone and without a figure, self weighs 1 of a total of 1, so its share prints as "1".
  got = chooseMembers(Member{"a", "A", 0, 0}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(shareText(got[0].Share), "1");
}

TEST(PoolMembers, ShareTexts) {
  for (auto [v, want] : std::vector<std::pair<double, std::string>>{{0.5, "0.5"}, {0.333, "0.333"}, {1, "1"}, {0.05, "0.05"}})
    EXPECT_EQ(shareText(v), want);
}

TEST(PoolCommands, ServerLineInOrder) {
  std::vector<std::string> want = {"-m",      "/m/tiny.gguf", "--host", "127.0.0.1", "--port", "9000", "-ngl", "999",
                                   "-c",      "4096",         "--jinja", "--rpc", "127.0.0.1:1,127.0.0.1:2", "--device",
                                   "RPC0,RPC1", "-ts",         "0.5,0.5"};
  // Two workers give the devices RPC0 and RPC1, in the order of the --rpc list.
  EXPECT_EQ(serverArgs("/m/tiny.gguf", 9000, {"127.0.0.1:1", "127.0.0.1:2"}, {"0.5", "0.5"}), want);
  EXPECT_EQ(workerArgs(7), (std::vector<std::string>{"-H", "127.0.0.1", "-p", "7"}));
}

}  // namespace
}  // namespace tarvel::pool
