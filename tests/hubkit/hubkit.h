// The hub on 127.0.0.1 for whole-hub tests.
//
// Hub builds a Server with sign-in (the administrator "admin" with kAdminPassword, family
// members in members.json of a temporary directory that is also the setup directory),
// a store loaded from the lab's synthetic home through the replay player, and a
// FakeClient standing in for Home Assistant; then it serves the hub's handler on a
// loopback port. curl drives it with one cookie jar per name, so several callers can be
// signed in at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/http_server.h"
#include "ha/client.h"
#include "replay/replay.h"
#include "store/store.h"

namespace tarvel::hubkit {

inline constexpr const char* kAdminPassword = "right-password";

// A Home Assistant client that records every service call and command the hub sends and
// answers as the test sets. Connected and Ping follow `connected`.
class FakeClient : public ha::Client {
 public:
  struct Call {
    std::string domain;
    std::string service;
    std::vector<std::string> entities;
    base::Json data;
  };

  std::atomic<bool> connected{true};
  // Called with every command, before it is recorded and answered, on the caller's
  // thread; set before the hub serves (tests block here to hold commands in flight).
  std::function<void(const base::Json& command)> OnCommand;

  // The result of commands of this "type" (null when never set).
  void SetResult(const std::string& type, base::Json result);
  // Commands of this "type" (every type for "") fail with message.
  void SetError(const std::string& type, const std::string& message);
  // Service calls fail with message ("" to succeed again).
  void SetServiceError(const std::string& message);

  std::vector<Call> Calls() const;
  std::vector<base::Json> Commands() const;

  std::string BaseURL() const override { return "http://home-assistant.invalid"; }
  base::Result<std::string> Token() const override { return std::string("token"); }
  std::string WebSocketURL() const override { return "ws://home-assistant.invalid/api/websocket"; }
  bool Connected() const override { return connected; }
  std::string Version() const override { return "2024.5.1"; }
  std::string LastError() const override { return connected ? "" : "dial refused"; }
  void Kick() override {}
  void Run(const base::Context& ctx) override;
  base::Result<base::Json> Command(const base::Context& ctx, base::Json command) override;
  base::Status CallService(const base::Context& ctx, std::string_view domain, std::string_view service,
                           const std::vector<std::string>& entityIDs, const base::Json& data) override;
  base::Status CallServiceData(const base::Context& ctx, std::string_view domain, std::string_view service,
                               const base::Json& data) override;
  base::Status REST(const base::Context& ctx, std::string_view method, std::string_view path,
                    const base::Json* body, base::Json* out) override;
  base::Status Ping(const base::Context& ctx) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Json> results_;
  std::map<std::string, std::string> errors_;
  std::string serviceError_;
  std::vector<Call> calls_;
  std::vector<base::Json> commands_;
};

struct Reply {
  int status = 0;
  std::string headers;  // the raw header block
  std::string body;
};

class Hub;

struct HubOptions {
  bool load = true;             // install the synthetic home before serving
  int hashIterations = 10000;   // PBKDF2 count of new hashes (the least a hash may have)
  base::Time start = base::Time::Unix(1700000000);  // the replay's start
  // Changes the synthetic home before it is played (extra entities, labels, ...).
  std::function<void(replay::Registry&)> home = nullptr;
  std::vector<replay::Step> steps = {};  // played one at a time through player->Step()
  // Called once the server is built and before it serves: what is set here (addresses,
  // the outgoing client, the logger, sign-in lookups, server options, the fake client's
  // hooks) is seen by every request.
  std::function<void(Hub&)> setup = {};
  // The HTTP server's settings (time-outs, limits).
  base::HttpServerOptions http = {};
};

class Hub {
 public:
  explicit Hub(HubOptions o = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Plays the synthetic home now (when built with load false).
  void Load();

  // curl with the cookie jar of `who` ("" for none): args as curl takes them, the path
  // relative to the hub ("/api/v1/home").
  Reply Curl(const std::string& args, const std::string& who = "admin");
  Reply Get(const std::string& path, const std::string& who = "admin") { return Curl("'" + url + path + "'", who); }
  // A JSON request; body is sent with "Content-Type: application/json".
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& who = "admin");
  // Signs name in with password into the jar `who` (the name itself when empty).
  Reply Login(const std::string& name, const std::string& password, const std::string& who = "");
  // Signs the administrator in under the jar "admin".
  Reply LoginAdmin() { return Login("admin", kAdminPassword, "admin"); }
  // The "Cookie" header value that the jar `who` holds ("name=value; ..."; "" when
  // empty), for clients other than curl.
  std::string CookieHeader(const std::string& who = "admin");

  base::TempDir dir;
  base::ManualClock clock;
  FakeClient ha;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<store::ReplaySink> sink;
  std::unique_ptr<replay::Player> player;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<base::HttpServer> http;
  std::string url;  // "http://127.0.0.1:PORT"

 private:
  HubOptions opts_;
};

// s as one word for the shell, in single quotes.
std::string ShellQuote(const std::string& s);

// A device of the loaded store with this type, for picking test targets.
std::string FirstDeviceOfType(store::Store& s, const std::string& type);

}  // namespace tarvel::hubkit
