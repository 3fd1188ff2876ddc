/*
 * Tests ZipReader on archives it did not write. Some are fixed files made by Python's zipfile: one
 * with Zip64 records, one whose comment holds an end-record signature, and an empty one. Another
 * comes from WriteZip and is patched so that a member name holds a NUL byte. Names are compared as
 * raw bytes, in index order.
 */
#include "base/zip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace tarvel::base {
namespace {

std::vector<std::string> namesOf(const ZipReader& zip) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < zip.size(); ++i) names.push_back(zip.Stat(i)->name);
  return names;
}

// Archives made by python's zipfile: zip64 records, and an archive comment that holds the
// signature of an end-of-central-directory record.
TEST(ZipReader, NamesOfArchivesFromOtherWriters) {
  // TARVEL_SOURCE_DIR must be defined by the build, so the fixtures are read from the source tree.
  const std::string dir = std::string(TARVEL_SOURCE_DIR) + "/src/base/testdata/fuzz/zip/";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"stored.zip", {"a.txt", "dir/b.txt"}},
      {"zip64.zip", {"big.bin"}},
      {"comment.zip", {"a"}},
      {"empty.zip", {}},
  };
  for (const auto& [file, names] : cases) {
    auto bytes = ReadFile(dir + file);
    ASSERT_TRUE(bytes.ok()) << file;
    auto zip = ZipReader::Open(*bytes);
    ASSERT_TRUE(zip.ok()) << file << ": " << zip.error().message();
    EXPECT_EQ(namesOf(*zip), names) << file;
  }
}

TEST(ZipReader, NamesKeepTheirBytesAndAnEmbeddedNul) {
  auto written = WriteZip({{"ui/aXb.json", "{}", 0100644}, {"caf\xc3\xa9", "x", 0100644}}, {});
  ASSERT_TRUE(written.ok());
  std::string bytes = *written;
  // Every copy of the name, in the local header and in the central directory, gets the NUL, so the
  // two copies still agree. The search resumes at the patched spot, where "aXb" no longer matches.
  for (std::size_t at = bytes.find("aXb"); at != std::string::npos; at = bytes.find("aXb", at)) bytes[at + 1] = '\0';
  auto zip = ZipReader::Open(bytes);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  // The length 11 is given because a plain literal would end at the NUL.
  EXPECT_EQ(namesOf(*zip), (std::vector<std::string>{std::string("ui/a\0b.json", 11), "caf\xc3\xa9"}));
  EXPECT_EQ(*zip->Read(0, 100), "{}");
}

}  // namespace
}  // namespace tarvel::base
