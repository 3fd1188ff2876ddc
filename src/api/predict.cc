// The habit model's service: samples from the event log and the logbook, training in
// the named task "habit.train", the model and counters in their files, and the
// prediction routes (see habits.h).
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/dispatch.h"
#include "api/guard.h"
#include "api/habits.h"
#include "api/home.h"
#include "api/notify.h"
#include "api/pairing_routes.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Upper bound on the request body bytes that readBodyN accepts for the feedback and settings
// bodies.
constexpr std::size_t kBodyMax = 65536;
// A manual state change that falls within 30 seconds either side of a logged user action with the
// same key counts as that action's echo and is dropped, so one action is not learned twice.
constexpr auto kEchoWindow = std::chrono::seconds(30);

// Shape of the model file; TrainedOn holds the node that runTask reported and is left out of the
// JSON when empty.
struct StoredModel {
  habit::Model Model;
  std::string TrainedOn;
};
void jsonFields(base::JsonRecord& r, StoredModel& m) {
  r.Name("api.storedModel").Field("model", m.Model).Field("trainedOn", m.TrainedOn, base::kJsonOmitEmpty);
}

struct PredictSettings {
  // Absent means enabled: predictEnabled reads it with value_or(true).
  std::optional<bool> Enabled;
};
void jsonFields(base::JsonRecord& r, PredictSettings& p) { r.Name("api.predictSettings").Field("enabled", p.Enabled); }

struct TrainTask {
  // Payload of the "habit.train" task; sample times and Now are already in the home's time zone.
  std::vector<habit::Sample> Samples;
  base::Time Now;
};
void jsonFields(base::JsonRecord& r, TrainTask& t) {
  r.Name("api.habitTrainTask").Field("samples", t.Samples).Field("now", t.Now);
}

struct Feedback {
  // Clamped to 0..5000 by predictFeedback before it is added to the counters.
  std::int64_t SavedMs = 0;
};
void jsonFields(base::JsonRecord& r, Feedback& f) { r.Name("api.predictFeedback").Field("savedMs", f.SavedMs); }

// Falls back to UTC when the server has no store.
base::TimeZone homeZone(Server& s) { return s.store != nullptr ? s.store->TimeZone() : base::TimeZone::UTC(); }

// Reads a state file into out; a file that exists and does not decode is set aside.
// Returns whether out was read.
template <typename T>
bool readState(const std::string& path, T& out) {
  // An empty path means there is no data directory (predictFile returned ""), so nothing is read
  // and nothing is set aside.
  if (path.empty() || !base::Exists(path)) return false;
  base::Result<std::string> bytes = base::ReadFile(path);
  if (bytes.ok() && base::DecodeJson(*bytes, out).ok()) return true;
  base::KeepDamaged(path);
  return false;
}

template <typename T>
base::Status writeState(const std::string& path, const T& v) {
  // Without a data directory the write is skipped and reported as success, so the state lives only
  // in memory.
  if (path.empty()) return base::Ok();
  TRY(std::string text, base::ToJson(v));
  return base::WriteFileDurable(path, text);
}

bool predictEnabled(Server& s) {
  PredictSettings p;
  // The file is read again on every call; a missing or damaged file leaves Enabled empty, so
  // predictions stay on.
  readState(predictFile(s, kHabitSettingsFile), p);
  return p.Enabled.value_or(true);
}

void predictLoad(Server& s) {
  Habits& h = s.habits;
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.loaded) return;
  // loaded is set before the reads, so a missing or damaged file is not retried until
  // predictForget clears the flag.
  h.loaded = true;
  StoredModel m;
  // A model that decodes but is not WellFormed is ignored, and any model already held is kept.
  if (readState(predictFile(s, kHabitModelFile), m) && m.Model.WellFormed()) {
    h.model = std::move(m.Model);
    h.trainedOn = m.TrainedOn;
  }
  PredictStats st;
  if (readState(predictFile(s, kHabitStatsFile), st)) h.stats = st;
  // With no stored counters, the counting period starts now (in UTC).
  if (h.stats.Since.IsZero()) h.stats.Since = habitNow(s).UTC();
}

// Writes the model (when there is one) and the counters; the caller holds mu. The
// first write error is returned.
base::Status predictSaveLocked(Server& s) {
  Habits& h = s.habits;
  base::Status first = base::Ok();
  if (h.model) {
    StoredModel m{*h.model, h.trainedOn};
    first = writeState(predictFile(s, kHabitModelFile), m);
  }
  // The counters are written even when the model write failed; only the first error is returned.
  base::Status st = writeState(predictFile(s, kHabitStatsFile), h.stats);
  return first.ok() ? st : first;
}

// The action key of a user's successful ACTION_RESULT event, or "".
std::string actionKey(const live::HomeEvent& e) {
  // Only events whose source is "user" and that name at least one device count; the key uses the
  // first device ID.
  if (e.Source != "user" || e.DeviceIDs.empty()) return "";
  auto text = [&](const char* key) -> std::string {
    auto it = e.Payload.find(key);
    return it != e.Payload.end() && it->second.is_string() ? it->second.string_value() : "";
  };
  std::string action = text("action");
  const std::string outcome = text("outcome");
  // rfind with position 0 is a prefix test, so any outcome beginning with "success" passes.
  if (action.empty() || outcome.rfind("success", 0) != 0) return "";
  // A toggle becomes turnOn or turnOff from its "after" value so that it shares a key with
  // explicit commands; for example, device lamp1 toggled to "on" gives "lamp1|turnOn". Any other
  // "after" value keeps "toggle".
  if (action == "toggle") {
    const std::string after = text("after");
    if (after == "on") action = "turnOn";
    if (after == "off") action = "turnOff";
  }
  return e.DeviceIDs.front() + "|" + action;
}

std::vector<habit::Sample> habitSamples(Server& s, const base::Context& ctx, base::Time since) {
  const base::TimeZone loc = homeZone(s);
  std::vector<habit::Sample> out;
  // For each key, the time of the last logged user action seen with it; this is the only time the
  // echo check below compares against.
  std::map<std::string, base::Time> last;
  if (s.Live) {
    for (const live::HomeEvent& e : s.Live->events().History(since, "ACTION_RESULT")) {
      std::string key = actionKey(e);
      if (key.empty()) continue;
      last[key] = e.At;
      // Sample times are converted into the home's time zone.
      out.push_back({loc.In(e.At), std::move(key)});
    }
  }
  if (s.ha != nullptr && s.store != nullptr) {
    std::vector<habit::ManualEvent> changes, arrivals;
    manualEvents(s, ctx, changes, arrivals);
    // Only these four states become actions; a change to any other state is skipped.
    static const std::map<std::string, std::string> kActions = {
        {"on", "turnOn"}, {"off", "turnOff"}, {"open", "open"}, {"closed", "close"}};
    for (const habit::ManualEvent& c : changes) {
      if (c.At < since) continue;
      auto action = kActions.find(c.State);
      // Changes whose entity has no device in the store are skipped.
      std::optional<std::pair<std::string, std::string>> device = s.store->DeviceOf(c.Entity);
      if (action == kActions.end() || !device) continue;
      std::string key = device->first + "|" + action->second;
      if (auto it = last.find(key); it != last.end()) {
        base::Duration d = c.At.Sub(it->second);
        // Worked example: an action logged at 12:00:00 followed by a manual "on" at 12:00:20 gives
        // d = 20 s, so the change is dropped; at 12:00:45 it would be kept.
        if (d < kEchoWindow && d > -kEchoWindow) continue;
      }
      out.push_back({loc.In(c.At), std::move(key)});
    }
  }
  return out;
}

// Recent user actions that Predict uses as context; their times stay as logged, and the order is
// the reverse of what Query returned.
std::vector<habit::Sample> habitHistory(Server& s, base::Time since) {
  std::vector<habit::Sample> out;
  if (!s.Live) return out;
  live::EventQuery q;
  q.Since = since;
  q.Type = "ACTION_RESULT";
  std::vector<live::HomeEvent> events = s.Live->events().Query(q);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    std::string key = actionKey(*it);
    if (!key.empty()) out.push_back({it->At, std::move(key)});
  }
  return out;
}

struct TrainResult {
  habit::Model model;
  std::string node;
};

// Only one training runs at a time. The training flag is set under mu, and Clear resets it on
// every return path, including a failed runTask. The training itself runs with the lock released.
base::Result<TrainResult> predictTrain(Server& s, const base::Context& ctx) {
  predictLoad(s);
  Habits& h = s.habits;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    // A concurrent second call gets this error, which predictTrainRoute answers with 409.
    if (h.training) return taskError("busy", "already learning");
    h.training = true;
  }
  struct Clear {
    Habits& h;
    ~Clear() {
      std::lock_guard<std::mutex> lock(h.mu);
      h.training = false;
    }
  } clear{h};
  TrainTask task;
  task.Now = homeZone(s).In(habitNow(s));
  // The samples cover the last 30 days (24 * 30 hours) before Now.
  task.Samples = habitSamples(s, ctx, task.Now.Add(-std::chrono::hours(24 * 30)));
  TrainResult out;
  TRY(out.node, runTask(s, ctx, "habit.train", task, out.model));
  {
    std::lock_guard<std::mutex> lock(h.mu);
    // The in-memory model is replaced even if saving it to disk fails, because the save result is
    // discarded.
    h.model = out.model;
    h.trainedOn = out.node;
    (void)predictSaveLocked(s);
  }
  s.log.Info("habits learned", {{"samples", std::to_string(out.model.Samples)},
                                {"top1", base::FormatG(out.model.Eval.Top1)},
                                {"top3", base::FormatG(out.model.Eval.Top3)},
                                {"node", out.node}});
  return out;
}

struct ModelInfo {
  // Left false, with every optional field empty, when no model is held.
  bool Ready = false;
  std::optional<base::Time> TrainedAt;
  std::optional<int> Samples;
  std::optional<habit::Eval> Eval;
  std::optional<std::string> Node;
};
void jsonFields(base::JsonRecord& r, ModelInfo& m) {
  r.Name("api.predictModel")
      .Field("ready", m.Ready)
      .Field("trainedAt", m.TrainedAt, base::kJsonOmitEmpty)
      .Field("samples", m.Samples, base::kJsonOmitEmpty)
      .Field("eval", m.Eval, base::kJsonOmitEmpty)
      .Field("node", m.Node, base::kJsonOmitEmpty);
}

struct PredictItem {
  std::string DeviceID, Name, Room, Action;
  double P = 0;
  std::string Reason;
};
void jsonFields(base::JsonRecord& r, PredictItem& p) {
  r.Name("api.prediction")
      .Field("deviceId", p.DeviceID)
      .Field("name", p.Name)
      .Field("room", p.Room)
      .Field("action", p.Action)
      .Field("p", p.P)
      .Field("reason", p.Reason);
}

struct PredictReply {
  bool Enabled = true;
  std::vector<PredictItem> Predictions;
  std::optional<ModelInfo> Model;
  std::optional<PredictStats> Stats;
};
void jsonFields(base::JsonRecord& r, PredictReply& p) {
  r.Name("api.predictReply")
      .Field("enabled", p.Enabled)
      .Field("predictions", p.Predictions)
      .Field("model", p.Model, base::kJsonOmitEmpty)
      .Field("stats", p.Stats, base::kJsonOmitEmpty);
}

int limitOf(const std::string& text) {
  // Only strings of one or two digits reach stoi, so it cannot overflow; anything else gives the
  // default of 4.
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) return 4;
  int n = std::stoi(text);
  // For example, "6" gives 6, while "0", "12" and "abc" all give 4.
  return n >= 1 && n <= 8 ? n : 4;
}

void predictGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  PredictReply reply;
  reply.Enabled = predictEnabled(s);
  // When disabled, the reply has no predictions and no model or stats, even for an admin.
  if (!reply.Enabled) {
    writeJSON(w, 200, reply);
    return;
  }
  predictLoad(s);
  std::optional<habit::Model> model;
  std::string node;
  PredictStats stats;
  {
    // The shared state is copied under the lock, so the prediction below runs without holding mu.
    std::lock_guard<std::mutex> lock(s.habits.mu);
    model = s.habits.model;
    node = s.habits.trainedOn;
    stats = s.habits.stats;
  }
  const auth::Principal* p = principal(req);
  if (model && model->Ready()) {
    std::map<std::string, model::Device> byID;
    // Only devices visible to the principal are kept; if the device list fails, byID stays empty
    // and every prediction is skipped.
    if (base::Result<std::vector<model::Device>> all = homeDevices(s, "", ""); all.ok())
      for (model::Device& d : visibleDevices(p, std::move(*all))) byID[d.ID] = std::move(d);
    const base::Time now = homeZone(s).In(habitNow(s));
    const int n = limitOf(req.Query("limit"));
    std::vector<habit::Sample> history = habitHistory(s, now.Add(-std::chrono::minutes(30)));
    std::vector<std::string> ids;
    // Asks for 3n candidates because the filters below may drop some; the loop stops once n are
    // accepted.
    for (const habit::Prediction& pr : habit::Predict(*model, now, history, 3 * n)) {
      if (static_cast<int>(reply.Predictions.size()) >= n) break;
      const std::size_t bar = pr.Action.find('|');
      if (bar == std::string::npos) continue;
      const std::string id = pr.Action.substr(0, bar), action = pr.Action.substr(bar + 1);
      auto d = byID.find(id);
      // Predictions for devices that are unknown or not visible, and those with P below 0.1, are
      // dropped.
      if (d == byID.end() || pr.P < 0.1) continue;
      const std::optional<bool> power = d->second.State.power;
      // Drops a power action the device already matches (turnOn while on, turnOff while off);
      // devices with no power state are not filtered.
      if (power && ((action == "turnOn" && *power) || (action == "turnOff" && !*power))) continue;
      reply.Predictions.push_back({id, d->second.Name, d->second.Room, action, pr.P, pr.Reason});
      ids.push_back(id);
    }
    // The devices that were actually offered are passed to prewarm.
    if (!ids.empty()) prewarm(s, ids);
  }
  // Only admins get model details and counters.
  if (auth::Can(p, auth::kScopeAdmin)) {
    ModelInfo info;
    if (model) {
      info.Ready = model->Ready();
      info.TrainedAt = model->TrainedAt;
      info.Samples = model->Samples;
      info.Eval = model->Eval;
      info.Node = node;
    }
    reply.Model = info;
    reply.Stats = stats;
  }
  writeJSON(w, 200, reply);
}

void predictFeedback(Server& s, base::ResponseWriter& w, base::Request& req) {
  Feedback f;
  // A body that does not decode still counts as a tap, with 0 ms saved.
  if (!readBodyN(req, f, kBodyMax).ok()) f.SavedMs = 0;
  // For example, 9000 becomes 5000 and -3 becomes 0.
  const std::int64_t saved = std::clamp<std::int64_t>(f.SavedMs, 0, 5000);
  predictLoad(s);
  base::Status st;
  {
    std::lock_guard<std::mutex> lock(s.habits.mu);
    s.habits.stats.Taps++;
    s.habits.stats.SavedMs += saved;
    st = predictSaveLocked(s);
  }
  // If the save fails, the answer is 500, but the in-memory counters keep the increment.
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeTrue(w, 200, "ok");
}

void predictTrainRoute(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Result<TrainResult> r = predictTrain(s, req.ctx);
  if (!r.ok()) {
    // Every failure, including the "busy" error, is answered with 409.
    writeError(w, 409, "learn_failed", r.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ready", r->model.Ready())
        .Field("samples", r->model.Samples)
        .Field("eval", r->model.Eval)
        .Field("node", r->node)
        .Field("trainedAt", r->model.TrainedAt);
    jw.EndObject();
  });
}

void predictSettingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  PredictSettings p;
  if (base::Status st = readBodyN(req, p, kBodyMax); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // A body without "enabled" is stored as explicitly enabled.
  PredictSettings out{p.Enabled.value_or(true)};
  if (base::Status st = writeState(predictFile(s, kHabitSettingsFile), out); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeJSON(w, 200, out);
}

}  // namespace

void jsonFields(base::JsonRecord& r, PredictStats& s) {
  r.Name("api.predictStats")
      .Field("since", s.Since)
      .Field("actions", s.Actions)
      .Field("hit1", s.Hit1)
      .Field("hit3", s.Hit3)
      .Field("taps", s.Taps)
      .Field("savedMs", s.SavedMs);
}

std::string predictFile(Server& s, const std::string& name) {
  // "" when there is no setup store or its directory is empty; readState and writeState treat ""
  // as no file.
  if (!s.Setup || s.Setup->Dir().empty()) return "";
  return s.Setup->Dir() + "/" + name;
}

base::Time habitNow(Server& s) {
  // The live engine's clock is used when present, otherwise the server's wall clock.
  if (s.liveClock != nullptr) return base::Time::FromSys(s.liveClock->Now());
  return s.wallNow();
}

void predictForget(Server& s) {
  std::lock_guard<std::mutex> lock(s.habits.mu);
  // The next predictLoad reads the files again; trainedOn and the stats are not cleared here and
  // are replaced only from files that read successfully.
  s.habits.loaded = false;
  s.habits.model.reset();
}

TaskDef habitTrainTask() {
  TaskDef def;
  def.workload = [](std::string_view) {
    sched::Workload w;
    w.ID = "task:habit.train";
    w.Kind = "analytics";
    w.Class = "BULK";
    w.Migration = "STATELESS";
    w.Scope = "ANY";
    return w;
  };
  // Decodes the TrainTask payload and returns the trained model as JSON; a payload that does not
  // decode fails the task.
  def.run = [](const base::Context&, std::string_view payload) -> base::Result<std::string> {
    TrainTask t;
    RETURN_IF_ERROR(base::DecodeJson(payload, t));
    return base::ToJson(habit::Train(t.Samples, t.Now, 0));
  };
  return def;
}

void routePredict(Router& r, Server& s) {
  // The predict and feedback routes need only read scope.
  r.Handle("GET /api/v1/predict", guardedRoute(s, auth::kScopeRead, predictGet));
  r.Handle("POST /api/v1/predict/feedback", guardedRoute(s, auth::kScopeRead, predictFeedback));
  // Train and settings need admin scope and go through writable; fn is copied into the handler,
  // and s is captured by reference.
  auto admin = [&s](RouteFn fn) {
    return s.need(auth::kScopeAdmin, writable(s, [&s, fn](base::ResponseWriter& w, base::Request& req) { fn(s, w, req); }));
  };
  r.Handle("POST /api/v1/predict/train", admin(predictTrainRoute));
  r.Handle("PUT /api/v1/predict/settings", admin(predictSettingsPut));
}

}  // namespace tarvel::api
