// The hub's connection to its one language model: the settings and the key in the data
// directory, the chat-completion client every model call goes through (with its audit),
// the owner's model test and capability check-up, and the table of models that plugins
// offer. The hub holds one Assistant (Server::assistant); the routes and the Plugin API
// operation are thin glue over it.
//
// Files, all in the data directory: ai.json (the settings, two-space indented, never the
// key), ai_key (the key and a newline, mode 0600), ai_audit.jsonl and ai_usage.json
// (audit.h), ai_cache.json (explain.h) and ai_dismissed.json (suggest.h). Every reader
// reads the files afresh, so a write is seen at once. Without a data directory the
// settings read as the zero record (AI off) and nothing is kept.
//
// Thread-safe: any number of calls at once. The settings lock serialises the settings
// writes (put, storeCaps); model calls hold no lock of this object while they wait for
// the model. The Assistant must outlive every call in flight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/audit.h"
#include "ai/brief.h"
#include "ai/explain.h"
#include "ai/llm.h"
#include "ai/memo.h"
#include "ai/offers.h"
#include "ai/settings.h"
#include "ai/suggest.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::ai {

// Runs a named task on the node that serves it and answers its JSON result. A refusal
// of the task itself (a task error, or the model error the serving node returned) is an
// Error that carries a code, which is passed on with its message; an Error without a
// code is a failure to run the task at all.
using RunTaskFn =
    std::function<base::Result<base::Json>(const base::Context& ctx, std::string_view task, const base::Json& input)>;

struct AssistantOptions {
  std::string dir;  // the data directory; "" keeps nothing
  // The hub's local time (audit times and usage days); the system clock in the system's
  // zone when unset.
  std::function<base::Time()> now;
  // The outgoing client for model calls; a client of its own when null.
  base::HttpClientPtr http;
  // Multi-node homes: whether a base address is the local model service that another
  // node serves, and how the task "ai.chat" runs there. Unset (a single hub): every
  // call is made from here.
  std::function<bool(std::string_view baseURL)> dispatchLocal;
  RunTaskFn runTask;
};

class Assistant {
 public:
  explicit Assistant(AssistantOptions o);
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // --- settings (assistant.cc) ---
  bool hasDir() const { return !opts_.dir.empty(); }
  // The stored settings, HasKey and Local derived and Caps dropped unless it belongs to
  // Model at BaseURL. Never fails: what does not decode reads as zero values.
  AISettings settings() const;
  // Writes ai.json from s (HasKey and Local written as false).
  base::Status saveSettings(AISettings s) const;
  // The stored key, trimmed; "" when there is none.
  std::string key() const;
  // Whether ai.json exists.
  bool configured() const;

  // The settings write of a checked body (AIBody::check passed), under the settings
  // lock: the key first (clearKey deletes it; a non-blank apiKey replaces it; a new
  // scheme, host or port of the base address without a new key deletes it, so a key
  // never goes to an address it was not given for), then ai.json. Answers the settings
  // as read back; errors carry status 409 "unsupported" without a data directory and
  // 500 "internal" for a file that could not be written.
  base::Result<AISettings> put(const AIBody& body);

  // Stores a check-up's result under the settings lock, re-reading the settings first:
  // only while their model and base address are still the ones checked, so a settings
  // write during the check-up is never lost nor given another model's capabilities.
  base::Status storeCaps(const AICaps& caps);

  // --- the chat-completion client (llm.cc) ---
  // With the settings' base address and model and the stored key.
  base::Result<LlmReply> llm(const base::Context& ctx, const LlmRequest& req, const AISettings& s);
  // Hands the call to the node of the local model service as the task "ai.chat" when
  // dispatchLocal says so; otherwise llmDirect.
  base::Result<LlmReply> llmWith(const base::Context& ctx, std::string_view baseURL, std::string_view model,
                                 std::string_view key, const LlmRequest& req);
  // One POST to baseURL + "/chat/completions" and one audit entry, success or not.
  // Every failure is an llmError "model_error": "the model did not answer: ...", the
  // status line and the server's message, or "the answer is not an OpenAI-compatible
  // chat completion". The key is sent only in the Authorization header.
  base::Result<LlmReply> llmDirect(const base::Context& ctx, std::string_view baseURL, std::string_view model,
                                   std::string_view key, const LlmRequest& req);

  // --- the model test and the check-up (checkup.cc) ---
  // One plain, unaudited chat call (temperature 0), the first choice's text trimmed.
  base::Result<std::string> chat(const base::Context& ctx, std::string_view baseURL, std::string_view model,
                                 std::string_view key, const std::vector<LlmMsg>& messages, int maxTokens);
  // The four probes (reply, json, tools, vision) through llm, audited as "checkup".
  AICaps runCheckup(const base::Context& ctx, std::string_view user, const AISettings& s);

  // --- the audit and the offered models ---
  Audit& audit() { return audit_; }
  Offers& offers() { return offers_; }
  // The remembered memos (memo.h), in the same data directory.
  Memos& memos() { return memos_; }
  // The model features' own stores, each with its own lock: the sentence cache
  // (ai_cache.json), the day's home briefs and the suggestion answers with their
  // dismissals (ai_dismissed.json).
  ExplainCache& explainCache() { return explainCache_; }
  Briefs& briefs() { return briefs_; }
  Suggestions& suggestions() { return suggestions_; }

  // The hub's local time now.
  base::Time now() const { return opts_.now(); }

 private:
  std::string path(std::string_view name) const;
  // Posts body and reads at most limit bytes of the reply (the rest is left unread).
  base::Result<base::HttpResponse> post(const base::Context& ctx, std::string_view baseURL, std::string_view key,
                                        std::string body, std::chrono::milliseconds timeout, std::size_t limit);

  AssistantOptions opts_;
  Audit audit_;
  Offers offers_;
  Memos memos_;
  ExplainCache explainCache_;
  Briefs briefs_;
  Suggestions suggestions_;
  std::mutex settingsMu_;  // the settings lock: held by put and storeCaps for their whole length
};

}  // namespace tarvel::ai
