// Process plugins held apart on hubdev: python3 plugins (testdata/contain) packed by the
// built tool that mean to escape, and the hub watched from outside: nothing a plugin
// starts outlives it, its memory and processes are bounded, it sees no other plugin's
// token, the hub keeps no thread per plugin, and health reports in a loop neither
// rewrite the state file nor slow the hub.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "hubdev_client.h"
#include "pyplugin_fixture.h"

namespace tarvel {
namespace {

using namespace hubdevtest;
using std::chrono::steady_clock;

const std::string kContain = TARVEL_HUBDEV_TESTDATA "/contain/";

// The live processes whose environment names the plugin.
std::vector<pid_t> processesOf(const std::string& id) {
  std::vector<pid_t> out;
  const std::string mark = "TARVEL_PLUGIN_ID=" + id;
  auto entries = base::ReadDir("/proc");
  for (const base::DirEntry& e : entries.ok() ? *entries : std::vector<base::DirEntry>{}) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = base::ReadFile("/proc/" + e.name + "/environ").value_or("");
    for (std::size_t start = 0; start < env.size();) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, mark) == 0) out.push_back(std::stoi(e.name));
      start = end + 1;
    }
  }
  return out;
}

bool alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() && stat->substr(stat->rfind(')') + 2, 1) != "Z";
}

bool logged(Hubdev& hub, const std::string& id, const std::string& prefix, std::string* line = nullptr) {
  base::Json logs = hub.Logs(id);
  for (std::size_t i = 0; i < logs.size(); i++) {
    const std::string m = logs[i]["message"].string_value();
    if (m.starts_with(prefix)) {
      if (line != nullptr) *line = m;
      return true;
    }
  }
  return false;
}

// The longest of a few /healthz answers, in milliseconds.
double slowestHealthz(Hubdev& hub, int times) {
  double worst = 0;
  for (int i = 0; i < times; i++) {
    std::string t = output("curl -s -o /dev/null -w '%{time_total}' " + shellQuote(hub.url + "/healthz"));
    worst = std::max(worst, std::atof(t.c_str()) * 1000);
  }
  return worst;
}

// A hubdev over its own data directory with the packer's key enrolled; plugins packed
// from the scripts of testdata/contain.
class ContainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.emplace(packer_, tmp_.Join("data"));
    ASSERT_TRUE(hub_->ready());
  }
  Hubdev& hub() { return hub_->hub(); }
  // Installs and starts demo.contain.NAME running the script, with these limits.
  std::string install(const std::string& name, const std::string& script, const std::string& limits = "") {
    const std::string id = "demo.fixture." + name;
    std::string manifest = pyManifest(id, "[]");
    if (!limits.empty()) {
      const std::string startup = R"("startup": "background")";
      manifest.replace(manifest.find(startup), startup.size(), startup + R"(, "limits": )" + limits);
    }
    EXPECT_TRUE(hub_->Install(packer_.PackManifest(name, manifest, {}, kContain + script)));
    return id;
  }
  std::string op(const std::string& id, const std::string& what) {
    return hub().Post("/api/v1/store/installed/" + id + "/" + what, "{}");
  }

  base::TempDir tmp_ = *base::TempDir::Make("hubdev-contain-");
  Packer packer_{[](const std::string&, const std::string& manifest) { return manifest; }};
  std::optional<APIHub> hub_;
};

TEST_F(ContainTest, NothingAnEscapingChildStartsOutlivesStopRestartOrQuit) {
  const std::string id = install("escape", "escape.py");
  ASSERT_TRUE(eventually([&] { return processesOf(id).size() >= 2; })) << processesOf(id).size();
  ASSERT_TRUE(eventually([&] { return logged(hub(), id, "tick"); }));
  base::Json rec = hub().Record(id);
  EXPECT_EQ(rec["containment"]["isolation"].string_value(), "namespaces") << base::ToJson(rec).value_or("");
  EXPECT_NE(rec["containment"]["bounds"].string_value(), "");

  EXPECT_TRUE(op(id, "stop").ends_with(" 200"));
  EXPECT_EQ(processesOf(id), std::vector<pid_t>{}) << "after stop";
  EXPECT_FALSE(hub().Record(id).Find("containment")) << "nothing runs";

  EXPECT_TRUE(op(id, "start").ends_with(" 200"));
  ASSERT_TRUE(eventually([&] { return processesOf(id).size() >= 2; }));
  const std::vector<pid_t> before = processesOf(id);
  EXPECT_TRUE(op(id, "restart").ends_with(" 200"));
  for (pid_t p : before) EXPECT_FALSE(alive(p)) << p << " after restart";
  ASSERT_TRUE(eventually([&] { return processesOf(id).size() >= 2; }));

  EXPECT_EQ(hub().Command("quit"), "ok");
  (void)hub().Wait();
  EXPECT_TRUE(eventually([&] { return processesOf(id).empty(); }, std::chrono::seconds(5)))
      << processesOf(id).size() << " after quit";
}

TEST_F(ContainTest, NoPluginReadsAnotherPluginsToken) {
  const std::string sibling = install("sibling", "escape.py");
  ASSERT_TRUE(eventually([&] { return processesOf(sibling).size() >= 2; }));
  const std::string id = install("snoop", "snoop.py");
  std::string line;
  ASSERT_TRUE(eventually([&] { return logged(hub(), id, "snoop saw", &line); })) << line;
  int seen = -1, foreign = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "snoop saw %d foreign %d", &seen, &foreign), 2) << line;
  EXPECT_EQ(foreign, 0) << line;
  EXPECT_LE(seen, 2) << "it sees its own processes only: " << line;
}

TEST_F(ContainTest, SharedMemoryAndAForkTreeStopAtTheBounds) {
  // 4 GiB of shared memory under a 256 MiB limit: refused, or the plugin ends, before
  // its resident memory passes the limit and 32 MiB.
  // Without a cgroup, shared memory is bounded by the address-space limit, which a
  // sanitizer build does not set (its plugin helper could not start under it): there only
  // the fork tree is checked.
  std::string line;
  if (base::SanitizerBuild().empty()) {
    const std::string mem = install("memory", "memory.py", R"({"memoryMB": 256})");
    ASSERT_TRUE(eventually([&] {
      return logged(hub(), mem, "mmap refused", &line) || logged(hub(), mem, "touched", &line) ||
             logged(hub(), mem, "process exited", &line);
    })) << line;
    EXPECT_FALSE(line.starts_with("touched")) << line;
    int err = 0;
    long hwm = 0;
    if (std::sscanf(line.c_str(), "mmap refused errno %d hwm %ld", &err, &hwm) == 2) {
      EXPECT_EQ(err, 12) << "ENOMEM";
      EXPECT_LT(hwm, (256 + 32) * 1024) << line;
    }
    EXPECT_LT(slowestHealthz(hub(), 5), 500);
  }

  // A fork tree of 10 levels (2046 processes) stops at the process bound: the forks past
  // it fail with EAGAIN in the plugin, and the hub answers on.
  const std::string tree = install("forktree", "forktree.py");
  ASSERT_TRUE(eventually([&] { return logged(hub(), tree, "fork failed", &line); }, std::chrono::seconds(60))) << line;
  EXPECT_EQ(line, "fork failed errno 11");
  const std::size_t count = processesOf(tree).size();
  EXPECT_LE(count, 300u);
  EXPECT_GE(count, 100u) << "it reached the bound";
  EXPECT_LT(slowestHealthz(hub(), 5), 500);
  EXPECT_TRUE(op(tree, "stop").ends_with(" 200"));
  EXPECT_EQ(processesOf(tree).size(), 0u);
}

TEST_F(ContainTest, EightyPluginsKeepTheHubsThreadsBounded) {
  constexpr int kPlugins = 80;
  std::vector<std::string> ids;
  for (int i = 0; i < kPlugins; i++) ids.push_back(install("sleeper" + std::to_string(i), "sleeper.sh"));
  ASSERT_TRUE(eventually([&] {
    int running = 0;
    for (const std::string& id : ids) running += processesOf(id).size() == 1 ? 1 : 0;
    return running == kPlugins;
  }, std::chrono::seconds(60)));
  const std::string status = base::ReadFile("/proc/" + std::to_string(hub().process().pid()) + "/status").value_or("");
  const std::size_t at = status.find("\nThreads:");
  ASSERT_NE(at, std::string::npos);
  const long threads = std::atol(status.c_str() + at + 9);
  const long cores = static_cast<long>(std::thread::hardware_concurrency());
  // Two per core, the HTTP worker pool at its largest (64), and 16.
  EXPECT_LE(threads, 2 * cores + 64 + 16) << threads << " threads with " << kPlugins << " plugins";
  EXPECT_EQ(hub().Command("quit"), "ok");
  (void)hub().Wait();
  EXPECT_TRUE(eventually([&] { return processesOf(ids[0]).empty() && processesOf(ids.back()).empty(); },
                         std::chrono::seconds(5)));
}

TEST_F(ContainTest, HealthReportsInALoopWriteTheStateOnceAndKeepTheHubQuick) {
  const std::string id = install("reporter", "sleeper.sh");
  // The plugin's token, from the environment of its process once that has started (a
  // process between its start and its program, or just gone, shows none).
  std::string token;
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : processesOf(id)) {
      const std::string env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
      if (const std::size_t at = env.find("TARVEL_PLUGIN_TOKEN="); at != std::string::npos) {
        token = env.substr(at + 20, env.find('\0', at) - at - 20);
        return !token.empty();
      }
    }
    return false;
  }));

  const std::string plugins = tmp_.Join("data") + "/plugins";
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), plugins.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  // 16 connections report the same health for 3 s while another lists the plugins.
  const std::string script = R"(
import http.client, json, sys, threading, time
port, token = int(sys.argv[1]), sys.argv[2]
body = json.dumps({"op": "health.report", "args": {"status": "healthy", "message": "ok"}})
stop = time.monotonic() + 3
counts = []
def report():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    n = 0
    while time.monotonic() < stop:
        c.request("POST", "/plugin-api/v1/call", body, {"Authorization": "Bearer " + token})
        c.getresponse().read()
        n += 1
    counts.append(n)
threads = [threading.Thread(target=report) for _ in range(16)]
for t in threads: t.start()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
times = []
while time.monotonic() < stop:
    t0 = time.monotonic()
    c.request("GET", "/api/v1/store/installed", headers={"Cookie": sys.argv[3]})
    c.getresponse().read()
    times.append(time.monotonic() - t0)
for t in threads: t.join()
times.sort()
print("reports %d p99 %.1f" % (sum(counts), 1000 * times[int(len(times) * 0.99)]))
)";
  const std::string port = hub().url.substr(hub().url.rfind(':') + 1);
  const std::string jar = base::ReadFile(hub().data.substr(0, hub().data.rfind('/')) + "/jar").value_or("");
  std::string cookie;
  for (std::size_t line = 0; line < jar.size();) {
    std::size_t end = jar.find('\n', line);
    if (end == std::string::npos) end = jar.size();
    std::string l = jar.substr(line, end - line);
    std::size_t tab = l.rfind('\t');
    if (!l.empty() && (l[0] != '#' || l.starts_with("#HttpOnly_")) && tab != std::string::npos) {
      std::size_t nameTab = l.rfind('\t', tab - 1);
      cookie += (cookie.empty() ? "" : "; ") + l.substr(nameTab + 1, tab - nameTab - 1) + "=" + l.substr(tab + 1);
    }
    line = end + 1;
  }
  const std::string got = output("/usr/bin/python3 -c " + shellQuote(script) + " " + port + " " + shellQuote(token) +
                                 " " + shellQuote(cookie) + " 2>&1");
  long reports = 0;
  double p99 = 0;
  ASSERT_EQ(std::sscanf(got.c_str(), "reports %ld p99 %lf", &reports, &p99), 2) << got;
  EXPECT_GT(reports, 16) << got;

  int writes = 0;
  char buf[4096];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0 && std::string(ev->name) == "state.json" && (ev->mask & IN_MOVED_TO)) writes++;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  EXPECT_LE(writes, 1) << "one change of health: starting to healthy";
  EXPECT_EQ(hub().Record(id)["health"].string_value(), "healthy");
  // The aim is 20 ms on a quiet machine; the bound here leaves room for a loaded one.
  EXPECT_LT(p99, 200) << got;
}

}  // namespace
}  // namespace tarvel
