// The AI audit log and the usage counts. Every model call leaves one entry in
// ai_audit.jsonl (compact JSON lines, oldest first, at most 200) and is counted in
// ai_usage.json (local date "2025-03-07" to {"requests","tokens","errors"}, days older
// than 62 days dropped). The owner reads the newest 50 entries with today's and this
// month's counts (Audit::View).
//
// The key never reaches the log: it travels only in the request's Authorization header.
// Pictures appear as "[picture]", the conversation is cut at 12,000 bytes and the reply
// at 600.
//
// Thread-safe: one lock serialises every write of both files and the reading of them.
// Without a data directory nothing is written and the view is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/wire.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ai {

inline constexpr std::string_view kAuditFile = "ai_audit.jsonl";
inline constexpr std::string_view kUsageFile = "ai_usage.json";

struct AuditEntry {
  base::Time At;  // when the call started, in the hub's local time
  std::string Feature;
  std::string User;   // left out when empty
  std::string Model;
  std::string Sent;   // auditText of the conversation
  std::int64_t Chars = 0;  // the request body's size in bytes
  std::string Reply;  // cut at 600 bytes; left out when empty
  std::vector<std::string> Tools;  // left out when empty
  std::int64_t Tokens = 0;         // left out when 0
  std::int64_t Ms = 0;
  std::string Error;  // left out when empty
};
void jsonFields(base::JsonRecord& r, AuditEntry& e);

// The conversation as one text: per message "[role] ", its text (a part list's text
// members, "[picture]" for a part without one), " → name" and the arguments of each
// tool call, and a line break; cut at 12,000 bytes with "…".
std::string auditText(const std::vector<LlmMsg>& messages);

// The reply as the audit keeps it: cut at 600 bytes with "…".
std::string auditReply(std::string_view reply);

// The non-empty lines of a file, each trimmed; empty when the file cannot be opened. A
// line longer than 1 MiB ends the reading.
std::vector<std::string> readLines(const std::string& path);

// What GET .../audit answers: newest first, and the counts of today and of this month
// (objects of "requests", "tokens" and "errors", empty when there are none).
struct AuditView {
  std::vector<AuditEntry> Entries;
  base::Json Today = base::Json::Object();
  base::Json Month = base::Json::Object();
};
void jsonFields(base::JsonRecord& r, AuditView& v);

class Audit {
 public:
  // dir: the data directory ("" for none). now: the hub's local time.
  Audit(std::string dir, std::function<base::Time()> now);

  // Writes one entry, its Ms set from elapsed, and counts it in the entry's local day;
  // failures of reading or writing are ignored.
  void Record(base::Duration elapsed, AuditEntry e);

  AuditView View();

 private:
  const std::string dir_;
  const std::function<base::Time()> now_;
  std::mutex mu_;  // guards ai_audit.jsonl and ai_usage.json
};

}  // namespace tarvel::ai
