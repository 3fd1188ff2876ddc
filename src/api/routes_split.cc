// The bill split between tenants, for the administrator: GET shows a month's household
// statement per tenant from the daily changes of the grid import and the device meters
// of Home Assistant's energy preferences, PUT stores the tenants and the rule in
// split.json and answers as GET does. A month that has ended is frozen in
// split_statements.json the first time it is shown and from then on shown as it was.
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "api/energy.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "energy/prefs.h"
#include "energy/split.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr auto kSplitLimit = std::chrono::seconds(20);  // both calls of one request
// The oldest month that can be asked for, 24 months back, passed to periodOffset as its bound.
constexpr int kOldestMonth = -24;
constexpr std::size_t kSplitBodyMax = 64 * 1024;
constexpr const char kSplitFile[] = "split.json";
constexpr const char kStatementsFile[] = "split_statements.json";
constexpr const char kDisclaimer[] =
    "measured kWh come from the meters in each room; the shared part is an estimate by the chosen rule. This is a "
    "household statement, not an official utility bill.";

// A month's statement as it was first shown after the month ended.
struct SplitStatement {
  std::string month;
  base::Time frozenAt;
  // The full reply as it was shown, stored again unchanged when the month is asked for later.
  base::Json body;
};
void jsonFields(base::JsonRecord& r, SplitStatement& v) {
  r.Name("api.SplitStatement").Field("month", v.month).Field("frozenAt", v.frozenAt).Field("body", v.body);
}
using Statements = std::map<std::string, SplitStatement>;

// Empty when there is no setup directory; readWhole and freeze then do nothing.
std::string splitFile(Server& s, const char* name) {
  return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, name);
}

// The file decoded into out; false when it is missing or unreadable (out then empty).
template <typename T>
bool readWhole(const std::string& file, T& out) {
  if (file.empty()) return false;
  base::Result<std::string> text = base::ReadFile(file);
  if (!text.ok()) return false;
  // Decoding into a fresh value means a failed decode leaves out as the caller passed it.
  T read;
  if (!base::DecodeJson(*text, read, base::JsonDecodeOptions{.strict = false}).ok()) return false;
  out = std::move(read);
  return true;
}

template <typename T>
base::Json asJson(const T& v) {
  base::Result<std::string> text = base::ToJson(v);
  // A serialization or parse failure gives an empty Json rather than an error.
  if (!text.ok()) return base::Json();
  return base::ParseJson(*text).value_or(base::Json());
}

// Puts the statement of a month that has ended into split_statements.json. A file that
// does not read is set aside first, so frozen months are never written over unseen.
void freeze(Server& s, const std::string& month, const base::Time& now, const base::Json& body) {
  const std::string file = splitFile(s, kStatementsFile);
  if (file.empty()) return;
  Statements all;
  // A missing file starts an empty set; a file that exists but does not read must be set aside by
  // KeepDamaged first, or nothing is written.
  if (!readWhole(file, all) && base::Exists(file) && !base::KeepDamaged(file)) return;
  // A second freeze of the same month replaces its entry; the time is kept in UTC.
  all[month] = SplitStatement{month, now.UTC(), body};
  // A failed write is ignored, and the reply is still sent to the caller.
  if (base::Result<std::string> text = base::ToJson(all); text.ok()) (void)base::WriteFileDurable(file, *text);
}

void answerSplit(Server& s, base::ResponseWriter& w, base::Request& req) {
  energy::SplitSettings settings;
  // The result is ignored: missing or unreadable settings leave the defaults, whose empty tenant
  // list ends the reply after the settings.
  readWhole(splitFile(s, kSplitFile), settings);
  base::Json reply = base::Json::Object();
  reply.Set("settings", asJson(settings));
  auto done = [&w, &reply] { writeJSON(w, 200, reply); };
  if (settings.tenants.empty()) return done();

  const int offset = energy::periodOffset(req.Query("offset"), kOldestMonth);
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  const base::Time now = s.wallNow();
  const base::Time::Civil c = zone.In(now).ToCivil();
  // The month string is taken from the resulting time, not from c.month + offset, so it follows
  // however FromLocal resolves month numbers below 1.
  const base::Time from = zone.FromLocal(c.year, c.month + offset, 1, 0, 0, 0);
  const base::Time::Civil fc = from.ToCivil();
  const std::string month = fmt::format("{:04}-{:02}", fc.year, fc.month);
  // Only past months look for a frozen statement; the current month is always computed afresh.
  if (offset < 0) {
    Statements all;
    readWhole(splitFile(s, kStatementsFile), all);
    if (auto it = all.find(month); it != all.end()) {
      base::Json body = it->second.body;
      // The stored body gets a "frozen" field with its freeze time and is sent without
      // recomputation.
      body.Set("frozen", base::FormatRFC3339Nano(it->second.frozenAt.UTC()));
      writeJSON(w, 200, body);
      return;
    }
  }
  base::Time to = zone.FromLocal(c.year, c.month + offset + 1, 1, 0, 0, 0);
  // For the current month the period ends now, not at the first of the next month.
  if (to > now) to = now;

  // One deadline covers both backend calls, and cancel is called on every path that follows.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSplitLimit);
  base::Result<base::Json> prefs = energyPrefs(s, ctx, kSplitLimit);
  const energy::EnergySources src = prefs.ok() ? energy::sourcesFromPrefs(*prefs) : energy::EnergySources{};
  // Without a grid import in the energy preferences the reply says configured false and shows no
  // bill.
  if (src.Grid.empty()) {
    cancel();
    reply.Set("configured", false);
    return done();
  }
  std::vector<std::string> ids = src.Grid;
  ids.insert(ids.end(), src.Devices.begin(), src.Devices.end());
  base::Result<energy::StatChanges> stats = energyStatistics(s, ctx, from, to, ids, "day", kSplitLimit);
  cancel();
  if (!stats.ok()) return backendErr(w, stats.error());

  // Sums only positive daily changes, skipping missing and negative ones; for example, changes 3,
  // -1, none, 2 give 5.
  auto positive = [&](const std::string& id) {
    double sum = 0;
    if (auto it = stats->find(id); it != stats->end())
      for (const energy::StatChange& row : it->second)
        if (row.change && *row.change > 0) sum += *row.change;
    return sum;
  };
  double total = 0;
  for (const std::string& id : src.Grid) total += positive(id);
  std::map<std::string, double> rooms;
  for (const std::string& id : src.Devices) {
    // Without a store no device can be mapped to a room, so rooms stays empty.
    if (s.store == nullptr) break;
    auto dev = s.store->DeviceOf(id);
    if (!dev) continue;
    auto full = s.store->Device(dev->first);
    // Devices without a room are left out, and several devices in one room add up.
    if (full && !full->first.Room.empty()) rooms[full->first.Room] += positive(id);
  }
  // A price from Home Assistant wins over the owner's price, and priceFrom records which one was
  // used.
  std::optional<double> price = src.Price ? src.Price : settings.price;
  const std::string priceFrom = src.Price ? "home_assistant" : "owner";
  const std::string mode = settings.mode.empty() ? "equal" : settings.mode;
  const energy::SplitResult bill = energy::splitBill(settings.tenants, rooms, price, mode, total);

  reply.Set("configured", true);
  reply.Set("from", base::FormatRFC3339Nano(from.UTC()));
  reply.Set("to", base::FormatRFC3339Nano(to.UTC()));
  reply.Set("total", energy::roundTo(total, 2));
  reply.Set("shared", bill.shared);
  reply.Set("bills", asJson(bill.bills));
  reply.Set("mode", mode);
  reply.Set("month", month);
  if (price) {
    reply.Set("price", *price);
    reply.Set("priceFrom", priceFrom);
  }
  reply.Set("disclaimer", kDisclaimer);
  // Only past months are frozen, after the full reply is built; a month already frozen returned
  // above, so it is never written over here.
  if (offset < 0) freeze(s, month, now, reply);
  done();
}

void splitGet(Server& s, base::ResponseWriter& w, base::Request& req) { answerSplit(s, w, req); }

void splitPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  energy::SplitSettings settings;
  // A body that fails to decode gets the same 400 message as one with too many tenants.
  if (!readBodyN(req, settings, kSplitBodyMax).ok() || settings.tenants.size() > energy::kMaxTenants) {
    writeError(w, 400, "bad_request", "at most 20 tenants");
    return;
  }
  if (std::string refusal = energy::splitRefusal(settings); !refusal.empty()) {
    writeError(w, 400, "bad_request", refusal);
    return;
  }
  const std::string file = splitFile(s, kSplitFile);
  if (file.empty()) {
    writeError(w, 409, "unavailable", "not available here");
    return;
  }
  base::Result<std::string> text = base::ToJson(settings);
  base::Status st = text.ok() ? base::WriteFileDurable(file, *text) : base::Status(text.error());
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  // Answers as GET does, using the PUT request's own offset query.
  answerSplit(s, w, req);
}

}  // namespace

// Both reading and changing the split need admin scope.
void routeSplit(Router& r, Server& s) {
  r.Handle("GET /api/v1/energy/split", guardedRoute(s, auth::kScopeAdmin, splitGet));
  r.Handle("PUT /api/v1/energy/split", guardedRoute(s, auth::kScopeAdmin, splitPut));
}

}  // namespace tarvel::api
