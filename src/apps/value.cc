/*
 * Turns YAML and JSON text into the Value tree and reads values back out. ParseYAML first runs
 * nestingEstimate over the raw text so that deep documents are refused before yaml-cpp sees them.
 * It then loads the first document and hands it to Builder, which walks it recursively, counts
 * every node it visits and sends each untagged plain scalar through ResolveScalar. ParseJSON goes
 * through base::ParseJson and fromJson, so JSON text never reaches the scalar resolver. The As*
 * helpers, Printed and ToJson read any tree back as text, numbers, booleans or JSON.
 */
#include "apps/value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/gofmt.h"

namespace tarvel::apps {

namespace {

// True only when s is non-empty and each character is a digit of base, which is 16, 8 or anything
// else meaning 10; any sign or 0x prefix must already be stripped.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  // Scans the pattern above by hand: an optional sign, integer digits, an optional dot with
  // fraction digits and an optional exponent; any leftover character rejects the text.
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
  std::size_t intDigits = 0, fracDigits = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++intDigits;
  bool dot = false;
  if (p < s.size() && s[p] == '.') {
    dot = true;
    ++p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++fracDigits;
  }
  // A number needs a digit before or after the dot: ".5" and "5." pass, while a lone "." or an
  // empty string does not.
  if (intDigits == 0 && (!dot || fracDigits == 0)) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
    std::size_t expDigits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++expDigits;
    // An exponent marker must be followed by at least one digit, so "1e" and "1e+" stay text.
    if (expDigits == 0) return false;
  }
  return p == s.size();
}

Value floatValue(double f) {
  Value v;
  v.kind = Value::Kind::kFloat;
  v.f = f;
  return v;
}

Value textValue(std::string_view s) {
  Value v;
  v.kind = Value::Kind::kText;
  v.text = std::string(s);
  return v;
}

// Whether a quote at text[i] opens a quoted scalar: at the start of a line or after a
// blank or a flow or mapping indicator.
bool opensQuote(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  char p = text[i - 1];
  return p == ' ' || p == '\t' || p == '\n' || p == '[' || p == '{' || p == ',' || p == ':' || p == '-' ||
         p == '?';
}

// An upper bound of a YAML text's nesting, estimated from its layout without parsing it:
// flow brackets, the block indentation levels and compact "- " and "? " entries. Block
// scalars are skipped. Stops counting once limit is passed.
int nestingEstimate(std::string_view text, int limit) {
  // worst is the deepest level seen so far, and indents is the stack of block indentations open at
  // the current line. flow counts open brackets, which may span lines. For "a:\n  b: [1, [2]]" the
  // second line has indents {0, 2} plus two brackets, so worst reaches 4.
  int flow = 0, worst = 0;
  std::vector<std::size_t> indents;
  std::size_t pos = 0;
  long blockIndent = -1;  // inside a block scalar whose header line had this indentation
  char quote = 0;
  // Counting stops as soon as worst passes limit, since the caller only compares the result
  // against that limit.
  while (pos < text.size() && worst <= limit) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    bool blank = indent == line.size() || line[indent] == '#' || line[indent] == '\r';
    // A block scalar's lines are those that are blank or indented deeper than its header; the
    // first line that is not ends the scalar and is then read as ordinary content.
    if (blockIndent >= 0) {
      if (blank || static_cast<long>(indent) > blockIndent) continue;
      blockIndent = -1;
    }
    // Blank lines inside a multi-line quoted scalar still go through the character loop, so that
    // its closing quote is found.
    if (blank && quote == 0) continue;
    std::size_t i = indent;
    // Indentation counts only outside quotes and brackets, where a line begins a new block entry.
    // Each leading "- " or "? " adds a level of its own, so "- - x" at indent 0 counts 1 + 2 = 3.
    if (quote == 0 && flow == 0) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
      int compact = 0;
      while (i + 1 < line.size() && (line[i] == '-' || line[i] == '?') && line[i + 1] == ' ') {
        ++compact;
        i += 2;
        while (i < line.size() && line[i] == ' ') ++i;
      }
      worst = std::max(worst, static_cast<int>(indents.size()) + compact);
    }
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote != 0) {
        // In a double-quoted scalar a backslash skips the next character; in a single-quoted one a
        // doubled quote is an escaped quote, not the end.
        if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'')
            ++i;
          else
            quote = 0;
        }
        continue;
      }
      // A # begins a comment only at the line start or after a blank, so "a#b" stays content.
      if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) break;
      if ((c == '"' || c == '\'') && opensQuote(line, i)) {
        quote = c;
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow;
        worst = std::max(worst, static_cast<int>(indents.size()) + flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
    }
    // A block scalar header ends its line with | or > and optional indicators.
    std::string_view content = line.substr(0, line.find(" #"));
    while (!content.empty() && (content.back() == ' ' || content.back() == '\r')) content.remove_suffix(1);
    // Trailing chomping and indentation indicators, such as the - in |- or the 2 in >2, are
    // dropped before looking for | or >, which must stand alone or follow a blank.
    while (!content.empty() && (content.back() == '-' || content.back() == '+' ||
                                std::isdigit(static_cast<unsigned char>(content.back()))))
      content.remove_suffix(1);
    // A header counts only outside quotes and brackets; the lines after it that are indented
    // deeper are skipped.
    if (quote == 0 && flow == 0 && !content.empty() && (content.back() == '|' || content.back() == '>') &&
        (content.size() == 1 || content[content.size() - 2] == ' '))
      blockIndent = static_cast<long>(indent);
  }
  return worst;
}

// nodes is shared across the whole walk, so an alias reused many times is counted at each use, and
// a document that expands past kMaxNodes is refused.
struct Builder {
  std::size_t nodes = 0;

  base::Result<Value> build(const YAML::Node& n, int depth) {
    if (++nodes > kMaxNodes) return base::Error("yaml: document too large");
    // depth guards the tree a second time after nestingEstimate; the root is at depth 0.
    if (depth > kMaxDepth) return base::Error("yaml: nesting deeper than 64 levels");
    Value v;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return v;
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        const std::string& s = n.Scalar();
        // Scalars carrying the non-specific tag "!" or an explicit !!str stay text; every other
        // scalar, including one with any other tag, is resolved by the core schema.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return textValue(s);
        return ResolveScalar(s);
      }
      case YAML::NodeType::Sequence:
        v.kind = Value::Kind::kList;
        for (const YAML::Node& item : n) {
          TRY(Value child, build(item, depth + 1));
          v.list.push_back(std::move(child));
        }
        return v;
      case YAML::NodeType::Map:
        v.kind = Value::Kind::kMap;
        for (const auto& kv : n) {
          TRY(Value key, build(kv.first, depth + 1));
          TRY(Value child, build(kv.second, depth + 1));
          // Keys that are not text, such as 1, true or a list, are stored in their Printed form.
          // Duplicate keys are all kept, and Find returns the last of them.
          v.map.push_back({key.kind == Value::Kind::kText ? key.text : Printed(key), std::move(child)});
        }
        return v;
    }
    return v;
  }
};

// Every JSON number becomes a float, never an int, and a number that Double() cannot return
// becomes positive infinity.
Value fromJson(const base::Json& j) {
  Value v;
  switch (j.kind()) {
    case base::JsonKind::kNull:
      break;
    case base::JsonKind::kBool:
      v.kind = Value::Kind::kBool;
      v.b = j.bool_value();
      break;
    case base::JsonKind::kNumber:
      v = floatValue(j.Double().value_or(std::numeric_limits<double>::infinity()));
      break;
    case base::JsonKind::kString:
      v = textValue(j.string_value());
      break;
    case base::JsonKind::kArray:
      v.kind = Value::Kind::kList;
      for (const base::Json& item : j.items()) v.list.push_back(fromJson(item));
      break;
    case base::JsonKind::kObject:
      v.kind = Value::Kind::kMap;
      for (const base::JsonMember& m : j.members()) v.map.push_back({m.key, fromJson(m.value)});
      break;
  }
  return v;
}

}  // namespace

// Scans the whole map without stopping early, so a later duplicate key wins; a value of any other
// kind has an empty map and gives nullptr.
const Value* Value::Find(std::string_view key) const {
  const Value* out = nullptr;
  for (const auto& [k, v] : map)
    if (k == key) out = &v;
  return out;
}

Value ResolveScalar(std::string_view s) {
  Value v;
  // Empty text resolves to null, just like ~.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::kBool;
    // Once one of the six spellings above has matched, its first letter alone decides the value.
    v.b = s[0] == 't' || s[0] == 'T';
    return v;
  }
  std::string_view body = s;
  bool negative = false;
  // The sign is stripped for integer and infinity parsing, and negative remembers which one it
  // was.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  // The 0o and 0x prefixes count only when no sign preceded them, that is when body still starts
  // where s does. So "-0x10" is not hex: it fails every later test and ends as text.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x') && body.data() == s.data()) {
    base = body[1] == 'o' ? 8 : 16;
    digits = body.substr(2);
  }
  if (allDigits(digits, base)) {
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    // The magnitude may reach 2^63 only when negative, so -9223372036854775808 is an int and
    // 9223372036854775808 is not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (ec == std::errc() && p == digits.data() + digits.size() && mag <= limit) {
      v.kind = Value::Kind::kInt;
      // 0 - mag wraps in unsigned arithmetic, and for mag = 2^63 the cast yields the minimum
      // int64.
      v.i = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
      return v;
    }
    // An octal or hex number that overflows becomes text. A decimal one falls through and is read
    // as a float, so 9223372036854775808 becomes about 9.22e18.
    if (base != 10) return textValue(s);
  }
  // Infinity accepts either sign, while .nan is matched against the unsigned text only.
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return floatValue(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return floatValue(std::numeric_limits<double>::quiet_NaN());
  if (isFloat(s)) {
    // from_chars does not accept a leading plus sign, so it is skipped here.
    std::string_view t = s[0] == '+' ? s.substr(1) : s;
    double f = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (ec == std::errc::result_out_of_range)
      f = t[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return floatValue(f);
  }
  return textValue(s);
}

base::Result<Value> ParseYAML(std::string_view text) {
  // The estimate runs before yaml-cpp, so deeply nested input is refused without ever recursing
  // through it.
  if (nestingEstimate(text, kMaxDepth) > kMaxDepth) return base::Error("yaml: nesting deeper than 64 levels");
  YAML::Node root;
  try {
    // Only the first document of a stream is loaded; an empty document gives a null node, which
    // build turns into a null Value.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero; the message shows them counted from one.
    return base::Error("yaml: " + e.msg + (e.mark.is_null() ? "" : " (line " + std::to_string(e.mark.line + 1) + ")"));
  } catch (const std::exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
  // Any std::exception raised while walking the loaded tree becomes an error instead of escaping.
  try {
    Builder b;
    return b.build(root, 0);
  } catch (const std::exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
}

base::Result<Value> ParseJSON(std::string_view text) {
  TRY(base::Json j, base::ParseJson(text));
  return fromJson(j);
}

// Booleans, null, lists and maps give def, and a null pointer also gives def, so callers can pass
// Find's result directly.
std::string AsText(const Value* v, std::string_view def) {
  if (v == nullptr) return std::string(def);
  switch (v->kind) {
    case Value::Kind::kText:
      return v->text;
    case Value::Kind::kInt:
      return std::to_string(v->i);
    case Value::Kind::kFloat:
      return base::FormatG(v->f);
    default:
      return std::string(def);
  }
}

std::int64_t AsInt(const Value* v, std::int64_t def) {
  if (v == nullptr) return def;
  if (v->kind == Value::Kind::kInt) return v->i;
  if (v->kind == Value::Kind::kFloat) {
    // NaN and floats outside the int64 range give the minimum int64 rather than def. Inside the
    // range the cast truncates toward zero, so -2.7 gives -2.
    if (std::isnan(v->f)) return std::numeric_limits<std::int64_t>::min();
    if (v->f >= 9223372036854775807.0 || v->f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v->f);
  }
  return def;
}

bool AsBool(const Value* v) { return v != nullptr && v->kind == Value::Kind::kBool && v->b; }

std::vector<std::string> AsTextList(const Value* v) {
  std::vector<std::string> out;
  // Non-text entries are dropped, not converted, so the list [a, 1] gives just "a".
  if (v == nullptr || v->kind != Value::Kind::kList) return out;
  for (const Value& item : v->list)
    if (item.kind == Value::Kind::kText) out.push_back(item.text);
  return out;
}

std::string Printed(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kBool:
      return v.b ? "true" : "false";
    case Value::Kind::kText:
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return AsText(&v);
    default:
      return base::FormatV(ToJson(v));
  }
}

base::Json ToJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return base::Json();
    case Value::Kind::kBool:
      return base::Json(v.b);
    case Value::Kind::kInt:
      return base::Json(v.i);
    case Value::Kind::kFloat:
      return base::Json(v.f);
    case Value::Kind::kText:
      return base::Json(v.text);
    case Value::Kind::kList: {
      base::Json out = base::Json::Array();
      for (const Value& item : v.list) out.Push(ToJson(item));
      return out;
    }
    case Value::Kind::kMap: {
      base::Json out = base::Json::Object();
      // Members are appended in stored order, duplicates included.
      for (const auto& [k, item] : v.map) out.members().push_back({k, ToJson(item)});
      return out;
    }
  }
  // Reached only for a kind outside the enum.
  return base::Json();
}

}  // namespace tarvel::apps
