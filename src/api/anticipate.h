// Learning from the home's recorded history on the hub: the anticipation rule book
// (routes_anticipate.cc) and the rehearsal of automations with the explanation of a
// missed run (routes_rehearse.cc).
//
//   GET  /api/v1/anticipate               the rule book (read scope)
//   PUT  /api/v1/anticipate/rules/{id}    an owner's status for a rule (admin, writable)
//   POST /api/v1/anticipate/learn         mines 30 days of the event log (admin, writable)
//   POST /api/v1/automations/rehearse     plays an automation over 14 days of history (admin)
//   GET  /api/v1/automations/{id}/why     why it did nothing in the last 24 hours (admin)
//
// The book lives in "anticipate.json" of the data directory (predictFile); without one it
// is kept in memory only. A file that does not decode is set aside (base::KeepDamaged).
// Rules are stored and listed here; nothing in this file switches a device.
//
// Thread-safe: LearnedHistory holds two locks, never nested: mu for the book's state (the
// runner's own mutex guards the entries; the two are never held together) and cacheMu for
// the rehearsal cache.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "anticipate/book.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "habit/rehearse.h"

namespace tarvel::live {
struct HomeEvent;
}

namespace tarvel::api {

class Server;
class Router;

inline constexpr const char kAnticFile[] = "anticipate.json";

class LearnedHistory {
 public:
  std::mutex mu;
  std::shared_ptr<anticipate::Runner> runner;  // guarded by mu; made on first use
  base::Time learnedAt;                        // guarded by mu; zero: never
  bool learning = false;                       // guarded by mu
  bool dirty = false;                          // guarded by mu; set by a firing side
  base::Time savedAt;                          // guarded by mu
  bool keepFile = false;  // guarded by mu; a damaged file could not be set aside: never write

  // The rehearsal results of the last 10 minutes, most recently used first, at most 256.
  std::mutex cacheMu;
  struct Cached {
    std::string key;
    base::Time at;
    habit::Rehearsal result;
  };
  std::list<Cached> cache;                                              // guarded by cacheMu
  std::map<std::string, std::list<Cached>::iterator, std::less<>> byKey;  // guarded by cacheMu
};

// The server's rule book, read from the file on first use.
std::shared_ptr<anticipate::Runner> anticRunner(Server& s);
// Writes the book; unforced, only when dirty and 10 s after the last write. Errors of
// the write are returned.
base::Status anticSave(Server& s, bool force);
// One learning run over the last 30 days; -1 when one is already under way. Errors are
// those of writing the book.
base::Result<int> anticLearn(Server& s, const base::Context& ctx);
// The mining input of events: signals, and the light and fan switchings with the hub's
// own ones marked.
std::pair<std::vector<anticipate::Signal>, std::vector<anticipate::Change>> anticHistory(
    const std::vector<live::HomeEvent>& events);
// How a signal key reads to people: the entity's name, and the room's name.
std::pair<std::string, std::string> anticSignalName(Server& s, const std::string& key);

// The recorded states of the entities over [from, to] from Home Assistant's history.
base::Result<habit::History> readHistory(Server& s, const base::Context& ctx, const std::vector<std::string>& ids,
                                         base::Time from, base::Time to);
// The history request's path and query.
std::string historyPath(const std::vector<std::string>& ids, base::Time from, base::Time to);

void routeAnticipate(Router& r, Server& s);
void routeRehearse(Router& r, Server& s);
void routeWhyNot(Router& r, Server& s);

}  // namespace tarvel::api
