// One-off requests of the assistant ("turn off the heater at 23:00"): the stored record
// (OnceTask) in ai_once.json of the data directory, at most 50 of them, the moment of a
// time request (onceWhen), storing and removing under one process-wide lock, and the
// pass that carries due requests out (onceTick), run every 30 seconds by startOnce and
// by hubdev's "tick once".
//
// Thread-safe: every read-modify-write of the file holds the once lock; a request is
// carried out outside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ai.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "model/action.h"

namespace tarvel::api {

class Server;

inline constexpr char kOnceFile[] = "ai_once.json";
inline constexpr int kOnceMax = 50;

struct OnceTask {
  std::string ID;
  std::string Owner;  // kind ":" name of the requester
  std::string By;     // the requester's name
  int Scope = 0;      // 0 read, 1 control, 2 admin
  std::string Kind;   // "time", "arrive" or "state"
  base::Time At;      // kind time: the moment; else the zero time (always written)
  std::string Person;
  std::string Entity;
  std::string Value;
  bool Armed = false;  // arrive and state: the condition did not hold (any more)
  std::string Device;
  std::optional<model::ActionRequest> Action;
  std::string Scene;
  std::string Text;
  base::Time Created;
};
void jsonFields(base::JsonRecord& r, OnceTask& t);

// The path of ai_once.json; "" without a data directory.
std::string onceFile(Server& s);
// Every stored request; none when the file is missing or cannot be read or decoded.
std::vector<OnceTask> onceLoad(Server& s);
// Writes the list (2-space indentation, no final newline) through path + ".tmp".
base::Status onceSave(Server& s, const std::vector<OnceTask>& list);
// Stores the request; returns the function that removes it again ("it has already been
// done" once it is gone). Errors: "already 50 requests waiting; cancel some first", the
// write's error.
base::Result<std::function<base::Status()>> onceAdd(Server& s, OnceTask t);
// Takes out the first request with the id; none when there is none.
std::optional<OnceTask> onceRemove(Server& s, std::string_view id);
// Takes out the request with the id when owner made it (any request for an
// administrator); none when there is no such request; the write's error.
base::Result<std::optional<OnceTask>> onceCancel(Server& s, std::string_view id, std::string_view owner, bool admin);
// The stored requests, read under the once lock.
std::vector<OnceTask> onceList(Server& s);

// The moment of a time request: minutes above 0 count from now (at most 10080), else
// at as HH:MM (the next such clock time in zone), an RFC 3339 time, or
// YYYY-MM-DDTHH:MM / YYYY-MM-DD HH:MM in zone, within the next seven days.
base::Result<base::Time> onceWhen(std::string_view at, base::Time now, const base::TimeZone& zone, double minutes);

// The request that the arguments of schedule_once ask for at now, in the caller's
// language, or the refusal (ai_tools_once.cc).
base::Result<OnceTask> onceTask(Server& s, const AiCall& call, const base::Json& args, base::Time now);

// "Now" of the one-off requests: the live clock when the hub has one, else its wall clock.
base::Time onceNow(Server& s);

// One pass: re-arms arrive and state requests whose condition stopped holding, and
// carries out every due one once as its owner (time: At reached; arrive: the person is
// home; state: the entity has the value; both only when armed). Each is removed after
// its run; a refused one is removed with a warning.
void onceTick(Server& s, const base::Context& ctx);
// onceTick every 30 seconds until ctx ends.
void startOnce(Server& s, const base::Context& ctx);

}  // namespace tarvel::api
