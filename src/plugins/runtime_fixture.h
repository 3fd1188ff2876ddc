// Test support for the plugin runtime's tests: plugin packages signed with a developer
// key, a manager over a temporary plugin directory that trusts that key, and a launch
// hook whose instances the test ends by hand. Only the tests include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/platform.h"
#include "plugins/manager.h"

namespace tarvel::plugins::testing {

inline constexpr const char kDevKeyID[] = "dev-test";

inline const base::Ed25519KeyPair& devKey() {
  static const base::Ed25519KeyPair key = base::Ed25519Generate().value();
  return key;
}

inline std::string devPublicKey() { return base::Base64Encode(devKey().public_key); }

inline constexpr const char kDeclarative[] = R"({"kind": "declarative", "target": "LOCAL_REQUIRED"})";

// A process plugin's runtime for this machine, starting in the class given.
inline std::string processRuntime(const std::string& startup = "background") {
  return R"({"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin", "platforms": [")" +
         base::HostPlatform() + R"("], "startup": ")" + startup + R"("})";
}

// A manifest with `extra` members (each ending in a comma) before its data disclosure.
inline std::string manifestJSON(const std::string& id, const std::string& runtime = kDeclarative,
                                const std::string& extra = "", const std::string& version = "1.0.0") {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Test"},
  "description": {"en": "A plugin of the runtime's tests."},
  "version": ")" + version + R"(",
  "publisher": "demo.plugins",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": )" + runtime + R"(,
  "extensions": ["ui"],)" + extra + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["presence", "network"]}
})";
}

// The package bytes, signed with the developer key.
inline std::string signedPackage(const std::string& manifest, FileMap files = {}) {
  files["manifest.json"] = manifest;
  auto bytes = Build(files, kDevKeyID, devKey().private_key);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

// A process plugin's package with a stand-in executable for this machine.
inline std::string processPackage(const std::string& id, const std::string& extra = "") {
  return signedPackage(manifestJSON(id, processRuntime(), extra),
                       {{"runtime/" + base::HostPlatform() + "/plugin", "#!/bin/sh\nexit 0\n"}});
}

// One instance of a plugin's code that the test ends; the end of its process context
// ends it as "signal: killed", as the real launcher's does.
class FakeProcess : public Process {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> end;  // guarded by mu
    bool killed = false;              // guarded by mu; Kill was called
  };

  FakeProcess(std::shared_ptr<State> s, const base::Context& ctx) : s_(std::move(s)) {
    ctx.OnDone([s = s_] { finish(*s, base::Error("signal: killed")); });
  }
  static void finish(State& s, base::Status st) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.end) s.end = std::move(st);
    }
    s.cv.notify_all();
  }
  void Kill() override {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->killed = true;
    }
    finish(*s_, base::Error("signal: killed"));
  }
  base::Status Wait() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->end.has_value(); });
    return *s_->end;
  }

 private:
  std::shared_ptr<State> s_;
};

// A launch hook that records every launch; each launch may be told to fail.
class FakeLauncher {
 public:
  struct Launch {
    std::string executable, workDir;
    Limits limits;
    std::shared_ptr<FakeProcess::State> state;
  };

  std::function<base::Result<ProcessPtr>(const base::Context&, const SessionPtr&, const std::string&,
                                         const std::string&, const Limits&)>
  Hook() {
    return [this](const base::Context& ctx, const SessionPtr&, const std::string& exe, const std::string& work,
                  const Limits& limits) -> base::Result<ProcessPtr> {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failures_.empty()) {
        std::string why = failures_.front();
        failures_.erase(failures_.begin());
        if (!why.empty()) return base::Error(why);
      }
      auto state = std::make_shared<FakeProcess::State>();
      launches_.push_back(Launch{exe, work, limits, state});
      cv_.notify_all();
      return ProcessPtr(std::make_unique<FakeProcess>(state, ctx));
    };
  }
  // The next launches: "" succeeds, any other text fails with it.
  void Plan(std::vector<std::string> outcomes) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = std::move(outcomes);
  }
  // Waits until n launches were made (up to 10 s) and returns the n-th (1-based).
  std::optional<Launch> Nth(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; })) return std::nullopt;
    return launches_[n - 1];
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return launches_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;      // guarded by mu_
  std::vector<std::string> failures_;  // guarded by mu_
};

// A manager over a temporary plugin directory with local development on and the test's
// developer key enrolled.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.emplace(base::TempDir::Make("tarvel-runtime-").value()); }

  std::string dir() const { return tmp_->path() + "/plugins"; }

  std::unique_ptr<Manager> open(Hooks hooks = {}, Flags flags = devFlags()) {
    Host host;
    host.TarvelVersion = "0.2.50";
    host.Platform = base::HostPlatform();
    host.Local = true;
    auto m = NewManager(dir(), host, flags, std::move(hooks), base::Logger(base::DiscardSink()), &clock_);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) return nullptr;
    if (flags.LocalPluginDevelopment) {
      EXPECT_TRUE((*m)->EnrollDevKey(kDevKeyID, devPublicKey()).ok());
    }
    (*m)->RestartBackoff = std::chrono::milliseconds(10);
    return std::move(m).value();
  }
  static Flags devFlags() {
    Flags f;
    f.LocalPluginDevelopment = true;
    return f;
  }
  static InstallOptions approved() {
    InstallOptions o;
    o.ApproveRequired = true;
    return o;
  }
  // Installs approved and enabled; expects success.
  Installed install(Manager& m, const std::string& bytes, bool enable = true) {
    InstallOptions o;
    o.ApproveRequired = true;
    o.Enable = enable;
    InstallResult r = m.Install(base::Context::Background(), bytes, o);
    EXPECT_TRUE(r.Status.ok()) << r.Status.Text();
    return r.Record;
  }

  std::optional<base::TempDir> tmp_;
  base::ManualClock clock_;
};

}  // namespace tarvel::plugins::testing
