// The python3 fixture plugin of testdata/pyplugin on hubdev: packed by the built tool as
// a process plugin, with a stand-in `go` on PATH that writes the script as the plugin's
// executable, and signed with a developer key of its own. Included by the hubdev tests
// only.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

inline constexpr const char kPyFixture[] = TARVEL_HUBDEV_TESTDATA "/pyplugin/plugin.py";

// Packs the fixture under manifests of the test's choosing.
class PyPacker {
 public:
  PyPacker() : tmp_(*base::TempDir::Make("hubdev-pyplugin-")) {
    EXPECT_TRUE(base::WriteFileAtomic(tmp_.Join("bin/go"),
                                      "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
                                      "cp " + shellQuote(kPyFixture) + " \"$out\"\n",
                                      {.mode = 0700})
                    .ok());
    std::string out = output(shellQuote(TARVEL_TOOL) + " keygen --out " + shellQuote(tmp_.Join("dev.key")) +
                             " --id dev-test 2>&1");
    const std::string mark = "public key: ";
    std::size_t at = out.find(mark);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) publicKey = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  }
  // The package file of plugin id with this manifest (whose entry is "plugin").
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
  // The developer key's public half, to enroll on a hub.
  std::string publicKey;

 private:
  base::TempDir tmp_;
};

}  // namespace tarvel::hubdevtest
