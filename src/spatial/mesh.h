// The stored triangle meshes of reconstructed objects (one JSON file per mesh, named
// after its id) and the names of the twin archive's raw files. The hub checks a mesh's
// shape and ranges and normalises its material colours; it does not interpret the
// numbers further.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarvel::spatial {

struct MeshPart {
  std::int64_t Material = 0;
  std::int64_t Start = 0;
  std::int64_t Count = 0;
};
void jsonFields(base::JsonRecord& r, MeshPart& x);

struct MeshMaterial {
  std::string Name;
  std::string Kind;
  std::string Color;  // "#rrggbb"
  double Roughness = 0;
  double Metalness = 0;
  double Opacity = 0;
};
void jsonFields(base::JsonRecord& r, MeshMaterial& x);

struct SpatialMesh {
  std::int64_t V = 0;
  std::vector<std::int32_t> Positions;  // x, y, z of each vertex
  std::vector<std::int64_t> Colors;     // r, g, b of each vertex, or none
  std::vector<std::int32_t> Indices;    // three vertex numbers a triangle
  std::vector<MeshPart> Parts;
  std::vector<MeshMaterial> Materials;
};
void jsonFields(base::JsonRecord& r, SpatialMesh& x);

// The mesh's checks, in order; material colours are replaced by their HexColor form.
bool ValidMesh(SpatialMesh& m);

// An ASCII letter or digit, then up to 120 letters, digits, dots, underscores or hyphens.
bool IsArchiveName(std::string_view name);

// The largest file of an archive kind ("plans" 64 MiB, "photos" 16 MiB); 0 for another kind.
std::size_t ArchiveKindLimit(std::string_view kind);
// The archive kinds in listing order.
inline const std::vector<std::string>& ArchiveKinds() {
  static const std::vector<std::string> kinds = {"photos", "plans"};
  return kinds;
}
inline constexpr std::uint64_t kArchiveMax = 4ull << 30;

}  // namespace tarvel::spatial
