/*
 * Runs Agent against a small Python HTTP server, started for each test, that answers each endpoint
 * with a fixed reply. It then checks how each reply reaches the hub: a decoded object, a failed
 * status, a body of the wrong JSON shape, a passed-on error status, a non-JSON body and a
 * truncated log. SetUp starts the server and waits for it to publish its port, and TearDown stops
 * it. A second test checks the refusals made before any request is sent.
 */
#include "modules/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace tarvel::modules {
namespace {

constexpr const char kFake[] = R"py(
import http.server, sys

class Agent(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/v1/system/status":
            self.answer(200, b'{"host":{"architecture":"amd64"}} trailing')
        elif self.path == "/api/v1/hardware":
            self.answer(503, b'{"usb":[]}')
        elif self.path == "/api/v1/tailscale/status":
            self.answer(200, b'[1,2]')
        elif self.path == "/api/v1/apps/core_mosquitto/logs":
            self.answer(200, b"x" * (2 << 20), "text/plain")
        else:
            self.answer(404, b"")

    def do_POST(self):
        if self.path == "/api/v1/tailscale/login":
            self.answer(500, b'{"error":"not signed in"}')
        else:
            self.answer(200, b"logged out", "text/plain")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Agent)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)py";

class AgentClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileDurable(dir_.Join("agent.py"), kFake).ok());
    base::SpawnOptions o;
    // The script gets the port file's path as its only argument.
    o.argv = {"/usr/bin/python3", dir_.Join("agent.py"), dir_.Join("port")};
    auto p = base::Process::Spawn(o);
    ASSERT_TRUE(p.ok());
    proc_ = std::move(*p);
    // Polls every 50 ms, up to 600 times (about 30 s), for the port file. If the file never
    // appears the port reads "0", and the requests below fail instead of the set-up.
    for (int i = 0; i < 600 && !base::Exists(dir_.Join("port")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    url_ = "http://127.0.0.1:" + base::ReadFile(dir_.Join("port")).value_or("0");
  }
  void TearDown() override {
    // The server is stopped only if it was spawned; it gets 2000 ms to end.
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  static base::HttpClientPtr loopbackClient() {
    base::HttpClientOptions o;
    // With env_proxy false, proxy settings in the environment do not divert the loopback requests.
    o.env_proxy = false;
    return base::NewHttpClient(o);
  }
  base::HttpClientPtr http_ = loopbackClient();
  // Made when the fixture is constructed, so the directory exists before SetUp writes the script
  // into it.
  base::TempDir dir_ = base::TempDir::Make().value();
  base::ProcessPtr proc_;
  std::string url_;
};

TEST_F(AgentClient, EachEndpointAsTheHubReadsIt) {
  const Agent agent(http_, url_);
  const base::Context& ctx = base::Context::Background();
  auto status = agent.Status(ctx);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The text after the object is ignored because only the first JSON value is read.
  EXPECT_EQ((*status)["host"]["architecture"].string_value(), "amd64");

  auto hardware = agent.Hardware(ctx);
  ASSERT_FALSE(hardware.ok());
  // A 503 fails FetchObject even though its body is a valid object.
  EXPECT_EQ(hardware.error().message(), "503 Service Unavailable");
  auto tailscale = agent.TailscaleStatus(ctx);
  ASSERT_FALSE(tailscale.ok());
  // An array is valid JSON but not an object, so decoding it into the map fails with this message.
  EXPECT_EQ(tailscale.error().message(),
            "json: cannot unmarshal array into Go value of type map[string]interface {}");

  auto login = agent.Tailscale(ctx, "login");
  // A 500 answer is still a reply, not an error, and its JSON body is parsed into Object.
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->Status, 500);
  EXPECT_EQ(login->Object["error"].string_value(), "not signed in");
  auto logout = agent.Tailscale(ctx, "logout");
  ASSERT_TRUE(logout.ok());
  EXPECT_EQ(logout->Status, 200);
  // A plain-text body leaves Object as an empty object.
  EXPECT_TRUE(logout->Object.is_object() && logout->Object.empty());

  auto logs = agent.AppLogs(ctx, "core_mosquitto");
  ASSERT_TRUE(logs.ok());
  // The server sends 2 << 20 bytes; send keeps only the first 1 << 20.
  EXPECT_EQ(logs->Body.size(), 1u << 20);
}

TEST_F(AgentClient, NoAgentOrNoClientFailsAtOnce) {
  const base::Context& ctx = base::Context::Background();
  auto none = Agent(http_, "").Status(ctx);
  ASSERT_FALSE(none.ok());
  // With an empty base address the address is only the path, so the scheme check refuses it before
  // any request is made.
  EXPECT_EQ(none.error().message(), R"(Get "/api/v1/system/status": unsupported protocol scheme "")");
  auto noClient = Agent(nullptr, url_).Tailscale(ctx, "login");
  ASSERT_FALSE(noClient.ok());
  // A null client is refused with the "Post" wording, because send maps every method other than
  // "GET" to it.
  EXPECT_EQ(noClient.error().message(), "Post \"" + url_ + "/api/v1/tailscale/login\": no outgoing HTTP client");
}

}  // namespace
}  // namespace tarvel::modules
