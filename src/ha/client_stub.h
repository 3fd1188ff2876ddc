// A Home Assistant client that is never connected: every call fails with kNotConnected.
// Tests derive from it and override only what their case needs (their REST answers,
// a version, being connected).
#pragma once

#include <string>
#include <vector>

#include "ha/client.h"

namespace tarvel::ha {

class StubClient : public Client {
 public:
  std::string BaseURL() const override { return "http://ha.invalid"; }
  base::Result<std::string> Token() const override { return std::string("t"); }
  std::string WebSocketURL() const override { return "ws://ha.invalid/api/websocket"; }
  bool Connected() const override { return false; }
  std::string Version() const override { return ""; }
  std::string LastError() const override { return ""; }
  void Kick() override {}
  void Run(const base::Context&) override {}
  base::Result<Json> Command(const base::Context&, Json) override { return base::Error(kNotConnected); }
  base::Status CallService(const base::Context&, std::string_view, std::string_view, const std::vector<std::string>&,
                           const Json&) override {
    return base::Error(kNotConnected);
  }
  base::Status CallServiceData(const base::Context&, std::string_view, std::string_view, const Json&) override {
    return base::Error(kNotConnected);
  }
  base::Status REST(const base::Context&, std::string_view, std::string_view, const Json*, Json*) override {
    return base::Error(kNotConnected);
  }
  base::Status Ping(const base::Context&) override { return base::Ok(); }
};

}  // namespace tarvel::ha
