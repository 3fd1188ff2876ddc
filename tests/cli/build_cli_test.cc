// pack of code plugins with a stub "go" first on PATH: the progress lines on standard
// error (--verbose, or a terminal) and the error for a toolchain too old for wasip1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class PackBuild : public ::testing::Test {
 protected:
  // A stub toolchain: script is the body of bin/go.
  void Toolchain(const std::string& script) {
    fs::create_directories(tmp_.path() / "bin");
    WriteFile(tmp_.path() / "bin/go", "#!/bin/sh\n" + script);
    fs::permissions(tmp_.path() / "bin/go", fs::perms::owner_all);
  }
  Env env() const {
    return {{"HOME", tmp_.path().string()}, {"PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin"}};
  }
  // A scaffolded plugin of the kind and a key to sign it with.
  std::string Plugin(const std::string& kind) {
    const std::string dir = (tmp_.path() / kind).string();
    EXPECT_EQ(RunTool({"create", dir, "--id", "demo.plugins." + kind, "--kind", kind}).status, 0);
    EXPECT_EQ(RunTool({"keygen", "--id", "dev-me"}, env()).status, 0);
    return dir;
  }
  std::vector<std::string> Pack(const std::string& dir, const std::string& name) const {
    return {"pack", dir, "--key-id", "dev-me", "--out", (tmp_.path() / name).string()};
  }
  TempDir tmp_;
};

// A toolchain that writes the same bytes for every target.
constexpr const char* kWritesBinary = "while [ \"$1\" != -o ]; do shift; done\nprintf 'binary' > \"$2\"\n";

TEST_F(PackBuild, VerboseNamesEachTargetOnStandardError) {
  Toolchain(kWritesBinary);
  const std::string dir = Plugin("process");
  Outcome quiet = RunTool(Pack(dir, "p.tvx"), env());
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_THAT(quiet.out, ::testing::StartsWith("packed " + (tmp_.path() / "p.tvx").string() + " ("));

  std::vector<std::string> args = Pack(dir, "p.tvx");
  args.push_back("--verbose");
  Outcome verbose = RunTool(args, env());
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.err, "building linux-amd64…\nbuilding linux-arm64…\nbuilding darwin-arm64…\n");
  EXPECT_EQ(verbose.out, quiet.out);

  // validate --report builds too and says so the same way.
  Outcome report = RunTool({"validate", "--report", "--verbose", dir}, env());
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.err, verbose.err);
  EXPECT_EQ(report.out.rfind("demo.plugins.process 0.1.0\n", 0), 0u) << report.out;
}

// Standard error on a terminal gets the lines without --verbose (script gives the tool a
// pseudo-terminal for both streams).
TEST_F(PackBuild, TerminalGetsTheProgressLines) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  Toolchain(kWritesBinary);
  const std::string dir = Plugin("datasource");
  std::string command = TARVEL_TOOL;
  for (const std::string& a : Pack(dir, "d.tvx")) command += " '" + a + "'";
  Outcome o = RunProgram({"/usr/bin/script", "-qec", command, "/dev/null"}, env());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("building linux-amd64…\r\nbuilding linux-arm64…\r\nbuilding darwin-arm64…\r\n"
                               "packed " + (tmp_.path() / "d.tvx").string() + " ("));
}

// Go before 1.21 has no wasip1: the error says what is needed and which Go was found, in
// place of the toolchain's "unsupported GOOS/GOARCH pair".
TEST_F(PackBuild, WasmWithAGoOlderThan121) {
  Toolchain(
      "if [ \"$1\" = version ]; then echo 'go version go1.19.8 linux/amd64'; exit 0; fi\n"
      "echo 'cmd/go: unsupported GOOS/GOARCH pair wasip1/wasm' >&2\nexit 2\n");
  const std::string dir = Plugin("wasm");
  Outcome o = RunTool(Pack(dir, "w.tvx"), env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: building the wasm module: building WebAssembly plugins needs Go 1.21 or later; found "
                   "go version go1.19.8 linux/amd64 (" + (tmp_.path() / "bin/go").string() + ")\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "w.tvx"));

  // A new enough toolchain that fails keeps its own output in the error.
  Toolchain(
      "if [ \"$1\" = version ]; then echo 'go version go1.22.0 linux/amd64'; exit 0; fi\n"
      "echo './main.go:3:2: undefined: x' >&2\nexit 1\n");
  Outcome compile = RunTool(Pack(dir, "w.tvx"), env());
  EXPECT_EQ(compile.status, 1);
  EXPECT_EQ(compile.err, "error: building the wasm module: exit status 1\n./main.go:3:2: undefined: x\n\n");
}

}  // namespace
}  // namespace tarvel::testing
