/*
 * Keeps the assistant's held changes in two id-keyed maps (pending and undo) behind one mutex and
 * serves the confirm and undo routes. put sweeps the expired entries of one store and files a new
 * one, and take removes an entry only for its owner and only once. aiConfirm takes a pending entry
 * and runs either its function or, after a risk check, its device actions. It then files an undo
 * entry: the function the run returned, or the inverse actions computed from the device state
 * captured before running. aiUndo takes that undo entry and runs it the same way.
 */
#include "api/held.h"

#include <algorithm>
#include <utility>

#include "ai/agent.h"
#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/developer.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/risk.h"
#include "api/server.h"
#include "base/json_record.h"
#include "mcp/state.h"
#include "store/store.h"

namespace tarvel::api {

std::string HeldChanges::put(HeldStore store, AiHeld e, base::Clock::TimePoint now) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, AiHeld>& m = of(store);
  // The sweep uses a strict "<", so an entry exactly 30 minutes old survives. For example, with At
  // = t0 and now = t0+31min, t0 < t0+1min holds and the entry is erased. Only the store being
  // filed into is swept.
  std::erase_if(m, [now](const auto& kv) { return kv.second.At < now - kHeldFor; });
  // Retries until the id is unused in this store only; the other store is not checked.
  std::string id = newID();
  while (m.count(id) != 0) id = newID();
  // Any At the caller set is overwritten, so age is always measured from filing.
  e.At = now;
  m.emplace(id, std::move(e));
  return id;
}

std::optional<AiHeld> HeldChanges::take(HeldStore store, const std::string& id, const std::string& owner,
                                        base::Clock::TimePoint now) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, AiHeld>& m = of(store);
  auto it = m.find(id);
  // A wrong owner or an expired entry returns nothing and leaves the entry in place; expired ones
  // go only at the next put's sweep. At exactly 30 minutes the entry is still taken, since only a
  // difference above kHeldFor is refused.
  if (it == m.end() || it->second.Owner != owner || now - it->second.At > kHeldFor) return std::nullopt;
  // Moved out before erasing, because erase destroys the map's copy.
  AiHeld e = std::move(it->second);
  m.erase(it);
  return e;
}

std::size_t HeldChanges::size(HeldStore store) const {
  std::lock_guard<std::mutex> l(mu_);
  // Counts expired entries too until a put sweeps them.
  return (store == HeldStore::kPending ? pending_ : undo_).size();
}

HeldChanges& Server::held() {
  // Created once on first use; call_once makes concurrent first calls build a single HeldChanges.
  std::call_once(heldOnce_, [this] { held_ = std::make_shared<HeldChanges>(); });
  return *held_;
}

// For example, Kind "user" and Name "ann" give "user:ann", so a token named "ann" ("token:ann") is
// a different owner.
std::string heldOwner(const auth::Principal& p) { return p.Kind + ":" + p.Name; }

base::Clock::TimePoint heldNow(const Server& s) {
  // Both put and take use this clock, so filing and expiry are measured on the same time line.
  return s.liveClock != nullptr ? s.liveClock->Now() : std::chrono::system_clock::now();
}

namespace {

// An empty key leaves params untouched, giving an action without parameters, such as turnOn.
model::ActionRequest request(std::string action, std::string_view key, base::Json value) {
  model::ActionRequest r;
  r.action = std::move(action);
  if (!key.empty()) r.params.Set(std::string(key), std::move(value));
  return r;
}

std::vector<model::ActionRequest> one(model::ActionRequest r) { return {std::move(r)}; }

}  // namespace

std::string holdPut(Server& s, HeldStore store, std::string owner, std::string device,
                    std::vector<model::ActionRequest> actions, std::string text, HeldRun run, HeldUndo undo) {
  AiHeld e;
  e.Owner = std::move(owner);
  e.Device = std::move(device);
  e.Actions = std::move(actions);
  e.Text = std::move(text);
  e.Do = std::move(run);
  e.Undo = std::move(undo);
  return s.held().put(store, std::move(e), heldNow(s));
}

std::optional<AiHeld> holdTake(Server& s, HeldStore store, const std::string& id, const auth::Principal& p) {
  return s.held().take(store, id, heldOwner(p), heldNow(s));
}

std::vector<model::ActionRequest> inverse(std::string_view action, const model::Device& before) {
  const model::DeviceState& st = before.State;
  // Dereferences unchecked; every caller tests the optional first.
  auto number = [](const std::optional<double>& v) { return base::Json(*v); };
  // Restores the earlier power state whichever power action ran. For example, power was true and
  // turnOff ran, so the inverse is turnOn. Unknown power gives no inverse.
  if (action == "turnOn" || action == "turnOff" || action == "toggle") {
    if (!st.power) return {};
    return one(request(*st.power ? "turnOn" : "turnOff", "", base::Json()));
  }
  if (action == "open" || action == "close" || action == "stop" || action == "setPosition") {
    // A cover that supports setPosition is restored to its exact earlier position (40 gives
    // setPosition 40). Otherwise only the open/closed flag is restored, and a known position is
    // ignored.
    bool positioned = std::find(before.Actions.begin(), before.Actions.end(), "setPosition") != before.Actions.end();
    if (positioned) {
      if (!st.position) return {};
      return one(request("setPosition", "position", number(st.position)));
    }
    if (!st.open) return {};
    return one(request(*st.open ? "open" : "close", "", base::Json()));
  }
  if (action == "setBrightness") {
    // A lamp known to be off is undone by turning it off, whatever its brightness was. Unknown
    // power falls through to restoring brightness.
    if (st.power && !*st.power) return one(request("turnOff", "", base::Json()));
    if (!st.brightness) return {};
    return one(request("setBrightness", "brightness", number(st.brightness)));
  }
  if (action == "setHvacMode") {
    // An empty mode counts as unknown.
    if (st.hvacMode.empty()) return {};
    return one(request("setHvacMode", "mode", base::Json(st.hvacMode)));
  }
  struct Field {
    std::string_view action, key;
    const std::optional<double>* value;
  };
  // Each entry points into st, which refers to before, so the pointers are valid only during this
  // call.
  const Field fields[] = {{"setVolume", "volume", &st.volume},
                          {"setFanSpeed", "speed", &st.fanSpeed},
                          {"setTargetHumidity", "humidity", &st.targetHumidity},
                          {"setColorTemperature", "kelvin", &st.colorTemperature},
                          {"setTargetTemperature", "temperature", &st.targetTemperature}};
  for (const Field& f : fields) {
    if (f.action != action) continue;
    // The action matched but its earlier value is unknown, so there is no inverse.
    if (!*f.value) return {};
    return one(request(std::string(action), f.key, number(*f.value)));
  }
  // Any other action, such as lock, has no way back.
  return {};
}

std::string statusWord(const std::optional<live::ActionResult>& r) {
  // No result at all also counts as "sent". success_verified, failed and any other outcome give
  // "".
  if (!r || r->Outcome == live::kOutcomeUnverified) return "sent";
  if (r->Outcome == live::kOutcomeTimedOut) return "unconfirmed";
  if (r->Outcome == live::kOutcomeConflicted) return "conflicted";
  return "";
}

void keepWord(std::string& kept, const std::string& word) {
  auto rank = [](const std::string& w) {
    // Unknown words rank 0, like "", so they never replace a kept word. On equal rank the earlier
    // word stays.
    return w == "conflicted" ? 3 : w == "unconfirmed" ? 2 : w == "sent" ? 1 : 0;
  };
  if (rank(word) > rank(kept)) kept = word;
}

namespace {

struct HeldBody {
  std::string ID;
};
// Binds the body's "id" key to ID.
void jsonFields(base::JsonRecord& r, HeldBody& b) { r.Name("api.heldBody").Field("id", b.ID); }

// The high-risk action among actions on device, if any.
bool anyHigh(const model::Device& device, const std::vector<model::ActionRequest>& actions) {
  // aiRisk's verdict is compared as text; only "high" counts.
  return std::any_of(actions.begin(), actions.end(),
                     [&](const model::ActionRequest& a) { return aiRisk(device, a.action) == "high"; });
}

// The entry named by the body {"id"} taken for the caller; none once it has answered
// 400 for a bad body or 404 "expired" with gone.
std::optional<AiHeld> takeFor(Server& s, base::ResponseWriter& w, base::Request& req, HeldStore store,
                              std::string_view gone) {
  HeldBody body;
  // The body is limited to 64 KiB; a parse or size error becomes a 400 with the reader's message.
  if (base::Status st = readBodyN(req, body, 64 * 1024); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return std::nullopt;
  }
  // A change an MCP client asked for waits for a person, never for the client itself.
  if (store == HeldStore::kPending && s.mcp().holds(body.ID) && !personCaller(w, req)) return std::nullopt;
  // The owner comes from the caller, so only the principal that filed the entry can take it.
  std::optional<AiHeld> e = holdTake(s, store, body.ID, *principal(req));
  // An unknown id, another owner and an expired entry all get the same 404.
  if (!e) writeError(w, 404, "expired", gone);
  return e;
}

void forbidden(base::ResponseWriter& w) { writeError(w, 403, "forbidden", "not from AI"); }

// Runs the actions in order as p with via; stops at the first error (written as 502).
// Returns false after an error, with the highest status word in word.
bool runAll(Server& s, base::ResponseWriter& w, const base::Context& ctx, const auth::Principal* p,
            const std::string& device, const std::vector<model::ActionRequest>& actions, const std::string& via,
            std::string& word) {
  for (const model::ActionRequest& a : actions) {
    // Each action runs with the caller's principal and the via tag, which is "ai-confirmed" or
    // "ai-undo".
    ActionRun run = runActionResult(s, ctx, p, device, a.action, a.params, via);
    if (!run.status.ok()) {
      // Actions that already ran before the failing one stay applied.
      writeError(w, 502, "backend_error", run.status.error().message());
      return false;
    }
    keepWord(word, statusWord(run.result));
  }
  return true;
}

}  // namespace

void aiConfirm(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal& p = *principal(req);
  std::optional<AiHeld> e = takeFor(s, w, req, HeldStore::kPending, "this confirmation has expired; ask again");
  if (!e) return;
  // The entry is already removed at this point, so a repeated confirm gets 404 even when this run
  // fails.
  ai::Done done{e->Text, "", ""};
  if (e->Do) {
    // The undo function comes back only when the run succeeds; an empty one means nothing is
    // filed.
    base::Result<HeldUndo> undo = e->Do(req.ctx);
    if (!undo.ok()) {
      writeError(w, 502, "backend_error", undo.error().message());
      return;
    }
    // A function undo entry carries no device or actions, only the text and Undo.
    if (*undo) done.UndoID = holdPut(s, HeldStore::kUndo, e->Owner, "", {}, e->Text, nullptr, std::move(*undo));
  } else {
    std::optional<std::pair<model::Device, model::Binding>> found;
    // Without a store, or for an unknown device, the answer is 404.
    if (s.store != nullptr) found = s.store->Device(e->Device);
    if (!found) {
      writeError(w, 404, "not_found", "no such device");
      return;
    }
    // Copied before any action runs, so inverse sees the state before the change.
    const model::Device before = found->first;
    // Every action is weighed before any runs, so a high-risk one stops the whole change.
    if (anyHigh(before, e->Actions)) return forbidden(w);
    if (!runAll(s, w, req.ctx, &p, e->Device, e->Actions, "ai-confirmed", done.Status)) return;
    std::vector<model::ActionRequest> back;
    // Walks the actions backwards so the last change is undone first. For example, [turnOn,
    // setBrightness] on a lamp that was off gives [turnOff, turnOff].
    for (auto it = e->Actions.rbegin(); it != e->Actions.rend(); ++it)
      for (model::ActionRequest& a : inverse(it->action, before)) back.push_back(std::move(a));
    // When no action has a way back, nothing is filed and UndoID stays empty.
    if (!back.empty())
      done.UndoID = holdPut(s, HeldStore::kUndo, e->Owner, e->Device, std::move(back), e->Text, nullptr, nullptr);
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("done", done);
    jw.EndObject();
  });
}

void aiUndo(Server& s, base::ResponseWriter& w, base::Request& req) {
  const auth::Principal& p = *principal(req);
  std::optional<AiHeld> e = takeFor(s, w, req, HeldStore::kUndo, "this can no longer be undone");
  if (!e) return;
  // Function entries report no status word.
  if (e->Undo) {
    if (base::Status st = e->Undo(req.ctx); !st.ok()) {
      writeError(w, 502, "backend_error", st.error().message());
      return;
    }
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("undone", e->Text);
      jw.EndObject();
    });
    return;
  }
  // The way back is weighed like any other change the assistant makes.
  if (s.store != nullptr)
    if (auto found = s.store->Device(e->Device); found && anyHigh(found->first, e->Actions)) return forbidden(w);
  std::string word;
  // The status word is kept only when every action succeeded.
  if (!runAll(s, w, req.ctx, &p, e->Device, e->Actions, "ai-undo", word)) return;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("undone", e->Text);
    jw.Field("status", word);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
