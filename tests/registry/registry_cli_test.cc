// keygen, pack, inspect and registry add run as the built tool on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../cli/run_tool.h"
#include "base/encoding.h"
#include "base/files.h"
#include "plugins/index.h"
#include "plugins/source.h"
#include "pluginkit/keys.h"

namespace tarvel {
namespace {

using testing::RunTool;
using testing::TempDir;

std::string manifest(const std::string& version) {
  return R"({"manifestVersion":1,"id":"demo.plugins.hello","name":{"en":"Hello"},)"
         R"("description":{"en":"Says hello. Then rests."},"version":")" + version +
         R"(","publisher":"demo.plugins","category":"utilities","tarvel":{"pluginApi":"0.1"},)"
         R"("runtime":{"kind":"declarative","target":"LOCAL_PREFERRED"},"extensions":["ui"],)"
         R"("permissions":{"required":[]},"dataDisclosure":{"internet":"none"}})";
}

// Keeps only the permission, setuid, setgid and sticky bits; the stat result is unchecked, so a
// missing path reads as mode 0 because st starts zeroed.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RegistryCli, KeygenPackInspectAndRegistryOrder) {
  TempDir t;
  const auto home = t.path();
  testing::Env env = {{"HOME", home.string()}, {"USER", "Me"}};
  auto key = home / "keys" / "dev.key";
  auto gen = RunTool({"keygen", "--out", key.string()}, env);
  ASSERT_EQ(gen.status, 0) << gen.err;
  // 44 characters is the Base64 form of 32 bytes: 11 groups of 3 bytes give 44 characters, with
  // one '=' of padding.
  EXPECT_EQ(testing::ReadFile(key).size(), 44u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(home / "keys"), 0700u);
  // rfind(x, 0) == 0 is a prefix test, because the public key that follows differs on every run.
  EXPECT_EQ(gen.out.rfind("key dev-me written to " + key.string() + " (keep it private)\npublic key: ", 0), 0u);
  // 12 is the length of "public key: ", and pop_back drops the newline that ends the output,
  // leaving the bare Base64 key for --dev-key.
  std::string pub = gen.out.substr(gen.out.find("public key: ") + 12);
  pub.pop_back();
  std::string first = testing::ReadFile(key);
  auto again = RunTool({"keygen", "--out", key.string()}, env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: " + key.string() + " exists: not overwriting a key\n");
  EXPECT_EQ(testing::ReadFile(key), first);

  auto reg = home / "reg";
  for (std::string v : {"1.2.0-beta", "1.10.0", "1.2.0"}) {
    std::filesystem::create_directories(home / v);
    testing::WriteFile(home / v / "manifest.json", manifest(v));
    auto out = (home / (v + ".tvx")).string();
    auto packed = RunTool({"pack", (home / v).string(), "--key", key.string(), "--key-id", "dev-me", "--out", out}, env);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out.rfind("packed " + out + " (", 0), 0u);
    auto added = RunTool({"registry", "add", reg.string(), out}, env);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "added demo.plugins.hello " + v + " to " + reg.string() + "\n");
  }
  auto tvx = (home / "1.2.0.tvx").string();
  auto plain = RunTool({"inspect", tvx}, env);
  // Without --dev-key the same package is reported as not verified and untrusted.
  EXPECT_NE(plain.out.find("  signature     NOT verified: untrusted: "), std::string::npos) << plain.out;
  auto trusted = RunTool({"inspect", tvx, "--dev-key", "dev-me=" + pub}, env);
  EXPECT_NE(trusted.out.find("  signature     valid (key dev-me, tier LOCAL_DEVELOPMENT)\n"), std::string::npos)
      << trusted.out;

  std::string index = testing::ReadFile(reg / "index.json");
  EXPECT_EQ(index.rfind("{\n \"format\": 1,\n \"name\": \"Tarvel local registry\"", 0), 0u);
  EXPECT_NE(index.back(), '\n');
  // Python's json module reads the index on its own; d['categories'] printing None means the key
  // is present and null, since a missing key would raise.
  auto py = testing::RunProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys;d=json.load(open(sys.argv[1]));l=d['listings'][0];"
       "print(' '.join(r['version']+':'+r['channel'] for r in l['releases']), d['categories'])",
       (reg / "index.json").string()});
  // Versions run 1.10.0, then 1.2.0, then 1.2.0-beta, and the prerelease is given the preview
  // channel.
  EXPECT_EQ(py.out, "1.10.0:stable 1.2.0:stable 1.2.0-beta:preview None\n") << py.err;
  // Packages are filed as packages/<id>/<id>-<version>.tvx.
  EXPECT_TRUE(std::filesystem::exists(reg / "packages/demo.plugins.hello/demo.plugins.hello-1.2.0.tvx"));

  // An index that cannot be decoded is refused and left as it was; no package is filed.
  testing::WriteFile(reg / "index.json", "{not json");
  std::filesystem::remove(reg / "packages/demo.plugins.hello/demo.plugins.hello-1.2.0.tvx");
  auto broken = RunTool({"registry", "add", reg.string(), tvx}, env);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: index.json: invalid character", 0), 0u) << broken.err;
  EXPECT_EQ(testing::ReadFile(reg / "index.json"), "{not json");
  EXPECT_FALSE(std::filesystem::exists(reg / "packages/demo.plugins.hello/demo.plugins.hello-1.2.0.tvx"));
}

// A new index names the package's own publisher, not verified; an index that has
// publishers keeps them; the rest of the index and the command's output are as before.
TEST(RegistryCli, NewIndexNamesThePackagesPublisher) {
  TempDir t;
  const auto home = t.path();
  testing::Env env = {{"HOME", home.string()}};
  auto key = (home / "dev.key").string();
  ASSERT_EQ(RunTool({"keygen", "--out", key}, env).status, 0);
  std::filesystem::create_directories(home / "p");
  testing::WriteFile(home / "p" / "manifest.json", manifest("1.0.0"));
  auto tvx = (home / "p.tvx").string();
  ASSERT_EQ(RunTool({"pack", (home / "p").string(), "--key", key, "--key-id", "dev-me", "--out", tvx}, env).status, 0);

  auto reg = home / "reg";
  auto added = RunTool({"registry", "add", reg.string(), tvx}, env);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added demo.plugins.hello 1.0.0 to " + reg.string() + "\n");
  EXPECT_EQ(added.err, "");
  std::string index = testing::ReadFile(reg / "index.json");
  // The publisher entry uses the package's publisher id as its id and as both its en and zh names,
  // with verified false, and sits directly before the listings.
  const std::string publishers =
      "\n \"publishers\": [\n  {\n   \"id\": \"demo.plugins\",\n   \"name\": {\n    \"en\": \"demo.plugins\",\n"
      "    \"zh\": \"demo.plugins\"\n   },\n   \"verified\": false\n  }\n ],\n \"listings\": [\n";
  EXPECT_NE(index.find(publishers), std::string::npos) << index;
  // No other default publisher is added to a new index.
  EXPECT_EQ(index.find("com.tarvel"), std::string::npos) << index;
  EXPECT_EQ(index.rfind("{\n \"format\": 1,\n \"name\": \"Tarvel local registry\",\n \"updatedAt\": ", 0), 0u) << index;

  // Publishers already listed stay as they are.
  const std::string kept = R"({"format":1,"name":"Mine","publishers":[{"id":"com.tarvel","name":{"en":"Tarvel"},"verified":true}]})";
  testing::WriteFile(reg / "index.json", kept);
  ASSERT_EQ(RunTool({"registry", "add", reg.string(), tvx}, env).status, 0);
  auto py = testing::RunProgram({"/usr/bin/python3", "-c",
                                 "import json,sys;d=json.load(open(sys.argv[1]));print(d['name'], d['publishers'])",
                                 (reg / "index.json").string()});
  EXPECT_EQ(py.out, "Mine [{'id': 'com.tarvel', 'name': {'en': 'Tarvel'}, 'verified': True}]\n") << py.err;
}

// Key files must decode to exactly 32 bytes. Surrounding spaces and a newline are accepted, and 64
// bytes, text that is not Base64, and an empty file all fail with the same message.
TEST(RegistryCli, KeyFilesOfTheWrongSizeOrEncoding) {
  TempDir t;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {base::Base64Encode(std::string(32, 'k')), true},
      {"  " + base::Base64Encode(std::string(32, 'k')) + "\n", true},
      {base::Base64Encode(std::string(64, 'k')), false},
      {"not base64 at all!", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto p = t.path() / "k";
    testing::WriteFile(p, c.text);
    auto key = pluginkit::LoadKey(p.string(), "dev-x");
    EXPECT_EQ(key.ok(), c.ok) << c.text;
    if (!key.ok()) {
      EXPECT_EQ(key.error().message(), "not a Tarvel plugin signing key");
    }
  }
}

// safeRel accepts only plain relative paths. Parent segments, leading slashes, backslashes, empty
// segments and "." segments are each refused.
TEST(RegistrySources, SafeRelAndPlainHttp) {
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"../x.tvx", false}, {"/abs.tvx", false}, {"a\\b.tvx", false}, {"p/../x.tvx", false},
           {"p//x.tvx", false}, {"p/./x", false}, {"p/x.tvx", true}})
    EXPECT_EQ(plugins::safeRel(name), ok) << name;
  for (auto [base, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://reg.example.net", true},
           {"http://127.0.0.1:8080", true},
           {"http://127.0.0.1.example.net/", false},
           {"http://127.0.0.1@example.net/", false},
           {"http://localhost:8080", false},
           {"http://example.net", false}}) {
    EXPECT_EQ(plugins::registryAddressAllowed(base), ok) << base;
    if (!ok) {
      // An HTTPSource built on a refused address fails Index with the same message.
      plugins::HTTPSource src(base);
      auto idx = src.Index(base::Context::Background());
      ASSERT_FALSE(idx.ok());
      EXPECT_EQ(idx.error().message(), "registries are reached over https");
    }
  }
}

}  // namespace
}  // namespace tarvel
