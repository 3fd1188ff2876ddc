/*
 * Keeps the AI audit log and the per-day usage counts in the data directory. Record serialises an
 * entry and, under mu_, rewrites the whole log with only its newest kMaxLines lines. It then adds
 * the entry to its day in the usage file, drops days more than kKeepSeconds old and rewrites that
 * file. View holds the same lock only while reading both files, then decodes the newest entries
 * and sums today's and this month's counts outside it. auditText and auditReply shape the text
 * stored in an entry.
 */
#include "ai/audit.h"

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "ai/text.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kViewEntries = 50;
constexpr std::size_t kSentMax = 12000;
constexpr std::size_t kReplyMax = 600;
// 1 << 20 is 1,048,576 bytes. kKeepSeconds is 62 × 86400 = 5,356,800 seconds.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::int64_t kKeepSeconds = 62 * 86400;

// Zero-padded fields let a month prefix such as "2025-03" match only that month's days, and make
// the map order in Record follow date order.
std::string dayKey(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Midnight UTC of a "YYYY-MM-DD" key; none for a key that is not a date.
std::optional<base::Time> dayStart(std::string_view key) {
  // Keys that are not dates, such as "notes", give none, so Record's pruning never removes them.
  base::Result<base::Time> t = base::ParseRFC3339(std::string(key) + "T00:00:00Z");
  if (key.size() != 10 || !t.ok()) return std::nullopt;
  return *t;
}

// A missing, unreadable, unparseable or non-object file counts as no usage; Record then rewrites
// it from this empty start.
base::Json usageOf(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return base::Json::Object();
  base::Result<base::Json> j = base::ParseJson(*text);
  return j.ok() && j->is_object() ? *j : base::Json::Object();
}

// A missing or non-integer count starts from 0; for example, {"requests":2} plus 1 gives 3.
void addCount(base::Json& counts, std::string_view name, std::int64_t n) {
  const base::Json* old = counts.Find(name);
  std::int64_t have = old != nullptr ? old->Int64().value_or(0) : 0;
  counts.Set(name, have + n);
}

}  // namespace

// The order of these calls is the key order of every log line. The omit-empty fields vanish when
// empty or zero.
void jsonFields(base::JsonRecord& r, AuditEntry& e) {
  r.Name("ai.aiAuditEntry")
      .Field("at", e.At)
      .Field("feature", e.Feature)
      .Field("user", e.User, base::kJsonOmitEmpty)
      .Field("model", e.Model)
      .Field("sent", e.Sent)
      .Field("chars", e.Chars)
      .Field("reply", e.Reply, base::kJsonOmitEmpty)
      .Field("tools", e.Tools, base::kJsonOmitEmpty)
      .Field("tokens", e.Tokens, base::kJsonOmitEmpty)
      .Field("ms", e.Ms)
      .Field("error", e.Error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, AuditView& v) {
  r.Name("ai.auditView").Field("entries", v.Entries).Field("today", v.Today).Field("month", v.Month);
}

// Parts of an array that are not objects are skipped. Empty content still leaves "[role] ", so a
// message made only of a tool call reads "[assistant]  → name{args}".
std::string auditText(const std::vector<LlmMsg>& messages) {
  std::string out;
  for (const LlmMsg& m : messages) {
    out += "[" + m.Role + "] ";
    if (m.Content.is_string()) {
      out += m.Content.string_value();
    } else if (m.Content.is_array()) {
      for (const base::Json& part : m.Content.items()) {
        if (!part.is_object()) continue;
        const base::Json* text = part.Find("text");
        // A part without a string text, such as an image_url part, becomes "[picture]", so image
        // data never reaches the log.
        out += text != nullptr && text->is_string() ? text->string_value() : "[picture]";
      }
    }
    for (const LlmToolCall& c : m.ToolCalls) out += " → " + c.Function.Name + c.Function.Arguments;
    out += "\n";
  }
  return cutText(out, kSentMax);
}

std::string auditReply(std::string_view reply) { return cutText(reply, kReplyMax); }

// Blank lines are dropped, so they never count toward kMaxLines. A line over kMaxLine ends the
// reading, so only the lines before it are returned.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Audit::Audit(std::string dir, std::function<base::Time()> now) : dir_(std::move(dir)), now_(std::move(now)) {}

void Audit::Record(base::Duration elapsed, AuditEntry e) {
  // duration_cast truncates, so 1.9 ms is recorded as 1.
  e.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (dir_.empty()) return;
  base::Result<std::string> line = base::ToJson(e);
  // An entry that cannot be serialised is neither logged nor counted in usage.
  if (!line.ok()) return;
  const std::string logPath = base::JoinPath(dir_, kAuditFile);
  const std::string usagePath = base::JoinPath(dir_, kUsageFile);

  // One lock covers both read-modify-write cycles, so two concurrent Records cannot read the same
  // old file and lose a line or a count.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines = readLines(logPath);
  lines.push_back(*line);
  // For example, 200 stored lines plus the new one make 201, so from = 1 and the oldest line is
  // dropped.
  std::size_t from = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
  (void)base::WriteFileDurable(logPath, text);

  std::map<std::string, base::Json> days;
  const base::Json stored = usageOf(usagePath);
  for (const base::JsonMember& m : stored.members()) days[m.key] = m.value;
  // The day comes from the entry's At, not from now. A new day is created by operator[] and, like
  // a stored non-object day, is replaced by an empty object.
  base::Json& day = days[dayKey(e.At)];
  if (!day.is_object()) day = base::Json::Object();
  addCount(day, "requests", 1);
  // Tokens are added even when 0, so every counted day has a "tokens" member; "errors" appears
  // only once an entry carries an error.
  addCount(day, "tokens", e.Tokens);
  if (!e.Error.empty()) addCount(day, "errors", 1);
  const base::Time now = now_();
  for (auto it = days.begin(); it != days.end();) {
    std::optional<base::Time> start = dayStart(it->first);
    // Each key's UTC midnight is compared with now's seconds. With the test clock at 2025-03-07,
    // 2025-01-04 is past the 62-day limit while 2025-01-06 is not.
    if (start && now.sec - start->sec > kKeepSeconds)
      it = days.erase(it);
    else
      ++it;
  }
  base::JsonWriter w;
  w.BeginObject();
  // The map writes days in ascending key order, with non-date keys such as "notes" sorting after
  // the dates.
  for (const auto& [key, counts] : days) w.Field(key, counts);
  w.EndObject();
  if (base::Result<std::string> usage = w.Finish(); usage.ok()) (void)base::WriteFileDurable(usagePath, *usage);
}

AuditView Audit::View() {
  AuditView v;
  if (dir_.empty()) return v;
  std::vector<std::string> lines;
  base::Json usage;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines = readLines(base::JoinPath(dir_, kAuditFile));
    usage = usageOf(base::JoinPath(dir_, kUsageFile));
  }
  // The walk starts from the last line, which is the newest. Lines that fail to decode are skipped
  // without using up one of the kViewEntries slots.
  for (auto it = lines.rbegin(); it != lines.rend() && v.Entries.size() < kViewEntries; ++it) {
    AuditEntry e;
    base::JsonDecoder d;
    if (d.Decode(*it, e).ok()) v.Entries.push_back(std::move(e));
  }
  const base::Time now = now_();
  const std::string today = dayKey(now);
  // month is the first seven characters, e.g. "2025-03". Every day with that prefix, today
  // included, is summed, but only its numeric members.
  const std::string month = today.substr(0, 7);
  for (const base::JsonMember& m : usage.members()) {
    // Today is copied whole, not summed.
    if (m.key == today && m.value.is_object()) v.Today = m.value;
    if (!m.key.starts_with(month) || !m.value.is_object()) continue;
    for (const base::JsonMember& c : m.value.members())
      if (c.value.is_number()) addCount(v.Month, c.key, c.value.Int64().value_or(0));
  }
  return v;
}

}  // namespace tarvel::ai
