// Shared pieces of the package tests: a temporary directory, file writing, shell runs
// of the outside tools (zipinfo, unzip, openssl, python), and plugin manifests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvel::pkgtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-pkg-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Shell {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs a command line with /bin/sh, standard error folded into the output.
inline Shell RunShell(const std::string& command) {
  Shell r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A valid manifest. runtime is the text of the "runtime" member; extra members
// (with a leading comma) go at the end.
inline std::string ManifestJSON(const std::string& id = "demo.plugins.hello",
                                const std::string& runtime =
                                    R"({"kind": "declarative", "target": "LOCAL_PREFERRED"})",
                                const std::string& extra = "", const std::string& publisher = "") {
  std::string pub = publisher.empty() ? id.substr(0, id.rfind('.')) : publisher;
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Hello"},
  "description": {"en": "Says hello."},
  "version": "0.1.0",
  "publisher": ")" + pub + R"(",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": )" + runtime + R"(,
  "extensions": ["ui"],
  "permissions": {"required": []},
  "dataDisclosure": {"internet": "none"})" + extra + "\n}\n";
}

inline const char* kProcessRuntime =
    R"({"kind": "process", "target": "LOCAL_PREFERRED", "entry": "plugin", "platforms": ["linux-amd64"]})";
inline const char* kWasmRuntime = R"({"kind": "wasm", "target": "LOCAL_PREFERRED", "entry": "plugin.wasm"})";

// Writes the hostile packages of make_hostile.py (dotdot.tvx, nul.tvx, ...) into tmp,
// around a valid manifest; the script's outcome.
inline Shell MakeHostilePackages(const TempDir& tmp) {
  WriteFile(tmp / "manifest.json", ManifestJSON());
  return RunShell(std::string("/usr/bin/python3 ") + TARVEL_PACKAGES_DIR + "/make_hostile.py " +
                  (tmp / "manifest.json") + " " + tmp.path());
}

}  // namespace tarvel::pkgtest
