// A C program compiled for wasm32-wasi with clang runs under the interpreter's WASI
// layer; the test checks what the host sees: its output, the sleep, the random bytes
// and the exit status.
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

class WasiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v clang >/dev/null 2>&1") != 0) return;
    char dir[] = "/tmp/wasi-prog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string out = dir_ + "/prog.wasm";
    std::string cmd = "clang --target=wasm32-wasi -O2 '" + std::string(TARVEL_SOURCE_DIR) +
                      "/tests/wasm/wasi_prog.c' -o '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    bytes_ = ss.str();
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (bytes_.empty()) GTEST_SKIP() << "clang is not installed: the wasm32-wasi program cannot be built";
  }

  struct Run {
    base::Status status;
    std::optional<int> exit_code;
    std::map<int, std::string> out;
    std::chrono::steady_clock::duration took;
  };
  Run Start(std::vector<std::pair<std::string, std::string>> env) {
    Run run;
    auto m = ModuleCache::Shared().Compile(bytes_);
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
  static inline std::string bytes_;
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

}  // namespace
}  // namespace tarvel::wasm
