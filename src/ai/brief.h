// The home brief at the top of the home page: its record (Brief with its highlight
// chips), the time-of-day slot it is made for, and the in-memory store of the day's
// briefs (Briefs), one per slot, answer language and role.
//
// Briefs is thread-safe; its lock is held only to copy a brief in or out, never while
// facts are gathered or the model writes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ai {

// One chip beside the brief.
struct Highlight {
  std::string Icon;
  std::string Text;
  std::string Href;  // left out when empty
};
void jsonFields(base::JsonRecord& r, Highlight& h);

struct Brief {
  std::string Text;
  std::vector<Highlight> Highlights;
  std::string Slot;
  base::Time At;  // when it was made, in the home's zone
  std::string Model;
};
void jsonFields(base::JsonRecord& r, Brief& b);

// The slot of a home-local hour: 5-10 "morning", 11-13 "noon", 14-17 "afternoon",
// 18-22 "evening", otherwise "night".
std::string_view daySlot(int hour);

// The brief's key: the home-local date of at (YYYY-MM-DD), the slot, "|", the language
// key (explain.h langKey) of lang, "|" and "admin" or "family".
std::string briefKey(const base::Time& local, std::string_view lang, bool admin);

class Briefs {
 public:
  std::optional<Brief> get(const std::string& key) const;
  // Drops every brief whose key does not begin with the date of local (a brief of an
  // earlier day), then stores b under key.
  void put(const std::string& key, const base::Time& local, Brief b);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // the brief lock
  std::map<std::string, Brief> briefs_;  // guarded by mu_
};

}  // namespace tarvel::ai
