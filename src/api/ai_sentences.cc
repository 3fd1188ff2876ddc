// The automation sentences (one automation, or all of them in batches of twelve, at
// most 120 reaching the model per request) with their cache, and the review of an
// automation or script before it is saved.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "ai/explain.h"
#include "ai/llm.h"
#include "ai/tooltext.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_features.h"
#include "api/assistant.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Automations without a cached sentence go to the model twelve to one call.
constexpr std::size_t kBatch = 12;
// At most 120 uncached automations, ten batches, are sent per request; the rest are left out of
// this answer and reach the model on a later request, since those done are cached by then.
constexpr std::size_t kMostPerRequest = 120;

// The friendly name of every entity whose id the configuration names in double quotes.
std::map<std::string, std::string> entityNames(Server& s, const base::Json& value) {
  std::map<std::string, std::string> out;
  if (s.store == nullptr) return out;
  const std::string text = ai::modelJSON(value);
  for (const ha::State& st : s.store->StatesWithPrefix({""})) {
    if (text.find("\"" + st.entity_id + "\"") == std::string::npos) continue;
    const base::Json& name = st.attributes["friendly_name"];
    out[st.entity_id] = name.is_string() ? name.string_value() : "";
  }
  return out;
}

base::Json namesJSON(const std::map<std::string, std::string>& names) {
  base::Json out = base::Json::Object();
  for (const auto& [id, name] : names) out.Set(id, name);
  return out;
}

// ending follows the language name directly, and decides the reply's form: the sentence alone, or
// a JSON object of sentences.
std::string sentenceInstruction(std::string_view lang, std::string_view ending) {
  return "You describe Home Assistant automations in one plain sentence each, for the family: when it runs, under\n"
         "which conditions, what it does. Use the names of the entities given, not their ids. At most 40 words (or 60 "
         "Chinese characters). Answer in " +
         ai::answerLanguage(lang) + std::string(ending);
}

}  // namespace

// Reads through the editor's config route as p; a failing status, a body that does not parse or a
// missing or non-object config all become not_found.
base::Result<base::Json> automationConfigFor(Server& s, const base::Context& ctx, const auth::Principal& p,
                                             const std::string& id) {
  InnerReply r = inner(s, ctx, p, "GET", "/api/v1/automations/{id}/config", {{"id", id}}, std::nullopt);
  if (r.status < 400)
    if (base::Result<base::Json> j = base::ParseJson(r.body); j.ok())
      if (const base::Json* config = j->Find("config"); config != nullptr && config->is_object()) return *config;
  return ai::llmError("not_found", "this automation's configuration cannot be read (it may be written in YAML files)");
}

// The cache key covers the language and the whole configuration, so one automation in two
// languages or after any edit gets its own entry; a hit answers without the model.
base::Result<std::string> explainAutomation(Server& s, const base::Context& ctx, const auth::Principal& p,
                                            const ai::AISettings& a, const ExplainBody& body) {
  base::Json config;
  if (body.Config) {
    config = *body.Config;
  } else {
    // Only reading by id needs the administrator; a configuration sent in the body is explained
    // for any caller.
    if (!auth::Can(&p, auth::kScopeAdmin)) return ai::llmError("forbidden", "only the administrator can read automations");
    TRY(config, automationConfigFor(s, ctx, p, body.ID));
  }
  ai::ExplainCache& cache = s.assistant().explainCache();
  const std::string key = ai::cacheKey("auto", body.Lang, config);
  if (std::optional<std::string> hit = cache.get(key)) return *hit;
  std::string user = "Entities: " + ai::modelJSON(namesJSON(entityNames(s, config))) +
                     "\nAutomation: " + ai::modelJSON(config);
  TRY(std::string answer, oneShot(s, ctx, p, "explain", sentenceInstruction(body.Lang, " with the sentence only."),
                                  std::move(user), 200, false, a));
  // A blank answer is no sentence: it is answered but never cached.
  std::string sentence(base::TrimSpace(answer));
  if (!sentence.empty()) cache.put({{key, sentence}});
  return sentence;
}

// Gathers each automation's configuration as p, takes cached sentences, sends the rest in batches
// and answers every sentence found, keyed by automation id.
void explainAll(Server& s, base::ResponseWriter& w, const base::Context& ctx, const auth::Principal& p,
                const ai::AISettings& a, const ExplainBody& body) {
  if (s.store == nullptr) {
    notReady(w, base::Error(store::Store::kNotLoaded));
    return;
  }
  base::Result<std::vector<model::Automation>> list = s.store->Automations();
  // notReady is true when it has written an error answer.
  if (notReady(w, list.ok() ? base::Ok() : base::Status(list.error()))) return;
  ai::ExplainCache& cache = s.assistant().explainCache();
  struct Todo {
    std::string id, key;
    base::Json config;
  };
  std::map<std::string, std::string> sentences;
  std::vector<Todo> todo;
  for (const model::Automation& au : *list) {
    // Automations whose configuration cannot be read are left out of the answer without an error.
    base::Result<base::Json> config = automationConfigFor(s, ctx, p, au.id);
    if (!config.ok()) continue;
    std::string key = ai::cacheKey("auto", body.Lang, *config);
    if (std::optional<std::string> hit = cache.get(key)) {
      sentences[au.id] = *hit;
      continue;
    }
    todo.push_back({au.id, std::move(key), std::move(*config)});
  }
  const std::string system =
      sentenceInstruction(body.Lang, R"( with a JSON object {"<automation id>": "<sentence>", ...}.)");
  for (std::size_t start = 0; start < todo.size() && start < kMostPerRequest; start += kBatch) {
    const std::size_t end = std::min(todo.size(), start + kBatch);
    base::Json configs = base::Json::Object();
    std::map<std::string, std::string> names;
    for (std::size_t i = start; i < end; ++i) {
      configs.Set(todo[i].id, todo[i].config);
      // merge keeps the first name of an entity several configurations share, so each id appears
      // once in the batch's list.
      names.merge(entityNames(s, todo[i].config));
    }
    std::string user = "Entities: " + ai::modelJSON(namesJSON(names)) + "\nAutomations: " + ai::modelJSON(configs);
    base::Result<std::string> reply = oneShot(s, ctx, p, "explain", system, std::move(user), 2500, true, a);
    // A model error ends the request through aiFail; batches done before it are already cached, so
    // a retry sends only the rest.
    if (!reply.ok()) return aiFail(w, reply.error());
    base::Result<base::Json> got = ai::jsonObject(*reply);
    // A batch whose reply is not a JSON object is skipped; its automations stay uncached and
    // absent from the answer.
    if (!got.ok()) continue;
    std::map<std::string, std::string> entries;
    for (std::size_t i = start; i < end; ++i) {
      // Missing, non-string or blank entries are skipped for that automation only.
      const base::Json& text = (*got)[todo[i].id];
      if (!text.is_string()) continue;
      std::string sentence(base::TrimSpace(text.string_value()));
      if (sentence.empty()) continue;
      sentences[todo[i].id] = sentence;
      entries[todo[i].key] = std::move(sentence);
    }
    cache.put(entries);
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("sentences");
    jw.BeginObject();
    // Written in the store's automation order, only for automations that got a sentence.
    for (const model::Automation& au : *list)
      if (auto it = sentences.find(au.id); it != sentences.end()) jw.Field(au.id, it->second);
    jw.EndObject();
    jw.Field("model", a.Model);
    jw.EndObject();
  });
}

base::Result<std::string> reviewConfig(Server& s, const base::Context& ctx, const auth::Principal& p,
                                       const ai::AISettings& a, const ExplainBody& body) {
  // Reviews only a configuration sent in the body; there is no lookup by id here.
  if (!body.Config) return ai::llmError("bad_request", "nothing to review");
  const base::Json& config = *body.Config;
  base::Json states = base::Json::Object();
  for (const auto& [id, name] : entityNames(s, config)) {
    // entityNames is empty without a store, so this line is reached only when s.store is set.
    std::optional<ha::State> st = s.store->StateOf(id);
    if (!st) continue;
    const base::Json& unit = st->attributes["unit_of_measurement"];
    base::Json one = base::Json::Object();
    one.Set("name", name);
    one.Set("state", st->state);
    one.Set("unit", unit.is_string() ? unit.string_value() : "");
    states.Set(id, std::move(one));
  }
  std::string others;
  if (s.store != nullptr)
    if (base::Result<std::vector<model::Automation>> list = s.store->Automations(); list.ok())
      for (const model::Automation& au : *list) others += (others.empty() ? "" : ", ") + au.name;
  std::string system =
      "You review a Home Assistant automation or script before it is saved. Look for real problems only: triggers "
      "that never fire or fire too often, conditions that can never be true together, times in the wrong format, "
      "entities that are \"unavailable\" or missing, loops, actions that fight another automation (judge from the "
      "names given), a missing \"for\" on flickering sensors, mode \"single\" dropping repeated runs when that "
      "matters, devices left on forever. Answer in " +
      ai::answerLanguage(body.Lang) +
      " as a short list, most\nimportant first, each line: the problem, then the fix. If it looks fine, say so in one "
      "sentence.";
  std::string user = "Current states: " + ai::modelJSON(states) + "\nOther automations: " + others +
                     "\nConfiguration: " + ai::modelJSON(config);
  // The model's text is answered as it is, untrimmed and never cached.
  return oneShot(s, ctx, p, "explain", std::move(system), std::move(user), 700, false, a);
}

}  // namespace tarvel::api
