#include <unistd.h>

#include <fmt/format.h>

#include <ostream>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "pluginkit/pluginkit.h"

extern char** environ;

namespace tarvel::pluginkit {
namespace {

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

base::Result<std::string> goBuild(const std::string& dir, const std::string& goos, const std::string& goarch,
                                  const std::string& entry) {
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
  auto run = base::Run(base::Context::Background(), options);
  if (!run.ok()) return base::Error(run.error().message() + "\n");
  if (!run->status.success()) return base::Error(run->status.String() + "\n" + run->out);
  return base::ReadFile(output);
}

base::Status BuildRuntimeFor(const std::string& dir, plugins::FileMap& files, const plugins::Manifest& m,
                             const std::vector<std::string>& platforms, std::ostream* progress) {
  auto announce = [&](std::string_view target) {
    if (progress != nullptr) *progress << "building " << target << "…\n" << std::flush;
  };
  const plugins::Runtime& rt = m.Runtime;
  if (rt.Kind == "wasm") {
    announce("wasip1-wasm");
    auto bytes = goBuild(dir, "wasip1", "wasm", rt.Entry);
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
      auto bytes = goBuild(dir, goos, goarch, rt.Entry);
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
