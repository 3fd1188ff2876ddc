/*
 * Tests the streaming zip writer from end to end. Archives built through an in-memory sink are
 * read back with the project's ZipReader and checked again by Python's zipfile module. The cases
 * cover a member added in one call and one written in chunks, an empty member, a non-ASCII name,
 * and enough members to need the Zip64 end records. A last case checks that the first error sticks
 * once a writer has failed.
 */
#include "base/zip_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/zip.h"

namespace tarvel::base {
namespace {

// The archive as one string, the sink's pieces counted.
struct Collected {
  std::string bytes;
  int pieces = 0;
  // The lambda captures this, so the Collected must outlive every writer that uses the sink.
  ZipStreamWriter::Sink sink() {
    return [this](std::string_view b) {
      bytes.append(b);
      pieces++;
      return Ok();
    };
  }
};

// Python's own check of every member's CRC.
int pythonZipTest(const std::string& bytes) {
  auto dir = TempDir::Make("zipstream-");
  std::string path = dir.value().Join("a.zip");
  EXPECT_TRUE(WriteFileAtomic(path, bytes).ok());
  // Returns the exit status of std::system, which is 0 only when python3 exists at that path and
  // zipfile's test finds no bad member.
  return std::system(("/usr/bin/python3 -m zipfile -t " + path + " >/dev/null").c_str());
}

TEST(ZipStream, MembersReadBackWithLibzipAndPython) {
  std::string big;
  // 300000 letters in a fixed, varying pattern, large enough to cross the writer's roughly 64 KiB
  // buffer several times.
  for (unsigned i = 0; i < 300000; i++) big += static_cast<char>('a' + (i * 7919u) % 26);
  Collected out;
  ZipStreamOptions opt;
  DosDateTime(2026, 3, 14, 15, 9, 26, opt.dos_date, opt.dos_time);
  ZipStreamWriter w(out.sink(), opt);
  ASSERT_TRUE(w.Add("a.txt", "hello").ok());
  ASSERT_TRUE(w.Begin("dir/big.bin").ok());
  // 4096-byte slices; the last holds only 992 bytes because 300000 = 73 × 4096 + 992, so a short
  // final Write is exercised too.
  for (std::size_t at = 0; at < big.size(); at += 4096) ASSERT_TRUE(w.Write(std::string_view(big).substr(at, 4096)).ok());
  ASSERT_TRUE(w.End().ok());
  ASSERT_TRUE(w.Add("empty", "").ok());
  ASSERT_TRUE(w.Add("事件.json", "{}").ok());
  ASSERT_TRUE(w.Finish().ok());
  // size() counts buffered bytes as well, so after Finish it must equal everything the sink
  // received.
  EXPECT_EQ(w.size(), out.bytes.size());

  ZipReader r = ZipReader::Open(out.bytes).value();
  ASSERT_EQ(r.size(), 4u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a.txt", "hello"}, {"dir/big.bin", big}, {"empty", ""}, {"事件.json", "{}"}};
  for (std::size_t i = 0; i < want.size(); i++) {
    ZipEntryInfo info = r.Stat(i).value();
    EXPECT_EQ(info.name, want[i].first);
    // Method 8 is deflate; every member, the empty one included, is deflated.
    EXPECT_EQ(info.method, 8);
    EXPECT_EQ(info.mode, 0100644u);
    EXPECT_EQ(r.Read(i, 1 << 20).value(), want[i].second) << want[i].first;
  }
  EXPECT_EQ(pythonZipTest(out.bytes), 0);
}

TEST(ZipStream, MoreThan65535MembersGetTheZip64EndRecords) {
  Collected out;
  ZipStreamWriter w(out.sink());
  const int n = 70000;
  // 70000 members is more than the 65535 the classic end record can count, so the Zip64 end
  // records must be present for the reader to find them all.
  for (int i = 0; i < n; i++) ASSERT_TRUE(w.Add("m" + std::to_string(i), std::to_string(i)).ok());
  ASSERT_TRUE(w.Finish().ok());
  // Written in pieces of about 64 KiB, never the whole archive at once.
  EXPECT_GT(out.pieces, 10);

  ZipReader r = ZipReader::Open(out.bytes).value();
  ASSERT_EQ(r.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(r.Stat(n - 1).value().name, "m69999");
  EXPECT_EQ(r.Read(n - 1, 100).value(), "69999");
  EXPECT_EQ(pythonZipTest(out.bytes), 0);
}

TEST(ZipStream, MisuseAndSinkErrorsStick) {
  Collected out;
  ZipStreamWriter w(out.sink());
  // Write before any Begin is a misuse and becomes the writer's kept failure.
  EXPECT_EQ(w.Write("x").error().message(), "zip: no member is open");
  // The first failure is kept.
  EXPECT_EQ(w.Begin("a").error().message(), "zip: no member is open");

  int calls = 0;
  ZipStreamWriter broken([&](std::string_view) -> Status {
    calls++;
    return Error("write: broken pipe");
  });
  // Add succeeds because its bytes are still in the buffer and the sink has not been called yet.
  ASSERT_TRUE(broken.Add("a", "b").ok());  // still buffered
  EXPECT_EQ(broken.Finish().error().message(), "write: broken pipe");
  EXPECT_EQ(broken.Add("c", "d").error().message(), "write: broken pipe");
  // The sink ran once, at Finish's flush; the later Add returned the kept error without writing.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarvel::base
