#include "plugins/text.h"

namespace tarvel::plugins {

std::string Text::In(std::string_view lang) const {
  if (auto it = entries.find(std::string(lang)); it != entries.end() && !it->second.empty())
    return it->second;
  if (auto it = entries.find("en"); it != entries.end() && !it->second.empty()) return it->second;
  if (!entries.empty()) return entries.begin()->second;
  return "";
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace tarvel::plugins
