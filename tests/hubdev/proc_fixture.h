// The Go fixture plugin of testdata/procplugin on hubdev: its packages, packed by the
// built tool for this machine with a developer key (once per variant for the whole test
// program), a hubdev with that key enrolled, and looks at the plugin's processes from
// outside. Included by the hubdev tests only.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

inline constexpr const char kFixtureSource[] = TARVEL_HUBDEV_TESTDATA "/procplugin";

inline constexpr const char kProcessRuntime[] =
    R"({"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
        "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"})";
inline constexpr const char kInteractiveRuntime[] =
    R"({"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
        "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "interactive"})";
inline constexpr const char kDeclarativeRuntime[] = R"({"kind": "declarative", "target": "LOCAL_REQUIRED"})";
inline constexpr const char kStoragePermission[] = R"({"required": ["storage.private"]})";

// One package of the fixture: demo.fixture.MODE (the mode chooses what main.go does) at a
// version, with its runtime, permissions, manifest members before the data disclosure
// (each ending in a comma), the disclosed data categories and further files.
struct Fixture {
  std::string mode;
  std::string version = "1.0.0";
  std::string runtime = kProcessRuntime;
  std::string permissions = kStoragePermission;
  std::string extra;
  std::string categories;  // the data disclosure's categories (a JSON list), none when empty
  std::map<std::string, std::string> files;

  std::string ID() const { return "demo.fixture." + mode; }
  std::string Manifest() const {
    return R"({
  "manifestVersion": 1,
  "id": ")" + ID() + R"(",
  "name": {"en": "Fixture"},
  "description": {"en": "A plugin the hub's tests run."},
  "version": ")" + version + R"(",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": )" + runtime + R"(,
  "extensions": ["event"],
  "permissions": )" + permissions + R"(,
  "settings": [{"key": "action", "type": "string", "label": {"en": "Action"}}],)" + extra + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none")" +
           (categories.empty() ? "" : ", \"categories\": " + categories) + R"(}
})";
  }
};

// The fixture's packages, each packed on first use for the whole test program.
class Packages {
 public:
  static Packages& Get() {
    // Destroyed at exit, which removes the packages' directory.
    static Packages p;
    return p;
  }
  // demo.fixture.MODE at 1.0.0 for the modes of main.go, and a declarative one.
  std::string Path(const std::string& mode) {
    Fixture f;
    f.mode = mode;
    if (mode == "declarative") f.runtime = kDeclarativeRuntime;
    return Path(f);
  }
  std::string Path(const Fixture& f) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string manifest = f.Manifest();
    auto known = packed_.find(manifest + files(f));
    if (known != packed_.end()) return known->second;
    const std::string name = f.mode + "-" + std::to_string(packed_.size());
    const std::string out = tmp_.Join(name + ".tvx");
    const std::string dir = tmp_.Join(name);
    std::filesystem::create_directories(dir);
    if (f.runtime != kDeclarativeRuntime)
      for (const char* file : {"main.go", "go.mod"})
        std::filesystem::copy_file(std::string(kFixtureSource) + "/" + file, dir + "/" + file);
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/manifest.json", manifest).ok());
    for (const auto& [path, bytes] : f.files) EXPECT_TRUE(base::WriteFileAtomic(dir + "/" + path, bytes).ok());
    std::string packed = output("TARVEL_PACK_CURRENT_ONLY=1 " + tool_ + " pack " + shellQuote(dir) + " --key " + key_ +
                                " --key-id dev-test --out " + shellQuote(out) + " 2>&1");
    EXPECT_NE(packed.find("packed "), std::string::npos) << packed;
    packed_[manifest + files(f)] = out;
    return out;
  }
  std::string publicKey;

 private:
  Packages()
      : tmp_(*base::TempDir::Make("hubdev-proc-")),
        tool_(shellQuote(TARVEL_TOOL)),
        key_(shellQuote(tmp_.Join("dev.key"))) {
    std::string out = output(tool_ + " keygen --out " + key_ + " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    std::size_t at = out.find(mark);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  }
  static std::string files(const Fixture& f) {
    std::string all;
    for (const auto& [path, bytes] : f.files) all += "\n" + path + "\n" + bytes;
    return all;
  }
  base::TempDir tmp_;
  const std::string tool_, key_;
  std::mutex mu_;                              // one pack at a time
  std::map<std::string, std::string> packed_;  // guarded by mu_; manifest and files to package
};

// One hubdev with the fixture's developer key enrolled.
class ProcHub {
 public:
  // data: the --data directory, hubdev's own when empty; args: further options.
  explicit ProcHub(const std::string& data = "", std::vector<std::string> args = {}, std::vector<std::string> env = {})
      : dataDir_(data), hub_(withData(data, std::move(args)), std::move(env)) {
    ready_ = hub_.Serving();
    if (!ready_) return;
    EXPECT_EQ(Post("/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + Packages::Get().publicKey + R"("})"),
              "{\"enrolled\":\"dev-test\"}\n 200");
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return hub_; }
  std::string data() const { return dataDir_.empty() ? hub_.data : dataDir_; }

  std::string Post(const std::string& path, const std::string& body) { return hub_.Post(path, body); }
  // The reply and status of installing (or updating to) the fixture of a mode.
  std::string Install(const std::string& mode, const std::string& query = "?approve=1") {
    return hub_.InstallPackage(Packages::Get().Path(mode), query);
  }
  std::string Install(const Fixture& f, const std::string& query = "?approve=1") {
    return hub_.InstallPackage(Packages::Get().Path(f), query);
  }
  base::Json Record(const std::string& mode) { return hub_.Record("demo.fixture." + mode); }
  base::Json Logs(const std::string& mode) { return hub_.Logs("demo.fixture." + mode); }
  void Act(const std::string& mode, const std::string& action) {
    std::string got = hub_.Curl("-X PUT -H 'Content-Type: application/json' -o /dev/null -w '%{http_code}' -d " +
                                shellQuote(R"({"action":")" + action + R"("})") + " " +
                                shellQuote(hub_.url + "/api/v1/store/installed/demo.fixture." + mode + "/settings"));
    EXPECT_EQ(got, "200") << action;
  }
  std::string WorkDir(const std::string& mode) {
    char real[4096];
    std::string dir = data() + "/plugins/work/demo.fixture." + mode;
    return ::realpath(dir.c_str(), real) != nullptr ? std::string(real) : dir;
  }

  const std::string dataDir_;  // the --data directory when given, else hubdev's own

 private:
  static std::vector<std::string> withData(const std::string& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data.empty() ? "DATA" : data});
    return args;
  }
  Hubdev hub_;
  bool ready_ = false;
};

// The live processes running in dir.
inline std::vector<pid_t> processesIn(const std::string& dir) {
  std::vector<pid_t> out;
  auto entries = base::ReadDir("/proc");
  if (!entries.ok()) return out;
  for (const base::DirEntry& e : *entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(e.name);
    auto cwd = base::ProcessWorkingDir(pid);
    if (!cwd.ok() || *cwd != dir) continue;
    auto stat = base::ReadFile("/proc/" + e.name + "/stat");
    if (stat.ok() && stat->substr(stat->rfind(')') + 2, 1) == "Z") continue;
    out.push_back(pid);
  }
  return out;
}

// The one process working in workDir once it is the plugin: the hub starts it as itself
// (which then sets the limits and executes the plugin), so until then it is no plugin yet.
inline pid_t onlyProcess(const std::string& workDir, pid_t not_this = 0) {
  pid_t found = 0;
  const std::filesystem::path hub = std::filesystem::canonical(TARVEL_HUBDEV);
  eventually([&] {
    std::vector<pid_t> pids = processesIn(workDir);
    found = pids.size() == 1 && pids[0] != not_this ? pids[0] : 0;
    std::error_code ec;
    if (found != 0 && std::filesystem::read_symlink("/proc/" + std::to_string(found) + "/exe", ec) == hub) found = 0;
    return found != 0;
  });
  return found;
}

}  // namespace tarvel::hubdevtest
