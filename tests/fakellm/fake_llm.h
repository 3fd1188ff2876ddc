// Runs tests/fakellm/fakellm.py, a fake OpenAI-compatible model on a loopback port the
// system picks, for as long as this object lives, and speaks its control interface: the
// script of replies (Script), the rules that answer by a request's texts (Rules) and the
// log of requests (Log, and Requests as the fake read them). See the header of fakellm.py
// for the reply members. The fake stops when its standard input closes, so a test that
// crashes never leaves it behind.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace tarvel::fakellm {

class FakeLlm {
 public:
  // args: more arguments of fakellm.py (--host, --port). wrap: a command the fake runs
  // under (such as "ip netns exec NAME"), none when empty; the control calls below reach
  // only a fake this process can reach.
  static base::Result<std::unique_ptr<FakeLlm>> Start(const std::vector<std::string>& args = {},
                                                      const std::vector<std::string>& wrap = {}) {
    base::SpawnOptions o;
    o.argv = wrap;
    o.argv.insert(o.argv.end(), {"/usr/bin/python3", std::string(TARVEL_FAKELLM_DIR) + "/fakellm.py"});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = base::Stdio::Pipe();
    o.out = base::Stdio::Pipe();
    TRY(base::ProcessPtr p, base::Process::Spawn(o));
    std::unique_ptr<FakeLlm> fake(new FakeLlm());
    fake->proc_ = std::move(p);
    std::string line;
    char c;
    while (::read(fake->proc_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.rfind("PORT ", 0) != 0) return base::Error("fakellm did not start: " + line);
    fake->port_ = std::stoi(line.substr(5));
    for (std::size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "--host") fake->host_ = args[i + 1].find(':') != std::string::npos ? "[" + args[i + 1] + "]" : args[i + 1];
    return fake;
  }
  ~FakeLlm() {
    if (!proc_) return;
    proc_->stdin_pipe().Reset();
    proc_->Terminate();
  }

  int port() const { return port_; }
  // "http://HOST:PORT", 127.0.0.1 unless --host named another.
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // Replaces the script with these replies (a JSON list).
  base::Status Script(const std::string& replies) {
    TRY(base::HttpResponse r, call("POST", "/fake/script", R"({"replies":)" + replies + "}"));
    if (r.status != 200) return base::Error("fakellm script: " + r.status_text);
    return base::Ok();
  }
  // The requests so far, oldest first.
  base::Result<base::Json> Log() {
    TRY(base::HttpResponse r, call("GET", "/fake/log", ""));
    return base::ParseJson(r.body);
  }
  // Sets the model list of GET /api/tags and the status it answers with.
  base::Status Tags(const std::string& names, int status = 200) {
    TRY(base::HttpResponse r,
        call("POST", "/fake/tags", R"({"names":)" + names + R"(,"status":)" + std::to_string(status) + "}"));
    if (r.status != 200) return base::Error("fakellm tags: " + r.status_text);
    return base::Ok();
  }
  // Sets the answers of GET requests by path (a JSON object of path to reply).
  base::Status Gets(const std::string& gets) {
    TRY(base::HttpResponse r, call("POST", "/fake/gets", R"({"gets":)" + gets + "}"));
    if (r.status != 200) return base::Error("fakellm gets: " + r.status_text);
    return base::Ok();
  }
  // Replaces the rules that answer requests by their system and user texts (a JSON list).
  base::Status Rules(const std::string& rules) {
    TRY(base::HttpResponse r, call("POST", "/fake/rules", R"({"rules":)" + rules + "}"));
    if (r.status != 200) return base::Error("fakellm rules: " + r.status_text);
    return base::Ok();
  }
  // The completions so far as the fake read them: system, user, tools, json_mode,
  // max_tokens and the matched rule.
  base::Result<base::Json> Requests() {
    TRY(base::HttpResponse r, call("GET", "/_fake/requests", ""));
    return base::ParseJson(r.body);
  }
  base::Status Reset() {
    TRY(base::HttpResponse r, call("POST", "/fake/reset", "{}"));
    return base::Ok();
  }

 private:
  FakeLlm() = default;
  base::Result<base::HttpResponse> call(const std::string& method, const std::string& path, std::string body) {
    base::HttpRequest req;
    req.method = method;
    req.url = URL() + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    return client_->Do(base::Context::Background(), req);
  }

  base::ProcessPtr proc_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  base::HttpClientPtr client_ = base::NewHttpClient();
};

}  // namespace tarvel::fakellm
