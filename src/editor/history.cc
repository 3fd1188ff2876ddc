/*
 * Turns the recorder's history and statistics answers into chart data. decodeHistory reads the
 * history answer, a list of row lists, one per entity. buildHistory then makes each entity either
 * a downsampled numeric Series or a Timeline of its latest state changes. statisticsSeries builds
 * Series from a statistics object keyed by entity id, reading times through statTime. historyPath
 * builds the history request, and the toJson overloads write Series and Timeline for the client.
 */
#include "editor/history.h"

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "model/state_mapping.h"

namespace tarvel::editor {

namespace {

// Empty, "unavailable" and "unknown" states take no part in deciding whether an entity is numeric.
bool meaningful(std::string_view state) { return !state.empty() && state != "unavailable" && state != "unknown"; }

}  // namespace

void toJson(const Series& s, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("entity", s.entity);
  w.Field("name", s.name);
  // The unit is written only when it is not empty.
  if (!s.unit.empty()) w.Field("unit", s.unit);
  w.Key("points");
  w.BeginArray();
  for (const Point& p : s.points) {
    w.BeginArray();
    w.Double(p[0]);
    w.Double(p[1]);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
}

void toJson(const Timeline& t, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("entity", t.entity);
  w.Field("name", t.name);
  w.Key("changes");
  w.BeginArray();
  // Each change is written as [milliseconds, state], the time as an integer.
  for (const auto& [ms, state] : t.changes) {
    w.BeginArray();
    w.Int(ms);
    w.String(state);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
}

std::int64_t millis(const base::Time& t) { return t.UnixMilliseconds(); }

std::string haTime(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

// Any list or row of the wrong shape fails the whole decode. A missing or non-string entity_id or
// state stays empty.
base::Result<std::vector<std::vector<HistoryRow>>> decodeHistory(const base::Json& answer) {
  if (!answer.is_array()) return base::Error("decoding the history: not a list");
  std::vector<std::vector<HistoryRow>> out;
  for (const base::Json& list : answer.items()) {
    if (!list.is_array()) return base::Error("decoding the history: an entity's rows are not a list");
    std::vector<HistoryRow>& rows = out.emplace_back();
    for (const base::Json& r : list.items()) {
      if (!r.is_object()) return base::Error("decoding the history: a row is not an object");
      HistoryRow& row = rows.emplace_back();
      if (const base::Json* v = r.Find("entity_id"); v != nullptr && v->is_string()) row.entity_id = v->string_value();
      if (const base::Json* v = r.Find("state"); v != nullptr && v->is_string()) row.state = v->string_value();
      // A null or absent last_changed leaves the default time; a non-string value, or text that is
      // not RFC 3339, fails the decode.
      if (const base::Json* v = r.Find("last_changed"); v != nullptr && !v->is_null()) {
        if (!v->is_string()) return base::Error("decoding the history: last_changed is not a time");
        TRY(row.last_changed, base::ParseRFC3339(v->string_value()));
      }
    }
  }
  return out;
}

Charts buildHistory(const std::vector<std::vector<HistoryRow>>& lists, const EntityInfoFunc& info) {
  Charts out;
  for (const std::vector<HistoryRow>& rows : lists) {
    // The entity id is read from the first row only, so a list whose first row has none is
    // skipped.
    if (rows.empty() || rows.front().entity_id.empty()) continue;
    const std::string& id = rows.front().entity_id;
    std::size_t meaningfulRows = 0, numeric = 0;
    for (const HistoryRow& r : rows) {
      if (!meaningful(r.state)) continue;
      ++meaningfulRows;
      if (model::parseDecimal(r.state)) ++numeric;
    }
    if (meaningfulRows == 0) continue;
    const EntityInfo about = info(id);
    // At least half of the meaningful rows must be numeric for a Series, and ties go to Series: 4
    // meaningful rows with 2 numeric make a Series, 3 with 1 make a Timeline.
    if (2 * numeric < meaningfulRows) {
      Timeline t{.entity = id, .name = about.name};
      // Only repeats of the previous state are dropped, so "unavailable" and "unknown" still
      // appear on a Timeline.
      std::string last;
      for (const HistoryRow& r : rows) {
        if (r.state == last) continue;
        t.changes.emplace_back(millis(r.last_changed), r.state);
        last = r.state;
      }
      // Keeps only the newest kTimelineChanges changes, erasing the oldest from the front.
      if (t.changes.size() > kTimelineChanges)
        t.changes.erase(t.changes.begin(), t.changes.end() - static_cast<std::ptrdiff_t>(kTimelineChanges));
      out.timelines.push_back(std::move(t));
      continue;
    }
    Series s{.entity = id, .name = about.name, .unit = about.unit};
    // Rows whose state is not a number are left out of a Series.
    for (const HistoryRow& r : rows)
      if (std::optional<double> v = model::parseDecimal(r.state))
        s.points.push_back({static_cast<double>(millis(r.last_changed)), *v});
    s.points = downsample(std::move(s.points), kSeriesPoints);
    out.series.push_back(std::move(s));
  }
  return out;
}

// Keeps the first and last points and averages the time and value of each of the n-2 buckets
// between them. With 10 points and n=5, the 8 inner points split into buckets [0,2), [2,5) and
// [5,8), giving 5 points. When n is below 3 or at least the number of points, the points are
// returned unchanged.
std::vector<Point> downsample(std::vector<Point> points, std::size_t n) {
  if (n >= points.size() || n < 3) return points;
  const std::size_t interior = points.size() - 2;
  const std::size_t buckets = n - 2;
  std::vector<Point> out;
  out.reserve(n);
  out.push_back(points.front());
  for (std::size_t i = 0; i < buckets; ++i) {
    const std::size_t from = interior * i / buckets, to = interior * (i + 1) / buckets;
    if (from == to) continue;
    double t = 0, v = 0;
    for (std::size_t k = from; k < to; ++k) {
      t += points[1 + k][0];
      v += points[1 + k][1];
    }
    const double count = static_cast<double>(to - from);
    out.push_back({t / count, v / count});
  }
  out.push_back(points.back());
  return out;
}

// A number is read as Unix milliseconds, truncated toward zero; values that are not finite or lie
// beyond about 9.2e18, the int64 range, are refused. A string must be RFC 3339. Anything else
// gives no time.
std::optional<base::Time> statTime(const base::Json& v) {
  if (v.is_number()) {
    std::optional<double> ms = v.Double();
    if (!ms || !std::isfinite(*ms) || std::fabs(*ms) > 9.2e18) return std::nullopt;
    return base::Time::UnixMilli(static_cast<std::int64_t>(std::trunc(*ms)));
  }
  if (v.is_string()) {
    base::Result<base::Time> t = base::ParseRFC3339(v.string_value());
    if (t.ok()) return *t;
  }
  return std::nullopt;
}

std::vector<Series> statisticsSeries(const base::Json& answer, const EntityInfoFunc& info) {
  std::vector<Series> out;
  if (!answer.is_object()) return out;
  std::vector<std::string> ids;
  // Keys are sorted and duplicates removed, so the output is ordered by id with at most one series
  // per id.
  for (const base::JsonMember& m : answer.members()) ids.push_back(m.key);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    const base::Json* rows = answer.Find(id);
    if (rows == nullptr || !rows->is_array()) continue;
    std::vector<Point> points;
    for (const base::Json& row : rows->items()) {
      if (!row.is_object()) continue;
      const base::Json* start = row.Find("start");
      std::optional<base::Time> at = start ? statTime(*start) : std::nullopt;
      if (!at) continue;
      // The mean is used when present and not null, otherwise the state; rows without a numeric
      // value or a readable start are skipped.
      const base::Json* value = row.Find("mean");
      if (value == nullptr || value->is_null()) value = row.Find("state");
      if (value == nullptr || !value->is_number()) continue;
      points.push_back({static_cast<double>(millis(*at)), value->Double().value_or(0)});
    }
    // An entity with no usable rows gives no series and no call to info.
    if (points.empty()) continue;
    const EntityInfo about = info(id);
    out.push_back(Series{.entity = id, .name = about.name, .unit = about.unit,
                         .points = downsample(std::move(points), kStatisticsPoints)});
  }
  return out;
}

// The start time is escaped into the path, while the end time and the comma-joined ids go in the
// query. minimal_response and no_attributes are added as flags without values.
std::string historyPath(const base::Time& start, const base::Time& end, const std::vector<std::string>& entityIDs) {
  std::string ids;
  for (const std::string& id : entityIDs) ids += (ids.empty() ? "" : ",") + id;
  return "/api/history/period/" + base::PathEscape(haTime(start)) + "?" +
         base::EncodeQuery({{"end_time", {haTime(end)}}, {"filter_entity_id", {ids}}}) +
         "&minimal_response&no_attributes";
}

}  // namespace tarvel::editor
