/*
 * Tests the AI gate and the failed-call reply on a fresh server whose setup directory is a
 * temporary one. The gate is checked three times in order: with no model stored, then after
 * settings with "ask" switched off are stored through the assistant, and finally for a key left
 * on. aiFail is checked with a model error, whose code is kept, and with a plain coded error,
 * which is answered as model_error.
 */
#include "api/assistant.h"

#include <gtest/gtest.h>

#include "ai/assistant.h"
#include "ai/llm.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

TEST(AIGate, AnswersNoModelAndFeatureOff) {
  base::TempDir dir = *base::TempDir::Make("api-ai-");
  Server s{Config{}, base::Logger(base::DiscardSink())};
  s.setupDir = dir.path();
  {
    base::ResponseRecorder w;
    EXPECT_FALSE(aiOn(s, w, "ask").first);
    EXPECT_EQ(w.code(), 409);
    EXPECT_EQ(w.body(),
              R"({"error":{"code":"no_model","message":"connect a language model on the Intelligence page first"}})" "\n");
  }
  // Storing these settings turns AI on for the gate and lists "ask" in Off, so the next check gets
  // past no_model and stops at feature_off.
  ai::AIBody body;
  body.Enabled = true;
  body.BaseURL = "http://127.0.0.1:1/v1";
  body.Model = "m";
  body.Off = std::vector<std::string>{"ask"};
  ASSERT_TRUE(s.assistant().put(body).ok());
  {
    base::ResponseRecorder w;
    EXPECT_FALSE(aiOn(s, w, "ask").first);
    EXPECT_EQ(w.body(),
              R"({"error":{"code":"feature_off","message":"this AI feature is switched off on the Intelligence page"}})" "\n");
  }
  base::ResponseRecorder w;
  // "act" is not in Off, so the gate passes, returns the stored settings and writes no body.
  auto [on, settings] = aiOn(s, w, "act");
  EXPECT_TRUE(on);
  EXPECT_EQ(settings.Model, "m");
  EXPECT_EQ(w.body(), "");
}

TEST(AIFail, AnswersModelErrors) {
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {ai::llmError("pool_not_ready", "the pooled model is not running here"),
       R"({"error":{"code":"pool_not_ready","message":"the pooled model is not running here"}})" "\n"},
      {base::Error::Code("transport", "no route"), R"({"error":{"code":"model_error","message":"no route"}})" "\n"},
  };
  for (const auto& [err, want] : cases) {
    base::ResponseRecorder w;
    aiFail(w, err);
    EXPECT_EQ(w.code(), 502);
    EXPECT_EQ(w.body(), want);
  }
}

}  // namespace
}  // namespace tarvel::api
