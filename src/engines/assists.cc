/*
 * Supports the smart assists. It predicts today's arrival time from past arrival times, classifies
 * devices and rooms by words in their names, and builds the water-tank reminder text. Smart caches
 * the assist settings behind a mutex: the first Settings call loads them from a file, and Store
 * writes them and updates the cache. Bridge records, per engine id, the last delivered context and
 * time and the last failure time, which Status reports together.
 */
#include "engines/assists.h"

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::engines {

namespace {

// Only arrivals from the last 42 days count.
constexpr auto kArrivalWindow = std::chrono::hours(24 * 42);
constexpr auto kArrivalAhead = std::chrono::hours(6);
constexpr int kArrivalSpread = 90;  // minutes
constexpr std::size_t kArrivalsNeeded = 3;

// Weekday values 0 and 6 are treated as weekend, and arrivals are compared only with days of the
// same kind.
bool weekend(const base::Time::Civil& c) { return c.weekday == 0 || c.weekday == 6; }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

void jsonFields(base::JsonRecord& r, SmartSettings& s) {
  r.Name("engines.SmartSettings")
      .Field("preArrival", s.PreArrival)
      .Field("weatherPreDry", s.WeatherPreDry)
      .Field("laundryBoost", s.LaundryBoost)
      .Field("showerFan", s.ShowerFan)
      .Field("tankAtArrival", s.TankAtArrival);
}

void jsonFields(base::JsonRecord& r, ForecastView& f) {
  r.Name("engines.ForecastView")
      .Field("humidAhead", f.HumidAhead)
      .Field("reason", f.Reason, base::kJsonOmitEmpty)
      .Field("entity", f.Entity, base::kJsonOmitEmpty);
}

std::optional<base::Time> predictArrival(const std::vector<base::Time>& arrivals, const base::Time& now,
                                         const base::TimeZone& zone) {
  const base::Time here = zone.In(now);
  const base::Time::Civil today = here.ToCivil();
  std::vector<int> minutes;
  for (const base::Time& t : arrivals) {
    // Future arrival times give a negative difference and are kept.
    if (here.Sub(t) > kArrivalWindow) continue;
    const base::Time::Civil c = zone.In(t).ToCivil();
    if (weekend(c) != weekend(today)) continue;
    minutes.push_back(c.hour * 60 + c.minute);
  }
  if (minutes.size() < kArrivalsNeeded) return std::nullopt;
  std::sort(minutes.begin(), minutes.end());
  // k values are trimmed at each end: with 10 arrivals k is 2, so minutes[7] − minutes[2] must be
  // at most 90.
  const std::size_t n = minutes.size(), k = n / 5;
  if (minutes[n - k - 1] - minutes[k] > kArrivalSpread) return std::nullopt;
  // The prediction is the median arrival minute, placed on today's date.
  const int m = minutes[n / 2];
  const base::Time at = zone.FromLocal(today.year, today.month, today.day, m / 60, m % 60, 0);
  // A predicted time already past, or more than 6 hours ahead, gives no prediction.
  if (at < here || at.Sub(here) > kArrivalAhead) return std::nullopt;
  return zone.In(at);
}

std::int64_t arrivalInMinutes(base::Duration until) {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(until).count();
  // Rounds to the nearest 5 minutes: 12.4 minutes gives 2.48 fifths, which round to 2, so 10; 12.5
  // minutes gives 2.5, which rounds to 3, so 15.
  return static_cast<std::int64_t>(std::round(minutes / 5)) * 5;
}

bool isWasher(std::string_view name) {
  const std::string n = base::ToLower(name);
  // "dishwasher" contains "washer", so it is excluded before the washer words are tested.
  if (containsAny(n, {"dishwasher", "洗碗"})) return false;
  return containsAny(n, {"洗衣", "washer", "washing"});
}

bool isBathroom(std::string_view roomName) {
  return containsAny(base::ToLower(roomName),
                     {"卫生间", "浴室", "洗手间", "淋浴", "bath", "shower", "toilet", "washroom"});
}

bool isExhaustFan(const model::Device& d) {
  return d.Type == "fan" || containsAny(base::ToLower(d.Name), {"排风", "换气", "exhaust", "vent"});
}

std::string tankText(std::string_view member, std::string_view engine, double percent) {
  // The percent is printed with no decimals.
  return std::string(member) + "到家了：" + std::string(engine) + "的水箱 " + base::FormatFloat(percent, 'f', 0) +
         "%，记得倒水。";
}

// The file is read only on the first call; later calls return the cache and ignore file. Decoding
// into a copy keeps the defaults when the text does not decode, and a missing or unreadable file
// leaves them in place too.
SmartSettings Smart::Settings(const std::string& file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!loaded_) {
    loaded_ = true;
    settings_ = SmartSettings{};
    if (!file.empty())
      if (base::Result<std::string> text = base::ReadFile(file); text.ok()) {
        SmartSettings read = settings_;
        if (base::DecodeJson(*text, read).ok()) settings_ = read;
      }
  }
  return settings_;
}

// The file is written before the cache changes, so a failed write leaves the old settings; an
// empty file name updates memory only. Marking the settings loaded stops a later Settings call
// from reading the file again.
base::Status Smart::Store(const std::string& file, const SmartSettings& next) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file.empty()) {
    TRY(std::string text, base::ToJson(next));
    RETURN_IF_ERROR(base::WriteFileDurable(file, text));
  }
  loaded_ = true;
  settings_ = next;
  return base::Ok();
}

ForecastView Smart::Forecast() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forecast_;
}

std::pair<base::Time, std::string> Smart::Laundry() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {laundryAt_, laundryBy_};
}

void jsonFields(base::JsonRecord& r, BridgeStatus& b) {
  r.Name("engines.BridgeStatus").Field("delivered", b.Delivered);
  // When writing, "at" and "context" appear only for a delivered status; when reading they are
  // always accepted.
  if (r.reading() || b.Delivered) r.Field("at", b.At).Field("context", b.Context, base::kJsonGeneric);
  r.Field("failedAt", b.FailedAt, base::kJsonOmitEmpty);
}

// Context falls back to an empty object when the stored text does not parse or is not an object.
// FailedAt is reported whether or not a delivery was made.
BridgeStatus Bridge::Status(const std::string& engineID) const {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeStatus out;
  if (auto at = pushedAt_.find(engineID); at != pushedAt_.end()) {
    out.Delivered = true;
    out.At = at->second;
    out.Context = base::Json::Object();
    if (auto text = last_.find(engineID); text != last_.end())
      if (base::Result<base::Json> j = base::ParseJson(text->second); j.ok() && j->is_object()) out.Context = *j;
  }
  if (auto failed = failedAt_.find(engineID); failed != failedAt_.end()) out.FailedAt = failed->second;
  return out;
}

// Replaces the engine's previous context and time; an earlier failure time stays recorded.
void Bridge::Delivered(const std::string& engineID, std::string context, const base::Time& at) {
  std::lock_guard<std::mutex> lock(mu_);
  last_[engineID] = std::move(context);
  pushedAt_[engineID] = at;
}

void Bridge::Failed(const std::string& engineID, const base::Time& at) {
  std::lock_guard<std::mutex> lock(mu_);
  failedAt_[engineID] = at;
}

}  // namespace tarvel::engines
