// Shaping Home Assistant's history for charts. The hub keeps no history of its own: the
// device history and the history windows ask Home Assistant each time, and the answers
// are shaped here. State history (a list of per-entity lists of state rows) becomes
// numeric series and non-numeric timelines (buildHistory); long-term statistics (an
// object of per-id lists of rows) become series (statisticsSeries). Long series are
// thinned by bucket means (downsample). Times in the results are whole milliseconds since
// the Unix epoch.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::editor {

// Points kept of a state series, changes kept of a timeline, points kept of a
// statistics series.
inline constexpr std::size_t kSeriesPoints = 240;
inline constexpr std::size_t kTimelineChanges = 400;
inline constexpr std::size_t kStatisticsPoints = 400;

// One row of Home Assistant's state history. With the minimal response only the first
// row of an entity's list carries its entity id.
struct HistoryRow {
  std::string entity_id;
  std::string state;
  base::Time last_changed;
};

// [time in milliseconds, value].
using Point = std::array<double, 2>;

// A numeric entity.
struct Series {
  std::string entity{};
  std::string name{};
  std::string unit{};  // not written when empty
  std::vector<Point> points{};
};
void toJson(const Series& s, base::JsonWriter& w);

// A non-numeric entity: [milliseconds, state] for each change.
struct Timeline {
  std::string entity{};
  std::string name{};
  std::vector<std::pair<std::int64_t, std::string>> changes{};
};
void toJson(const Timeline& t, base::JsonWriter& w);

// What a chart shows of an entity: its display name, its unit, and whether the home holds
// it at all.
struct EntityInfo {
  std::string name{};
  std::string unit{};
  bool exists = false;
};
using EntityInfoFunc = std::function<EntityInfo(const std::string& entityID)>;

struct Charts {
  std::vector<Series> series;
  std::vector<Timeline> timelines;
};

// Reads Home Assistant's history answer: a list of lists of row objects. A row whose
// last_changed is not an RFC 3339 text (or null) fails the whole answer.
base::Result<std::vector<std::vector<HistoryRow>>> decodeHistory(const base::Json& answer);

// Series and timelines, each in the order of the lists. An entity with no meaningful
// state (all "unavailable", "unknown" or empty) yields nothing; one with fewer than half
// of its meaningful states numeric becomes a timeline of its last kTimelineChanges
// changes, any other a series of its numeric states thinned to kSeriesPoints.
Charts buildHistory(const std::vector<std::vector<HistoryRow>>& lists, const EntityInfoFunc& info);

// At most n points: unchanged when n is at least their number or below 3; otherwise the
// first point, one mean point per non-empty bucket of the interior points (n - 2 buckets
// of integer bounds) and the last point.
std::vector<Point> downsample(std::vector<Point> points, std::size_t n);

// The instant of a statistics row's start: a number of milliseconds (cut toward zero to a
// whole number) or an RFC 3339 text; anything else is not read.
std::optional<base::Time> statTime(const base::Json& v);

// Series from Home Assistant's statistics answer: the ids in byte order, each row's mean
// (its state when the mean is null) at its start, rows with neither or with an unreadable
// start skipped, ids without points left out, each thinned to kStatisticsPoints.
std::vector<Series> statisticsSeries(const base::Json& answer, const EntityInfoFunc& info);

// "/api/history/period/START?end_time=END&filter_entity_id=IDS&minimal_response&no_attributes"
// with the times in UTC whole seconds.
std::string historyPath(const base::Time& start, const base::Time& end, const std::vector<std::string>& entityIDs);

// RFC 3339 in UTC, whole seconds, "Z": the times Home Assistant is asked about.
std::string haTime(const base::Time& t);

// Whole milliseconds since the epoch, the sub-millisecond part cut off.
std::int64_t millis(const base::Time& t);

}  // namespace tarvel::editor
