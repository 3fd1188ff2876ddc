// An automation played against Home Assistant's recorded history: the rehearsal over
// 14 days with its result cache, and why an automation did nothing in the last 24 hours
// (see anticipate.h).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/anticipate.h"
#include "api/editor.h"
#include "api/guard.h"
#include "api/habits.h"
#include "api/history.h"
#include "api/names.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/scenes.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "habit/why.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Rehearsal bodies are read up to 64 KiB.
constexpr std::size_t kBodyMax = 64 * 1024;
// A cached rehearsal is served only while it is younger than 10 minutes.
constexpr auto kCacheFresh = std::chrono::minutes(10);
// At most 256 rehearsals are cached; the least recently used are dropped first.
constexpr std::size_t kCacheMax = 256;
// 14 days is 336 hours of history before now.
constexpr auto kRehearseDays = 14;
constexpr auto kHistoryTimeout = std::chrono::seconds(10);
constexpr auto kWhyTimeout = std::chrono::seconds(12);

// Falls back to UTC when there is no store.
base::TimeZone zoneOf(Server& s) { return s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC(); }

// A missing "config" key and a JSON null are both refused by automationRehearse.
struct RehearseBody {
  std::optional<base::Json> Config;
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, RehearseBody& b) {
  r.Name("api.rehearseBody").Field("config", b.Config).Field("lang", b.Lang);
}

// The first 8 bytes of the SHA-256 of the configuration with its keys sorted, in hex,
// and the language.
std::string cacheKey(const base::Json& config, const std::string& lang) {
  // lang follows the 16 hex characters unchanged. The same configuration asked in two languages
  // therefore makes two entries, e.g. "<16 hex>en" and "<16 hex>fr".
  base::JsonWriter w;
  w.Value(config, base::JsonStyle::kGeneric);
  return base::Sha256Hex(w.text()).substr(0, 16) + lang;
}

// Runs under cacheMu. An entry 10 minutes old or more is a miss but is left for store to remove. A
// hit is spliced to the front without invalidating the iterator byKey holds, and its result is
// copied out while the lock is still held.
std::optional<habit::Rehearsal> cached(Server& s, const std::string& key, base::Time now) {
  LearnedHistory& h = s.learned;
  std::lock_guard<std::mutex> lock(h.cacheMu);
  auto it = h.byKey.find(key);
  if (it == h.byKey.end() || now.Sub(it->second->at) >= kCacheFresh) return std::nullopt;
  h.cache.splice(h.cache.begin(), h.cache, it->second);
  return it->second->result;
}

// Sweeps out every entry older than 10 minutes and any earlier entry for the same key, so each key
// has one node. The new entry then goes to the front, and the list is trimmed from the back down
// to 256.
void store(Server& s, const std::string& key, base::Time now, const habit::Rehearsal& result) {
  LearnedHistory& h = s.learned;
  std::lock_guard<std::mutex> lock(h.cacheMu);
  for (auto it = h.cache.begin(); it != h.cache.end();) {
    if (now.Sub(it->at) > kCacheFresh || it->key == key) {
      h.byKey.erase(it->key);
      it = h.cache.erase(it);
    } else {
      ++it;
    }
  }
  h.cache.push_front({key, now, result});
  h.byKey[key] = h.cache.begin();
  while (h.cache.size() > kCacheMax) {
    h.byKey.erase(h.cache.back().key);
    h.cache.pop_back();
  }
}

// Parses and checks the body, then serves from the cache before any history is read.
void automationRehearse(Server& s, base::ResponseWriter& w, base::Request& req) {
  RehearseBody body;
  if (base::Status st = readBodyN(req, body, kBodyMax);
      !st.ok() || !body.Config.has_value() || body.Config->is_null()) {
    writeError(w, 400, "bad_request", "send the automation as config");
    return;
  }
  // The cache key uses the resolved language, so an empty lang and the home's own language share
  // entries.
  const std::string lang = body.Lang.empty() ? homeLang(s) : body.Lang;
  const std::string key = cacheKey(*body.Config, lang);
  const base::Time now = habitNow(s).UTC();
  if (std::optional<habit::Rehearsal> hit = cached(s, key, now)) {
    writeJSON(w, 200, *hit);
    return;
  }
  const base::Time from = now.Add(-std::chrono::hours(24 * kRehearseDays));
  habit::History history;
  // A configuration that names no entities is rehearsed over empty history, with no call to Home
  // Assistant.
  if (std::vector<std::string> ids = habit::rehearseEntities(*body.Config); !ids.empty()) {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHistoryTimeout);
    base::Result<habit::History> got = readHistory(s, ctx, ids, from, now);
    cancel();
    if (!got.ok()) {
      writeError(w, 502, "backend_error", "could not read the history: " + got.error().message());
      return;
    }
    history = std::move(*got);
  }
  habit::Rehearsal result = habit::rehearse(*body.Config, history, from, now, zoneOf(s), lang);
  // Only completed rehearsals reach the cache; a failed history read returns above without storing
  // anything.
  store(s, key, now, result);
  writeJSON(w, 200, result);
}

// The config fetch and the history read share one 12 s deadline, and the history covers the last
// 24 hours.
void automationWhy(Server& s, base::ResponseWriter& w, base::Request& req) {
  AutomationRef ref = automationConfigID(s, req.PathValue("id"));
  if (!ref.Found) {
    writeError(w, 404, "not_found", "no such automation");
    return;
  }
  // A found automation without a config id is written in YAML, and its config cannot be fetched
  // here.
  if (ref.ConfigID.empty()) {
    writeError(w, 409, "not_editable", "this automation is written in YAML: see its traces in Home Assistant");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kWhyTimeout);
  base::Json config;
  if (base::Status st = haConfig(s, ctx, "GET", "automation", ref.ConfigID, nullptr, &config); !st.ok()) {
    cancel();
    backendErr(w, st.error());
    return;
  }
  // A reply that is not an object is replaced by an empty object, so rehearseEntities and whyNot
  // always get an object.
  if (!config.is_object()) config = base::Json::Object();
  // The automation counts as on unless the store shows its entity in state "off"; no store or no
  // known state leaves it on.
  bool on = true;
  if (s.store != nullptr) {
    if (std::optional<ha::State> st = s.store->StateOf(ref.Entity)) on = st->state != "off";
  }
  const base::Time now = habitNow(s).UTC();
  const base::Time from = now.Add(-std::chrono::hours(24));
  habit::History history;
  if (std::vector<std::string> ids = habit::rehearseEntities(config); !ids.empty()) {
    base::Result<habit::History> got = readHistory(s, ctx, ids, from, now);
    if (!got.ok()) {
      cancel();
      backendErr(w, got.error());
      return;
    }
    history = std::move(*got);
  }
  cancel();
  std::string lang = req.Query("lang");
  if (lang.empty()) lang = homeLang(s);
  // Names entities in the explanation from their state in the store, falling back to the raw
  // entity id.
  habit::Namer namer = [&s](const std::string& id) {
    if (s.store != nullptr) {
      if (std::optional<ha::State> st = s.store->StateOf(id)) return stateName(*st);
    }
    return id;
  };
  writeJSON(w, 200, habit::whyNot(config, on, history, from, now, zoneOf(s), lang, namer));
}

}  // namespace

// E.g. ids {"light.a","sensor.b"} give filter_entity_id "light.a,sensor.b". The start time goes
// into the path escaped, end_time goes into the query, and the two flags are added without values;
// both times are formatted in UTC.
std::string historyPath(const std::vector<std::string>& ids, base::Time from, base::Time to) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); i++) joined += (i > 0 ? "," : "") + ids[i];
  return "/api/history/period/" + base::PathEscape(base::FormatRFC3339(from.UTC())) + "?" +
         base::EncodeQuery({{"end_time", {base::FormatRFC3339(to.UTC())}}, {"filter_entity_id", {joined}}}) +
         "&minimal_response&no_attributes";
}

// Expects one inner list per entity and takes the entity id from that list's first row only. Empty
// lists are skipped. Any row without a string state and last_changed, or with an unparsable time,
// fails the whole read.
base::Result<habit::History> readHistory(Server& s, const base::Context& ctx, const std::vector<std::string>& ids,
                                         base::Time from, base::Time to) {
  base::Json answer;
  RETURN_IF_ERROR(haGet(s, ctx, historyPath(ids, from, to), &answer));
  if (!answer.is_array()) return base::Error("the history reply is not a list");
  habit::History out;
  for (const base::Json& list : answer.items()) {
    if (!list.is_array()) return base::Error("the history reply is not a list of lists");
    if (list.empty()) continue;
    const base::Json* entity = list[0].Find("entity_id");
    if (entity == nullptr || !entity->is_string()) return base::Error("a history list without entity_id");
    std::vector<habit::StateChange>& records = out[entity->string_value()];
    for (const base::Json& row : list.items()) {
      const base::Json* state = row.Find("state");
      const base::Json* changed = row.Find("last_changed");
      if (state == nullptr || !state->is_string() || changed == nullptr || !changed->is_string())
        return base::Error("a history row without state or last_changed");
      TRY(base::Time at, base::ParseRFC3339(changed->string_value()));
      records.push_back({at, state->string_value()});
    }
  }
  // Changes are sorted before returning, whatever order the reply had.
  habit::sortChanges(out);
  return out;
}

// Rehearsing needs admin scope, as the why route below does too.
void routeRehearse(Router& r, Server& s) {
  r.Handle("POST /api/v1/automations/rehearse", guardedRoute(s, auth::kScopeAdmin, automationRehearse));
}

void routeWhyNot(Router& r, Server& s) {
  r.Handle("GET /api/v1/automations/{id}/why", guardedRoute(s, auth::kScopeAdmin, automationWhy));
}

}  // namespace tarvel::api
