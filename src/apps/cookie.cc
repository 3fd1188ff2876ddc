/*
 * Rebuilds the Cookie headers without one named cookie, keeping the remaining pieces in their
 * order.
 */
#include "apps/cookie.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace tarvel::apps {

void stripCookie(base::Headers& headers, std::string_view name) {
  std::vector<std::string> kept;
  for (const std::string& value : headers.Values("Cookie")) {
    std::string_view rest = value;
    for (;;) {
      std::size_t semi = rest.find(';');
      std::string_view piece = base::TrimSpace(rest.substr(0, semi));
      // A piece without "=" is compared whole, and empty pieces from ";;" or a trailing ";" are
      // dropped.
      if (!piece.empty() && piece.substr(0, piece.find('=')) != name) kept.emplace_back(piece);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  headers.Del("Cookie");
  if (kept.empty()) return;
  std::string joined;
  for (const std::string& k : kept) joined += (joined.empty() ? "" : "; ") + k;
  headers.Set("Cookie", joined);
}

}  // namespace tarvel::apps
