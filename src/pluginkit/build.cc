#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "pluginkit/pluginkit.h"

extern char** environ;

namespace tarvel::pluginkit {
namespace {

constexpr auto kSlowBuild = std::chrono::seconds(1);
constexpr auto kInterruptWait = std::chrono::seconds(5);

// The toolchain runs of this process. They all run under one context, which an
// interrupt ends: each run's process group is killed at once and its directory removed
// by the run itself, which then never returns, so that nothing reports a failed build
// while the process is ending on its signal. While a BuildReuse lives, the output of
// each target is kept with the fingerprint of the sources it was built from.
struct Toolchain {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;           // guarded by mu
  bool interrupted = false;  // guarded by mu
  int reuseScopes = 0;       // guarded by mu
  struct Kept {
    std::string fingerprint;
    std::string bytes;
  };
  std::map<std::string, Kept> kept;  // guarded by mu; by directory, target and entry
  const base::Context ctx;
  const std::function<void()> cancel;

  explicit Toolchain(std::pair<base::Context, std::function<void()>> c) : ctx(c.first), cancel(c.second) {}
};
Toolchain& toolchain() {
  // Never destroyed: an interrupt may come during exit.
  static Toolchain* t = new Toolchain(base::Context::WithCancel(base::Context::Background()));
  return *t;
}

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Counts one toolchain run for its lifetime; a run that starts or ends after an
// interrupt waits for the process to end instead.
class RunGuard {
 public:
  RunGuard() {
    Toolchain& t = toolchain();
    std::unique_lock<std::mutex> g(t.mu);
    if (t.interrupted) {
      g.unlock();
      waitForTheEnd();
    }
    t.running++;
  }
  // Called once the run's directory is gone.
  void Done() {
    Toolchain& t = toolchain();
    std::unique_lock<std::mutex> g(t.mu);
    t.running--;
    t.cv.notify_all();
    if (t.interrupted) {
      g.unlock();
      waitForTheEnd();
    }
  }
};

// Prints "building TARGET…" on standard error when the build it guards runs longer than
// a second, so a slow first build does not look like a hang.
class SlowNotice {
 public:
  explicit SlowNotice(std::string target)
      : thread_([this, target = std::move(target)] {
          std::unique_lock<std::mutex> g(mu_);
          if (!cv_.wait_for(g, kSlowBuild, [this] { return done_; }))
            std::cerr << "building " << target << "…\n" << std::flush;
        }) {}
  ~SlowNotice() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

// This program's environment with the given entries set; a later entry replaces every
// earlier one of the same name, so the build's settings win over the developer's.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  for (const std::string& entry : overrides) {
    std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(entry);
  }
  return env;
}

// WebAssembly plugins target wasip1, which Go has had since 1.21. When a wasm build
// fails, an older toolchain is named as the cause instead of its "unsupported
// GOOS/GOARCH pair"; empty when the toolchain is new enough or cannot say.
std::string goTooOldForWasm() {
  base::SpawnOptions options;
  options.argv = {"go", "version"};
  options.err_to_out = true;
  auto run = base::Run(base::Context::Background(), options);
  if (!run.ok() || !run->status.success()) return "";
  // "go version go1.19.8 linux/amd64"
  std::string line = run->out.substr(0, run->out.find('\n'));
  std::size_t at = line.find(" go1.");
  if (at == std::string::npos) return "";
  int minor = 0;
  bool digits = false;
  for (std::size_t i = at + 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    minor = minor * 10 + (line[i] - '0');
    digits = true;
    if (minor >= 1000) return "";
  }
  if (!digits || minor >= 21) return "";
  auto path = base::LookPath("go");
  return fmt::format("building WebAssembly plugins needs Go 1.21 or later; found {} ({})", line,
                     path.ok() ? *path : "go");
}

}  // namespace

std::string SourceFingerprint(const std::string& dir) {
  std::string out;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries.ok()) return out;  // an unreadable directory is left out
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::JoinPath(dir, e.name);
    if (e.info.kind == base::FileKind::kDir) {
      if (e.name == ".git" || e.name == "node_modules" || e.name == "runtime") continue;
      std::string below = SourceFingerprint(path);
      if (!below.empty()) out += (out.empty() ? "" : "|") + below;
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.info.mtime.time_since_epoch()).count();
    out += fmt::format("{}{} {} {}", out.empty() ? "" : "|", path, e.info.size, ns);
  }
  return out;
}

BuildReuse::BuildReuse() {
  Toolchain& t = toolchain();
  std::lock_guard<std::mutex> g(t.mu);
  t.reuseScopes++;
}

BuildReuse::~BuildReuse() {
  Toolchain& t = toolchain();
  std::lock_guard<std::mutex> g(t.mu);
  if (--t.reuseScopes == 0) t.kept.clear();
}

base::Result<std::string> goBuild(const std::string& dir, const std::string& goos, const std::string& goarch,
                                  const std::string& entry) {
  Toolchain& t = toolchain();
  const std::string key = dir + '\0' + goos + '\0' + goarch + '\0' + entry;
  bool reuse = false;
  {
    std::lock_guard<std::mutex> g(t.mu);
    reuse = t.reuseScopes > 0;
  }
  std::string fingerprint;
  if (reuse) {
    fingerprint = SourceFingerprint(dir);
    std::lock_guard<std::mutex> g(t.mu);
    if (auto it = t.kept.find(key); it != t.kept.end() && it->second.fingerprint == fingerprint)
      return it->second.bytes;
  }

  RunGuard guard;
  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    TRY(std::string tmp, base::MakeTempDir("tvx-build-"));
    struct Cleanup {
      std::string path;
      ~Cleanup() { (void)base::RemoveAll(path); }
    } cleanup{tmp};

    std::string output = base::JoinPath(tmp, entry);
    std::vector<std::string> settings = {"GOOS=" + goos, "GOARCH=" + goarch, "CGO_ENABLED=0"};
    if (base::Exists(base::JoinPath(dir, "go.mod"))) settings.push_back("GOFLAGS=-mod=mod");

    base::SpawnOptions options;
    options.argv = {"go", "build", "-trimpath", "-buildvcs=false", "-ldflags=-s -w", "-o", output, "."};
    options.dir = dir;
    options.env = environmentWith(settings);
    options.err_to_out = true;
    base::RunOptions ro;
    ro.grace = std::chrono::milliseconds(0);  // an interrupted build is killed with its group at once
    auto run = base::Run(t.ctx, options, ro);
    if (!run.ok()) return base::Error(run.error().message() + "\n");
    if (!run->status.success()) return base::Error(run->status.String() + "\n" + run->out);
    return base::ReadFile(output);
  }();
  guard.Done();

  if (out.ok() && reuse) {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.reuseScopes > 0) t.kept[key] = {fingerprint, *out};
  }
  return out;
}

base::Status RunPluginTests(const std::string& dir) {
  base::SpawnOptions o;
  o.argv = {"go", "test", "./..."};
  o.dir = dir;
  o.out = base::Stdio::Descriptor(2);
  o.err = base::Stdio::Descriptor(2);
  RunGuard guard;
  base::Status st = [&]() -> base::Status {
    TRY(base::ProcessPtr p, base::Process::Spawn(o));
    return base::ExitError(p->Wait(toolchain().ctx, std::chrono::milliseconds(0)));
  }();
  guard.Done();
  if (!st.ok()) return st.error().Wrap("the plugin's tests failed");
  return base::Ok();
}

void InterruptToolchain() {
  Toolchain& t = toolchain();
  std::unique_lock<std::mutex> g(t.mu);
  t.interrupted = true;
  t.cancel();
  t.cv.wait_for(g, kInterruptWait, [&t] { return t.running == 0; });
}

base::Status BuildRuntimeFor(const std::string& dir, plugins::FileMap& files, const plugins::Manifest& m,
                             const std::vector<std::string>& platforms, std::ostream* progress) {
  auto announce = [&](std::string_view target) {
    if (progress != nullptr) *progress << "building " << target << "…\n" << std::flush;
  };
  const plugins::Runtime& rt = m.Runtime;
  if (rt.Kind == "wasm") {
    announce("wasip1-wasm");
    std::optional<SlowNotice> notice;
    if (progress == nullptr) notice.emplace("wasip1-wasm");
    auto bytes = goBuild(dir, "wasip1", "wasm", rt.Entry);
    notice.reset();
    if (!bytes.ok()) {
      if (std::string old = goTooOldForWasm(); !old.empty()) return base::Error("building the wasm module: " + old);
      return base::Error("building the wasm module: " + bytes.error().message());
    }
    files["runtime/" + rt.Entry] = std::move(bytes).value();
  } else if (rt.Kind == "process") {
    for (const std::string& platform : platforms) {
      std::size_t dash = platform.find('-');
      std::string goos = platform.substr(0, dash);
      std::string goarch = dash == std::string::npos ? "" : platform.substr(dash + 1);
      announce(platform);
      std::optional<SlowNotice> notice;
      if (progress == nullptr) notice.emplace(platform);
      auto bytes = goBuild(dir, goos, goarch, rt.Entry);
      notice.reset();
      if (!bytes.ok()) return base::Error("building " + platform + ": " + bytes.error().message());
      files["runtime/" + platform + "/" + rt.Entry] = std::move(bytes).value();
    }
  }
  return base::Ok();
}

base::Status BuildRuntime(const std::string& dir, plugins::FileMap& files, const plugins::Manifest& m,
                          std::ostream* progress) {
  return BuildRuntimeFor(dir, files, m, m.Runtime.Platforms, progress);
}

}  // namespace tarvel::pluginkit
