/*
 * Turns decode failures into structured problems and binds parsed JSON values onto typed targets.
 * JsonProblemOf reads an error message back into a JsonProblem by matching the texts that
 * UnknownField and WrongKind write, so a problem can be recovered from a bare Error. JsonDecoder
 * keeps two stacks, path_ and records_, pushed and popped together around each member bind, so a
 * failure deep inside can report its dotted path and enclosing record. JsonFields::Bind and the
 * typed fromJson overloads switch on the decoder's mode: type-name mode only records a name, keys
 * mode lists keys, and only bind mode reads and assigns values.
 */
#include "base/json.h"

#include <optional>
#include <string>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

namespace {

// Expects c to be a hex digit; any other character falls into the upper-case branch, so callers
// test the digit first.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Problems

namespace {

// Reads a text written by Quote back; stops at the closing quote.
std::optional<std::string> Unquote(std::string_view s) {
  // Text after the closing quote is ignored, so a caller must strip any trailing ellipsis; running
  // out of text before a closing quote yields nullopt.
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the text is rejected.
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    // i now points just past the escape letter, where any hex digits start; the hex lambda moves i
    // past them only when all n digits are valid.
    i += 2;
    auto hex = [&](int n) -> std::optional<std::uint32_t> {
      if (i + n > s.size()) return std::nullopt;
      std::uint32_t v = 0;
      for (int k = 0; k < n; k++) {
        char h = s[i + k];
        bool ok = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
        if (!ok) return std::nullopt;
        v = v * 16 + std::uint32_t(HexValue(h));
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        // \x gives one raw byte rather than a rune, so values from 0x80 up are pushed unencoded.
        out.push_back(char(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v) return std::nullopt;
        AppendRune(out, *v);
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return std::nullopt;
}

// Returns the text before the first space, or all of s if it has no space; for "number 1e400" it
// gives "number".
std::string FirstWord(std::string_view s) {
  return std::string(s.substr(0, s.find(' ')));
}

}  // namespace

// The prefixes are searched for anywhere in the message, so text added in front is skipped, and
// message keeps only the part from the match onward.
std::optional<JsonProblem> JsonProblemOf(const Error& error) {
  const std::string& m = error.message();
  constexpr std::string_view kUnknown = "json: unknown field ";
  constexpr std::string_view kCannot = "json: cannot unmarshal ";
  if (std::size_t at = m.find(kUnknown); at != std::string::npos) {
    // A long name was quoted cut (QuoteCut), its "…" after the closing quote.
    std::string_view quoted = std::string_view(m).substr(at + kUnknown.size());
    const bool cut = quoted.ends_with("\u2026");
    if (cut) quoted.remove_suffix(std::string_view("\u2026").size());
    auto name = Unquote(quoted);
    if (!name) return std::nullopt;
    // The ellipsis is restored so that member matches the cut name that UnknownField wrote.
    if (cut) *name += "\u2026";
    JsonProblem p;
    p.kind = JsonProblem::Kind::kUnknownField;
    p.message = m.substr(at);
    p.member = *name;
    return p;
  }
  if (std::size_t at = m.find(kCannot); at != std::string::npos) {
    std::string_view rest = std::string_view(m).substr(at + kCannot.size());
    // For "string into Go struct field Outer.items.name of type uint8", found becomes "string" and
    // the remainder after " into Go " is parsed below.
    std::size_t into = rest.find(" into Go ");
    if (into == std::string_view::npos) return std::nullopt;
    JsonProblem p;
    p.kind = JsonProblem::Kind::kWrongKind;
    p.message = m.substr(at);
    p.found = FirstWord(rest.substr(0, into));
    rest.remove_prefix(into + std::string_view(" into Go ").size());
    constexpr std::string_view kField = "struct field ";
    constexpr std::string_view kValue = "value of type ";
    constexpr std::string_view kOfType = " of type ";
    // This is the top-level form, written when no record or path was known; everything after the
    // prefix is the type.
    if (rest.starts_with(kValue)) {
      p.expected = std::string(rest.substr(kValue.size()));
      return p;
    }
    if (!rest.starts_with(kField)) return std::nullopt;
    rest.remove_prefix(kField.size());
    std::size_t of = rest.find(kOfType);
    if (of == std::string_view::npos) return std::nullopt;
    // For where "Outer.items.name", record is "Outer", path is "items.name" and member is "name".
    std::string_view where = rest.substr(0, of);
    p.expected = std::string(rest.substr(of + kOfType.size()));
    std::size_t dot = where.find('.');
    p.record = std::string(where.substr(0, dot));
    // With no dot, the whole text is the record, and path and member stay empty.
    if (dot != std::string_view::npos) {
      p.path = std::string(where.substr(dot + 1));
      std::size_t last = p.path.rfind('.');
      p.member = last == std::string::npos ? p.path : p.path.substr(last + 1);
    }
    return p;
  }
  return std::nullopt;
}

// Binding

Error JsonDecoder::Report(JsonProblem problem, std::string_view code) {
  // The message is copied before problem is moved from. Only the first problem is kept in
  // problem_, while later calls still return their own error.
  std::string message = problem.message;
  if (!problem_) problem_ = std::move(problem);
  return Error::Code(std::string(code), std::move(message));
}

// Joins the keys with dots, outermost first; at top level the result is empty.
std::string JsonDecoder::Path() const {
  std::string path;
  for (const std::string& k : path_) {
    if (!path.empty()) path.push_back('.');
    path += k;
  }
  return path;
}

Error JsonDecoder::UnknownField(std::string_view name) {
  JsonProblem p;
  p.kind = JsonProblem::Kind::kUnknownField;
  p.member = std::string(name);
  p.path = Path();
  // This is the innermost record's short name, which JsonFields::Bind pushed together with this
  // key.
  if (!records_.empty()) p.record = records_.back();
  // QuoteCut may shorten a long name and append an ellipsis after the quote; JsonProblemOf undoes
  // that form.
  p.message = "json: unknown field " + QuoteCut(name);
  return Report(std::move(p), kJsonUnknownField);
}

Error JsonDecoder::WrongKind(std::string_view found, std::string_view type_name) {
  JsonProblem p;
  p.kind = JsonProblem::Kind::kWrongKind;
  p.found = FirstWord(found);
  p.expected = std::string(type_name);
  p.path = Path();
  // member is only the innermost key, while path carries the whole chain.
  if (!path_.empty()) p.member = path_.back();
  if (!records_.empty()) p.record = records_.back();
  // Inside a record or key, the field is named as record.path so JsonProblemOf can split it back;
  // at top level the value-of-type form is used instead.
  if (!records_.empty() || !path_.empty()) {
    p.message = "json: cannot unmarshal " + std::string(found) + " into Go struct field " +
                p.record + "." + p.path + " of type " + p.expected;
  } else {
    p.message = "json: cannot unmarshal " + std::string(found) + " into Go value of type " + p.expected;
  }
  return Report(std::move(p), kJsonWrongKind);
}

// Only type-name mode stores the name; in the other modes the call succeeds and does nothing.
Status JsonDecoder::Name(std::string_view type_name) {
  if (mode_ == Mode::kTypeName) type_name_ = std::string(type_name);
  return Ok();
}

// Both stacks grow together, so records_.back() names the record that owns path_.back().
void JsonDecoder::PushKey(std::string_view key, std::string_view record) {
  path_.emplace_back(key);
  records_.emplace_back(record);
}

// Pops both stacks so they stay the same length.
void JsonDecoder::PopKey() {
  path_.pop_back();
  records_.pop_back();
}

JsonFields::JsonFields(JsonDecoder& d, std::string_view record_name) : d_(d) { SetName(record_name); }

void JsonFields::SetName(std::string_view record_name) {
  name_ = std::string(record_name);
  std::size_t dot = name_.rfind('.');
  // For example, "fuzz.Outer" gives short_ "Outer", which is what error paths show.
  short_ = dot == std::string::npos ? name_ : name_.substr(dot + 1);
}

Status JsonFields::CustomThunk(const Json& j, void* target, JsonDecoder& d) {
  // target must point to a std::function taking the JSON and the decoder; the thunk lets custom
  // binders share the bind signature of typed fields.
  return (*static_cast<const std::function<Status(const Json&, JsonDecoder&)>*>(target))(j, d);
}

std::vector<std::string> JsonFields::Keys() const {
  std::vector<std::string> out;
  for (const Entry& e : fields_) out.push_back(e.key);
  return out;
}

Status JsonFields::Bind(const Json& j) {
  switch (d_.mode()) {
    case JsonDecoder::Mode::kTypeName:
      return d_.Name(name_);
    case JsonDecoder::Mode::kKeys:
      // Nesting deeper than six levels adds no more keys, which stops the walk for records that
      // contain themselves.
      if (d_.keys_depth() > 6) return Ok();
      for (const Entry& e : fields_) {
        // Entries without a bind function are skipped here, just as they are ignored in bind mode.
        if (e.bind == nullptr) continue;
        d_.AddKey(e.key);
        if (e.keys == nullptr) continue;
        d_.EnterKeys();
        e.keys(d_);
        d_.LeaveKeys();
      }
      return Ok();
    case JsonDecoder::Mode::kBind:
      break;
  }
  // A null leaves the target unchanged, as it does in the fromJson overloads below.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return d_.WrongKind(JsonKindName(j.kind()), name_);
  // An exact key match wins. Only when there is none is the first case-insensitive match taken, so
  // "NAME" binds to the entry "name".
  for (const JsonMember& m : j.members()) {
    const Entry* found = nullptr;
    for (const Entry& e : fields_) {
      if (e.key == m.key) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) {
      for (const Entry& e : fields_) {
        if (EqualFold(e.key, m.key)) {
          found = &e;
          break;
        }
      }
    }
    if (found == nullptr) {
      // Lenient decoders drop unknown members. Strict ones push the key so the problem's path
      // includes it, and stop at the first unknown member.
      if (!d_.strict()) continue;
      d_.PushKey(m.key, short_);
      Error e = d_.UnknownField(m.key);
      d_.PopKey();
      return e;
    }
    if (found->bind == nullptr) continue;
    // The entry's own key goes on the path, not the document's spelling.
    d_.PushKey(found->key, short_);
    Status s = found->bind(m.value, found->target, d_);
    d_.PopKey();
    // The key is popped before any error returns, which keeps the stacks balanced for the caller.
    RETURN_IF_ERROR(s);
  }
  return Ok();
}

Status fromJson(const Json& j, std::string& out, JsonDecoder& d) {
  // Outside bind mode, only the Go-style type name is reported.
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("string");
  if (j.is_null()) return Ok();
  if (!j.is_string()) return d.WrongKind(JsonKindName(j.kind()), "string");
  out = j.string_value();
  return Ok();
}

Status fromJson(const Json& j, bool& out, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("bool");
  if (j.is_null()) return Ok();
  if (!j.is_bool()) return d.WrongKind(JsonKindName(j.kind()), "bool");
  out = j.bool_value();
  return Ok();
}

namespace {
template <typename F>
Status BindFloat(const Json& j, F& out, std::string_view name, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name(name);
  if (j.is_null()) return Ok();
  if (!j.is_number()) return d.WrongKind(JsonKindName(j.kind()), name);
  std::optional<F> v;
  if constexpr (std::is_same_v<F, float>)
    v = j.Float32();
  else
    v = j.Double();
  // A number the chosen width cannot hold is reported with its literal text, for example "number
  // 1e400" for float64.
  if (!v) return d.WrongKind("number " + j.number_text(), name);
  out = *v;
  return Ok();
}
}  // namespace

Status fromJson(const Json& j, double& out, JsonDecoder& d) { return BindFloat(j, out, "float64", d); }
Status fromJson(const Json& j, float& out, JsonDecoder& d) { return BindFloat(j, out, "float32", d); }

Status fromJson(const Json& j, Json& out, JsonDecoder& d) {
  // Any value is kept as it is, null included.
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("interface {}");
  out = j;
  return Ok();
}

Status BindInteger(const Json& j, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view type_name, JsonDecoder& d) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return d.WrongKind(JsonKindName(j.kind()), type_name);
  std::optional<std::int64_t> v = j.Int64();
  // The number must parse as int64 and lie in [min, max]. With int8 bounds of -128 and 127, the
  // input 300 reports found "number" and the message "number 300".
  if (!v || *v < min || *v > max) return d.WrongKind("number " + j.number_text(), type_name);
  out = *v;
  return Ok();
}

Status BindUnsigned(const Json& j, std::uint64_t max, std::uint64_t& out,
                    std::string_view type_name, JsonDecoder& d) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return d.WrongKind(JsonKindName(j.kind()), type_name);
  std::optional<std::uint64_t> v = j.Uint64();
  // There is no lower bound, so a negative number is refused only if Uint64 itself refuses it.
  if (!v || *v > max) return d.WrongKind("number " + j.number_text(), type_name);
  out = *v;
  return Ok();
}

// int and uint with is_int set keep no size; other types get their bit count. For example,
// unsigned 1 byte gives "uint8" and signed 8 bytes gives "int64".
std::string IntegerTypeName(bool is_signed, std::size_t bytes, bool is_int) {
  std::string name = is_signed ? "int" : "uint";
  if (!is_int) name += std::to_string(bytes * 8);
  return name;
}

}  // namespace tarvel::base
