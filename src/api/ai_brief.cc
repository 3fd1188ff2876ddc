// The home brief (GET /api/v1/ai/digest) and the home facts it is written from: the
// time and weather, people, what is on, open, low on battery or offline, notices,
// today's events, yesterday's energy (only where the privacy settings allow it) and,
// for an administrator, the waiting updates.
#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "ai/brief.h"
#include "ai/explain.h"
#include "ai/text.h"
#include "ai/tooltext.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_features.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Indexed by the civil weekday, with Sunday as 0.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// The device's name, with its room's name in front unless the name already holds it.
std::string label(const model::Device& d, const std::map<std::string, std::string>& rooms) {
  // The search is case-sensitive: with room "Kitchen", the name "Kitchen light" stays as it is and
  // "Lamp" becomes "Kitchen Lamp"; an unknown or unnamed room leaves the name alone.
  auto room = rooms.find(d.Room);
  if (room == rooms.end() || room->second.empty() || d.Name.find(room->second) != std::string::npos) return d.Name;
  return room->second + " " + d.Name;
}

base::Json texts(const std::vector<std::string>& list) {
  base::Json out = base::Json::Array();
  for (const std::string& t : list) out.Push(t);
  return out;
}

}  // namespace

// Reads a route as JSON and gives it back as compact text cut to max by ai::cutText; any failure
// (a status from 400 up, or JSON that cannot be written) gives nullopt, so the fact is simply left
// out.
std::optional<std::string> innerText(const AiCall& call, const base::Context& ctx, std::string_view path,
                                     std::size_t max) {
  base::Result<base::Json> got = innerJSON(call, ctx, "GET", path);
  if (!got.ok()) return std::nullopt;
  base::Result<std::string> text = base::ToJson(*got);
  if (!text.ok()) return std::nullopt;
  return ai::cutText(*text, max);
}

// The live engine's clock wins over the wall clock, so the brief follows a simulated time when
// there is one; the time is shown in the home's time zone, or in UTC without a store.
base::Time liveHomeNow(Server& s) {
  base::Time now = s.liveClock != nullptr ? base::Time::FromSys(s.liveClock->Now()) : s.wallNow();
  return s.store != nullptr ? s.store->TimeZone().In(now) : now.UTC();
}

// Gathers a JSON object of facts for the model plus short highlights for the page; each part that
// fails or has no store is left out or stays empty, and nothing here is an error.
HomeFacts homeFacts(Server& s, const base::Context& ctx, const auth::Principal& p, const ai::AISettings& a) {
  HomeFacts out;
  base::Json& f = out.facts;
  const base::Time now = liveHomeNow(s);
  const base::Time::Civil c = now.ToCivil();
  // Zero-padded local date and time with the weekday name, e.g. "… 07:05 Monday".
  f.Set("now", fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                           kWeekdays[c.weekday]));
  base::Json weather = base::Json::Array();
  // One entry for each weather.* entity, with its condition, temperature and humidity.
  if (s.store != nullptr)
    for (const ha::State& st : s.store->StatesWithPrefix({"weather."})) {
      base::Json one = base::Json::Object();
      one.Set("condition", st.state);
      one.Set("temperature", st.attributes["temperature"]);
      one.Set("humidity", st.attributes["humidity"]);
      weather.Push(std::move(one));
    }
  f.Set("weather", std::move(weather));

  // The routes are served as p, so what the person may see limits the people, notices, calendar
  // and energy facts.
  const AiCall call{&s, p, "", a};
  if (base::Result<base::Json> people = innerJSON(call, ctx, "GET", "/api/v1/people"); people.ok())
    f.Set("people", std::move(*people));

  std::vector<std::string> onNow, openNow, lowBattery, offline;
  if (s.store != nullptr)
    if (base::Result<std::vector<model::Device>> devices = s.store->Devices("", ""); devices.ok()) {
      const std::map<std::string, std::string> rooms = roomNames(s);
      for (const model::Device& d : *devices) {
        const std::string name = label(d, rooms);
        // An offline device counts only as offline, and its stale state is not read for the other
        // lists.
        if (!d.Online) {
          offline.push_back(name);
          continue;
        }
        const model::DeviceState& st = d.State;
        // Power counts only for these types; an unlisted type with power on does not appear as on.
        if (st.power == true && oneOf(d.Type, {"light", "climate", "fan", "mediaPlayer", "tv"})) onNow.push_back(name);
        // A contact that reads open counts for any type; a plain "open" state counts only for
        // covers, garage doors, windows and doors.
        if (st.contactOpen == true || (st.open == true && oneOf(d.Type, {"cover", "garageDoor", "window", "door"})))
          openNow.push_back(name);
        // Below 15 percent, rounded to the nearest whole: 14.6 shows as "Hall sensor 15%".
        if (st.battery && *st.battery < 15)
          lowBattery.push_back(fmt::format("{} {}%", name, static_cast<long long>(std::llround(*st.battery))));
      }
    }
  f.Set("onNow", texts(onNow));
  f.Set("openNow", texts(openNow));
  f.Set("lowBattery", texts(lowBattery));
  f.Set("offline", texts(offline));
  // The highlight carries the count, e.g. "3 offline", and a link to the device page.
  if (!offline.empty()) out.highlights.push_back({"warn", fmt::format("{} offline", offline.size()), "#/devices"});
  if (!lowBattery.empty()) {
    std::string joined;
    // The low batteries are joined with ", " into a single highlight.
    for (const std::string& b : lowBattery) joined += (joined.empty() ? "" : ", ") + b;
    out.highlights.push_back({"battery", std::move(joined), "#/devices"});
  }

  if (std::optional<std::string> notices = innerText(call, ctx, "/api/v1/notices", 2000)) f.Set("notices", *notices);
  // Local midnight of today; without a store the civil date is read as UTC.
  const base::Time midnight = s.store != nullptr ? s.store->TimeZone().FromLocal(c.year, c.month, c.day, 0, 0, 0)
                                                 : base::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, 0);
  // The calendar is asked for the events from that midnight to 24 hours later, in RFC 3339 UTC.
  const std::string day = "/api/v1/calendars/events?start=" + base::FormatRFC3339(midnight.UTC()) +
                          "&end=" + base::FormatRFC3339(midnight.Add(std::chrono::hours(24)).UTC());
  if (std::optional<std::string> today = innerText(call, ctx, day, 1500)) f.Set("today", *today);
  // Yesterday's energy use (offset -1) goes to the model only if the history privacy switch allows
  // it or the model is local.
  if (a.Privacy.History || a.Local)
    if (std::optional<std::string> energy =
            innerText(call, ctx, "/api/v1/energy/report?period=day&offset=-1", 1500))
      f.Set("energyYesterday", *energy);

  // Counts the update.* entities whose state is "on"; only an administrator sees this fact and
  // highlight.
  if (auth::Can(&p, auth::kScopeAdmin) && s.store != nullptr) {
    std::size_t waiting = 0;
    for (const ha::State& st : s.store->StatesWithPrefix({"update."})) waiting += st.state == "on" ? 1 : 0;
    if (waiting > 0) {
      f.Set("updatesWaiting", waiting);
      out.highlights.push_back({"update", fmt::format("{} updates", waiting), "#/system/updates"});
    }
  }
  return out;
}

// Gives the cached brief for the key (time from liveHomeNow, language, admin or not) unless
// refresh is set; otherwise writes a new one from homeFacts and stores it under that key.
base::Result<ai::Brief> digestFor(Server& s, const base::Context& ctx, const auth::Principal& p,
                                  const std::string& lang, bool refresh, const ai::AISettings& a) {
  ai::Briefs& briefs = s.assistant().briefs();
  const base::Time now = liveHomeNow(s);
  const std::string key = ai::briefKey(now, lang, auth::Can(&p, auth::kScopeAdmin));
  if (!refresh)
    if (std::optional<ai::Brief> cached = briefs.get(key)) return *cached;
  HomeFacts facts = homeFacts(s, ctx, p, a);
  // The part of the day for the current hour, used in the greeting and kept in the brief.
  const std::string slot(ai::daySlot(now.ToCivil().hour));
  std::string system =
      "You write the home's brief for its family, shown at the top of the home page. Greet for the time of day (" +
      slot +
      "), then say what matters now in 2 to 4 short sentences: weather if useful, anything left on or open while "
      "nobody is home, problems (offline devices, batteries, notices), today's events, an energy change worth "
      "knowing. Skip what is normal. Warm and brief. Device counts come from Tarvel's own lists (the offline list is "
      "what the home page counts); a notice from an integration may count its own cloud's devices differently — "
      "never put its number as the home's offline count: say \"the Mi Home notice says…\" if it matters. Answer in " +
      ai::answerLanguage(lang) + ", plain text, no lists.";
  // A failed model call returns its error before anything is cached; the answer is capped at 400
  // tokens, as plain text.
  TRY(std::string text, oneShot(s, ctx, p, "digest", std::move(system), "Facts: " + ai::modelJSON(facts.facts), 400,
                                false, a));
  ai::Brief b{std::move(text), std::move(facts.highlights), slot, now, a.Model};
  briefs.put(key, now, b);
  return b;
}

// aiOn answers the request itself when the digest feature is off; any non-empty refresh value
// forces a new brief.
void aiDigest(Server& s, base::ResponseWriter& w, base::Request& req) {
  auto [ok, settings] = aiOn(s, w, "digest");
  if (!ok) return;
  base::Result<ai::Brief> brief =
      digestFor(s, req.ctx, *principal(req), req.Query("lang"), !req.Query("refresh").empty(), settings);
  if (!brief.ok()) return aiFail(w, brief.error());
  writeJSON(w, 200, *brief);
}

}  // namespace tarvel::api
