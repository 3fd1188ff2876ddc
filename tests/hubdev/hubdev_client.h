// A hubdev process driven from a test: commands go in through a fifo on its standard
// input, answers come back line by line on its standard output, and curl reaches its
// port with the administrator's cookies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"

namespace tarvel::hubdevtest {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long to wait at most for what takes time t in a plain build: a sanitizer build runs
// the hub several times slower.
template <class Duration>
Duration patience(Duration t) {
  return base::SanitizerBuild().empty() ? t : t * 4;
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Polls until done() holds or the time passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + patience(within);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

// One hubdev process: commands go in through a fifo, answers come back line by line.
class Hubdev {
 public:
  // wrap: a command the hub runs under (such as "ip netns exec NAME"), none when empty.
  explicit Hubdev(std::vector<std::string> args, std::vector<std::string> env = {}, std::vector<std::string> wrap = {})
      : tmp_(*base::TempDir::Make("hubdev-test-")), data(tmp_.Join("data")) {
    std::string fifo = tmp_.Join("stdin");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end first (it does not wait for a writer), then the writing end; the
    // child gets the reading end, so closing ours is its end of input.
    base::UniqueFd in(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    in_ = base::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

    base::SpawnOptions o;
    o.argv = wrap;
    o.argv.push_back(TARVEL_HUBDEV);
    for (std::string& a : args) o.argv.push_back(a == "DATA" ? data : std::move(a));
    if (!env.empty()) {
      std::vector<std::string> all;
      for (char** e = environ; *e != nullptr; ++e) all.push_back(*e);
      all.insert(all.end(), env.begin(), env.end());
      o.env = all;
    }
    o.in = base::Stdio::Descriptor(in.get());
    o.out = base::Stdio::Pipe();
    o.err = base::Stdio::WriteTo(tmp_.Join("stderr"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (p.ok()) proc_ = std::move(*p);
  }
  ~Hubdev() {
    if (proc_ && !proc_->Exited()) proc_->Terminate(milliseconds(5000));
  }

  // The next line of standard output, or none when it ends or 30 s pass.
  std::optional<std::string> Line() {
    auto deadline = std::chrono::steady_clock::now() + patience(seconds(30));
    for (;;) {
      if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!proc_ || left.count() <= 0) return std::nullopt;
      pollfd fd{proc_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads the "listening on" line and signs the administrator in ("" for a hub without
  // an administrator: no sign-in).
  bool Serving(const std::string& password = "right-password") {
    std::optional<std::string> first = Line();
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!first || first->rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "first line: " << first.value_or("(none)") << "\nstderr: " << Stderr();
      return false;
    }
    url = first->substr(std::string("listening on ").size());
    std::string port = first->substr(prefix.size());
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    if (password.empty()) return true;
    std::string login = Curl("-X POST -H 'Content-Type: application/json' -d " +
                             shellQuote(R"({"username":"admin","password":")" + password + R"("})") + " " +
                             shellQuote(url + "/api/v1/auth/login"));
    EXPECT_EQ(login, R"({"authenticated":true,"user":"admin"})" "\n");
    return true;
  }
  // The answer to one command line.
  std::string Command(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return Line().value_or("(no answer)");
  }
  void CloseInput() { in_.Reset(); }
  // The process id of hubdev; -1 when it did not start.
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }
  // The body curl prints, with the administrator's cookies.
  std::string Curl(const std::string& args) {
    std::string jar = shellQuote(tmp_.Join("jar"));
    return output("curl -s --max-time " + std::to_string(patience(seconds(30)).count()) + " -b " + jar + " -c " + jar + " " + args);
  }
  base::Json GetJSON(const std::string& path) {
    base::Result<base::Json> j = base::ParseJson(Curl(shellQuote(url + path)));
    EXPECT_TRUE(j.ok()) << path;
    return j.ok() ? *j : base::Json();
  }
  // A POST of a JSON body: the reply's body, a blank and its status.
  std::string Post(const std::string& path, const std::string& body) {
    return Curl("-X POST -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                shellQuote(url + path));
  }
  // The reply and status of installing a package file through the developer route.
  std::string InstallPackage(const std::string& file, const std::string& query = "?approve=1") {
    return Curl("-X POST -w ' %{http_code}' --data-binary @" + shellQuote(file) + " " +
                shellQuote(url + "/api/v1/store/dev/install" + query));
  }
  // An installed plugin's record, and its log entries.
  base::Json Record(const std::string& id) { return GetJSON("/api/v1/store/installed/" + id); }
  base::Json Logs(const std::string& id) { return GetJSON("/api/v1/store/installed/" + id + "/logs")["logs"]; }
  base::ExitStatus Wait() { return proc_ ? proc_->Wait() : base::ExitStatus{}; }
  base::Process& process() { return *proc_; }
  std::string Stderr() { return base::ReadFile(tmp_.Join("stderr")).value_or(""); }

 private:
  base::TempDir tmp_;

 public:
  const std::string data;  // the --data directory when the arguments say "DATA"
  std::string url;

 private:
  base::UniqueFd in_;
  base::ProcessPtr proc_;
  std::string buf_;
};

// Runs python checks on the JSON document d read from standard input; "ok\n" or the
// first failed check.
inline std::string pyCheck(const std::string& json, const std::string& checks) {
  const std::string script = "import json, sys\nd = json.load(sys.stdin)\n" + checks + "\nprint('ok')\n";
  // Through a file: one shell argument holds at most 128 KiB.
  char path[] = "/tmp/pycheck-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "could not make a temporary file";
  const bool written = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  ::close(fd);
  std::string out = written ? output("/usr/bin/python3 -c " + shellQuote(script) + " < " + path + " 2>&1")
                            : "could not write the document";
  ::unlink(path);
  return out;
}

// The manifest of a small declarative plugin for the store tests.
inline std::string storeManifest(const std::string& id, const std::string& publisher, const std::string& category,
                                 const std::string& version = "1.0.0") {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Plugin )" + id + R"("},
  "description": {"en": "A plugin of the store tests."},
  "version": ")" + version + R"(",
  "publisher": ")" + publisher + R"(",
  "category": ")" + category + R"(",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_REQUIRED"},
  "extensions": ["ui"],
  "permissions": {"required": ["device.read"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state"]}
})";
}

// Where scripts/install-deps puts the npm packages that tests use as outside peers.
inline std::string npmModules() {
  if (const char* dir = std::getenv("TARVEL_NPM_CACHE")) return std::string(dir) + "/node_modules";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/tarvel/npm/node_modules";
}

// The "--ha-ws" address of a fake Home Assistant on this port.
inline std::string haWebSocket(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/api/websocket"; }

// The home's name once it is this one (Home Assistant's connection reloads the home),
// waiting up to 10 s; the last name read otherwise.
inline std::string awaitHomeName(Hubdev& hub, const std::string& name) {
  std::string got;
  for (int i = 0; i < 200 && got != name; ++i) {
    got = hub.GetJSON("/api/v1/home")["name"].string_value();
    if (got != name) std::this_thread::sleep_for(milliseconds(50));
  }
  return got;
}

// A loopback service run as a program that prints "PORT <n>" on its first line and stops
// when its standard input closes (the fakes beside tests/fakeha): its address, stopped
// when destroyed.
class PortService {
 public:
  explicit PortService(std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.in = base::Stdio::Pipe();
    o.out = base::Stdio::Pipe();
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_TRUE(line.starts_with("PORT ")) << line;
    if (line.starts_with("PORT ")) url = "http://127.0.0.1:" + line.substr(5);
  }
  ~PortService() { Stop(); }
  PortService(const PortService&) = delete;
  PortService& operator=(const PortService&) = delete;
  void Stop() {
    if (!proc_) return;
    proc_->stdin_pipe().Reset();
    proc_->Wait();
    proc_.reset();
  }
  std::string url;

 private:
  base::ProcessPtr proc_;
};

}  // namespace tarvel::hubdevtest
