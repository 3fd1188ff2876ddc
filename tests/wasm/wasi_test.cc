// C programs compiled for wasm32-wasi with clang run under the interpreter's WASI
// layer; the tests check what the host sees: the output, the sleep, the random bytes,
// the exit status, and the errno wasi-libc leaves for calls on the standard descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/wasm/module.h"
#include "base/wasm/runtime.h"
#include "base/wasm/wasi.h"

namespace tarvel::wasm {
namespace {

// The C compiler for wasm32-wasi: Debian's versioned clang-14, or a plain clang.
std::string WasiCompiler() {
  for (const char* cc : {"clang-14", "clang"})
    if (std::system(("command -v " + std::string(cc) + " >/dev/null 2>&1").c_str()) == 0) return cc;
  return "";
}

class WasiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string cc = WasiCompiler();
    if (cc.empty()) return;
    char dir[] = "/tmp/wasi-prog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* name : {"wasi_prog", "wasi_errno"}) {
      std::string out = dir_ + "/" + name + ".wasm";
      std::string cmd = cc + " --target=wasm32-wasi -O2 '" + std::string(TARVEL_SOURCE_DIR) + "/tests/wasm/" +
                        name + ".c' -o '" + out + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::ifstream f(out, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      programs_[name] = ss.str();
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (programs_.empty()) GTEST_SKIP() << "clang-14 is not installed: the wasm32-wasi programs cannot be built";
  }

  struct Run {
    base::Status status;
    std::optional<int> exit_code;
    std::map<int, std::string> out;
    std::chrono::steady_clock::duration took;
  };
  Run Start(std::vector<std::pair<std::string, std::string>> env, const std::string& program = "wasi_prog") {
    Run run;
    auto m = ModuleCache::Shared().Compile(programs_[program]);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) return run;
    Wasi wasi(WasiConfig{{"prog", "first"}, std::move(env), [&](int fd, std::string_view b) { run.out[fd] += b; }});
    Store store(base::Context::Background());
    Linker linker;
    wasi.AddTo(store, linker);
    auto inst = store.Instantiate(*m, linker);
    EXPECT_TRUE(inst.ok()) << inst.error().message();
    if (!inst.ok()) return run;
    auto start = std::chrono::steady_clock::now();
    run.status = wasi.RunStart(store, *inst);
    run.took = std::chrono::steady_clock::now() - start;
    run.exit_code = wasi.exit_code();
    return run;
  }

  static inline std::string dir_;
  static inline std::map<std::string, std::string> programs_;  // name -> module bytes
};

std::string Field(const std::string& out, const std::string& key) {
  size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST_F(WasiProgram, PrintsReadsEnvironmentSleepsAndExits) {
  Run run = Start({{"GREETING", "hello there"}, {"EXIT_STATUS", "7"}});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().code(), kExit);
  EXPECT_EQ(run.status.error().message(), "exit status 7");
  EXPECT_EQ(run.exit_code, 7);

  const std::string& out = run.out[1];
  EXPECT_EQ(out.substr(0, out.find('\n')), "greeting=hello there argc=2 argv1=first");
  EXPECT_EQ(run.out[2], "to stderr\n");
  long slept = std::atol(Field(out, "slept").c_str());
  EXPECT_GE(slept, 1000);
  EXPECT_LT(slept, 3000);
  EXPECT_GE(run.took, std::chrono::seconds(1));
  std::string random = Field(out, "random");
  EXPECT_EQ(random.size(), 32u);
  EXPECT_NE(random, std::string(32, '0'));
  long long wall = std::atoll(Field(out, "wall").c_str());
  EXPECT_LE(std::llabs(wall - static_cast<long long>(std::time(nullptr))), 5);
}

TEST_F(WasiProgram, ReturningZeroFromMainEndsWithoutExit) {
  Run run = Start({{"NO_SLEEP", "1"}});
  EXPECT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(Field(run.out[1], "greeting").substr(0, 6), "(none)");
  // Two runs see different random bytes.
  Run other = Start({{"NO_SLEEP", "1"}});
  EXPECT_NE(Field(run.out[1], "random"), Field(other.out[1], "random"));
}

// wasi-libc turns what the standard descriptors answer into the errno a C program
// expects of a terminal, and closing standard output works as close(2) does.
TEST_F(WasiProgram, StandardDescriptorsAnswerTheErrnoLibcExpects) {
  Run run = Start({}, "wasi_errno");
  EXPECT_TRUE(run.status.ok()) << run.status.error().message() << "\n" << run.out[2];
  EXPECT_EQ(run.out[2].find("FAIL"), std::string::npos) << run.out[2];
  EXPECT_NE(run.out[2].find("ok shutdown(STDOUT_FILENO)\nok shutdown(42)\n"), std::string::npos) << run.out[2];
  EXPECT_EQ(run.out[1], "");
}

}  // namespace
}  // namespace tarvel::wasm
