// Replays the seed corpus of the package fuzz target (src/plugins/package_fuzz.cc) and a
// package built here, so that every build checks those inputs neither crash nor break
// the target's invariants.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "helpers.h"
#include "plugins/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarvel::pkgtest {
namespace {

int feed(const std::string& bytes) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(PackageFuzz, ReplaysSeedCorpus) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/package/corpus")) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(feed(ReadFile(entry.path().string())), 0);
    files++;
  }
  EXPECT_GE(files, 10);
  auto key = base::Ed25519FromSeed(std::string(32, '\x02'));
  auto built = plugins::Build({{"manifest.json", ManifestJSON()}, {"assets/a.bin", std::string(1000, 'a')}}, "k",
                              key->private_key);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(feed(*built), 0);
  // Every truncation of a good package is refused or opened, never a crash.
  for (std::size_t n = 0; n < built->size(); n += 7) EXPECT_EQ(feed(built->substr(0, n)), 0);
}

}  // namespace
}  // namespace tarvel::pkgtest
