// The vector map and its offline copy: the proxy of the OpenFreeMap service (styles, the
// "planet" tile description, vector tiles, sprites, glyphs and natural-earth pictures)
// with the service's addresses rewritten to the hub, the shared tile cache for what does
// not change, and the offline copy as the fallback; the build that downloads that copy
// (the resources one by one, then the tiles around the home with four workers) and its
// removal.
//
// The build is one background task; its outcome is the job record that the map
// settings show. The job lock guards the record and the open archive and is held only
// for short updates, never across a download.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/guard.h"
#include "api/map.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Serves the vector map's resources through the hub, and builds, reports and removes a local copy
// of them. For everything but styles and "planet", a request first tries the shared cache. Tiles
// are next looked up in the local archive. Then the service is asked, and the stored copy is the
// fallback when it fails. Styles and "planet" have the service's base replaced by the hub's own
// route on the way out. A start records a running job under the job lock and hands an OfflineBuild
// to a background task, which saves the resources as files, gathers the tiles in memory, then
// writes the archive and its info file. kResourceMax, 8 MiB, caps every download and every read of
// a stored resource.
constexpr std::size_t kResourceMax = 8u << 20;
// mapFile places these under the data directory: the directory holds the resources, the archive
// holds the tiles, and the info file holds what offlineInfo reports.
constexpr char kOfflineDir[] = "map_offline";
constexpr char kArchive[] = "map_offline.pmtiles";
constexpr char kInfoFile[] = "map_offline.json";

// The resources of the offline copy besides the glyphs, in download order.
constexpr const char* kResources[] = {"planet",
                                      "styles/positron",
                                      "styles/dark",
                                      "sprites/ofm_f384/ofm.json",
                                      "sprites/ofm_f384/ofm.png",
                                      "sprites/ofm_f384/ofm@2x.json",
                                      "sprites/ofm_f384/ofm@2x.png"};
// Each font is fetched in each range below, so 3 × 8 = 24 glyph files join the 7 resources above,
// for 31 downloads in all.
constexpr const char* kFonts[] = {"Noto Sans Regular", "Noto Sans Bold", "Noto Sans Italic"};
constexpr const char* kFontRanges[] = {"0-255",     "256-511",   "512-767",     "768-1023",
                                       "1024-1279", "8192-8447", "12288-12543", "65280-65535"};

// The service's base address with its final "/".
std::string ofmBase(MapState& m) { return maps::serviceHost(m.hosts, "openfreemap") + "/"; }

// Splits at every "/" and keeps empty pieces: "a//b/" gives "a", "", "b" and "". A tile path
// "planet/V/12/3413/1565.pbf" gives five pieces, which offlineResource relies on.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

// The service's address of a resource, each segment path-escaped.
std::string ofmURL(MapState& m, std::string_view path) {
  // Each piece is escaped on its own so the slashes between pieces stay literal: "fonts/Noto Sans
  // Regular/0-255.pbf" keeps its two slashes while the spaces in the font name are escaped.
  std::string url = ofmBase(m);
  bool first = true;
  for (std::string_view seg : segments(path)) {
    if (!first) url += "/";
    url += base::PathEscape(seg);
    first = false;
  }
  return url;
}

// Only vector tiles match; "planet" on its own is the tile description and is handled as a plain
// resource.
bool isTilePath(std::string_view path) { return path.starts_with("planet/") && path.ends_with(".pbf"); }

// Only these bodies name the service's addresses; they are rewritten on every write and are never
// put into the shared cache.
bool rewritten(std::string_view path) { return path.starts_with("styles/") || path == "planet"; }

void writeOFM(Server& s, base::ResponseWriter& w, const base::Request& req, std::string_view path,
              std::string bytes) {
  // Every occurrence of the service base, final "/" included, becomes the hub's route for the same
  // path, so links to tiles, sprites and glyphs lead back through the proxy. The bytes handed in
  // keep the service's text, so a stored copy is rewritten for each request's own public address.
  if (rewritten(path)) {
    const std::string from = ofmBase(mapState(s));
    const std::string to = publicURL(req) + "/api/v1/map/ofm/";
    std::string out;
    for (std::size_t at = 0;;) {
      std::size_t hit = bytes.find(from, at);
      out.append(bytes, at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      out += to;
      at = hit + from.size();
    }
    bytes = std::move(out);
  }
  // .pbf is sent as protobuf and pictures get the type sniffed from their bytes. The rest (styles,
  // "planet", sprite JSON) is sent as JSON.
  std::string type = "application/json";
  if (path.ends_with(".pbf"))
    type = "application/x-protobuf";
  else if (path.ends_with(".png") || path.ends_with(".jpg"))
    type = maps::sniff(bytes);
  w.header().Set("Content-Type", type);
  // Clients may keep rewritten bodies for an hour and everything else for a week (604800 seconds).
  w.header().Set("Cache-Control", rewritten(path) ? "private, max-age=3600" : "private, max-age=604800");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// A whole number of at most 7 digits (what the resource pattern lets through).
std::optional<std::uint32_t> tileNumber(std::string_view t) {
  // More than 7 digits is refused before the loop, so v stays below 10^7 and cannot overflow;
  // "0012" reads as 12.
  if (t.empty() || t.size() > 7) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

// The error field appears only after a failed build; a fresh or running job shows just the three
// counters.
void writeMapJob(base::JsonWriter& jw, const MapJob& job) {
  jw.BeginObject();
  jw.Field("running", job.running);
  jw.Field("done", job.done);
  jw.Field("total", job.total);
  if (!job.error.empty()) jw.Field("error", job.error);
  jw.EndObject();
}

// present is always written; the other fields only when set.
void jsonFields(base::JsonRecord& r, MapOfflineInfo& i) {
  r.Name("api.mapOfflineInfo")
      .Field("present", i.present)
      .Field("radiusKm", i.radiusKm, base::kJsonOmitEmpty)
      .Field("tiles", i.tiles, base::kJsonOmitEmpty)
      .Field("bytes", i.bytes, base::kJsonOmitEmpty)
      .Field("createdAt", i.createdAt, base::kJsonOmitEmpty)
      .Field("version", i.version, base::kJsonOmitEmpty)
      .Field("lat", i.lat, base::kJsonOmitEmpty)
      .Field("lon", i.lon, base::kJsonOmitEmpty);
}

// With no archive path, or a failed stat, the default record is returned. The info file is
// optional and read up to 1 MiB. present and bytes always come from the archive itself and
// override whatever the file held.
MapOfflineInfo offlineInfo(const Server& s) {
  const std::string archive = mapFile(s, kArchive);
  if (archive.empty()) return {};
  base::Result<base::FileInfo> fi = base::Stat(archive);
  if (!fi.ok()) return {};
  MapOfflineInfo info;
  if (base::Result<std::string> text = base::ReadFileLimited(mapFile(s, kInfoFile), 1 << 20); text.ok())
    (void)base::DecodeJson(*text, info);
  info.present = true;
  info.bytes = fi->size;
  return info;
}

// Resources other than tiles are read from the resource directory by their own path, and tiles
// come from the archive; without a data directory there is no copy at all.
std::optional<std::string> offlineResource(Server& s, std::string_view path) {
  if (s.setupDir.empty()) return std::nullopt;
  if (!isTilePath(path)) {
    base::Result<std::string> bytes =
        base::ReadFileLimited(base::JoinPath(mapFile(s, kOfflineDir), path), kResourceMax);
    if (!bytes.ok()) return std::nullopt;
    return std::move(*bytes);
  }
  std::vector<std::string_view> parts = segments(path);
  if (parts.size() != 5) return std::nullopt;
  std::string_view last = parts[4];
  last.remove_suffix(4);  // ".pbf"
  std::optional<std::uint32_t> z = tileNumber(parts[2]), x = tileNumber(parts[3]), y = tileNumber(last);
  // A zoom above 255 would not fit the archive's 8-bit zoom, so it is refused here.
  if (!z || !x || !y || *z > 255) return std::nullopt;
  MapState& m = mapState(s);
  std::shared_ptr<maps::PmReader> reader;
  {
    // The reader is opened at most once per archive, under the job lock, and handed out by shared
    // pointer. A lookup thus keeps its reader alive even if a build or a delete drops the map
    // state's pointer meanwhile. A failed open is retried by the next lookup.
    std::lock_guard<std::mutex> lk(m.jobMu);
    if (!m.offlineReader)
      if (auto opened = maps::pmOpen(mapFile(s, kArchive)); opened.ok()) m.offlineReader = std::move(*opened);
    reader = m.offlineReader;
  }
  if (!reader) return std::nullopt;
  // A tile the archive lacks comes back as an empty optional and, like a read error, counts as no
  // copy.
  base::Result<std::optional<std::string>> tile = reader->Tile(static_cast<std::uint8_t>(*z), *x, *y);
  if (!tile.ok() || !*tile) return std::nullopt;
  return std::move(**tile);
}

void mapOFM(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string path = req.PathValue("path");
  // Only paths accepted by maps::ofmPath are forwarded to the service.
  if (!maps::ofmPath(path)) {
    writeError(w, 404, "not_found", "not a map resource");
    return;
  }
  MapState& m = mapState(s);
  const bool cacheable = !rewritten(path);
  if (cacheable)
    if (auto hit = m.rasterTiles.get(path)) {
      writeOFM(s, w, req, path, *hit);
      return;
    }
  // For tiles the archive is preferred to the network; other resources use the stored copy only as
  // a fallback.
  if (isTilePath(path))
    if (std::optional<std::string> stored = offlineResource(s, path)) {
      writeOFM(s, w, req, path, std::move(*stored));
      return;
    }
  base::HttpRequest get;
  get.url = ofmURL(m, path);
  get.headers.Set("User-Agent", mapPageAgent(s));
  // The service gets 20 seconds within the client request's own context, and bodies over 8 MiB are
  // refused.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(20));
  base::Result<base::HttpResponse> resp = base::DoLimited(*m.client, ctx, get, kResourceMax);
  cancel();
  // A stored copy, if there is one, is served in place of the failure; otherwise the reply is a
  // 502 with the message. For a tile this repeats the archive lookup that already missed above.
  auto fallback = [&](const std::string& message) {
    if (std::optional<std::string> stored = offlineResource(s, path))
      writeOFM(s, w, req, path, std::move(*stored));
    else
      writeError(w, 502, "map_unavailable", message);
  };
  if (!resp.ok()) {
    fallback("the map server cannot be reached from this server");
    return;
  }
  // A 204, or an empty 200 for a .pbf, becomes a bodiless 204 that clients may keep for a day. It
  // is neither cached on the hub nor looked up in the copy.
  if (resp->status == 204 || (resp->status == 200 && resp->body.empty() && path.ends_with(".pbf"))) {
    w.header().Set("Cache-Control", "private, max-age=86400");
    w.WriteHeader(204);
    return;
  }
  if (resp->status != 200) {
    fallback("the map server answered " + resp->status_text);
    return;
  }
  // The cache holds the unrewritten body. Only 200 answers reach this line, so failures and empty
  // tiles are never stored.
  if (cacheable) m.rasterTiles.put(path, std::make_shared<const std::string>(resp->body));
  writeOFM(s, w, req, path, std::move(resp->body));
}

namespace {

// One build of the offline copy, run as a background task.
class OfflineBuild {
 public:
  // The tile list was computed under the job lock at start; the build owns its own copy from here.
  OfflineBuild(Server& s, int radiusKm, double lat, double lon, std::vector<maps::TileNum> tiles)
      : s_(s), m_(mapState(s)), radiusKm_(radiusKm), lat_(lat), lon_(lon), tiles_(std::move(tiles)) {}

  void run() {
    // The whole build shares one two-hour deadline derived from the hub's context, so stopping the
    // hub cancels downloads in flight and cuts the retry waits short.
    auto [ctx, cancel] = base::Context::WithTimeout(s_.hubContext(), std::chrono::hours(2));
    base::Status st = build(ctx);
    cancel();
    // Every failure ends here, leaving running false and the message in the job; on success build
    // itself clears running.
    if (!st.ok()) fail(st.error().message());
  }

 private:
  struct Got {
    base::Result<base::HttpResponse> resp;
    // 0 stands for no answer at all, so a transport failure never matches a real status.
    int status() const { return resp.ok() ? resp->status : 0; }
  };

  // Resources and tiles all go through the same client and the same 8 MiB limit, with a user agent
  // marked as the offline build.
  Got get(const base::Context& ctx, std::string_view path) {
    base::HttpRequest req;
    req.url = ofmURL(m_, path);
    req.headers.Set("User-Agent", mapPageAgent(s_) + " offline map");
    return Got{base::DoLimited(*m_.client, ctx, req, kResourceMax)};
  }

  // The %v of an error that may be absent.
  static std::string errText(const Got& g) { return g.resp.ok() ? "<nil>" : g.resp.error().message(); }

  base::Status build(const base::Context& ctx) {
    const std::string dir = mapFile(s_, kOfflineDir);
    RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
    // "planet" comes first because its tile address gives the version that every tile path needs.
    // No answer, or a non-200 one, ends the build before anything is written.
    Got planet = get(ctx, "planet");
    if (!planet.resp.ok() || planet.status() != 200)
      return base::Error("OpenFreeMap cannot be reached from this server (" + errText(planet) + " " +
                         base::FormatInt(planet.status()) + ")");
    std::string version;
    if (base::Result<base::Json> j = base::ParseJson(planet.resp->body); j.ok() && j->is_object())
      if (const base::Json* tiles = j->Find("tiles"); tiles && tiles->is_array() && !tiles->items().empty() &&
                                                       tiles->items()[0].is_string()) {
        const std::string& first = tiles->items()[0].string_value();
        // The version is the piece after "/planet/" (8 characters) up to the next "/":
        // ".../planet/V/{z}/{x}/{y}.pbf" gives "V". A description without that shape leaves
        // version empty and fails the build.
        if (std::size_t at = first.find("/planet/"); at != std::string::npos) {
          version = first.substr(at + 8);
          version = version.substr(0, version.find('/'));
        }
      }
    if (version.empty()) return base::Error("unexpected tile description from OpenFreeMap");

    std::vector<std::string> resources(std::begin(kResources), std::end(kResources));
    for (const char* font : kFonts)
      for (const char* range : kFontRanges) resources.push_back(std::string("fonts/") + font + "/" + range + ".pbf");
    // Resources are fetched one at a time, and each is written atomically as it arrives. The first
    // failure stops the build and leaves earlier files in place.
    for (const std::string& path : resources) {
      Got got = get(ctx, path);
      if (!got.resp.ok() || got.status() != 200)
        return base::Error(path + ": " + errText(got) + " " + base::FormatInt(got.status()));
      RETURN_IF_ERROR(base::WriteFileAtomic(base::JoinPath(dir, path), got.resp->body,
                                            base::AtomicWriteOptions{.mode = 0644, .dir_mode = 0755}));
    }

    downloadTiles(ctx, version);
    // The build fails only when some tile's last try had a transport error and fewer than half the
    // tiles were stored. With 1000 tiles, 499 stored plus such an error fails; 500 stored, or no
    // such error, goes on. Tiles that answered 204, 404 or an error status count toward neither.
    if (kept_ && stored_.size() < tiles_.size() / 2)
      return base::Error("tiles could not be downloaded: " + kept_->message());

    MapOfflineInfo info;
    info.radiusKm = radiusKm_;
    info.tiles = static_cast<std::int64_t>(stored_.size());
    info.createdAt = s_.wallNow();
    info.version = version;
    info.lat = lat_;
    info.lon = lon_;
    // The same record goes into the info file that offlineInfo reads and into the archive's
    // metadata under "tarvel".
    TRY(std::string infoJSON, base::ToJson(info));
    base::JsonWriter meta;
    meta.BeginObject();
    meta.Field("name", "Tarvel offline map");
    meta.Field("attribution", "© OpenFreeMap © OpenMapTiles © OpenStreetMap contributors");
    meta.Field("tarvel", info);
    meta.EndObject();
    TRY(std::string metaJSON, meta.Finish());

    // The bounds reach 3 degrees of longitude each way and at least 3 of latitude. For 60 km, 60 /
    // 111.32 ≈ 0.54, so 3 still wins; only a radius above about 334 km would widen them.
    const double dLat = std::max(3.0, radiusKm_ / 111.32);
    maps::PmLayout layout{.minZoom = 0, .maxZoom = 14, .centerZoom = 12,
                          .minLon = lon_ - 3, .minLat = lat_ - dLat, .maxLon = lon_ + 3, .maxLat = lat_ + dLat,
                          .centerLon = lon_, .centerLat = lat_};
    {
      // The reader is dropped under the lock before the archive is replaced, and the next tile
      // lookup opens the new file.
      std::lock_guard<std::mutex> lk(m_.jobMu);
      m_.offlineReader.reset();
    }
    // All workers have returned by now, so stored_ is moved into the writer without mu_.
    RETURN_IF_ERROR(maps::pmWrite(mapFile(s_, kArchive), std::move(stored_), metaJSON, layout));
    (void)base::WriteFileAtomic(mapFile(s_, kInfoFile), infoJSON, base::AtomicWriteOptions{.mode = 0644});
    {
      std::lock_guard<std::mutex> lk(m_.jobMu);
      m_.job.running = false;
    }
    s_.log.Info("offline map ready", {{"tiles", static_cast<long long>(info.tiles)}, {"radiusKm", radiusKm_}});
    return base::Ok();
  }

  // Four workers take the tiles in order; each tile gets up to three tries.
  void downloadTiles(const base::Context& ctx, const std::string& version) {
    // Each fetch-add hands out one index, so each tile is taken by exactly one worker, and a
    // worker stops once its index passes the end.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < tiles_.size(); i = next++) {
        const maps::TileNum& t = tiles_[i];
        const std::string path = fmt::format("planet/{}/{}/{}/{}.pbf", version, t.z, t.x, t.y);
        // The loop always runs at least once, so this placeholder is replaced by a real attempt.
        Got got{base::Error("no attempt")};
        for (int attempt = 1; attempt <= 3; ++attempt) {
          got = get(ctx, path);
          const int st = got.status();
          // 204 and 404 are answers for areas without data and are not retried; transport errors
          // and other statuses are.
          if (got.resp.ok() && (st == 200 || st == 204 || st == 404)) break;
          // A hub that stops, or the build's deadline, ends the waits at once.
          (void)ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(
              waitOf(std::chrono::seconds(attempt))));
        }
        {
          // mu_ guards only this build's results; the job lock below is taken separately just to
          // count progress.
          std::lock_guard<std::mutex> lk(mu_);
          if (!got.resp.ok()) {
            if (!kept_) kept_ = got.resp.error();
          } else if (got.status() == 200 && !got.resp->body.empty()) {
            stored_.push_back(maps::PmTile{static_cast<std::uint8_t>(t.z), static_cast<std::uint32_t>(t.x),
                                           static_cast<std::uint32_t>(t.y), std::move(got.resp->body)});
          }
        }
        // done grows for every tile, whatever its outcome, so it equals total once the workers
        // finish.
        std::lock_guard<std::mutex> lk(m_.jobMu);
        ++m_.job.done;
      }
    };
    std::vector<std::future<void>> workers;
    // Calling get on each future waits for all four workers before the results are used.
    for (int i = 0; i < 4; ++i) workers.push_back(std::async(std::launch::async, worker));
    for (auto& f : workers) f.get();
  }

  // A wait of the build, shortened by the server's wait scale in tests.
  std::chrono::nanoseconds waitOf(std::chrono::seconds d) const {
    // waitScale multiplies the nanosecond count: 3 s at a scale of 0.01 becomes 30 ms, and a scale
    // of 0 removes the wait.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * s_.waitScale));
  }

  void fail(const std::string& err) {
    {
      std::lock_guard<std::mutex> lk(m_.jobMu);
      m_.job.running = false;
      m_.job.error = err;
    }
    s_.log.Warn("offline map download failed", {{"err", err}});
  }

  // The server and its map state are held by reference; the task's shared pointer keeps only the
  // build itself alive.
  Server& s_;
  MapState& m_;
  const int radiusKm_;
  const double lat_, lon_;
  const std::vector<maps::TileNum> tiles_;

  std::mutex mu_;
  std::vector<maps::PmTile> stored_;  // guarded by mu_ while the workers run
  std::optional<base::Error> kept_;   // the first transport error of a tile's last try; guarded by mu_
};

}  // namespace

void mapOfflineStart(Server& s, base::ResponseWriter& w, base::Request& req) {
  // This is checked before the body and the home, so a hub without a data directory refuses every
  // start.
  if (s.setupDir.empty()) {
    writeError(w, 409, "unsupported", "the offline map is made on the server");
    return;
  }
  // The radius defaults to 30 km. A missing or unreadable body, or any value other than 10, 30 or
  // 60, keeps 30 without an error.
  int radius = 30;
  if (base::Result<std::string> bytes = readJSONBytes(req, 64 << 10); bytes.ok())
    if (base::Result<base::Json> j = base::ParseJson(*bytes); j.ok() && j->is_object())
      if (const base::Json* v = j->Find("radiusKm"); v && v->is_number())
        if (std::optional<std::int64_t> r = v->Int64(); r && (*r == 10 || *r == 30 || *r == 60))
          radius = static_cast<int>(*r);
  MapHome home = homeLocation(s);
  if (!home.found) {
    writeError(w, 409, "no_home", "set the home's location in Home Assistant first");
    return;
  }
  MapState& m = mapState(s);
  std::vector<maps::TileNum> tiles;
  MapJob job;
  {
    // The running check, the tile list and the new job form one locked step, so two starts cannot
    // both begin a build. The reply carries the copy of the job taken here.
    std::lock_guard<std::mutex> lk(m.jobMu);
    if (m.job.running) {
      writeError(w, 409, "running", "the offline map is already being downloaded");
      return;
    }
    tiles = maps::offlineTiles(radius, home.lat, home.lon);
    m.job = MapJob{};
    m.job.running = true;
    m.job.total = static_cast<std::int64_t>(tiles.size());
    job = m.job;
  }
  s.log.Info("offline map download started",
             {{"radiusKm", radius}, {"tiles", static_cast<long long>(tiles.size())}, {"by", callerName(req)}});
  // The task's lambda holds the build by shared pointer, which keeps it alive until run returns.
  auto build = std::make_shared<OfflineBuild>(s, radius, home.lat, home.lon, std::move(tiles));
  s.startTask("offline map", [build] { build->run(); });
  writeJSONWith(w, 202, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("job");
    writeMapJob(jw, job);
    jw.EndObject();
  });
}

void mapOfflineDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  MapState& m = mapState(s);
  {
    // A running build must finish first. Otherwise the reader is dropped and the job reset under
    // the lock before any file goes, so the map state no longer hands out the old reader.
    std::lock_guard<std::mutex> lk(m.jobMu);
    if (m.job.running) {
      writeError(w, 409, "running", "wait for the download to finish");
      return;
    }
    m.offlineReader.reset();
    m.job = MapJob{};
  }
  // Removal errors are ignored, so deleting a copy that is not there still answers deleted.
  if (!s.setupDir.empty()) {
    (void)base::RemoveAll(mapFile(s, kArchive));
    (void)base::RemoveAll(mapFile(s, kInfoFile));
    (void)base::RemoveAll(mapFile(s, kOfflineDir));
  }
  s.log.Info("offline map deleted", {{"by", callerName(req)}});
  writeTrue(w, 200, "deleted");
}

}  // namespace tarvel::api
