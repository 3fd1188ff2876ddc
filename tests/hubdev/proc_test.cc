// Process plugins on hubdev: a Go plugin (testdata/procplugin, standard library only)
// packed by the built tool for this machine, installed through the developer routes and
// watched from outside: its process group, nice value, limits, environment and working
// directory, its output in the plugin log, its restarts after crashes, and that nothing
// it starts outlives its stop or the hub.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"
#include "hubdev_client.h"
#include "proc_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;
using std::chrono::steady_clock;

std::vector<std::string> environmentOf(pid_t pid) {
  std::vector<std::string> out;
  std::string raw = base::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string newestStdout(ProcHub& h, const std::string& mode) {
  base::Json logs = h.Logs(mode);
  for (std::size_t i = logs.size(); i-- > 0;)
    if (logs[i]["op"].string_value() == "stdout") return logs[i]["message"].string_value();
  return "";
}

TEST(HubdevProc, TheHubRunsAProcessPluginAsItsOwnChildUnderLimits) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  EXPECT_EQ(h.Install("main", ""),
            R"({"error":{"code":"permission_review","message":"the required permissions must be reviewed and accepted",)"
            R"("reasons":[],"permissions":["storage.private"]}})" "\n 428");
  std::string installed = h.Install("main");
  ASSERT_TRUE(installed.ends_with(" 200")) << installed;
  base::Json rec = h.Record("main");
  EXPECT_EQ(rec["state"].string_value(), "RUNNING");
  EXPECT_EQ(rec["health"].string_value(), "starting") << "until the plugin reports";
  EXPECT_EQ(rec["source"].string_value(), "LOCAL_DEV");

  const std::string work = h.WorkDir("main");
  pid_t pid = onlyProcess(work);
  ASSERT_GT(pid, 0);
  long psPid = 0, psGroup = 0, psNice = 0;
  const std::string ps = output("ps -o pid=,pgid=,ni= -p " + std::to_string(pid));
  ASSERT_EQ(std::sscanf(ps.c_str(), "%ld %ld %ld", &psPid, &psGroup, &psNice), 3) << ps;
  EXPECT_EQ(psGroup, pid) << "a process group of its own";
  EXPECT_EQ(psNice, 10) << "startup \"background\"";
  std::string limits = base::ReadFile("/proc/" + std::to_string(pid) + "/limits").value_or("");
  // Without a cgroup the address space is bounded too: the memory limit and 2 GiB (not in
  // a sanitizer build, whose helper could not start under it).
  const bool cgroup = rec["containment"]["bounds"].string_value() == "cgroup2";
  const bool unbounded = cgroup || !base::SanitizerBuild().empty();
  EXPECT_EQ(rec["containment"]["isolation"].string_value(), "namespaces");
  for (std::string want : {"Max cpu time              3600                 3600                 seconds",
                           "Max open files            256                  256                  files",
                           "Max data size             268435456            268435456            bytes",
                           unbounded ? "Max address space         unlimited            unlimited            bytes"
                                  : "Max address space         2415919104           2415919104           bytes"})
    EXPECT_NE(limits.find(want), std::string::npos) << want << "\n" << limits;

  std::vector<std::string> env = environmentOf(pid);
  ASSERT_EQ(env.size(), 8u) << ::testing::PrintToString(env);
  const std::string port = h.hub().url.substr(h.hub().url.rfind(':') + 1);
  EXPECT_EQ(env[0], "TARVEL_PLUGIN_API=http://127.0.0.1:" + port + "/plugin-api/v1");
  ASSERT_TRUE(env[1].starts_with("TARVEL_PLUGIN_TOKEN=tvxt_"));
  const std::string token = env[1].substr(std::string("TARVEL_PLUGIN_TOKEN=").size());
  EXPECT_EQ(token.size(), 37u);
  EXPECT_EQ(env[2], "TARVEL_PLUGIN_ID=demo.fixture.main");
  EXPECT_EQ(env[3], "TARVEL_PLUGIN_VERSION=1.0.0");
  EXPECT_EQ(env[4], "HOME=" + h.data() + "/plugins/work/demo.fixture.main");
  EXPECT_EQ(env[5], "TMPDIR=" + h.data() + "/plugins/work/demo.fixture.main");
  EXPECT_EQ(env[6], "PATH=/usr/bin:/bin");
  EXPECT_TRUE(env[7].starts_with("TZ=")) << env[7];
  EXPECT_EQ(base::ProcessWorkingDir(pid).value_or(""), work);

  // Only the package's runtime/ files are unpacked; the package is kept private.
  EXPECT_TRUE(base::Exists(h.data() + "/plugins/unpacked/demo.fixture.main/1.0.0/runtime/" + base::HostPlatform() +
                           "/plugin"));
  EXPECT_FALSE(base::Exists(h.data() + "/plugins/unpacked/demo.fixture.main/1.0.0/manifest.json"));
  EXPECT_EQ(base::Stat(h.data() + "/plugins/packages/demo.fixture.main/1.0.0.tvx")->mode, 0600u);

  // The Plugin API knows the token, and not one that differs in its last character.
  std::string wrong = token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  auto callWith = [&](const std::string& t) {
    return output("curl -s -w ' %{http_code}' -H " + shellQuote("Authorization: Bearer " + t) + " -d " +
                  shellQuote(R"({"op":"log.write","args":{"message":"hello"}})") + " " +
                  shellQuote(h.hub().url + "/plugin-api/v1/call"));
  };
  EXPECT_EQ(callWith(wrong), R"({"error":{"code":"unauthenticated","message":"not a running plugin"}})" "\n 401");
  EXPECT_EQ(callWith(token), R"({"result":{"ok":true}})" "\n 200");

  // Health comes from the plugin's own report, through its inbox and the Plugin API.
  h.Act("main", "report");
  ASSERT_TRUE(eventually([&] { return h.Record("main")["health"].string_value() == "healthy"; }));
  EXPECT_EQ(h.Record("main")["healthMessage"].string_value(), "ready");

  // 1000 lines at once: 600 are logged in the minute, and the ring keeps the last 300.
  h.Act("main", "burst");
  ASSERT_TRUE(eventually([&] { return newestStdout(h, "main") == "line 600"; })) << newestStdout(h, "main");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  base::Json logs = h.Logs("main");
  EXPECT_EQ(logs.size(), 300u);
  EXPECT_EQ(newestStdout(h, "main"), "line 600");
  // A line of 20000 bytes (on standard error, whose minute has room) keeps 2000 of them.
  h.Act("main", "long");
  ASSERT_TRUE(eventually([&] { return newestStdout(h, "main").starts_with("xxx"); }));
  EXPECT_EQ(newestStdout(h, "main"), std::string(2000, 'x') + "…");
  // Its private storage through the Plugin API.
  h.Act("main", "storage");
  ASSERT_TRUE(eventually([&] {
    base::Json l = h.Logs("main");
    return l.size() > 0 && l[l.size() - 1]["message"].string_value() == R"(stored {"value":{"n":1}})";
  }));

  // The same package again is an update to the version it has.
  EXPECT_EQ(h.Install("main"),
            R"j({"error":{"code":"state","message":"the package is not newer than 1.0.0 (raise the version, or )j"
            R"j(reinstall the same version with install-local --force)","reasons":[],"permissions":[]}})j" "\n 409");

  std::string stopped = h.Post("/api/v1/store/installed/demo.fixture.main/stop", "{}");
  EXPECT_TRUE(stopped.ends_with(" 200")) << stopped;
  EXPECT_TRUE(processesIn(work).empty()) << "stop returns once the code has ended";
  EXPECT_EQ(h.Record("main")["state"].string_value(), "STOPPED");

}

TEST(HubdevProc, DeveloperRoutesAndLifecycleOperations) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  auto put = [&](const std::string& body) {
    return h.hub().Curl("-X PUT -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                        shellQuote(h.hub().url + "/api/v1/store/dev"));
  };
  EXPECT_EQ(h.hub().Curl(shellQuote(h.hub().url + "/api/v1/store/dev")),
            "{\"enabled\":true,\"keys\":[\"dev-test\"],\"safeMode\":false}\n");
  EXPECT_EQ(h.Post("/api/v1/store/dev/keys", R"({"keyId":"Abc","publicKey":")" + Packages::Get().publicKey + R"("})"),
            R"({"error":{"code":"refused","message":"key id must be a short name and not an official key id"}})" "\n 403");
  EXPECT_EQ(put("[]"), R"({"error":{"code":"bad_request","message":"body: {enabled}"}})" "\n 400");
  EXPECT_EQ(put(R"({"enabled":false})"), "{\"enabled\":false,\"keys\":[\"dev-test\"],\"safeMode\":false}\n 200");
  std::string flags = base::ReadFile(h.data() + "/plugin_flags.json").value_or("");
  EXPECT_NE(flags.find("\n \"localPluginDevelopment\": false,\n"), std::string::npos) << flags;
  EXPECT_EQ(h.Install("declarative"),
            R"({"error":{"code":"flag","message":"local plugin development is turned off"}})" "\n 403");
  ASSERT_TRUE(put(R"({"enabled":true})").ends_with(" 200"));

  // A declarative plugin runs no code and is healthy at once.
  ASSERT_TRUE(h.Install("declarative").ends_with(" 200"));
  EXPECT_EQ(h.Record("declarative")["state"].string_value(), "RUNNING");
  EXPECT_EQ(h.Record("declarative")["health"].string_value(), "healthy");
  struct Step {
    std::string op, state, reply;
  } steps[] = {
      {"disable", "DISABLED", ""},
      {"enable", "RUNNING", ""},
      {"restart", "RUNNING", ""},
      {"stop", "STOPPED", ""},
      {"start", "RUNNING", ""},
      {"frobnicate", "RUNNING", R"({"error":{"code":"not_found","message":"unknown operation"}})" "\n 404"},
  };
  for (const Step& st : steps) {
    std::string got = h.Post("/api/v1/store/installed/demo.fixture.declarative/" + st.op, "{}");
    if (st.reply.empty()) {
      EXPECT_TRUE(got.ends_with(" 200")) << st.op << ": " << got;
      EXPECT_NE(got.find("\"state\":\"" + st.state + "\""), std::string::npos) << st.op << ": " << got;
    } else {
      EXPECT_EQ(got, st.reply) << st.op;
    }
  }
  EXPECT_EQ(h.Record("declarative")["restartCount"].Int64(), 1);
  EXPECT_EQ(h.Post("/api/v1/store/installed/demo.fixture.none/start", "{}"),
            R"({"error":{"code":"not_found","message":"not installed or package missing","reasons":[],"permissions":[]}})"
            "\n 404");
}

TEST(HubdevProc, CrashesRestartAfterGrowingWaitsUntilTheFifth) {
  ProcHub h;
  ASSERT_TRUE(h.ready());
  // The spawner starts a helper and exits at once, every time it is started.
  ASSERT_TRUE(h.Install("spawner").ends_with(" 200"));
  ASSERT_TRUE(h.Install("main").ends_with(" 200"));
  const std::string work = h.WorkDir("main");
  pid_t pid = onlyProcess(work);
  ASSERT_GT(pid, 0);
  std::vector<double> waits;
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto killed = steady_clock::now();
    if (i == 4) break;
    pid_t next = onlyProcess(work, pid);
    ASSERT_GT(next, 0) << "restart " << i + 1;
    waits.push_back(std::chrono::duration<double>(steady_clock::now() - killed).count());
    pid = next;
  }
  // About 1, 2, 4 and 8 seconds: never sooner, and later only by the time a loaded
  // machine takes to start the plugin.
  const double backoff[] = {1, 2, 4, 8};
  for (std::size_t i = 0; i < waits.size(); i++) {
    EXPECT_GE(waits[i], backoff[i] * 0.95) << i;
    EXPECT_LT(waits[i], backoff[i] + 5) << i;
  }
  for (const std::string mode : {"main", "spawner"}) {
    ASSERT_TRUE(eventually([&] { return h.Record(mode)["state"].string_value() == "FAILED"; },
                           std::chrono::seconds(60)))
        << mode;
    base::Json rec = h.Record(mode);
    EXPECT_EQ(rec["lastError"].string_value(),
              "crashed 5 times in 10 minutes: stopped (restart it from the Store when fixed)");
    EXPECT_EQ(rec["restartCount"].Int64(), 5) << mode;
    EXPECT_EQ(rec["errorCount"].Int64(), 6) << mode;
    EXPECT_TRUE(processesIn(h.WorkDir(mode)).empty()) << mode << ": not even a helper it started";
  }
  base::Json logs = h.Logs("main");
  bool crashLogged = false;
  for (std::size_t i = 0; i < logs.size(); i++)
    crashLogged = crashLogged || logs[i]["message"].string_value() == "process exited: signal: killed";
  EXPECT_TRUE(crashLogged);
}

TEST(HubdevProc, NothingAPluginStartsOutlivesItsStopOrTheHub) {
  base::TempDir tmp = *base::TempDir::Make("hubdev-proc-data-");
  const std::string data = tmp.Join("data");
  {
    ProcHub h(data);
    ASSERT_TRUE(h.ready());
    // It ignores TERM: stopping it does not wait for it, and its helper goes too.
    ASSERT_TRUE(h.Install("stubborn").ends_with(" 200"));
    const std::string work = h.WorkDir("stubborn");
    ASSERT_TRUE(eventually([&] { return processesIn(work).size() == 2; }));
    const auto start = steady_clock::now();
    EXPECT_TRUE(h.Post("/api/v1/store/installed/demo.fixture.stubborn/stop", "{}").ends_with(" 200"));
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(3500));
    EXPECT_TRUE(processesIn(work).empty());

    // Killing the hub ends the plugin at once, and with it everything it started.
    EXPECT_TRUE(h.Post("/api/v1/store/installed/demo.fixture.stubborn/start", "{}").ends_with(" 200"));
    ASSERT_TRUE(eventually([&] { return processesIn(work).size() == 2; }));
    ::kill(h.hub().process().pid(), SIGKILL);
    (void)h.hub().Wait();
    EXPECT_TRUE(eventually([&] { return processesIn(work).empty(); }, std::chrono::seconds(5)))
        << processesIn(work).size() << " processes";
  }
  ProcHub again(data);
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(processesIn(again.WorkDir("stubborn")).empty()) << "the next start kills what the plugin left";
}

}  // namespace
}  // namespace tarvel
