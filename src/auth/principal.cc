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

void toJson(const Principal& p, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("kind", p.Kind);
  w.FieldOmitEmpty("id", p.ID);
  w.Field("name", p.Name);
  w.EndObject();
}

}  // namespace tarvel::auth
