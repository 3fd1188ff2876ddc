/*
 * Shapes the "blueprint/list" result into flat, sorted entries and checks what the owner sends for
 * import and deletion. ListBlueprints reads each entry's metadata and flattens nested input
 * sections into one map. The other functions are pure checks on strings.
 */
#include "haadmin/blueprints.h"

#include <algorithm>

#include "base/text.h"
#include "haadmin/address.h"

namespace tarvel::haadmin {

namespace {

constexpr std::size_t kMaxImportURL = 500;

std::string text(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// An object member holding an object "input" is taken as a section and its inputs are lifted up. A
// non-object member becomes an empty object. A later key of the same name overwrites an earlier
// one.
void flatten(const base::Json& inputs, std::map<std::string, base::Json>& out) {
  for (const base::JsonMember& m : inputs.members()) {
    if (m.value.is_object()) {
      if (const base::Json* inner = m.value.Find("input"); inner != nullptr && inner->is_object()) {
        flatten(*inner, out);
        continue;
      }
      out[m.key] = m.value;
    } else {
      out[m.key] = base::Json::Object();
    }
  }
}

}  // namespace

void jsonFields(base::JsonRecord& r, Blueprint& b) {
  r.Name("haadmin.Blueprint")
      .Field("path", b.Path)
      .Field("name", b.Name)
      .Field("description", b.Description, base::kJsonOmitEmpty)
      .Field("sourceUrl", b.SourceURL, base::kJsonOmitEmpty)
      .Field("inputs", b.Inputs, base::kJsonGeneric)
      .Field("error", b.Error, base::kJsonOmitEmpty);
}

std::vector<Blueprint> ListBlueprints(const base::Json& result) {
  std::vector<Blueprint> list;
  for (const base::JsonMember& m : result.members()) {
    Blueprint b;
    b.Path = m.key;
    // The path stands in as the name until the metadata gives a non-empty one.
    b.Name = m.key;
    b.Error = text(m.value, "error");
    if (const base::Json* meta = m.value.Find("metadata"); meta != nullptr && meta->is_object()) {
      if (std::string name = text(*meta, "name"); !name.empty()) b.Name = name;
      b.Description = text(*meta, "description");
      b.SourceURL = text(*meta, "source_url");
      if (const base::Json* in = meta->Find("input"); in != nullptr && in->is_object()) flatten(*in, b.Inputs);
    }
    list.push_back(std::move(b));
  }
  // Equal names keep Home Assistant's order because the sort is stable.
  std::stable_sort(list.begin(), list.end(), [](const Blueprint& a, const Blueprint& b) { return a.Name < b.Name; });
  return list;
}

base::Result<std::string> BlueprintImportURL(std::string_view sent) {
  base::Result<Address> a = ParseAddress(base::TrimSpace(sent));
  // The 500-byte limit applies to the text as sent, before trimming. The returned address is the
  // parsed one written out again, with escapes applied.
  if (!a.ok() || a->scheme != "https" || a->host.empty() || sent.size() > kMaxImportURL)
    return base::Error::Code("bad_url", "paste the blueprint's https:// link (community forum, GitHub or gist)");
  return a->String();
}

std::string BlueprintFileName(std::string_view suggested) {
  // Removes one final ".yaml", so "a" and "a.yaml" both give "a.yaml", while "a.yaml.yaml" stays
  // as it is.
  if (suggested.ends_with(".yaml")) suggested.remove_suffix(5);
  return std::string(suggested) + ".yaml";
}

bool BlueprintPathOK(std::string_view path) {
  // Refuses any "..", even inside a name such as "a..b.yaml".
  return !path.empty() && path.find("..") == std::string_view::npos && path.ends_with(".yaml");
}

}  // namespace tarvel::haadmin
