/*
 * Stores one-off requests in a JSON file under the setup directory and carries them out later: at
 * a time, when a person gets home, or when an entity reaches a value. Each read-modify-write of
 * the file takes onceMu. onceAdd hands back an undo that removes the request. startOnce runs
 * onceTick every 30 seconds. Each tick collects due requests under the lock, then removes each one
 * before running it as its owner with the lock released. onceWhen turns minutes or a clock or date
 * text into a time within the next week.
 */
#include "api/once.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "api/actions.h"
#include "api/ai_agent.h"
#include "api/risk.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/recover.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

// Fields flagged omit-empty are left out when empty; the rest are always written.
void jsonFields(base::JsonRecord& r, OnceTask& t) {
  r.Name("api.OnceTask")
      .Field("id", t.ID)
      .Field("owner", t.Owner)
      .Field("by", t.By)
      .Field("scope", t.Scope)
      .Field("kind", t.Kind)
      .Field("at", t.At)
      .Field("person", t.Person, base::kJsonOmitEmpty)
      .Field("entity", t.Entity, base::kJsonOmitEmpty)
      .Field("value", t.Value, base::kJsonOmitEmpty)
      .Field("armed", t.Armed, base::kJsonOmitEmpty)
      .Field("device", t.Device, base::kJsonOmitEmpty)
      .Field("action", t.Action, base::kJsonOmitEmpty)
      .Field("scene", t.Scene, base::kJsonOmitEmpty)
      .Field("text", t.Text)
      .Field("created", t.Created);
}

namespace {

// The once lock: one process-wide mutex over every read-modify-write of the file.
std::mutex& onceMu() {
  static std::mutex mu;
  return mu;
}

// A missing data directory, an unreadable file or undecodable JSON all read as an empty list,
// which the next save writes over.
std::vector<OnceTask> loadLocked(Server& s) {
  std::vector<OnceTask> out;
  const std::string path = onceFile(s);
  if (path.empty()) return out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok() || !base::DecodeJson(*text, out).ok()) out.clear();
  return out;
}

// Only the first matching id is removed. A failed save is ignored and the request still comes
// back.
std::optional<OnceTask> removeLocked(Server& s, std::string_view id) {
  std::vector<OnceTask> list = loadLocked(s);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ID != id) continue;
    OnceTask gone = std::move(*it);
    list.erase(it);
    (void)onceSave(s, list);
    return gone;
  }
  return std::nullopt;
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // On failure out may hold a partial value, which callers ignore.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "H:MM" or "HH:MM", 00:00 to 23:59.
bool clockTime(std::string_view t, int& h, int& m) {
  std::size_t colon = t.find(':');
  // The colon must sit at position 1 or 2, with exactly two digits after it. "7:05" gives 7 and 5,
  // while "07:5" and "24:00" fail.
  if (colon != 1 && colon != 2) return false;
  if (!digits(t, 0, colon, h) || t.size() != colon + 3 || !digits(t, colon + 1, 2, m)) return false;
  return h <= 23 && m <= 59;
}

// "YYYY-MM-DD?HH:MM" with sep in the middle, in zone.
std::optional<base::Time> localDateTime(std::string_view t, char sep, const base::TimeZone& zone) {
  int y, mo, d, h, mi;
  // Fixed positions, as in "2026-09-28T07:30", with sep at position 10.
  if (t.size() != 16 || t[4] != '-' || t[7] != '-' || t[10] != sep || t[13] != ':') return std::nullopt;
  if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
      !digits(t, 14, 2, mi))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return std::nullopt;
  base::Time at = zone.FromLocal(y, mo, d, h, mi, 0);
  // Converting back checks the date survived: a day such as 31 April rolls into May, so the
  // mismatch rejects it.
  base::Time::Civil c = zone.In(at).ToCivil();
  if (c.year != y || c.month != mo || c.day != d) return std::nullopt;  // 31 April
  return at;
}

}  // namespace

std::string onceFile(Server& s) { return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, kOnceFile); }

// Reads without taking onceMu.
std::vector<OnceTask> onceLoad(Server& s) { return loadLocked(s); }

base::Status onceSave(Server& s, const std::vector<OnceTask>& list) {
  const std::string path = onceFile(s);
  if (path.empty()) return base::Error("no data directory");
  TRY(std::string text, base::ToJson(list, base::JsonWriteOptions{2, true, false}));
  const std::string tmp = path + ".tmp";
  // Writing to a ".tmp" file and renaming it over the target replaces the file whole. The file is
  // made owner-only with 0600 and removed again on any failure.
  std::FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (f == nullptr) return base::Error("write " + tmp + ": cannot create the file");
  (void)::chmod(tmp.c_str(), 0600);
  bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked too, since buffered bytes are written then.
  wrote = std::fclose(f) == 0 && wrote;
  if (!wrote || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return base::Error("write " + path + ": the file could not be written");
  }
  return base::Ok();
}

// A non-admin matches only requests they own. No match is an empty optional, not an error, and a
// failed save returns the error instead of the request.
base::Result<std::optional<OnceTask>> onceCancel(Server& s, std::string_view id, std::string_view owner, bool admin) {
  std::lock_guard<std::mutex> lock(onceMu());
  std::vector<OnceTask> list = loadLocked(s);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ID != id || (!admin && it->Owner != owner)) continue;
    OnceTask gone = std::move(*it);
    list.erase(it);
    RETURN_IF_ERROR(onceSave(s, list));
    return std::optional<OnceTask>(std::move(gone));
  }
  return std::optional<OnceTask>();
}

std::vector<OnceTask> onceList(Server& s) {
  std::lock_guard<std::mutex> lock(onceMu());
  return loadLocked(s);
}

// The kOnceMax cap is checked before appending. Logging and building the undo happen after the
// lock is released.
base::Result<std::function<base::Status()>> onceAdd(Server& s, OnceTask t) {
  {
    std::lock_guard<std::mutex> lock(onceMu());
    std::vector<OnceTask> list = loadLocked(s);
    if (static_cast<int>(list.size()) >= kOnceMax)
      return base::Error("already " + std::to_string(kOnceMax) + " requests waiting; cancel some first");
    list.push_back(t);
    RETURN_IF_ERROR(onceSave(s, list));
  }
  s.log.Info("one-off request", {{"id", t.ID}, {"kind", t.Kind}, {"by", t.By}});
  // The undo keeps a reference to s and the id. Once the request has run or been cancelled, it
  // fails with "it has already been done".
  std::function<base::Status()> undo = [&s, id = t.ID]() -> base::Status {
    if (!onceRemove(s, id)) return base::Error("it has already been done");
    return base::Ok();
  };
  return undo;
}

std::optional<OnceTask> onceRemove(Server& s, std::string_view id) {
  std::lock_guard<std::mutex> lock(onceMu());
  return removeLocked(s, id);
}

base::Result<base::Time> onceWhen(std::string_view at, base::Time now, const base::TimeZone& zone, double minutes) {
  // A positive minutes value wins over at and is capped at 10080, which is seven days. It is
  // converted to nanoseconds, so 1.5 gives 90e9.
  if (minutes > 0) {
    if (minutes > 10080) return base::Error("at most a week ahead");
    return now.Add(std::chrono::nanoseconds(static_cast<std::int64_t>(minutes * 60e9)));
  }
  std::string_view t = base::TrimSpace(at);
  int h = 0, m = 0;
  if (clockTime(t, h, m)) {
    base::Time::Civil today = zone.In(now).ToCivil();
    base::Time when = zone.FromLocal(today.year, today.month, today.day, h, m, 0);
    // A clock time not later than now moves to the next day: "23:00" asked at 23:30 means 23:00
    // tomorrow.
    if (when <= now) when = zone.FromLocal(today.year, today.month, today.day + 1, h, m, 0);
    return zone.In(when);
  }
  std::optional<base::Time> when;
  // RFC 3339 is taken only with a 'T', so a space-separated form goes on to the local parsers in
  // the home's zone.
  if (base::Result<base::Time> r = base::ParseRFC3339(t); r.ok() && t.find('T') != std::string_view::npos)
    when = *r;
  if (!when) when = localDateTime(t, 'T', zone);
  if (!when) when = localDateTime(t, ' ', zone);
  if (!when) return base::Error(R"(give at ("23:00" or "2026-09-28T07:30") or in (minutes))");
  // 604800 s is seven days; the time must also be strictly after now.
  if (*when <= now || when->Sub(now) > std::chrono::seconds(604800))
    return base::Error("the time must be in the next seven days");
  return *when;
}

base::Time onceNow(Server& s) {
  return s.liveClock != nullptr ? base::Time::FromSys(s.liveClock->Now()) : s.wallNow();
}

namespace {

// Whether the condition of an arrive or state request holds now.
bool holds(Server& s, const OnceTask& t) {
  // Without a store or a known state, the condition never holds. An arrive waits for the person's
  // state "home", and a state request for an exact match with Value.
  if (s.store == nullptr) return false;
  std::optional<ha::State> st = s.store->StateOf(t.Kind == "arrive" ? t.Person : t.Entity);
  if (!st) return false;
  return t.Kind == "arrive" ? st->state == "home" : st->state == t.Value;
}

// Carries out one request as its owner; the refusal or failure when it did not happen.
base::Status carryOut(Server& s, const base::Context& ctx, const OnceTask& t) {
  auth::Principal p;
  std::size_t colon = t.Owner.find(':');
  // The kind is the owner's text before its first ':', or "user" when there is none.
  p.Kind = colon == std::string::npos ? "user" : t.Owner.substr(0, colon);
  p.Name = t.By;
  p.Scope = static_cast<auth::Scope>(t.Scope);
  // A family member's rights as they are now, not as they were when the request was made.
  if (p.Kind == "user" && s.auth != nullptr) {
    p.Access = s.auth->MemberAccess(p.Name);
    if (p.Access) p.Access->Loc = s.store != nullptr ? s.store->TimeZone().name() : std::string();
  }
  // A scene takes precedence over a device action and runs through the inner scenes endpoint.
  if (!t.Scene.empty()) {
    InnerReply r = inner(s, ctx, p, "POST", "/api/v1/scenes/{id}/run", {{"id", t.Scene}}, base::Json::Object());
    return innerErr(r.status, r.body);
  }
  if (!t.Action) return base::Error("the request names nothing to do");
  std::optional<std::pair<model::Device, model::Binding>> found;
  if (s.store != nullptr) found = s.store->Device(t.Device);
  if (!found) return base::Error("no such device " + t.Device);
  // A medium action was confirmed by the person when the request was stored; what is high
  // now is never done by the assistant.
  if (aiRisk(found->first, t.Action->action) == "high")
    return base::Error("high-risk actions are done by the person in the app");
  ActionRun run = runActionResult(s, ctx, &p, t.Device, t.Action->action, t.Action->params, "ai");
  return run.status;
}

}  // namespace

void onceTick(Server& s, const base::Context& ctx) {
  const base::Time now = onceNow(s);
  std::vector<OnceTask> due;
  {
    std::lock_guard<std::mutex> lock(onceMu());
    std::vector<OnceTask> list = loadLocked(s);
    bool changed = false;
    // Condition requests fire on an edge. Each arms only after its condition is seen false, and
    // fires on a later tick when it holds while armed. A request whose condition is already true
    // waits for it to go false and back. Arming is saved. A time request with a zero At never
    // comes due.
    for (OnceTask& t : list) {
      if (t.Kind == "time") {
        if (!t.At.IsZero() && t.At <= now) due.push_back(t);
        continue;
      }
      if (t.Kind != "arrive" && t.Kind != "state") continue;
      bool on = holds(s, t);
      if (!t.Armed && !on) {
        t.Armed = true;
        changed = true;
      } else if (t.Armed && on) {
        due.push_back(t);
      }
    }
    if (changed) (void)onceSave(s, list);
  }
  for (const OnceTask& t : due) {
    // Removed first: a request runs at most once, whatever happens next.
    if (!onceRemove(s, t.ID)) continue;
    if (base::Status st = carryOut(s, ctx, t); !st.ok())
      s.log.Warn("one-off request refused", {{"id", t.ID}, {"by", t.By}, {"error", st.error().message()}});
    else
      s.log.Info("one-off request done", {{"id", t.ID}, {"by", t.By}});
  }
}

void startOnce(Server& s, const base::Context& ctx) {
  // The loop stops once ctx ends.
  s.startTask("one-off requests", [&s, ctx] {
    while (ctx.WaitFor(std::chrono::seconds(30))) base::RunRecovered(s.log, "one-off requests", [&] { onceTick(s, ctx); });
  });
}

}  // namespace tarvel::api
