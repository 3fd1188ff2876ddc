// The family map: the owner's map settings and provider keys (map.json and one
// map_<id>_key file per provider, mode 0600, never sent back), the raster tile proxy of
// the provider table with its Google Map Tiles sessions, the OpenStreetMap tile route,
// and the points of persons, trackers and zones with street addresses.
//
// Every outgoing map request goes through the map client. The owner's own tile source is
// fetched through a client that refuses this machine, link-local (cloud metadata),
// unspecified and multicast addresses at every dial and redirect hop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ai/text.h"
#include "api/guard.h"
#include "api/map.h"
#include "api/names.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/principal.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "devapi/addr.h"
#include "ha/client.h"
#include "ha/records.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Largest raster tile body read from a provider (4 MiB); DoLimited caps the read at this size.
constexpr std::size_t kTileMax = 4u << 20;
// Largest OpenStreetMap tile body read (2 MiB).
constexpr std::size_t kOSMMax = 2u << 20;
// Sent with every proxied tile: browsers may keep it for one day (86400 s) but shared caches may
// not.
constexpr char kCacheControl[] = "private, max-age=86400";
// Named in the User-Agent that mapPageAgent builds for OpenStreetMap requests.
constexpr char kProductPage[] = "https://tarvel.example/plugins";

}  // namespace

// Returns "" when the server has no setup directory; callers treat an empty path as "nothing
// saved" and skip reads and writes.
std::string mapFile(const Server& s, std::string_view name) {
  if (s.setupDir.empty()) return "";
  return base::JoinPath(s.setupDir, name);
}

namespace {

// One file per provider id, e.g. id "google" gives map_google_key in the setup directory.
std::string keyFile(const Server& s, std::string_view id) { return mapFile(s, "map_" + std::string(id) + "_key"); }

// A provider is known if the provider table has a row for it; "openfreemap" is accepted even
// without a row.
bool knownProvider(std::string_view id) { return maps::provRow(id).has_value() || id == "openfreemap"; }

// Reads every provider's key file on each call; the map tells only whether a non-empty key exists
// and never carries the key itself.
std::map<std::string, bool> keysHeld(const Server& s) {
  std::map<std::string, bool> keys;
  for (const std::string& id : maps::provIDs()) keys[id] = !mapKey(s, id).empty();
  return keys;
}

}  // namespace

// Only string, bool and number members of the right type are copied, and anything else is ignored;
// a maxZoom number that is not an integer becomes -1, which mapSettingsPut then rejects as out of
// range.
std::optional<maps::Custom> mapCustom(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  maps::Custom c;
  if (const base::Json* v = j.Find("url"); v && v->is_string()) c.url = v->string_value();
  if (const base::Json* v = j.Find("darkUrl"); v && v->is_string()) c.darkUrl = v->string_value();
  if (const base::Json* v = j.Find("gcj"); v && v->is_bool()) c.gcj = v->bool_value();
  if (const base::Json* v = j.Find("attribution"); v && v->is_string()) c.attribution = v->string_value();
  if (const base::Json* v = j.Find("maxZoom"); v && v->is_number()) c.maxZoom = v->Int64().value_or(-1);
  return c;
}

// Any missing, unreadable (over 1 MiB) or unparsable map.json yields the default settings; the
// final check turns any saved provider that is neither "auto" nor known into "auto".
MapSettings mapSettings(const Server& s) {
  MapSettings out;
  const std::string path = mapFile(s, "map.json");
  if (path.empty()) return out;
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text.ok()) return out;
  base::Result<base::Json> j = base::ParseJson(*text);
  if (j.ok() && j->is_object()) {
    if (const base::Json* v = j->Find("provider"); v && v->is_string()) out.provider = v->string_value();
    if (const base::Json* v = j->Find("custom")) out.custom = mapCustom(*v);
    if (const base::Json* v = j->Find("addresses"); v && v->is_bool()) out.addresses = v->bool_value();
  }
  if (out.provider != "auto" && !knownProvider(out.provider)) out.provider = "auto";
  return out;
}

// The key file is read up to 4096 bytes with surrounding whitespace trimmed; any read failure
// gives "", which every caller takes to mean no key.
std::string mapKey(const Server& s, std::string_view id) {
  const std::string path = keyFile(s, id);
  if (path.empty()) return "";
  base::Result<std::string> text = base::ReadFileLimited(path, 4096);
  return text.ok() ? std::string(base::TrimSpace(*text)) : "";
}

// Uses the latitude and longitude attributes of zone.home; found stays false when there is no
// store, no such state or either value is not a number.
MapHome homeLocation(const Server& s) {
  MapHome h;
  if (s.store == nullptr) return h;
  std::optional<ha::State> st = s.store->StateOf("zone.home");
  if (!st) return h;
  const base::Json* lat = st->attributes.Find("latitude");
  const base::Json* lon = st->attributes.Find("longitude");
  if (!lat || !lon || !lat->is_number() || !lon->is_number()) return h;
  return MapHome{true, lat->Double().value_or(0), lon->Double().value_or(0)};
}

// Feeds the saved choice, held keys and home position to maps::mapChoice; Home Assistant's country
// is asked for only when the provider is "auto" and the caller wants the country or the home is
// unknown, with a five-second limit, and a failed ask just leaves the country empty.
maps::Choice mapProvider(Server& s, const base::Context& ctx, bool askCountry) {
  MapSettings st = mapSettings(s);
  maps::ChoiceInput in;
  in.saved = st.provider;
  in.customURL = st.custom && !st.custom->url.empty();
  in.keys = keysHeld(s);
  MapHome h = homeLocation(s);
  in.homeKnown = h.found;
  in.lat = h.lat;
  in.lon = h.lon;
  if (st.provider == "auto" && (askCountry || !h.found) && s.ha != nullptr) {
    auto [cctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "get_config");
    base::Result<base::Json> conf = s.ha->Command(cctx, std::move(cmd));
    cancel();
    if (conf.ok())
      if (const base::Json* c = conf->Find("country"); c && c->is_string()) in.country = c->string_value();
  }
  return maps::mapChoice(in);
}

namespace {

// JSON shape of one provider as the page reads it; mapPoints uses the same shape for the chosen
// map.
void writeProv(base::JsonWriter& jw, const maps::Prov& p) {
  jw.BeginObject();
  jw.Field("id", p.id);
  jw.Field("layers", p.layers);
  jw.Field("gcj", p.gcj);
  jw.Field("dark", p.dark);
  jw.Field("maxzoom", p.maxzoom);
  jw.Field("attribution", p.attribution);
  jw.Field("key", p.key);
  jw.Field("addresses", p.addresses);
  jw.EndObject();
}

// Writes the custom source as map.json stores it: url always, and the other fields only when set,
// so a maxZoom of 0 is left out.
void writeCustom(base::JsonWriter& jw, const maps::Custom& c) {
  jw.BeginObject();
  jw.Field("url", c.url);
  if (!c.darkUrl.empty()) jw.Field("darkUrl", c.darkUrl);
  if (c.gcj) jw.Field("gcj", true);
  if (!c.attribution.empty()) jw.Field("attribution", c.attribution);
  if (c.maxZoom != 0) jw.Field("maxZoom", c.maxZoom);
  jw.EndObject();
}

// Reply of both GET and PUT settings; the offline job is copied under jobMu so the JSON is written
// without holding the lock.
void settingsReply(Server& s, base::ResponseWriter& w, const base::Context& ctx) {
  MapSettings st = mapSettings(s);
  maps::Choice choice = mapProvider(s, ctx, true);
  std::map<std::string, bool> keys = keysHeld(s);
  MapHome h = homeLocation(s);
  const std::string path = mapFile(s, "map.json");
  std::optional<base::Time> savedAt;
  if (!path.empty())
    if (base::Result<base::FileInfo> fi = base::Stat(path); fi.ok()) savedAt = base::Time::FromSys(fi->mtime);
  MapJob job;
  {
    MapState& m = mapState(s);
    std::lock_guard<std::mutex> lk(m.jobMu);
    job = m.job;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("provider", st.provider);
    jw.Field("addresses", st.addresses);
    jw.Field("effective", choice.provider);
    jw.Field("reason", choice.reason);
    jw.Field("country", choice.country);
    jw.Key("savedAt");
    if (savedAt)
      jw.String(base::FormatRFC3339Nano(*savedAt));
    else
      jw.Null();
    jw.Key("keys");
    jw.BeginObject();
    for (const auto& kv : keys) jw.Field(kv.first, kv.second);
    jw.EndObject();
    jw.Key("providers");
    jw.BeginArray();
    for (const std::string& id : maps::provIDs()) writeProv(jw, *maps::describe(id, st.custom));
    jw.EndArray();
    jw.Key("custom");
    jw.BeginObject();
    // Only the host of the custom template is sent, not the full URL; an unset or empty custom URL
    // gives an empty object.
    if (st.custom && !st.custom->url.empty()) {
      jw.Field("host", maps::templateHost(st.custom->url));
      jw.Field("gcj", st.custom->gcj);
      jw.Field("dark", !st.custom->darkUrl.empty());
      jw.Field("attribution", st.custom->attribution);
    }
    jw.EndObject();
    jw.Field("amapKey", keys["amap"]);
    jw.Field("googleKey", keys["google"]);
    jw.Field("offline", offlineInfo(s));
    jw.Key("job");
    writeMapJob(jw, job);
    jw.Key("home");
    jw.BeginObject();
    jw.Field("lat", h.lat);
    jw.Field("lon", h.lon);
    jw.EndObject();
    // False when there is no setup directory, in which case PUT answers 409.
    jw.Field("available", !s.setupDir.empty());
    jw.EndObject();
  });
}

void mapSettingsGet(Server& s, base::ResponseWriter& w, base::Request& req) { settingsReply(s, w, req.ctx); }

// Refuses keys longer than 200 bytes or holding a space, CR, LF, tab, '/', '?', '&' or '#'.
bool badKey(std::string_view k) {
  return k.size() > 200 || k.find_first_of(" \r\n\t/?&#") != std::string_view::npos;
}

// Merges the body over the saved settings: fields that are absent keep their saved value, and the
// body is capped at 64 KiB.
void mapSettingsPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (s.setupDir.empty()) {
    writeError(w, 409, "unsupported", "map settings are made on the server");
    return;
  }
  base::Result<std::string> bytes = readJSONBytes(req, 64 << 10);
  base::Result<base::Json> body = bytes.ok() ? base::ParseJson(*bytes) : base::Result<base::Json>(bytes.error());
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", body.ok() ? "the body must be a JSON object" : body.error().message());
    return;
  }
  const base::Json& b = *body;
  MapSettings saved = mapSettings(s);
  std::string provider = saved.provider;
  // A null provider keeps the saved one; a non-string value is treated as an empty name and must
  // pass the same known-provider check.
  if (const base::Json* v = b.Find("provider"); v && !v->is_null()) {
    provider = v->is_string() ? v->string_value() : "";
    if (provider != "auto" && !knownProvider(provider)) {
      writeError(w, 400, "bad_provider", "unknown map");
      return;
    }
  }
  // Key changes: nullopt leaves the key as it is.
  std::map<std::string, std::optional<std::string>> changes;
  auto keyValue = [](const base::Json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->string_value();
    return std::nullopt;
  };
  // A key given as a non-string is recorded as nullopt and, like an empty or all-space string
  // further down, leaves the saved key untouched; removal goes only through clearKey.
  if (const base::Json* v = b.Find("amapKey")) changes["amap"] = keyValue(v);
  if (const base::Json* v = b.Find("googleKey")) changes["google"] = keyValue(v);
  if (const base::Json* keys = b.Find("keys"); keys && keys->is_object())
    for (const base::JsonMember& m : keys->members()) {
      // Key ids must have a row in the provider table, and "custom" is refused even if it has one,
      // so custom never gets a key file.
      if (!maps::provRow(m.key) || m.key == "custom") {
        writeError(w, 400, "bad_provider", "unknown map " + m.key);
        return;
      }
      changes[m.key] = keyValue(&m.value);
    }
  std::optional<maps::Custom> custom = saved.custom;
  if (const base::Json* v = b.Find("custom"); v && v->is_object()) {
    // checkTileURL returns the URL as it will be stored; an empty main URL is turned into an error
    // that reuses the message checkTileURL gives for the input "x", while an empty dark URL is
    // allowed.
    maps::Custom c = *mapCustom(*v);
    base::Result<std::string> url = maps::checkTileURL(c.url);
    if (url.ok() && url->empty()) url = base::Error::Code("bad_url", maps::checkTileURL("x").error().message());
    base::Result<std::string> dark = maps::checkTileURL(c.darkUrl);
    if (!url.ok() || !dark.ok()) {
      writeError(w, 400, "bad_url", (!url.ok() ? url : dark).error().message());
      return;
    }
    // attribution length counts bytes, not characters.
    if (c.attribution.size() > 120 || c.maxZoom < 0 || c.maxZoom > 22) {
      writeError(w, 400, "bad_request", "attribution at most 120 characters, zoom 0–22");
      return;
    }
    c.url = *url;
    c.darkUrl = *dark;
    custom = c;
  }
  // Each key file is written before map.json, and the first bad key or write failure ends the
  // request, so keys handled earlier in the map stay written.
  for (const auto& [id, value] : changes) {
    if (!value) continue;
    std::string k(base::TrimSpace(*value));
    if (k.empty()) continue;
    if (badKey(k)) {
      writeError(w, 400, "bad_key", "that does not look like a key");
      return;
    }
    if (base::Status st = base::WriteFileDurable(keyFile(s, id), k + "\n"); !st.ok()) {
      writeError(w, 500, "internal", st.error().message());
      return;
    }
  }
  // clearKey removes the file of one provider that has a table row; other values are ignored and a
  // failed removal is not reported.
  if (const base::Json* v = b.Find("clearKey"); v && v->is_string() && maps::provRow(v->string_value()))
    (void)base::RemoveAll(keyFile(s, v->string_value()));
  bool addresses = saved.addresses;
  if (const base::Json* v = b.Find("addresses"); v && v->is_bool()) addresses = v->bool_value();

  base::JsonWriter jw;
  {
    jw.BeginObject();
    jw.Field("provider", provider);
    if (custom) {
      jw.Key("custom");
      writeCustom(jw, *custom);
    }
    // addresses is stored only when true, so a file without it reads back as false.
    if (addresses) jw.Field("addresses", true);
    jw.EndObject();
  }
  const std::string doc = jw.text();
  if (base::Status st = base::WriteFileDurable(mapFile(s, "map.json"), doc + "\n"); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  {
    // Cached Google sessions are dropped after every save so the next tile creates a session with
    // the current key.
    MapState& m = mapState(s);
    std::lock_guard<std::mutex> lk(m.sessionsMu);
    m.sessions.clear();
  }
  s.log.Info("map settings saved", {{"provider", provider}, {"by", callerName(req)}});
  settingsReply(s, w, req.ctx);
}

// ---- raster tiles ----

bool tileXYZ(const base::Request& req, int maxZ, int& z, std::int64_t& x, std::int64_t& y) {
  // Accepts 1 to 9 ASCII digits only, so no sign, space or overflow reaches stoll.
  auto num = [](const std::string& t, std::int64_t& out) {
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    out = std::stoll(t);
    return true;
  };
  std::int64_t zz = 0;
  if (!num(req.PathValue("z"), zz) || !num(req.PathValue("x"), x) || !num(req.PathValue("y"), y)) return false;
  // z is bounded before the shift, and x and y must each be below 2^z: at z = 3, n = 8, so x = 7
  // passes and x = 8 fails.
  if (zz > maxZ) return false;
  z = static_cast<int>(zz);
  const std::int64_t n = std::int64_t{1} << z;
  return x < n && y < n;
}

// Writes status 200 with the given content type and the one-day private cache header; a failed
// body write is ignored.
void writeImage(base::ResponseWriter& w, const std::string& bytes, std::string_view type) {
  w.header().Set("Content-Type", type);
  w.header().Set("Cache-Control", kCacheControl);
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

}  // namespace

std::string mapUserAgent(const Server& s) { return "Tarvel/" + s.cfg.Version; }
std::string mapPageAgent(const Server& s) { return mapUserAgent(s) + " (+" + kProductPage + ")"; }

namespace {

bool isAdmin(const base::Request& req) {
  const auth::Principal* p = principal(req);
  return p == nullptr || p->Scope >= auth::kScopeAdmin;
}

// Serves a cached tile when present; otherwise it fetches through the guarded client for the
// owner's custom source and the plain client for everything else, and caches only a 200 response
// whose body sniffs as an image.
void proxyImage(Server& s, base::ResponseWriter& w, base::Request& req, const std::string& key,
                const std::string& address, bool custom) {
  MapState& m = mapState(s);
  if (auto hit = m.rasterTiles.get(key)) {
    writeImage(w, *hit, maps::sniff(*hit));
    return;
  }
  base::HttpRequest get;
  get.url = address;
  get.headers.Set("User-Agent", mapUserAgent(s));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(15));
  base::Result<base::HttpResponse> resp = base::DoLimited(custom ? *m.customClient : *m.client, ctx, get, kTileMax);
  cancel();
  if (!resp.ok()) {
    writeError(w, 502, "map_unavailable", "the map server cannot be reached from this server");
    return;
  }
  const std::string type = maps::sniff(resp->body);
  const bool image = type.rfind("image/", 0) == 0;
  if (resp->status == 200 && image) {
    auto bytes = std::make_shared<const std::string>(std::move(resp->body));
    m.rasterTiles.put(key, bytes);
    writeImage(w, *bytes, type);
    return;
  }
  std::string msg = "the map server answered " + resp->status_text;
  // Up to 200 characters of a non-image error body are added to the message, but for a custom
  // source only when isAdmin passes.
  if (!resp->body.empty() && !image && (!custom || isAdmin(req))) msg += ": " + ai::cutText(resp->body, 200);
  writeError(w, 502, "map_unavailable", msg);
}

// Built once on first use by the static initializer; each row yields one rule with an optional
// featureType, an elementType and a single color styler, and rows without a feature apply to all
// features.
const base::Json& googleNightStyle() {
  static const base::Json rules = [] {
    struct R {
      const char *feature, *element, *color;
    };
    static constexpr R kRules[] = {
        {nullptr, "geometry", "#242f3e"},
        {nullptr, "labels.text.stroke", "#242f3e"},
        {nullptr, "labels.text.fill", "#8a8f98"},
        {"administrative.locality", "labels.text.fill", "#c9a97a"},
        {"poi", "labels.text.fill", "#b3957a"},
        {"poi.park", "geometry", "#263c3f"},
        {"poi.park", "labels.text.fill", "#6b9a76"},
        {"road", "geometry", "#38414e"},
        {"road", "geometry.stroke", "#212a37"},
        {"road", "labels.text.fill", "#9ca5b3"},
        {"road.highway", "geometry", "#746855"},
        {"road.highway", "geometry.stroke", "#1f2835"},
        {"road.highway", "labels.text.fill", "#f3d19c"},
        {"transit", "geometry", "#2f3948"},
        {"water", "geometry", "#17263c"},
        {"water", "labels.text.fill", "#515c6d"},
    };
    base::Json list = base::Json::Array();
    for (const R& r : kRules) {
      base::Json o = base::Json::Object();
      if (r.feature) o.Set("featureType", r.feature);
      o.Set("elementType", r.element);
      base::Json color = base::Json::Object();
      color.Set("color", r.color);
      base::Json stylers = base::Json::Array();
      stylers.Push(std::move(color));
      o.Set("stylers", std::move(stylers));
      list.Push(std::move(o));
    }
    return list;
  }();
  return rules;
}

}  // namespace

// Sessions are cached per style|lang slot, e.g. "dark|en-US"; with keep set, a cached token is
// reused only while its expiry is more than an hour ahead.
base::Result<std::string> googleSession(Server& s, const base::Context& ctx, const std::string& key,
                                        const std::string& style, const std::string& lang, bool keep) {
  MapState& m = mapState(s);
  const std::string slot = style + "|" + lang;
  const base::Time now = s.wallNow();
  if (keep) {
    std::lock_guard<std::mutex> lk(m.sessionsMu);
    auto it = m.sessions.find(slot);
    if (it != m.sessions.end() && it->second.expiry.sec > now.sec + 3600) return it->second.token;
  }
  base::Json body = base::Json::Object();
  body.Set("mapType", "roadmap");
  body.Set("language", lang);
  body.Set("region", "US");
  body.Set("scale", "scaleFactor2x");
  body.Set("highDpi", true);
  if (style == "dark") body.Set("styles", googleNightStyle());
  base::HttpRequest post;
  post.method = "POST";
  post.url = maps::serviceHost(m.hosts, "google") + "/v1/createSession?key=" + base::QueryEscape(key);
  post.headers.Set("Content-Type", "application/json");
  base::JsonWriter bw;
  bw.Value(body);
  post.body = bw.text();
  TRY(base::HttpResponse resp, base::DoLimited(*m.client, ctx, post, 1 << 20));
  std::string token, expiry, message;
  if (base::Result<base::Json> j = base::ParseJson(resp.body); j.ok() && j->is_object()) {
    if (const base::Json* v = j->Find("session"); v && v->is_string()) token = v->string_value();
    if (const base::Json* v = j->Find("expiry"); v && v->is_string()) expiry = v->string_value();
    if (const base::Json* e = j->Find("error"); e && e->is_object())
      if (const base::Json* v = e->Find("message"); v && v->is_string()) message = v->string_value();
  }
  if (resp.status == 200 && !token.empty()) {
    base::Time until = base::Time::Unix(now.sec + 24 * 3600);
    // expiry is used as Unix seconds only when it is all digits and under 19 characters, which
    // keeps stoll in range; otherwise the session is taken to last 24 hours.
    if (!expiry.empty() && expiry.size() < 19 && expiry.find_first_not_of("0123456789") == std::string::npos)
      until = base::Time::Unix(std::stoll(expiry));
    // With keep false the new token is returned without being stored, and any cached session is
    // left alone.
    if (!keep) return token;
    std::lock_guard<std::mutex> lk(m.sessionsMu);
    m.sessions[slot] = MapState::Session{token, until};
    return token;
  }
  return base::Error("Google Maps: " + resp.status_text + " " + message);
}

namespace {

// Checks the provider row, coordinates (z at most 20 and at most one above the provider's maxzoom)
// and layer before any key or network use.
void mapRasterTile(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("provider");
  std::optional<maps::Prov> row = maps::provRow(id);
  int z = 0;
  std::int64_t x = 0, y = 0;
  if (!row || !tileXYZ(req, 20, z, x, y) || z > row->maxzoom + 1) {
    writeError(w, 400, "bad_tile", "bad tile");
    return;
  }
  const std::string layer = req.PathValue("layer");
  if (std::find(row->layers.begin(), row->layers.end(), layer) == row->layers.end()) {
    writeError(w, 400, "bad_tile", "no such layer");
    return;
  }
  const std::string style = req.Query("style") == "dark" ? "dark" : "light";
  std::string lang = req.Query("lang");
  // Any language other than the four listed falls back to zh-CN.
  if (lang != "en" && lang != "en-US" && lang != "ja-JP" && lang != "ko-KR") lang = "zh-CN";
  const std::string key = mapKey(s, id);
  // Only providers whose key field is "required" are refused without a key; the others go ahead
  // with an empty key.
  if (row->key == "required" && key.empty()) {
    writeError(w, 409, "no_key", "add a key for this map on the map page");
    return;
  }
  MapState& m = mapState(s);
  MapSettings st = mapSettings(s);
  std::string address;
  if (id == "google") {
    base::Result<std::string> token = googleSession(s, req.ctx, key, style, lang);
    if (!token.ok()) {
      writeError(w, 502, "map_unavailable", token.error().message());
      return;
    }
    char path[96];
    std::snprintf(path, sizeof path, "/v1/2dtiles/%d/%lld/%lld?session=", z, static_cast<long long>(x),
                  static_cast<long long>(y));
    address = maps::serviceHost(m.hosts, "google") + path + base::QueryEscape(*token) + "&key=" +
              base::QueryEscape(key);
  } else {
    maps::TileAsk ask{.key = key, .layer = layer, .style = style, .lang = lang, .z = z, .x = x, .y = y};
    address = maps::tileURL(m.hosts, id, ask, st.custom);
  }
  if (address.empty()) {
    writeError(w, 409, "no_map", "the custom map has no address yet");
    return;
  }
  // Custom tiles are cached by their full address; the others by id, layer, style, lang and z/x/y,
  // with the style fixed to "light" for providers without a dark variant so both styles share one
  // cached tile.
  std::string cacheKey = id == "custom" ? "custom|" + address
                                        : id + "/" + layer + "/" + (row->dark ? style : "light") + "/" + lang + "/" +
                                              std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
  proxyImage(s, w, req, cacheKey, address, id == "custom");
}

// ---- OpenStreetMap tiles ----

void mapTile(Server& s, base::ResponseWriter& w, base::Request& req) {
  // OpenStreetMap tiles allow zoom up to 19 and are cached by "z/x/y".
  int z = 0;
  std::int64_t x = 0, y = 0;
  if (!tileXYZ(req, 19, z, x, y)) {
    writeError(w, 400, "bad_tile", "bad tile");
    return;
  }
  const std::string key = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
  MapState& m = mapState(s);
  // Every tile from this route, cached or fresh, is sent as image/png.
  auto writeTile = [&w](const std::string& bytes) { writeImage(w, bytes, "image/png"); };
  if (auto hit = m.osmTiles.get(key)) {
    writeTile(*hit);
    return;
  }
  base::HttpRequest get;
  get.url = maps::serviceHost(m.hosts, "osm") + "/" + key + ".png";
  get.headers.Set("User-Agent", mapPageAgent(s));
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(12));
  base::Result<base::HttpResponse> resp = base::DoLimited(*m.client, ctx, get, kOSMMax);
  cancel();
  if (!resp.ok()) {
    writeError(w, 502, "map_unavailable", "the map server cannot be reached from this server");
    return;
  }
  const std::string& b = resp->body;
  // A body is accepted if it passes either signature test; one of 8 bytes or fewer never counts as
  // PNG, and anything else, like any non-200 status, gives 502 without being cached.
  const bool png = b.size() > 8 && b.substr(1, 3) == "PNG";
  const bool jpeg = b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8;
  if (resp->status != 200 || !(png || jpeg)) {
    writeError(w, 502, "map_unavailable", "the map server answered " + resp->status_text);
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(resp->body));
  m.osmTiles.put(key, bytes);
  writeTile(*bytes);
}

// ---- map points ----

}  // namespace

// Returns "" for any provider not handled here; amap and tencent get GCJ-converted coordinates
// (amap with longitude first), while google and tianditu get the coordinates unchanged, all with
// six decimals.
std::string geocodeURL(const maps::Hosts& hosts, const std::string& provider, const std::string& key,
                       const std::string& lang, double lat, double lon) {
  char buf[160];
  const std::string k = base::QueryEscape(key);
  if (provider == "amap") {
    auto [glat, glon] = maps::wgsToGCJ(lat, lon);
    std::snprintf(buf, sizeof buf, "&location=%.6f,%.6f", glon, glat);
    return maps::serviceHost(hosts, "amapGeocode") + "/v3/geocode/regeo?key=" + k + buf;
  }
  if (provider == "google") {
    std::snprintf(buf, sizeof buf, "/maps/api/geocode/json?latlng=%.6f,%.6f&language=", lat, lon);
    return maps::serviceHost(hosts, "googleGeocode") + buf + base::QueryEscape(lang) + "&key=" + k;
  }
  if (provider == "tencent") {
    auto [glat, glon] = maps::wgsToGCJ(lat, lon);
    std::snprintf(buf, sizeof buf, "/ws/geocoder/v1/?location=%.6f,%.6f&key=", glat, glon);
    return maps::serviceHost(hosts, "tencentGeocode") + buf + k;
  }
  if (provider == "tianditu") {
    std::snprintf(buf, sizeof buf, "{\"lon\":%.6f,\"lat\":%.6f,\"ver\":1}", lon, lat);
    return maps::serviceHost(hosts, "tiandituGeocode") + "/geocoder?postStr=" + base::QueryEscape(buf) +
           "&type=geocode&tk=" + k;
  }
  return "";
}

// Returns "" when the provider has no address lookup or no saved key; results are cached per
// provider, language and position rounded to four decimals, so 31.23456 and 31.23459 share the
// entry 31.2346.
std::string address(Server& s, const base::Context& ctx, const std::string& provider, const std::string& lang,
                    double lat, double lon) {
  std::optional<maps::Prov> row = maps::provRow(provider);
  if (!row || !row->addresses) return "";
  const std::string key = mapKey(s, provider);
  if (key.empty()) return "";
  MapState& m = mapState(s);
  char ck[200];
  std::snprintf(ck, sizeof ck, "%s|%s|%.4f,%.4f", provider.c_str(), lang.c_str(), lat, lon);
  {
    std::lock_guard<std::mutex> lk(m.addressMu);
    if (auto it = m.addresses.find(ck); it != m.addresses.end()) return it->second;
  }
  base::HttpRequest get;
  get.url = geocodeURL(m.hosts, provider, key, lang, lat, lon);
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(6));
  base::Result<base::HttpResponse> resp = base::DoLimited(*m.client, cctx, get, 1 << 20);
  cancel();
  // A network failure returns "" without caching, so the next call tries again; a reply that
  // parses to no address caches "".
  if (!resp.ok()) return "";
  std::string found;
  if (base::Result<base::Json> j = base::ParseJson(resp->body); j.ok() && j->is_object()) {
    const base::Json* re = j->Find("regeocode");
    const base::Json* fa = re && re->is_object() ? re->Find("formatted_address") : nullptr;
    const base::Json* results = j->Find("results");
    const base::Json* result = j->Find("result");
    auto text = [](const base::Json* o, std::string_view k) -> std::string {
      if (!o || !o->is_object()) return "";
      const base::Json* v = o->Find(k);
      return v && v->is_string() ? v->string_value() : "";
    };
    // Tries regeocode.formatted_address, then the first entry of results, then
    // result.formatted_address and finally result.address.
    if (fa && fa->is_string())
      found = fa->string_value();
    else if (results && results->is_array() && !results->items().empty())
      found = text(&results->items()[0], "formatted_address");
    else {
      found = text(result, "formatted_address");
      if (found.empty()) found = text(result, "address");
    }
  }
  std::lock_guard<std::mutex> lk(m.addressMu);
  // The whole cache is dropped once it holds more than 2000 entries rather than evicting single
  // ones.
  if (m.addresses.size() > 2000) m.addresses.clear();
  m.addresses[ck] = found;
  return found;
}

namespace {

struct Point {
  std::string id, name, kind;
  double lat = 0, lon = 0, radius = 0, accuracy = 0;
  std::string state;
  std::optional<double> battery;
  std::string since, address;
};

std::optional<double> number(const base::Json& attrs, std::string_view key) {
  const base::Json* v = attrs.Find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->Double();
}

// Collects persons, trackers and zones that have numeric coordinates, drops trackers that a person
// names as its source so each device appears once, then adds street addresses when allowed.
void mapPoints(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::vector<Point> points;
  std::set<std::string> hidden;
  std::vector<ha::State> states;
  if (s.store != nullptr) states = s.store->StatesWithPrefix({"person.", "device_tracker.", "zone."});
  for (const ha::State& st : states) {
    std::optional<double> lat = number(st.attributes, "latitude"), lon = number(st.attributes, "longitude");
    if (!lat || !lon) continue;
    Point p;
    p.id = st.entity_id;
    const base::Json* name = st.attributes.Find("friendly_name");
    p.name = name && name->is_string() && !name->string_value().empty() ? name->string_value() : st.entity_id;
    p.lat = *lat;
    p.lon = *lon;
    p.accuracy = number(st.attributes, "gps_accuracy").value_or(0);
    if (st.entity_id.rfind("zone.", 0) == 0) {
      p.kind = "zone";
      p.radius = number(st.attributes, "radius").value_or(0);
    } else {
      p.state = st.state;
      // since is kept to whole seconds; it stays empty when last_changed is zero.
      if (!st.last_changed.IsZero()) p.since = base::FormatRFC3339(base::Time::Unix(st.last_changed.sec));
      if (st.entity_id.rfind("person.", 0) == 0) {
        p.kind = "person";
        const base::Json* src = st.attributes.Find("source");
        if (src && src->is_string() && !src->string_value().empty()) hidden.insert(src->string_value());
      } else {
        p.kind = "tracker";
        p.battery = number(st.attributes, "battery_level");
      }
    }
    points.push_back(std::move(p));
  }
  std::erase_if(points, [&](const Point& p) { return p.kind == "tracker" && hidden.count(p.id) != 0; });

  const std::string provider = mapProvider(s, req.ctx, false).provider;
  std::optional<maps::Prov> row = maps::provRow(provider);
  // Addresses are looked up only when the chosen provider supports them, a key is saved and the
  // owner turned addresses on.
  if (row && row->addresses && !mapKey(s, provider).empty() && mapSettings(s).addresses) {
    static constexpr const char* kLangs[] = {"zh-CN", "en", "ja", "ko"};
    const int li = langIndex(req.Query("lang"));
    // An unknown or out-of-range language index falls back to zh-CN.
    const std::string lang = kLangs[li >= 0 && li < 4 ? li : 0];
    std::vector<std::future<void>> lookups;
    // Only the first 20 points by position are considered, zones included, and of those zones and
    // points whose state is "home" are skipped.
    for (std::size_t i = 0; i < points.size() && i < 20; ++i) {
      Point& p = points[i];
      if (p.kind == "zone" || p.state == "home") continue;
      // Each lookup writes only its own Point; the vector is not resized while the lookups run,
      // and all of them are waited on before the reply is written, so the captured references stay
      // valid.
      lookups.push_back(std::async(std::launch::async, [&s, &req, &p, provider, lang] {
        p.address = address(s, req.ctx, provider, lang, p.lat, p.lon);
      }));
    }
    for (auto& f : lookups) f.wait();
  }
  std::optional<maps::Prov> shown = maps::describe(provider, mapSettings(s).custom);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("points");
    jw.BeginArray();
    for (const Point& p : points) {
      jw.BeginObject();
      jw.Field("id", p.id);
      jw.Field("name", p.name);
      jw.Field("kind", p.kind);
      jw.Field("lat", p.lat);
      jw.Field("lon", p.lon);
      if (p.radius != 0) jw.Field("radius", p.radius);
      if (p.accuracy != 0) jw.Field("accuracy", p.accuracy);
      if (!p.state.empty()) jw.Field("state", p.state);
      if (p.battery) jw.Field("battery", *p.battery);
      if (!p.since.empty()) jw.Field("since", p.since);
      if (!p.address.empty()) jw.Field("address", p.address);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Field("provider", provider);
    if (shown) {
      jw.Key("map");
      writeProv(jw, *shown);
    }
    jw.EndObject();
  });
}

}  // namespace

// Built once per server under call_once; both clients use a 15-second timeout and no default
// User-Agent, so each request sets its own, and the custom client adds the outward address rule at
// every dial and redirect.
MapState& mapState(Server& s) {
  std::call_once(s.mapOnce, [&s] {
    auto m = std::make_shared<MapState>();
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(15);
    o.user_agent = "";
    m->client = base::NewHttpClient(o);
    base::HttpClientOptions g = o;
    devapi::GuardConnections(g, devapi::OutwardRule{
                                    .allowed = devapi::WebhookAddressAllowed,
                                    .refusal = "the map server is on this machine or a link-local address",
                                    .every = true});
    m->customClient = base::NewHttpClient(g);
    for (const auto& [name, url] : s.cfg.Hosts)
      if (name.rfind("map.", 0) == 0) m->hosts[name.substr(4)] = url;
    s.mapStates = std::move(m);
  });
  return *s.mapStates;
}

// Reading settings and tiles needs read scope; changing settings and offline data needs admin
// scope.
void routeMapProviders(Router& r, Server& s) {
  r.Handle("GET /api/v1/map/settings", guardedRoute(s, auth::kScopeRead, mapSettingsGet));
  r.Handle("PUT /api/v1/map/settings", guardedRoute(s, auth::kScopeAdmin, mapSettingsPut));
  r.Handle("POST /api/v1/map/offline", guardedRoute(s, auth::kScopeAdmin, mapOfflineStart));
  r.Handle("DELETE /api/v1/map/offline", guardedRoute(s, auth::kScopeAdmin, mapOfflineDelete));
  r.Handle("GET /api/v1/map/raster/{provider}/{layer}/{z}/{x}/{y}", guardedRoute(s, auth::kScopeRead, mapRasterTile));
}

void routeMap(Router& r, Server& s) {
  r.Handle("GET /api/v1/map/tile/{z}/{x}/{y}", guardedRoute(s, auth::kScopeRead, mapTile));
  r.Handle("GET /api/v1/map/points", guardedRoute(s, auth::kScopeRead, mapPoints));
  r.Handle("GET /api/v1/map/ofm/{path...}", guardedRoute(s, auth::kScopeRead, mapOFM));
}

}  // namespace tarvel::api
