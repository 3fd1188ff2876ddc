/*
 * Normalises a name by dropping leading and trailing white space, collapsing inner runs to one
 * blank, and bounding the length in code points.
 */
#include "rooms/names.h"

#include "base/text.h"

namespace tarvel::rooms {

std::optional<std::string> CleanName(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    std::string_view piece = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (base::IsSpace(r.rune)) {
      // A gap opens only after kept text, so leading blanks vanish and a trailing gap is never
      // written.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.append(piece);
  }
  if (out.empty() || base::RuneCount(out) > kNameMax) return std::nullopt;
  return out;
}

}  // namespace tarvel::rooms
