// Compares the interpreter with wabt's wasm-interp on compute kernels written in C and
// compiled for wasm32-wasi (reactors exporting `run`). Not part of the test suite:
//   build/tests/wasm/wasm_bench [kernel...]
// prints, per kernel, the time of each and the ratio; both must return the same value.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/wasm/module.h"
#include "base/wasm/runtime.h"

using namespace tarvel::wasm;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kernels = {"hash", "sieve", "fib", "matmul"};
  if (argc > 1) kernels.assign(argv + 1, argv + argc);
  char dir[] = "/tmp/wasm-bench-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::printf("%-8s %12s %12s %8s\n", "kernel", "tarvel (s)", "wasm-interp", "ratio");
  int failures = 0;
  for (const std::string& k : kernels) {
    std::string wasm = std::string(dir) + "/" + k + ".wasm";
    std::string cmd = "clang --target=wasm32-wasi -O2 -mexec-model=reactor '" TARVEL_BENCH_DIR "/" + k +
                      ".c' -o '" + wasm + "'";
    if (std::system(cmd.c_str()) != 0) return 2;

    auto t0 = Clock::now();
    auto m = Compile(ReadFile(wasm));
    if (!m.ok()) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), m.error().message().c_str());
      return 1;
    }
    Store store(tarvel::base::Context::Background());
    auto inst = store.Instantiate(*m, Linker());
    if (!inst.ok()) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), inst.error().message().c_str());
      return 1;
    }
    if (Function* init = (*inst)->Func("_initialize")) (void)store.Invoke(init, {});
    auto r = store.Invoke((*inst)->Func("run"), {});
    double ours = Seconds(Clock::now() - t0);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), r.error().message().c_str());
      return 1;
    }
    uint32_t ours_value = (*r)[0].i32();

    t0 = Clock::now();
    std::string out;
    FILE* p = popen(("wasm-interp '" + wasm + "' --run-all-exports 2>&1").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    double theirs = Seconds(Clock::now() - t0);
    size_t at = out.find("run() => i32:");
    uint32_t theirs_value = at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(out.substr(at + 13)));
    if (theirs_value != ours_value) {
      std::fprintf(stderr, "%s: results differ: %u vs %u\n", k.c_str(), ours_value, theirs_value);
      ++failures;
    }
    std::printf("%-8s %12.3f %12.3f %7.1fx\n", k.c_str(), ours, theirs, theirs / ours);
  }
  std::filesystem::remove_all(dir);
  return failures ? 1 : 0;
}
