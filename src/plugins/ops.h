// The Plugin API operation catalog: every operation of Plugin API "0.1" a running plugin
// can call, with the permission a call needs, whether it writes, how stable it is, the
// class of household data it touches and a one-line reference text. The gateway treats an
// operation that is not here as absent and serves first-party operations to OFFICIAL
// plugins only; view validation, package checks and plugin skills rely on `isReadOp`.
//
// Constant data built on first use and never changed; read without a lock from any
// thread. Returned references and pointers stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace tarvel::plugins {

// One catalog row. When written as JSON the keys are name, permission (left out when
// empty), write, stability, data (left out when empty) and doc; FirstParty is never
// written.
struct OpSpec {
  std::string Name;        // dotted lower camel case, unique
  std::string Permission;  // permission id a caller must hold; empty when none
  bool Write = false;      // records, publishes, requests or changes something
  std::string Stability;   // "stable", "experimental" or "internal"
  std::string Data;        // data category read or recorded; empty when none
  std::string Doc;         // reference text: what it does, {arguments} and result
  bool FirstParty = false;  // served to the hub's own first-party plugins only
};

// Writes the row with the keys above.
void jsonFields(base::JsonRecord& r, OpSpec& op);

// The 71 public operations in catalog order (listings, the API explorer).
const std::vector<OpSpec>& publicOps();
// The three first-party operations.
const std::vector<OpSpec>& firstPartyOps();

// Lookup by name over the public operations followed by the first-party ones.
class OpCatalog {
 public:
  OpCatalog();

  // The row of a name, or nullptr when absent. Names are compared exactly.
  const OpSpec* Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  std::size_t size() const { return index_.size(); }

 private:
  std::unordered_map<std::string_view, const OpSpec*> index_;  // views into the op lists
};

// The 74 operations.
const OpCatalog& opCatalog();

// True when the name is in the catalog, does not write, is not first-party and is not
// inbox.poll (which waits for the plugin's own messages): the operations a view or a
// declarative skill may take its data from.
bool isReadOp(std::string_view name);

}  // namespace tarvel::plugins
