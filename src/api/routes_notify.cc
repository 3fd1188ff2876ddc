// The notification path's and the smart center's routes, all for the administrator:
//   GET /api/v1/notify, PUT /api/v1/notify/policy (routeNotify);
//   GET /api/v1/smart-center, GET .../feed, POST .../undo, PUT .../pause (routeCenter).
// Both are registered by routeModules (routes_modules.cc). The subsystem is notify/, its glue api/notify.h.
#include <algorithm>
#include <string>
#include <vector>

#include "api/actions.h"
#include "api/guard.h"
#include "api/intel_routes.h"
#include "api/mcp.h"
#include "api/notify.h"
#include "api/pluginapi/plugin_ops_actions.h"
#include "api/reply.h"
#include "api/server.h"
#include "guardian/guardian.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/home_controls.h"
#include "live/spatial_auto.h"
#include "live/verify.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Caps every body read through decodeBody: 512 × 1024 = 524288 bytes, shared by the policy, undo
// and pause bodies.
constexpr std::size_t kDecodeLimit = 512 * 1024;
// One deadline for the whole undo. Every action an undo runs shares the single context made from
// this, so a two-action plan gets 30 s in total, not 30 s each.
constexpr auto kUndoLimit = std::chrono::seconds(30);
// 10080 = 7 × 24 × 60, a week of minutes. The error text in centerPause repeats the number, so
// both change together.
constexpr int kMaxPauseMinutes = 10080;

// decode: the body read with a limit of 512 KiB, or 400 bad_request and false.
template <typename T>
bool decodeBody(base::ResponseWriter& w, base::Request& req, T& target) {
  // Any failure readBodyN reports, whether malformed JSON or a body over the limit, becomes a 400
  // with its message. Callers only need to return on false because the reply is already written.
  if (base::Status st = readBodyN(req, target, kDecodeLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return false;
  }
  return true;
}

// The hub's own clock, as the event log stamps events.
base::Time hubNow(Server& s) { return notifyNow(s).UTC(); }

// One row of the categories list: a category id and the level notify gives it, both copied as
// strings.
struct Category {
  std::string ID, Level;
};
void jsonFields(base::JsonRecord& r, Category& c) { r.Name("api.notifyCategory").Field("id", c.ID).Field("level", c.Level); }

// Gathers everything before writing, so the writer lambda only serializes. The policy comes from
// setupDir, members are the keys of famPhones, and the log and waiting list come from one notifier
// read.
void notifyGet(Server& s, base::ResponseWriter& w, base::Request&) {
  notify::Policy policy = notify::ReadPolicy(s.setupDir);
  std::vector<std::string> members;
  // Only the member names are taken; the phone values paired with them never reach the reply.
  for (const auto& [member, _] : famPhones(s)) members.push_back(member);
  std::vector<Category> categories;
  for (std::string_view c : notify::shownCategories())
    categories.push_back({std::string(c), std::string(notify::categoryLevel(c))});
  // The log and the waiting list come from this one Read, so they describe the same moment.
  notify::Notifier::View view = s.notices.notifier(s.setupDir).Read();
  // inQuiet gets notifyNow as it is, not the UTC form hubNow returns, so the quiet window is
  // compared on that clock.
  const bool quiet = notify::inQuiet(policy, notifyNow(s));
  const bool away = homeAway(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("policy", policy);
    jw.Field("members", members);
    jw.Field("categories", categories);
    jw.Field("log", view.log);
    jw.Field("waiting", view.waiting);
    jw.Field("quietNow", quiet);
    jw.Field("away", away);
    jw.EndObject();
  });
}

// Decodes the policy, validates both times, cleans it, stores it and echoes back what was stored.
// Nothing is stored unless every step before the write passes.
void notifyPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Absent keys are false or empty, not the defaults.
  notify::Policy body{.Quiet = false, .QuietFrom = "", .QuietTo = "", .QuietImportant = false, .AwayHold = false, .Muted = {}};
  if (!decodeBody(w, req, body)) return;
  // Both times are checked whatever Quiet says, so a body that turns quiet hours off still needs
  // valid HH:MM strings, like "22:30".
  if (!notify::validHHMM(body.QuietFrom) || !notify::validHHMM(body.QuietTo)) {
    writeError(w, 400, "bad_time", "times like 22:30");
    return;
  }
  // Cleaning comes after validation and before the write, so the stored file and the echoed policy
  // are both the cleaned form.
  body = notify::cleanPolicy(std::move(body));
  if (base::Status st = notify::WritePolicy(s.setupDir, body); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  // The reply carries the cleaned policy, so a client that sent an uncleaned policy sees what was
  // actually saved.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("policy", body);
    jw.EndObject();
  });
}

// One automatic feature of the hub.
struct Feature {
  std::string ID;
  // Empty means the feature has no count to show; the field is then left out of the JSON.
  std::optional<int> Count;
  bool On = false;
  // Toggle names the setting the view can flip (only "presence" sets it) and is omitted when
  // empty; Link is a view route and is always written.
  std::string Toggle, Link;
};
void jsonFields(base::JsonRecord& r, Feature& f) {
  r.Name("api.centerFeature")
      .Field("id", f.ID)
      .Field("count", f.Count, base::kJsonOmitEmpty)
      .Field("on", f.On)
      .Field("toggle", f.Toggle, base::kJsonOmitEmpty)
      .Field("link", f.Link);
}

// The features in their order. Anticipation, presence's automatic mode, the engine
// assists and the assistant are not part of this hub: they read as off.
std::vector<Feature> features(Server& s) {
  // The order of the pushes is the order of the reply. The rules, anticipate and guardian entries
  // appear only when their subsystem exists.
  std::vector<Feature> out;
  if (s.Rules) {
    int enabled = 0;
    // Counts enabled rules in the first part of List()'s pair. For example, three rules with two
    // enabled give count 2 and on, and zero enabled gives count 0 and off.
    for (const live::SpatialRule& r : s.Rules->List().first) enabled += r.Enabled ? 1 : 0;
    out.push_back({"rules", enabled, enabled >= 1, "", "#/automations"});
  }
  if (s.Live) out.push_back({"anticipate", 0, false, "", "#/anticipate"});
  // No count, so the "count" key is omitted; the toggle lets the view switch presence from here.
  out.push_back({"presence", std::nullopt, false, "presence", "#/system/presence"});
  out.push_back({"engine", 0, false, "", "#/engines"});
  if (s.guardian) {
    guardian::Flags f = s.guardian->flags();
    // Guardian reads as on when either outage recovery or leave-home triggers is set.
    out.push_back({"guardian", std::nullopt, f.OutageRecovery || f.LeaveHomeTriggers, "", "#/guardian"});
  }
  out.push_back({"assistant", std::nullopt, false, "", "#/intelligence"});
  // The mcp entry's on state is whatever mcpSettings returns for this server.
  out.push_back({"mcp", std::nullopt, mcpSettings(s), "", "#/system/mcp"});
  return out;
}

// Shared reply of the pause route. A zero Time here means the pause was cleared.
void writePause(base::ResponseWriter& w, const base::Time& until) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("pausedUntil", until);
    jw.EndObject();
  });
}

void centerGet(Server& s, base::ResponseWriter& w, base::Request&) {
  base::Time pause = s.notices.center(s.setupDir).PausedUntil();
  // A pause that is not in the future reads as none. For example, paused until 10:00 with the hub
  // at 10:05 gives a zero Time, so the view never shows an expired pause.
  if (!(pause > hubNow(s))) pause = base::Time();
  std::vector<Feature> list = features(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("pausedUntil", pause.UTC());
    jw.Field("features", list);
    jw.EndObject();
  });
}

// The plugin a note's undo runs as, "" for the owner's notes.
std::string notePlugin(const CenterNote& n) {
  // Both conditions are needed: Who must be "plugin" and Undo must name the plugin. Otherwise, or
  // when the named value is empty, the note counts as the owner's.
  auto it = n.Undo.find("plugin");
  return n.Who == "plugin" && it != n.Undo.end() ? it->second : std::string();
}

// For a plugin's note, the refusal of the safety gate for putting its action back;
// none when the gate lets it through (or the note is not a plugin's).
std::optional<std::string> pluginUndoRefusal(Server& s, const CenterNote& n) {
  // Owner's notes are never refused here; their checks happen in undoNote.
  if (notePlugin(n).empty()) return std::nullopt;
  // The device comes from the note's Undo map. Without a store, without a "device" key, or with an
  // unknown id, the lookup is empty and the refusal is "no such device".
  auto device = s.store != nullptr ? s.store->Device(n.Undo.count("device") ? n.Undo.at("device") : "")
                                   : std::nullopt;
  if (!device) return std::string("no such device");
  auto action = n.Undo.find("action");
  // The gate is asked about the inverse action, because that is what undoNote runs for a plugin's
  // note. A missing "action" key is passed as "" to inverseOf.
  return actionGate(s, device->first, std::string(inverseOf(action == n.Undo.end() ? "" : action->second)));
}

std::vector<live::HomeEvent> query(Server& s, std::string_view type, const base::Time& since, int limit) {
  // Without a live engine, every query is empty, so the feed has no events and findEvent finds
  // nothing.
  if (!s.Live) return {};
  live::EventQuery q;
  q.Since = since;
  q.Type = std::string(type);
  q.Limit = limit;
  return s.Live->events().Query(q);
}

void centerFeed(Server& s, base::ResponseWriter& w, base::Request& req) {
  // qInt is given 48 and 336 for "hours"; 336 hours is the same 14 days findEvent searches.
  const int hours = qInt(req, "hours", 48, 336);
  // With hours = 48 the feed covers events stamped in the last two days of the hub's clock.
  const base::Time since = hubNow(s).Add(-std::chrono::hours(hours));
  notify::Center::Snapshot snap = s.notices.center(s.setupDir).Read();
  notify::FeedHome home;
  // Each name callback is set only when its source exists. The lambdas capture by reference and
  // are used only inside buildFeed below, within this request.
  if (s.Live) home.roomName = [&](const std::string& room) { return s.Live->RoomName(room); };
  if (s.store != nullptr) {
    home.deviceName = [&](const std::string& id) -> std::optional<std::string> {
      auto d = s.store->Device(id);
      return d ? std::optional<std::string>(d->first.Name) : std::nullopt;
    };
    home.friendlyName = [&](const std::string& entity) {
      std::optional<ha::State> st = s.store->StateOf(entity);
      // Only a string friendly_name attribute is used; a missing state or a non-string value gives
      // an empty name.
      const base::Json* name = st ? st->attributes.Find("friendly_name") : nullptr;
      return name != nullptr && name->is_string() ? name->string_value() : std::string();
    };
  }
  // The feed marks a note undoable with the same gate undoNote checks, so the view does not offer
  // an undo that the undo route would refuse.
  home.noteUndoable = [&](const CenterNote& n) { return !pluginUndoRefusal(s, n).has_value(); };
  // Rule runs are capped at 500 and device action results at 1000 within the window.
  std::vector<notify::CenterItem> items =
      notify::buildFeed(snap.notes, snap.undone, query(s, live::kAutomationFired, since, 500),
                        query(s, live::kActionResult, since, 1000), since, home);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("items", items);
    jw.EndObject();
  });
}

// Carries the id of either a center note or an event from the log; centerUndo tries the notes
// first.
struct UndoBody {
  std::string ID;
};
void jsonFields(base::JsonRecord& r, UndoBody& b) { r.Name("api.centerUndo").Field("id", b.ID); }

// actions counts the device actions run for an event; a note's undo replies 0.
void writeUndone(base::ResponseWriter& w, int actions) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", true);
    jw.Field("actions", actions);
    jw.EndObject();
  });
}

// One message for every "cannot undo" refusal, whether from a missing kind, a missing inverse, a
// refused plugin gate or an empty plan.
constexpr std::string_view kNoUndo = "this one cannot be put back";

// Puts a note back; true when it was (the reply is then still to be written).
bool undoNote(Server& s, base::ResponseWriter& w, const base::Context& ctx, const auth::Principal* caller,
              const CenterNote& n) {
  // A missing key reads as an empty string, so the checks below can treat absent and empty alike.
  auto get = [&](const char* key) {
    auto it = n.Undo.find(key);
    return it == n.Undo.end() ? std::string() : it->second;
  };
  const std::string kind = get("kind");
  // A mode note is only put back when the engine and its controls exist. Otherwise it falls
  // through to the device checks, where kind "mode" is refused as no_undo.
  if (kind == "mode" && s.Live && s.Live->controls()) {
    base::Result<live::HomeMode> m =
        s.Live->controls()->SetMode(get("to"), "", "user_explicit", "put back from the smart center", std::nullopt);
    // A refused mode change is a 400 and the note stays not undone.
    if (!m.ok()) {
      writeError(w, 400, "undo_failed", m.error().message());
      return false;
    }
    return true;
  }
  const std::string device = get("device"), action = get("action");
  // A device undo needs kind "device", a device id and an action that has an inverse. For example,
  // an action for which inverseOf returns empty is refused before anything runs.
  if (kind != "device" || device.empty() || inverseOf(action).empty()) {
    writeError(w, 400, "no_undo", kNoUndo);
    return false;
  }
  ActionRun run;
  if (const std::string plugin = notePlugin(n); !plugin.empty()) {
    // A plugin's note records what the plugin did: it is put back with the inverse, as
    // that plugin, through its safety gate.
    if (pluginUndoRefusal(s, n)) {
      writeError(w, 400, "no_undo", kNoUndo);
      return false;
    }
    // A principal with control scope, named after the plugin, so the action is attributed to and
    // gated as that plugin, not the calling administrator.
    auth::Principal p;
    p.Kind = "plugin";
    p.ID = plugin;
    p.Name = plugin + " (plugin)";
    p.Scope = auth::kScopeControl;
    run = runActionResult(s, ctx, &p, device, std::string(inverseOf(action)), base::Json::Object(), "user");
  } else {
    // The owner's note runs its recorded action as the caller; the inverse was only checked to
    // exist above.
    run = runActionResult(s, ctx, caller, device, action, base::Json::Object(), "user");
  }
  // A failed action is a 502, and the note is not marked, so the undo can be asked for again.
  if (!run.status.ok()) {
    writeError(w, 502, "undo_failed", run.status.error().message());
    return false;
  }
  return true;
}

// The event of the last 14 days with the id: rule runs first, then device actions.
std::optional<live::HomeEvent> findEvent(Server& s, const std::string& id) {
  // 24 × 14 = 336 hours back from the hub's clock.
  const base::Time since = hubNow(s).Add(-std::chrono::hours(24 * 14));
  // Rule runs are searched before action results, each capped at 5000 events, and the first event
  // with the id wins.
  for (std::string_view type : {live::kAutomationFired, live::kActionResult})
    for (live::HomeEvent& e : query(s, type, since, 5000))
      if (e.ID == id) return std::move(e);
  return std::nullopt;
}

// Refuses an item already put back, then undoes either a center note or a logged event. Only when
// every step succeeds is the id marked undone and the count returned.
void centerUndo(Server& s, base::ResponseWriter& w, base::Request& req) {
  UndoBody body;
  if (!decodeBody(w, req, body)) return;
  notify::Center& center = s.notices.center(s.setupDir);
  auto [undone, note] = center.Find(body.ID);
  // The undone mark comes from the center, so a second undo of the same id gets 409 without
  // running anything.
  if (undone) {
    writeError(w, 409, "already_undone", "already put back");
    return;
  }
  // cancel is called on every path below before returning, which releases the timeout even when
  // the undo fails.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kUndoLimit);
  int actions = 0;
  if (note) {
    const bool ok = undoNote(s, w, ctx, principal(req), *note);
    // Cancelled before checking ok, because the context is no longer needed either way; undoNote
    // has already written any error.
    cancel();
    if (!ok) return;
  } else {
    // An id that is not a note is looked up among the events, and only when the live engine
    // exists.
    std::optional<live::HomeEvent> e = s.Live ? findEvent(s, body.ID) : std::nullopt;
    if (!e) {
      cancel();
      writeError(w, 404, "not_found", "no such item");
      return;
    }
    // Maps an entity to the first device listing it among its BackingEntities. A missing store or
    // a failed device list gives an empty id, which undoActions receives as is.
    auto deviceOf = [&](const std::string& entity) -> std::string {
      if (s.store == nullptr) return {};
      base::Result<std::vector<model::Device>> all = s.store->Devices("", "");
      if (!all.ok()) return {};
      for (const model::Device& d : *all)
        if (std::find(d.BackingEntities.begin(), d.BackingEntities.end(), entity) != d.BackingEntities.end())
          return d.ID;
      return {};
    };
    std::vector<std::pair<std::string, std::string>> plan = notify::undoActions(*e, deviceOf);
    if (plan.empty()) {
      cancel();
      writeError(w, 400, "no_undo", kNoUndo);
      return;
    }
    // Actions run in plan order and stop at the first failure. Those already run stay done, and
    // the item is left unmarked.
    for (const auto& [device, action] : plan) {
      ActionRun run = runActionResult(s, ctx, principal(req), device, action, base::Json::Object(), "user");
      if (!run.status.ok()) {
        cancel();
        writeError(w, 502, "undo_failed", run.status.error().message());
        return;
      }
      actions++;
    }
    cancel();
  }
  // Reached only after every action succeeded; the mark is stamped with the hub's clock.
  center.MarkUndone(body.ID, hubNow(s));
  writeUndone(w, actions);
}

struct PauseBody {
  std::int64_t Minutes = 0;
};
void jsonFields(base::JsonRecord& r, PauseBody& b) { r.Name("api.centerPause").Field("minutes", b.Minutes); }

void centerPause(Server& s, base::ResponseWriter& w, base::Request& req) {
  PauseBody body;
  if (!decodeBody(w, req, body)) return;
  // The range is 0 to 10080; for example, 10081 or -1 is a 400 and no pause changes.
  if (body.Minutes < 0 || body.Minutes > kMaxPauseMinutes) {
    writeError(w, 400, "bad_request", "0 to 10080 minutes");
    return;
  }
  // 0 clears the pause with a zero Time. 60 sets it to one hour from the hub's clock.
  const base::Time until = body.Minutes == 0 ? base::Time() : hubNow(s).Add(std::chrono::minutes(body.Minutes));
  s.notices.center(s.setupDir).SetPause(until);
  // The rules engine gets the same instant, so the center and the rules stop and resume together.
  if (s.Rules) s.Rules->SetPausedUntil(until);
  writePause(w, until);
}

}  // namespace

void routeNotify(Router& r, Server& s) {
  // Both notify routes require the admin scope through guardedRoute.
  r.Handle("GET /api/v1/notify", guardedRoute(s, auth::kScopeAdmin, notifyGet));
  r.Handle("PUT /api/v1/notify/policy", guardedRoute(s, auth::kScopeAdmin, notifyPut));
}

void routeCenter(Router& r, Server& s) {
  // All four smart center routes require the admin scope.
  r.Handle("GET /api/v1/smart-center", guardedRoute(s, auth::kScopeAdmin, centerGet));
  r.Handle("GET /api/v1/smart-center/feed", guardedRoute(s, auth::kScopeAdmin, centerFeed));
  r.Handle("POST /api/v1/smart-center/undo", guardedRoute(s, auth::kScopeAdmin, centerUndo));
  r.Handle("PUT /api/v1/smart-center/pause", guardedRoute(s, auth::kScopeAdmin, centerPause));
}

}  // namespace tarvel::api
