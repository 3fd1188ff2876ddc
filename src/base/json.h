// JSON for the whole system: a value type, the reader, record binding and the writer.
//
// Json is a plain value (null, bool, number, string, array, object). Objects keep their
// members in document order, duplicates included; Find returns the last member of a
// name, which is the one that wins. Numbers keep their literal text, so binding into an
// integer or a float follows the exact rules below. Strings hold UTF-8 in which every
// invalid byte of the input became U+FFFD.
//
// Reading: ParseJson checks the bytes and builds a Json. Errors are worded as the
// source language's JSON library words them, because messages quote them and clients
// see them ("invalid character 'x' looking for beginning of value", "unexpected end of
// JSON input"). Nesting deeper than 10000 arrays/objects is refused.
//
// Binding and writing records: a record declares its members once in a `jsonFields`
// function (base/json_record.h), from which its fromJson and toJson come. The lower
// layers below (JsonFields for reading, the JsonWriter calls for writing) are what that
// declaration uses, and what the few records whose two directions differ use by hand.
//
// Field accepts std::string, bool, every integer type, float, double, Json (any value
// kept as it is), std::vector<T>, std::map<std::string, T>, std::optional<T> and any
// type with its own fromJson (records; BindNamed for a named type over a built-in one,
// such as a Text over a map; Time in base/timefmt.h). Numbers bind by their literal: a
// fraction, an exponent or an out-of-range value for an integer is a wrong kind, as is
// a float beyond the double range (1e400). Member names match their key exactly or else under
// simple Unicode case folding (the first key in declared order wins); null leaves a
// field as it is, except that it empties a list, map, optional or Json. A strict
// decoder refuses members that match no key; a lenient one skips them. The first
// problem in document order is the one reported, as an Error with one of the codes
// below; JsonDecoder::problem() (and JsonProblemOf for an Error passed along) gives its
// structured facts.
//
// Writing: JsonWriter writes members in the order the code writes them, with the
// system's conventions: [] and {} for empty lists and maps, map members in ascending
// byte order of keys, shortest float texts (exponent form below 1e-6 and from 1e21),
// control characters as \n \r \t or \u00XX, U+2028/U+2029 as \u2028/\u2029, invalid
// UTF-8 as \ufffd, and "<", ">", "&" as \u003c \u003e \u0026 only when escape_html is
// set (tool output; never hub replies).
//
//   Result<std::string> text = ToJson(manifest, kJsonTool);  // or kJsonReply
//
// A std::vector or std::map is always written [] / {} when empty (it has no absent
// state); a member that must be able to be null is a std::optional.
//
// Thread-safety: Json values are plain values; a JsonDecoder or JsonWriter is used by
// one thread at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarvel::base {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view JsonKindName(JsonKind kind);

struct JsonMember;

class Json {
 public:
  Json();  // null
  Json(std::nullptr_t);
  Json(bool b);
  Json(const char* s);
  Json(std::string_view s);
  Json(std::string s);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Json(I v) : Json(IntegerTag{}, IntegerText(v)) {}
  // Non-finite values become null (they have no JSON form).
  Json(double v);

  static Json Array();
  static Json Object();
  // A number from its literal text, which must be a valid JSON number.
  static Json NumberText(std::string literal);

  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json();

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::kNull; }
  bool is_bool() const { return kind_ == JsonKind::kBool; }
  bool is_number() const { return kind_ == JsonKind::kNumber; }
  bool is_string() const { return kind_ == JsonKind::kString; }
  bool is_array() const { return kind_ == JsonKind::kArray; }
  bool is_object() const { return kind_ == JsonKind::kObject; }

  // The bool; false for any other kind.
  bool bool_value() const { return kind_ == JsonKind::kBool && bool_; }
  // The text of a string, or "" for any other kind.
  const std::string& string_value() const;
  // The literal text of a number as written ("1.50", "-0", "1e3"), or "" otherwise.
  const std::string& number_text() const;
  // The number as an integer when its literal is one in range ("1.0", "1e2" are not).
  std::optional<std::int64_t> Int64() const;
  std::optional<std::uint64_t> Uint64() const;
  // The number as the nearest double; nullopt for other kinds and for literals out of
  // the double range (1e400).
  std::optional<double> Double() const;
  // The number rounded directly to the nearest float; nullopt beyond the float range.
  std::optional<float> Float32() const;

  // Array elements (empty for other kinds).
  const std::vector<Json>& items() const { return items_; }
  // For editing; a value that is not an array becomes an empty array first.
  std::vector<Json>& items();
  // Object members in document order, duplicates included (empty for other kinds).
  const std::vector<JsonMember>& members() const;
  // For editing; a value that is not an object becomes an empty object first.
  std::vector<JsonMember>& members();
  // Elements of an array or members of an object.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The last member with exactly this key, or nullptr (also for non-objects).
  const Json* Find(std::string_view key) const;
  Json* Find(std::string_view key);
  // The member or element, or a null value when absent.
  const Json& operator[](std::string_view key) const;
  const Json& operator[](std::size_t index) const;

  // Appends to an array (a null value becomes an empty array first).
  Json& Push(Json v);
  // Sets a member of an object (a null value becomes an empty object first): replaces
  // the last member with that key, or appends one.
  Json& Set(std::string_view key, Json v);
  // Removes every member with that key; false when there was none.
  bool Erase(std::string_view key);

  // Equal kind and content; numbers compare by their literal text, objects member by
  // member in order.
  friend bool operator==(const Json& a, const Json& b);

 private:
  struct IntegerTag {};
  Json(IntegerTag, std::string text);
  template <typename I>
  static std::string IntegerText(I v) {
    if constexpr (std::is_signed_v<I>)
      return std::to_string(static_cast<long long>(v));
    else
      return std::to_string(static_cast<unsigned long long>(v));
  }

  JsonKind kind_ = JsonKind::kNull;
  bool bool_ = false;
  std::string text_;                  // string value or number literal
  std::vector<Json> items_;           // array elements
  std::vector<JsonMember>* members_ = nullptr;  // object members, owned
};

struct JsonMember {
  std::string key;
  Json value;
};

// Reading

// Error codes of reading and binding.
inline constexpr std::string_view kJsonSyntax = "json_syntax";            // malformed or cut-off input
inline constexpr std::string_view kJsonUnknownField = "json_unknown_field";  // strict: member matches no key
inline constexpr std::string_view kJsonWrongKind = "json_wrong_kind";      // value of the wrong JSON kind or range

// Arrays and objects nest at most this deep; deeper input is refused with "invalid
// character '[' exceeded max depth" (or '{').
inline constexpr int kJsonMaxDepth = 10000;

struct JsonParseOptions {
  // Read only the first JSON value and ignore whatever follows it, as a stream decoder
  // does. Then empty (or all-space) input is "EOF" and input cut inside the value is
  // "unexpected EOF". When false the whole input must be one value: trailing text is
  // "invalid character 'x' after top-level value", empty or cut input is "unexpected
  // end of JSON input".
  bool first_value_only = false;
};

// Parses JSON text. Errors (code kJsonSyntax) read like
//   invalid character '}' after object key
//   invalid character 'x' in literal true (expecting 'r')
//   invalid character '[' exceeded max depth
//   unexpected end of JSON input
Result<Json> ParseJson(std::string_view bytes, JsonParseOptions options = {});
// The same; on an error, *error_offset (when given) receives the number of bytes read
// when the error was seen (the input's length for an unexpected end).
Result<Json> ParseJson(std::string_view bytes, JsonParseOptions options, std::int64_t* error_offset);

// The structured facts of a reading or binding error.
struct JsonProblem {
  enum class Kind { kSyntax, kUnknownField, kWrongKind };
  Kind kind = Kind::kSyntax;
  std::string message;   // the error's text
  // The member: the unknown member's name as written, or the last key of a wrong-kind
  // member's path ("" at the top or directly inside a list or map).
  std::string member;
  // Dotted JSON keys from the top of the document to the member ("runtime.limits.memoryMB");
  // list positions and map keys do not appear.
  std::string path;
  std::string record;    // innermost record type around the member ("Limits")
  std::string expected;  // wrong kind: the expected type's name ("int64", "plugins.Text", "[]string")
  std::string found;     // wrong kind: the JSON kind found ("string", "number", "bool", "array", "object")
  std::int64_t offset = 0;  // syntax: bytes read when the error was seen
};

// Recovers the facts from an error made by this file, also after Wrap (the text is
// searched for "json: unknown field " and "json: cannot unmarshal "). For unknown
// fields only kind, message and member are known this way; nullopt for other errors.
std::optional<JsonProblem> JsonProblemOf(const Error& error);

struct JsonDecodeOptions {
  // Refuse members that match no key of their record ("json: unknown field \"x\"").
  bool strict = false;
  // Read only the first JSON value of the bytes (see JsonParseOptions).
  bool first_value_only = true;
};

// Binds Json values into C++ values. One decoder serves one document at a time; it
// remembers the first problem. The bind-side members below (Kind, Enter, Report...) are
// for fromJson overloads; most code only uses Decode/Bind and problem().
class JsonDecoder {
 public:
  explicit JsonDecoder(JsonDecodeOptions options = {}) : options_(options) {}

  const JsonDecodeOptions& options() const { return options_; }
  bool strict() const { return options_.strict; }

  // Parses bytes and binds them into out. Errors: kJsonSyntax texts of ParseJson;
  // kJsonUnknownField "json: unknown field \"descripton\""; kJsonWrongKind
  //   "json: cannot unmarshal string into Go struct field Manifest.name of type plugins.Text"
  //   "json: cannot unmarshal number 1.5 into Go struct field Limits.runtime.limits.memoryMB of type int64"
  //   "json: cannot unmarshal array into Go value of type plugins.Manifest" (at the top).
  // out may be partly filled after an error; callers drop it.
  template <typename T>
  Status Decode(std::string_view bytes, T& out);
  // Binds an already parsed value.
  template <typename T>
  Status Bind(const Json& j, T& out);

  // The first problem of the last Decode/Bind, if it failed.
  const std::optional<JsonProblem>& problem() const { return problem_; }

  // For fromJson overloads.
  enum class Mode {
    kBind,      // bind values
    kKeys,      // collect member names of records (JsonFieldNames)
    kTypeName,  // only report the type's name (for messages)
  };
  Mode mode() const { return mode_; }
  // Reports a wrong kind: a value of JSON kind `found` (Go's text: "string", "number",
  // "number 1.5", "bool", "array", "object") where a `type_name` was expected.
  Error WrongKind(std::string_view found, std::string_view type_name);
  // Reports a member that matches no key (strict decoders); the member's key must be
  // pushed (PushKey) so that the problem's path names it.
  Error UnknownField(std::string_view name);
  // The dotted path of the keys pushed so far.
  std::string Path() const;
  // Records the first problem and returns its error.
  Error Report(JsonProblem problem, std::string_view code);
  // In kTypeName mode: sets the name being asked for and returns Ok.
  Status Name(std::string_view type_name);
  // The name of T's type in messages ("int64", "[]string", "plugins.Text").
  template <typename T>
  std::string TypeNameOf();

  // Used by JsonFields to track where binding is: the member's key and the record that
  // holds it.
  void PushKey(std::string_view key, std::string_view record);
  void PopKey();
  // Key collection.
  int keys_depth() const { return keys_depth_; }
  void AddKey(std::string_view key) { keys_.insert(std::string(key)); }
  void EnterKeys() { keys_depth_++; }
  void LeaveKeys() { keys_depth_--; }
  template <typename T>
  friend std::vector<std::string> JsonFieldNames();

 private:
  JsonDecodeOptions options_;
  Mode mode_ = Mode::kBind;
  std::optional<JsonProblem> problem_;
  std::vector<std::string> path_;     // keys from the top to the current member
  std::vector<std::string> records_;  // innermost record name per pushed key
  std::string type_name_;             // kTypeName result
  std::set<std::string> keys_;        // kKeys result
  int keys_depth_ = 0;
};

// Binds the members of one JSON object into the fields of one record.
class JsonFields {
 public:
  // record_name is the record's type name in messages; it may be qualified
  // ("plugins.Manifest"), the part after the last dot is the record's own name.
  JsonFields(JsonDecoder& d, std::string_view record_name);

  // Binds the member `key` into target, which must outlive Bind.
  template <typename T>
  JsonFields& Field(std::string_view key, T& target) {
    fields_.push_back({std::string(key), &target, &BindThunk<T>, &KeysThunk<T>});
    return *this;
  }
  // Accepts a member of that key and ignores its value, also in a strict decoder.
  JsonFields& Ignore(std::string_view key) {
    fields_.push_back({std::string(key), nullptr, nullptr, nullptr});
    return *this;
  }
  // Binds the member `key` with read, which must outlive Bind; its nested keys are not
  // collected.
  JsonFields& Custom(std::string_view key, const std::function<Status(const Json&, JsonDecoder&)>* read) {
    fields_.push_back({std::string(key), const_cast<void*>(static_cast<const void*>(read)), &CustomThunk, nullptr});
    return *this;
  }
  // Renames the record (see the constructor).
  void SetName(std::string_view record_name);

  // Walks the object's members in document order. null is Ok and changes nothing;
  // another non-object is a wrong kind naming this record.
  Status Bind(const Json& j);

  // The keys declared so far, in declared order.
  std::vector<std::string> Keys() const;

 private:
  struct Entry {
    std::string key;
    void* target;
    Status (*bind)(const Json&, void*, JsonDecoder&);
    void (*keys)(JsonDecoder&);
  };
  template <typename T>
  static Status BindThunk(const Json& j, void* target, JsonDecoder& d);
  template <typename T>
  static void KeysThunk(JsonDecoder& d);
  static Status CustomThunk(const Json& j, void* target, JsonDecoder& d);

  JsonDecoder& d_;
  std::string name_;   // qualified
  std::string short_;  // after the last dot
  std::vector<Entry> fields_;
};

// Built-in bindings. Each reports a wrong kind with Go's type names: string, bool,
// int8..int64, uint8..uint64 (by size), float32, float64, []T, map[string]T,
// "interface {}" for Json (which takes any value).
Status fromJson(const Json& j, std::string& out, JsonDecoder& d);
Status fromJson(const Json& j, bool& out, JsonDecoder& d);
Status fromJson(const Json& j, double& out, JsonDecoder& d);
Status fromJson(const Json& j, float& out, JsonDecoder& d);
Status fromJson(const Json& j, Json& out, JsonDecoder& d);
template <std::integral I>
  requires(!std::same_as<I, bool>)
Status fromJson(const Json& j, I& out, JsonDecoder& d);
template <typename T>
Status fromJson(const Json& j, std::vector<T>& out, JsonDecoder& d);
template <typename T>
Status fromJson(const Json& j, std::map<std::string, T>& out, JsonDecoder& d);
template <typename T>
Status fromJson(const Json& j, std::optional<T>& out, JsonDecoder& d);

// Shared by the integer bindings: parses the literal as a signed or unsigned integer
// within [min, max].
Status BindInteger(const Json& j, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view type_name, JsonDecoder& d);
Status BindUnsigned(const Json& j, std::uint64_t max, std::uint64_t& out,
                    std::string_view type_name, JsonDecoder& d);
// "int8".."int64", "uint8".."uint64"; with is_int the unsized "int" or "uint".
std::string IntegerTypeName(bool is_signed, std::size_t bytes, bool is_int);

template <std::integral I>
  requires(!std::same_as<I, bool>)
Status fromJson(const Json& j, I& out, JsonDecoder& d) {
  // Named by size: int is "int32", std::int64_t "int64", std::uint8_t "uint8".
  std::string name = IntegerTypeName(std::is_signed_v<I>, sizeof(I), false);
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name(name);
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    RETURN_IF_ERROR(BindInteger(j, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                v, name, d));
    if (!j.is_null()) out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    RETURN_IF_ERROR(BindUnsigned(j, std::numeric_limits<I>::max(), v, name, d));
    if (!j.is_null()) out = static_cast<I>(v);
  }
  return Ok();
}

template <typename T>
Status fromJson(const Json& j, std::vector<T>& out, JsonDecoder& d) {
  if (d.mode() == JsonDecoder::Mode::kKeys) {
    T probe{};
    return fromJson(Json(), probe, d);
  }
  if (d.mode() == JsonDecoder::Mode::kTypeName) return d.Name("[]" + d.TypeNameOf<T>());
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return d.WrongKind(JsonKindName(j.kind()), "[]" + d.TypeNameOf<T>());
  out.clear();
  out.reserve(j.items().size());
  for (const Json& item : j.items()) {
    out.emplace_back();
    RETURN_IF_ERROR(fromJson(item, out.back(), d));
  }
  return Ok();
}

template <typename T>
Status fromJson(const Json& j, std::map<std::string, T>& out, JsonDecoder& d) {
  if (d.mode() == JsonDecoder::Mode::kKeys) {
    T probe{};
    return fromJson(Json(), probe, d);
  }
  if (d.mode() == JsonDecoder::Mode::kTypeName)
    return d.Name("map[string]" + d.TypeNameOf<T>());
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object())
    return d.WrongKind(JsonKindName(j.kind()), "map[string]" + d.TypeNameOf<T>());
  // Like the source language, members are added to what the map already holds; a key
  // given twice keeps the last value.
  for (const JsonMember& m : j.members()) {
    T value{};
    RETURN_IF_ERROR(fromJson(m.value, value, d));
    out[m.key] = std::move(value);
  }
  return Ok();
}

template <typename T>
Status fromJson(const Json& j, std::optional<T>& out, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) {
    T probe{};
    return fromJson(Json(), probe, d);
  }
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  if (!out.has_value()) out.emplace();
  return fromJson(j, *out, d);
}

// The JSON kind a built-in binding takes, or nullopt when any kind may fit (records
// and Json decide for themselves).
template <typename T>
constexpr std::optional<JsonKind> JsonKindOf() {
  if constexpr (std::is_same_v<T, bool>) return JsonKind::kBool;
  else if constexpr (std::is_arithmetic_v<T>) return JsonKind::kNumber;
  else if constexpr (std::is_same_v<T, std::string>) return JsonKind::kString;
  else if constexpr (requires(T t) { t.push_back(t.front()); t.begin(); })
    return JsonKind::kArray;
  else if constexpr (requires(T t) { typename T::mapped_type; t.begin(); })
    return JsonKind::kObject;
  else
    return std::nullopt;
}

// Binds v as its own type would but names the type `type_name` in messages: for a named
// type over a built-in one, such as a Text over map[string]string.
//
//   Status fromJson(const Json& j, Text& t, JsonDecoder& d) {
//     return BindNamed(j, t.entries, "plugins.Text", d);
//   }
//
// Only a value of the wrong kind for the whole is named so; problems inside it (a number
// as one of the texts) keep the inner type's name.
template <typename T>
Status BindNamed(const Json& j, T& v, std::string_view type_name, JsonDecoder& d) {
  if (d.mode() == JsonDecoder::Mode::kTypeName) return d.Name(type_name);
  if (d.mode() == JsonDecoder::Mode::kBind) {
    constexpr std::optional<JsonKind> kWant = JsonKindOf<T>();
    if (kWant && !j.is_null() && j.kind() != *kWant) return d.WrongKind(JsonKindName(j.kind()), type_name);
  }
  return fromJson(j, v, d);
}

template <typename T>
Status JsonFields::BindThunk(const Json& j, void* target, JsonDecoder& d) {
  return fromJson(j, *static_cast<T*>(target), d);
}

template <typename T>
void JsonFields::KeysThunk(JsonDecoder& d) {
  T probe{};
  (void)fromJson(Json(), probe, d);
}

template <typename T>
std::string JsonDecoder::TypeNameOf() {
  Mode saved = mode_;
  mode_ = Mode::kTypeName;
  type_name_.clear();
  T probe{};
  (void)fromJson(Json(), probe, *this);
  mode_ = saved;
  return type_name_.empty() ? std::string("value") : type_name_;
}

template <typename T>
Status JsonDecoder::Bind(const Json& j, T& out) {
  problem_.reset();
  path_.clear();
  records_.clear();
  mode_ = Mode::kBind;
  return fromJson(j, out, *this);
}

template <typename T>
Status JsonDecoder::Decode(std::string_view bytes, T& out) {
  problem_.reset();
  JsonParseOptions po;
  po.first_value_only = options_.first_value_only;
  std::int64_t offset = 0;
  Result<Json> parsed = ParseJson(bytes, po, &offset);
  if (!parsed.ok()) {
    JsonProblem p;
    p.kind = JsonProblem::Kind::kSyntax;
    p.message = parsed.error().message();
    p.offset = offset;
    problem_ = std::move(p);
    return std::move(parsed).error();
  }
  return Bind(*parsed, out);
}

// Strict or lenient decoding in one call; the problem, when wanted, goes to *problem.
template <typename T>
Status DecodeJson(std::string_view bytes, T& out, JsonDecodeOptions options = {},
                  JsonProblem* problem = nullptr) {
  JsonDecoder d(options);
  Status s = d.Decode(bytes, out);
  if (!s.ok() && problem != nullptr && d.problem()) *problem = *d.problem();
  return s;
}

template <typename T>
Result<T> DecodeJsonAs(std::string_view bytes, JsonDecodeOptions options = {}) {
  T out{};
  RETURN_IF_ERROR(DecodeJson(bytes, out, options));
  return out;
}

// The flat key list of a record tree, sorted in byte order: the keys of T's fields and,
// stepping through lists, maps and optionals, those of every nested record down to
// depth 6. T must be default-constructible and bound with JsonFields.
template <typename T>
std::vector<std::string> JsonFieldNames() {
  JsonDecoder d;
  d.mode_ = JsonDecoder::Mode::kKeys;
  T probe{};
  (void)fromJson(Json(), probe, d);
  return std::vector<std::string>(d.keys_.begin(), d.keys_.end());
}

// The %v text of a value: strings as they are, true/false, numbers in shortest form,
// "<nil>" for null, lists as [a b], objects as map[k:v ...] with sorted keys (the last of
// duplicate members winning).
std::string FormatV(const Json& v);

// Writing

struct JsonWriteOptions {
  // Spaces per nesting level; 0 writes compactly. When indenting, members are written
  // as "key": value, one per line; empty lists and maps stay [] and {}.
  int indent = 0;
  // "<", ">", "&" as \u003c, \u003e, \u0026 (the tool's printed and written JSON).
  bool escape_html = false;
  // One "\n" after the document (the stream encoder's style; hub replies have it).
  bool final_newline = false;
};

// Hub replies: compact, no HTML escaping, final newline.
inline constexpr JsonWriteOptions kJsonReply{0, false, true};
// Files and output of the tool: two-space indent, HTML escaped, final newline.
inline constexpr JsonWriteOptions kJsonTool{2, true, true};

// How Value writes a Json.
enum class JsonStyle {
  // As parsed: members in document order (duplicates too), numbers as their literals.
  kAsParsed,
  // As a generic value: object members in byte order with duplicates resolved (last
  // wins) and numbers rewritten as the nearest double's JSON text (1.0 -> 1, 1e21 ->
  // 1e+21), as a document read into maps and written again.
  kGeneric,
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriteOptions options = {}) : options_(options) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; only inside an object.
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // NaN and infinities are refused: the writer remembers "json: unsupported value: NaN"
  // (or "+Inf", "-Inf"), writes null in their place and Finish returns the error.
  void Double(double v);
  void Float(float v);
  // A number given by its literal text, written as it is.
  void NumberLiteral(std::string_view literal);
  // An already encoded JSON value (for example a reply passed through), written as it
  // is; the caller vouches that it is one valid value. Indentation is not applied to it.
  void Raw(std::string_view json);
  void Value(const Json& v, JsonStyle style = JsonStyle::kAsParsed);

  // Writes any value with a toJson overload.
  template <typename T>
  JsonWriter& Write(const T& v) {
    toJson(v, *this);
    return *this;
  }
  // Key then value.
  template <typename T>
  JsonWriter& Field(std::string_view key, const T& v) {
    Key(key);
    toJson(v, *this);
    return *this;
  }
  // Key then value, unless the value is empty (IsJsonEmpty: "", 0, false, an empty
  // list or map, an absent optional, a null Json): the source language's omitempty.
  template <typename T>
  JsonWriter& FieldOmitEmpty(std::string_view key, const T& v);

  // Records an error for Finish (the first one wins), for a toJson that cannot write
  // its value.
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  // The document so far (with the final newline once Finish was called).
  const std::string& text() const { return out_; }
  // Completes the document; the first unsupported value is the error.
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void NewLine();
  void WriteGeneric(const Json& v);

  struct Level {
    bool object = false;
    bool first = true;
  };
  JsonWriteOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends the JSON string form of s (quotes included) with the conventions above.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);
// The JSON number text of a double: shortest round-trip digits, exponent form below 1e-6
// and from 1e21 ("1e-7", "1e+21", "0.000001", "100000000000000000000"), "-0" for -0.
// Non-finite values give "".
std::string JsonNumberText(double v);
std::string JsonNumberText32(float v);

// Built-in toJson overloads.
void toJson(std::string_view s, JsonWriter& w);
void toJson(const std::string& s, JsonWriter& w);
void toJson(const char* s, JsonWriter& w);
void toJson(bool b, JsonWriter& w);
void toJson(double v, JsonWriter& w);
void toJson(float v, JsonWriter& w);
void toJson(std::nullptr_t, JsonWriter& w);
void toJson(const Json& v, JsonWriter& w);
template <std::integral I>
  requires(!std::same_as<I, bool>)
void toJson(I v, JsonWriter& w) {
  if constexpr (std::is_signed_v<I>)
    w.Int(v);
  else
    w.Uint(v);
}
template <typename T>
void toJson(const std::vector<T>& v, JsonWriter& w);
template <typename T>
void toJson(const std::map<std::string, T>& m, JsonWriter& w);
template <typename T>
void toJson(const std::unordered_map<std::string, T>& m, JsonWriter& w);
template <typename T>
void toJson(const std::optional<T>& v, JsonWriter& w);

template <typename T>
void toJson(const std::vector<T>& v, JsonWriter& w) {
  w.BeginArray();
  for (const T& item : v) toJson(item, w);
  w.EndArray();
}
template <typename T>
void toJson(const std::map<std::string, T>& m, JsonWriter& w) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    toJson(v, w);
  }
  w.EndObject();
}
template <typename T>
void toJson(const std::unordered_map<std::string, T>& m, JsonWriter& w) {
  std::vector<const std::string*> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(&kv.first);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  w.BeginObject();
  for (const std::string* k : keys) {
    w.Key(*k);
    toJson(m.at(*k), w);
  }
  w.EndObject();
}
template <typename T>
void toJson(const std::optional<T>& v, JsonWriter& w) {
  if (v.has_value())
    toJson(*v, w);
  else
    w.Null();
}

// Emptiness for FieldOmitEmpty. Records are never empty (as in the source language).
inline bool IsJsonEmpty(std::string_view s) { return s.empty(); }
inline bool IsJsonEmpty(const std::string& s) { return s.empty(); }
inline bool IsJsonEmpty(const char* s) { return s == nullptr || *s == '\0'; }
inline bool IsJsonEmpty(bool b) { return !b; }
inline bool IsJsonEmpty(double v) { return v == 0; }
inline bool IsJsonEmpty(float v) { return v == 0; }
inline bool IsJsonEmpty(const Json& v) { return v.is_null(); }
template <std::integral I>
  requires(!std::same_as<I, bool>)
bool IsJsonEmpty(const I& v) {
  return v == 0;
}
template <typename T>
bool IsJsonEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename K, typename V, typename C, typename A>
bool IsJsonEmpty(const std::map<K, V, C, A>& m) {
  return m.empty();
}
template <typename K, typename V, typename H, typename E, typename A>
bool IsJsonEmpty(const std::unordered_map<K, V, H, E, A>& m) {
  return m.empty();
}
template <typename T>
bool IsJsonEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T>
bool IsJsonEmpty(const T&) {
  return false;
}

template <typename T>
JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view key, const T& v) {
  if (IsJsonEmpty(v)) return *this;
  return Field(key, v);
}

// Writes a value with its toJson overload as one document.
template <typename T>
Result<std::string> ToJson(const T& v, JsonWriteOptions options = {}) {
  JsonWriter w(options);
  toJson(v, w);
  return w.Finish();
}

}  // namespace tarvel::base

#include "base/json_record.h"  // IWYU pragma: export
