/*
 * Tests the weather outlook at three levels. Signals is fed hand-built forecast hours and checked
 * against its rain, heat, frost and wind thresholds. A Weather over a FakeHome, a manual system
 * clock and a recorded log is driven through Refresh, Suggestions, RunAllowed and Attention.
 * HAForecast is run against a fake Home Assistant over a real WebSocket. The fixture's provider
 * counts fetches and returns whatever `forecast` holds at call time, and each test keeps its own
 * WeatherDone, as the guardian's tick would for one run.
 */
#include "guardian/weather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_home_assistant.h"
#include "guardian/test_support.h"

namespace tarvel::guardian {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// kNow anchors every forecast hour and the FakeHome's live clock, so the offsets given to hour()
// read as time from now.
const base::Time kNow = base::Time::Unix(1767261600);  // 2026-01-01T10:00:00Z

// Builds one forecast hour `from` after kNow. Only the probability must be given; every number
// left out stays absent, so a case can test one signal with the others missing.
ForecastHour hour(base::Duration from, std::optional<double> prob, std::optional<double> mm = std::nullopt,
                  std::optional<double> temp = std::nullopt, std::optional<double> wind = std::nullopt) {
  ForecastHour h;
  h.At = kNow.Add(from);
  h.RainProb = prob;
  h.Precip = mm;
  h.TempC = temp;
  h.WindKmh = wind;
  return h;
}

// Single-hour cases around the rain rule. A 59% hour is rainy with 1.0 mm but not with 0.9 mm, and
// 60% is enough with no amount. Hours more than one hour back or more than 6 hours ahead count for
// neither RainLikely nor RainProb, which then stays 0.
TEST(WeatherSignalsTest, RainWithinSixHours) {
  struct Case {
    const char* name;
    ForecastHour h;
    bool rain;
    double prob;
  } cases[] = {
      {"59% and 1.0 mm", hour(hours(2), 59, 1.0), true, 59},
      {"59% and 0.9 mm", hour(hours(2), 59, 0.9), false, 59},
      {"60% and no amount", hour(hours(2), 60), true, 60},
      {"an hour ago", hour(-hours(1), 80), true, 80},
      {"just over an hour ago", hour(-minutes(61), 80), false, 0},
      {"7 hours ahead", hour(hours(7), 90, 5.0), false, 0},
  };
  for (const Case& c : cases) {
    // Each case runs alone, so RainAt must be present exactly when RainLikely is set.
    WeatherSignals s = Signals(kNow, {c.h}, kForecastSource);
    EXPECT_EQ(s.RainLikely, c.rain) << c.name;
    EXPECT_EQ(s.RainProb, c.prob) << c.name;
    EXPECT_EQ(s.RainAt.has_value(), c.rain) << c.name;
  }
}

TEST(WeatherSignalsTest, TemperatureAndWindThresholds) {
  // The hours are given out of order. The 25-hour entry carries extreme values in every field, so
  // including it would change Hours, the extremes and RainProb.
  WeatherSignals s = Signals(kNow,
                             {hour(hours(3), std::nullopt, std::nullopt, 32, 50),
                              hour(hours(1), 65, std::nullopt, 0, 10), hour(hours(5), 70, std::nullopt, 12),
                              hour(hours(25), 100, 10.0, -20, 120)},
                             kForecastSource);
  EXPECT_EQ(s.Hours, 3);  // 25 hours ahead is left out
  // 32, 0 and 50 sit exactly on the thresholds, so each bound is inclusive.
  EXPECT_TRUE(s.Heat);
  EXPECT_TRUE(s.Cold);
  EXPECT_TRUE(s.Windy);
  EXPECT_EQ(s.MaxTempC, 32);
  EXPECT_EQ(s.MinTempC, 0);
  EXPECT_EQ(s.MaxWindKmh, 50);
  EXPECT_EQ(s.RainAt, kNow.Add(hours(1)));  // the earliest rainy hour, though given second
  // 70 comes from the 5-hour entry, above the 65 of the first rainy hour, so RainProb is the
  // maximum over the window and not the probability at RainAt.
  EXPECT_EQ(s.RainProb, 70);
  EXPECT_EQ(s.Source, "home_assistant_forecast");
  EXPECT_EQ(s.Note, "a forecast, not a certainty");

  // Just under the thresholds: 31.9 degrees and 49.9 km/h. `none` has no numbers at all, so every
  // optional stays absent.
  WeatherSignals mild = Signals(kNow, {hour(hours(3), std::nullopt, std::nullopt, 31.9, 49.9)}, kForecastSource);
  EXPECT_FALSE(mild.Heat || mild.Cold || mild.Windy);
  WeatherSignals none = Signals(kNow, {hour(hours(3), std::nullopt)}, kForecastSource);
  EXPECT_FALSE(none.MaxTempC || none.MinTempC || none.MaxWindKmh);
  // Absent optionals, rainAt among them, are left out of the JSON entirely, and "at" is kNow
  // written in UTC.
  EXPECT_EQ(*base::ToJson(none),
            R"({"at":"2026-01-01T10:00:00Z","hours":1,"rainLikely":false,"rainProb":0,"heat":false,"cold":false,)"
            R"("windy":false,"source":"home_assistant_forecast","note":"a forecast, not a certainty"})");
}

// An executor that records its calls; it fails while `fail` is set.
struct CoverExec {
  // Each call is recorded as "action entity", in call order.
  std::vector<std::string> calls;
  bool fail = false;
  Executor fn() {
    return [this](const base::Context&, const std::string& entity, const std::string& action) {
      calls.push_back(action + " " + entity);
      // A failed move is reported in the outcome while the Result stays Ok. The failure tests show
      // RunAllowed still counts it as failed.
      if (fail) return ExecResult{ActionOutcome{"timed_out", "the cover did not move"}, base::Ok()};
      return ExecResult{ActionOutcome{"success_verified", ""}, base::Ok()};
    };
  }
};

class WeatherTest : public ::testing::Test {
 protected:
  testing::FakeHome home;
  base::ManualClock system;
  testing::RecordedLog rec;
  // Declared after home, system and rec so that it is built after them, since Weather keeps
  // references to the home and the clock.
  Weather wx{home, rec.log, system};
  int fetches = 0;
  std::vector<ForecastHour> forecast;

  void SetUp() override {
    home.now = kNow;
    // The lambda reads `forecast` when it is called, so refreshWith only has to assign before
    // calling Refresh.
    wx.SetForecast([this](const base::Context&) -> base::Result<std::vector<ForecastHour>> {
      fetches++;
      return forecast;
    });
  }
  void refreshWith(std::vector<ForecastHour> hs) {
    forecast = std::move(hs);
    wx.Refresh(base::Context::Background());
  }
  base::Json attrs(const char* deviceClass) {
    base::Json a = base::Json::Object();
    a.Set("device_class", deviceClass);
    return a;
  }
};

// Two clocks are in play: `system` paces fetches, while home.now is the live time that Signals
// measures hours against.
TEST_F(WeatherTest, RefreshesEveryThirtyMinutesOfSystemTime) {
  refreshWith({hour(hours(2), 80)});
  system.Advance(minutes(10));
  home.Advance(hours(5));  // the live clock does not pace fetches
  refreshWith({hour(hours(2), 10)});
  // Only 10 minutes after the first fetch, so the second refresh did not fetch and the 80% signals
  // remain.
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(wx.Latest()->RainLikely);
  // An empty answer keeps the previous signals, and waits another 30 minutes.
  system.Advance(minutes(20));
  refreshWith({});
  EXPECT_EQ(fetches, 2);
  EXPECT_TRUE(wx.Latest()->RainLikely);
  // 29 minutes after the empty fetch is still inside the 30-minute wait.
  system.Advance(minutes(29));
  refreshWith({hour(hours(2), 10)});
  EXPECT_EQ(fetches, 2);
  system.Advance(minutes(1));
  // The live clock has moved 5 hours, so the hour is placed 2 hours after home.now rather than
  // after kNow. This keeps it inside the window, and its 10% is what turns RainLikely off.
  refreshWith({hour(home.now.Sub(kNow) + hours(2), 10)});
  EXPECT_EQ(fetches, 3);
  EXPECT_FALSE(wx.Latest()->RainLikely);
}

// Without a provider nothing is ever fetched, and with no signals even an open window yields no
// suggestions and no attention items.
TEST_F(WeatherTest, NoProviderOrNoForecastMeansNoSuggestions) {
  Weather bare(home, rec.log, system);
  bare.Refresh(base::Context::Background());
  EXPECT_FALSE(bare.Latest());
  home.Set("binary_sensor.window", "on", attrs("window"));
  EXPECT_TRUE(bare.Suggestions().empty());
  EXPECT_TRUE(bare.Attention().empty());
}

// The door, the curtain without a device class and the closed skylight must all be ignored. An
// awning that is "opening" counts as open, and an air conditioner that is "off" still counts as
// present.
TEST_F(WeatherTest, SuggestionsFollowTheHome) {
  home.Set("binary_sensor.bedroom_window", "on", attrs("window"));
  home.rooms["binary_sensor.bedroom_window"] = "bedroom";
  home.roomNames["bedroom"] = "Bedroom";
  home.Set("binary_sensor.attic_window", "on", attrs("window"));
  home.Set("binary_sensor.door", "on", attrs("door"));
  home.Set("cover.awning", "opening", attrs("awning"));
  home.Set("cover.curtain", "open");  // no device class: not a window cover
  home.Set("cover.skylight", "closed", attrs("window"));
  home.Set("climate.ac", "off");
  // Rain at 75% 3 hours ahead and a low of -2 give both the rain and the cold kinds. The hot hour
  // is 8 hours ahead, beyond the rain window, so it adds heat only.
  ForecastHour rain = hour(hours(3), 75, std::nullopt, -2);
  // 13:00 UTC in an offset of +8 hours is the 21:00 that the rain texts show.
  rain.At = rain.At.WithOffset(8 * 3600);  // shown in the forecast's own offset
  ForecastHour hot = hour(hours(8), std::nullopt, std::nullopt, 33.4);
  refreshWith({rain, hot});

  std::vector<WeatherSuggestion> got = wx.Suggestions();
  // The list is ordered by key: two cold, one heat, then the rain keys, with binary_sensor before
  // cover.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (WeatherSuggestion{"cold:binary_sensor.attic_window", "cold_window",
                                       {"预报最低约 -2°C，binary_sensor.attic_window name开着。",
                                        "A low of about -2°C is forecast and binary_sensor.attic_window name is open."},
                                       "binary_sensor.attic_window", "", false}));
  EXPECT_EQ(got[1].Key, "cold:binary_sensor.bedroom_window");
  // 33.4 is rounded to 33 in the text, and the key carries the home's date.
  EXPECT_EQ(got[2], (WeatherSuggestion{"heat:2026-01-01", "heat_precool",
                                       {"预报最高约 33°C，可以考虑提前开空调（Tarvel 不会自动开）。",
                                        "A high of about 33°C is forecast; consider pre-cooling (Tarvel will not do it "
                                        "by itself)."},
                                       "", "", false}));
  // The attic window has no room, so the English text falls back to "a room" and the Chinese one
  // leaves the name empty.
  EXPECT_EQ(got[3].Text.En, "Rain is forecast around 21:00 (about 75%); the window in a room is open.");
  EXPECT_EQ(got[3].Text.Zh, "预报 21:00 前后可能下雨（概率约 75%），的窗还开着。");
  EXPECT_EQ(got[4], (WeatherSuggestion{"rain:binary_sensor.bedroom_window", "rain_open_window",
                                       {"预报 21:00 前后可能下雨（概率约 75%），Bedroom的窗还开着。",
                                        "Rain is forecast around 21:00 (about 75%); the window in Bedroom is open."},
                                       "binary_sensor.bedroom_window", "", false}));
  // The cover suggestion carries the "close" action but is not Allowed while the policy is off.
  EXPECT_EQ(got[5], (WeatherSuggestion{"rain:cover.awning", "rain_open_cover",
                                       {"预报 21:00 前后可能下雨，cover.awning name开着，可以关上。",
                                        "Rain is forecast around 21:00; cover.awning name is open and can be closed."},
                                       "cover.awning", "close", false}));

  // Precooling needs a climate device that is there; the key follows the home's day.
  home.Set("climate.ac", "unavailable");
  for (const WeatherSuggestion& s : wx.Suggestions()) EXPECT_NE(s.Kind, "heat_precool");
  home.Set("climate.ac", "cool");
  home.zone = base::TimeZone::Load("Pacific/Kiritimati").value();  // UTC+14: already the 2nd
  // With the climate device back, index 2 is again the heat suggestion.
  EXPECT_EQ(wx.Suggestions()[2].Key, "heat:2026-01-02");

  // No action has failed, so there is exactly one item per suggestion.
  std::vector<AttentionEntry> items = wx.Attention();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Severity, "info");
  EXPECT_EQ(items[0].Score, 1.4);
  // The item key is the suggestion key prefixed with "weather:", and its time is the home's live
  // time.
  EXPECT_EQ(items[5], (AttentionEntry{"weather", "notice", 3.2, {"天气提醒（预报）", "Weather (forecast)"},
                                      "weather:rain:cover.awning", "cover.awning", kNow, got[5].Text.En, got[5].Text,
                                      ""}));
}

TEST_F(WeatherTest, TheOneAllowedCloseRunsOnceAfterSuccess) {
  home.Set("cover.awning", "open", attrs("awning"));
  refreshWith({hour(hours(1), 90)});
  CoverExec exec;
  WeatherDone done;
  EXPECT_TRUE(wx.RunAllowed(base::Context::Background(), exec.fn(), done).empty());  // the policy is off
  EXPECT_TRUE(exec.calls.empty());

  wx.SetPolicy({true});
  EXPECT_TRUE(wx.Suggestions()[0].Allowed);
  std::vector<RestoreItem> items = wx.RunAllowed(base::Context::Background(), exec.fn(), done);
  // The item holds the entity, "done" and the executor's outcome status.
  EXPECT_EQ(items, (std::vector<RestoreItem>{{"cover.awning", "", "", "", "done", "success_verified", ""}}));
  // The key is now in done.keys, so the still-open awning is not closed again.
  EXPECT_TRUE(wx.RunAllowed(base::Context::Background(), exec.fn(), done).empty());
  home.Set("cover.awning", "closed", attrs("awning"));
  home.Set("cover.awning", "open", attrs("awning"));  // opened again: still done for this run
  EXPECT_TRUE(wx.RunAllowed(base::Context::Background(), exec.fn(), done).empty());
  // Across all four runs the executor was called once.
  EXPECT_EQ(exec.calls, std::vector<std::string>{"close cover.awning"});
}

TEST_F(WeatherTest, AFailedCloseIsRaisedAndTriedThreeTimes) {
  home.Set("cover.awning", "open", attrs("awning"));
  refreshWith({hour(hours(1), 90)});
  wx.SetPolicy({true});
  CoverExec exec;
  exec.fail = true;
  WeatherDone done;
  std::vector<RestoreItem> items = wx.RunAllowed(base::Context::Background(), exec.fn(), done);
  EXPECT_EQ(items,
            (std::vector<RestoreItem>{{"cover.awning", "", "", "", "failed", "timed_out", "the cover did not move"}}));
  // The failure is logged once for this run.
  EXPECT_EQ(rec.sink->Count("weather action failed"), 1);
  std::vector<AttentionEntry> att = wx.Attention();
  ASSERT_EQ(att.size(), 2u);
  // The failure item follows the suggestion item and uses its own "weather-failed:" key prefix.
  EXPECT_EQ(att[1].Key, "weather-failed:rain:cover.awning");
  EXPECT_EQ(att[1].Severity, "important");
  EXPECT_EQ(att[1].Detail,
            "Tarvel could not close cover.awning name before the rain (the cover did not move); please close it "
            "yourself.");

  // Four more runs would make five tries, yet only three calls reach the executor:
  // kMaxWeatherTries stops the rest.
  for (int i = 0; i < 4; ++i) (void)wx.RunAllowed(base::Context::Background(), exec.fn(), done);
  EXPECT_EQ(exec.calls.size(), 3u);
  // A key that never succeeded is not counted as done, whatever its tries.
  EXPECT_FALSE(done.keys.contains("rain:cover.awning"));
  // Closed by a person: the suggestion, and with it the failure item, goes away.
  home.Set("cover.awning", "closed", attrs("awning"));
  EXPECT_TRUE(wx.Attention().empty());
}

TEST_F(WeatherTest, ASuccessAfterAFailureClearsIt) {
  home.Set("cover.awning", "open", attrs("awning"));
  refreshWith({hour(hours(1), 90)});
  wx.SetPolicy({true});
  CoverExec exec;
  exec.fail = true;
  WeatherDone done;
  (void)wx.RunAllowed(base::Context::Background(), exec.fn(), done);
  exec.fail = false;
  (void)wx.RunAllowed(base::Context::Background(), exec.fn(), done);
  // The success marks the key done even though an earlier try failed.
  EXPECT_TRUE(done.keys.contains("rain:cover.awning"));
  // Only the suggestion item remains, because the failure is cleared. The fake executor never
  // changes the home, so the awning still reads open.
  EXPECT_EQ(wx.Attention().size(), 1u);
}

// HAForecast against a fake Home Assistant over a real WebSocket.
class HAForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakeha::FakeHomeAssistant::Start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    fake_ = std::move(started).value();
    ha::ClientOptions o;
    // A short reconnect delay keeps the test from waiting long if the first connection drops.
    o.reconnect_min = std::chrono::milliseconds(50);
    client_ = ha::New(fake_->BaseURL(), [t = fake_->token()]() -> base::Result<std::string> { return t; },
                      base::Logger(base::DiscardSink()), o);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([c = client_.get(), ctx] { c->Run(ctx); });
    // Polls for up to 500 times 10 ms, about 5 s, before giving up on the connection.
    for (int i = 0; i < 500 && !client_->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(client_->Connected()) << client_->LastError();
  }
  void TearDown() override {
    // Cancelling ends the client's Run loop so that the join can return.
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  // Sets, through the fake's own endpoint, the per-entity hour lists that its get_forecasts reply
  // will carry.
  void forecasts(std::string_view json) {
    base::Json body = base::ParseJson(json).value();
    base::Json out;
    ASSERT_TRUE(client_->REST(base::Context::Background(), "POST", "/fake/forecasts", &body, &out).ok());
  }

  std::unique_ptr<fakeha::FakeHomeAssistant> fake_;
  ha::ClientPtr client_;
  std::function<void()> cancel_;
  std::thread loop_;
  testing::FakeHome home;
};

TEST_F(HAForecastTest, ReadsTheFirstWeatherEntity) {
  ForecastProvider fetch = HAForecast(home, *client_);
  // The home has no weather entity yet, so the provider fails without sending anything.
  base::Result<std::vector<ForecastHour>> none = fetch(base::Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no weather entity");

  // Two weather entities exist; "weather.home" sorts before "weather.office", so it is the one
  // asked for.
  home.Set("weather.home", "rainy");
  home.Set("weather.office", "sunny");
  forecasts(R"({"weather.home": [
      {"datetime": "2026-01-01T11:00:00+01:00", "temperature": 4.5, "precipitation_probability": 70,
       "precipitation": 1.2, "wind_speed": 20, "condition": "rainy"},
      {"datetime": "yesterday", "temperature": 1},
      {"datetime": "2026-01-01T12:00:00+01:00", "temperature": null, "condition": "cloudy"}],
    "weather.office": [{"datetime": "2026-01-01T11:00:00Z", "temperature": 40}]})");
  base::Result<std::vector<ForecastHour>> got = fetch(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The "yesterday" entry is skipped, the null temperature is left out, and the office's hours are
  // ignored.
  ASSERT_EQ(got->size(), 2u);
  // The times keep the +01:00 offset the forecast gave.
  EXPECT_EQ(*base::ToJson(*got),
            R"([{"at":"2026-01-01T11:00:00+01:00","tempC":4.5,"rainProb":70,"precipMm":1.2,"windKmh":20,)"
            R"("condition":"rainy"},{"at":"2026-01-01T12:00:00+01:00","condition":"cloudy"}])");

  // The command Home Assistant received.
  base::Json log;
  ASSERT_TRUE(client_->REST(base::Context::Background(), "GET", "/fake/log", nullptr, &log).ok());
  base::Json sent;
  // Keeps the last call_service command the fake received.
  for (const base::Json& entry : log.items())
    if (entry["ws"]["type"].string_value() == "call_service") sent = entry["ws"];
  // The request id is dropped so that the comparison does not depend on it.
  sent.Erase("id");
  EXPECT_EQ(*base::ToJson(sent),
            R"({"type":"call_service","domain":"weather","service":"get_forecasts",)"
            R"("target":{"entity_id":["weather.home"]},"service_data":{"type":"hourly"},"return_response":true})");

  // A reply without the entity gives no hours, so a refresh keeps what it had.
  forecasts(R"({"weather.office": []})");
  // The reply lacks weather.home, which gives an Ok but empty list rather than an error.
  got = fetch(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace tarvel::guardian
