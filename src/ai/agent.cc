/*
 * Carries out the model side of one assistant turn. Trail gathers, under one mutex, what tools did
 * or proposed during a run, and runLoop reads its acted() to decide whether a command answered
 * only in words gets a nudge. historyRecord takes the bracketed record notes off earlier assistant
 * answers and folds them into one note for the system text. stripRecordNotes removes such notes
 * from a fresh reply before runLoop returns it. looksLikeCommand is a keyword test, in Chinese and
 * English, for a message that asks for a change.
 */
#include "ai/agent.h"

#include <algorithm>
#include <array>

#include "ai/text.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::ai {

void jsonFields(base::JsonRecord& r, Done& d) {
  r.Name("ai.done").Field("text", d.Text);
  r.Field("undoId", d.UndoID, base::kJsonOmitEmpty);
  r.Field("status", d.Status, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Pending& p) {
  r.Name("ai.pending").Field("id", p.ID);
  r.Field("text", p.Text);
}

void Trail::add(const std::function<void(TrailLists&)>& fn) {
  std::lock_guard lock(mu_);
  fn(lists_);
}

TrailLists Trail::lists() const {
  std::lock_guard lock(mu_);
  return lists_;
}

// Acting tools match by exact name, so a tool that only reads, such as find_devices, never makes a
// run count as acted; a single pending proposal does.
bool Trail::acted() const {
  static const std::array<std::string_view, 14> kActing = {
      "control_device",  "run_scene",       "automation_switch", "organize_home",   "create_automation",
      "edit_automation", "delete_automation", "fix_integration", "hide_entities",   "setup_integration",
      "schedule_once",   "cancel_scheduled", "install_updates",  "restore_backup"};
  std::lock_guard lock(mu_);
  if (!lists_.done.empty() || !lists_.pending.empty()) return true;
  for (const std::string& u : lists_.used)
    if (std::find(kActing.begin(), kActing.end(), u) != kActing.end()) return true;
  return false;
}

namespace {

// With its trailing space this is the prefix historyRecord requires, while stripRecordNotes
// matches the shorter "done then:" and so also drops a note written without the space.
constexpr std::string_view kDoneThen = "done then: ";
constexpr std::string_view kNothing = "no device was changed in this answer";

std::string contentText(const LlmMsg& m) { return m.Content.is_string() ? m.Content.string_value() : std::string(); }

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool wordByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes 0x80 and up count as word bytes, so an English keyword directly beside a Chinese
  // character is not a whole word; uppercase letters do not count, so callers lower the text
  // first.
  return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

bool holdsWord(std::string_view text, std::string_view word) {
  // Every occurrence is tried, not only the first: in "sunset, set it" the first "set" follows "n"
  // and fails, the second is bounded by spaces and matches.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool before = at == 0 || !wordByte(text[at - 1]);
    std::size_t end = at + word.size();
    bool after = end >= text.size() || !wordByte(text[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

const char* const kNudgeNothingChanged =
    "(Tarvel: nothing was changed in this turn — writing that it is done does not do it, and the states in earlier "
    "messages may be out of date. Carry out my request now by calling control_device or run_scene, then answer in "
    "one sentence. Only if my last message did not ask to change anything, answer it without a tool.)";
const char* const kNudgeNoText = "(Tarvel: your last answer had no text. Answer my last message in words now.)";

HistoryRecord historyRecord(std::vector<LlmMsg> messages) {
  HistoryRecord out;
  std::vector<std::string> items;
  int number = 0;
  for (LlmMsg& m : messages) {
    if (m.Role != "assistant") continue;
    // Every assistant message is counted, noted or not, so "answer N" is its position among the
    // assistant messages.
    ++number;
    std::string text = contentText(m);
    std::string_view t = text;
    while (!t.empty() && isSpaceByte(t.back())) t.remove_suffix(1);
    // Only a note that ends the message, after trailing spaces, is taken; "[x] stays" ends in text
    // and is left as it is.
    if (t.empty() || t.back() != ']') continue;
    std::size_t open = t.rfind('[');
    if (open == std::string_view::npos) continue;
    std::string_view inner = t.substr(open + 1, t.size() - open - 2);
    std::string item;
    // A "]" inside the note means the last "[" did not open one clean note, so the message is kept
    // whole.
    if (inner.substr(0, kDoneThen.size()) == kDoneThen && inner.find(']') == std::string_view::npos) {
      item = "answer " + std::to_string(number) + " changed: " + oneLine(inner.substr(kDoneThen.size()));
    } else if (inner == kNothing) {
      item = "answer " + std::to_string(number) + " changed nothing";
    } else {
      continue;
    }
    items.push_back(std::move(item));
    // The text before the note is kept, trimmed: "Done. [done then: lamp\non] " becomes "Done."
    // and yields the item "answer 1 changed: lamp on".
    m.Content = base::Json(std::string(base::TrimSpace(t.substr(0, open))));
  }
  out.messages = std::move(messages);
  if (!items.empty()) {
    out.note =
        "\nTarvel's record of what your earlier answers in this conversation really did (the person does not see "
        "it; never write such notes yourself — only a tool call changes a device): ";
    for (std::size_t i = 0; i < items.size(); ++i) out.note += (i ? "; " : "") + items[i];
    out.note += ".";
  }
  return out;
}

std::string stripRecordNotes(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('[', i);
    if (open == std::string_view::npos) break;
    std::string_view rest = text.substr(open + 1);
    std::size_t close = rest.find(']');
    // A closed bracket starting with either prefix counts anywhere in the text, not only at the
    // end; an unclosed "[" stays as text.
    bool note = close != std::string_view::npos &&
                (rest.starts_with("done then:") || rest.starts_with("no device was changed"));
    if (!note) {
      // Not a note: copy through the "[" and resume right after it, so a later note is still
      // found.
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    std::size_t start = open;
    while (start > i && isSpaceByte(text[start - 1])) --start;
    out.append(text.substr(i, start - i));
    i = open + 1 + close + 1;
  }
  if (i < text.size()) out.append(text.substr(i));
  return std::string(base::TrimSpace(out));
}

bool looksLikeCommand(std::string_view text) {
  std::string t(base::TrimSpace(base::ToLower(text)));
  if (t.empty()) return false;
  auto has = [&t](std::string_view w) { return t.find(w) != std::string::npos; };
  // A question is no command unless it holds 帮我 or 请: "客厅灯打开了吗？" is false, while "请打开客厅灯？" goes on
  // to the keywords and is true.
  if ((has("?") || has("？")) && !has("帮我") && !has("请")) return false;
  static const std::array<std::string_view, 26> kChinese = {
      "打开", "关闭", "关掉", "关上", "开启", "开一下", "关一下", "调到", "调高", "调低", "调亮", "调暗", "设为",
      "设成", "设置", "启动", "停止", "暂停", "继续播放", "播放", "拉开", "拉上", "升起", "降下", "开灯", "关灯"};
  for (std::string_view w : kChinese)
    if (has(w)) return true;
  // A message that starts with 开 or 关, as "开空调", is a command even without a listed verb.
  if (t.rfind("开", 0) == 0 || t.rfind("关", 0) == 0) return true;
  static const std::array<std::string_view, 13> kEnglish = {"turn on", "turn off", "switch on", "switch off", "set",
                                                            "open",    "close",    "start",     "stop",       "dim",
                                                            "brighten", "pause",   "play"};
  for (std::string_view w : kEnglish)
    if (holdsWord(t, w)) return true;
  return false;
}

base::Result<std::string> runLoop(const base::Context& ctx, Assistant& a, const AISettings& settings, LoopInput in,
                                  const Trail& trail, const CallToolFn& call) {
  int nudges = 0;
  for (int round = 0; round < in.rounds; ++round) {
    bool last = round == in.rounds - 1;
    LlmRequest req;
    req.Feature = in.feature;
    req.User = in.user;
    req.Messages = in.conversation;
    // The last round offers no tools so the model must answer in words; a reply that still calls
    // tools there leaves the loop with the error below.
    if (!last) req.Tools = in.tools;
    req.MaxTokens = 1500;
    TRY(LlmReply reply, a.llm(ctx, req, settings));
    if (!reply.ToolCalls.empty()) {
      // The assistant message with its calls goes in before the tool answers, each tied to its
      // call by ToolCallID, in the order the model asked.
      LlmMsg asked = textMsg("assistant", reply.Text);
      asked.ToolCalls = reply.ToolCalls;
      in.conversation.push_back(std::move(asked));
      for (const LlmToolCall& c : reply.ToolCalls) {
        LlmMsg answer = textMsg("tool", call(ctx, c.Function.Name, c.Function.Arguments));
        answer.ToolCallID = c.ID;
        answer.Name = c.Function.Name;
        in.conversation.push_back(std::move(answer));
      }
      continue;
    }
    std::string text = stripRecordNotes(reply.Text);
    // At most two nudges, and only while two rounds remain after this one, so the nudged model
    // still has a round with tools and one to answer; with 12 rounds, nudges fall in rounds 0 to
    // 9.
    if (in.commandMode && nudges < 2 && round < in.rounds - 2 && !trail.acted()) {
      in.conversation.push_back(textMsg("assistant", text));
      in.conversation.push_back(textMsg("user", kNudgeNothingChanged));
      ++nudges;
      continue;
    }
    // A blank reply in the last round is returned as it is; earlier, the blank reply is not kept
    // and only the nudge for words is added.
    if (!base::TrimSpace(text).empty() || last) return text;
    in.conversation.push_back(textMsg("user", kNudgeNoText));
  }
  // Reached when the last round still brought tool calls, or when rounds is zero or less.
  return llmError(kModelError, "the model kept looking things up without answering");
}

}  // namespace tarvel::ai
