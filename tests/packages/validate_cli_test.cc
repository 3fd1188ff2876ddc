// `tarvel-plugin validate` on real directories: the summary, the problem list, the
// report as text and as JSON, symbolic links, and the throwaway key file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.h"

namespace tarvel::pkgtest {
namespace {

using ::testing::HasSubstr;

const std::string kTool = TARVEL_TOOL;

std::string permissionsManifest(const std::string& id = "demo.plugins.hello") {
  return ManifestJSON(id, R"({"kind": "declarative", "target": "LOCAL_PREFERRED"})",
                      R"(,
  "permissions": {"required": ["device.read", "device.control"], "optional": ["developer.inspect"]},
  "dataDisclosure": {"internet": "none", "categories": ["home_metadata", "household_state"]})");
}

void writePlugin(const TempDir& tmp, const std::string& manifest) {
  WriteFile(tmp / "p/manifest.json", manifest);
  WriteFile(tmp / "p/LICENSE.md", "MIT\n");
  WriteFile(tmp / "p/locales/en.json", "{\"hello\": \"Hello\"}");
  WriteFile(tmp / "p/README.md", "not packed\n");
}

// Runs the tool with TMPDIR in tmp/t, standard error kept apart in tmp/err.
Shell tool(const TempDir& tmp, const std::string& args, std::string* err = nullptr) {
  std::filesystem::create_directories(tmp / "t");
  Shell s = RunShell("(TMPDIR=" + (tmp / "t") + " " + kTool + " " + args + " 2>" + (tmp / "err") + ")");
  if (err != nullptr) *err = ReadFile(tmp / "err");
  return s;
}

TEST(ValidateCommand, Summary) {
  TempDir tmp;
  writePlugin(tmp, permissionsManifest());
  std::string err;
  Shell s = tool(tmp, "validate " + (tmp / "p"), &err);
  EXPECT_EQ(s.status, 0) << err;
  EXPECT_EQ(s.out,
            "ok: demo.plugins.hello 0.1.0 (declarative, LOCAL_PREFERRED)\n"
            "  requires device.read                  See your devices (low)\n"
            "  requires device.control               Control devices (high)\n"
            "  optional developer.inspect            Inspect Tarvel for development\n"
            "  ! developer.inspect is for official plugins only: installing a developer package that asks "
            "for it is refused.\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "t"));

  // --json alone changes nothing.
  EXPECT_EQ(tool(tmp, "validate --json " + (tmp / "p")).out, s.out);
}

TEST(ValidateCommand, NamespaceWarning) {
  TempDir tmp;
  const std::string line =
      "  ! com.tarvel is Tarvel's own namespace: your Tarvel will refuse this id unless Tarvel signs it. Use "
      "your own reverse-DNS id.\n";
  writePlugin(tmp, ManifestJSON("com.tarvel.demo.lights", R"({"kind": "declarative", "target": "LOCAL_PREFERRED"})",
                                "", "com.tarvel.demo"));
  Shell s = tool(tmp, "validate " + (tmp / "p"));
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "ok: com.tarvel.demo.lights 0.1.0 (declarative, LOCAL_PREFERRED)\n" + line);
  writePlugin(tmp, ManifestJSON("com.tarvelx.lights"));
  EXPECT_EQ(tool(tmp, "validate " + (tmp / "p")).out, "ok: com.tarvelx.lights 0.1.0 (declarative, LOCAL_PREFERRED)\n");
}

TEST(ValidateCommand, Errors) {
  TempDir tmp;
  std::string err;
  WriteFile(tmp / "e/manifest.json", "{}");
  Shell s = tool(tmp, "validate " + (tmp / "e"), &err);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_THAT(err, ::testing::StartsWith("error: invalid manifest: category \"\" is not a Store category; "));
  EXPECT_THAT(err, HasSubstr("; version: \"\" is not major.minor.patch\n"));

  s = tool(tmp, "validate", &err);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(err, "error: validate <dir> (tarvel-plugin validate --help)\n");

  s = tool(tmp, "validate " + (tmp / "missing"), &err);
  EXPECT_EQ(err, "error: manifest.json: open " + (tmp / "missing") + "/manifest.json: no such file or directory\n");

  WriteFile(tmp / "u/manifest.json", "{\"descripton\": {}}");
  s = tool(tmp, "validate " + (tmp / "u"), &err);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(err, "error: manifest.json: unknown field \"descripton\" (did you mean \"description\"?)\n");
}

TEST(ValidateCommand, SymbolicLinksAnywhere) {
  TempDir tmp;
  writePlugin(tmp, ManifestJSON());
  std::filesystem::create_directories(tmp / "p/node_modules/pkg");
  std::filesystem::create_symlink("/etc/passwd", tmp / "p/node_modules/pkg/link");
  std::string err;
  Shell s = tool(tmp, "validate " + (tmp / "p"), &err);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(err, "error: node_modules/pkg/link is a symbolic link: copy the file into the plugin instead\n");

  std::filesystem::create_directory_symlink(tmp / "p", tmp / "alias");
  std::filesystem::remove(tmp / "p/node_modules/pkg/link");
  s = tool(tmp, "validate " + (tmp / "alias"), &err);
  EXPECT_EQ(err, "error: . is a symbolic link: copy the file into the plugin instead\n");
}

TEST(ValidateCommand, Report) {
  TempDir tmp;
  writePlugin(tmp, permissionsManifest());
  std::string err;
  Shell s = tool(tmp, "validate --report " + (tmp / "p"), &err);
  EXPECT_EQ(s.status, 0) << err;
  EXPECT_THAT(s.out, ::testing::MatchesRegex(
                         "demo.plugins.hello 0.1.0\n"
                         "  ✓ manifest      manifest.json is valid \\(demo.plugins.hello, declarative runtime\\)\n"
                         "  ✓ api           Plugin API 0.1 is supported by this Tarvel \\(Plugin API 0.1\\)\n"
                         "  \\? permissions   needs a reviewer: device.control\n"
                         "  ✓ package       3 files, [0-9]+ bytes \\(limit 67108864\\)\n"
                         "  ✓ signature     signed by key validate-only \\(tier LOCAL_DEVELOPMENT\\)\n"
                         "  ! localization  give name and description in both English and Chinese\n"
                         "  ✓ license       LICENSE.md included\n"
                         "  ! tests         tests are not part of a package: run `tarvel-plugin test <dir>` "
                         "before packing\n"
                         "result: no check failed \\(warnings and reviews are listed above\\)\n"));
  // The throwaway key is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "t"));

  s = tool(tmp, "validate --report --json " + (tmp / "p"), &err);
  EXPECT_EQ(s.status, 0) << err;
  EXPECT_THAT(s.out, ::testing::StartsWith("{\n  \"id\": \"demo.plugins.hello\",\n  \"version\": \"0.1.0\",\n"
                                           "  \"ok\": true,\n  \"checks\": [\n    {\n      \"name\": \"manifest\",\n"));
  Shell jq = RunShell("echo '" + s.out + "' | jq -r '[.checks[].status] | join(\" \")'");
  EXPECT_EQ(jq.out, "passed passed review passed passed warning passed warning\n");
}

TEST(ValidateCommand, FailedReport) {
  TempDir tmp;
  writePlugin(tmp, ManifestJSON());
  WriteFile(tmp / "p/assets/id.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  std::string err;
  Shell s = tool(tmp, "validate --report --json " + (tmp / "p"), &err);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(err, "error: validation failed\n");
  EXPECT_THAT(s.out, HasSubstr("\"ok\": false"));
  EXPECT_THAT(s.out, HasSubstr("\"detail\": \"files that look like they contain a secret: assets/id.txt\""));
  s = tool(tmp, "validate --report " + (tmp / "p"), &err);
  EXPECT_THAT(s.out, HasSubstr("  ✗ package       files that look like they contain a secret: assets/id.txt\n"));
  EXPECT_THAT(s.out, ::testing::EndsWith("result: failed\n"));
}

}  // namespace
}  // namespace tarvel::pkgtest
