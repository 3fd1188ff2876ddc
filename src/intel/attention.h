// The attention item: one entry of the home-wide attention feed, and the attention
// sources, functions that other parts of the hub register with the intelligence
// (Intel::AddAttentionSource) to contribute items of their own (the guardian's alerts,
// the cabinet, plugins, the home network). The feed calls the sources in registration
// order, outside the intelligence's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "intel/shared.h"

namespace tarvel::intel {

struct AttentionItem {
  std::string Key;       // unique in one feed; a prefix and an id ("anomaly:...")
  std::string Kind;
  std::string Severity;  // "info", "notice", "important" or "critical"
  intel::Text Title;
  std::string Detail;                    // omitted when empty
  std::optional<intel::Text> DetailText;  // omitted when absent
  std::string Subject;                   // omitted when empty
  std::string Room;                      // omitted when empty
  base::Time Since;
  double Score = 0;
  std::string Action;  // omitted when empty
  std::string Ref;     // omitted when empty
  bool Notify = false;
};
void jsonFields(base::JsonRecord& r, AttentionItem& a);

using AttentionSource = std::function<std::vector<AttentionItem>()>;

}  // namespace tarvel::intel
