/*
 * Plain string helpers with no shared state: each takes its input by value or view and returns a
 * new string.
 */
#include "ai/text.h"

#include "base/json.h"
#include "base/text.h"

namespace tarvel::ai {

std::string cutText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // The appended "…" is three bytes in UTF-8, so the result can reach max + 3 bytes.
  return std::string(base::TruncateUTF8(s, max)) + "…";
}

std::string hideKey(std::string text, std::string_view key) {
  if (key.empty()) return text;
  // The search resumes just after the inserted "***", so the replacement is never rescanned.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
  return text;
}

std::string serverMessage(std::string_view body) {
  std::string msg(base::TrimSpace(body));
  if (base::Result<base::Json> j = base::ParseJson(msg); j.ok() && j->is_object())
    if (const base::Json& m = (*j)["error"]["message"]; m.is_string() && !m.string_value().empty())
      msg = m.string_value();
  return msg;
}

std::string oneLine(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes of multi-byte UTF-8 characters, negative where char is signed, from being
  // blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

}  // namespace tarvel::ai
