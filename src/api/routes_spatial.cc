// The floor plan (routeFloorPlan) and the spatial home model with its meshes and the twin
// archive (routeSpatial).
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/spatial_store.h"
#include "base/files.h"
#include "base/json.h"
#include "spatial/floorplan.h"
#include "spatial/mesh.h"
#include "spatial/valid.h"

namespace tarvel::api {
namespace {

// 4u << 20 is 4 MiB for a whole model; detections get 2 MiB and single meshes 3 MiB.
constexpr std::size_t kModelBody = 4u << 20;
constexpr std::size_t kDetectionBody = 2u << 20;
constexpr std::size_t kMeshBody = 3u << 20;
// Detected objects accepted in one detection request; more are refused with 400.
constexpr std::size_t kMaxDetectionObjects = 500;
// Revisions are raised on every save; one this large could not be raised safely.
constexpr std::int64_t kMaxRevision = std::int64_t{1} << 62;

// One message for every rejected model, so the caller cannot tell which check failed.
const char kBadModel[] = "the spatial model is not valid";
const char kUnavailable[] = "not available here";

// Empty when there is no setup directory; each caller checks for that before touching the disk.
std::string dataPath(const Server& s, std::string_view name) {
  return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, name);
}

// The body read through limit: too long when more than limit bytes came.
base::Result<std::string> readLimited(base::Request& req, std::size_t limit) {
  // Asking for one byte past the limit tells an oversize body from one exactly at it: with limit
  // 10, reading 11 bytes means too large, while 10 passes.
  TRY(std::string body, req.ReadBody(limit + 1));
  if (body.size() > limit) return base::Error("the body is too large");
  return body;
}

template <typename T>
base::Status decodeJSONBody(base::Request& req, std::size_t limit, T& out) {
  RETURN_IF_ERROR(checkJSONContentType(req));
  TRY(std::string body, readLimited(req, limit));
  // Lenient decoding that stops after the first JSON value in the body.
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = true});
  return d.Decode(body, out);
}

// --- the floor plan ---

void floorPlanGet(Server& s, base::ResponseWriter& w, base::Request&) {
  // The plan stays empty, sent as "plan": null with status 200, when there is no setup directory
  // or the file is missing or does not decode.
  std::optional<spatial::FloorPlan> plan;
  if (!s.setupDir.empty())
    if (base::Result<std::string> bytes = base::ReadFile(dataPath(s, spatial::kFloorPlanFile)); bytes.ok()) {
      spatial::FloorPlan p;
      if (base::DecodeJson(*bytes, p).ok()) plan = std::move(p);
    }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("plan", plan);
    jw.EndObject();
  });
}

void floorPlanPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  spatial::FloorPlan plan;
  if (base::Status st = readBodyN(req, plan, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  // Checked before setupDir, so an unfit plan is answered 400 even where saving is unavailable.
  if (!spatial::PlanFits(plan)) {
    writeError(w, 400, "bad_plan", "the plan does not fit its grid");
    return;
  }
  if (s.setupDir.empty()) {
    writeError(w, 409, "unavailable", kUnavailable);
    return;
  }
  base::Result<std::string> text = base::ToJson(plan);
  // A serialization failure is folded into the same status as a write failure, so both take the
  // single 500 path below.
  base::Status st = text.ok() ? base::WriteFileDurable(dataPath(s, spatial::kFloorPlanFile), *text)
                              : base::Status(text.error());
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("plan", plan);
    jw.EndObject();
  });
}

// --- the model ---

void writeModel(base::ResponseWriter& w, const std::optional<spatial::HomeSpatialModel>& model,
                const std::vector<std::string>* categories) {
  // The categories field is written only when a list is passed: spatialGet passes one, the save
  // paths pass nullptr.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("model", model);
    if (categories) jw.Field("categories", *categories);
    jw.EndObject();
  });
}

void spatialGet(Server& s, base::ResponseWriter& w, base::Request&) {
  std::optional<spatial::HomeSpatialModel> model;
  {
    // The lock covers only the load; sorting and writing the reply happen after it is released.
    std::lock_guard<std::mutex> lock(SpatialLock());
    model = loadSpatialModel(s);
  }
  std::vector<std::string> names = spatial::SpatialCategories();
  // Sorted so the reply's order does not depend on the order SpatialCategories returns.
  std::sort(names.begin(), names.end());
  writeModel(w, model, &names);
}

// Declared here so spatialPut can call it; it is defined with the mesh routes below.
void pruneMeshes(Server& s, const spatial::HomeSpatialModel& model);

void spatialPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  spatial::HomeSpatialModel body;
  // Revisions above kMaxRevision are refused along with undecodable or invalid models.
  if (!decodeJSONBody(req, kModelBody, body).ok() || !spatial::ValidSpatial(body) ||
      body.BaseRevision > kMaxRevision || body.Revision > kMaxRevision) {
    writeError(w, 400, "bad_model", kBadModel);
    return;
  }
  if (s.setupDir.empty()) {
    writeError(w, 409, "unavailable", kUnavailable);
    return;
  }
  // Runs after the setupDir check, so without a setup directory the answer is 409 even for invalid
  // edits.
  if (!spatial::WorldEditsValid(body)) {
    writeError(w, 400, "bad_model", kBadModel);
    return;
  }
  if (body.WorldEdits.size() > spatial::kMaxWorldEdits) {
    writeError(w, 400, "bad_model", "too many pending edits");
    return;
  }
  const base::Time now = s.wallNow();
  // Objects without a time or source get the current wall time and "manual" before the lock is
  // taken.
  for (spatial::SpatialObject& o : body.Objects) {
    if (o.UpdatedAt.IsZero()) o.UpdatedAt = now;
    if (o.Source.empty()) o.Source = "manual";
  }

  // Held from the load to the save, so the revision check and the write form one step against
  // other holders of SpatialLock.
  std::lock_guard<std::mutex> lock(SpatialLock());
  std::optional<spatial::HomeSpatialModel> current = loadSpatialModel(s);
  if (current && current->Revision > kMaxRevision) {
    writeError(w, 400, "bad_model", kBadModel);
    return;
  }
  // A BaseRevision of 0 skips the conflict check and overwrites, and so does having nothing
  // stored; for example, a client that loaded revision 7 while 8 is now stored gets 409.
  if (body.BaseRevision > 0 && current && current->Revision != body.BaseRevision) {
    writeError(w, 409, "conflict", "the plan changed since it was loaded");
    return;
  }
  body.BaseRevision = 0;
  // The stored revision replaces the client's, so the client's Revision stands only when nothing
  // is stored yet.
  if (current) body.Revision = current->Revision;
  if (base::Status st = saveSpatial(s, body); !st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  // Only models whose source is "twin" prune mesh files, and only after the save succeeded.
  if (body.Source == "twin") pruneMeshes(s, body);
  writeModel(w, body, nullptr);
}

void spatialDetect(Server& s, base::ResponseWriter& w, base::Request& req) {
  spatial::SpatialDetection det;
  if (!decodeJSONBody(req, kDetectionBody, det).ok() || det.RoomID.empty() ||
      det.Objects.size() > kMaxDetectionObjects) {
    writeError(w, 400, "bad_detection", "send one room's detection");
    return;
  }
  // Any other source, empty included, is recorded as "lidar".
  if (det.Source != "lidar" && det.Source != "photo") det.Source = "lidar";
  base::Result<MergeReply> merged = mergeAndSave(s, det);
  if (!merged.ok()) {
    // A stored room without an outline is a damaged file, not the caller's fault.
    writeError(w, 500, "internal", merged.error().code() == "no_outline" ? "internal error" : merged.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("model", merged->Model);
    jw.Key("added");
    // The three counts say how many objects the merge added, kept as the caller had them, and
    // updated.
    jw.Int(merged->Counts.Added);
    jw.Key("keptYours");
    jw.Int(merged->Counts.KeptYours);
    jw.Key("updated");
    jw.Int(merged->Counts.Updated);
    jw.EndObject();
  });
}

// --- meshes ---

// The stored file at path as it is; 404 "not_found" with missing when the path is empty
// or the file cannot be read.
void serveStored(base::ResponseWriter& w, const std::string& path, std::string_view missing, std::string_view type,
                 std::string_view cache) {
  // An empty path, from a bad id or no setup directory, takes the same 404 path as an unreadable
  // file, so callers need not test it first.
  base::Result<std::string> bytes = path.empty() ? base::Result<std::string>(base::Error(std::string(missing)))
                                                 : base::ReadFile(path);
  if (!bytes.ok()) {
    writeError(w, 404, "not_found", missing);
    return;
  }
  w.header().Set("Content-Type", type);
  w.header().Set("Cache-Control", cache);
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

// Each mesh is stored in this directory as "<id>.json".
std::string meshDir(const Server& s) { return dataPath(s, "spatial-meshes"); }

constexpr std::string_view kMeshExt = ".json";

// The name must be longer than ".json" itself, so a file named just ".json" is not taken for a
// mesh.
bool endsWithJSON(const std::string& name) {
  return name.size() > kMeshExt.size() && name.compare(name.size() - kMeshExt.size(), kMeshExt.size(), kMeshExt) == 0;
}

void pruneMeshes(Server& s, const spatial::HomeSpatialModel& model) {
  if (s.setupDir.empty()) return;
  // Collects every MeshID named by any level of detail of any object or library entry in the
  // model.
  std::set<std::string> named;
  for (const auto* list : {&model.Objects, &model.Library})
    for (const spatial::SpatialObject& o : *list)
      if (o.Geometry)
        for (const spatial::SpatialLOD& l : o.Geometry->Lods)
          if (!l.MeshID.empty()) named.insert(l.MeshID);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(meshDir(s));
  // An unreadable directory, for example one not created yet, means nothing is pruned.
  if (!entries.ok()) return;
  for (const base::DirEntry& e : *entries) {
    if (!endsWithJSON(e.name)) continue;
    // For example, "abc.json" is kept when some level of detail names "abc" and removed otherwise;
    // files not ending in .json are left alone, and removal errors are ignored.
    if (named.count(e.name.substr(0, e.name.size() - kMeshExt.size()))) continue;
    (void)base::RemoveAll(base::JoinPath(meshDir(s), e.name));
  }
}

void spatialMeshList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<std::string> ids;
  // The ids are file names with ".json" stripped; the list is empty when there is no setup
  // directory or the directory cannot be read.
  if (!s.setupDir.empty())
    if (auto entries = base::ReadDir(meshDir(s)); entries.ok())
      for (const base::DirEntry& e : *entries)
        if (endsWithJSON(e.name)) ids.push_back(e.name.substr(0, e.name.size() - kMeshExt.size()));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ids", ids);
    jw.EndObject();
  });
}

void spatialMeshGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  // An invalid id or a missing setup directory yields an empty path, which serveStored answers
  // with 404.
  const std::string path =
      spatial::IsMeshID(id) && !s.setupDir.empty() ? base::JoinPath(meshDir(s), id + std::string(kMeshExt)) : "";
  // Clients may cache a mesh privately for 300 seconds.
  serveStored(w, path, "no such mesh", "application/json", "private, max-age=300");
}

void spatialMeshPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string id = req.PathValue("id");
  // A missing setup directory is answered here as a bad id (400), not 409 as the other saves
  // answer it.
  if (!spatial::IsMeshID(id) || s.setupDir.empty()) {
    writeError(w, 400, "bad_id", "not a mesh id");
    return;
  }
  spatial::SpatialMesh mesh;
  base::Result<std::string> body = readLimited(req, kMeshBody);
  if (!body.ok() || !base::DecodeJson(*body, mesh, {.strict = false, .first_value_only = true}).ok() ||
      !spatial::ValidMesh(mesh)) {
    writeError(w, 400, "bad_mesh", "the mesh is not valid");
    return;
  }
  // The mesh directory is created owner-only (0700) on the first upload.
  base::Status st = base::MkdirAll(meshDir(s), 0700);
  if (st.ok()) {
    base::Result<std::string> text = base::ToJson(mesh);
    st = text.ok() ? base::WriteFileDurable(base::JoinPath(meshDir(s), id + std::string(kMeshExt)), *text)
                   : base::Status(text.error());
  }
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("id", id);
    jw.Key("vertices");
    // The counts assume three numbers per vertex and three indices per triangle: 9 positions give
    // 3 vertices and 6 indices give 2 triangles; integer division drops any remainder.
    jw.Int(static_cast<std::int64_t>(mesh.Positions.size() / 3));
    jw.Key("triangles");
    jw.Int(static_cast<std::int64_t>(mesh.Indices.size() / 3));
    jw.EndObject();
  });
}

// --- the twin archive ---

std::string archiveDir(const Server& s) { return dataPath(s, "twin-archive"); }

// Empty for no setup directory, a kind whose limit is 0, or an invalid name, and every caller
// treats empty as a rejection; files sit in archive/<kind>/<name>.
std::string archivePath(const Server& s, std::string_view kind, std::string_view name) {
  if (s.setupDir.empty() || spatial::ArchiveKindLimit(kind) == 0 || !spatial::IsArchiveName(name)) return "";
  return base::JoinPath(base::JoinPath(archiveDir(s), kind), name);
}

// Sums the sizes of all non-directory entries under the archive, skipping sizes of 0 or less; the
// Walk status is discarded.
std::uint64_t archiveUsage(const Server& s) {
  std::uint64_t total = 0;
  (void)base::Walk(archiveDir(s), [&](const base::WalkEntry& e) -> base::Result<base::WalkAction> {
    if (e.info.kind != base::FileKind::kDir && e.info.size > 0) total += static_cast<std::uint64_t>(e.info.size);
    return base::WalkAction::kContinue;
  });
  return total;
}

// Held from the quota check to the end of the write, so that uploads side by side
// cannot pass the archive's limit together.
std::mutex& archiveLock() {
  // A function-local static, so upload and delete share one mutex for the process.
  static std::mutex mu;
  return mu;
}

void twinArchivePut(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string kind = req.PathValue("kind");
  const std::string path = archivePath(s, kind, req.PathValue("name"));
  if (path.empty()) {
    writeError(w, 400, "bad_name", "not an archive file name");
    return;
  }
  // A non-empty path means the kind's limit is non-zero, so this read has a real bound.
  base::Result<std::string> body = readLimited(req, spatial::ArchiveKindLimit(kind));
  if (!body.ok() || body->empty()) {
    writeError(w, 400, "bad_file", "the file is empty or too large");
    return;
  }
  std::lock_guard<std::mutex> lock(archiveLock());
  // A file being replaced still counts in the usage, so replacing it needs room for both copies;
  // going over the limit is answered 507 (Insufficient Storage).
  if (body->size() + archiveUsage(s) > spatial::kArchiveMax) {
    writeError(w, 507, "archive_full", "the twin archive is full");
    return;
  }
  // The kind's subdirectory is created owner-only on first use.
  base::Status st = base::MkdirAll(base::DirName(path), 0700);
  if (st.ok()) st = base::WriteFileDurable(path, *body);
  if (!st.ok()) {
    writeError(w, 500, "internal", st.error().message());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("kind", kind);
    jw.Field("name", req.PathValue("name"));
    jw.Key("bytes");
    jw.Int(static_cast<std::int64_t>(body->size()));
    jw.EndObject();
  });
}

void twinArchiveGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  serveStored(w, archivePath(s, req.PathValue("kind"), req.PathValue("name")), "no such file",
              "application/octet-stream", "private, no-store");
}

void twinArchiveDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  const std::string path = archivePath(s, req.PathValue("kind"), req.PathValue("name"));
  // An invalid kind or name is answered 404 here, not 400 as on upload.
  if (path.empty()) {
    writeError(w, 404, "not_found", "no such file");
    return;
  }
  {
    // Takes the upload lock so a delete cannot land between an upload's quota check and its write;
    // the unlink result is ignored, so a missing file still answers "deleted".
    std::lock_guard<std::mutex> lock(archiveLock());
    (void)::unlink(path.c_str());
  }
  writeTrue(w, 200, "deleted");
}

struct ArchiveEntry {
  std::string Kind;
  std::string Name;
  std::int64_t Bytes = 0;
};

void twinArchiveList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<ArchiveEntry> files;
  std::int64_t total = 0;
  // Only the known kinds' directories are listed, and an unreadable one is skipped; the total
  // covers just the listed files, unlike archiveUsage, which walks the whole tree.
  if (!s.setupDir.empty())
    for (const std::string& kind : spatial::ArchiveKinds())
      if (auto entries = base::ReadDir(base::JoinPath(archiveDir(s), kind)); entries.ok())
        for (const base::DirEntry& e : *entries) {
          if (e.info.kind == base::FileKind::kDir) continue;
          files.push_back({kind, e.name, e.info.size});
          total += e.info.size;
        }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("files");
    jw.BeginArray();
    for (const ArchiveEntry& f : files) {
      jw.BeginObject();
      jw.Field("kind", f.Kind);
      jw.Field("name", f.Name);
      jw.Key("bytes");
      jw.Int(f.Bytes);
      jw.EndObject();
    }
    jw.EndArray();
    jw.Key("bytes");
    jw.Int(total);
    jw.EndObject();
  });
}

}  // namespace

// Reading the plan needs read scope, replacing it needs admin.
void routeFloorPlan(Router& r, Server& s) {
  r.Handle("GET /api/v1/floorplan", guardedRoute(s, auth::kScopeRead, floorPlanGet));
  r.Handle("PUT /api/v1/floorplan", guardedRoute(s, auth::kScopeAdmin, floorPlanPut));
}

// Reading the model and meshes needs read scope; every write and the whole twin archive need
// admin.
void routeSpatial(Router& r, Server& s) {
  r.Handle("GET /api/v1/spatial", guardedRoute(s, auth::kScopeRead, spatialGet));
  r.Handle("PUT /api/v1/spatial", guardedRoute(s, auth::kScopeAdmin, spatialPut));
  r.Handle("POST /api/v1/spatial/detections", guardedRoute(s, auth::kScopeAdmin, spatialDetect));
  r.Handle("GET /api/v1/spatial/meshes", guardedRoute(s, auth::kScopeRead, spatialMeshList));
  r.Handle("GET /api/v1/spatial/meshes/{id}", guardedRoute(s, auth::kScopeRead, spatialMeshGet));
  r.Handle("PUT /api/v1/spatial/meshes/{id}", guardedRoute(s, auth::kScopeAdmin, spatialMeshPut));
  r.Handle("GET /api/v1/twin/archive", guardedRoute(s, auth::kScopeAdmin, twinArchiveList));
  r.Handle("GET /api/v1/twin/archive/{kind}/{name}", guardedRoute(s, auth::kScopeAdmin, twinArchiveGet));
  r.Handle("PUT /api/v1/twin/archive/{kind}/{name}", guardedRoute(s, auth::kScopeAdmin, twinArchivePut));
  r.Handle("DELETE /api/v1/twin/archive/{kind}/{name}", guardedRoute(s, auth::kScopeAdmin, twinArchiveDelete));
}

}  // namespace tarvel::api
