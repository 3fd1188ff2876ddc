// The WebAssembly host on the real interpreter, with modules assembled by wat2wasm: the
// replies of "tarvel" call and take as the module reads them, and what Wait gives for
// each way an instance ends. The whole path through the hub's supervision is in
// tests/hubdev/wasm_test.cc.
#include "api/pluginapi/plugin_wasm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/pluginapi/plugin_wasm_fixture.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api {
namespace {

using testing::preludeModule;
using testing::wat2wasm;
using testing::watString;

// The plugin ID under which the package is installed, its session is found and its logs and
// metrics are read.
constexpr const char kID[] = "demo.plugins.wasm";

// A hub with one running wasm plugin whose own code the fake launcher stands in for;
// the tests launch modules for its session themselves.
class WasmHostTest : public plugins::testing::RuntimeTest {
 protected:
  void SetUp() override {
    // Skipping before RuntimeTest::SetUp leaves server_ empty, which is why TearDown checks it
    // before resetting Plugins.
    if (!testing::haveWat2wasm()) GTEST_SKIP() << "wabt's wat2wasm is not installed";
    RuntimeTest::SetUp();
    server_.emplace(Config{}, base::Logger(base::DiscardSink()));
    plugins::Hooks hooks;
    // The fake launcher's hook takes the place of launching the plugin's own entry, so no instance
    // runs until a test calls Launch.
    hooks.Launch = launcher_.Hook();
    server_->Plugins = open(std::move(hooks));
    // A wasm runtime whose entry is plugin.wasm, so the manifest is accepted as a wasm plugin.
    const std::string runtime = R"({"kind": "wasm", "target": "LOCAL_REQUIRED", "entry": "plugin.wasm"})";
    // The module bytes are built with an explicit length of 8 because the literal holds NUL
    // characters, and a std::string built from the pointer alone would stop at the first one.
    // storage.private is required so that storage.set and storage.get in the call test are
    // permitted.
    install(*server_->Plugins,
            plugins::testing::signedPackage(
                plugins::testing::manifestJSON(kID, runtime, R"("permissions": {"required": ["storage.private"]},)"),
                {{"runtime/plugin.wasm", std::string("\0asm\1\0\0\0", 8)}}));
    // Every Launch needs this session; without it there is nothing to run modules for.
    session_ = server_->Plugins->Session(kID);
    ASSERT_NE(session_, nullptr);
  }
  // The session is released before the manager it came from is reset.
  void TearDown() override {
    session_.reset();
    if (server_) server_->Plugins.reset();
  }

  base::Result<plugins::ProcessPtr> Launch(const std::string& module, plugins::Limits limits = {},
                                           const base::Context& ctx = base::Context::Background()) {
    // Each launch writes its own file, for example module-1.wasm and then module-2.wasm, so no
    // module overwrites an earlier one.
    const std::string path = tmp_->Join("module-" + std::to_string(++modules_) + ".wasm");
    EXPECT_TRUE(base::WriteFileAtomic(path, module).ok());
    return launchWasmPlugin(*server_, ctx, session_, path, limits);
  }
  // The run's end of a module that ends by itself.
  base::Status Run(const std::string& module) {
    auto proc = Launch(module);
    // A module refused at launch reports that error as its end, the same as an instance that
    // failed while running.
    if (!proc.ok()) return proc.error();
    // Wait blocks until the instance has ended.
    return (*proc)->Wait();
  }
  // The lines the instances wrote, in order.
  std::vector<std::string> Output() {
    std::vector<std::string> out;
    // Output written to standard error is also logged under the op "stdout" at level info, which
    // is why the call test expects "to stderr" among these lines.
    for (const plugins::LogEntry& e : server_->Plugins->Logs(kID))
      if (e.Op == "stdout") {
        EXPECT_EQ(e.Level, "info");
        out.push_back(e.Message);
      }
    return out;
  }

  plugins::testing::FakeLauncher launcher_;
  std::optional<Server> server_;
  plugins::SessionPtr session_;
  int modules_ = 0;
};

// The message goes in unescaped, so a caller passes any quotes already escaped. For example, ("x",
// "y", 400) gives {"error":{"code":"x","message":"y","status":400}}.
std::string errorReply(const std::string& code, const std::string& message, int status) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","status":)" + std::to_string(status) +
         "}}";
}

TEST_F(WasmHostTest, CallAndTakeAsTheModuleSeesThem) {
  // Each request at its own address; the module asks them in this order and prints each
  // reply on a line of its own.
  struct Ask {
    // request is the exact text placed in module memory, and reply is the line the module is
    // expected to print for it.
    std::string request, reply;
  } asks[] = {
      {R"({"op":"nope","args":{}})",
       errorReply("not_found", R"(operation \"nope\" does not exist in Plugin API 0.1)", 404)},
      {R"({"args":{}})", errorReply("bad_request", "body must be {op, args}", 400)},
      {R"({"op":"log.write","args":[1]})", errorReply("bad_request", "body must be {op, args}", 400)},
      {"not json", errorReply("bad_request", "body must be {op, args}", 400)},
      {R"({"op":"storage.set","args":{"key":"k","value":{"b":[1,2.50],"a":{"z":1,"y":2,"z":3}}}})",
       R"({"result":{"ok":true}})"},
      {R"({"op":"storage.get","args":{"key":"k"}})", R"({"result":{"value":{"a":{"y":2,"z":3},"b":[1,2.50]}}})"},
      {R"({"op":"storage.set","args":{"key":"","value":1},"correlation":"c7"})",
       errorReply("bad_request", "storage keys are 1–120 characters without control characters", 400)},
      {R"({"op":"log.write","args":{"message":"hello"}})", R"({"result":{"ok":true}})"},
      {R"({"op":"inbox.poll"})", R"({"result":{"messages":[]}})"},
  };
  std::string data, body;
  // Requests are laid out from 1024 with 8 spare bytes after each. The first,
  // {"op":"nope","args":{}}, is 23 bytes, so the next starts at 1055; that same 23-byte request at
  // 1024 is called again in the module body.
  int at = 1024;
  for (const Ask& a : asks) {
    data += "(data (i32.const " + std::to_string(at) + ") \"" + watString(a.request) + "\")\n";
    body += "(call $ask (i32.const " + std::to_string(at) + ") (i32.const " + std::to_string(a.request.size()) + "))\n";
    at += static_cast<int>(a.request.size()) + 8;
  }
  // The request segments must stay below the take buffer at 12288.
  ASSERT_LT(at, 8192);
  // Both out-of-range calls are expected to get this reply instead of ending the instance.
  const std::string outside = errorReply("bad_request", "the call is outside the module's memory", 400);
  // The buffer at 12288 is preset to AAAAAAAA so that a take which writes nothing leaves it
  // visible. The 2 bytes at 65534 end the first 64 KiB page, so no reply fits there. The fd_write
  // call uses the WASI iovec at address 0, holding pointer 4000 and length 10, and stores the
  // count written at 20.
  const std::string module = wat2wasm(preludeModule(data + R"(
  (data (i32.const 12288) "AAAAAAAA")
  (data (i32.const 65534) "BB")
  (data (i32.const 4000) "to stderr\n")
  (func (export "_start")
    )" + body + R"(
    ;; Past the end of memory, and an address whose range would wrap around.
    (call $ask (i32.const 65530) (i32.const 8))
    (call $ask (i32.const 0xfffffff0) (i32.const 32))
    ;; take before any call of this instance's writes nothing
    (call $take (i32.const 12288))
    (call $print (i32.const 12288) (i32.const 8))
    ;; a second call replaces the reply not taken; a second take writes nothing
    (drop (call $call (i32.const 1024) (i32.const 23)))
    (call $ask (i32.const 1024) (i32.const 23))
    (call $take (i32.const 12288))
    (call $print (i32.const 12288) (i32.const 8))
    ;; a reply that does not fit is not written, and is gone
    (drop (call $call (i32.const 1024) (i32.const 23)))
    (call $take (i32.const 65534))
    (call $take (i32.const 12288))
    (call $print (i32.const 65534) (i32.const 2))
    (call $print (i32.const 12288) (i32.const 8))
    ;; standard error goes to the same log
    (i32.store (i32.const 0) (i32.const 4000))
    (i32.store (i32.const 4) (i32.const 10))
    (drop (call $fd_write (i32.const 2) (i32.const 0) (i32.const 1) (i32.const 20))))
)"));
  // Bad requests, out-of-range calls and replies too large for their buffer are all answered or
  // dropped, so the run still ends cleanly.
  base::Status end = Run(module);
  EXPECT_TRUE(end.ok()) << end.error().message();

  std::vector<std::string> want;
  for (const Ask& a : asks) want.push_back(a.reply);
  // After the asks come: the two out-of-memory replies; the untouched buffer; the replaced reply,
  // which is the answer to the repeated first request; "BB" and AAAAAAAA, left as they were
  // because the reply did not fit and was lost; and the standard error line without its newline.
  std::vector<std::string> more = {outside, outside, "AAAAAAAA", asks[0].reply, "AAAAAAAA", "BB", "AAAAAAAA",
                                   "to stderr"};
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(Output(), want);

  // The calls went through the Plugin API's own dispatch: counted, and a failure logged
  // with the request's correlation, as a process plugin's would be.
  plugins::Manager& m = *server_->Plugins;
  // Two storage.set calls are counted, the stored one and the one with the empty key, because
  // failed calls are counted too.
  EXPECT_EQ(m.MetricsOf(kID).ByOp["storage.set"], 2);
  bool correlated = false;
  for (const plugins::LogEntry& e : m.Logs(kID))
    correlated = correlated || (e.Level == "warn" && e.Op == "storage.set" && e.Correlation == "c7");
  // This holds only if the refusal was logged as a warning carrying the request's correlation c7.
  EXPECT_TRUE(correlated);
}

TEST_F(WasmHostTest, AReplyOverFourMebibytesIsRefused) {
  // 100 messages of 45,000 bytes each: their poll would answer about 4.5 MB.
  for (int i = 0; i < 100; i++)
    session_->Push("m" + std::to_string(i), "event", base::Time(), base::Json(std::string(45000, 'x')));
  // max 100 asks for every queued message in one reply: 100 × 45,000 = 4,500,000 bytes, which is
  // above 4 MiB (4,194,304).
  const std::string poll = R"({"op":"inbox.poll","args":{"max":100}})";
  const std::string module = wat2wasm(preludeModule(R"(
  (data (i32.const 1024) ")" + watString(poll) + R"(")
  (func (export "_start") (call $ask (i32.const 1024) (i32.const )" + std::to_string(poll.size()) + R"()))
)"));
  // The refusal reaches the module as a reply it prints, so the instance still ends cleanly.
  ASSERT_TRUE(Run(module).ok());
  EXPECT_EQ(Output(), std::vector<std::string>{errorReply("failed", "the result is too large for a wasm plugin", 500)});
}

TEST_F(WasmHostTest, HowAnInstanceEnds) {
  struct Case {
    std::string name, body, end;  // end "" is a clean return
  } cases[] = {
      {"returns", R"((func (export "_start")))", ""},
      {"exit 0", R"((func (export "_start") (call $exit (i32.const 0))))", "the module exited"},
      {"exit 3", R"((func (export "_start") (call $exit (i32.const 3))))", "exit status 3"},
      {"no _start", R"((func (export "main")))", "the module has no _start function"},
      {"trap", R"((func (export "_start") unreachable))", "unreachable"},
      {"unbounded recursion", R"((func $down (call $down)) (func (export "_start") (call $down)))",
       "call stack exhausted"},
      {"data past memory", R"((data (i32.const 65530) "0123456789") (func (export "_start")))",
       "out of bounds memory access"},
      {"import from env", R"((module (import "env" "f" (func)) (func (export "_start"))))", "unknown import: env.f"},
      {"unknown tarvel function", R"((module (import "tarvel" "send" (func)) (func (export "_start"))))",
       "unknown import: tarvel.send"},
  };
  for (const Case& c : cases) {
    // A case that is a whole module is assembled as given, without the prelude, so that its
    // imports are the only ones.
    base::Status end = Run(wat2wasm(c.body.starts_with("(module") ? c.body : preludeModule(c.body)));
    // Even exit 0 is not a clean end; only returning from _start is.
    EXPECT_EQ(end.ok() ? "" : end.error().message(), c.end) << c.name;
  }

  // Bytes that are not a runnable module are refused by Launch itself, before any instance exists.
  struct Bad {
    std::string name, bytes, error;
  } bad[] = {
      {"not a module", std::string("\0asm\1\0\0\0garbage", 15),
       "not a WebAssembly module Core can run: section 103: unexpected end of section or function"},
      {"truncated", wat2wasm(preludeModule(R"((func (export "_start")))")).substr(0, 40),
       "not a WebAssembly module Core can run: "},
  };
  for (const Bad& b : bad) {
    auto proc = Launch(b.bytes);
    ASSERT_FALSE(proc.ok()) << b.name;
    EXPECT_TRUE(proc.error().message().starts_with(b.error)) << b.name << ": " << proc.error().message();
  }
  // A path with no file fails the launch; the message is not checked.
  auto missing = launchWasmPlugin(*server_, base::Context::Background(), session_, tmp_->Join("none.wasm"), {});
  ASSERT_FALSE(missing.ok());
}

TEST_F(WasmHostTest, KillStopsRunningAndSleepingCodeAtOnce) {
  // loop spins without ever calling the host, while idle waits inside a host call; Kill must stop
  // both.
  const std::string loop = wat2wasm(preludeModule(R"((func (export "_start") (loop $l (br $l))))"));
  const std::string idle = wat2wasm(preludeModule(R"((func (export "_start") (call $idle)))"));
  // The best of three, so that one slow wake-up of a loaded machine does not count.
  for (const std::string* module : {&loop, &idle}) {
    // Starting at the maximum means the first measured time becomes the best.
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; i++) {
      auto proc = Launch(*module);
      ASSERT_TRUE(proc.ok()) << proc.error().message();
      // The wait gives the instance time to be inside its loop or its idle call before the kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto killed = std::chrono::steady_clock::now();
      (*proc)->Kill();
      base::Status end = (*proc)->Wait();
      best = std::min(best, std::chrono::steady_clock::now() - killed);
      ASSERT_FALSE(end.ok());
      // A killed instance ends with "context canceled", the same end as a cancelled launch context
      // below.
      EXPECT_EQ(end.error().message(), "context canceled");
    }
    // The best of the three kill-to-end times must be under 100 ms.
    EXPECT_LT(best, std::chrono::milliseconds(100)) << (module == &loop ? "loop" : "sleep");
  }
  // The end of the launch context (the plugin stopped) ends the instance too.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto proc = Launch(loop, {}, ctx);
  ASSERT_TRUE(proc.ok());
  // Cancelling the context passed to Launch ends the instance without any call to Kill.
  cancel();
  EXPECT_EQ((*proc)->Wait().error().message(), "context canceled");
}

}  // namespace
}  // namespace tarvel::api
