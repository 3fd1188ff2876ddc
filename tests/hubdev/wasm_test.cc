// WebAssembly plugins on hubdev: packages signed around modules assembled from the text
// format with wat2wasm, built from C with clang for wasm32-wasi, or from the Go scaffold
// of `tarvel-plugin create --kind wasm` with the go on PATH; installed through the
// developer routes and watched from outside: their replies and output in the plugin log,
// their environment, clocks and random bytes, their exit codes and limits as the
// supervisor records them, the one instance each runs, and the shared module cache.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/pluginapi/plugin_wasm_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"
#include "plugins/runtime_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;
using api::testing::preludeModule;
using api::testing::wat2wasm;
using api::testing::watString;
using std::chrono::steady_clock;

constexpr const char kCSource[] = TARVEL_HUBDEV_TESTDATA "/wasm_env.c";
constexpr const char kGoMain[] = TARVEL_HUBDEV_TESTDATA "/wasmplugin/main.go";

// A wasm runtime with the given limits member ("" for none).
std::string wasmRuntime(const std::string& limits = "") {
  return R"({"kind": "wasm", "target": "LOCAL_REQUIRED", "entry": "plugin.wasm")" +
         (limits.empty() ? std::string() : ", \"limits\": " + limits) + "}";
}

// One hubdev with the runtime fixture's developer key enrolled; packages are written to
// its own temporary directory.
class WasmHub {
 public:
  WasmHub() : tmp_(*base::TempDir::Make("hubdev-wasm-")), hub_({"--data", "DATA"}) {
    ready_ = hub_.Serving();
    if (!ready_) return;
    EXPECT_EQ(hub_.Post("/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" +
                                                      plugins::testing::devPublicKey() + R"("})"),
              "{\"enrolled\":\"dev-test\"}\n 200");
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return hub_; }
  const base::TempDir& tmp() const { return tmp_; }

  // Installs (approved and started) the module as plugin id; the reply and status.
  std::string Install(const std::string& id, const std::string& module, const std::string& limits = "") {
    const std::string file = tmp_.Join(id + ".tvx");
    const std::string manifest = plugins::testing::manifestJSON(
        id, wasmRuntime(limits), R"("permissions": {"required": ["storage.private"]},)");
    EXPECT_TRUE(
        base::WriteFileAtomic(file, plugins::testing::signedPackage(manifest, {{"runtime/plugin.wasm", module}})).ok());
    return hub_.InstallPackage(file);
  }
  // The messages of the plugin's log entries with that op, oldest first.
  std::vector<std::string> Messages(const std::string& id, const std::string& op) {
    std::vector<std::string> out;
    base::Json logs = hub_.Logs(id);
    for (std::size_t i = 0; i < logs.size(); i++)
      if (logs[i]["op"].string_value() == op) out.push_back(logs[i]["message"].string_value());
    return out;
  }
  bool Logged(const std::string& id, const std::string& op, const std::string& message) {
    return eventually([&] {
      std::vector<std::string> m = Messages(id, op);
      return std::find(m.begin(), m.end(), message) != m.end();
    });
  }
  // The module cache's "modules" or "decodes" (hubdev's wasm command).
  std::int64_t Cache(const char* member) {
    base::Result<base::Json> j = base::ParseJson(hub_.Command("wasm").substr(3));
    const base::Json* v = j.ok() ? j->Find(member) : nullptr;
    return v != nullptr ? v->Int64().value_or(-1) : -1;
  }
  // The threads of hubdev that run a WebAssembly instance.
  int RunThreads() {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(hub_.process().pid()) + "/task";
    auto tasks = base::ReadDir(dir);
    if (!tasks.ok()) return -1;
    for (const base::DirEntry& t : *tasks)
      if (base::ReadFile(dir + "/" + t.name + "/comm").value_or("") == "wasm-run\n") n++;
    return n;
  }

 private:
  base::TempDir tmp_;
  Hubdev hub_;
  bool ready_ = false;
};

#define REQUIRE_WASM_TOOLS()                                                              \
  if (!api::testing::haveWat2wasm()) GTEST_SKIP() << "wabt's wat2wasm is not installed"

TEST(HubdevWasm, CallsReachThePluginAPIAndRepliesTheLog) {
  REQUIRE_WASM_TOOLS();
  WasmHub h;
  ASSERT_TRUE(h.ready());
  // An unknown operation, then a request of exactly 262144 bytes (a log.write and its
  // padding) and one of a byte more; then it waits for its end.
  const std::string nope = R"({"op":"nope","args":{}})";
  const std::string big = R"({"op":"log.write","args":{"message":"a call of 262144 bytes"}})";
  const std::string module = wat2wasm(preludeModule(R"(
  (data (i32.const 1024) ")" + watString(nope) + R"(")
  (data (i32.const 16384) ")" + watString(big) + R"(")
  (func (export "_start")
    (call $ask (i32.const 1024) (i32.const )" + std::to_string(nope.size()) + R"())
    (memory.fill (i32.const )" + std::to_string(16384 + big.size()) + R"() (i32.const 32) (i32.const )" +
                                                    std::to_string(262145 - big.size()) + R"())
    (call $ask (i32.const 16384) (i32.const 262144))
    (call $ask (i32.const 16384) (i32.const 262145))
    (call $idle))
)",
                                                    5));
  const std::int64_t cached = h.Cache("modules"), decoded = h.Cache("decodes");
  const std::string id = "demo.plugins.calls";
  const std::string installed = h.Install(id, module);
  ASSERT_TRUE(installed.ends_with(" 200")) << installed;
  EXPECT_EQ(h.hub().Record(id)["state"].string_value(), "RUNNING");
  ASSERT_TRUE(h.Logged(id, "stdout", R"({"error":{"code":"not_found","message":"operation \"nope\" does not exist in Plugin API 0.1","status":404}})"));
  ASSERT_TRUE(h.Logged(id, "stdout", R"({"error":{"code":"bad_request","message":"a call is at most 256 KB","status":413}})"));
  EXPECT_EQ(h.Messages(id, "stdout"),
            (std::vector<std::string>{
                R"({"error":{"code":"not_found","message":"operation \"nope\" does not exist in Plugin API 0.1","status":404}})",
                R"({"result":{"ok":true}})",
                R"({"error":{"code":"bad_request","message":"a call is at most 256 KB","status":413}})"}));
  EXPECT_TRUE(h.Logged(id, "", "a call of 262144 bytes"));
  EXPECT_EQ(h.Cache("modules"), cached + 1);
  EXPECT_EQ(h.Cache("decodes"), decoded + 1);

  // A restart runs the module again without decoding it again.
  std::string restarted = h.hub().Post("/api/v1/store/installed/" + id + "/restart", "{}");
  EXPECT_TRUE(restarted.ends_with(" 200")) << restarted;
  ASSERT_TRUE(eventually([&] { return h.Messages(id, "stdout").size() == 6; })) << h.Messages(id, "stdout").size();
  EXPECT_EQ(h.Cache("modules"), cached + 1);
  EXPECT_EQ(h.Cache("decodes"), decoded + 1);
}

TEST(HubdevWasm, ACProgramSeesItsIdAndVersionRealClocksAndRandomBytes) {
  REQUIRE_WASM_TOOLS();
  if (std::system("command -v clang-14 >/dev/null 2>&1") != 0) GTEST_SKIP() << "clang-14 is not installed";
  WasmHub h;
  ASSERT_TRUE(h.ready());
  const std::string wasm = h.tmp().Join("env.wasm");
  const std::string cc = "clang-14 --target=wasm32-wasi -O2 " + shellQuote(kCSource) + " -o " + shellQuote(wasm) + " 2>&1";
  ASSERT_EQ(output(cc), "");
  const std::string module = base::ReadFile(wasm).value_or("");
  for (int code : {3, 0}) {
    const std::string id = "demo.plugins.c" + std::to_string(code);
    ASSERT_TRUE(h.Install(id, module).ends_with(" 200")) << id;
    // Each run ends with its exit, which the supervisor records as a crash.
    const std::string crash = code == 0 ? "process exited: the module exited" : "process exited: exit status 3";
    ASSERT_TRUE(h.Logged(id, "runtime", crash)) << id;
    std::vector<std::string> out = h.Messages(id, "stdout");
    ASSERT_GE(out.size(), 6u) << id;
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string>{"begin", "env TARVEL_PLUGIN_ID=" + id, "env TARVEL_PLUGIN_VERSION=1.0.0"}))
        << "exactly these two variables";
    long slept = -1;
    ASSERT_EQ(std::sscanf(out[3].c_str(), "nanosleep 0 slept %ld ms", &slept), 1) << out[3];
    EXPECT_GE(slept, 1000);
    EXPECT_LT(slept, 3000);
    EXPECT_EQ(out[4], "getentropy ok");
    EXPECT_EQ(out[5], "exit " + std::to_string(code));
    // Stopped here: the restarts would only repeat this.
    EXPECT_TRUE(h.hub().Post("/api/v1/store/installed/" + id + "/stop", "{}").ends_with(" 200"));
  }
}

TEST(HubdevWasm, AnEndlessLoopRunsOnceAndStopsAtOnce) {
  REQUIRE_WASM_TOOLS();
  WasmHub h;
  ASSERT_TRUE(h.ready());
  const std::string id = "demo.plugins.loop";
  ASSERT_TRUE(h.Install(id, wat2wasm(preludeModule(R"((func (export "_start") (loop $l (br $l))))"))).ends_with(" 200"));
  EXPECT_TRUE(eventually([&] { return h.RunThreads() == 1; }));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(h.hub().Post("/api/v1/store/installed/" + id + "/restart", "{}").ends_with(" 200"));
    // The instance before the restart is gone; the new one's thread may still be starting.
    EXPECT_LE(h.RunThreads(), 1) << "the instance before the restart is gone";
    EXPECT_TRUE(eventually([&] { return h.RunThreads() == 1; }));
  }
  const auto start = steady_clock::now();
  EXPECT_TRUE(h.hub().Post("/api/v1/store/installed/" + id + "/stop", "{}").ends_with(" 200"));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2)) << "no grace period to wait out";
  EXPECT_TRUE(eventually([&] { return h.RunThreads() == 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(h.hub().Record(id)["state"].string_value(), "STOPPED");
  EXPECT_TRUE(h.Messages(id, "runtime").empty()) << "a stop is no crash";
}

TEST(HubdevWasm, LimitsAndModulesThatCannotRun) {
  REQUIRE_WASM_TOOLS();
  WasmHub h;
  ASSERT_TRUE(h.ready());
  // Instances that end at once: each end is a crash in the plugin's log.
  struct Crash {
    std::string id, module, limits, crash;
  } crashes[] = {
      {"demo.plugins.pages2049", wat2wasm(R"((module (memory 2049) (func (export "_start"))))"), "",
       "process exited: memory of 2049 pages exceeds the limit of 2048 pages"},
      {"demo.plugins.pages16385", wat2wasm(R"((module (memory 16385) (func (export "_start"))))"), R"({"memoryMB": 1024})",
       "process exited: memory of 16385 pages exceeds the limit of 16384 pages"},
      {"demo.plugins.env", wat2wasm(R"((module (import "env" "f" (func)) (func (export "_start"))))"), "",
       "process exited: unknown import: env.f"},
  };
  for (const Crash& c : crashes) {
    ASSERT_TRUE(h.Install(c.id, c.module, c.limits).ends_with(" 200")) << c.id;
    EXPECT_TRUE(h.Logged(c.id, "runtime", c.crash)) << c.id << ": " << ::testing::PrintToString(h.Messages(c.id, "runtime"));
    EXPECT_TRUE(h.hub().Post("/api/v1/store/installed/" + c.id + "/stop", "{}").ends_with(" 200"));
  }

  // Memory grows to the 2048 pages of 128 MB and no further.
  const std::string grow = "demo.plugins.grow";
  ASSERT_TRUE(h.Install(grow, wat2wasm(preludeModule(R"(
  (data (i32.const 1024) "grew to 2048 pages")
  (data (i32.const 1056) "-1 past 2048 pages")
  (func (export "_start")
    (if (i32.eq (memory.grow (i32.const 2047)) (i32.const 1))
      (then (call $print (i32.const 1024) (i32.const 18))))
    (if (i32.eq (memory.grow (i32.const 1)) (i32.const -1))
      (then (call $print (i32.const 1056) (i32.const 18))))
    (call $idle))
)"))).ends_with(" 200"));
  ASSERT_TRUE(h.Logged(grow, "stdout", "-1 past 2048 pages"));
  EXPECT_EQ(h.Messages(grow, "stdout"), (std::vector<std::string>{"grew to 2048 pages", "-1 past 2048 pages"}));

  // Bytes that are no module the interpreter can run: the start fails.
  const std::string bad = "demo.plugins.bad";
  const std::string installed = h.Install(bad, std::string("\0asm\1\0\0\0garbage", 15));
  EXPECT_NE(installed.find("not a WebAssembly module Core can run: section 103: unexpected end of section or function"),
            std::string::npos)
      << installed;
  base::Json rec = h.hub().Record(bad);
  EXPECT_EQ(rec["state"].string_value(), "FAILED");
  EXPECT_EQ(rec["lastError"].string_value(),
            "not a WebAssembly module Core can run: section 103: unexpected end of section or function");
}

TEST(HubdevWasm, AGoPluginFromTheScaffoldBecomesHealthy) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not on PATH";
  WasmHub h;
  ASSERT_TRUE(h.ready());
  const std::string tool = shellQuote(TARVEL_TOOL), dir = h.tmp().Join("goplugin"), key = h.tmp().Join("go.key");
  const std::string id = "demo.wasm.go";
  std::string created = output(tool + " create " + shellQuote(dir) + " --id " + id + " --kind wasm 2>&1");
  ASSERT_NE(created.find("created " + id + " (wasm)"), std::string::npos) << created;
  // The scaffold's own code reads rooms, which this hub does not serve yet; its SDK stays.
  std::string gomod = base::ReadFile(dir + "/go.mod").value_or("");
  const std::string module = gomod.substr(7, gomod.find('\n') - 7);
  std::string main = base::ReadFile(kGoMain).value_or("");
  main.replace(main.find("MODULE/"), 6, module);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/main.go", main).ok());
  std::filesystem::remove(dir + "/main_test.go");

  std::string keygen = output(tool + " keygen --out " + shellQuote(key) + " --id dev-go 2>&1");
  const std::string mark = "public key: ";
  ASSERT_NE(keygen.find(mark), std::string::npos) << keygen;
  const std::size_t at = keygen.find(mark) + mark.size();
  EXPECT_EQ(h.hub().Post("/api/v1/store/dev/keys",
                         R"({"keyId":"dev-go","publicKey":")" + keygen.substr(at, keygen.find('\n', at) - at) + R"("})"),
            "{\"enrolled\":\"dev-go\"}\n 200");
  const std::string tvx = h.tmp().Join("go.tvx");
  std::string packed = output(tool + " pack " + shellQuote(dir) + " --key " + shellQuote(key) +
                              " --key-id dev-go --out " + shellQuote(tvx) + " 2>&1");
  ASSERT_NE(packed.find("packed "), std::string::npos) << packed;

  std::string installed = h.hub().InstallPackage(tvx);
  ASSERT_TRUE(installed.ends_with(" 200")) << installed;
  EXPECT_TRUE(eventually([&] { return h.hub().Record(id)["health"].string_value() == "healthy"; },
                         std::chrono::seconds(60)))
      << h.hub().Record(id)["health"].string_value() << " " << ::testing::PrintToString(h.Messages(id, "runtime"))
      << ::testing::PrintToString(h.Messages(id, "stdout"));
  EXPECT_EQ(h.hub().Record(id)["state"].string_value(), "RUNNING");
  EXPECT_TRUE(h.Logged(id, "", "started on wasip1"));
  EXPECT_TRUE(h.Messages(id, "runtime").empty()) << "it keeps running";
}

}  // namespace
}  // namespace tarvel
