// The python3 fixture plugin of testdata/pyplugin/plugin.py on hubdev: packed by the
// built tool with a stand-in `go` on PATH that writes the script as the executable, and
// installed through the developer routes. A test hands the running fixture its requests
// through todo/N.json in its working directory and reads the statuses and bodies it got
// from done/N.json (see the top of plugin.py). A package may also carry another script,
// further files and a key of another id (Tarvel's official one, which hubdev's
// --official-key trusts). Included by the hubdev tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

inline constexpr const char kPyPlugin[] = TARVEL_HUBDEV_TESTDATA "/pyplugin/plugin.py";
// The key id of Tarvel's official key.
inline constexpr const char kOfficialKeyID[] = "tarvel-official-2026";

// The fixture packed under a plugin id with the manifest a test gives; the key it is
// signed with (of id keyID).
class Packer {
 public:
  // manifest(id, extra): the manifest of the package packed as Pack(id, extra).
  using ManifestFn = std::function<std::string(const std::string& id, const std::string& extra)>;

  explicit Packer(ManifestFn manifest = nullptr, std::string keyID = "dev-test")
      : keyID(std::move(keyID)), manifest_(std::move(manifest)), tmp_(*base::TempDir::Make("hubdev-pyplugin-")) {
    EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join("bin/go"),
                                      "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
                                      "cp \"${FIXTURE_SCRIPT:-" + std::string(kPyPlugin) + "}\" \"$out\"\n",
                                      {.mode = 0700})
                    .ok());
    std::string out = output(shellQuote(TARVEL_TOOL) + " keygen --out " + shellQuote(tmp_.Join("dev.key")) + " --id " +
                             shellQuote(this->keyID) + " 2>&1");
    const std::string mark = "public key: ";
    std::size_t at = out.find(mark);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join("key.pub"), publicKey + "\n").ok());
  }
  // files: further files of the plugin directory (views, ...), by path.
  std::string Pack(const std::string& id, const std::string& extra = "",
                   const std::map<std::string, std::string>& files = {}) {
    return PackManifest(id, manifest_(id, extra), files);
  }
  // The package of the plugin directory name: this manifest, further files and the
  // script as its executable.
  std::string PackManifest(const std::string& name, const std::string& manifest,
                           const std::map<std::string, std::string>& files = {}, const std::string& script = kPyPlugin) {
    const std::string dir = tmp_.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/manifest.json", manifest).ok());
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/go.mod", "module fixture\n").ok());
    for (const auto& [path, bytes] : files) EXPECT_TRUE(base::WriteFileAtomic(dir + "/" + path, bytes).ok());
    return PackDir(dir, "FIXTURE_SCRIPT=" + shellQuote(script));
  }
  // The package of a plugin directory as it is, beside it; env: variables for the tool.
  std::string PackDir(const std::string& dir, const std::string& env = "") {
    const std::string out = dir + ".tvx";
    std::string packed = output("PATH=" + shellQuote(tmp_.Join("bin")) + ":$PATH " + env + " TARVEL_PACK_CURRENT_ONLY=1 " +
                                shellQuote(TARVEL_TOOL) + " pack " + shellQuote(dir) + " --key " +
                                shellQuote(tmp_.Join("dev.key")) + " --key-id " + shellQuote(keyID) + " --out " +
                                shellQuote(out) + " 2>&1");
    EXPECT_NE(packed.find("packed "), std::string::npos) << packed;
    return out;
  }
  // A file holding the public key, as hubdev's --official-key reads it.
  std::string PublicKeyFile() const { return tmp_.Join("key.pub"); }

  const std::string keyID;
  std::string publicKey;

 private:
  ManifestFn manifest_;
  base::TempDir tmp_;
};

// One hubdev over a data directory that outlives it, with the fixture's key enrolled as a
// developer key unless it is the official one.
class APIHub {
 public:
  // env: further environment variables of the hub.
  APIHub(Packer& p, const std::string& data, std::vector<std::string> args = {}, std::vector<std::string> env = {})
      : data_(data), hub_(withData(data, std::move(args)), std::move(env)) {
    ready_ = hub_.Serving();
    if (ready_ && !p.publicKey.empty() && p.keyID != kOfficialKeyID) {
      EXPECT_EQ(Post("/api/v1/store/dev/keys", R"({"keyId":")" + p.keyID + R"(","publicKey":")" + p.publicKey + R"("})"),
                "{\"enrolled\":\"" + p.keyID + "\"}\n 200");
    }
  }
  bool ready() const { return ready_; }
  Hubdev& hub() { return hub_; }

  std::string Post(const std::string& path, const std::string& body) {
    return hub_.Curl("-X POST -H 'Content-Type: application/json' -w ' %{http_code}' -d " + shellQuote(body) + " " +
                     shellQuote(hub_.url + path));
  }
  bool Install(const std::string& package) {
    std::string got = hub_.Curl("-X POST -o /dev/null -w '%{http_code}' --data-binary @" + shellQuote(package) + " " +
                                shellQuote(hub_.url + "/api/v1/store/dev/install?approve=1"));
    EXPECT_EQ(got, "200");
    return got == "200";
  }
  // Hands the plugin its next list of steps and waits for what it got.
  base::Json Steps(const std::string& id, const std::string& steps, std::chrono::seconds within = std::chrono::seconds(60)) {
    const std::string work = data_ + "/plugins/work/" + id;
    const std::string n = std::to_string(++steps_[id]);
    EXPECT_TRUE(base::WriteFileAtomic(work + "/todo/" + n + ".json", steps).ok());
    const std::string done = work + "/done/" + n + ".json";
    const auto until = std::chrono::steady_clock::now() + within;
    while (!base::Exists(done) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto parsed = base::ParseJson(base::ReadFile(done).value_or("[]"));
    EXPECT_TRUE(base::Exists(done)) << "the plugin did not do " << steps;
    return parsed.ok() ? *parsed : base::Json::Array();
  }
  std::string Work(const std::string& id) const { return data_ + "/plugins/work/" + id; }

 private:
  static std::vector<std::string> withData(const std::string& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data});
    return args;
  }
  const std::string data_;
  Hubdev hub_;
  bool ready_ = false;
  std::map<std::string, int> steps_;  // steps handed to each plugin so far
};

// "STATUS BODY" of one answer, the body without its line break.
inline std::string answer(const base::Json& a) {
  std::string body = a["body"].string_value();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(a["status"].Int64().value_or(0)) + " " + body;
}

// One step of the fixture: a call with this body (and these headers).
inline std::string call(const std::string& body, const std::string& headers = "") {
  return R"({"body":)" + body + (headers.empty() ? "" : R"(,"headers":)" + headers) + "}";
}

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

// Packs the fixture under whole manifests a test writes; the packages live as long as
// the packer.
class PyPacker {
 public:
  PyPacker() : packer_([](const std::string&, const std::string& manifest) { return manifest; }), publicKey(packer_.publicKey) {}
  // The package file of the fixture under the manifest (whose id is id).
  std::string Pack(const std::string& id, const std::string& manifest) { return packer_.Pack(id, manifest); }
  // Enrolls the packer's key on the hub.
  void Enroll(Hubdev& hub) {
    EXPECT_EQ(hub.Post("/api/v1/store/dev/keys", R"({"keyId":"dev-test","publicKey":")" + publicKey + R"("})"),
              "{\"enrolled\":\"dev-test\"}\n 200");
  }

 private:
  Packer packer_;

 public:
  const std::string publicKey;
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
