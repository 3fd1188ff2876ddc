// History windows (routeHistory): up to 12 chosen entities over any window of up to 366
// days, optionally beside the window just before it. Windows of up to a week are read
// from Home Assistant's state history, longer ones from its hourly or daily long-term
// statistics.
#include <algorithm>

#include "api/access.h"
#include "api/guard.h"
#include "api/history.h"
#include "api/reply.h"
#include "api/server.h"
#include "ha/client.h"

namespace tarvel::api {

namespace {

// One 60-second deadline covers both the current window and, with compare=1, the earlier one.
constexpr auto kWindowLimit = std::chrono::seconds(60);
// Entities beyond the first 12 visible ones are dropped silently by windowEntities.
constexpr std::size_t kWindowEntities = 12;
constexpr base::Duration kLongestWindow = std::chrono::hours(24 * 366);
// Longer windows than a week and a minute are read from statistics, longer than 31 days
// from daily ones.
constexpr base::Duration kStatesWindow = std::chrono::seconds(7 * 24 * 3600 + 60);
// 24 × 31 = 744 hours: a 10-day window reads hourly statistics, a 40-day window daily ones, and an
// exact 7-day window still reads states.
constexpr base::Duration kHourlyWindow = std::chrono::hours(24 * 31);

struct Window {
  std::vector<editor::Series> series;
  std::vector<editor::Timeline> timelines;
  std::string source;
};

struct WindowReply {
  base::Time end{};
  std::optional<std::vector<editor::Series>> previous{};
  std::vector<editor::Series> series{};
  std::string source{};
  base::Time start{};
  std::vector<editor::Timeline> timelines{};
};
// A reply only.
void toJson(const WindowReply& r, base::JsonWriter& w) {
  // Keys are written in byte order; "previous" appears only when the comparison window was read.
  w.BeginObject();
  w.Field("end", replyTime(r.end));
  if (r.previous) w.Field("previous", *r.previous);
  w.Field("series", r.series);
  w.Field("source", r.source);
  w.Field("start", replyTime(r.start));
  w.Field("timelines", r.timelines);
  w.EndObject();
}

base::Result<Window> historyWindow(Server& s, const base::Context& ctx, const std::vector<std::string>& ids,
                                   const base::Time& start, const base::Time& end) {
  const base::Duration length = end.Sub(start);
  const editor::EntityInfoFunc info = [&s](const std::string& e) { return entityInfo(s, e); };
  // The window length alone decides the source, and the reply's "source" field records it.
  if (length > kStatesWindow) {
    const std::string period = length <= kHourlyWindow ? "hour" : "day";
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "recorder/statistics_during_period");
    cmd.Set("start_time", editor::haTime(start));
    cmd.Set("end_time", editor::haTime(end));
    base::Json statIDs = base::Json::Array();
    for (const std::string& id : ids) statIDs.Push(id);
    cmd.Set("statistic_ids", std::move(statIDs));
    cmd.Set("period", period);
    base::Json types = base::Json::Array();
    for (const char* t : {"mean", "min", "max", "state"}) types.Push(t);
    cmd.Set("types", std::move(types));
    // The missing-client check comes after the command is built, and it returns before anything is
    // sent.
    if (s.ha == nullptr) return base::Error(ha::kNotConnected);
    TRY(base::Json answer, s.ha->Command(ctx, std::move(cmd)));
    // A null answer is accepted and passed on to statisticsSeries.
    if (!answer.is_object() && !answer.is_null())
      return base::Error("decoding the statistics: not an object of statistic ids");
    return Window{editor::statisticsSeries(answer, info), {}, "statistics:" + period};
  }
  base::Json answer;
  // Windows of up to a week and a minute are read from the state history path and split into
  // series and timelines; statistics windows never have timelines.
  RETURN_IF_ERROR(haGet(s, ctx, editor::historyPath(start, end, ids), &answer));
  TRY(auto lists, editor::decodeHistory(answer));
  editor::Charts charts = editor::buildHistory(lists, info);
  return Window{std::move(charts.series), std::move(charts.timelines), "states"};
}

// The usable ids of "entities", for a guest only those it may see; the first
// kWindowEntities.
std::vector<std::string> windowEntities(Server& s, const auth::Principal* p, std::string_view text) {
  std::vector<std::string> out;
  // Ids the caller may not see are skipped without counting toward 12: with 15 asked and 2 hidden,
  // the first 12 visible ones are kept.
  for (std::string& e : entityIDsParam(text))
    if (out.size() < kWindowEntities && seesEntity(s, p, e)) out.push_back(std::move(e));
  return out;
}

void history(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::vector<std::string> ids = windowEntities(s, principal(req), req.Query("entities"));
  if (ids.empty()) {
    writeError(w, 400, "bad_request", "choose up to 12 entities");
    return;
  }
  const base::Time now = s.wallNow();
  base::Time end = now;
  // A missing, unreadable or future end is replaced by now.
  if (base::Result<base::Time> t = base::ParseRFC3339(req.Query("end")); t.ok() && *t < now) end = *t;
  base::Time start = end.Add(-std::chrono::hours(24));
  // A start that is not before end is ignored, which leaves the 24-hour default.
  if (base::Result<base::Time> t = base::ParseRFC3339(req.Query("start")); t.ok() && *t < end) start = *t;
  // A start 400 days before end is moved to 366 days before it.
  if (end.Sub(start) > kLongestWindow) start = end.Add(-kLongestWindow);

  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kWindowLimit);
  base::Result<Window> current = historyWindow(s, ctx, ids, start, end);
  if (!current.ok()) {
    cancel();
    backendErr(w, current.error());
    return;
  }
  WindowReply reply{.end = end, .series = std::move(current->series), .source = std::move(current->source),
                    .start = start, .timelines = std::move(current->timelines)};
  if (req.Query("compare") == "1") {
    const base::Duration length = end.Sub(start);
    // The earlier window has the same length and ends at start; if it fails, "previous" is left
    // out and the route still answers 200.
    if (base::Result<Window> before = historyWindow(s, ctx, ids, start.Add(-length), start); before.ok()) {
      // length.count() is divided by 1000000 with integer division, so any remainder is dropped;
      // the result is added to each earlier point's first value so it lines up with the current
      // window.
      const double shift = static_cast<double>(length.count() / 1000000);
      for (editor::Series& series : before->series)
        for (editor::Point& p : series.points) p[0] += shift;
      reply.previous = std::move(before->series);
    }
  }
  cancel();
  writeJSON(w, 200, reply);
}

}  // namespace

void routeHistory(Router& r, Server& s) {
  r.Handle("GET /api/v1/history", guardedRoute(s, auth::kScopeRead, history));
}

}  // namespace tarvel::api
