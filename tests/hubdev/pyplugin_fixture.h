// The python3 fixture plugin of testdata/pyplugin/plugin.py under any manifest: packed by
// the built tool with a stand-in `go` on PATH that writes the script as the executable,
// signed with a developer key made for the packer, and driven through the step files in
// its working directory (see the top of plugin.py). Included by the hubdev tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

inline constexpr const char kPyPluginScript[] = TARVEL_HUBDEV_TESTDATA "/pyplugin/plugin.py";

// A process plugin's manifest for the python fixture: the id, its required permissions
// (a JSON list) and the further manifest members (each ending in a comma).
inline std::string pyManifest(const std::string& id, const std::string& required, const std::string& extra = "") {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Python fixture"},
  "description": {"en": "A plugin the hub's tests run."},
  "version": "1.0.0",
  "publisher": "demo.fixture",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin",
              "platforms": ["linux-amd64", "linux-arm64", "darwin-arm64"], "startup": "background"},
  "extensions": ["event"],
  "permissions": {"required": )" + required + R"(},)" + extra + R"(
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state"]}
})";
}

// Packs the fixture under manifests; the packages live as long as the packer.
class PyPacker {
 public:
  PyPacker() : tmp_(*base::TempDir::Make("hubdev-pypacker-")) {
    EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join("bin/go"),
                                      "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
                                      "cp " + shellQuote(kPyPluginScript) + " \"$out\"\n",
                                      {.mode = 0700})
                    .ok());
    std::string out = output(shellQuote(TARVEL_TOOL) + " keygen --out " + shellQuote(tmp_.Join("dev.key")) +
                             " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    std::size_t at = out.find(mark);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  }
  // The package file of the fixture under the manifest (whose id is id).
  std::string Pack(const std::string& id, const std::string& manifest) {
    const std::string dir = tmp_.Join(id), out = tmp_.Join(id + ".tvx");
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/manifest.json", manifest).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/go.mod", "module fixture\n").ok());
    std::string packed = output("PATH=" + shellQuote(tmp_.Join("bin")) + ":$PATH TARVEL_PACK_CURRENT_ONLY=1 " +
                                shellQuote(TARVEL_TOOL) + " pack " + shellQuote(dir) + " --key " +
                                shellQuote(tmp_.Join("dev.key")) + " --key-id dev-test --out " + shellQuote(out) +
                                " 2>&1");
    EXPECT_NE(packed.find("packed "), std::string::npos) << packed;
    return out;
  }
  // Enrolls the packer's key on the hub.
  void Enroll(Hubdev& hub) {
    EXPECT_EQ(hub.Post("/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + publicKey + R"("})"),
              "{\"enrolled\":\"dev-test\"}\n 200");
  }
  std::string publicKey;

 private:
  base::TempDir tmp_;
};

// The step files of one running fixture in its working directory.
class PySteps {
 public:
  explicit PySteps(std::string work) : work_(std::move(work)) {}
  // Hands the plugin its next list of steps and waits for what it got.
  base::Json Run(const std::string& steps, std::chrono::seconds within = std::chrono::seconds(60)) {
    const std::string n = std::to_string(++steps_);
    EXPECT_TRUE(base::WriteFileAtomic(work_ + "/todo/" + n + ".json", steps).ok());
    const std::string done = work_ + "/done/" + n + ".json";
    const auto until = std::chrono::steady_clock::now() + within;
    while (!base::Exists(done) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto parsed = base::ParseJson(base::ReadFile(done).value_or("[]"));
    EXPECT_TRUE(base::Exists(done)) << "the plugin did not do " << steps;
    return parsed.ok() ? *parsed : base::Json::Array();
  }
  // Forgets the steps done, while the plugin is stopped, so that it starts again from the
  // first step file instead of repeating the old ones.
  void Forget() {
    EXPECT_TRUE(base::RemoveAll(work_ + "/todo").ok());
    EXPECT_TRUE(base::RemoveAll(work_ + "/done").ok());
    steps_ = 0;
  }

 private:
  const std::string work_;
  int steps_ = 0;
};

// "STATUS BODY" of one answer the fixture got, the body without its line break.
inline std::string pyAnswer(const base::Json& a) {
  std::string body = a["body"].string_value();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(a["status"].Int64().value_or(0)) + " " + body;
}

// One step calling the Plugin API with the request body (a JSON value).
inline std::string pyCall(const std::string& body) { return R"({"body":)" + body + "}"; }

}  // namespace tarvel::hubdevtest
