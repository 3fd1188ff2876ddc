// Starts tests/fakeha/fakeha.py, a fake Home Assistant serving its WebSocket and REST APIs
// on one loopback port chosen by the system, for as long as this object lives. The fake
// stops when its standard input closes, so a test that crashes never leaves it behind.
#pragma once

#include <string>

#include "base/result.h"

namespace tarvel::fakeha {

struct FakeOptions {
  std::string home;  // path of a home JSON file; empty for an empty home
  std::string token = "test-token";
  std::string version = "2024.5.1";
};

class FakeHomeAssistant {
 public:
  // Starts the fake and waits for its port.
  static base::Result<std::unique_ptr<FakeHomeAssistant>> Start(FakeOptions options = {});
  ~FakeHomeAssistant();
  FakeHomeAssistant(const FakeHomeAssistant&) = delete;
  FakeHomeAssistant& operator=(const FakeHomeAssistant&) = delete;

  // "http://127.0.0.1:PORT".
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // The path of a file under tests/fakeha.
  static std::string FixturePath(const std::string& name);

 private:
  FakeHomeAssistant() = default;
  int pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace tarvel::fakeha
