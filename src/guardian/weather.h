// Weather signals and actions. The guardian reads Home Assistant's hourly forecast
// (HAForecast: "weather.get_forecasts" with return_response, for the first weather
// entity), turns it into a few plain signals for the next hours (Signals: rain soon,
// heat, frost, strong wind), and those into suggestions about the home as it is now: an
// open window or an open window cover or awning with rain coming, a hot day with air
// conditioning present, an open window on a frosty night.
//
// Only one kind ever acts by itself: closing an open window cover or awning before rain
// ("rain_open_cover"), and only while the owner's policy allows it. RunAllowed, called by
// the guardian's tick, carries those out through the executor. A key counts as done only
// after a successful close and is tried at most kMaxWeatherTries times per run of the
// hub; a failed close is logged and shown in the attention items while it still applies.
//
// The forecast is fetched at most every 30 minutes of system-clock time (the first
// Refresh fetches); a failed or empty fetch keeps the previous signals. Suggestions and
// attention items are computed afresh from the latest signals and the current states.
//
// Thread-safe. One mutex guards the provider, the signals, the fetch time, the policy and
// the failures; it is never held while the provider or the executor runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "guardian/home.h"
#include "ha/client.h"

namespace tarvel::guardian {

// One hour of the forecast; numbers are absent when the forecast lacks them.
struct ForecastHour {
  base::Time At;                    // "at": start of the hour, in the offset the forecast gave
  std::optional<double> TempC;      // "tempC", left out when absent
  std::optional<double> RainProb;   // "rainProb" (percent), left out when absent
  std::optional<double> Precip;     // "precipMm", left out when absent
  std::optional<double> WindKmh;    // "windKmh", left out when absent
  std::string Condition;            // "condition", left out when empty
};
void jsonFields(base::JsonRecord& r, ForecastHour& h);

struct WeatherSignals {
  base::Time At;                      // "at": the live-clock time of the computation
  int Hours = 0;                      // "hours": forecast hours from 1 hour back to 24 ahead
  bool RainLikely = false;            // "rainLikely": a rainy hour within the next 6 hours
  std::optional<base::Time> RainAt;   // "rainAt", left out when absent: the first rainy hour
  double RainProb = 0;                // "rainProb": the highest probability up to 6 hours ahead
  bool Heat = false;                  // "heat": a high of at least 32
  std::optional<double> MaxTempC;     // "maxTempC", left out when absent
  bool Cold = false;                  // "cold": a low of at most 0
  std::optional<double> MinTempC;     // "minTempC", left out when absent
  bool Windy = false;                 // "windy": wind of at least 50
  std::optional<double> MaxWindKmh;   // "maxWindKmh", left out when absent
  std::string Source;                 // "source"
  std::string Note;                   // "note"
};
void jsonFields(base::JsonRecord& r, WeatherSignals& s);

struct WeatherSuggestion {
  std::string Key;     // "key": kind prefix, ":" and the entity id or the date
  std::string Kind;    // "kind": rain_open_window, rain_open_cover, heat_precool, cold_window
  guardian::Text Text;  // "text"
  std::string Entity;  // "entity", left out when empty
  std::string Action;  // "action", left out when empty
  bool Allowed = false;  // "allowed": the action may run by itself

  friend bool operator==(const WeatherSuggestion&, const WeatherSuggestion&) = default;
};
void jsonFields(base::JsonRecord& r, WeatherSuggestion& s);

struct WeatherPolicy {
  bool CloseWindowCoversOnRain = false;  // "closeWindowCoversOnRain"
};
void jsonFields(base::JsonRecord& r, WeatherPolicy& p);

inline constexpr const char kForecastSource[] = "home_assistant_forecast";
inline constexpr const char kForecastNote[] = "a forecast, not a certainty";
inline constexpr int kMaxWeatherTries = 3;

// The automatic actions of one run of the hub: the keys whose action succeeded and the
// tries of each key. Kept by the guardian's tick task only.
struct WeatherDone {
  std::set<std::string> keys;
  std::map<std::string, int> tries;
};

// The hourly forecast, or why there is none.
using ForecastProvider = std::function<base::Result<std::vector<ForecastHour>>(const base::Context& ctx)>;

// The forecast of the first weather entity (by entity id) through the client; "no
// weather entity" without one; the command's error when it fails. home and client must
// outlive the provider.
ForecastProvider HAForecast(const HomeView& home, ha::Client& client);

// The hours of the entity in a get_forecasts result (its "response"), in order; entries
// whose "datetime" is not RFC 3339 are skipped; none without the entity.
std::vector<ForecastHour> forecastHours(const base::Json& result, const std::string& entityID);

// The outlook of the hours at now.
WeatherSignals Signals(base::Time now, std::vector<ForecastHour> hours, std::string_view source);

class Weather {
 public:
  // systemClock paces the fetches; home and the clock must outlive this.
  Weather(const HomeView& home, base::Logger log, const base::Clock& systemClock = base::SystemClock());
  Weather(const Weather&) = delete;
  Weather& operator=(const Weather&) = delete;

  void SetForecast(ForecastProvider provider);
  // Fetches when there is a provider and 30 minutes have passed since the last try.
  void Refresh(const base::Context& ctx);
  std::optional<WeatherSignals> Latest() const;
  WeatherPolicy Policy() const;
  void SetPolicy(WeatherPolicy p);
  // The current suggestions, by key; none before the first forecast.
  std::vector<WeatherSuggestion> Suggestions() const;
  // Carries out the allowed suggestions not yet done, one item per action tried.
  std::vector<RestoreItem> RunAllowed(const base::Context& ctx, const Executor& exec, WeatherDone& done);
  // One item per suggestion, then one per failed automatic action that still applies.
  std::vector<AttentionEntry> Attention() const;

 private:
  struct Failure {
    std::string name;
    std::string reason;
    base::Time at;
  };

  const HomeView& home_;
  const base::Logger log_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  ForecastProvider fetch_;                    // guarded by mu_
  std::optional<WeatherSignals> last_;        // guarded by mu_
  std::optional<base::Clock::TimePoint> at_;  // guarded by mu_; the last fetch attempt
  WeatherPolicy policy_;                      // guarded by mu_
  std::map<std::string, Failure> failed_;     // guarded by mu_; by suggestion key
};

}  // namespace tarvel::guardian
