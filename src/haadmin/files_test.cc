/*
 * Tests of files.h: which paths count as YAML or JSON, the problems reported per path, how the key
 * file is made, kept and replaced, and that Do refuses without a setup directory.
 */
#include "haadmin/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::haadmin {
namespace {

// Problems are encoded as the pages get them, so a line of 0 is left out, as in {"message":"not
// valid JSON"}.
std::string problemsOf(std::string_view path, std::string_view text) {
  base::JsonWriter jw;
  toJson(Problems(path, text), jw);
  return *jw.Finish();
}

TEST(Files, PathKinds) {
  for (const char* p : {"configuration.yaml", "a/b.YML", "x.Yaml", ".yaml"}) EXPECT_TRUE(isYAML(p)) << p;
  for (const char* p : {"dir.yaml/file", "yaml", "a.yaml.bak", "a.txt", ""}) EXPECT_FALSE(isYAML(p)) << p;
  for (const char* p : {"a.json", "x/.storage.JSON"}) EXPECT_TRUE(isJSON(p)) << p;
  for (const char* p : {"json", "a.jso", "a.jsonl"}) EXPECT_FALSE(isJSON(p)) << p;
}

TEST(Files, ProblemsOfATextByItsPath) {
  struct Case {
    std::string path, text, problems;
  } cases[] = {
      {"c.yaml", "", "[]"},
      {"c.yaml", "a: 1\n---\nb: !include x.yaml\nc: !secret pw\n", "[]"},
      {"c.yaml", "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\n  g: h: i\n", R"([{"line":7,"message":"illegal map value"}])"},
      {"c.yaml", "a:\n  b: 1\n\tc: 2\n",
       R"([{"line":3,"message":"illegal tab when looking for indentation"},)"
       R"j({"line":3,"message":"a tab in the indentation (YAML wants spaces)"}])j"},
      // A tab after other characters is no indentation; blanks before a tab are.
      {"c.yml", "a: \"x\ty\"\nb:\n   \t- 1\n", R"([{"line":3,"message":"illegal block entry"},)"
                                              R"j({"line":3,"message":"a tab in the indentation (YAML wants spaces)"}])j"},
      {"c.yaml", "a: \"x\ty\"\n", "[]"},
      {"data.JSON", "{\"a\":", R"([{"message":"not valid JSON"}])"},
      {"data.json", "{\"a\":1} {}", R"([{"message":"not valid JSON"}])"},
      {"data.json", " {\"a\":1}\n", "[]"},
      {"notes.txt", "a:\n\t: [", "[]"},
      {"dir.yaml/file", "\t[", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(problemsOf(c.path, c.text), c.problems) << c.path << ": " << c.text;
}

TEST(Files, KeyIsMadeOnceAndShortKeysReplaced) {
  auto tmp = base::TempDir::Make("files-key-");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp->path();
  const std::string file = dir + "/files/key";

  std::string made = FilesKey(dir);
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  EXPECT_EQ(*base::ReadFile(file), made + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A second call reads the file back instead of making a new key.
  EXPECT_EQ(FilesKey(dir), made);

  // At least 32 bytes once trimmed is taken as it is; fewer is replaced.
  ASSERT_TRUE(base::WriteFileDurable(file, "  " + std::string(40, 'k') + "\n").ok());
  // The two leading spaces and the newline are trimmed, so 40 bytes remain and are used unchanged,
  // with no check that they are hex.
  EXPECT_EQ(FilesKey(dir), std::string(40, 'k'));
  ASSERT_TRUE(base::WriteFileDurable(file, std::string(31, 'k') + "\n").ok());
  std::string fresh = FilesKey(dir);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(*base::ReadFile(file), fresh + "\n");
}

// An empty setupDir fails before any request is built, so no service has to be running.
TEST(Files, NoSetupDirectoryMeansNoService) {
  FileService svc;
  base::Result<FileReply> got = svc.Do(base::Context::Background(), "", "GET", "/list", {{"dir", {"."}}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "files_unavailable");
}

}  // namespace
}  // namespace tarvel::haadmin
