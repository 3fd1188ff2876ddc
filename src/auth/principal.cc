/*
 * Scope names, the two pointer checks on principals, and the JSON form of a Principal; Can's
 * comparison depends on read, control and admin being 0, 1 and 2.
 */
#include "auth/principal.h"

#include "base/json.h"

namespace tarvel::auth {

const char* ScopeName(Scope s) {
  switch (s) {
    case kScopeControl: return "control";
    case kScopeAdmin: return "admin";
    default: return "read";
  }
}

bool Can(const Principal* p, Scope level) { return p != nullptr && p->Scope >= level; }

bool SeesOnly(const Principal* p) { return p != nullptr && p->Access.has_value() && p->Access->Guest; }

void jsonFields(base::JsonRecord& r, Principal& p) {
  r.Name("auth.Principal")
      .Field("kind", p.Kind)
      .Field("id", p.ID, base::kJsonOmitEmpty)
      .Field("name", p.Name);
}

}  // namespace tarvel::auth
