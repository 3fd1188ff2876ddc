/*
 * Serializes values to JSON text. AppendJsonString and JsonNumberText produce escaped strings and
 * number text. JsonWriter appends tokens to out_ and keeps a stack_ of open containers, each Level
 * noting whether it is an object and whether it has no member yet, so BeforeValue and Key can
 * place commas, line breaks and indentation. After Key, after_key_ makes the next value call skip
 * its separator. Value walks a whole Json tree through those same calls, and Finish returns either
 * the text or the first unsupported-value error.
 */
#include "base/json.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

// Writing

namespace {

// Bytes a JSON string takes as they are: printable ASCII but '"' and '\\'; with the HTML
// escapes also '<', '>' and '&' need escaping.
struct PlainBytes {
  bool plain[256] = {};
  bool plain_html[256] = {};
  // Filled at compile time, and only bytes 0x20..0x7f can be plain. Control bytes and every
  // non-ASCII byte therefore leave the fast path, while 0x7f counts as plain.
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x80; ++b) {
      plain[b] = b != '"' && b != '\\';
      plain_html[b] = plain[b] && b != '<' && b != '>' && b != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* plain = escape_html ? kPlainBytes.plain_html : kPlainBytes.plain;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  // start marks the first byte not yet copied. Runs of plain bytes and valid multi-byte sequences
  // are appended in one piece when an escape or the end is reached.
  std::size_t start = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (plain[b]) {
      i++;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\': case '"': out.push_back(char(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // The escape's last hex digit is the rune's low nibble, 8 or 9. Every other valid rune stays
    // in the pending run and is copied unchanged.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {
template <typename F>
std::string JsonFloatText(F v, int bits) {
  // Double and Float reject non-finite values before calling, so the empty result never reaches
  // their output.
  if (!std::isfinite(v)) return "";
  F a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    // Zero always stays plain. For 32 bits the limits are compared as float, rounded the same way
    // as the value.
    if (bits == 64 ? (a < 1e-6 || a >= 1e21) : (a < F(1e-6) || a >= F(1e21))) fmt = 'e';
  }
  std::string s = FormatFloat(double(v), fmt, -1, bits);
  if (fmt == 'e') {
    // e-09 becomes e-9
    std::size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened; "1e+21" and "1e-100" fail the
    // checks and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}
}  // namespace

std::string JsonNumberText(double v) { return JsonFloatText(v, 64); }
std::string JsonNumberText32(float v) { return JsonFloatText(v, 32); }

void JsonWriter::NewLine() {
  out_.push_back('\n');
  // The indent grows with the number of open containers, so call this after pushing or popping to
  // get the right depth.
  out_.append(stack_.size() * std::size_t(options_.indent), ' ');
}

// Three cases: right after a key nothing is written, at top level nothing is written, and inside a
// container a comma comes before every item but the first.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (options_.indent > 0) NewLine();
}

void JsonWriter::Key(std::string_view key) {
  // A key outside an object is dropped without output, and after_key_ stays unset.
  if (stack_.empty() || !stack_.back().object) return;
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (options_.indent > 0) NewLine();
  AppendJsonString(out_, key, options_.escape_html);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  // Stops the following value's BeforeValue from writing a comma or line break between key and
  // value.
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::EndObject() {
  if (stack_.empty()) return;
  // Popping before NewLine puts the closing brace at the parent's depth. An empty object never
  // sets first to false, so it stays "{}" on one line.
  bool had = !stack_.back().first;
  stack_.pop_back();
  if (had && options_.indent > 0) NewLine();
  out_.push_back('}');
}

void JsonWriter::EndArray() {
  if (stack_.empty()) return;
  bool had = !stack_.back().first;
  stack_.pop_back();
  if (had && options_.indent > 0) NewLine();
  out_.push_back(']');
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, options_.escape_html);
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  // Only the first error is kept. Writing null keeps the output well formed so later calls can go
  // on, while Finish still fails.
  if (!std::isfinite(v)) {
    if (!error_) error_ = Error::Code("unsupported_value", "json: unsupported value: " + FormatG(v));
    out_ += "null";
    return;
  }
  out_ += JsonNumberText(v);
}

void JsonWriter::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!error_) error_ = Error::Code("unsupported_value", "json: unsupported value: " + FormatG32(v));
    out_ += "null";
    return;
  }
  out_ += JsonNumberText32(v);
}

// Raw and NumberLiteral append the text unchecked after the usual separator.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void JsonWriter::NumberLiteral(std::string_view literal) {
  BeforeValue();
  out_.append(literal);
}

void JsonWriter::Value(const Json& root, JsonStyle style) {
  // Containers are walked with an explicit stack, so that a value nested to the reader's
  // limit is written without deep recursion.
  struct Frame {
    const Json* v = nullptr;
    std::size_t next = 0;
    std::vector<std::pair<std::string_view, const Json*>> sorted;  // generic objects
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    switch (v.kind()) {
      case JsonKind::kNull: Null(); return;
      case JsonKind::kBool: Bool(v.bool_value()); return;
      case JsonKind::kString: String(v.string_value()); return;
      case JsonKind::kNumber:
        // In generic style a number that converts to double is written again through Double.
        // Otherwise, and in the default style, the number text as read is kept.
        if (style == JsonStyle::kGeneric) {
          if (std::optional<double> d = v.Double()) {
            Double(*d);
            return;
          }
        }
        NumberLiteral(v.number_text());
        return;
      case JsonKind::kArray:
        BeginArray();
        stack.emplace_back().v = &v;
        return;
      case JsonKind::kObject: {
        BeginObject();
        Frame f;
        f.v = &v;
        // The sorted pairs are views into v's members, valid only while root lives.
        if (style == JsonStyle::kGeneric) {
          std::map<std::string_view, const Json*> last;  // sorted, the last duplicate wins
          for (const JsonMember& m : v.members()) last[m.key] = &m.value;
          f.sorted.assign(last.begin(), last.end());
        }
        stack.push_back(std::move(f));
        return;
      }
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json& v = *f.v;
    if (v.is_array()) {
      if (f.next < v.items().size()) {
        open(v.items()[f.next++]);  // may grow the stack: f is not used after this
      } else {
        stack.pop_back();
        EndArray();
      }
      continue;
    }
    // Generic objects use the sorted, de-duplicated list; the default style writes the members in
    // their stored order, duplicates included.
    std::size_t n = style == JsonStyle::kGeneric ? f.sorted.size() : v.members().size();
    if (f.next >= n) {
      stack.pop_back();
      EndObject();
      continue;
    }
    std::size_t i = f.next++;
    if (style == JsonStyle::kGeneric) {
      // The pair is copied out before open, because open may push a frame, reallocate stack and
      // leave f dangling.
      const auto [key, value] = f.sorted[i];
      Key(key);
      open(*value);
    } else {
      const JsonMember& m = v.members()[i];
      Key(m.key);
      open(m.value);
    }
  }
}

Result<std::string> JsonWriter::Finish() {
  // With an error the written text is dropped and only the first error is returned.
  if (error_) return *error_;
  // The line break is added only when missing, so empty output becomes "\n".
  if (options_.final_newline && (out_.empty() || out_.back() != '\n')) out_.push_back('\n');
  return out_;
}

void toJson(std::string_view s, JsonWriter& w) { w.String(s); }
void toJson(const std::string& s, JsonWriter& w) { w.String(s); }
// A null pointer is written as the empty string "".
void toJson(const char* s, JsonWriter& w) { w.String(s == nullptr ? "" : s); }
void toJson(bool b, JsonWriter& w) { w.Bool(b); }
void toJson(double v, JsonWriter& w) { w.Double(v); }
void toJson(float v, JsonWriter& w) { w.Float(v); }
void toJson(std::nullptr_t, JsonWriter& w) { w.Null(); }
void toJson(const Json& v, JsonWriter& w) { w.Value(v); }

void WriteJsonGeneric(const Json& v, JsonWriter& w) { w.Value(v, JsonStyle::kGeneric); }

void WriteJsonGeneric(const std::optional<Json>& v, JsonWriter& w) {
  if (v)
    w.Value(*v, JsonStyle::kGeneric);
  else
    w.Null();
}

void WriteJsonGeneric(const std::vector<Json>& v, JsonWriter& w) {
  w.BeginArray();
  for (const Json& item : v) w.Value(item, JsonStyle::kGeneric);
  w.EndArray();
}

// std::map iterates in key order, so this output is sorted like the generic objects Value writes.
void WriteJsonGeneric(const std::map<std::string, Json>& v, JsonWriter& w) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    w.Value(value, JsonStyle::kGeneric);
  }
  w.EndObject();
}

}  // namespace tarvel::base
