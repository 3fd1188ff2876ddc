/*
 * Replays an automation configuration, given as JSON triggers and conditions, against recorded
 * entity state changes in a time window, and reports how often and when it would have run.
 * rehearse asks a Rehearser for each trigger's firing times, then merges and sorts them and drops
 * repeats within a second. It keeps only the times at which every condition holds, then tallies
 * runs per local day and night runs and renders a summary in the requested language. The Rehearser
 * records every trigger or condition kind it cannot replay in its unsupported set, and that set
 * becomes a warning. stateAt and holds binary-search each entity's changes, so the history must
 * already be sorted by time, as sortChanges does.
 */
#include "habit/rehearse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include "base/lang.h"

namespace tarvel::habit {

namespace {

// Fourteen days in seconds. Clamping to this before multiplying by 1e9 keeps the nanosecond count
// well inside int64, infinities included.
constexpr double kMaxWaitSeconds = 14.0 * 24 * 3600;
// rehearseEntities keeps only the first 20 ids in sorted order.
constexpr std::size_t kMaxEntities = 20;

// Returned by reference for non-object triggers and conditions, so they read as having no fields.
const base::Json& emptyObject() {
  static const base::Json empty = base::Json::Object();
  return empty;
}

std::string textOf(const base::Json& j, std::string_view key) {
  const base::Json* v = j.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// A real read the way the source language's ParseFloat reads one: an optional sign, then
// the number; nothing may follow.
std::pair<double, bool> parseReal(std::string_view s) {
  if (s.empty()) return {0, false};
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
    // from_chars accepts a leading '-' by itself, so without this check "+-5" would read as −5 and
    // "--5" as 5.
    if (body.empty() || body[0] == '+' || body[0] == '-') return {0, false};
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return {0, false};
  // An out-of-range result reads as HUGE_VAL with the sign applied, and still counts as read.
  if (ec == std::errc::result_out_of_range) {
    v = HUGE_VAL;
  } else if (ec != std::errc()) {
    return {0, false};
  }
  return {negative ? -v : v, true};
}

// A whole number as Atoi reads one; 0 when it does not read.
int wholeNumber(std::string_view s) {
  // from_chars takes a '-' but not a '+', so one '+' is stripped here. "07" gives 7, while "7a",
  // "" and values beyond int give 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Always returns at least one part: "07:30" gives "07" and "30", "" gives one empty part, and a
// trailing colon adds an empty last part.
std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

// Seconds held within 14 days either way, then whole nanoseconds (truncated).
base::Duration secondsToDuration(double seconds) {
  if (std::isnan(seconds)) return base::Duration(0);
  seconds = std::clamp(seconds, -kMaxWaitSeconds, kMaxWaitSeconds);
  return base::Duration(static_cast<std::int64_t>(std::trunc(seconds * 1e9)));
}

// Applied after each addition, so a running sum never leaves ±14 days.
base::Duration clampDuration(base::Duration d) {
  const base::Duration limit = std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 14));
  return std::clamp(d, -limit, limit);
}

// The plural key is tried first. An object counts as a one-item list, while an empty array or any
// other type falls through to the singular key. If neither key holds a list, the result is empty.
std::vector<const base::Json*> listAt(const base::Json& config, std::string_view plural, std::string_view single) {
  std::vector<const base::Json*> out;
  for (std::string_view key : {plural, single}) {
    const base::Json* v = config.Find(key);
    if (v == nullptr) continue;
    if (v->is_object()) {
      out.push_back(v);
      return out;
    }
    if (v->is_array() && !v->empty()) {
      for (const base::Json& x : v->items()) out.push_back(&x);
      return out;
    }
  }
  return out;
}

// Walks every nested array and object. Entity ids are kept only when they contain exactly one dot,
// and a "sun" kind under trigger, platform or condition adds the sun.sun entity. The set removes
// duplicates and sorts the ids.
void collectEntities(const base::Json& j, std::set<std::string>& out) {
  if (j.is_array()) {
    for (const base::Json& x : j.items()) collectEntities(x, out);
    return;
  }
  if (!j.is_object()) return;
  for (const base::JsonMember& m : j.members()) {
    if (m.key == "entity_id") {
      for (const std::string& id : texts(&m.value))
        if (std::count(id.begin(), id.end(), '.') == 1) out.insert(id);
    }
    if ((m.key == "trigger" || m.key == "platform" || m.key == "condition") && m.value.is_string() &&
        m.value.string_value() == "sun")
      out.insert("sun.sun");
    collectEntities(m.value, out);
  }
}

bool oneOf(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A `to` or `from` value: the texts of a text or a list; any other type matches nothing.
bool matchesStates(const base::Json& v, std::string_view state) {
  if (v.is_string()) return v.string_value() == state;
  if (v.is_array()) return oneOf(texts(&v), state);
  return false;
}

// hours * 60 + minutes of a "HH:MM[:SS]" text; false unless it has two parts.
std::pair<int, bool> minuteOfDay(const base::Json* v) {
  if (v == nullptr || !v->is_string()) return {0, false};
  std::vector<std::string_view> parts = splitColon(v->string_value());
  if (parts.size() < 2) return {0, false};
  return {wholeNumber(parts[0]) * 60 + wholeNumber(parts[1]), true};
}

std::string_view weekdayName(int weekday) {
  // Index 0 is Sunday, matching the weekday numbers that condition passes in.
  static constexpr std::string_view kNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  return kNames[weekday % 7];
}

}  // namespace

// A text gives one item and an array gives its text items, silently skipping others. Null or any
// other type gives none.
std::vector<std::string> texts(const base::Json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->string_value());
  } else if (v->is_array()) {
    for (const base::Json& x : v->items())
      if (x.is_string()) out.push_back(x.string_value());
  }
  return out;
}

// A stable sort keeps changes with equal times in their given order. stateAt and holds use
// upper_bound on these lists, so they need this order.
void sortChanges(History& h) {
  for (auto& entry : h)
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [](const StateChange& a, const StateChange& b) { return a.At < b.At; });
}

std::vector<const base::Json*> triggerList(const base::Json& config) { return listAt(config, "triggers", "trigger"); }
std::vector<const base::Json*> conditionList(const base::Json& config) {
  return listAt(config, "conditions", "condition");
}

// The "trigger" key wins. "platform" is read only when "trigger" is missing, empty or not a text.
std::string triggerKind(const base::Json& trigger) {
  std::string kind = textOf(trigger, "trigger");
  return kind.empty() ? textOf(trigger, "platform") : kind;
}
std::string conditionKind(const base::Json& condition) { return textOf(condition, "condition"); }

std::vector<std::string> rehearseEntities(const base::Json& config) {
  std::set<std::string> found;
  for (const base::Json* t : triggerList(config)) collectEntities(*t, found);
  for (const base::Json* c : conditionList(config)) collectEntities(*c, found);
  std::vector<std::string> out(found.begin(), found.end());
  if (out.size() > kMaxEntities) out.resize(kMaxEntities);
  return out;
}

// A JSON number goes through Double, falling back to parsing its raw text when Double gives
// nothing. A text is trimmed of whitespace, so " 21.5 " gives 21.5. Any other type does not count
// as a number.
std::pair<double, bool> numOf(const base::Json* v) {
  if (v == nullptr) return {0, false};
  if (v->is_number()) {
    std::optional<double> d = v->Double();
    if (d.has_value()) return {*d, true};
    return parseReal(v->number_text());
  }
  if (v->is_string()) {
    std::string_view s = v->string_value();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return parseReal(s);
  }
  return {0, false};
}

// A number is whole seconds with the fraction dropped (2.9 gives 2 s). An object sums days, hours,
// minutes and seconds. A text reads "[-]H:M:S" from the right. Unreadable parts add nothing, and
// every sum stays within ±14 days.
base::Duration duration(const base::Json* v) {
  if (v == nullptr) return base::Duration(0);
  if (v->is_number()) {
    auto [n, ok] = numOf(v);
    return ok ? secondsToDuration(std::trunc(n)) : base::Duration(0);
  }
  if (v->is_object()) {
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"days", 86400}, {"hours", 3600}, {"minutes", 60}, {"seconds", 1}};
    base::Duration sum(0);
    for (const auto& [key, unit] : kUnits) {
      auto [n, ok] = numOf(v->Find(key));
      if (ok) sum = clampDuration(sum + secondsToDuration(n * unit));
    }
    return sum;
  }
  if (v->is_string()) {
    std::string_view s = v->string_value();
    const bool negative = !s.empty() && s[0] == '-';
    while (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::vector<std::string_view> parts = splitColon(s);
    static constexpr double kUnits[] = {1, 60, 3600};
    base::Duration sum(0);
    // The last part is seconds, then minutes, then hours, and any parts before those three are
    // ignored: "1:30" gives 90 s and "2:00:00:10" gives 10 s.
    for (std::size_t i = 0; i < parts.size() && i < 3; i++) {
      auto [n, ok] = parseReal(parts[parts.size() - 1 - i]);
      if (ok) sum = clampDuration(sum + secondsToDuration(n * kUnits[i]));
    }
    // The sign is taken from the first character only, after all leading signs were stripped:
    // "-0:05:00" gives −300 s.
    return negative ? -sum : sum;
  }
  return base::Duration(0);
}

// Both bounds are strict: with above 10 and below 20, 15 is in range while 10 and 20 are not. A
// bound that does not read as a number is ignored, and a state that does not read is never in
// range.
bool inRange(std::string_view state, const base::Json* above, const base::Json* below) {
  auto [value, ok] = parseReal(state);
  if (!ok) return false;
  if (auto [a, has] = numOf(above); has && !(value > a)) return false;
  if (auto [b, has] = numOf(below); has && !(value < b)) return false;
  return true;
}

Rehearser::Rehearser(const History& h, base::TimeZone zone, base::Time from, base::Time to)
    : history_(h), zone_(std::move(zone)), from_(from), to_(to) {}

// Unknown entities and empty lists both give null, so callers make a single check.
const std::vector<StateChange>* Rehearser::records(const std::string& entity) const {
  auto it = history_.find(entity);
  return it == history_.end() || it->second.empty() ? nullptr : &it->second;
}

bool Rehearser::hasRecords(const std::string& entity) const { return records(entity) != nullptr; }

// Returns the state of the last change at or before t, so a change exactly at t counts. Before the
// first change it reports the first recorded state, not "unknown": with on at 08:00 and off at
// 09:00, 07:00 gives on and 09:00 gives off.
std::pair<std::string, bool> Rehearser::stateAt(const std::string& entity, base::Time t) const {
  const std::vector<StateChange>* list = records(entity);
  if (list == nullptr) return {"", false};
  auto later = std::upper_bound(list->begin(), list->end(), t,
                                [](const base::Time& x, const StateChange& c) { return x < c.At; });
  if (later == list->begin()) return {list->front().State, true};
  return {std::prev(later)->State, true};
}

// A wait of zero or less holds at once. Otherwise every change after t up to and including t + d
// must satisfy pred, and the change at t itself is not checked. The end time is returned, and it
// counts only if it does not pass the window's end.
std::pair<base::Time, bool> Rehearser::holds(const std::string& entity, base::Time t, base::Duration d,
                                             const std::function<bool(std::string_view)>& pred) const {
  if (d <= base::Duration(0)) return {t, true};
  const base::Time end = t.Add(d);
  if (const std::vector<StateChange>* list = records(entity)) {
    auto it = std::upper_bound(list->begin(), list->end(), t,
                               [](const base::Time& x, const StateChange& c) { return x < c.At; });
    for (; it != list->end() && !(end < it->At); ++it)
      if (!pred(it->State)) return {base::Time{}, false};
  }
  return {end, !(to_ < end)};
}

std::vector<base::Time> Rehearser::triggerTimes(const base::Json& trigger) {
  const base::Json& tr = trigger.is_object() ? trigger : emptyObject();
  const std::string kind = triggerKind(tr);
  std::vector<base::Time> out;
  // Both ends of the window are inclusive.
  auto inWindow = [this](base::Time t) { return !(t < from_) && !(to_ < t); };

  if (kind == "sun") {
    const std::string event = textOf(tr, "event");
    std::string target;
    if (event == "sunset") target = "below_horizon";
    if (event == "sunrise") target = "above_horizon";
    const std::vector<StateChange>* sun = records("sun.sun");
    // Fewer than two sun records cannot show a transition, so the whole kind is noted as
    // unsupported.
    if (sun == nullptr || sun->size() < 2) {
      unsupported_.insert("sun");
      return out;
    }
    if (target.empty()) return out;
    const base::Duration offset = duration(tr.Find("offset"));
    // Starting at 1 compares each record with the one before it. A record fires only on entering
    // the target state, so repeated records of the same state do not fire again.
    for (std::size_t i = 1; i < sun->size(); i++) {
      if ((*sun)[i].State != target || (*sun)[i - 1].State == target) continue;
      // The offset may be negative, for example "-0:30:00" fires half an hour before sunset.
      base::Time t = (*sun)[i].At.Add(offset);
      if (inWindow(t)) out.push_back(t);
    }
    return out;
  }

  if (kind == "time") {
    const base::Json* at = tr.Find("at");
    for (const std::string& value : texts(at)) {
      std::vector<std::string_view> parts = splitColon(value);
      // Values that are not "HH:MM" are noted under "time@" followed by the value itself, and the
      // other "at" values are still processed.
      if (parts.size() < 2) {
        unsupported_.insert("time@" + value);
        continue;
      }
      const int hour = wholeNumber(parts[0]), minute = wholeNumber(parts[1]);
      const base::Time::Civil start = zone_.In(from_).ToCivil();
      // Steps the local date forward one day at a time from from_'s local date and time. The loop
      // stops once that cursor passes to_. Each day's candidate is hour:minute on the cursor's
      // date, and only candidates inside the window are kept.
      for (int day = 0;; day++) {
        base::Time cursor =
            zone_.FromLocal(start.year, start.month, start.day + day, start.hour, start.minute, start.second);
        if (to_ < cursor) break;
        const base::Time::Civil c = cursor.ToCivil();
        base::Time candidate = zone_.FromLocal(c.year, c.month, c.day, hour, minute, 0);
        if (inWindow(candidate)) out.push_back(candidate);
      }
    }
    return out;
  }

  if (kind == "state" || kind == "numeric_state") {
    const bool numeric = kind == "numeric_state";
    // An attribute on a numeric trigger makes the whole trigger unsupported. On a state trigger it
    // is noted per entity inside the loop, so it is recorded only when the trigger names an
    // entity.
    if (numeric && tr.Find("attribute") != nullptr) {
      unsupported_.insert("numeric_state.attribute");
      return out;
    }
    const base::Json* above = tr.Find("above");
    const base::Json* below = tr.Find("below");
    const base::Json* to = tr.Find("to");
    const base::Json* fromState = tr.Find("from");
    const base::Duration wait = duration(tr.Find("for"));
    for (const std::string& entity : texts(tr.Find("entity_id"))) {
      if (!numeric && tr.Find("attribute") != nullptr) {
        unsupported_.insert("state.attribute");
        continue;
      }
      const std::vector<StateChange>* list = records(entity);
      if (list == nullptr) continue;
      // Each consecutive pair of changes is one possible firing. The first record has no
      // predecessor and never fires.
      for (std::size_t i = 1; i < list->size(); i++) {
        const StateChange& prev = (*list)[i - 1];
        const StateChange& cur = (*list)[i];
        std::function<bool(std::string_view)> pred;
        if (numeric) {
          // Fires only when the state crosses into the range, previous out and current in. Staying
          // in range does not fire again.
          if (inRange(prev.State, above, below) || !inRange(cur.State, above, below)) continue;
          pred = [above, below](std::string_view st) { return inRange(st, above, below); };
        } else {
          if (prev.State == cur.State) continue;
          // A missing or null to or from accepts any state. Otherwise the current or previous
          // state must be one of the listed texts.
          if (to != nullptr && !to->is_null() && !matchesStates(*to, cur.State)) continue;
          if (fromState != nullptr && !fromState->is_null() && !matchesStates(*fromState, prev.State)) continue;
          // The wanted state is copied into the predicate, so holds sees a fixed target.
          const std::string wanted = cur.State;
          pred = [wanted](std::string_view st) { return st == wanted; };
        }
        auto [end, ok] = holds(entity, cur.At, wait, pred);
        // The firing time is the end of the wait. A change before from_ still counts if its wait
        // ends inside the window.
        if (ok && !(end < from_)) out.push_back(end);
      }
    }
    return out;
  }

  unsupported_.insert(kind);
  return out;
}

bool Rehearser::condition(const base::Json& cond, base::Time t) {
  const base::Json& c = cond.is_object() ? cond : emptyObject();
  const std::string kind = conditionKind(c);
  // Every listed entity must currently be in one of the wanted states. An entity without records
  // fails, and no entity_id at all passes.
  if (kind == "state") {
    std::vector<std::string> wanted = texts(c.Find("state"));
    for (const std::string& entity : texts(c.Find("entity_id"))) {
      auto [state, known] = stateAt(entity, t);
      if (!known || !oneOf(wanted, state)) return false;
    }
    return true;
  }
  if (kind == "numeric_state") {
    for (const std::string& entity : texts(c.Find("entity_id"))) {
      auto [state, known] = stateAt(entity, t);
      if (!known || !inRange(state, c.Find("above"), c.Find("below"))) return false;
    }
    return true;
  }
  if (kind == "time") {
    const base::Time::Civil local = zone_.In(t).ToCivil();
    const int m = local.hour * 60 + local.minute;
    std::vector<std::string> days = texts(c.Find("weekday"));
    if (!days.empty() && !oneOf(days, weekdayName(local.weekday))) return false;
    auto [after, hasAfter] = minuteOfDay(c.Find("after"));
    auto [before, hasBefore] = minuteOfDay(c.Find("before"));
    // After later than before wraps past midnight: with after 22:00 and before 06:00, 23:00 and
    // 05:00 pass while 12:00 fails. Equal times never pass.
    if (hasAfter && hasBefore) {
      if (before < after) return m >= after || m < before;
      return m >= after && m < before;
    }
    if (hasAfter) return m >= after;
    if (hasBefore) return m < before;
    return true;
  }
  if (kind == "sun") {
    auto [state, known] = stateAt("sun.sun", t);
    // Without sun records the condition passes and is not noted as unsupported.
    if (!known) return true;
    const bool dark = state == "below_horizon";
    const std::string after = textOf(c, "after"), before = textOf(c, "before");
    if (after == "sunset" || before == "sunrise") return dark;
    if (after == "sunrise" || before == "sunset") return !dark;
    return true;
  }
  // With no sub-conditions, and passes, or fails, and not passes. Sub-conditions may nest to any
  // depth.
  if (kind == "and" || kind == "or" || kind == "not") {
    const base::Json* subs = c.Find("conditions");
    int held = 0, total = 0;
    if (subs != nullptr && subs->is_array()) {
      for (const base::Json& sub : subs->items()) {
        total++;
        if (condition(sub, t)) held++;
      }
    }
    if (kind == "and") return held == total;
    if (kind == "or") return held > 0;
    return held == 0;
  }
  // Unknown kinds are recorded under "condition:" followed by the kind, and they pass so that they
  // do not hide runs.
  unsupported_.insert("condition:" + kind);
  return true;
}

// The unsupported list is left out of the JSON when empty, and every other field is always
// written.
void jsonFields(base::JsonRecord& r, Rehearsal& x) {
  r.Name("habit.Rehearsal")
      .Field("from", x.From)
      .Field("to", x.To)
      .Field("count", x.Count)
      .Field("days", x.Days)
      .Field("night", x.Night)
      .Field("maxPerDay", x.MaxPerDay)
      .Field("times", x.Times)
      .Field("unsupported", x.Unsupported, base::kJsonOmitEmpty)
      .Field("warnings", x.Warnings)
      .Field("summary", x.Summary);
}

// Times from all triggers are pooled, so two triggers firing at the same moment count once. Only
// kept runs update last: a time rejected by a condition does not suppress a later time less than a
// second after it.
Rehearsal rehearse(const base::Json& config, const History& h, base::Time from, base::Time to,
                   const base::TimeZone& zone, std::string_view lang) {
  Rehearser r(h, zone, from, to);
  Rehearsal out;
  out.From = from;
  out.To = to;
  std::vector<base::Time> times;
  for (const base::Json* trigger : triggerList(config)) {
    std::vector<base::Time> got = r.triggerTimes(*trigger);
    times.insert(times.end(), got.begin(), got.end());
  }
  std::stable_sort(times.begin(), times.end());
  const std::vector<const base::Json*> conditions = conditionList(config);
  std::map<std::tuple<int, int, int>, std::int64_t> perDay;
  std::optional<base::Time> last;
  for (const base::Time& t : times) {
    // The times are sorted ascending, so the difference is never negative. For example, runs at
    // 07:00:00.2 and 07:00:00.9 count once.
    if (last.has_value() && t.Sub(*last) < std::chrono::seconds(1)) continue;
    bool ok = true;
    for (const base::Json* c : conditions) {
      if (!r.condition(*c, t)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    out.Count++;
    const base::Time::Civil local = zone.In(t).ToCivil();
    // Days are grouped by local calendar date in the given zone, so a run at 23:30 and one at
    // 00:10 fall on different days.
    perDay[{local.year, local.month, local.day}]++;
    if (local.hour < 6) out.Night++;
    if (out.Times.size() < kMaxTimes) out.Times.push_back(t);
    last = t;
    // After kMaxRuns runs the loop stops, so Count, Days and MaxPerDay cover only those runs.
    if (out.Count >= kMaxRuns) break;
  }
  out.Days = static_cast<std::int64_t>(perDay.size());
  for (const auto& day : perDay) out.MaxPerDay = std::max(out.MaxPerDay, day.second);
  // Copied after the loop, so it includes kinds seen by both triggers and conditions.
  out.Unsupported.assign(r.unsupported().begin(), r.unsupported().end());
  if (out.Count == 0) {
    out.Warnings.push_back("never");
  } else if (out.MaxPerDay > 20) {
    out.Warnings.push_back("often");
  }
  if (out.Night > 0) out.Warnings.push_back("night");
  if (!out.Unsupported.empty()) out.Warnings.push_back("unsupported");
  out.Summary = rehearsalText(lang, out);
  return out;
}

// Indices 0 and 2 (the Chinese and Japanese texts below) join with an ideographic comma, and the
// rest with ", ".
std::string_view listSeparator(int langIndex) { return langIndex == 0 || langIndex == 2 ? "、" : ", "; }

std::string numberText(double v) { return base::JsonNumberText(v); }

std::string clockText(base::Time t, const base::TimeZone& zone) {
  const base::Time::Civil c = zone.In(t).ToCivil();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// The language index picks one of four texts: 0 Chinese, 2 Japanese, 3 Korean, and any other index
// English. Each text gives the run count, days and daily maximum, or a never-ran note. Night runs,
// a too-often note and the unsupported list are added when they apply.
std::string rehearsalText(std::string_view lang, const Rehearsal& r) {
  const int li = base::LangIndex(lang);
  // The window length in hours over 24, plus a half, truncated.
  const double hours = std::chrono::duration<double>(r.To.Sub(r.From)).count() / 3600.0;
  // For example, 335 h gives 13.96 + 0.5, truncated to 14, while exactly 168 h gives 7.5,
  // truncated to 7.
  const std::string dayCount = std::to_string(static_cast<std::int64_t>(hours / 24 + 0.5));
  const std::string count = std::to_string(r.Count), onDays = std::to_string(r.Days),
                    most = std::to_string(r.MaxPerDay), night = std::to_string(r.Night);
  std::string unsupported;
  for (std::size_t i = 0; i < r.Unsupported.size(); i++) {
    if (i > 0) unsupported += listSeparator(li);
    unsupported += r.Unsupported[i];
  }
  std::string out;
  switch (li) {
    case 0:
      if (r.Count > 0) {
        out = "按最近 " + dayCount + " 天的记录回放，它会运行 " + count + " 次（共 " + onDays + " 天，单日最多 " +
              most + " 次）";
        if (r.Night > 0) out += "，其中 " + night + " 次在夜间（0–6 点）";
        out += "。";
        // 21 or more runs in one day is the same threshold as the "often" warning, which fires
        // above 20.
        if (r.MaxPerDay >= 21) out += "单日多达 " + most + " 次，可能过于频繁。";
      } else {
        out = "按最近 " + dayCount + " 天的记录回放，这个自动化一次也不会运行。请检查它的触发器和条件。";
      }
      if (!r.Unsupported.empty()) out += "有些部分无法按历史回放（" + unsupported + "）：结果仅供参考。";
      break;
    case 2:
      if (r.Count > 0) {
        out = "直近 " + dayCount + " 日間の記録で再生すると、" + count + " 回実行されます（" + onDays +
              " 日間、1 日最大 " + most + " 回）";
        if (r.Night > 0) out += "、うち " + night + " 回は夜間（0〜6 時）";
        out += "。";
        if (r.MaxPerDay >= 21) out += "1 日最大 " + most + " 回は多すぎるかもしれません。";
      } else {
        out = "直近 " + dayCount +
              " 日間の記録で再生すると、この自動化は一度も実行されません。トリガーと条件を確認してください。";
      }
      if (!r.Unsupported.empty()) out += "履歴から再生できない部分があります（" + unsupported + "）：目安としてご覧ください。";
      break;
    case 3:
      if (r.Count > 0) {
        out = "최근 " + dayCount + "일의 기록으로 재생하면 " + count + "번 실행됩니다(" + onDays + "일 동안, 하루 최대 " +
              most + "번)";
        if (r.Night > 0) out += ", 그중 " + night + "번은 밤(0–6시)";
        out += ".";
        if (r.MaxPerDay >= 21) out += " 하루 최대 " + most + "번은 너무 잦을 수 있습니다.";
      } else {
        out = "최근 " + dayCount + "일의 기록으로 재생하면 이 자동화는 한 번도 실행되지 않습니다. 트리거와 조건을 확인하세요.";
      }
      if (!r.Unsupported.empty()) out += " 일부는 기록으로 재생할 수 없습니다(" + unsupported + "): 참고용으로 보세요.";
      break;
    default:
      if (r.Count > 0) {
        out = "Played against the last " + dayCount + " days, it would have run " + count + " times (on " + onDays +
              " days, at most " + most + " in a day)";
        if (r.Night > 0) out += ", " + night + " of them at night (0–6 am)";
        out += ".";
        if (r.MaxPerDay >= 21) out += " Up to " + most + " runs a day may be too often.";
      } else {
        out = "Played against the last " + dayCount +
              " days, this automation would never have run. Check its triggers and conditions.";
      }
      if (!r.Unsupported.empty())
        out += " Some parts cannot be played back from history (" + unsupported + "): take it as a guide.";
      break;
  }
  return out;
}

}  // namespace tarvel::habit
