/*
 * Gives the spatial mesh types their JSON form and checks uploaded meshes. ValidMesh enforces size
 * and range limits on positions, colours, indices, materials and parts, and rewrites each material
 * colour through HexColor as it goes. Two helpers check archive file names and give the byte limit
 * for each archive kind.
 */
#include "spatial/mesh.h"

#include "spatial/model.h"

namespace tarvel::spatial {

using base::kJsonOmitEmpty;

void jsonFields(base::JsonRecord& r, MeshPart& x) {
  r.Name("spatial.meshPart").Field("material", x.Material).Field("start", x.Start).Field("count", x.Count);
}

void jsonFields(base::JsonRecord& r, MeshMaterial& x) {
  r.Name("spatial.meshMaterial")
      .Field("name", x.Name)
      .Field("kind", x.Kind)
      .Field("color", x.Color)
      .Field("roughness", x.Roughness)
      .Field("metalness", x.Metalness)
      .Field("opacity", x.Opacity);
}

void jsonFields(base::JsonRecord& r, SpatialMesh& x) {
  // Colors is left out of the JSON when empty, and ValidMesh treats it as optional too.
  r.Name("spatial.SpatialMesh")
      .Field("v", x.V)
      .Field("positions", x.Positions)
      .Field("colors", x.Colors, kJsonOmitEmpty)
      .Field("indices", x.Indices)
      .Field("parts", x.Parts)
      .Field("materials", x.Materials);
}

namespace {

// Vertices are counted as position triples, so 200000 vertices allow 600000 position integers.
constexpr std::size_t kMaxVertices = 200000;
constexpr std::size_t kMaxIndices = 1200000;
constexpr std::int32_t kMaxCoordinate = 30000;

}  // namespace

// The checks run in order and return false at the first failure. Material colours rewritten before
// a later check fails stay rewritten. For example, 9 positions make 3 vertices, so every index
// must be 0, 1 or 2.
bool ValidMesh(SpatialMesh& m) {
  if (m.V != 1) return false;
  const std::size_t n = m.Positions.size();
  if (n < 3 || n > 3 * kMaxVertices || n % 3 != 0) return false;
  if (m.Indices.size() % 3 != 0 || m.Indices.size() > kMaxIndices) return false;
  if (!m.Colors.empty()) {
    // Colour components match positions one to one, three per vertex, each a byte value 0..255.
    if (m.Colors.size() != n) return false;
    for (std::int64_t c : m.Colors)
      if (c < 0 || c > 255) return false;
  }
  const std::int64_t vertices = static_cast<std::int64_t>(n / 3);
  for (std::int32_t i : m.Indices)
    if (i < 0 || i >= vertices) return false;
  for (std::int32_t p : m.Positions)
    if (p < -kMaxCoordinate || p > kMaxCoordinate) return false;
  if (m.Materials.empty() || m.Materials.size() > 64 || m.Parts.size() > 256) return false;
  for (MeshMaterial& mat : m.Materials) {
    // The colour is normalised first, so an empty result rejects the mesh, and a valid mesh is
    // left with normalised colours.
    mat.Color = HexColor(mat.Color);
    if (mat.Name.size() > 40 || mat.Kind.size() > 20 || mat.Color.empty()) return false;
  }
  const std::int64_t materials = static_cast<std::int64_t>(m.Materials.size());
  const std::int64_t indices = static_cast<std::int64_t>(m.Indices.size());
  // Comparing Count against indices - Start avoids overflow in Start + Count. With 6 indices,
  // Start 4 and Count 3, 3 > 2 is rejected.
  for (const MeshPart& p : m.Parts)
    if (p.Material < 0 || p.Material >= materials || p.Start < 0 || p.Count < 0 || p.Start > indices ||
        p.Count > indices - p.Start)
      return false;
  return true;
}

bool IsArchiveName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // A name is 1 to 121 ASCII characters and starts with a letter or digit, so it can't start with
  // '.'. After that, only letters, digits, '.', '_' and '-' are allowed, so no slash.
  if (name.empty() || name.size() > 121 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Plans allow 64 MiB and photos 16 MiB. Any other kind gets 0.
std::size_t ArchiveKindLimit(std::string_view kind) {
  if (kind == "plans") return 64u << 20;
  if (kind == "photos") return 16u << 20;
  return 0;
}

}  // namespace tarvel::spatial
