// Home operations of the Plugin API: a plugin takes part in the life of the home through
// the hub's own channels. context.get reads the home context document, notify.push sends
// a phone notification through the hub's one notification path, and center.record writes
// what the plugin did by itself into the smart center's timeline, optionally with an undo.
#include <fmt/format.h>

#include <string>

#include "api/home_context.h"
#include "api/notify.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/lang.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kPluginTextMax = 200;
constexpr int kPushesAnHour = 20;
constexpr int kRecordsAnHour = 60;

base::Json okResult() {
  base::Json j = base::Json::Object();
  j.Set("ok", true);
  return j;
}

// The plugin's name for people: the manifest's Chinese name when Chinese comes first and
// there is one, else its English name, else the last dot-separated segment of its id.
std::string pluginLabel(const plugins::Session& session, bool zhFirst) {
  const auto& names = session.Manifest().Name.entries;
  auto entry = [&](const char* lang) {
    auto it = names.find(lang);
    return it == names.end() ? std::string() : it->second;
  };
  if (zhFirst && !entry("zh").empty()) return entry("zh");
  if (!entry("en").empty()) return entry("en");
  const std::string& id = session.ID();
  return id.substr(id.rfind('.') + 1);
}

// The text argument name: 1 to 200 characters without a NUL, after trimming.
base::Result<std::string> pluginText(const base::Json& args, std::string_view name) {
  std::string text = textArg(args, name);
  const std::size_t n = base::RuneCount(text);
  if (n == 0 || n > kPluginTextMax || text.find('\0') != std::string::npos)
    return opErr("bad_request", fmt::format("{}: 1–200 characters", name));
  return text;
}

bool pluginTake(Server& s, const plugins::Session& session, std::string_view kind, int limit) {
  return takeHourBucket(s, std::string(kind) + ":" + session.ID(), limit);
}

bool roomExists(Server& s, const std::string& roomID) {
  if (s.store == nullptr) return false;
  base::Result<std::vector<model::Room>> rooms = s.store->Rooms();
  if (!rooms.ok()) return false;
  for (const model::Room& r : *rooms)
    if (r.id == roomID) return true;
  return false;
}

base::Result<base::Json> contextGet(Server& s, const base::Json& args) {
  const std::string room = textArg(args, "room");
  const base::Time now = s.wallNow();
  if (!room.empty()) {
    if (!roomExists(s, room)) return opErr("not_found", "no such room");
    return homeContext(s, room, now);
  }
  base::Json out = base::Json::Object();
  out.Set("schema", kContextSchema);
  out.Set("home", homeContext(s, "", now));
  base::Json rooms = base::Json::Object();
  if (s.store != nullptr)
    if (base::Result<std::vector<model::Room>> list = s.store->Rooms(); list.ok())
      for (const model::Room& r : *list) rooms.Set(r.id, homeContext(s, r.id, now));
  out.Set("rooms", std::move(rooms));
  return out;
}

bool isTrue(const base::Json& args, std::string_view key) {
  const base::Json* v = args.Find(key);
  return v != nullptr && v->is_bool() && v->bool_value();
}

base::Result<base::Json> notifyPush(Server& s, const base::Context& ctx, const plugins::Session& session,
                                    const base::Json& args) {
  TRY(std::string text, pluginText(args, "text"));
  // Taken before sending: a failed send counts towards the hour's pushes too.
  if (!pluginTake(s, session, "push", kPushesAnHour))
    return opErr("rate_limited", fmt::format("at most {} pushes an hour", kPushesAnHour));
  NotifyMessage m;
  m.Cat = "plugin";
  if (!isTrue(args, "important")) m.Level = "info";
  m.HomeOnly = isTrue(args, "home");
  m.Members = {"*"};
  m.Text = "【" + pluginLabel(session, base::LangIndex(homeLang(s)) == base::kLangZh) + "】" + text;
  if (base::Status sent = notify(s, ctx, std::move(m)); !sent.ok())
    return opErr("backend_error", sent.error().message());
  return okResult();
}

base::Result<base::Json> centerRecord(Server& s, const plugins::Session& session, const base::Json& args) {
  TRY(std::string text, pluginText(args, "text"));
  std::string why = textArg(args, "why");
  if (base::RuneCount(why) > kPluginTextMax) return opErr("bad_request", "why: up to 200 characters");
  if (!pluginTake(s, session, "record", kRecordsAnHour))
    return opErr("rate_limited", fmt::format("at most {} timeline entries an hour", kRecordsAnHour));
  CenterNote note;
  note.Who = "plugin";
  note.Device = pluginLabel(session, base::LangIndex(homeLang(s)) == base::kLangZh);
  note.Text = std::move(text);
  note.WhyText = std::move(why);
  note.Link = "#/store";
  // The undo is offered only for an action of a known device that the plugin may
  // control and that has an inverse; anything else leaves the note without one.
  if (const base::Json* undo = args.Find("undo"); undo != nullptr && undo->is_object()) {
    const std::string device = textArg(*undo, "device"), action = textArg(*undo, "action");
    if (session.Can("device.control") && s.store != nullptr && s.store->Device(device).has_value() &&
        !inverseOf(action).empty())
      note.Undo = {{"kind", "device"}, {"device", device}, {"action", action}, {"plugin", session.ID()}};
  }
  centerNoteAdd(s, std::move(note));
  return okResult();
}

}  // namespace

void homeOps(Server& s, OpTable& t) {
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  using Args = const base::Json&;
  t["context.get"] = [&s](Ctx, Sess, Args args) { return contextGet(s, args); };
  t["notify.push"] = [&s](Ctx ctx, Sess session, Args args) { return notifyPush(s, ctx, session, args); };
  t["center.record"] = [&s](Ctx, Sess session, Args args) { return centerRecord(s, session, args); };
}

}  // namespace tarvel::api
