// The speakers and TVs of the home: the media players with what each plays, the
// text-to-speech engines, and a sentence spoken on a player.
#include <chrono>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr auto kSayLimit = std::chrono::seconds(30);
// Home Assistant's media player features.
constexpr std::int64_t kPlayMedia = 512;
constexpr std::int64_t kBrowseMedia = 131072;

std::string attrText(const ha::State& st, std::string_view key) {
  const base::Json* v = st.attributes.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// The text-to-speech engines Home Assistant offers, sorted by id.
std::vector<std::string> ttsEngines(Server& s) {
  std::vector<std::string> out;
  if (s.store == nullptr) return out;
  for (const ha::State& st : s.store->StatesWithPrefix({"tts."})) out.push_back(st.entity_id);
  std::sort(out.begin(), out.end());
  return out;
}

void mediaPlayers(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<ha::State> players;
  if (s.store != nullptr) players = s.store->StatesWithPrefix({"media_player."});
  std::sort(players.begin(), players.end(),
            [](const ha::State& a, const ha::State& b) { return a.entity_id < b.entity_id; });
  const std::vector<std::string> tts = ttsEngines(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("players");
    jw.BeginArray();
    for (const ha::State& st : players) {
      std::string name = attrText(st, "friendly_name");
      const base::Json* f = st.attributes.Find("supported_features");
      std::int64_t features = f != nullptr ? f->Int64().value_or(0) : 0;
      jw.BeginObject();
      jw.Field("id", st.entity_id);
      jw.Field("name", name.empty() ? st.entity_id : name);
      jw.Field("state", st.state);
      jw.Field("title", attrText(st, "media_title"));
      jw.Field("artist", attrText(st, "media_artist"));
      jw.Field("canBrowse", (features & kBrowseMedia) != 0);
      jw.Field("canPlayMedia", (features & kPlayMedia) != 0);
      jw.Field("source", attrText(st, "source"));
      jw.Key("sources");
      const base::Json* sources = st.attributes.Find("source_list");
      jw.Value(sources != nullptr && sources->is_array() ? *sources : base::Json::Array());
      if (std::string art = attrText(st, "entity_picture"); art.starts_with("/api/")) jw.Field("art", art);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Field("tts", tts);
    jw.EndObject();
  });
}

struct SayBody {
  std::string Player;
  std::string Message;
  std::string Engine;
};
void jsonFields(base::JsonRecord& r, SayBody& b) {
  r.Name("api.sayBody").Field("player", b.Player).Field("message", b.Message).Field("engine", b.Engine);
}

void mediaSay(Server& s, base::ResponseWriter& w, base::Request& req) {
  SayBody body;
  if (base::Status st = readBody(req, body); !st.ok()) return writeError(w, 400, "bad_request", st.error().message());
  const std::string player(base::TrimSpace(body.Player));
  const std::string message(base::TrimSpace(body.Message));
  if (!player.starts_with("media_player.") || message.empty() || base::RuneCount(message) > 500)
    return writeError(w, 400, "bad_request", "player and a sentence (up to 500 characters)");
  if (std::optional<AuthzError> e = authorizeEntities(s, principal(req), {player}, "play")) return writeAuthz(w, *e);
  std::string engine(base::TrimSpace(body.Engine));
  if (engine.empty())
    for (const std::string& id : ttsEngines(s))
      if (id.starts_with("tts.")) {
        engine = id;
        break;
      }
  if (engine.empty()) return writeError(w, 409, "no_tts", "no text-to-speech is set up in Home Assistant");
  base::Json data = base::Json::Object();
  data.Set("media_player_entity_id", player);
  data.Set("message", message);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSayLimit);
  base::Status st = s.callService(ctx, "tts", "speak", {engine}, data);
  cancel();
  if (!st.ok()) return backendErr(w, st.error());
  writeTrue(w, 200, "said");
}

}  // namespace

void routeMedia(Router& r, Server& s) {
  r.Handle("GET /api/v1/media/players", guardedRoute(s, auth::kScopeRead, mediaPlayers));
  r.Handle("POST /api/v1/media/say", guardedRoute(s, auth::kScopeControl, mediaSay));
}

}  // namespace tarvel::api
