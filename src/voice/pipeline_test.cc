/*
 * Table and example tests for the pipeline command builders. Each SaveCommand case is compared as
 * one string, either the serialized command or "code: message", so the field order, the defaults
 * and the order of the checks are all pinned. The other tests fix what EngineCommand copies, where
 * TrySentence counts its limit, and what ReadTryAnswer skips.
 */
#include "voice/pipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"

namespace tarvel::voice {
namespace {

// Parses the text as a JSON object and copies its top-level members into the map SaveCommand
// takes; a parse failure fails the EXPECT_TRUE and yields an empty map.
std::map<std::string, base::Json> body(std::string_view text) {
  std::map<std::string, base::Json> out;
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  if (j.ok())
    for (const base::JsonMember& m : j->members()) out[m.key] = m.value;
  return out;
}

TEST(SaveCommand, SendsAllTwelveFieldsOrRefusesBeforeSending) {
  struct Case {
    std::string_view body;
    std::string_view id;
    std::string_view want;  // the command, or "code: message"
  };
  const std::string sixtyOne(61, 'n');
  // A 61-character name together with an empty language; the expected result is still bad_name,
  // because the name is looked at first.
  const std::string tooLong = R"({"name":")" + sixtyOne + R"(","language":""})";
  // The first case squeezes the spaced name to "Kitchen voice" and fills both defaults. The second
  // turns an empty text into null, keeps the number 7, reads "yes" as false and leaves out the
  // unknown "extra". The third keeps a conversation language that is given.
  const Case cases[] = {
      {R"({"name":"  Kitchen   voice ","language":"de"})", "",
       R"({"type":"assist_pipeline/pipeline/create","name":"Kitchen voice","language":"de",)"
       R"("conversation_engine":"conversation.home_assistant","conversation_language":"de","stt_engine":null,)"
       R"("stt_language":null,"tts_engine":null,"tts_language":null,"tts_voice":null,"wake_word_entity":null,)"
       R"("wake_word_id":null,"prefer_local_intents":false})"},
      // An update clears what it leaves out; empty texts are null, other values as given.
      {R"({"name":"A","language":"en","tts_voice":"","stt_engine":"stt.x","conversation_engine":"c.y",)"
       R"("wake_word_id":7,"prefer_local_intents":"yes","extra":1})",
       "p1",
       R"({"type":"assist_pipeline/pipeline/update","pipeline_id":"p1","name":"A","language":"en",)"
       R"("conversation_engine":"c.y","conversation_language":"en","stt_engine":"stt.x","stt_language":null,)"
       R"("tts_engine":null,"tts_language":null,"tts_voice":null,"wake_word_entity":null,"wake_word_id":7,)"
       R"("prefer_local_intents":false})"},
      {R"({"name":"A","language":"en","conversation_language":"fr","prefer_local_intents":true})", "",
       R"({"type":"assist_pipeline/pipeline/create","name":"A","language":"en",)"
       R"("conversation_engine":"conversation.home_assistant","conversation_language":"fr","stt_engine":null,)"
       R"("stt_language":null,"tts_engine":null,"tts_language":null,"tts_voice":null,"wake_word_entity":null,)"
       R"("wake_word_id":null,"prefer_local_intents":true})"},
      // The name is looked at before the language.
      {tooLong, "", "bad_name: a name needs 1 to 60 characters"},
      {R"({"name":"   ","language":"en"})", "", "bad_name: a name needs 1 to 60 characters"},
      {R"({"name":5,"language":"en"})", "", "bad_name: a name needs 1 to 60 characters"},
      {R"({"language":"en"})", "", "bad_name: a name needs 1 to 60 characters"},
      {R"({"name":"A","language":""})", "", "bad_language: choose a language"},
      {R"({"name":"A"})", "", "bad_language: choose a language"},
  };
  // Each case gets a fresh map from body, so no field from one case carries into the next.
  for (const Case& c : cases) {
    base::Result<base::Json> got = SaveCommand(body(c.body), c.id);
    // Folding success and error into one string lets a single EXPECT_EQ check both kinds of
    // outcome and print the body on failure.
    std::string text = got.ok() ? *base::ToJson(*got) : got.error().code() + ": " + got.error().message();
    EXPECT_EQ(text, c.want) << c.body;
  }
}

TEST(EngineCommand, CopiesThePipelineAndSetsTheEngine) {
  base::Json p = *base::ParseJson(
      R"({"id":"p1","name":"Home","language":"en","conversation_engine":"conversation.home_assistant",)"
      R"("conversation_language":"en","tts_engine":"tts.x","prefer_local_intents":true,"other":1})");
  // "id" becomes pipeline_id, "other" is not copied, absent fields come out as null, and "*" is
  // passed through as the conversation language.
  EXPECT_EQ(*base::ToJson(EngineCommand(p, "conversation.ollama", "*")),
            R"({"type":"assist_pipeline/pipeline/update","pipeline_id":"p1","name":"Home","language":"en",)"
            R"("conversation_engine":"conversation.ollama","conversation_language":"*","stt_engine":null,)"
            R"("stt_language":null,"tts_engine":"tts.x","tts_language":null,"tts_voice":null,)"
            R"("wake_word_entity":null,"wake_word_id":null,"prefer_local_intents":true})");
  // No language keeps the pipeline's own.
  EXPECT_EQ(EngineCommand(p, "conversation.home_assistant", "")["conversation_language"].string_value(), "en");
}

TEST(TrySentence, CountsCharactersBeforeTrimming) {
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "灯";
  // 300 three-byte characters are 900 bytes yet are accepted, so the limit counts characters, not
  // bytes.
  EXPECT_EQ(TrySentence(chinese), chinese);
  EXPECT_EQ(TrySentence(chinese + "灯"), std::nullopt);
  EXPECT_EQ(TrySentence(" " + chinese), std::nullopt);  // 301 before trimming
  EXPECT_EQ(TrySentence("  turn on the lamp \n"), "turn on the lamp");
  EXPECT_EQ(TrySentence(" \t "), std::nullopt);
}

TEST(ReadTryAnswer, TakesSpeechTypeAndTargets) {
  TryAnswer a = ReadTryAnswer(*base::ParseJson(
      R"({"speech":{"plain":{"speech":"Turned on the lights"}},"response_type":"action_done",)"
      R"("data":{"success":[{"name":"Kitchen lamp"},{"name":""},{"id":"x"}],"targets":[{"name":"Kitchen"}]}})"));
  EXPECT_EQ(a.speech, "Turned on the lights");
  EXPECT_EQ(a.type.string_value(), "action_done");
  // The empty name and the item without a name are skipped, and the success name comes before the
  // target name.
  EXPECT_EQ(a.targets, (std::vector<std::string>{"Kitchen lamp", "Kitchen"}));

  TryAnswer none = ReadTryAnswer(*base::ParseJson(R"({"speech":{"plain":{}}})"));
  EXPECT_EQ(none.speech, "");
  // With no speech text, no response_type and no data, the defaults remain: empty text, null type,
  // no targets.
  EXPECT_TRUE(none.type.is_null());
  EXPECT_TRUE(none.targets.empty());
}

}  // namespace
}  // namespace tarvel::voice
