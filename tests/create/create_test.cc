// `tarvel-plugin create` on real directories: what each kind writes, that its manifest
// passes the manifest rules, that the Go kinds vet, test and cross-build with the real
// toolchain offline, and that bad input writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/run_tool.h"
#include "plugins/manifest.h"
#include "plugins/validate.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// Lists the paths of regular files relative to dir, recursing into subdirectories. Directories
// themselves are not listed, so "ui" shows up only through "ui/main.json". A missing dir gives an
// empty set.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Runs go with a private home and module path and no network. The build cache lives in
// the build tree and is shared, so the standard library is compiled once per platform.
Outcome runGo(const fs::path& tmp, const fs::path& dir, const std::vector<std::string>& args,
              Env env = {}) {
  // HOME and GOPATH point into the test's temporary directory, so nothing from the real home is
  // read or written.
  env["HOME"] = (tmp / "home").string();
  env["GOCACHE"] = TARVEL_GO_CACHE;
  env["GOPATH"] = (tmp / "gopath").string();
  // With the proxy off, modules cannot be downloaded. The scaffold must build from the standard
  // library and its own tarvelsdk package alone, which matches the bare go.mod checked below.
  env["GOPROXY"] = "off";
  // Removed so that flags set in the caller's environment cannot change the build.
  env["GOFLAGS"] = std::nullopt;
  // Keeps go on the installed toolchain instead of switching to the version named in go.mod, which
  // would need a download.
  env["GOTOOLCHAIN"] = "local";
  // With cgo off, cross builds for other platforms need no C toolchain.
  env["CGO_ENABLED"] = "0";
  // The shell takes the directory as $0, changes into it, then execs go with the remaining
  // arguments. This gives go a working directory, which RunProgram has no parameter for.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(),
                                   TARVEL_GO};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env);
}

// go counts as missing when TARVEL_GO contains "NOTFOUND"; the CreateGo tests then skip.
bool haveGo() { return std::string(TARVEL_GO).find("NOTFOUND") == std::string::npos; }

// files is the exact set of regular files create must write for kind. runtime is the runtime kind
// expected in its manifest.
struct KindCase {
  std::string kind;
  std::set<std::string> files;
  std::string runtime;
};

const std::vector<KindCase>& kindCases() {
  // basic and ui write the same three files. The Go kinds add the module and SDK; wasm adds the
  // wasip1-only SDK file on top of those.
  static const std::vector<KindCase> cases = {
      {"basic", {"manifest.json", "ui/main.json", "tests/README.md"}, "declarative"},
      {"ui", {"manifest.json", "ui/main.json", "tests/README.md"}, "declarative"},
      {"automation",
       {"manifest.json", "ui/main.json", "automations/occupied-light.json", "tests/README.md"},
       "declarative"},
      {"process",
       {"manifest.json", "ui/main.json", "main.go", "main_test.go", "go.mod", "tarvelsdk/sdk.go",
        "tests/README.md"},
       "process"},
      {"wasm",
       {"manifest.json", "ui/main.json", "main.go", "main_test.go", "go.mod", "tarvelsdk/sdk.go",
        "tarvelsdk/sdk_wasip1.go", "tests/README.md"},
       "wasm"},
      {"datasource",
       {"manifest.json", "ui/main.json", "main.go", "main_test.go", "go.mod", "tarvelsdk/sdk.go",
        "tests/README.md"},
       "process"},
  };
  return cases;
}

TEST(Create, EveryKindWritesAPluginThatPassesTheManifestRules) {
  TempDir tmp;
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.kind);
    // Each kind goes into its own directory, p<kind>, with id demo.plugins.p<kind>. The publisher
    // is expected to be the id without its last label, "demo.plugins".
    const std::string dir = (tmp.path() / ("p" + c.kind)).string();
    const std::string id = "demo.plugins.p" + c.kind;
    Outcome o = RunTool({"create", dir, "--id", id, "--kind", c.kind});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "created " + id + " (" + c.kind + ") in " + dir +
                         "\nnext: tarvel-plugin validate " + dir + " && tarvel-plugin test " +
                         dir + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(filesUnder(dir), c.files);
    // Masking with perms::all compares only the nine permission bits: 0755 for the created
    // directory, 0644 for a file.
    EXPECT_EQ(fs::status(fs::path(dir) / "ui").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_EQ(fs::status(fs::path(dir) / "manifest.json").permissions() & fs::perms::all,
              fs::perms(0644));

    const std::string text = ReadFile(fs::path(dir) / "manifest.json");
    // Placeholders in the template must all have been replaced.
    EXPECT_EQ(text.find("PLUGIN_ID"), std::string::npos);
    EXPECT_EQ(text.find("PUBLISHER"), std::string::npos);
    auto m = plugins::DecodeManifest(text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    plugins::Manifest man = std::move(m).value();
    EXPECT_EQ(man.ID, id);
    EXPECT_EQ(man.Publisher, "demo.plugins");
    EXPECT_EQ(man.Runtime.Kind, c.runtime);
    auto problems = plugins::Validate(man);
    // gtest builds the streamed message only when the expectation fails, so problems is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(problems.has_value()) << problems->Error();

    // The tool's own check of what it wrote. Code kinds would be compiled by the report,
    // so only the declarative ones are packed here.
    Env env = {{"HOME", (tmp.path() / "home").string()}};
    // HOME points into the temporary directory so validate reads nothing from the user's home.
    Outcome v = RunTool({"validate", dir}, env);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_THAT(v.out, ::testing::StartsWith("ok: " + id + " 0.1.0 (" + c.runtime));
    // --report packs a throwaway package, which for the code kinds would compile them. So only
    // declarative kinds are checked with it here.
    if (c.runtime == "declarative") {
      Outcome r = RunTool({"validate", "--report", dir}, env);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, ::testing::HasSubstr("result: no check failed"));
    }
  }
}

TEST(Create, WasmManifestIsTheProcessOneTurnedToWasm) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  ASSERT_EQ(RunTool({"create", dir.string(), "--id", "demo.plugins.w", "--kind", "wasm"}).status, 0);
  auto m = plugins::DecodeManifest(ReadFile(dir / "manifest.json"));
  ASSERT_TRUE(m.ok());
  const plugins::Manifest& man = m.value();
  EXPECT_EQ(man.Runtime.Kind, "wasm");
  EXPECT_EQ(man.Runtime.Entry, "plugin.wasm");
  EXPECT_TRUE(man.Runtime.Background);
  EXPECT_EQ(man.Runtime.Target, "LOCAL_PREFERRED");
  // No platform list, while the process kinds are built below for three OS and architecture pairs.
  EXPECT_TRUE(man.Runtime.Platforms.empty());
  EXPECT_THAT(man.Description.In("en"), ::testing::StartsWith("A wasm plugin example (sandboxed)"));
  // The build constraint on the first line limits this SDK file to wasip1 builds.
  EXPECT_THAT(ReadFile(dir / "tarvelsdk/sdk_wasip1.go"), ::testing::StartsWith("//go:build wasip1\n"));
}

TEST(Create, DefaultKindIsBasicAndFlagsMayComeFirst) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "demo";
  // Flags come before the directory here, and with no --kind the result is basic's three files.
  Outcome o = RunTool({"create", "--id", "demo.plugins.demo", dir.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(filesUnder(dir), (std::set<std::string>{"manifest.json", "ui/main.json", "tests/README.md"}));
  EXPECT_THAT(ReadFile(dir / "manifest.json"),
              ::testing::HasSubstr("\"publisher\": \"demo.plugins\""));
}

TEST(Create, ModulePathFollowsTheName) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "air";
  ASSERT_EQ(RunTool({"create", dir.string(), "--id", "demo.plugins.air-now", "--kind", "datasource"}).status, 0);
  // The module path is example.com/tarvel-plugins/ plus the id's last label. With id
  // demo.plugins.air-now that gives .../air-now; the directory name "air" plays no part.
  EXPECT_EQ(ReadFile(dir / "go.mod"), "module example.com/tarvel-plugins/air-now\n\ngo 1.24\n");
  EXPECT_THAT(ReadFile(dir / "main.go"),
              ::testing::HasSubstr("\"example.com/tarvel-plugins/air-now/tarvelsdk\""));
}

// Each case gets a fresh temporary directory, and every failure must exit 1 with nothing on
// standard output. An id needs more than two labels and no capitals. An unknown kind gets its own
// message rather than the usage line.
TEST(Create, BadInputFailsBeforeWritingAnything) {
  const std::string usage =
      "error: create <dir> --id demo.plugins.thing [--kind basic|ui|automation|process|wasm|datasource]\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "DIR" stands for the target directory
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no directory", {"create", "--id", "demo.plugins.x"}, usage},
      {"no id", {"create", "DIR"}, usage},
      {"two labels", {"create", "DIR", "--id", "demo.plugins"}, usage},
      {"capitals", {"create", "DIR", "--id", "demo.plugins.MyPlugin"}, usage},
      {"unknown kind", {"create", "DIR", "--id", "demo.plugins.x", "--kind", "rust"},
       "error: unknown kind \"rust\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "p";
    std::vector<std::string> args = c.args;
    // Replaces the placeholder with this case's directory, which does not exist yet.
    for (auto& a : args)
      if (a == "DIR") a = dir.string();
    Outcome o = RunTool(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // The directory must still not exist, so not even an empty directory was created.
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(Create, ExistingPluginIsCheckedBeforeTheKind) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "p";
  fs::create_directories(dir);
  WriteFile(dir / "manifest.json", "{}");
  // The existing manifest.json is checked before the kind, so the unknown kind "rust" is never
  // reported. The manifest is left exactly as it was.
  Outcome o = RunTool({"create", dir.string(), "--id", "demo.plugins.x", "--kind", "rust"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: " + dir.string() + " already has a plugin\n");
  EXPECT_EQ(filesUnder(dir), std::set<std::string>{"manifest.json"});
  EXPECT_EQ(ReadFile(dir / "manifest.json"), "{}");

  // A directory with other files is fine; they stay.
  const fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  WriteFile(other / "notes.txt", "mine");
  // Files unrelated to a plugin do not block create, and create leaves them untouched.
  ASSERT_EQ(RunTool({"create", other.string(), "--id", "demo.plugins.x"}).status, 0);
  EXPECT_EQ(ReadFile(other / "notes.txt"), "mine");
}

// Files of the kind that are already there stop create before it writes anything; the
// first one in the kind's order is named. --force writes over them.
TEST(Create, RefusesToWriteOverTheDevelopersFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "p";
  fs::create_directories(dir / "ui");
  WriteFile(dir / "go.mod", "module mine\n");
  WriteFile(dir / "ui/main.json", "my view");
  const std::vector<std::string> args = {"create", dir.string(), "--id", "demo.plugins.p", "--kind", "process"};
  // Both go.mod and ui/main.json already exist, yet the message names only ui/main.json.
  Outcome o = RunTool(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: " + dir.string() +
                       " already has ui/main.json: choose an empty directory, or add --force to write over it\n");
  // Nothing was added: no manifest.json and no main.go appeared beside the developer's two files.
  EXPECT_EQ(filesUnder(dir), (std::set<std::string>{"go.mod", "ui/main.json"}));
  EXPECT_EQ(ReadFile(dir / "go.mod"), "module mine\n");
  EXPECT_EQ(ReadFile(dir / "ui/main.json"), "my view");

  // A file of another kind is no obstacle: main.go is not a basic plugin's.
  const fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  WriteFile(other / "main.go", "package main\n");
  // main.go is not among a basic plugin's files, so basic succeeds and leaves it as it was.
  Outcome basic = RunTool({"create", other.string(), "--id", "demo.plugins.other"});
  EXPECT_EQ(basic.status, 0) << basic.err;
  EXPECT_EQ(ReadFile(other / "main.go"), "package main\n");
  // The basic run above left a manifest.json in other. So the datasource run fails on the existing
  // plugin before its own main.go could be reported.
  Outcome go = RunTool({"create", other.string(), "--id", "demo.plugins.other", "--kind", "datasource"});
  EXPECT_EQ(go.status, 1);
  // The existing plugin is still the first thing checked.
  EXPECT_EQ(go.err, "error: " + other.string() + " already has a plugin\n");

  // --force writes every file of the kind, the manifest of a plugin already there included,
  // and prints what create always prints.
  for (const fs::path& d : {dir, other}) {
    SCOPED_TRACE(d.string());
    // dir holds the developer's go.mod and ui/main.json, and other holds the basic plugin's
    // manifest. --force passes both checks, replaces go.mod with the generated one, and rewrites
    // the manifest with id demo.plugins.p.
    std::vector<std::string> forced = {"create", d.string(), "--id", "demo.plugins.p", "--kind", "process", "--force"};
    Outcome f = RunTool(forced);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "created demo.plugins.p (process) in " + d.string() + "\nnext: tarvel-plugin validate " +
                         d.string() + " && tarvel-plugin test " + d.string() + "\n");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(ReadFile(d / "go.mod"), "module example.com/tarvel-plugins/p\n\ngo 1.24\n");
    EXPECT_THAT(ReadFile(d / "manifest.json"), ::testing::HasSubstr("\"id\": \"demo.plugins.p\""));
  }
}

// Runs go vet, go test -v and go fmt on each Go kind. go fmt prints the names of files it
// rewrites, so empty output means the scaffold is already formatted.
TEST(CreateGo, CodeKindsVetAndPassTheirOwnTests) {
  if (!haveGo()) GTEST_SKIP() << "go is not installed";
  TempDir tmp;
  for (std::string kind : {"process", "datasource", "wasm"}) {
    SCOPED_TRACE(kind);
    const fs::path dir = tmp.path() / kind;
    ASSERT_EQ(RunTool({"create", dir.string(), "--id", "demo.plugins.g" + kind, "--kind", kind}).status, 0);
    Outcome vet = runGo(tmp.path(), dir, {"vet", "./..."});
    EXPECT_EQ(vet.status, 0) << vet.err;
    Outcome test = runGo(tmp.path(), dir, {"test", "-v", "./..."});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    // The datasource template's test differs from the one shared by process and wasm; the -v
    // output names each passing test.
    const std::string want = kind == "datasource" ? "--- PASS: TestMockIsDeterministic"
                                                  : "--- PASS: TestSummary";
    EXPECT_THAT(test.out, ::testing::HasSubstr(want));
    Outcome fmt = runGo(tmp.path(), dir, {"fmt", "./..."});
    EXPECT_EQ(fmt.out, "") << "go fmt changed files";
  }
}

TEST(CreateGo, ProcessKindsBuildForThePackedPlatforms) {
  if (!haveGo()) GTEST_SKIP() << "go is not installed";
  TempDir tmp;
  for (std::string kind : {"process", "datasource"}) {
    const fs::path dir = tmp.path() / kind;
    ASSERT_EQ(RunTool({"create", dir.string(), "--id", "demo.plugins.b" + kind, "--kind", kind}).status, 0);
    // Each pair is passed as GOOS and GOARCH on top of runGo's environment. Each build writes its
    // own output file named <kind>-<os>-<arch> in the temporary directory.
    for (auto [os, arch] : {std::pair{"linux", "amd64"}, {"linux", "arm64"}, {"darwin", "arm64"}}) {
      SCOPED_TRACE(kind + " " + os + "/" + arch);
      const std::string out = (tmp.path() / (kind + "-" + os + "-" + arch)).string();
      Outcome b = runGo(tmp.path(), dir, {"build", "-o", out, "."}, {{"GOOS", os}, {"GOARCH", arch}});
      EXPECT_EQ(b.status, 0) << b.err;
      EXPECT_TRUE(fs::exists(out));
    }
  }
}

// The scaffolded wasm plugin packs as it is with the go on PATH (1.21 or later), which
// compiles it for wasip1; --verbose names the target on standard error.
TEST(CreateGo, WasmKindPacksWithTheToolchainOnPath) {
  if (!haveGo()) GTEST_SKIP() << "go is not installed";
  TempDir tmp;
  // PATH holds only the directory of TARVEL_GO plus the system directories, so the tool's pack
  // finds this go and no other.
  Env env = {{"HOME", (tmp.path() / "home").string()},
             {"PATH", fs::path(TARVEL_GO).parent_path().string() + ":/usr/bin:/bin"},
             {"GOCACHE", TARVEL_GO_CACHE},
             {"GOPATH", (tmp.path() / "gopath").string()},
             {"GOPROXY", "off"},
             {"GOFLAGS", std::nullopt},
             {"GOTOOLCHAIN", "local"}};
  // Asks go for its version: "go1.22.3" yields minor 22. If the text does not parse, or the minor
  // is below 21, the test skips.
  Outcome version = runGo(tmp.path(), tmp.path(), {"env", "GOVERSION"});
  int minor = 0;
  if (std::sscanf(version.out.c_str(), "go1.%d", &minor) != 1 || minor < 21)
    GTEST_SKIP() << "go on PATH is older than 1.21: " << version.out;

  // Runs the tool from the temporary directory with the environment above. "x" is created there,
  // and the package is written there as <id>-<version>.tvx.
  auto inTmp = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", tmp.path().string(), TARVEL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env);
  };
  ASSERT_EQ(inTmp({"create", "x", "--id", "com.example.x", "--kind", "wasm"}).status, 0);
  // keygen writes its key under the temporary HOME. pack, given no --key, uses the default
  // ~/.tarvel/dev-plugin.key and so finds that key.
  ASSERT_EQ(inTmp({"keygen", "--id", "dev-me"}).status, 0);
  Outcome pack = inTmp({"pack", "x", "--key-id", "dev-me", "--verbose"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // With --verbose the only line on standard error names the build target.
  EXPECT_EQ(pack.err, "building wasip1-wasm…\n");
  EXPECT_THAT(pack.out, ::testing::StartsWith("packed com.example.x-0.1.0.tvx ("));
  EXPECT_THAT(pack.out, ::testing::HasSubstr("  ✓ manifest      manifest.json is valid (com.example.x, wasm runtime)\n"));
  EXPECT_THAT(pack.out, ::testing::EndsWith("result: no check failed (warnings and reviews are listed above)\n"));

  // The module in the package is WebAssembly and imports the host's call function.
  Outcome module = RunProgram({"/usr/bin/python3", "-c",
                               "import sys,zipfile;b=zipfile.ZipFile(sys.argv[1]).read('runtime/plugin.wasm');"
                               "print(b[:4]==b'\\0asm', b'tarvel' in b)",
                               (tmp.path() / "com.example.x-0.1.0.tvx").string()});
  // python3 opens the .tvx as a zip archive, then checks the module's first four bytes against the
  // WebAssembly magic number and checks that the bytes "tarvel" occur in it.
  EXPECT_EQ(module.out, "True True\n") << module.err;
}

// The SDK's HTTP transport and message loop against a loopback Plugin API
// (testdata/sdk_http_test.go, run beside the SDK source in a module of its own).
TEST(CreateGo, SDKTransportAndRunLoop) {
  if (!haveGo()) GTEST_SKIP() << "go is not installed";
  TempDir tmp;
  const fs::path dir = tmp.path() / "sdk";
  fs::create_directories(dir);
  // The SDK sources and the loopback test are copied into a module of their own, so the test runs
  // beside the SDK without a scaffolded plugin.
  fs::copy_file(fs::path(TARVEL_SDK_DIR) / "sdk.go", dir / "sdk.go");
  fs::copy_file(fs::path(TARVEL_SDK_DIR) / "sdk_wasip1.go", dir / "sdk_wasip1.go");
  fs::copy_file(fs::path(TARVEL_CREATE_TESTDATA) / "sdk_http_test.go", dir / "sdk_http_test.go");
  WriteFile(dir / "go.mod", "module example.com/sdk\n\ngo 1.24\n");
  Outcome vet = runGo(tmp.path(), dir, {"vet", "./..."});
  EXPECT_EQ(vet.status, 0) << vet.err;
  // -count=1 bypasses go's cached test results, which the shared GOCACHE would otherwise reuse, so
  // the transport test really runs each time.
  Outcome test = runGo(tmp.path(), dir, {"test", "-count=1", "./..."});
  EXPECT_EQ(test.status, 0) << test.out << test.err;
}

}  // namespace
}  // namespace tarvel::testing
