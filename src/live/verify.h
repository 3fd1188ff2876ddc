// Verified device actions. A service call that returned without error says nothing
// about whether the lamp is really on, so the hub never trusts one by itself:
//
//  - Expect derives from a call what the device should report afterwards (states,
//    attributes within a tolerance, in-between states such as "opening").
//  - Execute sends the call and watches the entity until it matches, settles somewhere
//    else or the time runs out; it skips the call for an offline device (and, when asked,
//    for one already in the requested state) and re-sends once at half time when that is
//    safe. The ActionResult says which of these happened, with the state before and
//    after, the attempts and the latency.
//  - Await watches for the expected outcome of a call that something else made (a
//    scene), sending nothing.
//  - AsError turns a result into an error that wraps kErrNotVerified.
//
// The state is read through a StateSource: the live engine's raw copy of each entity,
// or the home state store (StoreStates, store_states.h). A source that can signal
// changes wakes the wait at once; otherwise it polls.
//
// Execute and Await keep no state between calls; any number may run at once on any
// tasks. They only read the source and call the service caller, never under a lock of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ha/records.h"
#include "live/event.h"
#include "live/trace.h"

namespace tarvel::live {

// One service call on one entity.
struct Call {
  std::string Domain;                         // "domain", such as "light"
  std::string Service;                        // "service", such as "turn_on"
  std::string EntityID;                       // "entityId"
  std::map<std::string, base::Json> Data;     // "data", left out when empty
};
void jsonFields(base::JsonRecord& r, Call& c);

// What the device should report after a call. Checkable when States or Attrs is not
// empty; an expectation that is not checkable never matches.
struct Expectation {
  std::vector<std::string> States;      // "states": acceptable final states, any case
  std::map<std::string, double> Attrs;  // "attrs": within the attribute's tolerance
  std::vector<std::string> Moving;      // "moving": still getting there
  bool Idempotent = false;              // "idempotent": a second send is harmless

  bool Checkable() const { return !States.empty() || !Attrs.empty(); }
  // Whether the state record shows the expected outcome.
  bool Match(const ha::State& s) const;
};
void jsonFields(base::JsonRecord& r, Expectation& e);

// The device as seen at one moment.
struct Snapshot {
  std::string State;                        // "state"
  std::map<std::string, base::Json> Attrs;  // "attrs": the expected attributes it reports
  base::Time Updated;                       // "updated": its last-updated time
};
void jsonFields(base::JsonRecord& r, Snapshot& s);

// Outcomes of an action.
inline constexpr const char kOutcomeVerified[] = "success_verified";
inline constexpr const char kOutcomeUnverified[] = "success_unverified";
inline constexpr const char kOutcomeFailed[] = "failed";
inline constexpr const char kOutcomeUnavailable[] = "device_unavailable";
inline constexpr const char kOutcomeConflicted[] = "conflicted";
inline constexpr const char kOutcomeTimedOut[] = "timed_out";
// Set only by callers that refuse an action before sending it; the executor never does.
inline constexpr const char kOutcomeRejected[] = "rejected_by_policy";

struct ActionResult {
  std::string Outcome;              // "outcome"
  live::Call Call;                  // "call": as asked
  Expectation Expected;             // "expected"
  std::optional<Snapshot> Before;   // "before": none when the entity could not be read
  std::optional<Snapshot> After;    // "after": when the result was decided
  int Attempts = 0;                 // "attempts": service calls sent (0, 1 or 2)
  std::int64_t LatencyMs = 0;       // "latencyMs": from the start to the decision
  std::string Reason;               // "reason": a sentence for people
  std::string Error;                // "error": the last service-call error text
  base::Time At;                    // "at": when the action started

  bool OK() const { return Outcome == kOutcomeVerified || Outcome == kOutcomeUnverified; }
  // Nothing for the two successes; otherwise an error with code kErrNotVerified whose
  // text is "action not verified: OUTCOME[: REASON][ (ERROR)]".
  base::Status AsError() const;
};
void jsonFields(base::JsonRecord& r, ActionResult& a);

// The code of every AsError error; callers recognise an unverified action by it
// (Error::Is). kNotVerifiedText is the text every such error begins with.
inline constexpr const char kErrNotVerified[] = "not_verified";
inline constexpr const char kNotVerifiedText[] = "action not verified";

// Fires once, at the first state change after it was taken.
class ChangeSignal {
 public:
  virtual ~ChangeSignal() = default;
  // Waits up to d for the change; false when d passed or ctx ended first.
  virtual bool Wait(const base::Context& ctx, base::Duration d) = 0;
};
using ChangeSignalPtr = std::unique_ptr<ChangeSignal>;

// Where verification reads entities from. Thread-safe.
class StateSource {
 public:
  virtual ~StateSource() = default;
  // A copy of the entity's Home Assistant state; none when unknown.
  virtual std::optional<ha::State> RawState(const std::string& entityID) const = 0;
  // A signal for the next change of any entity, taken before a read so that a change
  // between the read and the wait is not missed; null for a source that cannot signal
  // (its readers poll).
  virtual ChangeSignalPtr Changed() const { return nullptr; }
};

// Performs one service call on one entity (the shared executor passes the hub's service
// path). data is an object.
using ServiceCaller = std::function<base::Status(const base::Context& ctx, std::string_view domain,
                                                 std::string_view service, const std::string& entityID,
                                                 const base::Json& data)>;

struct ExecuteOptions {
  base::Duration Timeout{0};  // 0 or less: 6 s
  base::Duration Poll{0};     // 0 or less: 150 ms (250 ms with a signalling source)
  bool NoRetry = false;
  bool SkipIfSatisfied = false;  // Execute only: send nothing when already satisfied
  // Stamps "at" and the trace hops: the live clock; the system clock when null. Waiting
  // and the latency use a monotonic clock of their own, so a moved clock moves neither.
  const base::Clock* Clock = nullptr;
  // Execute only: the trace of the change or request the action belongs to, which gets
  // the hops action, sent, acked, observed and verified and is finished into Traces with
  // the outcome. Either may be absent: then nothing is marked, or nothing is finished.
  TracePtr Trace;
  TraceBook* Traces = nullptr;
};

inline constexpr base::Duration kDefaultVerifyTimeout = std::chrono::seconds(6);

// What the device should report after the call.
Expectation Expect(const Call& call);

// Sends the call (at most twice) through send and verifies it against src.
ActionResult Execute(const base::Context& ctx, const StateSource& src, const ServiceCaller& send,
                     const Call& call, ExecuteOptions options = {});

// Watches src for the outcome of a call made elsewhere; sends nothing and leaves
// NoRetry, SkipIfSatisfied, Trace and Traces unused.
ActionResult Await(const base::Context& ctx, const StateSource& src, const Call& call,
                   ExecuteOptions options = {});

inline constexpr std::string_view kActionResult = "ACTION_RESULT";

// The event source of an ACTION_RESULT for a via text: "agent" for one beginning "ai",
// "automation" for exactly "automation" or "anticipate", else "user".
std::string ActionEventSource(std::string_view via);

// The ACTION_RESULT event of a verified action on the entity of the result's call, which
// lies in roomID ("" when unknown): at the result's time, with the device when deviceID
// is not empty, the source of via, and the payload "outcome", "action", "service"
// (domain.service), "attempts", "latencyMs", "via", and "reason", "before" and "after"
// (the state texts) when there are any. Its id is eventID with the action as the
// discriminator. The live engine's RecordAction emits it.
HomeEvent ActionResultEvent(std::string_view roomID, const std::string& deviceID, std::string_view action,
                            std::string_view via, const ActionResult& result);

}  // namespace tarvel::live
