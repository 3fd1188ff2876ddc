/*
 * Builds, copies and stores change traces, and turns the stored ones into latency statistics. Mark
 * and MarkAt append hops under the trace's own lock, and Fork copies them into an independent
 * trace. TraceBook::Finish puts finished traces into a fixed ring. Summary reads the ring, splits
 * each trace into consecutive hop pairs, and reduces pair durations and per-trace totals to
 * percentiles with dist, which jsonFields then writes out.
 */
#include "live/trace.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace tarvel::live {
namespace {

// One counter serves every trace id in the process, and the atomic pre-increment gives concurrent
// NewTrace calls distinct values.
std::atomic<std::uint64_t> traceCounter{0};

// Digits come out least significant first and are inserted at the front, and the do-while gives
// "0" for zero; for example, 71 is 1×36+35, which gives "1z".
std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// "lt-HHMMSS-" in the machine's local time, then the next counter value.
std::string newTraceID() {
  // The zone is loaded once, on first use; if the local zone cannot be loaded, the id's hours are
  // in UTC.
  static const base::TimeZone local = [] {
    base::Result<base::TimeZone> z = base::TimeZone::Load("Local");
    return z.ok() ? *z : base::TimeZone::UTC();
  }();
  base::Time::Civil c = local.In(base::Time::Now()).ToCivil();
  return fmt::format("lt-{:02d}{:02d}{:02d}-{}", c.hour, c.minute, c.second, base36(++traceCounter));
}

// Milliseconds from whole microseconds.
double millis(base::Duration d) { return static_cast<double>(d.count() / 1000) / 1000; }

// Gives the position of a hop in pipeline order. An unknown name gets 0, the same as received.
int hopOrder(std::string_view hop) {
  static constexpr std::string_view kOrder[] = {kHopReceived, kHopState, kHopBelief, kHopEvent,
                                                kHopRule,     kHopDecision, kHopAction, kHopSent,
                                                kHopAcked,    kHopObserved, kHopVerified};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i)
    if (kOrder[i] == hop) return i;
  return 0;
}

std::string_view segmentKind(std::string_view from, std::string_view to) {
  if (from == kHopSent && to == kHopAcked) return "provider";
  if (from == kHopAcked && to == kHopObserved) return "device";
  return "tarvel";
}

// Dist and Segment share this, so they write the same keys; p99 is left out when it is zero, which
// dist leaves it below 100 values.
void distFields(base::JsonRecord& r, std::int64_t& count, double& p50, double& p95, double& p99,
                double& max) {
  r.Field("count", count)
      .Field("p50Ms", p50)
      .Field("p95Ms", p95)
      .Field("p99Ms", p99, base::kJsonOmitEmpty)
      .Field("maxMs", max);
}

}  // namespace

void jsonFields(base::JsonRecord& r, Hop& h) {
  r.Name("live.Hop").Field("name", h.Name).Field("ms", h.Ms);
}

void jsonFields(base::JsonRecord& r, Trace& t) {
  r.Name("live.Trace")
      .Field("id", t.ID)
      .Field("entity", t.Entity, base::kJsonOmitEmpty)
      .Field("event", t.Event, base::kJsonOmitEmpty)
      .Field("rule", t.Rule, base::kJsonOmitEmpty)
      .Field("target", t.Target, base::kJsonOmitEmpty)
      .Field("outcome", t.Outcome, base::kJsonOmitEmpty)
      .Field("sourceAt", t.SourceAt);
}

void jsonFields(base::JsonRecord& r, Dist& d) {
  r.Name("live.Dist");
  distFields(r, d.Count, d.P50Ms, d.P95Ms, d.P99Ms, d.MaxMs);
}

void jsonFields(base::JsonRecord& r, Segment& s) {
  r.Name("live.Segment").Field("from", s.From).Field("to", s.To).Field("kind", s.Kind);
  distFields(r, s.Count, s.P50Ms, s.P95Ms, s.P99Ms, s.MaxMs);
}

void jsonFields(base::JsonRecord& r, TraceSummary& s) {
  r.Name("live.TraceSummary")
      .Field("endToEnd", s.EndToEnd)
      .Field("providerAndDevice", s.ProviderAndDevice)
      .Field("segments", s.Segments)
      .Field("tarvelSoftware", s.TarvelSoftware)
      .Field("traces", s.Traces);
}

std::vector<Hop> Trace::Hops() const {
  std::vector<Hop> hops;
  {
    std::lock_guard<std::mutex> l(mu_);
    hops = hops_;
  }
  // Ms is computed on the copy, outside the lock, relative to the first copied hop.
  for (Hop& h : hops) h.Ms = millis(h.At.Sub(hops.front().At));
  return hops;
}

TracePtr NewTrace(std::string entity, base::Time received, base::Time sourceAt) {
  auto t = std::make_shared<Trace>();
  t->ID = newTraceID();
  t->Entity = std::move(entity);
  t->SourceAt = sourceAt;
  t->hops_.push_back({std::string(kHopReceived), received.IsZero() ? base::Time::Now() : received, 0});
  return t;
}

void Mark(const TracePtr& t, std::string_view hop) { MarkAt(t, hop, base::Time::Now()); }

void MarkAt(const TracePtr& t, std::string_view hop, base::Time at) {
  if (!t) return;
  std::lock_guard<std::mutex> l(t->mu_);
  t->hops_.push_back({std::string(hop), at, 0});
}

TracePtr Fork(const TracePtr& t) {
  if (!t) return nullptr;
  auto f = std::make_shared<Trace>();
  f->ID = t->ID;
  f->Entity = t->Entity;
  f->Event = t->Event;
  f->Rule = t->Rule;
  f->Target = t->Target;
  f->SourceAt = t->SourceAt;
  // Only the hop list is read under the source's lock; the single-value fields above are copied
  // without it.
  std::lock_guard<std::mutex> l(t->mu_);
  f->hops_ = t->hops_;
  return f;
}

Dist dist(std::vector<double> ms) {
  Dist d;
  if (ms.empty()) return d;
  std::sort(ms.begin(), ms.end());
  std::size_t n = ms.size();
  // Takes the nearest rank at index floor(q×n), clamped to the last element; for 1..100 sorted,
  // p50 is index 50 (value 51) and p99 is index 99 (value 100).
  auto at = [&](double q) { return ms[std::min(static_cast<std::size_t>(q * static_cast<double>(n)), n - 1)]; };
  d.Count = static_cast<std::int64_t>(n);
  d.P50Ms = at(0.5);
  d.P95Ms = at(0.95);
  if (n >= 100) d.P99Ms = at(0.99);
  d.MaxMs = ms.back();
  return d;
}

TraceBook::TraceBook(std::size_t slots) : ring_(std::max<std::size_t>(slots, 1)) {}

void TraceBook::Finish(const TracePtr& t, std::string outcome) {
  if (!t) return;
  t->Outcome = std::move(outcome);
  std::lock_guard<std::mutex> l(mu_);
  // next_ wraps modulo the ring size, and filled_ stops at that size, so Recent never reads a slot
  // that was never written.
  ring_[next_] = t;
  next_ = (next_ + 1) % ring_.size();
  filled_ = std::min(filled_ + 1, ring_.size());
}

std::vector<TracePtr> TraceBook::Recent(std::size_t n) const {
  std::lock_guard<std::mutex> l(mu_);
  n = std::min(n, filled_);
  std::vector<TracePtr> out;
  out.reserve(n);
  // Walks back from the slot before next_, adding the ring size before subtracting so the index
  // cannot underflow; with 3 slots and next_ 0, i = 1 reads slot 2.
  for (std::size_t i = 1; i <= n; ++i) out.push_back(ring_[(next_ + ring_.size() - i) % ring_.size()]);
  return out;
}

TraceSummary TraceBook::Summary() const {
  // Copying through Recent means the ring lock is not held while each trace's hops are read.
  std::vector<TracePtr> traces = Recent(ring_.size());
  std::map<std::pair<std::string, std::string>, std::vector<double>> pairs;
  std::vector<double> endToEnd, software, providerAndDevice;
  for (const TracePtr& t : traces) {
    std::vector<Hop> hops = t->Hops();
    // A trace with one hop adds no durations but still counts in Traces.
    if (hops.size() < 2) continue;
    double own = 0, outside = 0;
    for (std::size_t i = 1; i < hops.size(); ++i) {
      double d = millis(hops[i].At.Sub(hops[i - 1].At));
      // Each consecutive pair feeds its own list, and its duration goes to the hub's own total
      // unless the pair is sent→acked or acked→observed.
      pairs[{hops[i - 1].Name, hops[i].Name}].push_back(d);
      (segmentKind(hops[i - 1].Name, hops[i].Name) == "tarvel" ? own : outside) += d;
    }
    endToEnd.push_back(hops.back().Ms);
    software.push_back(own);
    providerAndDevice.push_back(outside);
  }
  TraceSummary s;
  s.Traces = static_cast<std::int64_t>(traces.size());
  for (auto& [key, values] : pairs) {
    Dist d = dist(std::move(values));
    s.Segments.push_back({key.first, key.second, std::string(segmentKind(key.first, key.second)), d.Count,
                          d.P50Ms, d.P95Ms, d.P99Ms, d.MaxMs});
  }
  // 20 exceeds the eleven hop positions, so From orders first and To breaks ties; for example,
  // event→action is 20×3+6 = 66.
  auto order = [](const Segment& g) { return 20 * hopOrder(g.From) + hopOrder(g.To); };
  std::stable_sort(s.Segments.begin(), s.Segments.end(),
                   [&](const Segment& a, const Segment& b) { return order(a) < order(b); });
  s.EndToEnd = dist(std::move(endToEnd));
  s.TarvelSoftware = dist(std::move(software));
  s.ProviderAndDevice = dist(std::move(providerAndDevice));
  return s;
}

TraceBook& Traces() {
  static TraceBook book(TraceBook::kSlots);
  return book;
}

}  // namespace tarvel::live
