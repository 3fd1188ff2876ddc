/*
 * Declares how an AttentionItem is written to JSON under the record name "intel.AttentionItem".
 * Fields marked kJsonOmitEmpty are left out when empty, while key, kind, severity, title, since,
 * score and notify are always written.
 */
#include "intel/attention.h"

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, AttentionItem& a) {
  r.Name("intel.AttentionItem")
      .Field("key", a.Key)
      .Field("kind", a.Kind)
      .Field("severity", a.Severity)
      .Field("title", a.Title)
      .Field("detail", a.Detail, base::kJsonOmitEmpty)
      .Field("detailText", a.DetailText, base::kJsonOmitEmpty)
      .Field("subject", a.Subject, base::kJsonOmitEmpty)
      .Field("room", a.Room, base::kJsonOmitEmpty)
      .Field("since", a.Since)
      .Field("score", a.Score)
      .Field("action", a.Action, base::kJsonOmitEmpty)
      .Field("ref", a.Ref, base::kJsonOmitEmpty)
      .Field("notify", a.Notify);
}

}  // namespace tarvel::intel
