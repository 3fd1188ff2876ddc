// The time-of-use tariff: GET shows it and, while it is on, the advice of the last 30
// days of Home Assistant's hourly energy statistics, computed at most once an hour for
// an unchanged tariff; PUT stores a whole tariff in tou.json and answers as GET does.
#include <chrono>
#include <string>

#include "api/energy.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/history.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "editor/history.h"
#include "energy/prefs.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// One deadline covers the whole advice computation: both the preferences fetch and the statistics
// query run on the same context.
constexpr auto kAdviceLimit = std::chrono::seconds(20);
constexpr int kAdviceDays = 30;
constexpr const char kTouFile[] = "tou.json";

// The hourly uses of each statistic in a statistics answer: rows whose start reads as a
// time and whose change is above 0.
energy::HourUses hourUses(const base::Json& answer, const std::vector<std::string>& ids) {
  // An id missing from the answer gets no entry, while one that is present but has no usable rows
  // still gets an empty list, because out[id] creates it.
  energy::HourUses out;
  for (const std::string& id : ids) {
    const base::Json* rows = answer.Find(id);
    if (rows == nullptr) continue;
    std::vector<energy::HourUse>& hours = out[id];
    for (const base::Json& row : rows->items()) {
      std::optional<base::Time> start = editor::statTime(row["start"]);
      std::optional<double> change = row["change"].Double();
      // Rows with a change of 0 or less, or a start that does not read as a time, are dropped. For
      // example, change 0.4 is kept and change -0.1 is skipped.
      if (start && change && *change > 0) hours.push_back({*start, *change});
    }
  }
  return out;
}

// Writes the tariff and, while it is on and valid, the advice (or the backend error of
// the statistics query).
void answerTou(Server& s, base::ResponseWriter& w, base::Request& req, const energy::TouSettings& t) {
  auto reply = [&](const energy::TouAdvice* advice, std::optional<bool> configured) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("settings", t);
      if (advice != nullptr) jw.Field("advice", *advice);
      if (configured) jw.Field("configured", *configured);
      jw.EndObject();
    });
  };
  // When the tariff is off or invalid, the answer carries only the settings, with neither advice
  // nor a configured field.
  if (!t.Enabled || !t.valid()) return reply(nullptr, std::nullopt);

  // The cache key is the tariff's own JSON text, so any edit to the tariff misses the cache.
  const std::string key = base::ToJson(t).value_or("");
  const base::Time now = s.wallNow();
  // A cache hit skips both Home Assistant queries.
  if (std::optional<energy::TouAdvice> cached = s.energy.CachedAdvice(key, now)) return reply(&*cached, true);

  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kAdviceLimit);
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kAdviceLimit);
  // Missing energy preferences are answered as a 200 with configured false, not as an error. Each
  // early return cancels the deadline first.
  if (!prefs.ok()) {
    cancel();
    return reply(nullptr, false);
  }
  const energy::EnergySources src = energy::sourcesFromPrefs(*prefs);
  // A setup with no grid and no device statistics is reported as not configured.
  if (src.Grid.empty() && src.Devices.empty()) {
    cancel();
    return reply(nullptr, false);
  }
  base::Json ids = base::Json::Array();
  for (const std::string& id : src.Grid) ids.Push(id);
  for (const std::string& id : src.Devices) ids.Push(id);
  base::Json types = base::Json::Array();
  types.Push("change");
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "recorder/statistics_during_period");
  // The window is 24 × 30 = 720 hours back from now, read as hourly change rows.
  cmd.Set("start_time", editor::haTime(now.Add(-std::chrono::hours(24 * kAdviceDays))));
  cmd.Set("end_time", editor::haTime(now));
  cmd.Set("statistic_ids", std::move(ids));
  cmd.Set("period", "hour");
  cmd.Set("types", std::move(types));
  base::Result<base::Json> stats = haCommand(s, ctx, std::move(cmd), kAdviceLimit);
  cancel();
  // A failed statistics query, unlike failed preferences, is answered through backendErr rather
  // than a 200.
  if (!stats.ok()) return backendErr(w, stats.error());

  // Without a store, hours are placed in UTC.
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  // A statistic's name comes from its device in the store when there is one, and otherwise from
  // the entity info.
  auto name = [&s](const std::string& id) {
    if (s.store != nullptr)
      if (auto dev = s.store->DeviceOf(id)) return dev->second;
    return entityInfo(s, id).name;
  };
  energy::TouAdvice advice = energy::touAdvise(t, hourUses(*stats, src.Grid), hourUses(*stats, src.Devices),
                                               kAdviceDays, zone, name);
  s.energy.StoreAdvice(key, now, advice);
  reply(&advice, true);
}

void touGet(Server& s, base::ResponseWriter& w, base::Request& req) { answerTou(s, w, req, touSettings(s)); }

void touPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  energy::TouSettings t;
  if (base::Status st = readBodyN(req, t, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (!t.valid()) {
    writeError(w, 400, "bad_tariff", "every time of day needs a price (up to 6 bands, prices 0–20)");
    return;
  }
  const std::string file = touFile(s);
  if (file.empty()) {
    writeError(w, 409, "unavailable", "not available here");
    return;
  }
  base::Result<std::string> text = base::ToJson(t);
  // An encoding failure becomes the error status, so nothing is written.
  base::Status st = text.ok() ? base::WriteFileDurable(file, *text) : base::Status(text.error());
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  // The new tariff has a new cache key, so the answer computes fresh advice.
  answerTou(s, w, req, t);
}

}  // namespace

std::string touFile(Server& s) { return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, kTouFile); }

// Falls back to the defaults when there is no setup directory, no readable file or undecodable
// text.
energy::TouSettings touSettings(Server& s) {
  energy::TouSettings t = energy::defaultTou();
  const std::string file = touFile(s);
  if (file.empty()) return t;
  base::Result<std::string> text = base::ReadFile(file);
  if (!text.ok()) return t;
  energy::TouSettings read = t;
  // Lenient decoding goes into a copy of the defaults, so fields absent from the file keep their
  // defaults and a failed decode leaves t untouched.
  if (base::DecodeJson(*text, read, base::JsonDecodeOptions{.strict = false}).ok()) t = std::move(read);
  return t;
}

void routeTou(Router& r, Server& s) {
  // Anyone with read scope may view the tariff; changing it takes admin scope.
  r.Handle("GET /api/v1/energy/tou", guardedRoute(s, auth::kScopeRead, touGet));
  r.Handle("PUT /api/v1/energy/tou", guardedRoute(s, auth::kScopeAdmin, touPut));
}

}  // namespace tarvel::api
