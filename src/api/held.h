// Changes the assistant holds: the pending store (changes that wait for a person's
// confirmation) and the undo store (changes that can be reverted), both in memory under
// one mutex, each entry owned by the principal that may take it ("kind:name") and kept
// at most 30 minutes on the hub's live clock. holdPut files an entry (sweeping the
// expired ones of that store), holdTake takes one for good. inverse gives the actions
// that undo a device action; statusWord and keepWord turn action results into the word
// the assistant's trail shows. The routes POST /api/v1/ai/confirm (aiConfirm) and
// /api/v1/ai/undo (aiUndo) run and revert what is held.
//
// Thread-safe: the mutex is held only while a map is read or changed; run and undo
// functions and device actions run outside it, on the caller's task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "live/verify.h"
#include "model/action.h"
#include "model/device.h"

namespace tarvel::api {

class Server;

// Reverts a change; returns its error.
using HeldUndo = std::function<base::Status(const base::Context& ctx)>;
// Runs a held change; returns the function that reverts it (empty when there is none).
using HeldRun = std::function<base::Result<HeldUndo>(const base::Context& ctx)>;

// One held entry: either a function (Do for a pending change, Undo for an undo entry) or
// a device with at least one action.
struct AiHeld {
  std::string Owner;  // "kind:name" of the principal that may take it
  std::string Device;
  std::vector<model::ActionRequest> Actions;
  std::string Text;  // what the change does, in words
  base::Clock::TimePoint At;
  HeldRun Do;
  HeldUndo Undo;
};

// Which of the two stores.
enum class HeldStore { kPending, kUndo };

// How long an entry may be taken after it was filed.
inline constexpr auto kHeldFor = std::chrono::minutes(30);

// The two stores of a hub (Server::held).
class HeldChanges {
 public:
  // Files e (At set to now) after removing every entry of that store filed more than 30
  // minutes before now; returns the new id (newID).
  std::string put(HeldStore store, AiHeld e, base::Clock::TimePoint now);
  // Removes and returns the entry when it exists, belongs to owner and was filed at most
  // 30 minutes before now; otherwise nothing changes.
  std::optional<AiHeld> take(HeldStore store, const std::string& id, const std::string& owner,
                             base::Clock::TimePoint now);
  // How many entries the store holds, expired ones included until swept.
  std::size_t size(HeldStore store) const;

 private:
  std::map<std::string, AiHeld>& of(HeldStore store) { return store == HeldStore::kPending ? pending_ : undo_; }
  mutable std::mutex mu_;
  std::map<std::string, AiHeld> pending_;  // guarded by mu_
  std::map<std::string, AiHeld> undo_;     // guarded by mu_
};

// The owner text of a principal: its kind, ":" and its name.
std::string heldOwner(const auth::Principal& p);
// Now on the clock of the held changes: the hub's live clock, else the wall clock.
base::Clock::TimePoint heldNow(const Server& s);

// Files an entry in the hub's store, stamped with the live clock; returns its id.
std::string holdPut(Server& s, HeldStore store, std::string owner, std::string device,
                    std::vector<model::ActionRequest> actions, std::string text, HeldRun run, HeldUndo undo);
// Takes an entry of the hub's store for p (see HeldChanges::take).
std::optional<AiHeld> holdTake(Server& s, HeldStore store, const std::string& id, const auth::Principal& p);

// The actions that undo action, from the device as it was before it; none when the
// state needed is not known or the action has no way back.
std::vector<model::ActionRequest> inverse(std::string_view action, const model::Device& before);

// The trail's word for an action result: "sent" for none or success_unverified,
// "unconfirmed" for timed_out, "conflicted" for conflicted, "" otherwise.
std::string statusWord(const std::optional<live::ActionResult>& r);
// Keeps the word of higher rank ("" < "sent" < "unconfirmed" < "conflicted"); a later
// word replaces the kept one only when its rank is higher.
void keepWord(std::string& kept, const std::string& word);

// POST /api/v1/ai/confirm and POST /api/v1/ai/undo, body {"id"}.
void aiConfirm(Server& s, base::ResponseWriter& w, base::Request& req);
void aiUndo(Server& s, base::ResponseWriter& w, base::Request& req);

}  // namespace tarvel::api
