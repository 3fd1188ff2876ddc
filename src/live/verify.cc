/*
 * Turns a service call into an expectation of what the entity should report, then sends the call
 * and polls or waits on a change signal until the entity matches, goes offline, settles in another
 * state or runs out of time. Expect maps the service and domain to final states, in-between states
 * and numeric attributes, and Expectation::Match checks those against one state record, each
 * attribute within its own tolerance. Execute and Await each build a Run, which holds the clocks,
 * the result being built and the one finishing step that stamps the latency, the after snapshot
 * and the trace. waitRound paces both loops on a fixed tick. The remaining functions serialize
 * results and build the ACTION_RESULT event.
 */
#include "live/verify.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/gofmt.h"
#include "base/text.h"
#include "model/state_mapping.h"

namespace tarvel::live {

namespace {

using Steady = std::chrono::steady_clock;

// With a signalling source the tick is only a fallback, so Execute raises the default 150 ms to
// 250 ms; an explicit Poll is kept as given.
constexpr base::Duration kDefaultPoll = std::chrono::milliseconds(150);
constexpr base::Duration kSignalledPoll = std::chrono::milliseconds(250);

// A JSON number, or a text that reads as a finite decimal number.
std::optional<double> numberOf(const base::Json& v) {
  if (v.is_number()) return v.Double();
  if (v.is_string()) return model::parseDecimal(v.string_value());
  return std::nullopt;
}

// A missing key or a value that does not read as a number gives none, so callers add no attribute
// expectation for it.
std::optional<double> dataNumber(const Call& c, const std::string& key) {
  auto it = c.Data.find(key);
  if (it == c.Data.end()) return std::nullopt;
  return numberOf(it->second);
}

// The largest absolute difference Match accepts. Brightness is on a 0 to 255 scale, so 128 accepts
// 124 to 132. Unlisted attributes such as percentage and current_position get 1.01, so 50 accepts
// 48.99 to 51.01.
double tolerance(std::string_view attr) {
  if (attr == "brightness") return 4;
  if (attr == "temperature" || attr == "humidity") return 0.51;
  if (attr == "volume_level") return 0.02;
  if (attr == "color_temp_kelvin") return 60;
  return 1.01;
}

// The entity cannot answer in these states; Execute sends nothing to an entity in either, and a
// loop ends as soon as one appears.
bool offline(const ha::State& s) { return s.state == "unavailable" || s.state == "unknown"; }

// Case-insensitive membership; an empty list never matches.
bool anyFold(const std::vector<std::string>& words, std::string_view s) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return base::EqualFold(w, s); });
}

// Only the attribute keys the expectation names are copied, and only those the device actually
// reports.
Snapshot snapshotOf(const ha::State& s, const Expectation& e) {
  Snapshot out;
  out.State = s.state;
  out.Updated = s.last_updated;
  for (const auto& [key, want] : e.Attrs) {
    (void)want;
    if (const base::Json* v = s.attributes.Find(key)) out.Attrs[key] = *v;
  }
  return out;
}

// ServiceCaller takes the data as one Json object rather than a map.
base::Json dataObject(const Call& c) {
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : c.Data) o.Set(k, v);
  return o;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// The part of one Execute or Await run that every outcome shares: the clocks, the
// result being built and the finishing step.
class Run {
 public:
  // When traced is false, Trace and Traces are dropped, so Await marks and finishes no trace.
  // Timeout and Poll of zero or less fall back to their defaults.
  Run(const StateSource& src, const Call& call, const ExecuteOptions& o, bool traced)
      : src_(src),
        clock_(o.Clock ? *o.Clock : base::SystemClock()),
        trace_(traced ? o.Trace : nullptr),
        traces_(traced ? o.Traces : nullptr) {
    r.Call = call;
    r.Expected = Expect(call);
    r.At = now();
    timeout = o.Timeout > base::Duration(0) ? o.Timeout : kDefaultVerifyTimeout;
    poll = o.Poll > base::Duration(0) ? o.Poll : kDefaultPoll;
  }

  base::Time now() const { return base::Time::FromSys(clock_.Now()); }
  Steady::time_point started() const { return start_; }
  // Measured on the steady clock from construction, so moving the wall clock changes neither the
  // latency nor the deadlines.
  Steady::duration elapsed() const { return Steady::now() - start_; }
  std::optional<ha::State> read() const { return src_.RawState(r.Call.EntityID); }

  void mark(std::string_view hop, base::Time at) const { MarkAt(trace_, hop, at); }

  // Must be called exactly once per Run because it moves r out. The entity is read again here, so
  // After shows the state at the moment of decision, not the one that decided it.
  ActionResult finish(std::string outcome, std::string reason) {
    r.Outcome = std::move(outcome);
    r.Reason = std::move(reason);
    r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    if (auto s = read()) r.After = snapshotOf(*s, r.Expected);
    mark(kHopVerified, now());
    if (traces_ != nullptr) traces_->Finish(trace_, r.Outcome);
    return std::move(r);
  }

  ActionResult r;
  base::Duration timeout;
  base::Duration poll;

 private:
  const StateSource& src_;
  const base::Clock& clock_;
  const TracePtr trace_;
  TraceBook* const traces_;
  // Set when the Run is built, before the constructor body runs, so latency includes the Expect
  // call and the first read.
  const Steady::time_point start_ = Steady::now();
};

// Waits until the next tick of a ticker that started at `first - poll`, a change signal
// or the context's end. Ticks that passed while the caller worked are dropped, as a
// ticker drops them.
void waitRound(const base::Context& ctx, ChangeSignal* sig, Steady::time_point& nextTick, base::Duration poll) {
  // Ticks that already passed are skipped rather than queued. With poll 20 ms, nextTick 100 and
  // now 145, the loop advances to 160 and the wait is 15 ms. Poll must be positive or this loop
  // never ends; Run guarantees that.
  Steady::time_point now = Steady::now();
  while (nextTick <= now) nextTick += poll;
  base::Duration d = std::chrono::duration_cast<base::Duration>(nextTick - now);
  // The wait result is ignored: either way the caller reads the state again and checks the context
  // itself.
  if (sig != nullptr)
    (void)sig->Wait(ctx, d);
  else
    (void)ctx.WaitFor(d);
}

}  // namespace

void jsonFields(base::JsonRecord& r, Call& c) {
  r.Name("live.Call")
      .Field("domain", c.Domain)
      .Field("service", c.Service)
      .Field("entityId", c.EntityID)
      .Field("data", c.Data, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Expectation& e) {
  r.Name("live.Expectation")
      .Field("states", e.States, base::kJsonOmitEmpty)
      .Field("attrs", e.Attrs, base::kJsonOmitEmpty)
      .Field("moving", e.Moving, base::kJsonOmitEmpty)
      .Field("idempotent", e.Idempotent);
}

void jsonFields(base::JsonRecord& r, Snapshot& s) {
  r.Name("live.Snapshot")
      .Field("state", s.State)
      .Field("attrs", s.Attrs, base::kJsonOmitEmpty)
      .Field("updated", s.Updated);
}

void jsonFields(base::JsonRecord& r, ActionResult& a) {
  r.Name("live.ActionResult")
      .Field("outcome", a.Outcome)
      .Field("call", a.Call)
      .Field("expected", a.Expected)
      .Field("before", a.Before, base::kJsonOmitEmpty)
      .Field("after", a.After, base::kJsonOmitEmpty)
      .Field("attempts", a.Attempts)
      .Field("latencyMs", a.LatencyMs)
      .Field("reason", a.Reason, base::kJsonOmitEmpty)
      .Field("error", a.Error, base::kJsonOmitEmpty)
      .Field("at", a.At);
}

// A rejected outcome with no reason or error gives just "action not verified: rejected_by_policy".
base::Status ActionResult::AsError() const {
  if (OK()) return base::Ok();
  std::string text = std::string(kNotVerifiedText) + ": " + Outcome;
  if (!Reason.empty()) text += ": " + Reason;
  if (!Error.empty()) text += " (" + Error + ")";
  return base::Error::Code(kErrNotVerified, std::move(text));
}

// Every listed attribute must be present, numeric (a numeric text counts) and within tolerance.
// Written as a negated <=, so a NaN difference fails.
bool Expectation::Match(const ha::State& s) const {
  if (!Checkable()) return false;
  if (!States.empty() && !anyFold(States, s.state)) return false;
  for (const auto& [key, want] : Attrs) {
    const base::Json* v = s.attributes.Find(key);
    if (v == nullptr) return false;
    std::optional<double> got = numberOf(*v);
    if (!got || !(std::fabs(*got - want) <= tolerance(key))) return false;
  }
  return true;
}

// Chosen first by service and then by domain; a service not listed gives an empty expectation that
// is neither checkable nor idempotent.
Expectation Expect(const Call& c) {
  Expectation e;
  const std::string& svc = c.Service;
  const std::string& dom = c.Domain;
  auto set = [&e](std::vector<std::string> states, std::vector<std::string> moving, bool idem) {
    e.States = std::move(states);
    e.Moving = std::move(moving);
    e.Idempotent = idem;
  };
  auto attr = [&](const std::string& dataKey, const std::string& attrKey) {
    if (auto v = dataNumber(c, dataKey)) {
      e.Attrs[attrKey] = *v;
      // Idempotent is set only when a value was found, so a call without one stays empty and
      // non-idempotent.
      e.Idempotent = true;
    }
  };
  if (svc == "lock") {
    set({"locked"}, {"locking"}, true);
  } else if (svc == "unlock") {
    set({"unlocked"}, {"unlocking"}, false);
  } else if (svc == "turn_on") {
    // These domains get no state or attribute for turn_on, so the expectation cannot be checked
    // and Execute reports success_unverified after one send.
    if (dom == "climate" || dom == "media_player" || dom == "vacuum" || dom == "water_heater") {
      e.Idempotent = true;
    } else {
      set({"on"}, {}, true);
      if (dom == "light") {
        // A percentage becomes the 0 to 255 scale: 50 gives round(127.5) = 128.
        if (auto pct = dataNumber(c, "brightness_pct")) e.Attrs["brightness"] = std::round(*pct * 255 / 100);
        // A kelvin value replaces the whole map, so brightness is no longer checked once a colour
        // temperature is given.
        if (auto k = dataNumber(c, "color_temp_kelvin")) e.Attrs = {{"color_temp_kelvin", *k}};
      }
    }
  } else if (svc == "turn_off") {
    if (dom == "vacuum")
      e.Idempotent = true;
    else
      set({"off"}, {}, true);
  } else if (svc == "open_cover" || svc == "open_valve") {
    set({"open"}, {"opening"}, true);
  } else if (svc == "close_cover" || svc == "close_valve") {
    set({"closed"}, {"closing"}, true);
  } else if (svc == "media_play") {
    set({"playing"}, {}, true);
  } else if (svc == "media_pause") {
    set({"paused", "idle"}, {}, true);
  } else if (svc == "volume_set") {
    attr("volume_level", "volume_level");
  } else if (svc == "set_humidity") {
    attr("humidity", "humidity");
  } else if (svc == "set_hvac_mode") {
    auto it = c.Data.find("hvac_mode");
    // A missing, non-string or empty mode sets nothing, leaving the call uncheckable.
    if (it != c.Data.end() && it->second.is_string() && !it->second.string_value().empty())
      set({it->second.string_value()}, {}, true);
  } else if (svc == "set_percentage") {
    if (auto p = dataNumber(c, "percentage")) {
      // Zero percent is expected as the off state rather than as an attribute of 0.
      if (*p == 0)
        set({"off"}, {}, true);
      else
        attr("percentage", "percentage");
    }
  } else if (svc == "set_temperature") {
    attr("temperature", "temperature");
  } else if (svc == "set_cover_position" || svc == "set_valve_position") {
    attr("position", "current_position");
    // In-between states are set only when a position was given, so a call without one stays empty.
    if (!e.Attrs.empty()) e.Moving = {"opening", "closing"};
  }
  return e;
}

// Order: read before, give up if offline, optionally skip when already satisfied, send, then watch
// until a match, an offline state, a conflicting settled state, cancellation or the deadline,
// re-sending at most once.
ActionResult Execute(const base::Context& ctx, const StateSource& src, const ServiceCaller& send,
                     const Call& call, ExecuteOptions options) {
  Run run(src, call, options, true);
  ActionResult& r = run.r;
  const Expectation& want = r.Expected;
  const std::string& entity = call.EntityID;
  run.mark(kHopAction, r.At);

  // A source that signals changes wakes the wait at once; its tick is only the fallback.
  const bool signals = src.Changed() != nullptr;
  if (signals && run.poll == kDefaultPoll) run.poll = kSignalledPoll;

  std::optional<ha::State> before = run.read();
  if (before) r.Before = snapshotOf(*before, want);
  // Nothing is sent, so Attempts stays 0.
  if (before && offline(*before))
    return run.finish(kOutcomeUnavailable, entity + " reports " + base::Quote(before->state) + "; nothing was sent");
  if (options.SkipIfSatisfied && before && want.Checkable() && want.Match(*before)) {
    run.mark(kHopObserved, run.now());
    return run.finish(kOutcomeVerified, "already in the requested state; nothing was sent");
  }

  const base::Json data = dataObject(call);
  // Only the first send marks the sent and acked hops; a re-send only counts as an attempt.
  auto sendOnce = [&](bool first) {
    r.Attempts++;
    if (first) run.mark(kHopSent, run.now());
    base::Status st = send(ctx, call.Domain, call.Service, entity, data);
    if (first) run.mark(kHopAcked, run.now());
    return st;
  };
  if (base::Status st = sendOnce(true); !st.ok()) {
    r.Error = st.error().message();
    return run.finish(kOutcomeFailed, "the service call failed");
  }
  // Even with nothing to check, the call is still sent once before returning.
  if (!want.Checkable()) return run.finish(kOutcomeUnverified, "this action has no state the device reports back");
  // A non-idempotent call that already matched is decided without waiting; an idempotent one goes
  // on into the loop, whose first read usually matches at once.
  if (before && want.Match(*before) && !want.Idempotent)
    return run.finish(kOutcomeVerified, "already in the requested state");

  const Steady::time_point deadline = run.started() + run.timeout;
  // After this point a device that showed no change gets the one re-send.
  const Steady::time_point halfway = run.started() + run.timeout / 2;
  // Empty when the entity could not be read, so any state read later differs from it.
  const std::string beforeText = before ? before->state : "";
  // Non-idempotent calls such as unlock are never re-sent.
  bool noRetry = options.NoRetry || !want.Idempotent;
  Steady::time_point nextTick = Steady::now() + run.poll;
  for (;;) {
    // Taken before the read, so that a change between the read and the wait wakes it.
    ChangeSignalPtr sig = signals ? src.Changed() : nullptr;
    if (std::optional<ha::State> cur = run.read()) {
      if (want.Match(*cur)) {
        // The time the record arrived is used when known and later than the start; otherwise the
        // moment of the read.
        base::Time seen = !cur->received_at.IsZero() && cur->received_at > r.At ? cur->received_at : run.now();
        run.mark(kHopObserved, seen);
        return run.finish(kOutcomeVerified, "");
      }
      if (offline(*cur))
        return run.finish(kOutcomeUnavailable, entity + " became " + base::Quote(cur->state) + " after the call");
      // A newer last-updated time counts as a change even when the state text is unchanged.
      const bool changed = !before || cur->last_updated > before->last_updated || cur->state != beforeText;
      // A conflict needs a settled state that is not an in-between state, differs from the one
      // before and is set against expected states; attribute-only expectations never conflict and
      // wait for the deadline.
      if (changed && !anyFold(want.Moving, cur->state) && !want.States.empty() && cur->state != beforeText)
        return run.finish(kOutcomeConflicted,
                          "asked for " + join(want.States, "/") + ", device reports " + base::Quote(cur->state));
      // Sent once after half the timeout, only while nothing has changed. A failed re-send keeps
      // its error text but the wait goes on, and noRetry is set either way.
      if (!noRetry && Steady::now() > halfway && !changed) {
        if (base::Status st = sendOnce(false); !st.ok()) r.Error = st.error().message();
        noRetry = true;
      }
    }
    waitRound(ctx, sig.get(), nextTick, run.poll);
    // Cancellation is reported as a timeout with its own reason.
    if (ctx.Done()) return run.finish(kOutcomeTimedOut, "cancelled while waiting for the device");
    if (Steady::now() > deadline)
      return run.finish(kOutcomeTimedOut,
                        "the device did not report the change within " + base::FormatDuration(run.timeout));
  }
}

// Uses no trace, takes no before snapshot and never re-sends. It passes no signal to waitRound, so
// it always polls.
ActionResult Await(const base::Context& ctx, const StateSource& src, const Call& call, ExecuteOptions options) {
  Run run(src, call, options, false);
  const Expectation& want = run.r.Expected;
  if (!want.Checkable()) return run.finish(kOutcomeUnverified, "nothing observable to check");
  Steady::time_point nextTick = Steady::now() + run.poll;
  // A do-while, so the entity is read at least once even when the timeout has already passed.
  do {
    if (std::optional<ha::State> cur = run.read()) {
      if (want.Match(*cur)) return run.finish(kOutcomeVerified, "");
      if (offline(*cur)) return run.finish(kOutcomeUnavailable, call.EntityID + " is unavailable");
    }
    waitRound(ctx, nullptr, nextTick, run.poll);
    if (ctx.Done()) return run.finish(kOutcomeTimedOut, "cancelled while waiting");
  } while (run.elapsed() <= run.timeout);
  // The last read decides between a conflict and a timeout: a settled, non-moving state against
  // expected states is a conflict, while a moving state, an attribute-only expectation or an
  // unreadable entity times out.
  std::optional<ha::State> last = run.read();
  if (last && !want.States.empty() && !anyFold(want.Moving, last->state))
    return run.finish(kOutcomeConflicted, "the device reports " + last->state);
  return run.finish(kOutcomeTimedOut, "the device did not report the expected state");
}

// The "ai" test is a prefix, so "ai:chat" is agent, while the automation words must match exactly,
// so "automation:rule1" is user.
std::string ActionEventSource(std::string_view via) {
  if (via.substr(0, 2) == "ai") return "agent";
  if (via == "automation" || via == "anticipate") return "automation";
  return "user";
}

HomeEvent ActionResultEvent(std::string_view roomID, const std::string& deviceID, std::string_view action,
                            std::string_view via, const ActionResult& result) {
  HomeEvent e;
  e.Type = kActionResult;
  e.SchemaVersion = kEventSchemaVersion;
  e.At = result.At;
  e.RoomID = roomID;
  e.EntityIDs = {result.Call.EntityID};
  if (!deviceID.empty()) e.DeviceIDs = {deviceID};
  e.Source = ActionEventSource(via);
  std::map<std::string, base::Json>& p = e.Payload;
  p["outcome"] = result.Outcome;
  p["action"] = std::string(action);
  p["service"] = result.Call.Domain + "." + result.Call.Service;
  p["attempts"] = result.Attempts;
  p["latencyMs"] = result.LatencyMs;
  p["via"] = std::string(via);
  if (!result.Reason.empty()) p["reason"] = result.Reason;
  // Only the state texts of the snapshots go into the payload, not their attributes or times.
  if (result.Before) p["before"] = result.Before->State;
  if (result.After) p["after"] = result.After->State;
  // Computed last, after the type, room, entities and time it depends on are set.
  e.ID = eventID(e.Type, e.RoomID, e.EntityIDs, e.At, action);
  return e;
}

}  // namespace tarvel::live
