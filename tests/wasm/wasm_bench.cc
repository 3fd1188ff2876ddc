// Compares the interpreter with other engines on compute kernels written in C and
// compiled with clang-14 for wasm32-wasi (reactors exporting `run`). Not part of the test
// suite; run it pinned to one core:
//   taskset -c 2 build/tests/wasm/wasm_bench [--rounds N] [kernel...]
// Each round runs every kernel on every engine, one after the other, so that a loaded
// machine slows all of them alike; the table gives the median of the rounds (5 unless
// told) and the ratios of our time to wasm3's and to V8's baseline compiler.
//   tarvel       in process: compile, instantiate, run
//   wasm3        pywasm3 in a virtual environment the benchmark makes under build/
//                (in process in python: parse, load, run)
//   wasm-interp  wabt's interpreter, the whole process
//   liftoff      node --liftoff-only, in process: compile, instantiate, run
// An engine that is not there is left out of the table. All must return the same value.
// Then, when go is on PATH, the scaffolded Go wasm plugin (tarvel-plugin create --kind
// wasm, built for wasip1): its translation, and its start up to its first Plugin API call,
// on ours alone (the others have no host functions of the hub).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/wasm/module.h"
#include "base/wasm/runtime.h"
#include "base/wasm/wasi.h"

using namespace tarvel::wasm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kWasm3Script[] = R"(import sys, time, wasm3
data = open(sys.argv[1], 'rb').read()
t = time.perf_counter()
env = wasm3.Environment()
rt = env.new_runtime(1 << 20)
rt.load(env.parse_module(data))
try:
    rt.find_function('_initialize')()
except Exception:
    pass
v = rt.find_function('run')()
print('%.6f %u' % (time.perf_counter() - t, v & 0xffffffff))
)";

constexpr char kNodeScript[] = R"(const bytes = require('fs').readFileSync(process.argv[2]);
const t = process.hrtime.bigint();
const inst = new WebAssembly.Instance(new WebAssembly.Module(bytes), {});
if (inst.exports._initialize) inst.exports._initialize();
const v = inst.exports.run() >>> 0;
console.log((Number(process.hrtime.bigint() - t) / 1e9).toFixed(6) + ' ' + v);
)";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

struct Sample {
  bool ok = false;
  double seconds = 0;
  uint32_t value = 0;
};

Sample Ours(const std::string& wasm) {
  Sample s;
  auto t0 = Clock::now();
  auto m = Compile(ReadFile(wasm));
  if (!m.ok()) return std::fprintf(stderr, "%s: %s\n", wasm.c_str(), m.error().message().c_str()), s;
  Store store(tarvel::base::Context::Background());
  auto inst = store.Instantiate(*m, Linker());
  if (!inst.ok()) return std::fprintf(stderr, "%s: %s\n", wasm.c_str(), inst.error().message().c_str()), s;
  if (Function* init = (*inst)->Func("_initialize")) (void)store.Invoke(init, {});
  auto r = store.Invoke((*inst)->Func("run"), {});
  s.seconds = Seconds(Clock::now() - t0);
  if (!r.ok()) return std::fprintf(stderr, "%s: %s\n", wasm.c_str(), r.error().message().c_str()), s;
  s.value = (*r)[0].i32();
  s.ok = true;
  return s;
}

// "SECONDS VALUE" printed by a script.
Sample Timed(const std::string& cmd) {
  Sample s;
  double secs = 0;
  unsigned value = 0;
  if (std::sscanf(Output(cmd + " 2>/dev/null").c_str(), "%lf %u", &secs, &value) == 2) s = {true, secs, value};
  return s;
}

Sample WasmInterp(const std::string& wasm) {
  Sample s;
  auto t0 = Clock::now();
  std::string out = Output("wasm-interp '" + wasm + "' --run-all-exports 2>&1");
  s.seconds = Seconds(Clock::now() - t0);
  size_t at = out.find("run() => i32:");
  if (at == std::string::npos) return s;
  s.value = static_cast<uint32_t>(std::stoul(out.substr(at + 13)));
  s.ok = true;
  return s;
}

// The Go plugin from its bytes to its first call of tarvel.call; translate is the part
// that Compile took.
Sample GoStart(const std::string& bytes, double* translate) {
  Sample s;
  auto t0 = Clock::now();
  auto m = Compile(bytes);
  *translate = Seconds(Clock::now() - t0);
  if (!m.ok()) return std::fprintf(stderr, "go plugin: %s\n", m.error().message().c_str()), s;
  Store store(tarvel::base::Context::Background());
  Linker linker;
  Wasi wasi(WasiConfig{});
  wasi.AddTo(store, linker);
  bool called = false;
  const char kFirstCall[] = "first call";
  FuncType call_type{{ValType::kI32, ValType::kI32}, {ValType::kI32}}, take_type{{ValType::kI32}, {}};
  Extern call{ExternKind::kFunc}, take{ExternKind::kFunc};
  call.func = store.NewHostFunction(call_type, [&](HostCall&, const uint64_t*, uint64_t*) -> tarvel::base::Status {
    called = true;
    return tarvel::base::Error(kFirstCall);
  });
  take.func = store.NewHostFunction(take_type, [](HostCall&, const uint64_t*, uint64_t*) { return tarvel::base::Ok(); });
  linker.Define("tarvel", "call", call);
  linker.Define("tarvel", "take", take);
  auto inst = store.Instantiate(*m, linker);
  if (!inst.ok()) return std::fprintf(stderr, "go plugin: %s\n", inst.error().message().c_str()), s;
  tarvel::base::Status st = wasi.RunStart(store, *inst);
  s.seconds = Seconds(Clock::now() - t0);
  if (!called) return std::fprintf(stderr, "go plugin made no call: %s\n", st.ok() ? "returned" : st.error().message().c_str()), s;
  s.ok = true;
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kernels;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else kernels.push_back(a);
  }
  if (kernels.empty()) kernels = {"hash", "sieve", "fib", "matmul"};
  char dir[] = "/tmp/wasm-bench-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  const std::string tmp = dir;

  // wasm3 through its python binding, in a virtual environment kept under the build tree.
  const std::string venv = TARVEL_BENCH_VENV;
  const std::string python = venv + "/bin/python";
  if (std::system(("'" + python + "' -c 'import wasm3' 2>/dev/null").c_str()) != 0)
    (void)std::system(("python3 -m venv '" + venv + "' >/dev/null 2>&1 && '" + venv +
                       "/bin/pip' install -q pywasm3 >/dev/null 2>&1").c_str());
  bool have_wasm3 = std::system(("'" + python + "' -c 'import wasm3' 2>/dev/null").c_str()) == 0;
  bool have_interp = std::system("command -v wasm-interp >/dev/null") == 0;
  bool have_node = std::system("command -v node >/dev/null") == 0;
  if (!have_wasm3) std::fprintf(stderr, "pywasm3 could not be installed: wasm3 is left out\n");
  std::ofstream(tmp + "/run_wasm3.py") << kWasm3Script;
  std::ofstream(tmp + "/liftoff.js") << kNodeScript;

  for (const std::string& k : kernels) {
    std::string cmd = "clang-14 --target=wasm32-wasi -O2 -mexec-model=reactor '" TARVEL_BENCH_DIR "/" + k +
                      ".c' -o '" + tmp + "/" + k + ".wasm'";
    if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "clang-14 could not build %s.c\n", k.c_str()), 2;
  }

  enum { kOurs, kWasm3, kInterp, kLiftoff, kEngines };
  std::map<std::string, std::vector<double>> times[kEngines];
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& k : kernels) {
      const std::string wasm = tmp + "/" + k + ".wasm";
      Sample s[kEngines];
      s[kOurs] = Ours(wasm);
      if (have_wasm3) s[kWasm3] = Timed("'" + python + "' '" + tmp + "/run_wasm3.py' '" + wasm + "'");
      if (have_interp) s[kInterp] = WasmInterp(wasm);
      if (have_node) s[kLiftoff] = Timed("node --liftoff-only --no-wasm-tier-up '" + tmp + "/liftoff.js' '" + wasm + "'");
      if (!s[kOurs].ok) return 1;
      for (int e = 0; e < kEngines; ++e) {
        if (!s[e].ok) continue;
        if (s[e].value != s[kOurs].value) {
          std::fprintf(stderr, "%s: results differ: %u vs %u (engine %d)\n", k.c_str(), s[kOurs].value, s[e].value, e);
          ++failures;
        }
        times[e][k].push_back(s[e].seconds);
      }
    }
  }

  std::printf("median of %d rounds, seconds\n", rounds);
  std::printf("%-8s %9s %9s %11s %9s %9s %10s\n", "kernel", "tarvel", "wasm3", "wasm-interp", "liftoff", "/wasm3",
              "/liftoff");
  for (const std::string& k : kernels) {
    double t[kEngines];
    for (int e = 0; e < kEngines; ++e) t[e] = Median(times[e][k]);
    std::printf("%-8s %9.3f ", k.c_str(), t[kOurs]);
    for (int e = kWasm3; e < kEngines; ++e) {
      if (t[e] > 0) std::printf(e == kInterp ? "%11.3f " : "%9.3f ", t[e]);
      else std::printf(e == kInterp ? "%11s " : "%9s ", "-");
    }
    if (t[kWasm3] > 0) std::printf("%8.2fx ", t[kOurs] / t[kWasm3]);
    else std::printf("%9s ", "-");
    if (t[kLiftoff] > 0) std::printf("%9.1fx", t[kOurs] / t[kLiftoff]);
    else std::printf("%10s", "-");
    std::printf("\n");
  }

  // The scaffolded Go plugin, when go and the tool are there.
  const std::string plugin = tmp + "/goplugin", gowasm = tmp + "/go.wasm";
  if (std::system("command -v go >/dev/null") == 0 &&
      std::system(("'" TARVEL_TOOL "' create '" + plugin + "' --id demo.bench.go --kind wasm >/dev/null && cd '" + plugin +
                   "' && GOOS=wasip1 GOARCH=wasm GOFLAGS=-mod=mod go build -trimpath -buildvcs=false '-ldflags=-s -w' -o '" + gowasm + "' . 2>&1")
                      .c_str()) == 0) {
    const std::string bytes = ReadFile(gowasm);
    std::vector<double> starts, translations;
    for (int round = 0; round < rounds; ++round) {
      double translate = 0;
      Sample s = GoStart(bytes, &translate);
      if (!s.ok) return 1;
      starts.push_back(s.seconds);
      translations.push_back(translate);
    }
    std::printf("go plugin (%.1f MiB): translation %.3f s, start to its first Plugin API call %.3f s\n",
                static_cast<double>(bytes.size()) / (1 << 20), Median(translations), Median(starts));
  }
  std::filesystem::remove_all(dir);
  return failures ? 1 : 0;
}
