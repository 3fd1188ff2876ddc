// tests/fakeha/fakeconfig.py for the hubdev tests of configuration writes: the fake Home
// Assistant keeps the stored configurations and the registries of its home document in
// memory and records every raw request path and command.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

// tests/fakeha/fakeconfig.py on a loopback port for as long as it lives.
class ConfigFake {
 public:
  ConfigFake(const std::string& homeJSON, const std::string& token)
      : tmp_(*base::TempDir::Make("fakeconfig-")) {
    const std::string home = tmp_.Join("home.json");
    EXPECT_TRUE(base::WriteFileDurable(home, homeJSON).ok());
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", base::DirName(TARVEL_FAKEHA_HOME) + "/fakeconfig.py", "--home", home, "--token",
              token};
    o.in = base::Stdio::Pipe();
    o.out = base::Stdio::Pipe();
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(line.rfind("PORT ", 0), 0u) << line;
    port = line.size() > 5 ? std::stoi(line.substr(5)) : 0;
  }
  ~ConfigFake() { Stop(); }
  // Stops the fake, as a Home Assistant that went away.
  void Stop() {
    if (!proc_) return;
    proc_->stdin_pipe().Reset();
    proc_->Terminate(milliseconds(3000));
    proc_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  base::Json get(const std::string& path) {
    base::Result<base::Json> j = base::ParseJson(output("curl -s --max-time 30 " + shellQuote(url() + path)));
    EXPECT_TRUE(j.ok()) << path;
    return j.ok() ? *j : base::Json();
  }
  // The REST requests ("METHOD RAW_PATH") and WebSocket commands of these types so far.
  std::vector<base::Json> log(const std::string& what) {
    std::vector<base::Json> out;
    const base::Json all = get("/fake/log");
    for (const base::Json& e : all.items()) {
      if (what == "rest" && e.Find("rest") && e["rest"].string_value().find("/api/config/") != std::string::npos)
        out.push_back(e);
      if (what != "rest" && e.Find("ws") && e["ws"]["type"].string_value() == what) out.push_back(e["ws"]);
    }
    return out;
  }
  // The registry changes received so far, in order, as "TYPE key=value ..." (TYPE without
  // "config/", the values as JSON; the lists are left out).
  std::vector<std::string> registryCalls() {
    std::vector<std::string> out;
    const base::Json log = get("/fake/log");
    for (const base::Json& e : log.items()) {
      const base::Json& ws = e["ws"];
      const std::string type = ws["type"].string_value();
      if (!type.starts_with("config/") || type.ends_with("/list")) continue;
      std::string line = type.substr(7);
      for (const base::JsonMember& m : ws.members())
        if (m.key != "id" && m.key != "type") line += " " + m.key + "=" + base::ToJson(m.value).value_or("");
      out.push_back(line);
    }
    return out;
  }
  // The entity's new state ({"entity_id", "state", "attributes"}), sent as a state change.
  void state(const std::string& body) {
    output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(url() + "/fake/state"));
  }
  void refuse(const std::string& body) {
    output("curl -s -X POST -d " + shellQuote(body) + " " + shellQuote(url() + "/fake/refuse"));
  }
  int port = 0;

 private:
  base::TempDir tmp_;
  base::ProcessPtr proc_;
};

// A reply and its status.
struct Reply {
  base::Json body;
  int status = 0;
  std::string text;
};

// A hub on hubdev against a ConfigFake of home, signed in as the administrator.
class ConfigHubTest : public ::testing::Test {
 protected:
  ConfigHubTest(const std::string& home, const std::string& token) : fake_(home, token), token_(token) {}

  void SetUp() override {
    ASSERT_NE(fake_.port, 0);
    std::vector<std::string> args = {"--data", "DATA", "--ha-ws", haWebSocket(fake_.port), "--ha-rest", fake_.url()};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    hub_.emplace(args, std::vector<std::string>{"HUBDEV_HA_TOKEN=" + token_});
    ASSERT_TRUE(hub_->Serving());
    ASSERT_EQ(awaitHomeName(*hub_, "Config Home"), "Config Home") << hub_->Stderr();
  }

  // One request to the hub, with a body of that type when not empty.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& type = "application/json") {
    std::string args = "-X " + method + " -w '\n%{http_code}' ";
    if (!body.empty()) args += "-H " + shellQuote("Content-Type: " + type) + " -d " + shellQuote(body) + " ";
    return parse(hub_->Curl(args + shellQuote(hub_->url + path)));
  }
  static Reply parse(const std::string& out) {
    Reply r;
    const std::size_t nl = out.rfind('\n');
    r.text = out.substr(0, nl == std::string::npos ? 0 : nl);
    if (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
    r.status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
    if (auto j = base::ParseJson(r.text); j.ok()) r.body = *j;
    return r;
  }
  // Starts the fake model into llm and points the hub's AI settings at it (model "m1",
  // at home; extra: more members of the settings).
  void connectModel(std::unique_ptr<fakellm::FakeLlm>& llm, const std::string& extra = "") {
    auto fake = fakellm::FakeLlm::Start();
    ASSERT_TRUE(fake.ok());
    llm = std::move(*fake);
    ASSERT_EQ(call("PUT", "/api/v1/intelligence/ai",
                   R"({"enabled":true,"provider":"local","baseURL":")" + llm->URL() + R"(/v1","model":"m1")" + extra +
                       "}")
                  .status,
              200);
  }

  // "STATUS CODE MESSAGE" of an error reply.
  static std::string errorOf(const Reply& r) {
    return std::to_string(r.status) + " " + r.body["error"]["code"].string_value() + " " +
           r.body["error"]["message"].string_value();
  }

  // The change journal and its lines.
  std::string journal() const { return hub_->data + "/versions.jsonl"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = base::ReadFile(journal()).value_or("");
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(all.substr(pos, nl - pos));
    return out;
  }

  ConfigFake fake_;
  std::optional<Hubdev> hub_;
  std::vector<std::string> extraArgs_;  // more options of hubdev, set before SetUp

 private:
  std::string token_;
};

}  // namespace tarvel::hubdevtest
