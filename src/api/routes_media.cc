// The speakers and TVs of the home for the apps: the media players with what each plays
// and Home Assistant's text-to-speech engines, one level of a player's media library,
// starting an item, a sentence spoken on a player, and cover art passed through from a
// short list of Home Assistant's picture paths (ha_picture.h). Nothing is stored.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/guard.h"
#include "api/ha_picture.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Players come from the store's cached states, while everything else goes to Home Assistant: the
// engine list and library browsing through haCommand, play and speech through s.callService, and
// artwork through passHAPicture. Each outbound step has its own time limit in seconds below. Play
// and say first ask authorizeEntities whether the caller may play on the named player. Picture
// links sent to the apps are rewritten by artLink into this API's media/art route, and artPath
// lets them back in only under four Home Assistant picture prefixes.
constexpr auto kTTSListLimit = std::chrono::seconds(10);
constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr auto kArtLimit = std::chrono::seconds(20);
// Artwork responses are capped at 8 MiB.
constexpr std::size_t kArtCap = 8 << 20;
// A browse reply keeps at most 500 children; the rest are dropped.
constexpr std::size_t kMaxChildren = 500;
constexpr std::size_t kMaxSentence = 500;  // characters
// Home Assistant's media player features.
constexpr std::int64_t kPlayMedia = 512;
// Both features are single bits, tested with & against supported_features.
constexpr std::int64_t kBrowseMedia = 131072;
// A relative link with no leading slash, matching the GET /api/v1/media/art route.
constexpr std::string_view kArtLink = "media/art?path=";

// A string member, or "" when obj is not an object, lacks the key or holds another type.
std::string textOf(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// Only a boolean true counts; a missing key, a non-object or a string "true" give false.
bool trueOf(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v != nullptr && v->is_bool() && v->bool_value();
}

// "media/art?path=" and a Home Assistant picture path; "" for any other picture.
std::string artLink(const std::string& picture) {
  return picture.starts_with("/api/") ? std::string(kArtLink) + picture : "";
}

// The id must start with the player domain and its dot.
bool validPlayer(std::string_view id) { return id.size() > 12 && id.starts_with("media_player."); }

// Home Assistant's text-to-speech engines (the "providers" of tts/engine/list); [] when
// the command fails.
base::Json ttsProviders(Server& s, const base::Context& ctx, std::chrono::seconds limit) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "tts/engine/list");
  // limit is handed to haCommand as its time limit.
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), limit);
  const base::Json* providers = got.ok() && got->is_object() ? got->Find("providers") : nullptr;
  // Any failure, a non-object answer or a providers value that is not an array gives an empty
  // array, so callers never see an error from here.
  return providers != nullptr && providers->is_array() ? *providers : base::Json::Array();
}

void mediaPlayers(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::vector<ha::State> players;
  // Without a store the player list is empty, but the engines are still asked for.
  if (s.store != nullptr) players = s.store->StatesWithPrefix({"media_player."});
  const base::Json tts = ttsProviders(s, req.ctx, kTTSListLimit);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("players");
    jw.BeginArray();
    for (const ha::State& st : players) {
      const std::string name = textOf(st.attributes, "friendly_name");
      const base::Json* f = st.attributes.Find("supported_features");
      std::int64_t features = 0;
      if (f != nullptr && f->is_number()) {
        // The feature number is truncated and kept only when finite and under 9e15 in size, inside
        // the range a double holds exactly; otherwise features stay 0 and both capabilities read
        // false.
        const double v = std::trunc(f->Double().value_or(0));
        if (std::isfinite(v) && std::fabs(v) < 9e15) features = static_cast<std::int64_t>(v);
      }
      const base::Json* source = st.attributes.Find("source");
      const base::Json* sources = st.attributes.Find("source_list");
      jw.BeginObject();
      jw.Field("id", st.entity_id);
      // A player without a friendly name is shown by its entity id.
      jw.Field("name", name.empty() ? st.entity_id : name);
      jw.Field("state", st.state);
      jw.Field("title", textOf(st.attributes, "media_title"));
      jw.Field("artist", textOf(st.attributes, "media_artist"));
      jw.Field("canBrowse", (features & kBrowseMedia) != 0);
      jw.Field("canPlayMedia", (features & kPlayMedia) != 0);
      jw.Key("source");
      // The current source and the source list are passed through as Home Assistant sent them,
      // null when absent.
      jw.Value(source != nullptr ? *source : base::Json());
      jw.Key("sources");
      jw.Value(sources != nullptr ? *sources : base::Json());
      // Pictures outside Home Assistant's own paths are left out rather than linked.
      if (std::string art = artLink(textOf(st.attributes, "entity_picture")); !art.empty()) jw.Field("art", art);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Key("tts");
    jw.Value(tts);
    jw.EndObject();
  });
}

// One node of a player's media library.
struct MediaItem {
  std::string Title;
  std::string ID;
  std::string Type;
  std::string Class;  // left out when empty
  bool CanPlay = false;
  bool CanExpand = false;
  std::string Art;                  // left out when empty
  std::vector<MediaItem> Children;  // left out when empty
};
void jsonFields(base::JsonRecord& r, MediaItem& m) {
  r.Name("api.MediaItem")
      .Field("title", m.Title)
      .Field("id", m.ID)
      .Field("type", m.Type)
      .Field("class", m.Class, base::kJsonOmitEmpty)
      .Field("canPlay", m.CanPlay)
      .Field("canExpand", m.CanExpand)
      .Field("art", m.Art, base::kJsonOmitEmpty)
      .Field("children", m.Children, base::kJsonOmitEmpty);
}

// Maps one browse node without its children; its thumbnail becomes art only when it is a Home
// Assistant picture path.
MediaItem mediaItem(const base::Json& node) {
  MediaItem m;
  m.Title = textOf(node, "title");
  m.ID = textOf(node, "media_content_id");
  m.Type = textOf(node, "media_content_type");
  m.Class = textOf(node, "media_class");
  m.CanPlay = trueOf(node, "can_play");
  m.CanExpand = trueOf(node, "can_expand");
  m.Art = artLink(textOf(node, "thumbnail"));
  return m;
}

void mediaBrowse(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string player = req.Query("player");
  // The player is checked here for its shape only.
  if (!validPlayer(player)) return writeError(w, 400, "bad_player", "which player?");
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "media_player/browse_media");
  cmd.Set("entity_id", player);
  // Without an id the player's top level is browsed; with one, the type query is sent too, even
  // when it is empty.
  if (std::string id = req.Query("id"); !id.empty()) {
    cmd.Set("media_content_id", id);
    cmd.Set("media_content_type", req.Query("type"));
  }
  base::Result<base::Json> got = haCommand(s, req.ctx, std::move(cmd), kCommandLimit);
  if (!got.ok()) return backendErr(w, got.error());
  MediaItem root = mediaItem(*got);
  if (const base::Json* children = got->is_object() ? got->Find("children") : nullptr;
      children != nullptr && children->is_array()) {
    for (const base::Json& c : children->items()) {
      // The limit is tested before each push, so exactly kMaxChildren children are kept when there
      // are more.
      if (root.Children.size() == kMaxChildren) break;
      root.Children.push_back(mediaItem(c));
    }
  }
  writeJSON(w, 200, root);
}

struct PlayBody {
  std::string Player;
  std::string ID;
  std::string Type;
};
void jsonFields(base::JsonRecord& r, PlayBody& b) {
  r.Name("api.playBody").Field("player", b.Player).Field("id", b.ID).Field("type", b.Type);
}

void mediaPlay(Server& s, base::ResponseWriter& w, base::Request& req) {
  PlayBody body;
  // A body that does not decode, a malformed player and an empty item id all get the same 400.
  if (!readBody(req, body).ok() || !validPlayer(body.Player) || body.ID.empty())
    return writeError(w, 400, "bad_request", "player and item");
  if (std::optional<AuthzError> e = authorizeEntities(s, principal(req), {body.Player}, "play")) return writeAuthz(w, *e);
  base::Json data = base::Json::Object();
  data.Set("media_content_id", body.ID);
  data.Set("media_content_type", body.Type);
  // The service call has its own 30 s limit derived from the request's context, and cancel runs on
  // each path after it.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCommandLimit);
  base::Status st = s.callService(ctx, "media_player", "play_media", {body.Player}, data);
  cancel();
  if (!st.ok()) return backendErr(w, st.error());
  writeTrue(w, 200, "playing");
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
  const bool read = readBody(req, body).ok();
  const std::string message(base::TrimSpace(body.Message));
  // The trimmed message must not be empty, while the length test counts the runes of the message
  // as sent, before trimming.
  if (!read || !validPlayer(body.Player) || message.empty() || base::RuneCount(body.Message) > kMaxSentence)
    return writeError(w, 400, "bad_request", "player and a sentence (up to 500 characters)");
  if (std::optional<AuthzError> e = authorizeEntities(s, principal(req), {body.Player}, "play")) return writeAuthz(w, *e);
  // One context covers both the engine lookup and the speak call, so together they share the 30 s
  // of kCommandLimit.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCommandLimit);
  std::string engine = body.Engine;
  if (engine.empty()) {
    // With no engine named, the first engine whose engine_id starts with "tts." is used.
    const base::Json providers = ttsProviders(s, ctx, kCommandLimit);
    for (const base::Json& p : providers.items())
      if (std::string id = textOf(p, "engine_id"); id.starts_with("tts.")) {
        engine = id;
        break;
      }
  }
  // A named engine that is not a tts. entity is refused like a missing one, with 409.
  if (!engine.starts_with("tts.")) {
    cancel();
    return writeError(w, 409, "no_tts", "no text-to-speech is set up in Home Assistant");
  }
  base::Json data = base::Json::Object();
  data.Set("media_player_entity_id", body.Player);
  data.Set("message", message);
  // The speak service targets the engine entity and names the player in its data.
  base::Status st = s.callService(ctx, "tts", "speak", {engine}, data);
  cancel();
  if (!st.ok()) return backendErr(w, st.error());
  writeTrue(w, 200, "said");
}

// The Home Assistant path of an artwork request, cleaned, or "" when it is not one of
// the picture paths. Home Assistant's player pictures carry a query (its own `token` and
// `cache`), which is kept as it came; in the path itself escapes, fragments and
// backslashes are refused outright, and dot segments are judged after cleaning, so no
// spelling of a path reaches another part of Home Assistant with its token.
std::string artPath(std::string_view full) {
  // Splits at the first '?': "/api/brands/x.png?cache=1" gives the path "/api/brands/x.png" and
  // the query "?cache=1".
  const std::size_t q = full.find('?');
  const std::string_view path = full.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : full.substr(q);
  // "/api/image_proxy/../config" is refused here, before any cleaning.
  if (path.find_first_of("%#\\") != std::string_view::npos || path.find("..") != std::string_view::npos) return "";
  if (query.find_first_of("#\\") != std::string_view::npos) return "";
  const std::string clean = CleanPath(path);
  if (clean.find("..") != std::string::npos) return "";
  // Each prefix ends in a slash, so a bare "/api/brands" or "/api/brandsX/y" matches none of them.
  for (std::string_view prefix : {"/api/media_player_proxy/", "/api/image_proxy/", "/api/brands/", "/api/image/serve/"})
    if (clean.starts_with(prefix)) return clean + std::string(query);
  return "";
}

void mediaArt(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string path = artPath(req.Query("path"));
  // An empty result from artPath stands for any path that is not artwork.
  if (path.empty()) return writeError(w, 400, "bad_path", "not artwork");
  PicturePass p;
  p.path = path;
  p.limit = kArtLimit;
  p.noToken = "no token";
  // accepts admits only content types beginning with image/.
  p.accepts = [](std::string_view type) { return type.starts_with("image/"); };
  // The upstream response is not looked at; every refusal becomes the same 404.
  p.refuse = [](base::ResponseWriter& out, const base::HttpResponse&) {
    writeError(out, 404, "no_art", "no artwork");
  };
  // The artwork may be cached privately for an hour.
  p.headers = {{"Cache-Control", "private, max-age=3600"}};
  p.cap = kArtCap;
  passHAPicture(s, w, req, p);
}

}  // namespace

void routeMedia(Router& r, Server& s) {
  // Reading players and artwork needs read scope; browsing, playing and speaking need control.
  r.Handle("GET /api/v1/media/players", guardedRoute(s, auth::kScopeRead, mediaPlayers));
  r.Handle("GET /api/v1/media/browse", guardedRoute(s, auth::kScopeControl, mediaBrowse));
  r.Handle("POST /api/v1/media/play", guardedRoute(s, auth::kScopeControl, mediaPlay));
  r.Handle("POST /api/v1/media/say", guardedRoute(s, auth::kScopeControl, mediaSay));
  r.Handle("GET /api/v1/media/art", guardedRoute(s, auth::kScopeRead, mediaArt));
}

}  // namespace tarvel::api
