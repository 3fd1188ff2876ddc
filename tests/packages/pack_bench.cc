// Packing speed: Build over a plugin with 40 MB of runtime files, beside sha256sum and
// `zip -6 -X` over the same files in one run. Run by hand:
//   build/tests/packages/pack_bench
// Packing should cost no more than the two outside tools together.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/crypto.h"
#include "plugins/package.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Executable-like bytes: 4 KiB blocks, alternately random and sparse.
std::string runtimeFile(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i++) {
    bool dense = (i / 4096) % 2 == 0;
    if (dense || rng() % 16 == 0) out[i] = static_cast<char>(rng());
  }
  return out;
}

}  // namespace

int main() {
  using namespace tarvel;
  namespace fs = std::filesystem;
  plugins::FileMap files;
  files["manifest.json"] = R"({"manifestVersion": 1, "id": "demo.plugins.bench", "name": {"en": "Bench"},
    "description": {"en": "Packs fast."}, "version": "1.0.0", "publisher": "demo.plugins",
    "category": "utilities", "tarvel": {"pluginApi": "0.1"}, "extensions": ["ui"],
    "runtime": {"kind": "process", "target": "LOCAL_PREFERRED", "entry": "plugin",
                "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64", "darwin-amd64"]},
    "permissions": {"required": []}, "dataDisclosure": {"internet": "none"}})";
  const char* platforms[] = {"linux-amd64", "linux-arm64", "darwin-arm64", "darwin-amd64"};
  for (unsigned i = 0; i < 4; i++) files[std::string("runtime/") + platforms[i] + "/plugin"] = runtimeFile(10 << 20, i);
  auto key = base::Ed25519FromSeed(std::string(32, '\x09'));

  auto start = std::chrono::steady_clock::now();
  auto bytes = plugins::Build(files, "bench", key->private_key);
  double build = seconds(start);
  if (!bytes.ok()) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  auto opened = plugins::Open(*bytes);
  double open = seconds(start);

  fs::path dir = fs::temp_directory_path() / ("tarvel-pack-bench-" + std::to_string(::getpid()));
  for (const auto& [path, data] : files) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << data;
  }
  std::string cd = "cd " + dir.string() + " && ";
  start = std::chrono::steady_clock::now();
  int rc = std::system((cd + "sha256sum manifest.json runtime/*/plugin > /dev/null").c_str());
  double sha = seconds(start);
  start = std::chrono::steady_clock::now();
  rc |= std::system((cd + "zip -q -6 -X -r out.zip manifest.json runtime").c_str());
  double zip = seconds(start);
  fs::remove_all(dir);

  std::printf("40 MiB of runtime files, package %zu bytes\n", bytes->size());
  std::printf("Build          %.3f s\n", build);
  std::printf("Open           %.3f s (%s)\n", open, opened.ok() ? "ok" : opened.error().message().c_str());
  std::printf("sha256sum      %.3f s\n", sha);
  std::printf("zip -6 -X      %.3f s\n", zip);
  std::printf("Build / (sha256sum + zip) = %.2f\n", build / (sha + zip));
  return rc == 0 ? 0 : 1;
}
