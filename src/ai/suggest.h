// Suggestion cards of the home page: the card as the model writes it (ModelCard) and as
// the hub answers it (Card), the answer cache (30 minutes per language and person) and
// the dismissed card keys of ai_dismissed.json, which filter the cards for everybody.
//
// The file maps a card key to the time it was dismissed (RFC 3339) and keeps at most
// kMaxDismissed keys, the oldest dismissal dropped first. Without a data directory there
// are no dismissals: nothing is read or written.
//
// Suggestions is thread-safe: one lock guards the answer cache and the dismissal file's
// read-modify-write; it is never held while facts are gathered or the model writes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ai {

inline constexpr std::string_view kDismissedFile = "ai_dismissed.json";
inline constexpr std::size_t kMaxDismissed = 500;
// How long an answer is served from the cache.
inline constexpr auto kSuggestionsFor = std::chrono::minutes(30);

struct ModelAction {
  std::string DeviceID;
  std::string Action;
  base::Json Params;  // an object, or null when the model gave none
};
void jsonFields(base::JsonRecord& r, ModelAction& a);

struct ModelCard {
  std::string Key;
  std::string Title;
  std::string Body;
  std::string Kind;  // "action", "automation" or "info"
  std::vector<ModelAction> Actions;
  std::string Automation;
};
void jsonFields(base::JsonRecord& r, ModelCard& c);

// What the model answers: {"cards": [...]}.
struct ModelCards {
  std::vector<ModelCard> Cards;
};
void jsonFields(base::JsonRecord& r, ModelCards& c);

struct Card {
  std::string Key;
  std::string Title;
  std::string Body;
  std::string Kind;
  std::string Automation;                           // written for an automation card
  std::optional<std::vector<std::string>> Tickets;  // held-change ids, when the caller may act
};
void jsonFields(base::JsonRecord& r, Card& c);

struct SuggestAnswer {
  std::vector<Card> Cards;
  std::string Model;  // left out when empty
};
void jsonFields(base::JsonRecord& r, SuggestAnswer& a);

class Suggestions {
 public:
  explicit Suggestions(std::string dir) : dir_(std::move(dir)) {}

  bool hasDir() const { return !dir_.empty(); }
  // The answer stored under key less than 30 minutes before now.
  std::optional<SuggestAnswer> cached(const std::string& key, const base::Time& now) const;
  void store(const std::string& key, const base::Time& now, SuggestAnswer a);

  // Every dismissed key with its time; a missing or unreadable file holds none.
  std::map<std::string, base::Time> dismissed() const;
  // Records key as dismissed at now (dropping the oldest keys beyond kMaxDismissed),
  // writes the file and removes the card from every cached answer. Without a data
  // directory nothing changes. The error is the file's write error.
  base::Status dismiss(const std::string& key, const base::Time& now);

 private:
  std::map<std::string, base::Time> readDismissed() const;  // callers hold mu_

  struct Entry {
    base::Time at;
    SuggestAnswer answer;
  };
  std::string dir_;
  mutable std::mutex mu_;                // the suggestion lock
  std::map<std::string, Entry> answers_;  // guarded by mu_
};

}  // namespace tarvel::ai
