/*
 * Implements State behind one mutex. loadLocked reads the switch from mcp.json once, and
 * setEnabled writes the file durably before changing the value in memory. The call log is trimmed
 * to kLogLines, and held calls sit in a map keyed by id that take and pending clear.
 */
#include "mcp/state.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::mcp {

void jsonFields(base::JsonRecord& r, Settings& s) { r.Name("mcp.Settings").Field("enabled", s.Enabled); }

void jsonFields(base::JsonRecord& r, Call& c) {
  r.Name("mcp.Call").Field("at", c.At);
  r.Field("client", c.Client);
  r.Field("tool", c.Tool);
  r.Field("ok", c.Ok);
  // kJsonOmitEmpty leaves "note" out when it is empty.
  r.Field("note", c.Note, base::kJsonOmitEmpty);
}

void writeHeld(base::JsonWriter& w, const Held& h) {
  w.BeginObject();
  w.Field("id", h.ID);
  w.Field("text", h.Text);
  w.Field("client", h.Client);
  // At is a Clock time point, turned into base::Time and written in UTC.
  w.Field("at", base::Time::FromSys(h.At).UTC());
  w.EndObject();
}

// loaded_ is set before reading, so a missing or bad file is not tried again. After that, only
// setEnabled changes the switch.
void State::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (dir_.empty()) return;
  base::Result<std::string> text = base::ReadFile(dir_ + "/mcp.json");
  if (!text.ok()) return;
  Settings read;
  // Decoding into a separate Settings keeps the default off when the file is bad.
  if (base::DecodeJson(*text, read).ok()) set_ = read;
}

bool State::enabled() {
  std::lock_guard lock(mu_);
  loadLocked();
  return set_.Enabled;
}

// Loading first keeps a later enabled() from reading the file over the value set here. The file is
// written before set_ changes, so a failed write leaves the switch as it was. With no directory,
// the switch lives in memory only.
base::Status State::setEnabled(bool on) {
  std::lock_guard lock(mu_);
  loadLocked();
  Settings next{on};
  if (!dir_.empty()) {
    TRY(std::string text, base::ToJson(next, base::kJsonTool));
    RETURN_IF_ERROR(base::WriteFileDurable(dir_ + "/mcp.json", text));
  }
  set_ = next;
  return base::Ok();
}

void State::record(Call c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
  if (calls_.size() > kLogLines) calls_.erase(calls_.begin(), calls_.end() - kLogLines);
}

std::vector<Call> State::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void State::hold(Held h) {
  std::lock_guard lock(mu_);
  // The key is copied out first, so it does not depend on h once h is moved into the map.
  std::string id = h.ID;
  held_[id] = std::move(h);
}

bool State::holds(const std::string& id) const {
  std::lock_guard lock(mu_);
  return held_.count(id) > 0;
}

std::optional<std::pair<Held, bool>> State::take(const std::string& id, base::Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  // The entry is erased whether or not it is still valid, so a stale call is also cleared by take.
  std::pair<Held, bool> out{std::move(it->second), false};
  held_.erase(it);
  // The bound is inclusive: 1800 s old is valid, 1801 s is not.
  out.second = now - out.first.At <= kHeldFor;
  return out;
}

std::vector<Held> State::pending(base::Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  std::vector<Held> out;
  for (auto it = held_.begin(); it != held_.end();) {
    // Expired entries are erased during the walk; erase returns the next iterator.
    if (now - it->second.At > kHeldFor) {
      it = held_.erase(it);
      continue;
    }
    out.push_back(it->second);
    ++it;
  }
  // The map is ordered by id, so the list is re-sorted by At. A stable sort keeps id order when
  // times are equal.
  std::stable_sort(out.begin(), out.end(), [](const Held& a, const Held& b) { return a.At < b.At; });
  return out;
}

}  // namespace tarvel::mcp
