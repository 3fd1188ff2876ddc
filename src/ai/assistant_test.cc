/*
 * Tests how Assistant stores its settings. The stored key is kept, dropped or replaced as the base
 * URL changes, and fields a body leaves out keep their stored values. Capability results stay tied
 * to one model at one address, and an assistant without a data directory refuses writes. Each test
 * gets its own temporary directory with an Assistant pointed at it. body() builds a local-provider
 * AIBody that passes its own check(), and storedKey() reads the ai_key file, giving "(none)" when
 * the file cannot be read.
 */
#include "ai/assistant.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::ai {
namespace {

struct Settings : ::testing::Test {
  // Members are initialised in declaration order, so dir must stay above a; the lambda that builds
  // a's options reads dir.path().
  base::TempDir dir = *base::TempDir::Make("ai-settings-");
  Assistant a{[this] {
    AssistantOptions o;
    o.dir = dir.path();
    return o;
  }()};

  // Every body made here must pass check() with an empty result, so a failing put below points at
  // Assistant rather than at a malformed body.
  AIBody body(std::string url, std::string model, std::optional<std::string> key = std::nullopt) {
    AIBody b;
    b.Enabled = true;
    b.Provider = "local";
    b.BaseURL = std::move(url);
    b.Model = std::move(model);
    b.APIKey = std::move(key);
    EXPECT_EQ(b.check(), "");
    return b;
  }
  // "(none)" tells a missing key file apart from an empty one.
  std::string storedKey() { return base::ReadFile(dir.Join("ai_key")).value_or("(none)"); }
};

TEST_F(Settings, TheKeyFollowsItsAddress) {
  // The key is sent as " sk-1 ". The file holds "sk-1\n" and key() returns "sk-1", so put trims
  // the key and the file ends with a newline.
  ASSERT_TRUE(a.put(body("https://api.example.com/v1", "m", " sk-1 ")).ok());
  EXPECT_EQ(storedKey(), "sk-1\n");
  EXPECT_EQ(a.key(), "sk-1");
  // A blank key and a new path at the same origin keep it.
  ASSERT_TRUE(a.put(body("https://api.example.com:443/v2", "m", "   ")).ok());
  EXPECT_EQ(storedKey(), "sk-1\n");
  // Another host without a key drops it.
  base::Result<AISettings> moved = a.put(body("https://other.example.com/v1", "m"));
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->HasKey);
  EXPECT_EQ(storedKey(), "(none)");
  // Another host with a key of its own, then clearKey even beside a new key.
  ASSERT_TRUE(a.put(body("http://gpu-box:8000/v1", "m", "sk-2")).ok());
  EXPECT_TRUE(a.settings().HasKey);
  // ClearKey wins even though the same body carries a new key, sk-3.
  AIBody clear = body("http://gpu-box:8000/v1", "m", "sk-3");
  clear.ClearKey = true;
  ASSERT_TRUE(a.put(clear).ok());
  EXPECT_FALSE(a.settings().HasKey);
  EXPECT_TRUE(a.settings().Local);
}

TEST_F(Settings, KeepsWhatTheBodyLeavesOutAndWritesNoKey) {
  AIBody first = body("http://gpu-box/v1", "m", "sk-1");
  // The body sets Off with a duplicate entry; the duplicate is stored as given.
  first.Privacy = AIPrivacy{.History = true};
  first.Off = std::vector<std::string>{"voice", "voice"};
  first.FloorPlanLocal = true;
  ASSERT_TRUE(a.put(first).ok());
  // This body leaves Privacy, Off and FloorPlanLocal unset, so the values from the first put carry
  // over.
  base::Result<AISettings> second = a.put(body("http://gpu-box/v1", "m2"));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Privacy.History);
  EXPECT_EQ(second->Off, (std::vector<std::string>{"voice", "voice"}));
  EXPECT_TRUE(second->FloorPlanLocal);
  // ai.json holds only the hasKey flag and never a key string; members are written in this fixed
  // order with two-space indents.
  EXPECT_EQ(*base::ReadFile(dir.Join("ai.json")),
            "{\n  \"enabled\": true,\n  \"provider\": \"local\",\n  \"baseURL\": \"http://gpu-box/v1\",\n"
            "  \"model\": \"m2\",\n  \"hasKey\": false,\n  \"privacy\": {\n    \"history\": true,\n"
            "    \"logs\": false,\n    \"cloudCamera\": false\n  },\n  \"off\": [\n    \"voice\",\n    \"voice\"\n  ],\n"
            "  \"floorPlanLocal\": true,\n  \"local\": false\n}\n");
  // An explicitly empty Off list, unlike a left-out one, replaces the stored list.
  AIBody empty = body("http://gpu-box/v1", "m2");
  empty.Off = std::vector<std::string>{};
  EXPECT_TRUE(a.put(empty)->Off.empty());
}

TEST_F(Settings, CapsBelongToOneModelAtOneAddress) {
  ASSERT_TRUE(a.put(body("http://gpu-box/v1", "m1")).ok());
  AICaps caps;
  caps.Model = "m1";
  caps.BaseURL = "http://gpu-box/v1";
  caps.Tools = true;
  // A settings write during the check-up wins: the caps of m1 are not stored for m2.
  ASSERT_TRUE(a.put(body("http://gpu-box/v1", "m2")).ok());
  // These caps were made for m1, but the settings now name m2, so storeCaps succeeds without
  // storing them.
  ASSERT_TRUE(a.storeCaps(caps).ok());
  EXPECT_FALSE(a.settings().Caps.has_value());
  EXPECT_EQ(a.settings().Model, "m2");
  // Back to m1: stored, and dropped on reading as soon as the model differs.
  ASSERT_TRUE(a.put(body("http://gpu-box/v1", "m1")).ok());
  ASSERT_TRUE(a.storeCaps(caps).ok());
  ASSERT_TRUE(a.settings().Caps.has_value());
  EXPECT_TRUE(a.settings().Caps->Tools);
  AISettings s = a.settings();
  s.Model = "m3";
  // Caps already stored are hidden on reading once the saved model differs from caps.Model.
  ASSERT_TRUE(a.saveSettings(s).ok());
  EXPECT_FALSE(a.settings().Caps.has_value());
}

TEST(AssistantWithoutADirectory, ReadsOffAndRefusesWrites) {
  // Default options give no data directory: settings read as disabled, and the key reads as empty.
  Assistant a{AssistantOptions{}};
  EXPECT_FALSE(a.settings().Enabled);
  EXPECT_EQ(a.key(), "");
  base::Result<AISettings> r = a.put(AIBody{});
  ASSERT_FALSE(r.ok());
  // The write is refused with status 409 and code "unsupported".
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().code(), "unsupported");
}

}  // namespace
}  // namespace tarvel::ai
