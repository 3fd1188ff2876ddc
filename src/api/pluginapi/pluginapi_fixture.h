// The fixture of the Plugin API's tests: a hub server with a plugin runtime over a
// temporary directory, one running declarative plugin, and calls to the gateway as from
// loopback.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/server.h"
#include "plugins/runtime_fixture.h"

namespace tarvel::api::testing {

constexpr const char kID[] = "demo.plugins.api";

// A hub with one running declarative plugin, reached as from loopback.
class PluginAPITest : public plugins::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    server_.emplace(Config{}, base::Logger(base::DiscardSink()));
    server_->setupDir = tmp_->Join("setup");
    plugins::Hooks hooks;
    hooks.Launch = launcher_.Hook();
    server_->Plugins = open(std::move(hooks));
    Start(R"("permissions": {"required": ["storage.private"]}, "storage": {"quotaKB": 1},)");
  }
  // Installs and starts a plugin; a process plugin runs as a stand-in process that the
  // test speaks for. The manifest serves the extensions given beside "ui".
  void Start(const std::string& extra, const std::string& runtime = plugins::testing::kDeclarative,
             const std::string& id = kID, const std::string& extensions = "", plugins::FileMap files = {}) {
    std::string mf = plugins::testing::manifestJSON(id, runtime, extra);
    if (!extensions.empty()) {
      const std::string ui = R"("extensions": ["ui"])";
      mf.replace(mf.find(ui), ui.size(), R"("extensions": ["ui", )" + extensions + "]");
    }
    if (runtime.find(R"("process")") != std::string::npos)
      files["runtime/" + base::HostPlatform() + "/plugin"] = "#!/bin/sh\nexit 0\n";
    install(*server_->Plugins, plugins::testing::signedPackage(mf, files));
    token_ = server_->Plugins->Session(id)->Token();
  }
  // One request; the reply's body with its status after a blank.
  std::string Call(const std::string& body, const std::string& token = "", const std::string& from = "127.0.0.1:4000",
                   const std::string& method = "POST", const std::string& path = "/plugin-api/v1/call") {
    base::Request req = base::NewRequest(method, path, body);
    req.remote_addr = from;
    req.headers.Set("Authorization", "Bearer " + (token.empty() ? token_ : token));
    base::ResponseRecorder rec = server_->serveInProcess(std::move(req));
    return rec.body() + " " + std::to_string(rec.code());
  }

  plugins::SessionPtr session(const std::string& id = kID) { return server_->Plugins->Session(id); }

  plugins::testing::FakeLauncher launcher_;
  std::optional<Server> server_;
  std::string token_;
};

}  // namespace tarvel::api::testing
