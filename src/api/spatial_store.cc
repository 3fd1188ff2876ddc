/*
 * Loads the spatial model from spatial.json, or derives it from floorplan.json when that file is
 * missing, undecodable or unversioned, and saves it with a raised revision. mergeAndSave holds
 * SpatialLock across load, MergeDetection and saveSpatial, and the live world is re-projected only
 * after the durable write succeeds.
 */
#include "api/spatial_store.h"

#include <limits>

#include "api/server.h"
#include "base/files.h"
#include "base/json.h"
#include "model/device.h"
#include "spatial/floorplan.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// Both model files are read with this cap: 16 << 20 is 16,777,216 bytes.
constexpr std::size_t kMaxModelFile = 16u << 20;

std::string dataFile(const Server& s, std::string_view name) {
  return s.setupDir.empty() ? std::string() : base::JoinPath(s.setupDir, name);
}

}  // namespace

std::mutex& SpatialLock() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::string> deviceTypes(const Server& s) {
  std::map<std::string, std::string> out;
  if (!s.store) return out;
  base::Result<std::vector<model::Device>> all = s.store->Devices("", "");
  // A failed device read gives an empty map, so the floor plan is still derived, without device
  // types.
  if (!all.ok()) return out;
  for (const model::Device& d : *all) out[d.ID] = d.Type;
  return out;
}

std::optional<spatial::HomeSpatialModel> loadSpatialModel(const Server& s) {
  if (s.setupDir.empty()) return std::nullopt;
  const base::JsonDecodeOptions lenient{.strict = false, .first_value_only = false};
  if (base::Result<std::string> bytes = base::ReadFileLimited(dataFile(s, spatial::kSpatialFile), kMaxModelFile);
      bytes.ok()) {
    spatial::HomeSpatialModel m;
    // A file that fails to decode or keeps Version 0 falls through to the floor plan instead of
    // failing the read.
    if (base::DecodeJson(*bytes, m, lenient).ok() && m.Version > 0) return m;
  }
  base::Result<std::string> plan = base::ReadFileLimited(dataFile(s, spatial::kFloorPlanFile), kMaxModelFile);
  if (!plan.ok()) return std::nullopt;
  spatial::FloorPlan fp;
  if (!base::DecodeJson(*plan, fp, lenient).ok()) return std::nullopt;
  return spatial::SpatialFromFloorPlan(fp, deviceTypes(s), s.wallNow());
}

base::Status saveSpatial(Server& s, spatial::HomeSpatialModel& model) {
  if (s.setupDir.empty()) return base::Error::Code("unavailable", "not available here");
  // Checked before the increment below, since raising the maximum would overflow a signed integer.
  if (model.Revision >= std::numeric_limits<std::int64_t>::max())
    return base::Error("the model's revision cannot be raised");
  // Working on a copy keeps the caller's model unchanged when encoding or the write fails; it is
  // replaced only once the file is written.
  spatial::HomeSpatialModel next = model;
  next.Version = 1;
  next.Units = "m";
  next.UpdatedAt = s.wallNow();
  next.Revision++;
  TRY(std::string text, base::ToJson(next));
  RETURN_IF_ERROR(base::WriteFileDurable(dataFile(s, spatial::kSpatialFile), text));
  model = std::move(next);
  s.projectWorld();
  return base::Ok();
}

base::Result<MergeReply> mergeAndSave(Server& s, const spatial::SpatialDetection& det) {
  std::lock_guard<std::mutex> lock(SpatialLock());
  MergeReply reply;
  if (std::optional<spatial::HomeSpatialModel> m = loadSpatialModel(s)) {
    reply.Model = std::move(*m);
  } else {
    // A fresh model starts at revision 0, so its first save writes revision 1.
    reply.Model.Version = 1;
    reply.Model.Units = "m";
  }
  TRY(reply.Counts, spatial::MergeDetection(reply.Model, det, s.wallNow()));
  RETURN_IF_ERROR(saveSpatial(s, reply.Model));
  return reply;
}

HomeSpatialModel spatialProjection(const spatial::HomeSpatialModel& m) {
  HomeSpatialModel out;
  out.Revision = m.Revision;
  for (const spatial::SpatialObject& o : m.Objects) {
    SpatialObject p;
    p.ID = o.ID;
    p.RoomID = o.RoomID;
    p.Category = o.Category;
    p.Label = o.Label;
    p.Position = {o.Position.X, o.Position.Y, o.Position.Z};
    p.Dimensions = {o.Dimensions.X, o.Dimensions.Y, o.Dimensions.Z};
    p.Rotation = {o.Rot.Yaw, o.Rot.Pitch, o.Rot.Roll};
    p.Level = static_cast<int>(o.Level);
    p.DeviceID = o.DeviceID;
    p.Attributes = o.Attributes;
    out.Objects.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarvel::api
