// The hub kit's stand-in for Home Assistant, shared by the gtest hub and hubdev. It never
// dials anything. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "ha/client.h"

namespace tarvel::hubkit {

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
  // Answers every REST request when set (before the hub serves); otherwise REST fails.
  std::function<base::Status(const base::Context& ctx, std::string_view method, std::string_view path,
                             const base::Json* body, base::Json* out)>
      OnREST;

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

// {"domain", "service", "entities", "data"}.
void jsonFields(base::JsonRecord& r, FakeClient::Call& c);

}  // namespace tarvel::hubkit
