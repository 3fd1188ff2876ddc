/*
 * Builds the JSON commands that save an assist pipeline, and reads a conversation answer back into
 * a TryAnswer. SaveCommand checks the name and the language before it returns anything, so a
 * refused save yields only an error. EngineCommand copies a listed pipeline field by field and
 * replaces only the engine and, if given, the conversation language.
 */
#include "voice/pipeline.h"

#include "base/text.h"
#include "rooms/names.h"

namespace tarvel::voice {

namespace {

// A field as a save sends it: missing and empty texts as null.
base::Json field(const std::map<std::string, base::Json>& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it == body.end()) return base::Json();
  // Only an empty string becomes null; false, 0 or an empty array is passed through as given.
  if (it->second.is_string() && it->second.string_value().empty()) return base::Json();
  return it->second;
}

}  // namespace

base::Result<base::Json> SaveCommand(const std::map<std::string, base::Json>& body, std::string_view id) {
  auto name = body.find("name");
  std::optional<std::string> clean;
  // A number or a missing name leaves clean empty, so it is refused exactly as a name that
  // cleaning rejects.
  if (name != body.end() && name->second.is_string()) clean = rooms::CleanName(name->second.string_value());
  if (!clean) return base::Error::Code("bad_name", "a name needs 1 to 60 characters");

  base::Json cmd = base::Json::Object();
  cmd.Set("type", id.empty() ? "assist_pipeline/pipeline/create" : "assist_pipeline/pipeline/update");
  if (!id.empty()) cmd.Set("pipeline_id", id);
  for (std::string_view key : kAssistantFields) {
    if (key == "name")
      cmd.Set(key, *clean);
    else if (key == "prefer_local_intents")
      cmd.Set(key, field(body, key).bool_value());
    else
      cmd.Set(key, field(body, key));
  }
  // Null here covers both a missing language and "", because field turns both into null.
  if (cmd["language"].is_null()) return base::Error::Code("bad_language", "choose a language");
  if (cmd["conversation_engine"].is_null()) cmd.Set("conversation_engine", kDefaultEngine);
  // Copies the command's own language, so a body with only "language":"de" sends "de" for both
  // fields.
  if (cmd["conversation_language"].is_null()) cmd.Set("conversation_language", cmd["language"]);
  return cmd;
}

base::Json EngineCommand(const base::Json& pipeline, std::string_view engine, std::string_view language) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "assist_pipeline/pipeline/update");
  cmd.Set("pipeline_id", pipeline["id"]);
  for (std::string_view key : kAssistantFields) cmd.Set(key, pipeline[key]);
  cmd.Set("conversation_engine", engine);
  // When language is empty, the value copied by the loop above stays.
  if (!language.empty()) cmd.Set("conversation_language", language);
  return cmd;
}

std::optional<std::string> TrySentence(std::string_view text) {
  // RuneCount counts characters, so 300 three-byte characters, 900 bytes, are still allowed.
  if (base::RuneCount(text) > 300) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

TryAnswer ReadTryAnswer(const base::Json& response) {
  TryAnswer out;
  const base::Json& speech = response["speech"]["plain"]["speech"];
  if (speech.is_string()) out.speech = speech.string_value();
  if (const base::Json* type = response.Find("response_type")) out.type = *type;
  for (std::string_view list : {"success", "targets"})
    for (const base::Json& item : response["data"][list].items()) {
      const base::Json& name = item["name"];
      // Items with no name, a name that is not a string, or an empty name are skipped.
      if (name.is_string() && !name.string_value().empty()) out.targets.push_back(name.string_value());
    }
  return out;
}

}  // namespace tarvel::voice
