// The toolkit: which files of a directory reach the file map, validation with
// placeholders, and runtime builds with the real Go toolchain and with a stub on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "helpers.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::pkgtest {
namespace {

using ::testing::HasSubstr;

// Every file is written with the same "{}" bytes, so only the path decides whether it is kept.
TEST(LoadDir, TakesOnlyPackageFiles) {
  TempDir tmp;
  WriteFile(tmp / "p/manifest.json", ManifestJSON());
  for (const char* f : {"LICENSE.md", "NOTICE", "README.md", "main.go", "go.mod", "src/x.go", "ui/.hidden.json",
                        "ui/view.json", "assets/.cache/blob", "assets/img/logo.png", "tests/case.json",
                        "runtime/linux-amd64/plugin", "docs/guide.md", ".git/config"})
    WriteFile(tmp / ("p/" + std::string(f)), "{}");
  // Dot files and dot directories are dropped, and so are sources, go.mod, README.md, docs/ and
  // even runtime/, whose files come from BuildRuntime rather than from disk.
  auto loaded = pluginkit::LoadDir(tmp / "p");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : loaded->files) paths.push_back(path);
  // The kept paths come back in byte order.
  EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE.md", "NOTICE", "assets/img/logo.png", "manifest.json",
                                             "tests/case.json", "ui/view.json"}));
  // The manifest's bytes reach the map unchanged.
  EXPECT_EQ(loaded->files["manifest.json"], ManifestJSON());
}

TEST(Validate, PlaceholdersForEveryPlatform) {
  TempDir tmp;
  WriteFile(tmp / "p/manifest.json",
            ManifestJSON("demo.plugins.hello",
                         R"({"kind": "process", "target": "LOCAL_PREFERRED", "entry": "plugin",
                             "platforms": ["linux-arm64", "darwin-arm64"]})"));
  // The manifest declares two platforms, yet Validate passes with no runtime files on disk.
  pluginkit::Validated v = pluginkit::Validate(tmp / "p", false);
  EXPECT_TRUE(v.status.ok()) << v.status.error().message();
  auto loaded = pluginkit::LoadDir(tmp / "p");
  ASSERT_TRUE(loaded.ok());
  // The placeholders fill one runtime/<platform>/plugin entry for each declared platform.
  pluginkit::addRuntimePlaceholders(loaded->manifest, loaded->files);
  // The split literal keeps \x7f apart from the E. The result is 1 + 15 = 16 bytes, the same size
  // the darwin entry is checked for.
  EXPECT_EQ(loaded->files.at("runtime/linux-arm64/plugin"), "\x7f" "ELF placeholder");
  EXPECT_EQ(loaded->files.at("runtime/darwin-arm64/plugin").size(), 16u);

  // A wasm manifest with no plugin.wasm on disk validates as well.
  WriteFile(tmp / "w/manifest.json", ManifestJSON("demo.plugins.hello", kWasmRuntime));
  v = pluginkit::Validate(tmp / "w", false);
  EXPECT_TRUE(v.status.ok()) << v.status.error().message();
}

// Each build test gets its own TMPDIR, Go cache and home, and no network.
class Build : public ::testing::Test {
 protected:
  // Every variable any build test may change is saved here, including the PATH, RECORD, GOOS and
  // CGO_ENABLED that single tests set. nullopt records "was unset", so TearDown can unset it
  // again.
  void SetUp() override {
    for (const char* name : {"TMPDIR", "HOME", "GOCACHE", "GOPATH", "GOPROXY", "PATH", "RECORD", "GOOS", "CGO_ENABLED"})
      if (const char* v = std::getenv(name)) saved_[name] = v; else saved_[name] = std::nullopt;
    // The scratch TMPDIR is created up front because TearDown checks that it is empty.
    std::filesystem::create_directories(tmp_ / "t");
    ::setenv("TMPDIR", (tmp_ / "t").c_str(), 1);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    // Go's cache is content-addressed and safe to share between concurrent builds, so
    // the tests of one build tree share one.
    ::setenv("GOCACHE", TARVEL_GOCACHE, 1);
    ::setenv("GOPATH", (tmp_ / "gopath").c_str(), 1);
    ::setenv("GOPROXY", "off", 1);
  }
  void TearDown() override {
    // BuildRuntime must remove each tvx-build-* work directory it made under TMPDIR, on failure as
    // well as success.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "t")) << "a tvx-build-* was left";
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  // This writes a process-plugin manifest with the given platforms JSON array, a go.mod and
  // main.go, and returns the plugin directory.
  std::string plugin(const std::string& mainGo, const std::string& platforms) {
    WriteFile(tmp_ / "p/manifest.json",
              ManifestJSON("demo.plugins.hello", R"({"kind": "process", "target": "LOCAL_PREFERRED",
                 "entry": "plugin", "platforms": )" + platforms + "}"));
    WriteFile(tmp_ / "p/go.mod", "module example.com/hello\n\ngo 1.19\n");
    WriteFile(tmp_ / "p/main.go", mainGo);
    return tmp_ / "p";
  }
  // Declared before saved_, so tmp_ outlives nothing the fixture restores. It removes the whole
  // tree only after TearDown has checked it.
  TempDir tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Build, ProcessPluginForThreePlatforms) {
  std::string dir = plugin("package main\n\nfunc main() { println(\"hello\") }\n",
                           R"(["linux-amd64", "linux-arm64", "darwin-arm64"])");
  auto loaded = pluginkit::LoadDir(dir);
  ASSERT_TRUE(loaded.ok());
  // BuildRuntime adds one runtime/<platform>/plugin entry to the map for each platform in the
  // manifest.
  ASSERT_TRUE(pluginkit::BuildRuntime(dir, loaded->files, loaded->manifest).ok());
  const std::vector<std::pair<std::string, std::string>> want = {{"linux-amd64", "ELF 64-bit LSB executable, x86-64"},
                                                                 {"linux-arm64", "ELF 64-bit LSB executable, ARM aarch64"},
                                                                 {"darwin-arm64", "Mach-O 64-bit arm64 executable"}};
  for (const auto& [platform, kind] : want) {
    std::string path = tmp_ / ("out-" + platform);
    WriteFile(path, loaded->files.at("runtime/" + platform + "/plugin"));
    // The binaries are written out because file(1) inspects a path. The expected text identifies
    // the format and architecture of each target.
    EXPECT_THAT(RunShell("file -b " + path).out, HasSubstr(kind)) << platform;
  }
}

TEST_F(Build, CompileErrorCarriesTheCompilerOutput) {
  std::string dir = plugin("package main\n\nfunc main() { undefinedThing() }\n", R"(["linux-amd64", "darwin-arm64"])");
  auto loaded = pluginkit::LoadDir(dir);
  ASSERT_TRUE(loaded.ok());
  base::Status s = pluginkit::BuildRuntime(dir, loaded->files, loaded->manifest);
  ASSERT_FALSE(s.ok());
  // Go 1.19's own status for a failed compile is 2; the text carries whatever it was.
  EXPECT_THAT(s.error().message(), ::testing::MatchesRegex("building linux-amd64: exit status [12]\n(.|\n)*"));
  EXPECT_THAT(s.error().message(), HasSubstr("undefined: undefinedThing"));
  // A failed build leaves no partial runtime entry in the map.
  EXPECT_FALSE(loaded->files.contains("runtime/linux-amd64/plugin"));
}

// The go on PATH (1.21 or later) compiles for wasip1; an older one is named in the error.
TEST_F(Build, WasmWithTheRealToolchain) {
  WriteFile(tmp_ / "w/manifest.json", ManifestJSON("demo.plugins.hello", kWasmRuntime));
  WriteFile(tmp_ / "w/go.mod", "module example.com/w\n\ngo 1.21\n");
  WriteFile(tmp_ / "w/main.go", "package main\n\nfunc main() {}\n");
  auto loaded = pluginkit::LoadDir(tmp_ / "w");
  ASSERT_TRUE(loaded.ok());
  base::Status s = pluginkit::BuildRuntime(tmp_ / "w", loaded->files, loaded->manifest);
  // An older toolchain on PATH skips the test instead of failing it, based on the error text
  // BuildRuntime gives.
  if (!s.ok() && s.error().message().find("needs Go 1.21 or later") != std::string::npos)
    GTEST_SKIP() << s.error().message();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // These are the eight bytes that open every WebAssembly binary: the magic and version 1.
  EXPECT_EQ(loaded->files.at("runtime/plugin.wasm").substr(0, 8), std::string("\0asm\1\0\0\0", 8));
}

// A stub "go" records its arguments, directory and build settings and writes a module.
TEST_F(Build, WasmWithAStubToolchain) {
  // The stub writes each argument on its own line, then its working directory, then the sorted
  // GOOS, GOARCH, CGO_ENABLED and GOFLAGS it received. It then shifts up to -o, so $2 is the
  // output path, and writes a bare module header there.
  WriteFile(tmp_ / "bin/go", "#!/bin/sh\n"
                             "{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"pwd:$(pwd)\";"
                             " /usr/bin/env | /bin/grep -E '^(GOOS|GOARCH|CGO_ENABLED|GOFLAGS)=' | /usr/bin/sort; } > \"$RECORD\"\n"
                             "while [ \"$1\" != -o ]; do shift; done\n"
                             "printf '\\000asm\\001\\000\\000\\000' > \"$2\"\n");
  // owner_all sets the execute bit, so the shell can run the stub through PATH.
  std::filesystem::permissions(tmp_ / "bin/go", std::filesystem::perms::owner_all);
  ::setenv("PATH", (tmp_ / "bin").c_str(), 1);
  ::setenv("RECORD", (tmp_ / "record").c_str(), 1);
  ::setenv("GOOS", "windows", 1);
  ::setenv("CGO_ENABLED", "1", 1);
  WriteFile(tmp_ / "w/manifest.json", ManifestJSON("demo.plugins.hello", kWasmRuntime));
  auto loaded = pluginkit::LoadDir(tmp_ / "w");
  ASSERT_TRUE(loaded.ok());
  // GOOS=windows and CGO_ENABLED=1 were set just above. The record below shows BuildRuntime
  // overriding both for the wasm build.
  base::Status s = pluginkit::BuildRuntime(tmp_ / "w", loaded->files, loaded->manifest);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(loaded->files.at("runtime/plugin.wasm"), std::string("\0asm\1\0\0\0", 8));
  std::string record = ReadFile(tmp_ / "record");
  // "arg:-o\narg:" is 11 characters, so the offset lands on the first character of the output
  // path. The path is then cut at its newline.
  std::string out = record.substr(record.find("arg:-o\narg:") + 11);
  out = out.substr(0, out.find('\n'));
  // The module is built inside a tvx-build-* directory under the scratch TMPDIR, which TearDown
  // later expects to be gone.
  EXPECT_THAT(out, ::testing::MatchesRegex(".*/t/tvx-build-[^/]+/plugin.wasm"));
  // The exact record fixes the argument order, that go runs in the plugin directory, and that
  // GOFLAGS is absent without a go.mod.
  EXPECT_EQ(record, "arg:build\narg:-trimpath\narg:-buildvcs=false\narg:-ldflags=-s -w\narg:-o\narg:" + out +
                        "\narg:.\npwd:" + (tmp_ / "w") + "\nCGO_ENABLED=0\nGOARCH=wasm\nGOOS=wasip1\n");

  // With a go.mod the module flag joins the settings.
  WriteFile(tmp_ / "w/go.mod", "module x\n");
  // The stub's > truncates RECORD, so the record holds only this second run.
  ASSERT_TRUE(pluginkit::BuildRuntime(tmp_ / "w", loaded->files, loaded->manifest).ok());
  // Sorting puts GOFLAGS between GOARCH and GOOS, so the tail shows -mod=mod added once a go.mod
  // exists.
  EXPECT_THAT(ReadFile(tmp_ / "record"), ::testing::EndsWith("GOFLAGS=-mod=mod\nGOOS=wasip1\n"));
}

TEST_F(Build, MissingToolchainAndDeclarativePlugins) {
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  // main.go's content is irrelevant because the toolchain is never found.
  std::string dir = plugin("package main\n", R"(["linux-amd64"])");
  auto loaded = pluginkit::LoadDir(dir);
  ASSERT_TRUE(loaded.ok());
  base::Status s = pluginkit::BuildRuntime(dir, loaded->files, loaded->manifest);
  ASSERT_FALSE(s.ok());
  // The text follows Go's exec lookup error, wrapped with the platform name and ending in a
  // newline.
  EXPECT_EQ(s.error().message(), "building linux-amd64: exec: \"go\": executable file not found in $PATH\n");

  WriteFile(tmp_ / "d/manifest.json", ManifestJSON());
  auto decl = pluginkit::LoadDir(tmp_ / "d");
  ASSERT_TRUE(decl.ok());
  std::size_t before = decl->files.size();
  // Even with no go on PATH, a declarative plugin builds without error and gains no files.
  EXPECT_TRUE(pluginkit::BuildRuntime(tmp_ / "d", decl->files, decl->manifest).ok());
  EXPECT_EQ(decl->files.size(), before);
}

}  // namespace
}  // namespace tarvel::pkgtest
