// The energy report: the use of a day, week, month or year against the period before,
// summed from the daily, hourly or monthly changes of the meters that Home Assistant's
// energy preferences name, by bucket and by device, priced with the preferences' fixed
// grid price and, while the tariff is on, by time-of-use band. Nothing is kept.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/energy.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/history.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "editor/history.h"
#include "energy/prefs.h"
#include "energy/report.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// This one deadline covers every Home Assistant call of the request: the preferences, both
// statistics windows, the config and up to two hourly tariff reads.
constexpr auto kReportLimit = std::chrono::seconds(45);  // every call of one request
// The lower bound handed to periodOffset for the offset query.
constexpr int kOldestOffset = -120;

// One device of the report.
struct ReportDevice {
  // kWh is the device's summed change over every bucket of the window.
  std::string id;
  std::string name;
  double kWh = 0;
  std::string room;
};
void jsonFields(base::JsonRecord& r, ReportDevice& v) {
  r.Name("api.ReportDevice")
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("kWh", v.kWh)
      .Field("room", v.room, base::kJsonOmitEmpty);
}

// Concatenates the lists in the given order and keeps duplicates.
std::vector<std::string> joined(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  for (const std::vector<std::string>* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

std::vector<energy::EnergyBucket> buckets(const energy::StatChanges& answer, const energy::EnergySources& src) {
  return energy::energyBuckets(answer, src.Grid, src.Export, src.Solar, src.Gas, src.Water, src.Devices);
}

// The device rows of the window's buckets, highest kWh first.
std::vector<ReportDevice> reportDevices(Server& s, const std::vector<energy::EnergyBucket>& bs) {
  // Keyed by statistic id, so a device's changes add up across buckets; for example, 1.2 and 0.8
  // give 2.0.
  std::map<std::string, double> sums;
  for (const energy::EnergyBucket& b : bs)
    for (const auto& [id, change] : b.devices) sums[id] += change;
  std::vector<ReportDevice> out;
  for (const auto& [id, kWh] : sums) {
    // The name starts as the entity's own name. It is replaced by the device's name, and the room
    // is filled in, only when the entity belongs to a device with a non-empty name.
    ReportDevice d{id, entityInfo(s, id).name, kWh, ""};
    if (s.store != nullptr)
      if (auto dev = s.store->DeviceOf(id); dev && !dev->second.empty()) {
        d.name = dev->second;
        if (auto full = s.store->Device(dev->first)) d.room = full->first.Room;
      }
    out.push_back(std::move(d));
  }
  // The stable sort keeps id order among equal kWh.
  std::stable_sort(out.begin(), out.end(), [](const ReportDevice& a, const ReportDevice& b) { return a.kWh > b.kWh; });
  return out;
}

void reportGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string period = energy::reportPeriod(req.Query("period"));
  const int offset = energy::periodOffset(req.Query("offset"), kOldestOffset);
  // Answers 200 with configured false. It is used both when the preferences cannot be read and
  // when they name no meter at all.
  auto notConfigured = [&w] {
    writeJSONWith(w, 200, [](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("configured", false);
      jw.EndObject();
    });
  };
  // Named members, not a structured binding: the tariff's lambda below uses the context.
  auto limited = base::Context::WithTimeout(req.ctx, kReportLimit);
  // These are references into limited, so ctx stays valid for the priced lambda.
  const base::Context& ctx = limited.first;
  const std::function<void()>& cancel = limited.second;
  // A failed preferences read counts as not configured, unlike a failed statistics read below,
  // which is a backend error.
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kReportLimit);
  if (!prefs.ok()) {
    cancel();
    return notConfigured();
  }
  const energy::EnergySources src = energy::sourcesFromPrefs(*prefs);
  const std::vector<std::string> all = joined({&src.Grid, &src.Export, &src.Solar, &src.Gas, &src.Water, &src.Devices});
  if (all.empty()) {
    cancel();
    return notConfigured();
  }

  // Without a store, the windows are cut in UTC.
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  const base::Time now = s.wallNow();
  const energy::EnergyWindow win = energy::energyWindow(period, offset, now, zone);
  base::Result<energy::StatChanges> stats = energyStatistics(s, ctx, win.start, win.end, all, win.step, kReportLimit);
  if (!stats.ok()) {
    cancel();
    return backendErr(w, stats.error());
  }
  // The previous window is offset minus one. If it fails, prevBs is empty and the previous totals
  // come out empty rather than failing the report.
  const energy::EnergyWindow prev = energy::energyWindow(period, offset - 1, now, zone);
  base::Result<energy::StatChanges> prevStats =
      energyStatistics(s, ctx, prev.start, prev.end, all, prev.step, kReportLimit);

  const std::vector<energy::EnergyBucket> bs = buckets(*stats, src);
  const std::vector<energy::EnergyBucket> prevBs =
      prevStats.ok() ? buckets(*prevStats, src) : std::vector<energy::EnergyBucket>{};
  const std::map<std::string, double> totals = energy::energyTotals(bs), prevTotals = energy::energyTotals(prevBs);
  const std::vector<ReportDevice> devices = reportDevices(s, bs);
  // Missing grid totals count as 0 kWh.
  auto grid = [](const std::map<std::string, double>& t) {
    auto it = t.find("grid");
    return it == t.end() ? 0.0 : it->second;
  };

  std::string currency;
  // The currency is only fetched when there is a fixed price. A failed fetch leaves it empty, and
  // then it is omitted from the reply.
  if (src.Price) {
    base::Json config;
    if (haGet(s, ctx, "/api/config", &config).ok() && config["currency"].is_string())
      currency = config["currency"].string_value();
  }

  std::optional<energy::TouCost> tou, prevTou;
  const energy::TouSettings tariff = touSettings(s);
  // Time-of-use pricing needs the tariff enabled, at least one band, a period other than year, and
  // grid meters.
  if (tariff.Enabled && !tariff.Periods.empty() && period != "year" && !src.Grid.empty()) {
    // Hourly grid changes of one window. A failed read yields no buckets, so touCost runs over
    // nothing.
    auto priced = [&](const energy::EnergyWindow& wnd) {
      base::Result<energy::StatChanges> hourly =
          energyStatistics(s, ctx, wnd.start, wnd.end, src.Grid, "hour", kReportLimit);
      const std::vector<energy::EnergyBucket> hb =
          hourly.ok() ? energy::energyBuckets(*hourly, src.Grid, {}, {}, {}, {}, {})
                      : std::vector<energy::EnergyBucket>{};
      return energy::touCost(tariff, hb, zone);
    };
    tou = priced(win);
    prevTou = priced(prev);
  }
  // Stops the deadline after the last call and before the reply is written.
  cancel();

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("configured", true).Field("period", period).Field("offset", offset);
    jw.Field("start", win.start).Field("end", win.end).Field("step", win.step);
    jw.Field("buckets", bs).Field("totals", totals).Field("previousTotals", prevTotals).Field("devices", devices);
    jw.Key("has");
    jw.BeginObject();
    jw.Field("grid", !src.Grid.empty())
        .Field("returned", !src.Export.empty())
        .Field("solar", !src.Solar.empty())
        .Field("gas", !src.Gas.empty())
        .Field("water", !src.Water.empty());
    jw.EndObject();
    if (src.Price) {
      // The cost is grid kWh times the fixed price; for example, 12.5 kWh at 0.30 gives 3.75.
      jw.Field("price", *src.Price).Field("cost", grid(totals) * *src.Price);
      jw.Field("previousCost", grid(prevTotals) * *src.Price);
      if (!currency.empty()) jw.Field("currency", currency);
    }
    if (tou) {
      // prevTou is set together with tou, so it holds a value here.
      jw.Field("touCost", tou->total).Field("previousTouCost", prevTou->total).Field("touBands", tou->bands);
    }
    jw.EndObject();
  });
}

}  // namespace

// Asks the recorder for only the change type of each id over the period. The answer is an object
// keyed by statistic id, and each of its rows becomes a start time with a change.
base::Result<energy::StatChanges> energyStatistics(Server& s, const base::Context& ctx, const base::Time& start,
                                                   const base::Time& end, const std::vector<std::string>& ids,
                                                   const std::string& period, std::chrono::seconds limit) {
  base::Json list = base::Json::Array();
  for (const std::string& id : ids) list.Push(id);
  base::Json types = base::Json::Array();
  types.Push("change");
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "recorder/statistics_during_period");
  cmd.Set("start_time", editor::haTime(start));
  cmd.Set("end_time", editor::haTime(end));
  cmd.Set("statistic_ids", std::move(list));
  cmd.Set("period", period);
  cmd.Set("types", std::move(types));
  TRY(base::Json answer, haCommand(s, ctx, std::move(cmd), limit));
  energy::StatChanges out;
  for (const base::JsonMember& m : answer.members()) {
    // Clearing the rows means a repeated key keeps only its last rows.
    std::vector<energy::StatChange>& rows = out[m.key];
    rows.clear();
    for (const base::Json& row : m.value.items())
      rows.push_back({editor::statTime(row["start"]), row["change"].Double()});
  }
  return out;
}

void routeEnergyReport(Router& r, Server& s) {
  // Read scope is enough for the report.
  r.Handle("GET /api/v1/energy/report", guardedRoute(s, auth::kScopeRead, reportGet));
}

}  // namespace tarvel::api
