// The owner's map probes: one tile near the home fetched with a provider and a key
// before they are saved (and, where the provider geocodes, one address), reported in
// words; and the size of the offline map for each offered radius. Both store nothing:
// no file, no tile, and no Google session made with a key that is only being tried.
#include <chrono>
#include <optional>
#include <string>

#include "ai/text.h"
#include "api/map.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Where a probe tries its tile when the home's location is unknown.
constexpr double kProbeLat = 39.9087, kProbeLon = 116.3975;
constexpr int kProbeZoom = 12;

struct ProbeBody {
  std::string provider, key;
  std::optional<base::Json> custom;
};

void jsonFields(base::JsonRecord& r, ProbeBody& b) {
  r.Name("api.mapTestBody").Field("provider", b.provider).Field("key", b.key).Field("custom", b.custom);
}

// The %v of a JSON value as a reply's status: numbers and texts as they read, "<nil>"
// when missing.
std::string printed(const base::Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->string_value();
  if (v->is_bool()) return std::string(base::FormatBool(v->bool_value()));
  if (v->is_number()) return base::FormatG(v->Double().value_or(0));
  base::JsonWriter jw;
  jw.Value(*v);
  return jw.text();
}

std::string text(const base::Json& j, std::string_view key) {
  const base::Json* v = j.is_object() ? j.Find(key) : nullptr;
  return v && v->is_string() ? v->string_value() : "";
}

// "" when the geocoder answers well, else what went wrong.
std::string geocodeProbe(Server& s, const base::Context& ctx, const std::string& address,
                         const std::string& provider) {
  base::HttpRequest get;
  get.url = address;
  base::Result<base::HttpResponse> resp = base::DoLimited(*mapState(s).client, ctx, get, 1 << 20);
  if (!resp.ok()) return "cannot be reached from this server";
  base::Json j = base::ParseJson(resp->body).value_or(base::Json());
  const std::string status = printed(j.is_object() ? j.Find("status") : nullptr);
  if (provider == "amap") return status == "1" ? "" : "Amap: " + text(j, "info");
  if (provider == "google")
    return status == "OK" || status == "ZERO_RESULTS"
               ? ""
               : std::string(base::TrimSpace("Google: " + status + " " + text(j, "error_message")));
  if (provider == "tencent") return status == "0" ? "" : "Tencent: " + text(j, "message");
  if (provider == "tianditu") {
    if (status == "0" || status.empty()) return "";
    const std::string msg = text(j, "msg");
    return "Tianditu: " + (msg.empty() ? status : msg);
  }
  return "";
}

// What a probe found: ok with addressError when an address was tried, or an error.
struct ProbeOutcome {
  bool ok = false;
  std::string error;
  std::optional<std::string> addressError;
};

ProbeOutcome failed(std::string error) {
  ProbeOutcome out;
  out.error = std::move(error);
  return out;
}

// Fetches one tile of row at the probe's point with key (savedKey: the stored one) and,
// when the row geocodes, one address.
ProbeOutcome probe(Server& s, const base::Context& ctx, const maps::Prov& row, const std::string& key, bool savedKey,
                   const std::optional<base::Json>& customBody) {
  MapHome home = homeLocation(s);
  const double lat = home.found ? home.lat : kProbeLat, lon = home.found ? home.lon : kProbeLon;
  MapState& m = mapState(s);
  std::string address;
  bool custom = false;
  if (row.id == "custom") {
    std::optional<maps::Custom> c = customBody ? mapCustom(*customBody) : std::nullopt;
    if (!c) return failed("no address");
    base::Result<std::string> url = maps::checkTileURL(c->url);
    if (url.ok() && url->empty()) url = maps::checkTileURL("x");  // blank: the template message
    if (!url.ok()) return failed(url.error().message());
    auto [plat, plon] = c->gcj ? maps::wgsToGCJ(lat, lon) : std::pair{lat, lon};
    auto [x, y] = maps::lonLatTile(kProbeZoom, plon, plat);
    address = maps::fillTileTemplate(*url, kProbeZoom, x, y, "a");
    custom = true;
  } else if (row.id == "google") {
    base::Result<std::string> token = googleSession(s, ctx, key, "light", "zh-CN", savedKey);
    if (!token.ok()) return failed(token.error().message());
    auto [x, y] = maps::lonLatTile(kProbeZoom, lon, lat);
    address = maps::serviceHost(m.hosts, "google") + "/v1/2dtiles/12/" + std::to_string(x) + "/" +
              std::to_string(y) + "?session=" + base::QueryEscape(*token) + "&key=" + base::QueryEscape(key);
  } else {
    auto [plat, plon] = row.gcj ? maps::wgsToGCJ(lat, lon) : std::pair{lat, lon};
    auto [x, y] = maps::lonLatTile(kProbeZoom, plon, plat);
    maps::TileAsk ask{.key = key, .layer = row.layers.front(), .style = "light", .lang = "zh-CN",
                      .z = kProbeZoom, .x = x, .y = y};
    address = maps::tileURL(m.hosts, row.id, ask, std::nullopt);
  }

  base::HttpRequest get;
  get.url = address;
  get.headers.Set("User-Agent", mapUserAgent(s));
  base::Result<base::HttpResponse> resp = base::DoLimited(custom ? *m.customClient : *m.client, ctx, get, 4u << 20);
  if (!resp.ok()) return failed("the map server cannot be reached from this server");
  const bool image = maps::sniff(resp->body).starts_with("image/");
  if (resp->status != 200 || !image) {
    std::string error = resp->status_text;
    if (!resp->body.empty() && !image) error += ": " + ai::cutText(base::TrimSpace(resp->body), 160);
    return failed(error);
  }
  ProbeOutcome out;
  out.ok = true;
  if (row.addresses && !key.empty())
    out.addressError = geocodeProbe(s, ctx, geocodeURL(m.hosts, row.id, key, "zh-CN", lat, lon), row.id);
  return out;
}

}  // namespace

void mapTest(Server& s, base::ResponseWriter& w, base::Request& req) {
  ProbeBody body;
  if (base::Status st = readBodyN(req, body, 64 << 10); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  std::optional<maps::Prov> row = maps::provRow(body.provider);
  if (!row) {
    writeError(w, 400, "bad_provider", "unknown map");
    return;
  }
  const std::string saved = mapKey(s, row->id);
  std::string key(base::TrimSpace(body.key));
  if (key.empty()) key = saved;
  ProbeOutcome out;
  if (row->key == "required" && key.empty()) {
    out = failed("no key");
  } else {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(12));
    out = probe(s, ctx, *row, key, key == saved, body.custom);
    cancel();
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", out.ok);
    if (!out.ok) {
      jw.Field("error", out.error);
    } else {
      jw.Field("addresses", out.addressError && out.addressError->empty());
      if (out.addressError) jw.Field("addressError", *out.addressError);
    }
    jw.EndObject();
  });
}

void mapOfflineEstimate(Server& s, base::ResponseWriter& w, base::Request&) {
  MapHome home = homeLocation(s);
  if (!home.found) {
    writeError(w, 409, "no_home", "set the home's location in Home Assistant first");
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("estimates");
    jw.BeginObject();
    for (int radius : {10, 30, 60}) {
      const auto tiles = static_cast<std::int64_t>(maps::offlineTiles(radius, home.lat, home.lon).size());
      jw.Key(std::to_string(radius));
      jw.BeginObject();
      jw.Field("tiles", tiles);
      jw.Field("mb", (tiles * 35 + 1023) / 1024);
      jw.EndObject();
    }
    jw.EndObject();
    jw.Field("lat", home.lat);
    jw.Field("lon", home.lon);
    jw.Field("china", maps::inChina(home.lat, home.lon));
    jw.EndObject();
  });
}

}  // namespace tarvel::api
