// The catalog of local components: the optional components the host agent can install on
// the home computer beside the hub (Home Assistant, an MQTT broker, NAS storage, local
// AI, a video recorder, a side router and more), each with what it needs, recommends and
// excludes, what it costs in download, memory and disk, what hardware it needs and where
// the user finds it afterwards. The planner (plan.h) works only over a Catalog.
//
// The hub's own catalog is a JSON document compiled into the program; Default() decodes
// and checks it once and hands out the same read-only value for the life of the process.
// Load does the same for any document (tests use it for catalogs the built-in one does
// not exercise).
//
// Thread-safe: a Catalog is never changed after Load, so any number of threads read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::modules {

// A text in the languages "en" and "zh"; a missing language reads as empty.
using Text = std::map<std::string, std::string>;
// The text of lang in t, "" when absent.
const std::string& In(const Text& t, const std::string& lang);

// What a component needs of the computer; every member left out of JSON when empty.
struct Hardware {
  std::int64_t MinRAMMB = 0;          // refused below nine tenths of this
  std::int64_t RecommendedRAMMB = 0;  // warned below nine tenths of this
  std::int64_t MinFreeGB = 0;         // informative
  bool DataDiskRecommended = false;
  std::int64_t MinNICs = 0;  // wired network ports
  bool Virtualization = false;
  std::vector<std::string> Arch;  // "amd64", "arm64"; empty means every architecture
};
void jsonFields(base::JsonRecord& r, Hardware& h);

// One component. A reference (in Requires, RequiresOneOf, Recommends, Conflicts) is a
// component id or "external:" followed by a provider key of the catalog's External.
struct Module {
  std::string ID;    // ^[a-z][a-z0-9-]{1,30}$
  std::string Kind;  // "core", "container" or "vm"
  std::string Tier;  // "required", "optional" or "advanced"; only "required" matters
  std::vector<std::string> Profiles;
  Text Name;
  Text Summary;
  Text Notes;
  std::optional<bool> Available;  // absent: available
  Text UnavailableReason;
  std::vector<std::string> Requires;
  std::vector<std::vector<std::string>> RequiresOneOf;
  Text OneOfFor;
  std::vector<std::string> Recommends;
  std::vector<std::string> Conflicts;
  std::vector<std::string> Images;
  std::int64_t DownloadMB = 0;
  std::int64_t RAMMB = 0;
  std::int64_t DiskGB = 0;
  modules::Hardware Hardware;  // always written, {} when all members are empty
  std::vector<std::int64_t> Ports;
  std::vector<std::string> Provides;
  std::string License;
  std::string UI;  // the client route ("#/...") where the component is used
  std::int64_t WebPort = 0;
  std::string WebPath;
  bool Access = false;  // has sign-in details an administrator may read

  bool IsAvailable() const { return !Available.has_value() || *Available; }
};
void jsonFields(base::JsonRecord& r, Module& m);

inline constexpr std::string_view kExternalPrefix = "external:";

struct Plan;
struct Presence;
struct Host;
struct Request;

class Catalog {
 public:
  std::int64_t Schema = 0;
  std::vector<Module> Modules;  // document order, the order of the component list
  std::map<std::string, Text> External;  // provider key to display name

  // The component with this id, or nullptr.
  const Module* Find(std::string_view id) const;
  // The sorted ids of the present components (true in present) other than id that
  // need id: it is in their requires, or in a one-of group of theirs no other member of
  // which is satisfied (an "external:" member by external, any other by present).
  std::vector<std::string> Dependents(std::string_view id, const std::map<std::string, bool>& present,
                                      const std::map<std::string, bool>& external) const;
  // The sorted ids of the components the host agent manages: kind container or vm, tier
  // not required, available.
  std::vector<std::string> Managed() const;
  // The display name of a reference: the provider's name for "external:" + key, the
  // component's name for a known id, an empty text otherwise.
  Text name(std::string_view ref) const;
  // Every component after everything it requires ("external:" entries under requires
  // listed as names of their own), from a depth-first walk over the ids in byte order;
  // "dependency cycle: a → b → a" when requires loop.
  base::Result<std::vector<std::string>> order() const;
  // The plan of a request over the presence sets and the host facts (plan.h).
  modules::Plan Plan(const Presence& in, const Host& host, const Request& req) const;

  // The order Load checked, kept for the planner.
  const std::vector<std::string>& dependencyOrder() const { return order_; }

 private:
  friend base::Result<Catalog> Load(std::string_view bytes);
  std::map<std::string, std::size_t, std::less<>> index_;  // id to position in Modules
  std::vector<std::string> order_;
};
void jsonFields(base::JsonRecord& r, Catalog& c);

// Decodes a catalog document (undeclared keys ignored) and checks it: ids ("module id
// %q", "module %s listed twice"), one-of groups ("%s: a one-of group needs at least two
// choices"), references ("%s: unknown external provider %s", "%s: unknown module %s")
// and the dependency order. The first failure is returned.
base::Result<Catalog> Load(std::string_view bytes);

// The built-in catalog, loaded on first use and shared read-only. A built-in document
// that fails its checks is a build fault: every call then aborts the calling request
// with "modules: built-in catalog: " and the error (a thrown std::logic_error, which the
// request recoverer answers as 500 "internal").
const Catalog& Default();

// The compiled-in catalog document.
std::string_view BuiltInDocument();

}  // namespace tarvel::modules
