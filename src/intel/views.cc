// The home context, the status line and one local day's summary.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "intel/intel.h"
#include "intel/views.h"

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, RoomBrief& b) {
  r.Name("intel.RoomBrief")
      .Field("room", b.Room)
      .Field("name", b.Name)
      .Field("occupancy", b.Occupancy, base::kJsonOmitEmpty)
      .Field("lightsOn", b.LightsOn)
      .Field("temperature", b.Temperature, base::kJsonOmitEmpty)
      .Field("humidity", b.Humidity, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, HomeContext& c) {
  r.Name("intel.HomeContext")
      .Field("at", c.At)
      .Field("localTime", c.LocalTime)
      .Field("weekday", c.Weekday)
      .Field("mode", c.Mode)
      .Field("homeOccupancy", c.HomeOccupancy)
      .Field("rooms", c.Rooms)
      .Field("activeEpisodes", c.ActiveEpisodes)
      .Field("recentEvents", c.RecentEvents)
      .Field("unavailableDevices", c.Unavailable)
      .Field("connected", c.Connected)
      .Field("stale", c.Stale)
      .Field("historyFrom", c.HistoryFrom, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, HomeStatus& s) {
  r.Name("intel.HomeStatus")
      .Field("text", s.Text)
      .Field("homeOccupancy", s.HomeOccupancy)
      .Field("activeRooms", s.ActiveRooms)
      .Field("lightsOn", s.LightsOn)
      .Field("unavailableDevices", s.Unavailable)
      .Field("importantItems", s.ImportantItems)
      .Field("mode", s.Mode)
      .Field("stale", s.Stale);
}

void jsonFields(base::JsonRecord& r, DailySummary& d) {
  r.Name("intel.DailySummary")
      .Field("date", d.Date)
      .Field("roomOccupiedMinutes", d.RoomOccupiedMin)
      .Field("roomVisits", d.RoomVisits)
      .Field("episodes", d.Episodes)
      .Field("awayMinutes", d.AwayMinutes)
      .Field("automationRuns", d.AutomationRuns)
      .Field("actionsVerified", d.ActionsVerified)
      .Field("actionsNotVerified", d.ActionsNotVerified)
      .Field("agentActions", d.AgentActions)
      .Field("manualLightChanges", d.ManualLightChanges)
      .Field("anomaliesRaised", d.AnomaliesRaised)
      .Field("lightOnMinutesByRoom", d.LongestLightOn)
      .Field("complete", d.Complete)
      .Field("notes", d.Notes, base::kJsonOmitEmpty)
      .Field("roomNames", d.Names);
}

namespace {

// This limit is used wherever a query asks for the whole in-memory event log.
constexpr int kWholeLog = 1048576;

// Both states count as occupied for the home's occupancy and for the active-room count.
bool occupiedState(std::string_view s) { return s == "occupied" || s == "likely_occupied"; }

// The oldest event of the in-memory log.
std::optional<base::Time> historyStart(const LiveEngine& live) {
  live::EventQuery q;
  q.Limit = kWholeLog;
  std::vector<live::HomeEvent> all = live.Events(q);
  if (all.empty()) return std::nullopt;
  // The last element of the answer is taken as the oldest event, and an empty log gives no start.
  return all.back().At;
}

bool parseNumber(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "1x" fails even though a number precedes the stray
  // character.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Answers "" when the key is missing or its value is not a string, so callers cannot tell those
// cases from an empty string.
std::string payloadText(const live::HomeEvent& ev, const char* key) {
  auto it = ev.Payload.find(key);
  return it != ev.Payload.end() && it->second.is_string() ? it->second.string_value() : "";
}

base::Result<std::pair<base::Time, base::Time>> localDay(std::string_view date, const base::TimeZone& zone) {
  base::Error bad("date must be YYYY-MM-DD");
  int y = 0, m = 0, d = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return bad;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (date[i] < '0' || date[i] > '9') return bad;
  if (!parseNumber(date.substr(0, 4), y) || !parseNumber(date.substr(5, 2), m) || !parseNumber(date.substr(8, 2), d))
    return bad;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29 in any year, and the leap rule below rejects it when needed: 1900
  // fails, 2000 passes.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return bad;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return bad;
  // The next calendar date, normalised at noon UTC, then its own local midnight.
  base::Time::Civil next = base::Time::FromCivil(y, m, d + 1, 12, 0, 0, 0, 0).ToCivil();
  return std::make_pair(zone.FromLocal(y, m, d, 0, 0, 0), zone.FromLocal(next.year, next.month, next.day, 0, 0, 0));
}

HomeContext Intel::Context() const {
  static constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  HomeContext c;
  c.At = live_.Now();
  base::Time local = zone_.In(c.At);
  base::Time::Civil cv = local.ToCivil();
  c.LocalTime = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", cv.year, cv.month, cv.day, cv.hour, cv.minute);
  // The weekday index starts at 0 for Sunday, matching the table above.
  c.Weekday = kWeekdays[cv.weekday];
  c.Mode = live_.Mode();
  c.Connected = live_.Connected();
  c.Stale = !c.Connected;
  bool known = false, occupied = false;
  for (const live::RoomLiveState& st : live_.RoomStates()) {
    RoomBrief b;
    b.Room = st.RoomID;
    b.Name = live_.RoomName(st.RoomID);
    b.LightsOn = st.Lighting.On;
    b.Temperature = st.Environment.Temperature;
    b.Humidity = st.Environment.Humidity;
    if (std::optional<live::RoomOccupancyBelief> belief = live_.Occupancy(st.RoomID)) {
      b.Occupancy = belief->State;
      // A room that has no belief, or whose belief is "unknown", adds no knowledge.
      known = known || belief->State != "unknown";
      occupied = occupied || occupiedState(belief->State);
    }
    c.Unavailable += st.Unavailable;
    c.Rooms.push_back(std::move(b));
  }
  // Occupied wins; otherwise no room with a known belief gives "unknown". For example, one
  // "unknown" room and one "likely_empty" room give "likely_empty".
  c.HomeOccupancy = occupied ? "occupied" : !known ? "unknown" : "likely_empty";
  EpisodeQuery q;
  q.From = c.At.Add(-std::chrono::hours(24));
  q.IncludeActive = true;
  // The limit applies before the filter below, so at most 10 active or pending episodes are shown,
  // and possibly fewer.
  q.Limit = 10;
  for (Episode& e : Episodes(q))
    if (e.State == "active" || e.State == "pending") c.ActiveEpisodes.push_back(std::move(e));
  live::EventQuery recent;
  recent.Limit = 8;
  c.RecentEvents = live_.Events(recent);
  c.HistoryFrom = historyStart(live_);
  return c;
}

HomeStatus Intel::Status(const std::vector<live::SpatialRule>& rules) const {
  HomeContext c = Context();
  AttentionSummary att = Attention(rules);
  HomeStatus s;
  s.HomeOccupancy = c.HomeOccupancy;
  s.Unavailable = c.Unavailable;
  s.Mode = c.Mode.Mode;
  s.Stale = c.Stale;
  for (const char* sev : {"critical", "important"})
    if (auto it = att.Counts.find(sev); it != att.Counts.end()) s.ImportantItems += it->second;
  for (const RoomBrief& b : c.Rooms) {
    if (occupiedState(b.Occupancy)) s.ActiveRooms++;
    s.LightsOn += b.LightsOn;
  }
  // Any occupancy other than these two, including "unknown", takes the unknown wording.
  intel::Text occ = s.HomeOccupancy == "occupied"       ? intel::Text{"家里有人", "Home occupied"}
                    : s.HomeOccupancy == "likely_empty" ? intel::Text{"家里可能没人", "Home probably empty"}
                                                        : intel::Text{"不确定家里有没有人", "Occupancy unknown"};
  intel::Text issues = s.ImportantItems > 0 ? intel::Text{fmt::format("{} 件重要的事", s.ImportantItems),
                                                          fmt::format("{} important issue(s)", s.ImportantItems)}
                                            : intel::Text{"没有重要问题", "no important issues"};
  s.Text.EN = fmt::format("{} · {} room(s) active · {} light(s) on · {} device(s) unavailable · {}", occ.EN,
                          s.ActiveRooms, s.LightsOn, s.Unavailable, issues.EN);
  s.Text.ZH = fmt::format("{} · {} 个房间有人 · {} 盏灯开着 · {} 个设备离线 · {}", occ.ZH, s.ActiveRooms, s.LightsOn,
                          s.Unavailable, issues.ZH);
  // Staleness follows the connection alone, so the suffix is shown exactly when live data is
  // disconnected.
  if (s.Stale) {
    s.Text.EN += " · (not connected: last known state)";
    s.Text.ZH += " ·（未连接，显示的是最后已知状态）";
  }
  return s;
}

base::Result<DailySummary> Intel::Daily(std::string_view date) const {
  base::Result<std::pair<base::Time, base::Time>> day = localDay(date, zone_.get());
  if (!day.ok()) return day.error();
  auto [start, end] = *day;
  DailySummary d;
  d.Date = std::string(date);

  EpisodeQuery eq;
  eq.From = start;
  eq.To = end;
  eq.Limit = 5000;
  for (const Episode& e : Episodes(eq)) {
    // Only completed episodes that have an end are counted, and durations are truncated to whole
    // minutes: 90 seconds counts as 1.
    if (e.State != "completed" || !e.End) continue;
    d.Episodes[e.Kind]++;
    std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds(e.End->Sub(e.Start))).count();
    if (e.Kind == "away") d.AwayMinutes += minutes;
    // A room visit is credited to its first room only.
    if (e.Kind == "room_visit" && !e.Rooms.empty()) {
      d.RoomVisits[e.Rooms.front()]++;
      d.RoomOccupiedMin[e.Rooms.front()] += minutes;
    }
  }

  live::EventQuery q;
  q.Since = start;
  q.Until = end;
  q.Limit = kWholeLog;
  std::vector<live::HomeEvent> events = live_.Events(q);
  // Sorting by time lets the on/off pairing below run in event order, and the stable sort keeps
  // log order for equal times.
  std::stable_sort(events.begin(), events.end(),
                   [](const live::HomeEvent& a, const live::HomeEvent& b) { return a.At < b.At; });
  std::map<std::string, base::Time> onSince;
  for (const live::HomeEvent& ev : events) {
    if (ev.Type == "AUTOMATION_FIRED") {
      d.AutomationRuns++;
    } else if (ev.Type == "LIGHT_TURNED_ON" || ev.Type == "LIGHT_TURNED_OFF") {
      std::string cause = payloadText(ev, "cause");
      if (cause == "ha_user" || cause == "device" || cause == "unknown") d.ManualLightChanges++;
      bool on = ev.Type == "LIGHT_TURNED_ON";
      for (const std::string& entity : ev.EntityIDs) {
        if (on) {
          // A second ON without an OFF in between restarts the stretch at the later event.
          onSince[entity] = ev.At;
          continue;
        }
        auto it = onSince.find(entity);
        // An OFF without an ON earlier in the day adds nothing; lights still on at the day's end
        // add nothing either.
        if (it == onSince.end()) continue;
        // Minutes go to the event's room and add up over entities, so two lamps on for 30 minutes
        // give 60.
        d.LongestLightOn[ev.RoomID] +=
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds(ev.At.Sub(it->second))).count();
        onSince.erase(it);
      }
    } else if (ev.Type == "ACTION_RESULT") {
      std::string outcome = payloadText(ev, "outcome");
      // Both success outcomes count as verified; any other outcome, including a missing one,
      // counts as not verified.
      if (outcome == "success_verified" || outcome == "success_unverified")
        d.ActionsVerified++;
      else
        d.ActionsNotVerified++;
      if (ev.Source == "agent") d.AgentActions++;
    }
  }

  for (const AnomalyView& a : learned().anomalies(true))
    if (a.Since >= start && a.Since < end) d.AnomaliesRaised.push_back(a.Kind + ":" + a.Subject);
  std::sort(d.AnomaliesRaised.begin(), d.AnomaliesRaised.end());

  std::optional<base::Time> from = historyStart(live_);
  // The day is complete only when the log reaches back to its start, so an empty log marks it
  // incomplete.
  d.Complete = from && *from <= start;
  if (!d.Complete)
    d.Notes.push_back("Tarvel's event history starts after the beginning of this day: figures cover only part of it");
  // Names are looked up only for rooms that had visits.
  for (const auto& [room, n] : d.RoomVisits) d.Names[room] = live_.RoomName(room);
  return d;
}

}  // namespace tarvel::intel
