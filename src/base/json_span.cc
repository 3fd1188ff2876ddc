#include "base/json_span.h"

#include <cstddef>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace tarvel::base {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner over a document already known to be well-formed: it only finds where values
// end, leaving every check to the parser.
struct Scan {
  std::string_view doc;
  std::size_t at = 0;

  void skipSpace() {
    while (at < doc.size() && space(doc[at])) at++;
  }
  // Past the string that begins at `at` (a quote).
  void skipString() {
    for (at++; at < doc.size() && doc[at] != '"'; at++)
      if (doc[at] == '\\') at++;
    at++;
  }
  // Past the value that begins at `at`.
  void skipValue() {
    if (at >= doc.size()) return;
    char c = doc[at];
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {
      while (at < doc.size() && !space(doc[at]) && doc[at] != ',' && doc[at] != '}' && doc[at] != ']') at++;
      return;
    }
    int depth = 0;
    while (at < doc.size()) {
      c = doc[at];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') depth--;
      at++;
      if (depth == 0) return;
    }
  }
};

}  // namespace

std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key) {
  Result<Json> parsed = ParseJson(doc, JsonParseOptions{.first_value_only = true});
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Scan s{doc};
  s.skipSpace();
  s.at++;  // the object's "{"
  std::optional<std::string_view> found;
  for (;;) {
    s.skipSpace();
    if (s.at >= doc.size() || doc[s.at] == '}') break;
    const std::size_t keyStart = s.at;
    s.skipString();
    Result<Json> name = ParseJson(doc.substr(keyStart, s.at - keyStart));
    s.skipSpace();
    s.at++;  // ":"
    s.skipSpace();
    const std::size_t valueStart = s.at;
    s.skipValue();
    if (name.ok() && EqualFold(name->string_value(), key)) found = doc.substr(valueStart, s.at - valueStart);
    s.skipSpace();
    if (s.at < doc.size() && doc[s.at] == ',') s.at++;
  }
  return found;
}

}  // namespace tarvel::base
