/*
 * Implements notification levels, quiet-hour tests, policy file I/O and the Notifier that decides,
 * logs and holds messages. Each locked Notifier method first calls loadLocked, so the state file
 * is read lazily and only once. Decide, Logged and a non-empty TakeReleased end by calling
 * saveLocked. Decide sends each destination through mute, merge and hold checks in that order.
 * Only what it returns goes out, and those results come back through Logged. Read and Log copy the
 * log under the lock and do any sorting outside it.
 */
#include "notify/notify.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/files.h"
#include "notify/state_file.h"
#include "base/text.h"

namespace tarvel::notify {

void jsonFields(base::JsonRecord& r, Message& m) {
  r.Name("notify.Message")
      .Field("Cat", m.Cat)
      .Field("Level", m.Level)
      .Field("HomeOnly", m.HomeOnly)
      .Field("Members", m.Members)
      .Field("Targets", m.Targets)
      .Field("Title", m.Title)
      .Field("Text", m.Text);
}

// Only "muted" is left out when empty; every other key is always written.
void jsonFields(base::JsonRecord& r, Policy& p) {
  r.Name("notify.Policy")
      .Field("quiet", p.Quiet)
      .Field("quietFrom", p.QuietFrom)
      .Field("quietTo", p.QuietTo)
      .Field("quietImportant", p.QuietImportant)
      .Field("awayHold", p.AwayHold)
      .Field("muted", p.Muted, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Held& h) {
  r.Name("notify.Held")
      .Field("target", h.Target)
      .Field("member", h.Member, base::kJsonOmitEmpty)
      .Field("cat", h.Cat)
      .Field("text", h.Text)
      .Field("why", h.Why)
      .Field("at", h.At);
}

void jsonFields(base::JsonRecord& r, LogEntry& e) {
  r.Name("notify.LogEntry")
      .Field("at", e.At)
      .Field("cat", e.Cat)
      .Field("to", e.To)
      .Field("text", e.Text)
      .Field("status", e.Status)
      .Field("error", e.Error, base::kJsonOmitEmpty);
}

namespace {

// notify_state.json.
struct StateFile {
  // Kept in Notifier's order, oldest first, so a reload restores both the hold order and the log
  // order.
  std::vector<Held> held;
  std::vector<LogEntry> log;
};
void jsonFields(base::JsonRecord& r, StateFile& f) {
  r.Name("notify.State").Field("held", f.held).Field("log", f.log);
}

// Built once on first use. "test" has a level here but is left out of shownCategories.
const std::map<std::string_view, std::string_view>& levels() {
  static const std::map<std::string_view, std::string_view> table = {
      {"timer", "scheduled"},  {"reminder", "scheduled"}, {"brief", "scheduled"}, {"task", "scheduled"},
      {"test", "scheduled"},   {"alert", "important"},    {"mcp", "important"},   {"update", "important"},
      {"plugin", "important"}, {"laundry", "info"},       {"tank", "info"},       {"date", "info"},
      {"chore", "info"},
  };
  return table;
}

// An empty dir yields an empty path, which the state-file helpers and ReadPolicy take to mean no
// file.
std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string() : base::JoinPath(dir, std::string(name));
}

// Zero-padded HH:MM in t's own offset. Fixed width makes plain string comparison agree with clock
// order, which inQuiet relies on.
std::string hhmm(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

}  // namespace

std::string_view categoryLevel(std::string_view cat) {
  auto it = levels().find(cat);
  return it == levels().end() ? std::string_view() : it->second;
}

std::string levelOf(const Message& m) {
  if (!m.Level.empty()) return m.Level;
  std::string_view level = categoryLevel(m.Cat);
  return std::string(level.empty() ? "important" : level);
}

bool homeOnlyCat(std::string_view cat) { return cat == "laundry" || cat == "tank" || cat == "chore"; }

const std::vector<std::string_view>& shownCategories() {
  static const std::vector<std::string_view> list = {"alert", "mcp",   "update",   "laundry", "tank", "chore",
                                                     "date",  "timer", "reminder", "brief",   "task", "plugin"};
  return list;
}

// The second minute digit needs no bound because 0–9 are all valid. "24:00" fails the hour check
// and "12:60" fails on s[3].
bool validHHMM(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  if (s[0] > '2' || (s[0] == '2' && s[1] > '3')) return false;
  return s[3] <= '5';
}

// String comparison works because both bounds passed validHHMM. For 09:00–17:00, 12:00 is quiet
// and 17:00 is not. For the wrapping window 22:30–07:00, 23:00 matches via s >= from and 06:59 via
// s < to, while 07:00 and 22:29 match neither.
bool inQuiet(const Policy& p, const base::Time& t) {
  if (!p.Quiet || !validHHMM(p.QuietFrom) || !validHHMM(p.QuietTo) || p.QuietFrom == p.QuietTo) return false;
  const std::string s = hhmm(t);
  if (p.QuietFrom < p.QuietTo) return p.QuietFrom <= s && s < p.QuietTo;
  return s >= p.QuietFrom || s < p.QuietTo;
}

// A file is decoded into a fresh default Policy, so keys the file lacks keep their defaults. A
// decode error returns plain defaults rather than a partly filled policy.
Policy ReadPolicy(const std::string& dir) {
  Policy p;
  const std::string path = join(dir, kPolicyFile);
  if (path.empty()) return p;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return p;
  Policy read;
  if (!base::DecodeJson(*text, read).ok()) return p;
  return read;
}

// Unknown categories are those categoryLevel maps to "". For example, alice {plugin, plugin,
// weather} becomes {plugin}, and bob {weather} is left empty and dropped.
Policy cleanPolicy(Policy p) {
  std::map<std::string, std::vector<std::string>> muted;
  for (auto& [member, cats] : p.Muted) {
    std::vector<std::string> kept;
    for (std::string& c : cats)
      if (!categoryLevel(c).empty() && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
    if (!kept.empty()) muted[member] = std::move(kept);
  }
  p.Muted = std::move(muted);
  return p;
}

base::Status WritePolicy(const std::string& dir, const Policy& p) {
  if (dir.empty()) return base::Ok();
  TRY(std::string text, base::ToJson(p, base::JsonWriteOptions{.indent = 2}));
  return base::WriteFileDurable(join(dir, kPolicyFile), text);
}

Notifier::Notifier(std::string dir) : path_(join(dir, kStateFile)) {}

// loaded_ is set before the read, so a missing or unreadable file is never retried and the state
// simply starts empty. A file that does not decode sets damaged_, so the next save sets it aside
// first.
void Notifier::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  StateFile f;
  if (!readStateFile(path_, f, damaged_)) return;
  held_ = std::move(f.held);
  log_ = std::move(f.log);
}

void Notifier::saveLocked() { writeStateFile(path_, StateFile{held_, log_}, damaged_); }

// Trims from the front to the newest kLogKept. For example, 201 entries lose the oldest one.
void Notifier::logLocked(const std::string& cat, const std::string& to, const std::string& text,
                         const std::string& status, const std::string& error, const base::Time& now) {
  log_.push_back(LogEntry{now, cat, to, text, status, error});
  if (log_.size() > kLogKept) log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(kLogKept));
}

std::vector<Dest> Notifier::Decide(const std::vector<Dest>& dests, const Policy& p, const std::string& level,
                                   const std::string& cat, const std::string& text, bool quiet, bool away,
                                   const base::Time& now) {
  std::vector<Dest> send;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  for (const Dest& d : dests) {
    // Log entries name the member when there is one, otherwise the target.
    const std::string& to = d.Member.empty() ? d.Target : d.Member;
    // Mutes apply only to destinations with a member, and never to urgent messages.
    if (!d.Member.empty() && level != "urgent") {
      auto muted = p.Muted.find(d.Member);
      if (muted != p.Muted.end() && std::find(muted->second.begin(), muted->second.end(), cat) != muted->second.end()) {
        logLocked(cat, to, text, "muted", "", now);
        continue;
      }
    }
    // The key uses the target, not the member, and trims the text, so " door " merges with an
    // earlier "door" to the same target.
    const std::string key = d.Target + "|" + cat + "|" + std::string(base::TrimSpace(text));
    // Scheduled messages never merge. Others merge only when strictly less than kMergeWindow old:
    // 29 minutes merges, 31 does not. A merged repeat does not refresh the key, so the window runs
    // from the last send or hold.
    if (level != "scheduled") {
      auto seen = recent_.find(key);
      if (seen != recent_.end() && now.Sub(seen->second) < kMergeWindow) {
        logLocked(cat, to, text, "merged", "", now);
        continue;
      }
    }
    // Away is tested before quiet, so an info message that is both away and quiet is held as
    // "away". Urgent and scheduled messages are never held, and important ones are held only in
    // quiet hours with QuietImportant set.
    std::string why;
    if (level == "info" && p.AwayHold && away)
      why = "away";
    else if (quiet && (level == "info" || (level == "important" && p.QuietImportant)))
      why = "quiet";
    // Recorded for both holds and sends, so a held message also starts a merge window.
    recent_[key] = now;
    if (!why.empty()) {
      held_.push_back(Held{d.Target, d.Member, cat, text, why, now});
      // Drops the oldest hold to stay within kHeldKept.
      if (held_.size() > kHeldKept) held_.erase(held_.begin());
      logLocked(cat, to, text, "held_" + why, "", now);
      continue;
    }
    send.push_back(d);
  }
  // Prunes keys older than an hour. Because that is longer than kMergeWindow, pruning never cuts a
  // live merge window short.
  for (auto it = recent_.begin(); it != recent_.end();)
    it = now.Sub(it->second) > std::chrono::hours(1) ? recent_.erase(it) : std::next(it);
  // Saves once per call, even when every destination was sent and nothing new was logged.
  saveLocked();
  return send;
}

void Notifier::Logged(const std::string& cat, const std::string& to, const std::string& text,
                      const std::string& status, const std::string& error, const base::Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  logLocked(cat, to, text, status, error, now);
  saveLocked();
}

std::vector<Held> Notifier::TakeReleased(bool quiet, bool away) {
  std::vector<Held> out;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  // The same predicate selects and then erases, so held_ keeps the rest in order and out comes
  // back oldest first.
  auto ended = [&](const Held& h) { return (h.Why == "quiet" && !quiet) || (h.Why == "away" && !away); };
  for (const Held& h : held_)
    if (ended(h)) out.push_back(h);
  // Nothing released means no save.
  if (out.empty()) return out;
  std::erase_if(held_, ended);
  saveLocked();
  return out;
}

Notifier::View Notifier::Read() {
  View v;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loadLocked();
    v.log = log_;
    v.waiting = held_.size();
  }
  // The log is stored oldest first. After the reverse, the stable sort keeps equal timestamps in
  // reversed order, so the entry logged later appears first.
  std::reverse(v.log.begin(), v.log.end());  // equal times: the later decision first
  std::stable_sort(v.log.begin(), v.log.end(), [](const LogEntry& a, const LogEntry& b) { return a.At > b.At; });
  if (v.log.size() > kLogShown) v.log.resize(kLogShown);
  return v;
}

std::vector<LogEntry> Notifier::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return log_;
}

}  // namespace tarvel::notify
