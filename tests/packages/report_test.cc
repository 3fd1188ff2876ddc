// ReportPackage on packages built in the test: the single-check report of bytes that do
// not open, the signature under the report's fixed switches, the secret scan, and the
// reminders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "helpers.h"
#include "plugins/package.h"
#include "plugins/report.h"

namespace tarvel::pkgtest {
namespace {

base::Ed25519KeyPair dev() { return *base::Ed25519FromSeed(std::string(32, '\x05')); }
plugins::KeyTable devKeys() { return {{"dev-1", base::Base64Encode(dev().public_key)}}; }

plugins::Report reportOf(plugins::FileMap files, const std::string& keyID = "dev-1",
                         const plugins::KeyTable& keys = devKeys(), const plugins::KeyTables& tables = plugins::BuiltinKeys()) {
  if (!files.contains("manifest.json")) files["manifest.json"] = ManifestJSON();
  auto bytes = plugins::Build(files, keyID, dev().private_key);
  EXPECT_TRUE(bytes.ok());
  return plugins::ReportPackage(*bytes, keys, tables);
}

std::string statusOf(const plugins::Report& r, const std::string& name) {
  for (const plugins::Check& c : r.Checks)
    if (c.Name == name) return c.Status + ": " + c.Detail;
  return "absent";
}

TEST(Report, BytesThatDoNotOpen) {
  plugins::Report r = plugins::ReportPackage("not a zip at all, not even close", {});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ID, "");
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_EQ(statusOf(r, "manifest"), "failed: bad_zip: not a Tarvel plugin package: zip: not a valid zip file");
  auto json = base::ToJson(r, base::kJsonTool);
  EXPECT_EQ(*json, "{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"name\": \"manifest\",\n      \"status\": "
                   "\"failed\",\n      \"detail\": \"bad_zip: not a Tarvel plugin package: zip: not a valid zip "
                   "file\"\n    }\n  ]\n}\n");
}

TEST(Report, Signature) {
  plugins::Report known = reportOf({});
  EXPECT_TRUE(known.OK);
  EXPECT_EQ(statusOf(known, "signature"), "passed: signed by key dev-1 (tier LOCAL_DEVELOPMENT)");
  EXPECT_EQ(known.Checks.size(), 8u);
  EXPECT_EQ(known.Checks.back().Name, "tests");

  plugins::Report unknown = reportOf({}, "dev-1", {});
  EXPECT_FALSE(unknown.OK);
  EXPECT_THAT(statusOf(unknown, "signature"), ::testing::StartsWith("failed: untrusted: signed with an unknown key (dev-1)"));

  plugins::KeyTables tables;
  tables.community["tarvel-community-2026"] = base::Base64Encode(dev().public_key);
  plugins::Report community = reportOf({}, "tarvel-community-2026", {}, tables);
  EXPECT_EQ(statusOf(community, "signature"), "failed: untrusted: community plugins are turned off on this Tarvel");
}

TEST(Report, SecretsAndUnneededFiles) {
  const std::string token = "ghp_" + std::string(36, 'A');
  struct Case {
    std::string name;
    plugins::FileMap files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"certificate", {{"assets/cert.pem", "-----BEGIN CERTIFICATE-----\n"}},
       "warning: files a plugin does not need: assets/cert.pem"},
      {"private key anywhere",
       {{"assets/notes.txt", "x -----BEGIN RSA PRIVATE KEY----- y"}, {"assets/cert.pem", "c"}},
       "failed: files that look like they contain a secret: assets/notes.txt"},
      {"aws key", {{"locales/en.json", "{\"k\": \"AKIAABCDEFGHIJKLMNOP\"}"}},
       "failed: files that look like they contain a secret: locales/en.json"},
      {"slack token", {{"tests/a.txt", "xoxb-1234567890-abc"}}, "failed: files that look like they contain a secret: tests/a.txt"},
      {"short slack text", {{"tests/a.txt", "xoxb-123"}}, "passed"},
      {"token in a Linux executable",
       {{"manifest.json", ManifestJSON("demo.plugins.hello", kProcessRuntime)},
        {"runtime/linux-amd64/plugin", "\x7f" "ELF" + token}},
       "passed"},
      {"token in a macOS executable",
       {{"manifest.json", ManifestJSON("demo.plugins.hello", kProcessRuntime)},
        {"runtime/linux-amd64/plugin", "\x7f" "ELF"}, {"runtime/mac/plugin", "\xcf\xfa\xed\xfe" + token}},
       "failed: files that look like they contain a secret: runtime/mac/plugin"},
  };
  for (const Case& c : cases) {
    plugins::Report r = reportOf(c.files);
    std::string got = statusOf(r, "package");
    if (c.want == "passed")
      EXPECT_THAT(got, ::testing::StartsWith("passed: ")) << c.name;
    else
      EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.OK, !c.want.starts_with("failed")) << c.name;
  }
  plugins::Report plain = reportOf({{"LICENSE", "MIT"}});
  EXPECT_THAT(statusOf(plain, "package"), ::testing::MatchesRegex("passed: 2 files, [0-9]+ bytes \\(limit 67108864\\)"));
}

TEST(Report, Reminders) {
  EXPECT_EQ(statusOf(reportOf({{"NOTICE", "n"}}), "license"),
            "warning: no LICENSE file at the package root (the Store will ask for one)");
  EXPECT_EQ(statusOf(reportOf({{"LICENSE.txt", "n"}}), "license"), "passed: LICENSE.txt included");
  std::string m = ManifestJSON();
  std::string zh = m;
  zh.replace(zh.find("{\"en\": \"Hello\"}"), 15, "{\"en\": \"Hello\", \"zh\": \"你好\"}");
  EXPECT_EQ(statusOf(reportOf({{"manifest.json", zh}}), "localization"),
            "warning: give name and description in both English and Chinese");
  zh.replace(zh.find("{\"en\": \"Says hello.\"}"), 21, "{\"en\": \"Says hello.\", \"zh\": \"问好。\"}");
  EXPECT_EQ(statusOf(reportOf({{"manifest.json", zh}}), "localization"), "passed: English and Chinese");
  EXPECT_EQ(statusOf(reportOf({}), "ui"), "absent");
}

}  // namespace
}  // namespace tarvel::pkgtest
