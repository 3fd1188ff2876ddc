/*
 * Tests ModelFile and the line helpers in a temporary directory under umask 077. A Recorder sink
 * captures log messages, so each case checks exactly which messages were logged. The cases cover
 * modes despite the umask, a failed write that keeps the old file, a refused file kept once as a
 * damaged copy, the empty path, appended lines, and readLines skipping overlong lines.
 */
#include "intel/model_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::intel {
namespace {

// Records log lines.
class Recorder : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override { lines.push_back(r.message); }
  std::vector<std::string> lines;
};

mode_t modeOf(const std::string& path) { return base::Stat(path)->mode; }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const base::DirEntry& e : *base::ReadDir(dir)) out.push_back(e.name);
  return out;
}

class ModelFileTest : public ::testing::Test {
 protected:
  // Under umask 077 new files would be 0600 and directories 0700, so the mode checks prove the
  // writers set 0644 and 0755 themselves; TearDown restores the process umask.
  void SetUp() override { old_ = ::umask(077); }
  void TearDown() override { ::umask(old_); }

  base::TempDir tmp_ = *base::TempDir::Make("intel-files-");
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  base::Logger log_{rec_};
  mode_t old_ = 0;
};

TEST_F(ModelFileTest, DocumentsKeepTheirModesWhateverTheUmask) {
  std::string path = tmp_.Join("intel/deep/usage.json");
  ModelFile f(path, log_);
  f.Write("{\n \"a\": 1\n}");
  EXPECT_EQ(*base::ReadFile(path), "{\n \"a\": 1\n}");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(tmp_.Join("intel")), 0755u);
  EXPECT_EQ(modeOf(tmp_.Join("intel/deep")), 0755u);
  EXPECT_EQ(names(tmp_.Join("intel/deep")), std::vector<std::string>{"usage.json"});  // no temporary left
  EXPECT_TRUE(rec_->lines.empty());
}

TEST_F(ModelFileTest, AFailedWriteIsLoggedAndKeepsTheOldFile) {
  // A regular file stands where a directory is needed, so the write must fail, and its "x" must be
  // left untouched.
  ASSERT_TRUE(base::WriteFileDurable(tmp_.Join("blocker"), "x").ok());
  ModelFile f(tmp_.Join("blocker/usage.json"), log_);
  f.Write("{}");
  EXPECT_EQ(rec_->lines, std::vector<std::string>{"intelligence file not saved"});
  EXPECT_EQ(*base::ReadFile(tmp_.Join("blocker")), "x");
}

TEST_F(ModelFileTest, ARefusedFileIsSetAsideBeforeTheNextSave) {
  std::string path = tmp_.Join("usage.json");
  ASSERT_TRUE(base::WriteFileDurable(path, "not json").ok());
  ModelFile f(path, log_);
  EXPECT_EQ(*f.Read(), "not json");
  f.Refuse();
  f.Write("{}");
  // The second Write finds the refusal already cleared, so only one damaged copy exists and the
  // document is simply replaced.
  f.Write("{ }");  // set aside once only
  std::vector<std::string> got = names(tmp_.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "usage.json");
  EXPECT_TRUE(got[1].starts_with("usage.json.damaged-")) << got[1];
  EXPECT_EQ(*base::ReadFile(tmp_.Join(got[1])), "not json");
  EXPECT_EQ(*base::ReadFile(path), "{ }");
}

TEST_F(ModelFileTest, NoPathReadsAndWritesNothing) {
  ModelFile f;
  EXPECT_FALSE(f.Read());
  f.Write("{}");
  appendLine("", "{}", log_);
  EXPECT_TRUE(names(tmp_.path()).empty());
  EXPECT_TRUE(rec_->lines.empty());
}

TEST_F(ModelFileTest, AppendedLinesMakeAFileOfMode644) {
  std::string path = tmp_.Join("intel/episodes/2024-05-31.jsonl");
  appendLine(path, "{\"a\":1}", log_);
  appendLine(path, "{\"a\":2}", log_);
  EXPECT_EQ(*base::ReadFile(path), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(tmp_.Join("intel/episodes")), 0755u);

  // The parent here is a regular file, so the append fails and exactly one error is logged.
  appendLine(tmp_.Join("intel/episodes/2024-05-31.jsonl/x"), "{}", log_);
  EXPECT_EQ(rec_->lines, std::vector<std::string>{"intelligence line not saved"});
}

TEST_F(ModelFileTest, ReadLinesSkipsOnlyTheLinesThatAreTooLong) {
  std::string path = tmp_.Join("lines");
  // The 200000-byte line spans several 64 KiB reads, which exercises skipping across chunks; the
  // empty line and the unterminated "three" must both be delivered.
  std::string text = "one\n" + std::string(200000, 'x') + "\ntwo\n\nthree";
  ASSERT_TRUE(base::WriteFileDurable(path, text).ok());
  std::vector<std::string> got;
  readLines(path, 100000, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));
  got.clear();
  readLines(tmp_.Join("absent"), 10, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tarvel::intel
