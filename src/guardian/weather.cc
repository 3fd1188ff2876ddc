/*
 * Turns an hourly weather forecast into simple signals (rain soon, heat, cold, wind) and those
 * into suggestions and attention entries for the home. HAForecast asks Home Assistant's first
 * weather entity for an hourly forecast and forecastHours parses the reply. Weather::Refresh runs
 * the provider at most once per 30 minutes and stores the summary from Signals. Suggestions
 * combines that summary with current states; RunAllowed carries out the ones the policy allows and
 * records failures, which Attention turns into important entries. mu_ guards the provider, last
 * attempt time, signals, policy and failures, while the provider itself runs outside the lock.
 */
#include "guardian/weather.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_record.h"

namespace tarvel::guardian {

using std::chrono::hours;

void jsonFields(base::JsonRecord& r, ForecastHour& h) {
  r.Name("guardian.ForecastHour")
      .Field("at", h.At)
      .Field("tempC", h.TempC, base::kJsonOmitEmpty)
      .Field("rainProb", h.RainProb, base::kJsonOmitEmpty)
      .Field("precipMm", h.Precip, base::kJsonOmitEmpty)
      .Field("windKmh", h.WindKmh, base::kJsonOmitEmpty)
      .Field("condition", h.Condition, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, WeatherSignals& s) {
  r.Name("guardian.WeatherSignals")
      .Field("at", s.At)
      .Field("hours", s.Hours)
      .Field("rainLikely", s.RainLikely)
      .Field("rainAt", s.RainAt, base::kJsonOmitEmpty)
      .Field("rainProb", s.RainProb)
      .Field("heat", s.Heat)
      .Field("maxTempC", s.MaxTempC, base::kJsonOmitEmpty)
      .Field("cold", s.Cold)
      .Field("minTempC", s.MinTempC, base::kJsonOmitEmpty)
      .Field("windy", s.Windy)
      .Field("maxWindKmh", s.MaxWindKmh, base::kJsonOmitEmpty)
      .Field("source", s.Source)
      .Field("note", s.Note);
}

void jsonFields(base::JsonRecord& r, WeatherSuggestion& s) {
  r.Name("guardian.WeatherSuggestion")
      .Field("key", s.Key)
      .Field("kind", s.Kind)
      .Field("text", s.Text)
      .Field("entity", s.Entity, base::kJsonOmitEmpty)
      .Field("action", s.Action, base::kJsonOmitEmpty)
      .Field("allowed", s.Allowed);
}

void jsonFields(base::JsonRecord& r, WeatherPolicy& p) {
  r.Name("guardian.WeatherPolicy").Field("closeWindowCoversOnRain", p.CloseWindowCoversOnRain);
}

namespace {

// A missing or non-numeric value gives nullopt rather than zero, so an absent reading never counts
// as 0°C or 0%.
std::optional<double> number(const base::Json& entry, std::string_view key) {
  const base::Json* v = entry.Find(key);
  return v != nullptr && v->is_number() ? v->Double() : std::nullopt;
}

// Keeps a running maximum (higher true) or minimum; the first value always fills an empty best.
void raise(std::optional<double>& best, double v, bool higher) {
  if (!best || (higher ? v > *best : v < *best)) best = v;
}

}  // namespace

// Reads response[entityID].forecast. Entries whose datetime does not parse as RFC 3339 are
// skipped, and missing numeric fields stay empty.
std::vector<ForecastHour> forecastHours(const base::Json& result, const std::string& entityID) {
  std::vector<ForecastHour> out;
  for (const base::Json& entry : result["response"][entityID]["forecast"].items()) {
    base::Result<base::Time> at = base::ParseRFC3339(entry["datetime"].string_value());
    if (!at.ok()) continue;
    ForecastHour h;
    h.At = *at;
    h.TempC = number(entry, "temperature");
    h.RainProb = number(entry, "precipitation_probability");
    h.Precip = number(entry, "precipitation");
    h.WindKmh = number(entry, "wind_speed");
    h.Condition = entry["condition"].string_value();
    out.push_back(std::move(h));
  }
  return out;
}

ForecastProvider HAForecast(const HomeView& home, ha::Client& client) {
  // home and client are captured by reference, so both must outlive the returned provider.
  return [&home, &client](const base::Context& ctx) -> base::Result<std::vector<ForecastHour>> {
    std::vector<ha::State> weather =
        home.RawStates([](const ha::State& s) { return domainOf(s.entity_id) == "weather"; });
    if (weather.empty()) return base::Error("no weather entity");
    // With several weather entities, the first one in RawStates order is used.
    const std::string& id = weather.front().entity_id;
    base::Json targets = base::Json::Array();
    targets.Push(id);
    base::Json target = base::Json::Object();
    target.Set("entity_id", std::move(targets));
    base::Json data = base::Json::Object();
    data.Set("type", "hourly");
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "call_service");
    cmd.Set("domain", "weather");
    cmd.Set("service", "get_forecasts");
    cmd.Set("target", std::move(target));
    cmd.Set("service_data", std::move(data));
    cmd.Set("return_response", true);
    // A failed command ends the provider with that error.
    TRY(base::Json result, client.Command(ctx, std::move(cmd)));
    return forecastHours(result, id);
  };
}

WeatherSignals Signals(base::Time now, std::vector<ForecastHour> hs, std::string_view source) {
  // Sorted by time so the first rainy hour met is the earliest one, which RainAt records.
  std::stable_sort(hs.begin(), hs.end(), [](const ForecastHour& a, const ForecastHour& b) { return a.At < b.At; });
  WeatherSignals s;
  // Hours from one hour ago up to 24 hours ahead count, and rain is judged only before now plus 6
  // hours. At 12:00 a 10:30 entry is skipped, 17:00 can set rain, and 19:00 only feeds temperature
  // and wind.
  base::Time from = now.Add(-hours(1)), to = now.Add(hours(24)), soon = now.Add(hours(6));
  for (const ForecastHour& h : hs) {
    if (h.At < from || h.At > to) continue;
    s.Hours++;
    if (h.At < soon) {
      // Rain counts as likely at a 60% chance or 1 mm of precipitation; RainProb still takes the
      // highest chance in the six-hour window, rainy hour or not.
      bool rainy = (h.RainProb && *h.RainProb >= 60) || (h.Precip && *h.Precip >= 1);
      if (h.RainProb && *h.RainProb > s.RainProb) s.RainProb = *h.RainProb;
      if (rainy && !s.RainLikely) {
        s.RainLikely = true;
        s.RainAt = h.At;
      }
    }
    if (h.TempC) {
      raise(s.MaxTempC, *h.TempC, true);
      raise(s.MinTempC, *h.TempC, false);
    }
    if (h.WindKmh) raise(s.MaxWindKmh, *h.WindKmh, true);
  }
  // A high of 32°C or more is heat, a low of 0°C or less is cold, and 50 km/h or more is windy;
  // with no readings these stay false.
  s.Heat = s.MaxTempC && *s.MaxTempC >= 32;
  s.Cold = s.MinTempC && *s.MinTempC <= 0;
  s.Windy = s.MaxWindKmh && *s.MaxWindKmh >= 50;
  s.At = now;
  s.Source = std::string(source);
  s.Note = kForecastNote;
  return s;
}

Weather::Weather(const HomeView& home, base::Logger log, const base::Clock& systemClock)
    : home_(home), log_(std::move(log)), clock_(systemClock) {}

void Weather::SetForecast(ForecastProvider provider) {
  std::lock_guard<std::mutex> g(mu_);
  fetch_ = std::move(provider);
}

void Weather::Refresh(const base::Context& ctx) {
  ForecastProvider fetch;
  {
    std::lock_guard<std::mutex> g(mu_);
    base::Clock::TimePoint now = clock_.Now();
    // Returns without fetching when no provider is set or the last attempt was under 30 minutes
    // ago. at_ is stamped before the fetch, so a failed fetch also waits 30 minutes.
    if (!fetch_ || (at_ && now - *at_ < std::chrono::minutes(30))) return;
    at_ = now;
    fetch = fetch_;
  }
  // The fetch runs without the lock, so a slow call does not hold up Latest, Policy or SetPolicy.
  base::Result<std::vector<ForecastHour>> hs = fetch(ctx);
  // An error or an empty forecast keeps the previous signals.
  if (!hs.ok() || hs->empty()) return;
  // The signals use the home's clock, while the 30-minute spacing uses the system clock.
  WeatherSignals s = Signals(home_.Now(), std::move(*hs), kForecastSource);
  std::lock_guard<std::mutex> g(mu_);
  last_ = std::move(s);
}

std::optional<WeatherSignals> Weather::Latest() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

WeatherPolicy Weather::Policy() const {
  std::lock_guard<std::mutex> g(mu_);
  return policy_;
}

void Weather::SetPolicy(WeatherPolicy p) {
  std::lock_guard<std::mutex> g(mu_);
  policy_ = p;
}

std::vector<WeatherSuggestion> Weather::Suggestions() const {
  std::optional<WeatherSignals> sig = Latest();
  // Until a refresh has succeeded there are no suggestions.
  if (!sig) return {};
  WeatherPolicy policy = Policy();
  std::vector<ha::State> states = home_.RawStates();
  // An open window is a window binary sensor in state "on"; the same test picks windows for the
  // rain and cold suggestions.
  auto openWindow = [](const ha::State& s) {
    return domainOf(s.entity_id) == "binary_sensor" && textAttr(s, "device_class") == "window" && s.state == "on";
  };
  std::vector<WeatherSuggestion> out;
  if (sig->RainLikely) {
    std::string t;
    if (sig->RainAt) {
      base::Time::Civil c = sig->RainAt->ToCivil();
      t = fmt::format("{:02d}:{:02d}", c.hour, c.minute);
    }
    for (const ha::State& s : states) {
      std::string dc = textAttr(s, "device_class");
      // A window sensor only gets a notice with no action; an open or opening window or awning
      // cover gets the "close" action, allowed only when the policy says so.
      if (openWindow(s)) {
        std::string roomID = home_.RoomOf(s.entity_id);
        // With no room, the Chinese text gets an empty room and the English text says "a room".
        std::string room = roomID.empty() ? "" : home_.RoomName(roomID);
        out.push_back({"rain:" + s.entity_id, "rain_open_window",
                       {fmt::format("预报 {} 前后可能下雨（概率约 {:.0f}%），{}的窗还开着。", t, sig->RainProb, room),
                        fmt::format("Rain is forecast around {} (about {:.0f}%); the window in {} is open.", t,
                                    sig->RainProb, room.empty() ? "a room" : room)},
                       s.entity_id, "", false});
      } else if (domainOf(s.entity_id) == "cover" && (dc == "window" || dc == "awning") &&
                 (s.state == "open" || s.state == "opening")) {
        std::string name = nameOf(s);
        out.push_back({"rain:" + s.entity_id, "rain_open_cover",
                       {fmt::format("预报 {} 前后可能下雨，{}开着，可以关上。", t, name),
                        fmt::format("Rain is forecast around {}; {} is open and can be closed.", t, name)},
                       s.entity_id, "close", policy.CloseWindowCoversOnRain});
      }
    }
  }
  // Pre-cooling is suggested only when some climate entity is not "unavailable".
  bool cooling = std::any_of(states.begin(), states.end(), [](const ha::State& s) {
    return domainOf(s.entity_id) == "climate" && s.state != "unavailable";
  });
  if (sig->Heat && sig->MaxTempC && cooling) {
    // The heat key carries the local date of the signals in the home's zone, so it changes from
    // one local day to the next.
    base::Time::Civil c = home_.Zone().In(sig->At).ToCivil();
    out.push_back({fmt::format("heat:{:04d}-{:02d}-{:02d}", c.year, c.month, c.day), "heat_precool",
                   {fmt::format("预报最高约 {:.0f}°C，可以考虑提前开空调（Tarvel 不会自动开）。", *sig->MaxTempC),
                    fmt::format("A high of about {:.0f}°C is forecast; consider pre-cooling (Tarvel will not do it by "
                                "itself).",
                                *sig->MaxTempC)},
                   "", "", false});
  }
  // Each open window sensor gets one cold suggestion, with no action.
  if (sig->Cold && sig->MinTempC)
    for (const ha::State& s : states)
      if (openWindow(s))
        out.push_back({"cold:" + s.entity_id, "cold_window",
                       {fmt::format("预报最低约 {:.0f}°C，{}开着。", *sig->MinTempC, nameOf(s)),
                        fmt::format("A low of about {:.0f}°C is forecast and {} is open.", *sig->MinTempC, nameOf(s))},
                       s.entity_id, "", false});
  // Sorted by key, so cold:, heat: and rain: entries come out in a fixed order whatever the order
  // of the states.
  std::stable_sort(out.begin(), out.end(),
                   [](const WeatherSuggestion& a, const WeatherSuggestion& b) { return a.Key < b.Key; });
  return out;
}

// Runs each allowed suggestion that has an action and an entity. A key already in done.keys is
// skipped, and each key gets at most kMaxWeatherTries attempts; done is the caller's record kept
// across calls.
std::vector<RestoreItem> Weather::RunAllowed(const base::Context& ctx, const Executor& exec, WeatherDone& done) {
  std::vector<RestoreItem> items;
  if (!exec) return items;
  for (const WeatherSuggestion& s : Suggestions()) {
    if (!s.Allowed || s.Action.empty() || s.Entity.empty() || done.keys.contains(s.Key)) continue;
    if (done.tries[s.Key] >= kMaxWeatherTries) continue;
    // The try is counted before the call, so a failed call uses up one of the tries.
    int tries = ++done.tries[s.Key];
    ExecVerdict v = judge(exec(ctx, s.Entity, s.Action));
    RestoreItem item;
    item.Entity = s.Entity;
    item.Decision = v.ok ? "done" : "failed";
    item.Outcome = v.outcome;
    item.Reason = v.reason;
    // Success marks the key done and drops any earlier failure, so Attention stops reporting it.
    if (v.ok) {
      done.keys.insert(s.Key);
      std::lock_guard<std::mutex> g(mu_);
      failed_.erase(s.Key);
    } else {
      log_.Warn("weather action failed", {{"key", s.Key}, {"entity", s.Entity}, {"action", s.Action},
                                          {"outcome", v.outcome}, {"reason", v.reason}, {"try", tries}});
      std::optional<ha::State> st = home_.RawState(s.Entity);
      // The failure shows the entity's friendly name when its state is known, and the reason, or
      // the outcome when no reason was given.
      Failure f{st ? nameOf(*st) : s.Entity, v.reason.empty() ? v.outcome : v.reason, home_.Now()};
      std::lock_guard<std::mutex> g(mu_);
      failed_[s.Key] = std::move(f);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<AttentionEntry> Weather::Attention() const {
  std::vector<WeatherSuggestion> suggestions = Suggestions();
  std::map<std::string, Failure> failed;
  {
    std::lock_guard<std::mutex> g(mu_);
    failed = failed_;
  }
  base::Time now = home_.Now();
  std::vector<AttentionEntry> out;
  for (const WeatherSuggestion& s : suggestions) {
    bool rain = s.Kind.starts_with("rain");
    // Rain suggestions get "notice" and 3.2, all others "info" and 1.4; the id is "weather:" plus
    // the suggestion's key.
    out.push_back({"weather", rain ? "notice" : "info", rain ? 3.2 : 1.4, {"天气提醒（预报）", "Weather (forecast)"},
                   "weather:" + s.Key, s.Entity, now, s.Text.En, s.Text, ""});
  }
  // A failure is reported only while its suggestion still stands; once the rain or the open cover
  // is gone it is not shown, though failed_ still holds it.
  for (const WeatherSuggestion& s : suggestions) {
    auto f = failed.find(s.Key);
    if (f == failed.end()) continue;
    Text detail{fmt::format("下雨前 Tarvel 没能关上{}（{}），请手动关上。", f->second.name, f->second.reason),
                fmt::format("Tarvel could not close {} before the rain ({}); please close it yourself.",
                            f->second.name, f->second.reason)};
    // Failed entries are "important" and are dated at the time of the failure, not now.
    out.push_back({"weather", "important", 6.0, {"天气自动操作没有成功", "Automatic weather action failed"},
                   "weather-failed:" + s.Key, s.Entity, f->second.at, detail.En, detail, ""});
  }
  return out;
}

}  // namespace tarvel::guardian
