// The build step that stamps the version text into the tool: git describe of the
// checkout, "dev" outside one, an explicit text when given, and no rewrite (so no
// rebuild) while the text stays the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the stamping script; git looks for a checkout no higher than the source's parent.
Outcome stamp(const fs::path& source, const fs::path& header, const std::string& version = "") {
  return RunProgram({TARVEL_CMAKE, "-DSOURCE_DIR=" + source.string(),
                     "-DOUTPUT=" + header.string(), "-DVERSION=" + version, "-P",
                     TARVEL_VERSION_SCRIPT},
                    {{"GIT_CEILING_DIRECTORIES", source.parent_path().string()}});
}

std::string header(const std::string& text) {
  return "// Generated at build time; do not edit.\n#pragma once\n#define TARVEL_VERSION_TEXT \"" +
         text + "\"\n";
}

// Runs git in dir with a fixed identity; returns its standard output.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {TARVEL_GIT, "-C", dir.string(), "-c", "user.name=t",
                                   "-c", "user.email=t@example.com", "-c",
                                   "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o = RunProgram(argv, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

TEST(VersionStamp, IsDevOutsideACheckout) {
  TempDir dir;
  fs::create_directory(dir.path() / "src");
  Outcome o = stamp(dir.path() / "src", dir.path() / "v.h");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(dir.path() / "v.h"), header("dev"));
}

TEST(VersionStamp, IsTheTagTheCommitsSinceItAndTheHash) {
  TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::create_directory(repo);
  git(repo, {"init", "-q"});
  WriteFile(repo / "a", "1");
  git(repo, {"add", "a"});
  git(repo, {"commit", "-q", "-m", "one"});
  std::string first = git(repo, {"rev-parse", "--short", "HEAD"});
  first.pop_back();

  // Without a tag, the short hash alone.
  ASSERT_EQ(stamp(repo, dir.path() / "v.h").status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "v.h"), header(first));

  git(repo, {"tag", "app-v2.0.0"});
  WriteFile(repo / "a", "2");
  git(repo, {"commit", "-q", "-am", "two"});
  std::string second = git(repo, {"rev-parse", "--short", "HEAD"});
  second.pop_back();
  ASSERT_EQ(stamp(repo, dir.path() / "v.h").status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "v.h"), header("app-v2.0.0-1-g" + second));
}

TEST(VersionStamp, KeepsAnUnchangedHeaderAndEscapesAGivenText) {
  TempDir dir;
  fs::path h = dir.path() / "v.h";
  ASSERT_EQ(stamp(dir.path(), h, "1.2.3").status, 0);
  EXPECT_EQ(ReadFile(h), header("1.2.3"));
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(h, old);
  ASSERT_EQ(stamp(dir.path(), h, "1.2.3").status, 0);
  EXPECT_EQ(fs::last_write_time(h), old);

  ASSERT_EQ(stamp(dir.path(), h, R"(odd"name\x)").status, 0);
  EXPECT_EQ(ReadFile(h), header(R"(odd\"name\\x)"));
}

}  // namespace
}  // namespace tarvel::testing
