// Starting, stopping and supervising plugin code with a launch hook whose instances the
// test ends, and the session tokens.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "plugins/install.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::plugins {
namespace {

using testing::FakeLauncher;
using testing::FakeProcess;
using testing::RuntimeTest;

constexpr const char kID[] = "demo.plugins.proc";
// The text the supervisor's fifth-crash failure writes as LastError and as the last runtime error
// log line.
constexpr const char kCrashed[] = "crashed 5 times in 10 minutes: stopped (restart it from the Store when fixed)";

// A manager whose launch hook is the test's.
class SuperviseTest : public RuntimeTest {
 protected:
  std::unique_ptr<Manager> openLaunching(Hooks hooks = {}) {
    // Replaces any Launch in the given hooks, so every start goes through this test's launcher.
    hooks.Launch = launcher.Hook();
    return open(std::move(hooks));
  }
  FakeLauncher launcher;
};

// Waits up to 10 s for the record to satisfy done.
bool recordBecomes(Manager& m, const std::function<bool(const Installed&)>& done) {
  // 1000 tries 10 ms apart, reading the record through Get each time, because the supervisor
  // changes it from the loop's thread.
  for (int i = 0; i < 1000; i++) {
    if (auto rec = m.Get(kID); rec && done(*rec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(SuperviseTest, TheLaunchGetsTheUnpackedExecutableAndTheWorkDirectory) {
  auto m = openLaunching();
  install(*m, testing::processPackage(kID));
  auto first = launcher.Nth(1);
  ASSERT_TRUE(first);
  // A process plugin's entry lies under unpacked/ID/VERSION/runtime/PLATFORM; startProcess builds
  // this path.
  EXPECT_EQ(first->executable, dir() + "/unpacked/" + kID + "/1.0.0/runtime/" + base::HostPlatform() + "/plugin");
  EXPECT_EQ(first->workDir, dir() + "/work/" + kID);
  // startProcess makes the work directory with mode 0700.
  EXPECT_EQ(base::Stat(first->workDir)->mode, 0700u);
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kRunning);
  EXPECT_EQ(rec.Health, "starting") << "until the plugin reports";

  // A missing executable is unpacked again before the launch.
  m->Stop(kID);
  // With the executable gone, startProcess unpacks the package again and checks once more before
  // launching.
  ASSERT_TRUE(base::RemoveAll(dir() + "/unpacked").ok());
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  ASSERT_TRUE(launcher.Nth(2));
  EXPECT_TRUE(base::Exists(first->executable));
  m->Stop(kID);

  // A WebAssembly module lies under runtime/ without a platform.
  const std::string wasm = "demo.plugins.wasm";
  install(*m, testing::signedPackage(testing::manifestJSON(wasm, R"({"kind": "wasm", "target": "LOCAL_REQUIRED", "entry": "plugin.wasm"})"),
                                     {{"runtime/plugin.wasm", std::string("\0asm\1\0\0\0", 8)}}));
  auto third = launcher.Nth(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->executable, dir() + "/unpacked/" + wasm + "/1.0.0/runtime/plugin.wasm");
}

TEST_F(SuperviseTest, APackageWithoutThisMachinesExecutableFailsToStart) {
  auto m = openLaunching();
  // Built for another machine only: the package carries no executable for this one.
  const std::string elsewhere = base::HostPlatform() == "linux-amd64" ? "linux-arm64" : "linux-amd64";
  const std::string bytes = testing::signedPackage(
      testing::manifestJSON(kID, R"({"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin", "platforms": [")" +
                                     elsewhere + R"("]})"),
      {{"runtime/" + elsewhere + "/plugin", "x"}});
  // Installed as the store would have recorded it: the check would find it incompatible.
  auto pkg = Open(bytes);
  ASSERT_TRUE(pkg.ok());
  ASSERT_TRUE(base::WriteFileAtomic(packagePath(dir(), kID, "1.0.0"), bytes).ok());
  StateDoc doc;
  Installed rec;
  rec.ID = kID;
  rec.Version = "1.0.0";
  rec.Tier = "LOCAL_DEVELOPMENT";
  rec.State = "STOPPED";
  rec.Enabled = true;
  rec.Health = "stopped";
  doc.Plugins[kID] = rec;
  doc.DevKeys[testing::kDevKeyID] = testing::devPublicKey();
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/state.json", EncodeStateDoc(doc)).ok());
  m.reset();
  // Reopened so the manager reads the state.json just written.
  m = openLaunching();
  OpStatus st = m->Start(base::Context::Background(), kID);
  // The unpacked package has no file for this host, so startProcess returns its "no executable"
  // error, which Start reports under "health:".
  EXPECT_EQ(st.Text(), "health: no executable for " + base::HostPlatform());
  EXPECT_EQ(m->Get(kID)->State, kFailed);
  EXPECT_EQ(m->Get(kID)->LastError, "no executable for " + base::HostPlatform());
  // The launcher is never reached.
  EXPECT_EQ(launcher.Count(), 0u);
}

TEST_F(SuperviseTest, CrashesRestartUntilTheFifthFailsThePlugin) {
  auto m = openLaunching();
  install(*m, testing::processPackage(kID));
  // Kept to check that restarts keep the session and that the failure ends it.
  const std::string token = m->Session(kID)->Token();
  // The first ends cleanly, the others with an error; all count as crashes.
  for (std::size_t n = 1; n <= 5; n++) {
    auto launch = launcher.Nth(n);
    ASSERT_TRUE(launch) << n;
    FakeProcess::finish(*launch->state, n == 1 ? base::Status() : base::Status(base::Error("exit status 2")));
    if (n < 5) {
      ASSERT_TRUE(launcher.Nth(n + 1)) << "restart " << n;
      EXPECT_EQ(m->Session(kID)->Token(), token) << "a restart keeps the session";
    }
  }
  // The fifth end within the 10-minute window fails the plugin instead of arming another restart.
  ASSERT_TRUE(recordBecomes(*m, [](const Installed& r) { return r.State == kFailed; }));
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.LastError, kCrashed);
  // The crash handler adds one to both counts per crash, five in all; the failure adds the sixth
  // error.
  EXPECT_EQ(rec.RestartCount, 5);
  EXPECT_EQ(rec.ErrorCount, 6);
  EXPECT_EQ(rec.Health, "failed");
  EXPECT_EQ(m->MetricsOf(kID).Restarts, 5);
  EXPECT_EQ(m->Session(kID), nullptr);
  // Failing ends the session, so its token no longer authenticates.
  EXPECT_EQ(m->Authenticate(token), nullptr);
  // The failure's own line comes right after the record's change.
  std::vector<std::string> crashes;
  // Log lines arrive from the loop's thread, so the list is rebuilt on each pass until all six are
  // there or 10 s have passed.
  for (int i = 0; i < 1000 && crashes.size() < 6; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    crashes.clear();
    for (const LogEntry& e : m->Logs(kID))
      if (e.Op == "runtime" && e.Level == "error") crashes.push_back(e.Message);
  }
  ASSERT_EQ(crashes.size(), 6u);
  EXPECT_EQ(crashes[0], "process exited");
  EXPECT_EQ(crashes[1], "process exited: exit status 2");
  EXPECT_EQ(crashes[5], kCrashed);
  // Gives a stray restart time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(launcher.Count(), 5u) << "no restart after the fifth";
}

TEST_F(SuperviseTest, ACrashMovesRunningToDegradedAndALaunchThatFailsEndsIt) {
  auto m = openLaunching();
  install(*m, testing::processPackage(kID));
  // The next launch fails with this text, which the restart then reports as "could not restart:
  // ...".
  launcher.Plan({"no more processes"});
  FakeProcess::finish(*launcher.Nth(1)->state, base::Error("signal: segmentation fault"));
  ASSERT_TRUE(recordBecomes(*m, [](const Installed& r) { return r.State == kFailed; }));
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.LastError, "could not restart: no more processes");
  EXPECT_EQ(rec.RestartCount, 1);
  // One crash: one restart counted, and two errors, the crash and the failed restart.
  EXPECT_EQ(rec.ErrorCount, 2);

  // The first launch failing fails the start.
  launcher.Plan({"cannot start"});
  OpStatus st = m->Start(base::Context::Background(), kID);
  // A failing first launch is returned by startProcess and reported by Start under "health:".
  EXPECT_EQ(st.Text(), "health: cannot start");
  EXPECT_EQ(m->Get(kID)->State, kFailed);
  EXPECT_EQ(m->Session(kID), nullptr);

  // A crash of a running plugin leaves it DEGRADED until it reports again.
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  auto launch = launcher.Nth(2);
  ASSERT_TRUE(launch);
  // Reported healthy first: a crash moves only a RUNNING record to DEGRADED.
  ASSERT_TRUE(m->ReportHealth(kID, "healthy", "").ok());
  FakeProcess::finish(*launch->state, base::Error("exit status 1"));
  // Waiting for the restart's launch also waits for the record change, which the crash handler
  // makes before arming the restart timer.
  ASSERT_TRUE(launcher.Nth(3));
  rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kDegraded);
  EXPECT_EQ(rec.Health, "degraded");
  EXPECT_EQ(rec.HealthMessage, "restarting after a crash");
  ASSERT_TRUE(m->ReportHealth(kID, "healthy", "").ok());
  // A healthy report moves the DEGRADED plugin back to RUNNING.
  EXPECT_EQ(m->Get(kID)->State, kRunning);
  m->Stop(kID);
}

TEST_F(SuperviseTest, StopEndsTheCodeAndIsNoCrash) {
  Hooks hooks;
  std::atomic<int> stops{0};
  hooks.OnStop = [&](const std::string&) { stops++; };
  auto m = openLaunching(hooks);
  install(*m, testing::processPackage(kID));
  auto launch = launcher.Nth(1);
  ASSERT_TRUE(launch);
  m->Stop(kID);
  {
    std::lock_guard<std::mutex> lock(launch->state->mu);
    EXPECT_TRUE(launch->state->end.has_value()) << "stop returns once the code has ended";
  }
  Installed rec = *m->Get(kID);
  EXPECT_EQ(rec.State, kStopped);
  // Stop cancels the process context, so the supervisor sees the end as asked for and counts
  // nothing.
  EXPECT_EQ(rec.RestartCount, 0);
  EXPECT_EQ(rec.ErrorCount, 0);
  EXPECT_EQ(stops.load(), 1);

  // A stop during the wait before a restart: no restart, and the supervisor leaves the
  // record alone.
  m->RestartBackoff = std::chrono::milliseconds(60000);
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  FakeProcess::finish(*launcher.Nth(2)->state, base::Error("exit status 1"));
  // RestartCount 1 shows the crash was handled and the restart timer armed.
  ASSERT_TRUE(recordBecomes(*m, [](const Installed& r) { return r.RestartCount == 1; }));
  const auto start = std::chrono::steady_clock::now();
  m->Stop(kID);
  // The cancelled context cancels the pending timer, so Stop does not wait out the back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(launcher.Count(), 2u);
  EXPECT_EQ(m->Get(kID)->State, kStopped);
}

TEST_F(SuperviseTest, OneLifecycleOperationAtATime) {
  Hooks hooks;
  std::atomic<bool> inStart{false};
  // A slow start hook holds the start open while others arrive.
  hooks.OnStart = [&](const SessionPtr&) {
    // Tells the second part of the test when a start is inside this hook.
    inStart = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto m = openLaunching(hooks);
  // Installed without a start, so the four concurrent starts below make the first launch.
  install(*m, testing::processPackage(kID), false);
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; i++)
    starts.emplace_back([&] { EXPECT_TRUE(m->Start(base::Context::Background(), kID).ok()); });
  for (std::thread& t : starts) t.join();
  EXPECT_EQ(launcher.Count(), 1u) << "the later starts found it running";

  // A stop that comes in during a start ends the code that start launches.
  m->Stop(kID);
  // Cleared because the starts above set it.
  inStart = false;
  std::thread start([&] { EXPECT_TRUE(m->Start(base::Context::Background(), kID).ok()); });
  while (!inStart) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This stop comes while the start sleeps in its hook.
  m->Stop(kID);
  start.join();
  auto second = launcher.Nth(2);
  ASSERT_TRUE(second);
  {
    std::lock_guard<std::mutex> lock(second->state->mu);
    // The stop ended the instance that the interrupted start launched.
    EXPECT_TRUE(second->state->end.has_value());
  }
  EXPECT_EQ(m->Session(kID), nullptr);
  EXPECT_EQ(m->Get(kID)->State, kStopped);
}

TEST_F(SuperviseTest, TokensAuthenticateTheirLiveSessionOnly) {
  auto m = open();
  install(*m, testing::signedPackage(testing::manifestJSON(kID)));
  SessionPtr s = m->Session(kID);
  ASSERT_NE(s, nullptr);
  const std::string token = s->Token();
  // A token is 37 characters; each altered form below must fail: the last character changed, the
  // first five or the last one removed, the bare prefix, and the empty string.
  EXPECT_EQ(token.size(), 37u);
  EXPECT_EQ(m->Authenticate(token), s);
  std::string changed = token;
  // Switches the last character to a different letter whatever it was.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  for (const std::string& t : {changed, token.substr(5), token.substr(0, 36), std::string("tvxt_"), std::string()})
    EXPECT_EQ(m->Authenticate(t), nullptr) << t;

  // Starting a running plugin changes nothing; a restart makes a new token.
  ASSERT_TRUE(m->Start(base::Context::Background(), kID).ok());
  // Starting a running plugin keeps the same session object.
  EXPECT_EQ(m->Session(kID), s);
  ASSERT_TRUE(m->Restart(base::Context::Background(), kID).ok());
  EXPECT_EQ(m->Authenticate(token), nullptr);
  const std::string restarted = m->Session(kID)->Token();
  EXPECT_NE(m->Authenticate(restarted), nullptr);
  // A restart asked for through Restart is counted like a crash's restart, in the record and in
  // the metrics.
  EXPECT_EQ(m->Get(kID)->RestartCount, 1);
  EXPECT_EQ(m->MetricsOf(kID).Restarts, 1);
  m->Stop(kID);
  EXPECT_EQ(m->Authenticate(restarted), nullptr);
  EXPECT_EQ(m->Restart(base::Context::Background(), "demo.plugins.none").Text(),
            "not_found: not installed or package missing");
}

TEST_F(SuperviseTest, TheNextStartKillsWhatAnEarlierRunLeft) {
  const std::string work = dir() + "/work/" + kID;
  ASSERT_TRUE(base::MkdirAll(work, 0700).ok());
  auto spawnIn = [](const std::string& cwd) {
    base::SpawnOptions o;
    // The shell backgrounds a sleep and waits for it, so the group holds more than one process in
    // that directory.
    o.argv = {"sh", "-c", "sleep 30 & wait"};
    o.dir = cwd;
    return base::Process::Spawn(o).value();
  };
  base::ProcessPtr left = spawnIn(work);
  // This one runs in the fixture's temporary directory, outside the plugin's work directory.
  base::ProcessPtr stranger = spawnIn(tmp_->path());
  // Recorded as the plugin's group, and a group that runs elsewhere (an id reused since).
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/run/" + kID + "@" + std::to_string(left->pid()), "").ok());
  // Both files name a shell's pid as the group id.
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/run/" + kID + "@" + std::to_string(stranger->pid()), "").ok());
  // Opening the manager is what sweeps the run directory here.
  auto m = open();
  // The group running in the work directory was killed with SIGKILL.
  EXPECT_EQ(left->Wait().String(), "signal: killed");
  // The group running elsewhere is left alone.
  EXPECT_FALSE(stranger->Exited());
  // Every record file is removed, whether its group was killed or not.
  EXPECT_TRUE(base::ReadDir(dir() + "/run")->empty());
  stranger->Kill();
}

}  // namespace
}  // namespace tarvel::plugins
