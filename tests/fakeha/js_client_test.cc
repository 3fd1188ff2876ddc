// Holds the fake Home Assistant to the real protocol: Home Assistant's own JavaScript
// WebSocket client (npm home-assistant-js-websocket, with ws for Node.js) must connect,
// authenticate, read the states, receive a state change and see a wrong token refused.
// scripts/install-deps puts the packages under ~/.cache/tarvel/npm (or
// $TARVEL_NPM_CACHE); without them, or without node, the test skips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_home_assistant.h"

namespace tarvel::fakeha {
namespace {

std::string modulesDir() {
  if (const char* dir = std::getenv("TARVEL_NPM_CACHE")) return std::string(dir) + "/node_modules";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/tarvel/npm/node_modules";
}

TEST(FakeHomeAssistant, SpeaksToHomeAssistantsOwnJavaScriptClient) {
  std::string modules = modulesDir();
  if (!std::filesystem::exists(modules + "/home-assistant-js-websocket/dist/index.js") ||
      !std::filesystem::exists(modules + "/ws/wrapper.mjs"))
    GTEST_SKIP() << "home-assistant-js-websocket and ws are not installed under " << modules
                 << "; run scripts/install-deps";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  auto fake = FakeHomeAssistant::Start({FakeHomeAssistant::FixturePath("home_small.json")});
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  std::string cmd = "node " + FakeHomeAssistant::FixturePath("js_client.mjs") + " '" + modules + "' " +
                    (*fake)->BaseURL() + " " + (*fake)->token() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "CONNECTED 2024.5.1\n"
            "STATES light.kitchen=on,switch.fountain=off\n"
            "EVENT state_changed switch.fountain off->on\n"
            "REFUSED 2\n");  // 2 is the client's ERR_INVALID_AUTH
}

}  // namespace
}  // namespace tarvel::fakeha
