// Starts tests/owner/fake_server.py on a loopback port with canned replies and reads back
// what it was sent. One server per test; it is stopped with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "cli/run_tool.h"

namespace tarvel::testing {

// One request as the server logged it: headers stay a JSON object, and the body is Base64-decoded.
struct Recorded {
  std::string method;
  std::string path;
  base::Json headers;
  std::string body;
  double time = 0;

  std::string Header(std::string_view name) const { return headers[name].string_value(); }
};

// Canned replies by "METHOD /path"; replies added for one route are given in turn.
class Routes {
 public:
  // Appends one reply to the array under route, so repeated calls for a route queue replies in
  // call order.
  Routes& Add(std::string_view route, int status, std::string_view body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::Json reply = base::Json::Object();
    reply.Set("status", status);
    reply.Set("body", body);
    base::Json h = base::Json::Object();
    for (auto& [k, v] : headers) h.Set(k, v);
    reply.Set("headers", h);
    base::Json* list = routes_.Find(route);
    // The first Add for a route finds nothing, so an empty array is stored and looked up again to
    // get a pointer to it.
    if (list == nullptr) {
      routes_.Set(route, base::Json::Array());
      list = routes_.Find(route);
    }
    list->Push(reply);
    return *this;
  }
  std::string Text() const {
    base::JsonWriter w;
    w.Value(routes_);
    // Falls back to an empty object if writing fails.
    return w.Finish().value_or("{}");
  }

 private:
  base::Json routes_ = base::Json::Object();
};

class FakeServer {
 public:
  explicit FakeServer(const Routes& routes) : FakeServer(routes.Text()) {}
  // routes: a JSON object from "METHOD /path" to a list of {"status", "body", "headers"}.
  explicit FakeServer(const std::string& routes) {
    // The routes file is written before the fork so the child can read it by path. If pipe fails,
    // pid_ stays -1 and url_ is left empty.
    WriteFile(dir_.path() / "routes.json", routes);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child sends its standard output into the pipe, then replaces itself with python3;
    // _exit(127) runs only if execl returns.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::string routes_path = (dir_.path() / "routes.json").string();
      std::string log_path = log().string();
      ::execl("/usr/bin/python3", "python3", TARVEL_FAKE_SERVER, routes_path.c_str(), log_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    url_ = "http://127.0.0.1:" + line;
  }
  ~FakeServer() {
    // SIGTERM, then waitpid so the child is reaped before the temporary directory goes away.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& url() const { return url_; }

  // Reads the log file at call time, so it lists every request logged so far. Lines that do not
  // parse are skipped, and a missing time becomes 0.
  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out;
    std::string text = ReadFile(log());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto j = base::ParseJson(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (!j.ok()) continue;
      Recorded r;
      r.method = (*j)["method"].string_value();
      r.path = (*j)["path"].string_value();
      r.headers = (*j)["headers"];
      r.body = base::Base64Decode((*j)["body"].string_value()).value_or("");
      r.time = (*j)["time"].Double().value_or(0);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::filesystem::path log() const { return dir_.path() / "log.jsonl"; }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tarvel::testing
