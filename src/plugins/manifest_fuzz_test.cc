// Replays the seed corpus of the manifest fuzz target (and the manifest fixtures) as a
// plain test, so that every build checks that those inputs neither crash nor break the
// write-and-read-back invariant.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ManifestFuzz, ReplaysSeedCorpus) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TARVEL_SOURCE_DIR) / "src/plugins/testdata/manifest";
  int files = 0;
  for (const fs::path& dir : {root / "corpus", root}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string bytes = ss.str();
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()),
                0);
      files++;
    }
  }
  EXPECT_GT(files, 20);
}

}  // namespace
