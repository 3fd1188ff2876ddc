/*
 * Builds the map's provider-facing values from fixed tables and pure functions, plus one locked
 * cache. Tile addresses come from tileURL, which resolves a base host through serviceHost
 * (deployment Hosts first, then defaultHosts) and appends each provider's own path and query. The
 * custom source goes through checkTileURL and parseFilled when saved, and through fillTileTemplate
 * when used. mapChoice picks the shown provider from the saved setting, the keys held and inChina.
 * wgsToGCJ, lonLatTile and offlineTiles do the coordinate and tile math. sniff labels fetched
 * bytes, and TileCache keeps tile bytes under count and byte bounds, evicting the least recently
 * used.
 */
#include "maps/maps.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/text.h"

namespace tarvel::maps {

namespace {

// Fallback base address for each service name, used when Hosts has no non-empty entry; "{n}" is
// filled by serviceHost, and names without it ignore the number.
const Hosts& defaultHosts() {
  static const Hosts h = {
      {"amap", "https://webrd0{n}.is.autonavi.com"},
      {"tencent", "https://rt{n}.map.gtimg.cn"},
      {"tianditu", "https://t{n}.tianditu.gov.cn"},
      {"google", "https://tile.googleapis.com"},
      {"mapbox", "https://api.mapbox.com"},
      {"maptiler", "https://api.maptiler.com"},
      {"osm", "https://tile.openstreetmap.org"},
      {"openfreemap", "https://tiles.openfreemap.org"},
      {"amapGeocode", "https://restapi.amap.com"},
      {"googleGeocode", "https://maps.googleapis.com"},
      {"tencentGeocode", "https://apis.map.qq.com"},
      {"tiandituGeocode", "https://api.tianditu.gov.cn"},
  };
  return h;
}

// Each search resumes after the inserted text, so a replacement that contains from is not scanned
// again and cannot loop.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Formats into a fixed 1024-byte buffer: output longer than 1023 characters is cut to 1023, and a
// formatting error (negative n) yields "".
std::string fmt(const char* f, auto... args) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, f, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// substr clamps to the string's length, so an s shorter than p compares unequal instead of
// throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Prov row(const char* id, std::vector<std::string> layers, bool gcj, bool dark, int maxzoom, const char* attr,
         const char* key, bool addresses) {
  return Prov{.id = id, .layers = std::move(layers), .gcj = gcj, .dark = dark, .maxzoom = maxzoom,
              .attribution = attr, .key = key, .addresses = addresses};
}

// Row order sets the order of provIDs. The key column is read by mapChoice: "required" makes a
// keyless choice fall back to openfreemap, while "optional" and "" do not. gcj marks rows whose
// tiles use the shifted grid.
const std::vector<Prov>& table() {
  static const std::vector<Prov> t = {
      row("amap", {"base"}, true, false, 18, "© 高德地图 AutoNavi", "optional", true),
      row("tencent", {"base"}, true, false, 18, "© 腾讯地图", "optional", true),
      row("tianditu", {"base", "labels"}, false, false, 18, "© 天地图", "required", true),
      row("google", {"base"}, false, true, 21, "© Google", "required", true),
      row("mapbox", {"base"}, false, true, 22, "© Mapbox © OpenStreetMap", "required", false),
      row("maptiler", {"base"}, false, true, 22, "© MapTiler © OpenStreetMap", "required", false),
      row("custom", {"base"}, false, false, 19, "", "", false),
  };
  return t;
}

// A coarse bounding box first, then three boxes carved out of it, so points inside them count as
// outside. For example, 22.3,114.2 lies in the second box, so inChina is false there.
bool outOfChina(double lat, double lon) {
  if (lon < 73.5 || lon > 135.1 || lat < 18.1 || lat > 53.6) return true;
  if (lat > 22.1 && lat < 22.6 && lon > 113.8 && lon < 114.5) return true;     // Hong Kong
  if (lat > 22.1 && lat < 22.25 && lon > 113.5 && lon < 113.65) return true;   // Macau
  if (lat > 21.8 && lat < 25.4 && lon > 119.9 && lon < 122.1) return true;     // Taiwan
  return false;
}

// A template's scheme and host after its placeholders are filled; empty host when it
// does not parse.
struct Parsed {
  std::string scheme, host;
};
Parsed parseFilled(std::string_view tmpl) {
  std::string s(tmpl);
  for (const char* p : {"{z}", "{x}", "{y}", "{-y}"}) s = replaceAll(s, p, "0");
  s = replaceAll(s, "{s}", "a");
  Parsed out;
  std::size_t colon = s.find("://");
  if (colon == std::string::npos || colon == 0) return out;
  std::string scheme = s.substr(0, colon);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return out;
  std::string rest = s.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  if (auth.find('@') != std::string::npos) auth = auth.substr(auth.rfind('@') + 1);
  for (char c : auth)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}') return out;
  std::string host = auth;
  // A bracketed literal keeps only the text between the brackets; a missing ']' fails the parse.
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return out;
    host = host.substr(1, close - 1);
  } else if (std::size_t c = host.rfind(':'); c != std::string::npos) {
    std::string port = host.substr(c + 1);
    if (!std::all_of(port.begin(), port.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
      return out;
    host = host.substr(0, c);
  }
  // Only the scheme is lowercased; the host keeps its case.
  out.scheme = base::ToLower(scheme);
  out.host = host;
  return out;
}

}  // namespace

std::string serviceHost(const Hosts& hosts, std::string_view name, int number) {
  std::string base;
  if (auto it = hosts.find(std::string(name)); it != hosts.end() && !it->second.empty())
    base = it->second;
  else if (auto d = defaultHosts().find(std::string(name)); d != defaultHosts().end())
    base = d->second;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return replaceAll(base, "{n}", std::to_string(number));
}

// Built once, on first call, from table().
const std::vector<std::string>& provIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (const Prov& p : table()) v.push_back(p.id);
    return v;
  }();
  return ids;
}

// Linear scan; returns a copy of the row, so callers may change it freely.
std::optional<Prov> provRow(std::string_view id) {
  for (const Prov& p : table())
    if (p.id == id) return p;
  return std::nullopt;
}

// Only the custom row takes the saved source: dark becomes true exactly when a dark URL is set,
// and maxzoom is replaced only by a positive value. Every other id, or a custom row with no saved
// source, is returned as in the table.
std::optional<Prov> describe(std::string_view id, const std::optional<Custom>& custom) {
  std::optional<Prov> p = provRow(id);
  if (p && id == "custom" && custom) {
    p->gcj = custom->gcj;
    p->dark = !custom->darkUrl.empty();
    p->attribution = custom->attribution;
    if (custom->maxZoom > 0) p->maxzoom = custom->maxZoom;
  }
  return p;
}

// The host number or subdomain is derived from (x + y) so that neighbouring tiles spread over
// several hosts. Example: x 3413, y 1565 gives 4978 % 4 + 1 = 3, so amap uses webrd03. Keys are
// query-escaped and appended last. The google id and unknown ids return "".
std::string tileURL(const Hosts& hosts, std::string_view id, const TileAsk& a, const std::optional<Custom>& custom) {
  const bool en = startsWith(a.lang, "en");
  const bool dark = a.style == "dark";
  const long long z = a.z, x = a.x, y = a.y;
  // Row counted from the south: 2^z - 1 - y. At z 12, y 1565 this gives 4095 - 1565 = 2530, which
  // tencent takes as its y.
  const long long flipped = (1LL << a.z) - 1 - y;
  const std::string key = base::QueryEscape(a.key);
  if (id == "amap")
    return serviceHost(hosts, "amap", static_cast<int>((x + y) % 4 + 1)) +
           fmt("/appmaptile?lang=%s&size=1&scl=2&style=7&x=%lld&y=%lld&z=%lld", en ? "en" : "zh_cn", x, y, z);
  if (id == "tencent")
    return serviceHost(hosts, "tencent", static_cast<int>((x + y) % 4)) +
           fmt("/realtimerender?z=%lld&x=%lld&y=%lld&type=vector&style=0", z, x, flipped);
  if (id == "tianditu") {
    // The labels layer takes a language-dependent code; every other layer takes "vec".
    const char* code = a.layer == "labels" ? (en ? "eva" : "cva") : "vec";
    return serviceHost(hosts, "tianditu", static_cast<int>((x + y) % 8)) +
           fmt("/%s_w/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=%s&STYLE=default&TILEMATRIXSET=w&"
               "FORMAT=tiles&TILEMATRIX=%lld&TILEROW=%lld&TILECOL=%lld&tk=",
               code, code, z, y, x) +
           key;
  }
  if (id == "mapbox")
    return serviceHost(hosts, "mapbox") +
           fmt("/styles/v1/mapbox/%s/tiles/256/%lld/%lld/%lld@2x?access_token=", dark ? "dark-v11" : "streets-v12", z,
               x, y) +
           key;
  if (id == "maptiler")
    return serviceHost(hosts, "maptiler") +
           fmt("/maps/%s/256/%lld/%lld/%lld@2x.png?key=", dark ? "streets-v2-dark" : "streets-v2", z, x, y) + key;
  if (id == "custom") {
    // A custom id with no saved source or an empty url has no address.
    if (!custom || custom->url.empty()) return "";
    // The dark template is used only when the dark style is asked for and a dark URL exists. The
    // subdomain letter is "abc"[(x + y) % 3]; for 4978 that is index 1, "b".
    return fillTileTemplate(dark && !custom->darkUrl.empty() ? custom->darkUrl : custom->url, a.z, a.x, a.y,
                            std::string(1, "abc"[(x + y) % 3]));
  }
  return "";
}

// Each placeholder is replaced at every occurrence. {-y} is 2^z - 1 - y, so z 12, y 1551 gives
// 2544.
std::string fillTileTemplate(std::string_view tmpl, int z, std::int64_t x, std::int64_t y, std::string_view sub) {
  std::string t = replaceAll(std::string(tmpl), "{z}", std::to_string(z));
  t = replaceAll(t, "{x}", std::to_string(x));
  t = replaceAll(t, "{-y}", std::to_string((std::int64_t{1} << z) - 1 - y));
  t = replaceAll(t, "{y}", std::to_string(y));
  return replaceAll(t, "{s}", sub);
}

bool inChina(double lat, double lon) { return !outOfChina(lat, lon); }

// Points outside the China test are returned unchanged. Inside it, two polynomial-plus-sine series
// give offsets in the length unit of a. These are then divided by the meridian radius and by the
// parallel radius (the prime-vertical radius times cos lat) at this latitude, converted to
// degrees. Example: 39.9087,116.3975 becomes about 39.910103,116.403744.
std::pair<double, double> wgsToGCJ(double lat, double lon) {
  if (!inChina(lat, lon)) return {lat, lon};
  const double pi = M_PI, x = lon - 105.0, y = lat - 35.0;
  double dLat = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
  dLat += (20.0 * std::sin(6.0 * x * pi) + 20.0 * std::sin(2.0 * x * pi)) * 2.0 / 3.0;
  dLat += (20.0 * std::sin(y * pi) + 40.0 * std::sin(y / 3.0 * pi)) * 2.0 / 3.0;
  dLat += (160.0 * std::sin(y / 12.0 * pi) + 320 * std::sin(y * pi / 30.0)) * 2.0 / 3.0;
  double dLon = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
  dLon += (20.0 * std::sin(6.0 * x * pi) + 20.0 * std::sin(2.0 * x * pi)) * 2.0 / 3.0;
  dLon += (20.0 * std::sin(x * pi) + 40.0 * std::sin(x / 3.0 * pi)) * 2.0 / 3.0;
  dLon += (150.0 * std::sin(x / 12.0 * pi) + 300.0 * std::sin(x / 30.0 * pi)) * 2.0 / 3.0;
  const double a = 6378245.0, ee = 0.00669342162296594323;
  const double rad = lat / 180.0 * pi;
  double magic = std::sin(rad);
  magic = 1 - ee * magic * magic;
  const double sq = std::sqrt(magic);
  dLat = (dLat * 180.0) / ((a * (1 - ee)) / (magic * sq) * pi);
  dLon = (dLon * 180.0) / (a / sq * std::cos(rad) * pi);
  return {lat + dLat, lon + dLon};
}

// Latitude is clamped to ±85.05 so that tan and log stay finite near the poles. Both results are
// truncated and clamped to 0..2^z-1, so lon 180 gives the last column and lat -89 at z 3 gives row
// 7.
std::pair<std::int64_t, std::int64_t> lonLatTile(int z, double lon, double lat) {
  const double n = std::ldexp(1.0, z);
  lat = std::clamp(lat, -85.05, 85.05);
  const double phi = lat * M_PI / 180.0;
  double x = n * (lon + 180.0) / 360.0;
  double y = n * (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) / 2.0;
  auto cut = [n](double v) {
    auto i = static_cast<std::int64_t>(v);
    return std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1);
  };
  return {cut(x), cut(y)};
}

std::vector<TileNum> offlineTiles(int radiusKm, double lat, double lon) {
  std::vector<TileNum> out;
  for (int z = 0; z <= 14; ++z) {
    const double r = z <= 9 ? 300.0 : static_cast<double>(radiusKm);
    const double dLat = r / 111.32;
    const double dLon = r / (std::max(0.1, std::cos(lat * M_PI / 180.0)) * 111.32);
    auto [x0, y0] = lonLatTile(z, lon - dLon, lat + dLat);
    auto [x1, y1] = lonLatTile(z, lon + dLon, lat - dLat);
    for (std::int64_t x = x0; x <= x1; ++x)
      for (std::int64_t y = y0; y <= y1; ++y) out.push_back(TileNum{z, x, y});
  }
  return out;
}

bool ofmPath(std::string_view path) {
  // Compiled once. RE2 reads the pattern and input as UTF-8 by default, so the font name's {1,120}
  // counts characters, not bytes.
  static const re2::RE2 pattern(
      R"(^(styles/[a-z0-9_-]+|planet|planet/[0-9a-z_.-]+/\d{1,2}/\d{1,7}/\d{1,7}\.pbf|)"
      R"(sprites/[a-z0-9_.@/-]+\.(json|png)|fonts/[^/?#]{1,120}/\d{1,6}-\d{1,6}\.pbf|)"
      R"(natural_earth/[a-z0-9_/]+\.(png|jpg))$)");
  // Checked before the pattern, since font names allow '.' and would otherwise let ".." through.
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), pattern);
}

// The checks apply to the trimmed text, and an empty text is accepted as is. Otherwise the
// template needs an http or https scheme, a host that parses, at most 500 characters, {z}, {x} and
// one of {y} or {-y}; failing any of these gives the same message.
base::Result<std::string> checkTileURL(std::string_view tmpl) {
  std::string t(base::TrimSpace(tmpl));
  if (t.empty()) return t;
  Parsed p = parseFilled(t);
  auto holds = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if ((p.scheme == "http" || p.scheme == "https") && !p.host.empty() && t.size() <= 500 && holds("{z}") && holds("{x}") &&
      (holds("{y}") || holds("{-y}")))
    return t;
  return base::Error::Code("bad_url", "the address must look like https://tiles.example.com/{z}/{x}/{y}.png");
}

std::string templateHost(std::string_view tmpl) { return parseFilled(tmpl).host; }

// In auto mode, the home position decides when known and the country code otherwise. China gives
// amap, then a Google key gives google, and anything else gives openfreemap; only auto results
// carry the country. A saved row whose key is required falls back when no key is held. Ids that
// are not rows, such as openfreemap, are returned as chosen.
Choice mapChoice(const ChoiceInput& in) {
  // A provider missing from keys counts as having no key.
  auto hasKey = [&](const std::string& id) {
    auto it = in.keys.find(id);
    return it != in.keys.end() && it->second;
  };
  if (in.saved == "auto") {
    bool china = in.homeKnown ? inChina(in.lat, in.lon) : in.country == "CN";
    if (china) return {"amap", "auto-china", in.country};
    if (hasKey("google")) return {"google", "auto-google", in.country};
    return {"openfreemap", "auto-free", in.country};
  }
  if (std::optional<Prov> p = provRow(in.saved); p && p->key == "required" && !hasKey(in.saved))
    return {"openfreemap", "no-key", ""};
  if (in.saved == "custom" && !in.customURL) return {"openfreemap", "no-url", ""};
  return {in.saved, "chosen", ""};
}

// Only the first 512 bytes are examined, and empty data ends as plain text. Leading whitespace is
// skipped only for the HTML and XML checks; the other signatures must start at byte 0.
std::string sniff(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view magic) { return startsWith(data, magic); };
  std::size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' || data[ws] == '\r' ||
                              data[ws] == ' '))
    ++ws;
  std::string_view body = data.substr(ws);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    // One byte past the signature must exist, because the HTML match also requires a following
    // space or '>'.
    if (body.size() < sig.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < sig.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(body[i])) == static_cast<unsigned char>(sig[i]);
    if (same && (body[sig.size()] == ' ' || body[sig.size()] == '>')) return "text/html; charset=utf-8";
  }
  if (startsWith(body, "<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xfe\xff")) return "text/plain; charset=utf-16be";
  if (starts("\xff\xfe")) return "text/plain; charset=utf-16le";
  if (starts("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // WebP needs "WEBPVP" at offsets 8 to 13 after "RIFF", hence at least 14 bytes.
  if (starts("RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts(std::string_view("\x00\x61\x73\x6d", 4))) return "application/wasm";
  // Any control byte other than tab, LF, FF, CR and 0x1b marks the data as binary; with none, it
  // is plain text.
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A hit is spliced to the front to mark it most recent; list iterators stay valid, so index_ needs
// no update. The shared pointer keeps the bytes alive for the caller even if the entry is evicted
// later.
std::shared_ptr<const std::string> TileCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->data;
}

// Null data is ignored. A key already held is neither replaced nor moved to the front.
void TileCache::put(const std::string& key, std::shared_ptr<const std::string> data) {
  if (!data) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (index_.count(key) != 0) return;
  bytes_ += data->size();
  order_.push_front(Entry{key, std::move(data)});
  index_[key] = order_.begin();
  // Evicts from the back while over the count, or over a non-zero byte bound, but never removes
  // the last entry. A single tile larger than maxBytes therefore stays. Example: with a 4-byte
  // bound, "abc" then "de" reaches 5 bytes and evicts "abc".
  while (order_.size() > cap_ || (maxBytes_ != 0 && bytes_ > maxBytes_ && order_.size() > 1)) {
    bytes_ -= order_.back().data->size();
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::size_t TileCache::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return order_.size();
}

}  // namespace tarvel::maps
