// The anticipation rule book on the hub: learning from the event log, the file and the
// three routes (see anticipate.h).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/anticipate.h"
#include "api/guard.h"
#include "api/habits.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/files.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Caps the status body that anticPut reads.
constexpr std::size_t kBodyMax = 64 * 1024;
// Minimum gap between unforced saves in anticSave; changes made inside the gap stay dirty until a
// later call.
constexpr auto kSaveEvery = std::chrono::seconds(10);
// The learning window: anticLearn reads the last 30 × 24 hours of events.
constexpr auto kLearnDays = 30;

bool isSignalType(std::string_view type) {
  return type == "DOOR_OPENED" || type == "MOTION_DETECTED" || type == "PRESENCE_DETECTED";
}

// The signal key of an event, "" for none.
std::string signalKey(const live::HomeEvent& e) {
  if (isSignalType(e.Type) && !e.EntityIDs.empty()) return e.Type + ":" + e.EntityIDs.front();
  if (e.Type == "ROOM_BECAME_OCCUPIED" && !e.RoomID.empty()) return e.Type + ":" + e.RoomID;
  return "";
}

// ok false means the event reports no switching; device and on are then meaningless.
struct Switching {
  std::string device;
  bool on = false;
  bool ok = false;
};

// The light or fan switching an event reports.
Switching targetChange(const live::HomeEvent& e) {
  // Lights are told apart by event type. A fan shows only as a state change whose payload carries
  // a boolean on and whose first entity id starts with "fan.".
  if (e.DeviceIDs.empty()) return {};
  if (e.Type == "LIGHT_TURNED_ON") return {e.DeviceIDs.front(), true, true};
  if (e.Type == "LIGHT_TURNED_OFF") return {e.DeviceIDs.front(), false, true};
  if (e.Type == "DEVICE_STATE_CHANGED") {
    auto on = e.Payload.find("on");
    if (on != e.Payload.end() && on->second.is_bool() && !e.EntityIDs.empty() &&
        e.EntityIDs.front().rfind("fan.", 0) == 0)
      return {e.DeviceIDs.front(), on->second.bool_value(), true};
  }
  return {};
}

// Returns the book's path and reports through st. With no path the book is not written and st is
// left as it was, so callers that start it at Ok see success.
std::string writeBook(Server& s, const std::vector<anticipate::Entry>& entries, base::Time learnedAt,
                      base::Status& st) {
  const std::string path = predictFile(s, kAnticFile);
  if (path.empty()) return path;
  base::Result<std::string> text = anticipate::EncodeBook({entries, learnedAt});
  if (!text.ok()) {
    st = text.error();
    return path;
  }
  st = base::WriteFileDurable(path, *text);
  return path;
}

// Writes one rule end as its key, its kind (the text before the first colon, or the whole key
// without one), and the display name and room from anticSignalName.
void writeSignal(base::JsonWriter& w, Server& s, const std::string& key) {
  auto [name, room] = anticSignalName(s, key);
  const std::size_t colon = key.find(':');
  w.BeginObject();
  w.Field("key", key);
  w.Field("kind", colon == std::string::npos ? key : key.substr(0, colon));
  w.Field("name", name);
  w.Field("room", room);
  w.EndObject();
}

void anticGet(Server& s, base::ResponseWriter& w, base::Request&) {
  // Without the live engine only an empty rule list is sent, with no learnedAt or learning.
  if (s.Live == nullptr) {
    writeJSONWith(w, 200, [](base::JsonWriter& j) {
      j.BeginObject();
      j.Key("rules");
      j.BeginArray();
      j.EndArray();
      j.EndObject();
    });
    return;
  }
  std::vector<anticipate::Entry> entries = anticRunner(s)->Entries();
  base::Time learnedAt;
  bool learning = false;
  {
    // learnedAt and learning are copied under the lock so the JSON is written without holding it.
    std::lock_guard<std::mutex> lock(s.learned.mu);
    learnedAt = s.learned.learnedAt;
    learning = s.learned.learning;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("learnedAt", learnedAt);
    j.Field("learning", learning);
    j.Key("rules");
    j.BeginArray();
    for (const anticipate::Entry& e : entries) {
      // Declined rules are hidden, as are rules whose device the store no longer knows; with no
      // store every rule is skipped.
      if (e.Status == anticipate::kStatusDeclined || s.store == nullptr) continue;
      auto device = s.store->Device(e.Rule.Device);
      if (!device.has_value()) continue;
      j.BeginObject();
      j.Field("id", e.Rule.ID);
      j.Field("status", e.Status);
      j.Field("reason", e.Reason);
      j.Key("lead");
      writeSignal(j, s, e.Rule.Lead);
      j.Key("confirm");
      writeSignal(j, s, e.Rule.Confirm);
      j.Key("device");
      j.BeginObject();
      j.Field("id", device->first.ID);
      j.Field("name", device->first.Name);
      j.Field("type", device->first.Type);
      j.Field("room", device->first.Room);
      j.EndObject();
      j.Key("hours");
      j.BeginArray();
      // Hours go out as the list of set indices; a rule live at 6, 7 and 22 sends [6,7,22].
      for (int h = 0; h < 24; h++)
        if (e.Rule.Hours[h]) j.Int(h);
      j.EndArray();
      j.Field("chances", e.Rule.Chances);
      j.Field("hits", e.Rule.Hits);
      j.Field("confidence", e.Rule.Confidence);
      j.Field("leadMs", e.Rule.LeadMs);
      j.Field("confirmMs", e.Rule.ConfirmMs);
      j.Field("confirmWithinMs", e.Rule.ConfirmWithinMs);
      j.Field("stats", e.Stats);
      // Share of true outcomes in Stats.Recent: three of four gives 0.75. A rule with no recent
      // outcomes reports 1.
      double precision = 1;
      if (!e.Stats.Recent.empty()) {
        std::size_t good = 0;
        for (bool b : e.Stats.Recent) good += b ? 1 : 0;
        precision = static_cast<double>(good) / static_cast<double>(e.Stats.Recent.size());
      }
      j.Field("precision", precision);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  });
}

struct StatusBody {
  std::string Status;
};
void jsonFields(base::JsonRecord& r, StatusBody& b) { r.Name("api.anticStatus").Field("status", b.Status); }

void anticPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  StatusBody body;
  if (base::Status st = readBodyN(req, body, kBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (body.Status != anticipate::kStatusOn && body.Status != anticipate::kStatusDeclined &&
      body.Status != anticipate::kStatusSuggested) {
    writeError(w, 400, "bad_status", "status must be on, declined or suggested");
    return;
  }
  const std::string id = req.PathValue("id");
  // SetStatus returns nothing for an unknown id, which becomes 404; the time passed is the habit
  // clock in UTC.
  std::optional<anticipate::Entry> e = anticRunner(s)->SetStatus(id, body.Status, habitNow(s).UTC());
  if (!e.has_value()) {
    writeError(w, 404, "not_found", "no such rule");
    return;
  }
  // Saved with force so the change is written at once, regardless of the 10-second gap.
  if (base::Status st = anticSave(s, true); !st.ok()) {
    s.log.Warn("anticipation: save", {{"err", st.error()}});
    writeError(w, 500, "internal", "could not save the rules: " + st.error().message());
    return;
  }
  s.log.Info("anticipation: rule set", {{"rule", id}, {"status", body.Status}, {"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("id", e->Rule.ID);
    j.Field("status", e->Status);
    j.EndObject();
  });
}

void anticLearnRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (s.Live == nullptr) {
    writeError(w, 503, "not_ready", "Roda Zadov has not started");
    return;
  }
  base::Result<int> n = anticLearn(s, req.ctx);
  if (!n.ok()) {
    writeError(w, 500, "internal", "could not save the rules: " + n.error().message());
    return;
  }
  // A negative count from anticLearn means another learning run holds the flag.
  if (*n < 0) {
    writeError(w, 409, "busy", "already learning");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("rules", *n);
    j.EndObject();
  });
}

}  // namespace

// Builds the runner once, lazily, from the stored rule book, and later calls return the same
// shared runner. It holds learned.mu throughout, so callers must not already hold it. A missing or
// unreadable file starts an empty runner.
std::shared_ptr<anticipate::Runner> anticRunner(Server& s) {
  LearnedHistory& st = s.learned;
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.runner != nullptr) return st.runner;
  std::vector<anticipate::Entry> stored;
  const std::string path = predictFile(s, kAnticFile);
  if (!path.empty() && base::Exists(path)) {
    base::Result<std::string> bytes = base::ReadFile(path);
    base::Result<anticipate::BookFile> book =
        bytes.ok() ? anticipate::DecodeBook(*bytes) : base::Result<anticipate::BookFile>(bytes.error());
    if (book.ok()) {
      stored = std::move(book->Entries);
      st.learnedAt = book->LearnedAt;
    } else if (bytes.ok()) {
      // Declined rules must stay declined: the damaged book is kept, never overwritten.
      s.log.Warn("anticipation: the rule book does not decode", {{"err", book.error()}});
      // keepFile is set when the damaged file could not be set aside, and anticSave then refuses
      // every later write.
      st.keepFile = !base::KeepDamaged(path);
    }
  }
  st.runner = std::make_shared<anticipate::Runner>(stored);
  return st.runner;
}

// Unforced saves write only when something changed and at least kSaveEvery has passed since the
// last save. anticRunner is called before taking learned.mu because it locks that mutex itself.
// The flags change under the lock, but the file is written after the lock is released.
base::Status anticSave(Server& s, bool force) {
  std::shared_ptr<anticipate::Runner> runner = anticRunner(s);
  base::Time learnedAt;
  {
    std::lock_guard<std::mutex> lock(s.learned.mu);
    const base::Time now = habitNow(s);
    if (!force && (!s.learned.dirty || now.Sub(s.learned.savedAt) < kSaveEvery)) return base::Ok();
    // Even forced saves fail here while keepFile is set.
    if (s.learned.keepFile) return base::Error("the damaged rule book could not be set aside");
    s.learned.savedAt = now;
    s.learned.dirty = false;
    learnedAt = s.learned.learnedAt;
  }
  base::Status st = base::Ok();
  writeBook(s, runner->Entries(), learnedAt, st);
  return st;
}

// Splits the event log into signals and light or fan changes for mining, and flags the changes
// that anticipation actions caused.
std::pair<std::vector<anticipate::Signal>, std::vector<anticipate::Change>> anticHistory(
    const std::vector<live::HomeEvent>& events) {
  // First pass: collects, per device, the times of action results whose payload says via
  // anticipate.
  std::map<std::string, std::vector<base::Time>> own;
  for (const live::HomeEvent& e : events) {
    if (e.Type != "ACTION_RESULT" || e.DeviceIDs.empty()) continue;
    auto via = e.Payload.find("via");
    if (via != e.Payload.end() && via->second.is_string() && via->second.string_value() == "anticipate")
      own[e.DeviceIDs.front()].push_back(e.At);
  }
  std::vector<anticipate::Signal> signals;
  std::vector<anticipate::Change> changes;
  for (const live::HomeEvent& e : events) {
    const std::string key = signalKey(e);
    // Signals raised by automations are skipped. They then reach targetChange, which reports no
    // switching for these types, so they are dropped.
    if (!key.empty() && e.Source != "automation") {
      signals.push_back({e.At, key, e.RoomID});
      continue;
    }
    Switching sw = targetChange(e);
    if (!sw.ok) continue;
    bool ours = false;
    if (auto it = own.find(sw.device); it != own.end()) {
      // A change counts as the rule's own when an anticipate action on that device lies between 3
      // seconds before and 25 seconds after it; a change at 12:00:10 matches actions from 12:00:07
      // to 12:00:35.
      const base::Time lo = e.At.Add(-std::chrono::seconds(3)), hi = e.At.Add(std::chrono::seconds(25));
      for (const base::Time& t : it->second)
        if (!(t < lo) && !(hi < t)) ours = true;
    }
    changes.push_back({e.At, sw.device, e.RoomID, sw.on, ours});
  }
  return {std::move(signals), std::move(changes)};
}

// Returns the number of mined rules, or -1 when a run is already going. The learning flag is set
// under the lock, and the Clear guard resets it on every exit, an error from the save included.
base::Result<int> anticLearn(Server& s, const base::Context&) {
  {
    std::lock_guard<std::mutex> lock(s.learned.mu);
    if (s.learned.learning) return -1;
    s.learned.learning = true;
  }
  struct Clear {
    Server& s;
    ~Clear() {
      std::lock_guard<std::mutex> lock(s.learned.mu);
      s.learned.learning = false;
    }
  } clear{s};
  std::shared_ptr<anticipate::Runner> runner = anticRunner(s);
  const base::Time now = habitNow(s).UTC();
  // Calendar days of UTC, which has no daylight saving.
  std::vector<live::HomeEvent> events = s.Live->events().History(now.Add(-std::chrono::hours(24 * kLearnDays)));
  auto [signals, changes] = anticHistory(events);
  // Mine gets the store's time zone, or UTC when there is no store.
  const base::TimeZone zone = s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC();
  std::vector<anticipate::Rule> rules =
      anticipate::Mine(std::move(signals), std::move(changes), runner->Outcomes(), zone, {}, {}, 0, 0);
  // The runner takes the new rules before the save, so a failed save returns an error while the
  // runner already holds them.
  runner->Learned(rules, now);
  {
    std::lock_guard<std::mutex> lock(s.learned.mu);
    s.learned.learnedAt = now;
  }
  RETURN_IF_ERROR(anticSave(s, true));
  s.log.Info("anticipation: learned",
             {{"events", static_cast<std::int64_t>(events.size())}, {"rules", static_cast<std::int64_t>(rules.size())}});
  return static_cast<int>(rules.size());
}

// Returns a display name and room for a signal key, and room keys give only the room's name.
// Entity keys start from the part after the dot with underscores turned into spaces
// (binary_sensor.front_door gives front door). A non-empty friendly_name from the live state
// replaces that name.
std::pair<std::string, std::string> anticSignalName(Server& s, const std::string& key) {
  const std::size_t colon = key.find(':');
  const std::string kind = colon == std::string::npos ? key : key.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : key.substr(colon + 1);
  if (kind == "ROOM_BECAME_OCCUPIED") return {"", s.Live != nullptr ? s.Live->RoomName(rest) : ""};
  std::string name;
  if (std::size_t dot = rest.find('.'); dot != std::string::npos) {
    name = rest.substr(dot + 1);
    for (char& c : name)
      if (c == '_') c = ' ';
  }
  if (s.Live == nullptr) return {name, ""};
  if (std::optional<ha::State> st = s.Live->RawState(rest)) {
    const base::Json* friendly = st->attributes.Find("friendly_name");
    if (friendly != nullptr && friendly->is_string() && !friendly->string_value().empty())
      name = friendly->string_value();
  }
  return {name, s.Live->RoomName(s.Live->RoomOf(rest))};
}

void routeAnticipate(Router& r, Server& s) {
  r.Handle("GET /api/v1/anticipate", guardedRoute(s, auth::kScopeRead, anticGet));
  // The two writing routes wrap writable(...) in need(admin) instead of using guardedRoute; fn is
  // captured by value because the lambda outlives this call.
  auto admin = [&s](RouteFn fn) {
    return s.need(auth::kScopeAdmin,
                  writable(s, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
  };
  r.Handle("PUT /api/v1/anticipate/rules/{id}", admin(anticPut));
  r.Handle("POST /api/v1/anticipate/learn", admin(anticLearnRoute));
}

}  // namespace tarvel::api
