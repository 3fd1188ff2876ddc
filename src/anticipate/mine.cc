/*
 * Finds anticipation rules in a history of signals and device changes. Mine sorts both by time and
 * groups them, then for each device with a room picks as confirm the signal of that room that most
 * reliably precedes a manual switch-on by the shortest gap, and tries every other signal as a
 * lead. stateAt and nextOn classify each signal as a hit, a miss or neither; rateGap, quantile and
 * hourMask turn these occurrences into a rule's figures, and followGaps measures lead to confirm.
 */
#include "anticipate/mine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace tarvel::anticipate {

namespace {

using std::chrono::milliseconds;

struct occ {
  base::Time at;
  base::Duration gap{0};
  bool hit = false;
};

std::int64_t toMs(base::Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The element at ceil(q × n) − 1 of the sorted list, kept within it; 0 for none.
base::Duration quantile(const std::vector<base::Duration>& sorted, double q) {
  // Example: 8 sorted gaps with q 0.5 give ceil(4) − 1 = 3, the fourth, the lower median; q 0.95
  // gives ceil(7.6) − 1 = 7, the last. The clamp keeps a small q at index 0.
  if (sorted.empty()) return base::Duration(0);
  const auto n = static_cast<std::int64_t>(sorted.size());
  std::int64_t i = static_cast<std::int64_t>(std::ceil(q * static_cast<double>(n))) - 1;
  i = std::clamp<std::int64_t>(i, 0, n - 1);
  return sorted[static_cast<std::size_t>(i)];
}

// The lower median of the hit gaps and the hit rate.
std::pair<base::Duration, double> rateGap(const std::vector<occ>& occs) {
  // Misses count in the rate but add no gap. Gaps 1000, 1000, 2000, 2000, 3000, 3000, 4000, 4000
  // ms over 8 chances give 2000 ms and rate 1.
  std::vector<base::Duration> gaps;
  for (const occ& o : occs)
    if (o.hit) gaps.push_back(o.gap);
  if (occs.empty() || gaps.empty()) return {base::Duration(0), 0.0};
  std::sort(gaps.begin(), gaps.end());
  return {quantile(gaps, 0.5), static_cast<double>(gaps.size()) / static_cast<double>(occs.size())};
}

std::array<bool, 24> hourMask(const std::vector<occ>& occs, const base::TimeZone& zone) {
  std::array<double, 24> chances{}, hits{};
  for (const occ& o : occs) {
    const int h = zone.In(o.at).ToCivil().hour;
    chances[h] += 1;
    if (o.hit) hits[h] += 1;
  }
  std::array<bool, 24> out{};
  for (int h = 0; h < 24; h++) {
    if (chances[h] <= 0) continue;
    // Neighbours wrap around midnight, so hour 0 sees 23 and 1, and each counts at half weight: 3
    // hits of 4 with both neighbours 2 of 2 gives (3 + 2) / (4 + 2) ≈ 0.83, which passes the 0.7
    // bar.
    const int prev = (h + 23) % 24, next = (h + 1) % 24;
    const double num = hits[h] + 0.5 * (hits[prev] + hits[next]);
    const double den = chances[h] + 0.5 * (chances[prev] + chances[next]);
    out[h] = num / den >= 0.7;
  }
  return out;
}

// Gaps from each lead signal to the next confirm signal within maxGap, in lead order.
std::vector<base::Duration> followGaps(const std::vector<Signal>& signals, const std::string& lead,
                                       const std::string& confirm, base::Duration maxGap) {
  // signals must be sorted by time: the inner scan stops at the first later signal beyond maxGap,
  // and a lead with no confirm in reach adds no gap at all.
  std::vector<base::Duration> out;
  for (std::size_t i = 0; i < signals.size(); i++) {
    if (signals[i].Key != lead) continue;
    for (std::size_t j = i + 1; j < signals.size(); j++) {
      const base::Duration d = signals[j].At.Sub(signals[i].At);
      if (d > maxGap) break;
      if (signals[j].Key == confirm) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

}  // namespace

void jsonFields(base::JsonRecord& r, Outcome& o) {
  r.Name("anticipate.Outcome")
      .Field("rule", o.Rule)
      .Field("at", o.At)
      .Field("confirmed", o.Confirmed)
      .Field("gapMs", o.GapMs, base::kJsonOmitEmpty);
}

void ruleMembers(base::JsonRecord& r, Rule& x) {
  r.Field("id", x.ID)
      .Field("lead", x.Lead)
      .Field("leadRoom", x.LeadRoom, base::kJsonOmitEmpty)
      .Field("confirm", x.Confirm)
      .Field("device", x.Device)
      .Field("room", x.Room, base::kJsonOmitEmpty)
      // A fixed array of 24 booleans, which the record binder does not know.
      .Custom(
          "hours",
          [&x](const base::Json& j, base::JsonDecoder&) -> base::Status {
            // Reading resets all hours to false; null keeps them so, and anything but exactly 24
            // booleans fails the decode.
            x.Hours = {};
            if (j.is_null()) return base::Ok();
            if (!j.is_array() || j.size() != 24) return base::Error("hours must be a list of 24 booleans");
            for (std::size_t i = 0; i < 24; i++) {
              if (!j[i].is_bool()) return base::Error("hours must be a list of 24 booleans");
              x.Hours[i] = j[i].bool_value();
            }
            return base::Ok();
          },
          [&x](base::JsonWriter& w) {
            w.BeginArray();
            for (bool b : x.Hours) w.Bool(b);
            w.EndArray();
          })
      .Field("chances", x.Chances)
      .Field("hits", x.Hits)
      .Field("confidence", x.Confidence)
      .Field("leadMs", x.LeadMs)
      .Field("confirmMs", x.ConfirmMs)
      .Field("confirmWithinMs", x.ConfirmWithinMs);
}

void jsonFields(base::JsonRecord& r, Rule& x) {
  r.Name("anticipate.Rule");
  ruleMembers(r, x);
}

std::pair<bool, bool> stateAt(const std::vector<Change>& changes, base::Time t) {
  auto it = std::lower_bound(changes.begin(), changes.end(), t,
                             [](const Change& c, const base::Time& x) { return c.At < x; });
  // lower_bound finds the first change at or after t, so the one before it is the last change
  // strictly before t; none before means unknown.
  if (it == changes.begin()) return {false, false};
  return {std::prev(it)->On, true};
}

std::optional<Change> nextOn(const std::vector<Change>& changes, base::Time t, base::Duration window) {
  auto it = std::upper_bound(changes.begin(), changes.end(), t,
                             [](const base::Time& x, const Change& c) { return x < c.At; });
  // upper_bound skips changes at t; switch-offs on the way are passed over, and a change exactly
  // window after t still counts.
  for (; it != changes.end() && it->At.Sub(t) <= window; ++it)
    if (it->On) return *it;
  return std::nullopt;
}

std::vector<Rule> Mine(std::vector<Signal> signals, std::vector<Change> changes, const std::vector<Outcome>& outcomes,
                       const std::optional<base::TimeZone>& zone, base::Duration window, base::Duration minLead,
                       int minChances, double minConfidence) {
  if (window <= base::Duration(0)) window = std::chrono::seconds(30);
  if (minLead <= base::Duration(0)) minLead = milliseconds(700);
  if (minChances <= 0) minChances = 8;
  if (minConfidence <= 0) minConfidence = 0.8;
  const base::TimeZone loc = zone.value_or(base::TimeZone::UTC());

  std::stable_sort(signals.begin(), signals.end(), [](const Signal& a, const Signal& b) { return a.At < b.At; });
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.At < b.At; });

  std::map<std::string, std::vector<Change>> byDevice;
  std::map<std::string, std::string> deviceRoom;
  // With changes in time order, a device's room is the last non-empty room seen; a device that
  // never had a room gets no rule.
  for (const Change& c : changes) {
    byDevice[c.Device].push_back(c);
    if (!c.Room.empty()) deviceRoom[c.Device] = c.Room;
  }
  std::map<std::string, std::string> signalRoom;
  std::map<std::string, std::vector<const Signal*>> byKey;
  // A key's room is likewise that of its latest signal. byKey points into signals, which must not
  // change size after this loop.
  for (const Signal& s : signals) {
    signalRoom[s.Key] = s.Room;
    byKey[s.Key].push_back(&s);
  }
  std::map<std::string, std::vector<const Outcome*>> byRule;
  for (const Outcome& o : outcomes) byRule[o.Rule].push_back(&o);

  auto occurrences = [&](const std::string& key, const std::vector<Change>& devChanges) {
    std::vector<occ> out;
    for (const Signal* s : byKey[key]) {
      auto [on, known] = stateAt(devChanges, s->At);
      // A signal counts only while the device is known to be off; one before its first change or
      // while it is on is neither hit nor miss.
      if (!known || on) continue;
      std::optional<Change> next = nextOn(devChanges, s->At, window);
      // A signal answered by the hub's own switch-on is neither hit nor miss; recorded outcomes
      // are added for leads instead.
      if (next.has_value() && next->Ours) continue;
      if (next.has_value()) {
        out.push_back({s->At, next->At.Sub(s->At), true});
      } else {
        out.push_back({s->At, base::Duration(0), false});
      }
    }
    return out;
  };

  std::vector<Rule> rules;
  for (const auto& [device, room] : deviceRoom) {
    const std::vector<Change>& devChanges = byDevice[device];
    std::string confirm;
    double bestRate = 0;
    base::Duration bestGap(0);
    for (const auto& [key, keyRoom] : signalRoom) {
      if (keyRoom != room) continue;
      std::vector<occ> occs = occurrences(key, devChanges);
      auto [gap, rate] = rateGap(occs);
      if (static_cast<int>(occs.size()) < minChances || rate < minConfidence) continue;
      // A key wins when its rate is more than 0.05 above the best, or within 0.05 with a shorter
      // median gap: best 0.90 at 1 s loses to 0.93 at 0.8 s and to 0.96 at any gap.
      if (rate > bestRate + 0.05 || (std::fabs(rate - bestRate) <= 0.05 && gap < bestGap)) {
        confirm = key;
        bestRate = rate;
        bestGap = gap;
      }
    }
    if (confirm.empty()) continue;
    const base::Duration confirmGap = bestGap;

    for (const auto& [lead, leadRoom] : signalRoom) {
      if (lead == confirm) continue;
      const std::string id = lead + "→" + device;
      std::vector<occ> occs = occurrences(lead, devChanges);
      // Earlier firings of this rule count as occurrences: a confirmed one as a hit with its
      // recorded gap, others as misses.
      for (const Outcome* o : byRule[id]) occs.push_back({o->At, milliseconds(o->GapMs), o->Confirmed});
      if (static_cast<int>(occs.size()) < minChances) continue;
      auto [leadGap, rate] = rateGap(occs);
      if (rate < minConfidence || leadGap < minLead || leadGap <= confirmGap) continue;
      std::vector<base::Duration> follow = followGaps(signals, lead, confirm, window + std::chrono::seconds(5));
      // The confirm must follow the lead within window plus 5 s at least minChances / 2 times,
      // integer division: 8 needs 4.
      if (static_cast<int>(follow.size()) < minChances / 2) continue;
      std::sort(follow.begin(), follow.end());

      Rule r;
      r.ID = id;
      r.Lead = lead;
      r.LeadRoom = leadRoom;
      r.Confirm = confirm;
      r.Device = device;
      r.Room = room;
      r.Chances = static_cast<std::int64_t>(occs.size());
      for (const occ& o : occs) r.Hits += o.hit ? 1 : 0;
      r.Confidence = std::round(rate * 1000) / 1000;
      r.LeadMs = toMs(leadGap);
      r.ConfirmMs = follow.empty() ? 0 : toMs(quantile(follow, 0.5));
      // The 95th percentile of follow gaps plus 5 s, kept within 8 to 60 s: gaps of 10 s give
      // 15000, of 1 s give 6000 raised to 8000.
      r.ConfirmWithinMs = std::clamp<std::int64_t>(toMs(quantile(follow, 0.95) + std::chrono::seconds(5)), 8000, 60000);
      r.Hours = hourMask(occs, loc);
      rules.push_back(std::move(r));
    }
  }
  std::stable_sort(rules.begin(), rules.end(), ranksBefore);
  return rules;
}

bool ranksBefore(const Rule& a, const Rule& b) {
  const double pa = a.Confidence * static_cast<double>(a.LeadMs), pb = b.Confidence * static_cast<double>(b.LeadMs);
  if (pa != pb) return pa > pb;
  return a.ID < b.ID;
}

}  // namespace tarvel::anticipate
