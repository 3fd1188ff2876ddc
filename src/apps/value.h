// The generic tree that add-on configuration and repository files are read into, with the
// four conversions the store uses on it.
//
// YAML is read with yaml-cpp and its plain scalars are resolved here by the core schema:
// null (~, null, Null, NULL, empty), booleans (true/True/TRUE, false/False/FALSE),
// integers (decimal, 0o octal, 0x hex; 64-bit signed, larger ones read as floats) and
// floats (with a fraction or exponent, .inf, -.inf, .nan); quoted and block scalars are
// always text. Every number of a JSON file is a float. Files come from outside: YAML
// nested deeper than kMaxDepth is refused before it is parsed, and a tree of more than
// kMaxNodes values (aliases counted at every use) is refused while it is built.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::apps {

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxNodes = 1 << 20;

struct Value {
  struct Member;
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<Value> list;
  std::vector<Member> map;  // in document order

  bool isMap() const { return kind == Kind::kMap; }
  bool isNumber() const { return kind == Kind::kInt || kind == Kind::kFloat; }
  // The last member with this key, or nullptr (also for other kinds).
  const Value* Find(std::string_view key) const;
};

// A member of a map: its key and its value.
struct Value::Member {
  std::string first;
  Value second;
};

// A plain YAML scalar resolved by the core schema.
Value ResolveScalar(std::string_view plain);
// A YAML document (the first one) as a tree; an empty document is null.
base::Result<Value> ParseYAML(std::string_view text);
// A JSON document as a tree; numbers are floats.
base::Result<Value> ParseJSON(std::string_view text);

// Text as it stands, an integer in plain decimal, a float in its shortest form ("1.1",
// "1e+06"); anything else gives def.
std::string AsText(const Value* v, std::string_view def = "");
// An integer as it stands, a float truncated toward zero; anything else gives def.
std::int64_t AsInt(const Value* v, std::int64_t def);
// True only for the boolean true.
bool AsBool(const Value* v);
// The text entries of a list, in order.
std::vector<std::string> AsTextList(const Value* v);
// The printed form of any value: AsText for scalars, true/false, and the generic %v form
// for lists, maps and null.
std::string Printed(const Value& v);

// The tree as JSON (non-finite floats become null).
base::Json ToJson(const Value& v);

}  // namespace tarvel::apps
