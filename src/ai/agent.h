// The assistant's conversation turn, apart from the hub: the trail of one run (Trail:
// what was done, what waits for confirmation, which tools the model used), the record
// notes that clients append to earlier answers (historyRecord, stripRecordNotes), the
// test for a message that asks to change a device (looksLikeCommand) and the loop that
// lets the model call tools round after round (runLoop). The hub's side (which tools a
// person may use, how a tool reads the hub, the system text) is in api/ai_agent.h.
//
// Trail is thread-safe: tools may record into it while the run's owner reads it. The
// other functions keep no state.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant.h"
#include "ai/wire.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::ai {

// One change that was carried out.
struct Done {
  std::string Text;
  std::string UndoID;  // the held undo entry; left out when empty
  std::string Status;  // "sent", "unconfirmed" or "conflicted"; left out when empty
};
void jsonFields(base::JsonRecord& r, Done& d);

// One change held for the person's confirmation.
struct Pending {
  std::string ID;
  std::string Text;
};
void jsonFields(base::JsonRecord& r, Pending& p);

// The lists of a trail at one moment.
struct TrailLists {
  std::vector<Done> done;
  std::vector<Pending> pending;
  std::vector<std::string> used;
};

// What one agent run did: every change and read of the lists happens under its mutex.
class Trail {
 public:
  // Runs fn on the lists under the trail's mutex.
  void add(const std::function<void(TrailLists&)>& fn);
  // A copy of the lists.
  TrailLists lists() const;
  // Whether the run changed or proposed anything: done or pending not empty, or a tool
  // that acts among used.
  bool acted() const;

 private:
  mutable std::mutex mu_;
  TrailLists lists_;  // guarded by mu_
};

// The record notes of earlier assistant messages taken out, and the note on what those
// answers really did for the system text ("" when none carried a note).
struct HistoryRecord {
  std::vector<LlmMsg> messages;
  std::string note;
};
// messages: user and assistant messages with text contents.
HistoryRecord historyRecord(std::vector<LlmMsg> messages);

// The text without record notes ("[done then:…]", "[no device was changed…]"), trimmed.
std::string stripRecordNotes(std::string_view text);

// Whether a person's message asks to change a device.
bool looksLikeCommand(std::string_view text);

// The nudge sent when a command got words but no tool call, and the one for an empty answer.
extern const char* const kNudgeNothingChanged;
extern const char* const kNudgeNoText;

// What the loop needs of one run.
struct LoopInput {
  std::string feature;  // for the audit
  std::string user;     // the caller's name, for the audit
  std::vector<LlmMsg> conversation;  // the system message first
  std::vector<LlmTool> tools;        // declared in every round but the last
  int rounds = 12;
  bool commandMode = false;  // nudge a model that claims a change without a tool call
};

// Runs one tool call of the model: the tool's name and its arguments as JSON text; the
// answer is the text that goes back to the model.
using CallToolFn = std::function<std::string(const base::Context& ctx, std::string_view name, std::string_view args)>;

// The model called round after round (Assistant::llm with at most 1500 tokens). Answers
// the final reply (record notes stripped) or the model's error; a model that still calls
// tools in the last round fails with "the model kept looking things up without answering".
base::Result<std::string> runLoop(const base::Context& ctx, Assistant& a, const AISettings& settings, LoopInput in,
                                  const Trail& trail, const CallToolFn& call);

}  // namespace tarvel::ai
