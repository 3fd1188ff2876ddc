/*
 * Decodes, checks and queries the component catalog. Load decodes the document and builds the
 * index from id to position. It then checks every reference against that index and the external
 * providers, and stores the dependency order. Find, Dependents, Managed and name read the index
 * and the module list without changing them. order does a depth-first walk over requires and the
 * non-external members of one-of groups. Default loads the compiled-in document once and keeps the
 * result for every later call.
 */
#include "modules/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/gofmt.h"

namespace tarvel::modules {

// Returns a reference either into t or to a static empty string, so it stays valid as long as t
// does and never refers to a temporary.
const std::string& In(const Text& t, const std::string& lang) {
  static const std::string empty;
  auto it = t.find(lang);
  return it == t.end() ? empty : it->second;
}

void jsonFields(base::JsonRecord& r, Hardware& h) {
  // Every member carries kJsonOmitEmpty, so an all-empty Hardware writes as {}.
  r.Name("modules.Hardware")
      .Field("minRamMB", h.MinRAMMB, base::kJsonOmitEmpty)
      .Field("recommendedRamMB", h.RecommendedRAMMB, base::kJsonOmitEmpty)
      .Field("minFreeGB", h.MinFreeGB, base::kJsonOmitEmpty)
      .Field("dataDiskRecommended", h.DataDiskRecommended, base::kJsonOmitEmpty)
      .Field("minNics", h.MinNICs, base::kJsonOmitEmpty)
      .Field("virtualization", h.Virtualization, base::kJsonOmitEmpty)
      .Field("arch", h.Arch, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Module& m) {
  // Fields without kJsonOmitEmpty are always written: id, kind, tier, name, summary, the three
  // sizes, hardware and ui.
  r.Name("modules.Module")
      .Field("id", m.ID)
      .Field("kind", m.Kind)
      .Field("tier", m.Tier)
      .Field("profiles", m.Profiles, base::kJsonOmitEmpty)
      .Field("name", m.Name)
      .Field("summary", m.Summary)
      .Field("notes", m.Notes, base::kJsonOmitEmpty)
      .Field("available", m.Available, base::kJsonOmitEmpty)
      .Field("unavailableReason", m.UnavailableReason, base::kJsonOmitEmpty)
      .Field("requires", m.Requires, base::kJsonOmitEmpty)
      .Field("requiresOneOf", m.RequiresOneOf, base::kJsonOmitEmpty)
      .Field("oneOfFor", m.OneOfFor, base::kJsonOmitEmpty)
      .Field("recommends", m.Recommends, base::kJsonOmitEmpty)
      .Field("conflicts", m.Conflicts, base::kJsonOmitEmpty)
      .Field("images", m.Images, base::kJsonOmitEmpty)
      .Field("downloadMB", m.DownloadMB)
      .Field("ramMB", m.RAMMB)
      .Field("diskGB", m.DiskGB)
      .Field("hardware", m.Hardware)
      .Field("ports", m.Ports, base::kJsonOmitEmpty)
      .Field("provides", m.Provides, base::kJsonOmitEmpty)
      .Field("license", m.License, base::kJsonOmitEmpty)
      .Field("ui", m.UI)
      .Field("webPort", m.WebPort, base::kJsonOmitEmpty)
      .Field("webPath", m.WebPath, base::kJsonOmitEmpty)
      .Field("access", m.Access, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Catalog& c) {
  // All three members are written even when empty.
  r.Name("modules.Catalog").Field("schema", c.Schema).Field("modules", c.Modules).Field("external", c.External);
}

namespace {

// A prefix test: a string shorter than the prefix gives a shorter substring and never matches.
bool isExternal(std::string_view ref) { return ref.substr(0, kExternalPrefix.size()) == kExternalPrefix; }

// ^[a-z][a-z0-9-]{1,30}$
bool validID(std::string_view id) {
  // Allows lengths 2 to 31 with a lower-case first letter. "a" and "2fa" fail, "mqtt" passes.
  if (id.size() < 2 || id.size() > 31 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string joinArrow(const std::vector<std::string>& path) {
  std::string out;
  // The separator goes only between elements: ["a","b","a"] gives "a → b → a".
  for (const std::string& p : path) out += (out.empty() ? "" : " → ") + p;
  return out;
}

}  // namespace

const Module* Catalog::Find(std::string_view id) const {
  auto it = index_.find(id);
  // index_ has a transparent comparator, so the string_view is looked up without building a
  // string. The pointer points into Modules and stays valid while the catalog is not changed.
  return it == index_.end() ? nullptr : &Modules[it->second];
}

std::vector<std::string> Catalog::Dependents(std::string_view id, const std::map<std::string, bool>& present,
                                             const std::map<std::string, bool>& external) const {
  auto isTrue = [](const std::map<std::string, bool>& m, std::string_view k) {
    auto it = m.find(std::string(k));
    return it != m.end() && it->second;
  };
  // A reference is satisfied only when its key is present and true. An "external:" reference is
  // looked up in external with the prefix removed.
  auto satisfied = [&](const std::string& ref) {
    if (isExternal(ref)) return isTrue(external, std::string_view(ref).substr(kExternalPrefix.size()));
    return isTrue(present, ref);
  };
  std::vector<std::string> out;
  for (const Module& m : Modules) {
    // Components that are absent or false are skipped, and id itself is never reported.
    if (!isTrue(present, m.ID) || m.ID == id) continue;
    bool needs = std::find(m.Requires.begin(), m.Requires.end(), id) != m.Requires.end();
    for (const auto& group : m.RequiresOneOf) {
      if (needs) break;
      if (std::find(group.begin(), group.end(), id) == group.end()) continue;
      // For a group ["x","y"] and id "x", the module needs x when y is not satisfied. It does not
      // need x when y is present and true.
      needs = std::none_of(group.begin(), group.end(),
                           [&](const std::string& other) { return other != id && satisfied(other); });
    }
    if (needs) out.push_back(m.ID);
  }
  // Sorted so the result does not depend on document order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Catalog::Managed() const {
  std::vector<std::string> out;
  for (const Module& m : Modules)
    if ((m.Kind == "container" || m.Kind == "vm") && m.Tier != "required" && m.IsAvailable()) out.push_back(m.ID);
  std::sort(out.begin(), out.end());
  return out;
}

Text Catalog::name(std::string_view ref) const {
  if (isExternal(ref)) {
    auto it = External.find(std::string(ref.substr(kExternalPrefix.size())));
    return it == External.end() ? Text{} : it->second;
  }
  const Module* m = Find(ref);
  return m ? m->Name : Text{};
}

base::Result<std::vector<std::string>> Catalog::order() const {
  enum Mark { kUnvisited, kVisiting, kDone };
  std::map<std::string, Mark> marks;
  std::vector<std::string> out;
  std::function<base::Status(const std::string&, std::vector<std::string>&)> visit =
      [&](const std::string& id, std::vector<std::string>& path) -> base::Status {
    // marks holds the state of each id. A reference into a std::map stays valid while the
    // recursive calls insert other ids.
    Mark& mark = marks[id];
    // Reaching an id already on the current path means a cycle. The id is appended so the message
    // shows the loop closed, e.g. "a → b → a".
    if (mark == kVisiting) {
      path.push_back(id);
      return base::Error("dependency cycle: " + joinArrow(path));
    }
    if (mark == kDone) return base::Ok();
    mark = kVisiting;
    std::vector<std::string> deps;
    if (const Module* m = Find(id)) {
      // Requires is taken whole, "external:" entries included; those are then visited as ids with
      // no module and no deps. External members of one-of groups are left out.
      deps = m->Requires;
      for (const auto& group : m->RequiresOneOf)
        for (const std::string& ref : group)
          if (!isExternal(ref)) deps.push_back(ref);
    }
    // Sorting the deps, like the outer ids, makes the order and the reported cycle independent of
    // document order.
    std::sort(deps.begin(), deps.end());
    path.push_back(id);
    for (const std::string& d : deps) RETURN_IF_ERROR(visit(d, path));
    path.pop_back();
    // An id is appended only after all its deps, so each id follows what it requires. If c
    // requires b and b requires a, the walk from the sorted ids a, b, c gives [a, b, c].
    marks[id] = kDone;
    out.push_back(id);
    return base::Ok();
  };
  std::vector<std::string> ids;
  for (const Module& m : Modules) ids.push_back(m.ID);
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    std::vector<std::string> path;
    RETURN_IF_ERROR(visit(id, path));
  }
  return out;
}

base::Result<Catalog> Load(std::string_view bytes) {
  Catalog c;
  RETURN_IF_ERROR(base::DecodeJson(bytes, c));
  // Every id is indexed before any reference is checked, so a module may refer to one listed after
  // it.
  for (std::size_t i = 0; i < c.Modules.size(); ++i) {
    const std::string& id = c.Modules[i].ID;
    if (!validID(id)) return base::Error(fmt::format("module id {}", base::Quote(id)));
    // emplace returns false for an id that is already indexed.
    if (!c.index_.emplace(id, i).second) return base::Error(fmt::format("module {} listed twice", id));
  }
  for (const Module& m : c.Modules) {
    std::vector<std::string> refs = m.Requires;
    refs.insert(refs.end(), m.Recommends.begin(), m.Recommends.end());
    refs.insert(refs.end(), m.Conflicts.begin(), m.Conflicts.end());
    for (const auto& group : m.RequiresOneOf) {
      // A one-of group with fewer than two entries is refused before its members are checked.
      if (group.size() < 2) return base::Error(fmt::format("{}: a one-of group needs at least two choices", m.ID));
      refs.insert(refs.end(), group.begin(), group.end());
    }
    for (const std::string& ref : refs) {
      if (isExternal(ref)) {
        const std::string key = ref.substr(kExternalPrefix.size());
        // The provider key is the reference with "external:" removed, and it must be a key of
        // External.
        if (!c.External.contains(key)) return base::Error(fmt::format("{}: unknown external provider {}", m.ID, key));
      } else if (!c.index_.contains(ref)) {
        return base::Error(fmt::format("{}: unknown module {}", m.ID, ref));
      }
    }
  }
  // The walk also rejects cycles, so a catalog whose requires loop never loads.
  TRY(c.order_, c.order());
  return c;
}

const Catalog& Default() {
  // A function-local static is initialized once, even when the first calls are concurrent. A
  // failed load is kept too, so each later call throws the same error again.
  static const base::Result<Catalog> loaded = Load(BuiltInDocument());
  if (!loaded.ok()) throw std::logic_error("modules: built-in catalog: " + loaded.error().message());
  return *loaded;
}

}  // namespace tarvel::modules
