/*
 * Checks the agent rules against exact strings: the file's bytes and their round trip, address
 * trimming and fallback, flow step error texts, and engine fallback.
 */
#include "voice/agent.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::voice {
namespace {

TEST(AgentState, OnOnlyWithAnEntry) {
  // Fields are in declaration order: entry, entity, pipeline, previous engine, client, address.
  AgentState s{"e1", "conversation.ollama_1", "p1", "<nil>", "c_1", "http://hub/api/v1/ollama"};
  const std::string file = AgentStateFile(s);
  // Two-space indent, no final line break, and the brackets of <nil> escaped.
  EXPECT_EQ(file,
            "{\n  \"entryId\": \"e1\",\n  \"entity\": \"conversation.ollama_1\",\n  \"pipeline\": \"p1\",\n"
            "  \"prevEngine\": \"\\u003cnil\\u003e\",\n  \"clientId\": \"c_1\",\n"
            "  \"url\": \"http://hub/api/v1/ollama\"\n}");
  std::optional<AgentState> back = ReadAgentState(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PrevEngine, "<nil>");
  EXPECT_EQ(back->URL, s.URL);
  // None of these decodes to a non-empty entryId, including an array and an object with only an
  // entity.
  for (std::string_view off : {"", "not json", "[]", R"({"entryId":""})", R"({"entity":"conversation.x"})"})
    EXPECT_FALSE(ReadAgentState(off).has_value()) << off;
}

TEST(AgentAddress, TrimsOrSuggests) {
  struct Case {
    std::string_view given, want;
  };
  const Case cases[] = {
      {"", "http://hub:8080/api/v1/ollama"},
      {"  ", "http://hub:8080/api/v1/ollama"},
      {" https://tarvel.example/api/v1/ollama/// ", "https://tarvel.example/api/v1/ollama"},
      {"///", "http://hub:8080/api/v1/ollama"},
      {"ftp://x", "bad_url: the address must start with http:// or https://"},
      {"tarvel.local/api/v1/ollama", "bad_url: the address must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = AgentAddress(c.given, "http://hub:8080/api/v1/ollama");
    EXPECT_EQ(got.ok() ? *got : got.error().code() + ": " + got.error().message(), c.want) << c.given;
  }
}

TEST(FlowStep, AbortsAndRefusalsReadAsGoValues) {
  struct Case {
    std::string_view result, want;
  };
  const Case cases[] = {
      {R"({"type":"abort","reason":"already_configured"})", "Home Assistant stopped the setup: already_configured"},
      {R"({"type":"abort"})", "Home Assistant stopped the setup: <nil>"},
      {R"({"type":"form","errors":{"base":"cannot_connect","url":"invalid"}})",
       "Home Assistant refused it: map[base:cannot_connect url:invalid] (can Home Assistant reach this address?)"},
      {R"({"type":"form","flow_id":"f1","errors":{}})", "ok"},
      {R"({"type":"form","flow_id":"f1","errors":null})", "ok"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> got = FlowStep(*base::ParseJson(c.result));
    EXPECT_EQ(got.ok() ? "ok" : got.error().message(), c.want) << c.result;
  }
}

TEST(RestoredEngine, FallsBackToHomeAssistantsOwn) {
  EXPECT_EQ(RestoredEngine("<nil>"), "conversation.home_assistant");
  EXPECT_EQ(RestoredEngine(""), "conversation.home_assistant");
  EXPECT_EQ(RestoredEngine("conversation.openai"), "conversation.openai");
}

}  // namespace
}  // namespace tarvel::voice
