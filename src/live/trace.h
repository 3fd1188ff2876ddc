// Change traces: one state change of a Home Assistant entity followed through the hub,
// hop by hop (received, state, belief, event, rule, decision, action, sent, acked,
// observed, verified), to show where the time goes. The engine starts a trace for a
// change that produced events; each branch of the pipeline (one per event, matched rule
// and action target) works on a Fork of its own; the action executor finishes it into
// the process's TraceBook, whose Summary gives latency percentiles per hop pair and the
// split between the hub's own software time and the provider's and device's time.
//
// A trace is shared by reference (TracePtr); an absent trace (nullptr) is valid wherever
// one is taken, and marking or forking it does nothing. Hop times are wall-clock times.
//
// Thread-safety: the hop list of a trace has its own lock, so several tasks may mark one
// trace. The single-value fields (Event, Rule, Target, Outcome) are set only by the
// branch that owns the fork, right after forking or when finishing. TraceBook has its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::live {

// Hop names in pipeline order.
inline constexpr std::string_view kHopReceived = "received";
inline constexpr std::string_view kHopState = "state";
inline constexpr std::string_view kHopBelief = "belief";
inline constexpr std::string_view kHopEvent = "event";
inline constexpr std::string_view kHopRule = "rule";
inline constexpr std::string_view kHopDecision = "decision";
inline constexpr std::string_view kHopAction = "action";
inline constexpr std::string_view kHopSent = "sent";
inline constexpr std::string_view kHopAcked = "acked";
inline constexpr std::string_view kHopObserved = "observed";
inline constexpr std::string_view kHopVerified = "verified";

// One hop. Ms is filled in when hops are read out: the time since the trace's first hop
// in milliseconds, from whole microseconds.
struct Hop {
  std::string Name;
  base::Time At;  // never written
  double Ms = 0;
};
void jsonFields(base::JsonRecord& r, Hop& h);

class Trace {
 public:
  std::string ID;       // "lt-HHMMSS-" (local time of creation) + a base-36 counter; forks keep it
  std::string Entity;   // the entity whose state started the trace
  std::string Event;    // the event type this branch follows
  std::string Rule;     // the spatial rule this branch follows
  std::string Target;   // the device or entity this branch acts on
  std::string Outcome;  // set when the trace is finished
  base::Time SourceAt;  // Home Assistant's own time of the state

  // A copy of the hops in marking order, with Ms filled in.
  std::vector<Hop> Hops() const;

 private:
  friend std::shared_ptr<Trace> NewTrace(std::string entity, base::Time received, base::Time sourceAt);
  friend void MarkAt(const std::shared_ptr<Trace>& t, std::string_view hop, base::Time at);
  friend std::shared_ptr<Trace> Fork(const std::shared_ptr<Trace>& t);

  mutable std::mutex mu_;
  std::vector<Hop> hops_;  // guarded by mu_
};
using TracePtr = std::shared_ptr<Trace>;
void jsonFields(base::JsonRecord& r, Trace& t);

// A new trace whose first hop is "received" at received (the wall clock's now when it is
// the zero time).
TracePtr NewTrace(std::string entity, base::Time received, base::Time sourceAt);
// Appends a hop at the wall clock's now, or at the given time; nothing for an absent trace.
void Mark(const TracePtr& t, std::string_view hop);
void MarkAt(const TracePtr& t, std::string_view hop, base::Time at);
// An independent copy (id, entity, event, rule, target, source time and hops; not the
// outcome); absent for an absent trace.
TracePtr Fork(const TracePtr& t);

// The statistics of a list of milliseconds: p99 only from 100 values on.
struct Dist {
  std::int64_t Count = 0;
  double P50Ms = 0;
  double P95Ms = 0;
  double P99Ms = 0;  // left out when 0
  double MaxMs = 0;
};
void jsonFields(base::JsonRecord& r, Dist& d);
Dist dist(std::vector<double> ms);

// The durations between one pair of consecutive hops. Kind is "provider" for sent to
// acked, "device" for acked to observed, "tarvel" for every other pair.
struct Segment {
  std::string From;
  std::string To;
  std::string Kind;
  std::int64_t Count = 0;
  double P50Ms = 0;
  double P95Ms = 0;
  double P99Ms = 0;  // left out when 0
  double MaxMs = 0;
};
void jsonFields(base::JsonRecord& r, Segment& s);

// The trace book's summary. Members are declared in the byte order of their keys, the
// order of the map the latency route writes.
struct TraceSummary {
  Dist EndToEnd;            // "endToEnd": the last hop's Ms of each trace
  Dist ProviderAndDevice;   // "providerAndDevice": the provider and device time of each trace
  std::vector<Segment> Segments;  // "segments": by 20 × order of From + order of To
  Dist TarvelSoftware;      // "tarvelSoftware": the hub's own time of each trace
  std::int64_t Traces = 0;  // "traces": every stored trace, also those with one hop
};
void jsonFields(base::JsonRecord& r, TraceSummary& s);

// A ring of the last finished traces (500 for the hub).
class TraceBook {
 public:
  static constexpr std::size_t kSlots = 500;
  explicit TraceBook(std::size_t slots = kSlots);

  // Sets the outcome and stores the trace, overwriting the oldest once the ring is full;
  // nothing for an absent trace.
  void Finish(const TracePtr& t, std::string outcome);
  // Up to n stored traces, newest first.
  std::vector<TracePtr> Recent(std::size_t n) const;
  TraceSummary Summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<TracePtr> ring_;  // guarded by mu_; fixed size
  std::size_t next_ = 0;        // guarded by mu_
  std::size_t filled_ = 0;      // guarded by mu_
};

// The process's one trace book (500 slots): the action executor finishes traces into it
// and the latency route reads it.
TraceBook& Traces();

}  // namespace tarvel::live
