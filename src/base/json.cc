#include "base/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------
// Json

namespace {
const std::string kEmptyString;
const std::vector<JsonMember> kNoMembers;
}  // namespace

Json::Json() = default;
Json::Json(std::nullptr_t) {}
Json::Json(bool b) : kind_(JsonKind::kBool), bool_(b) {}
Json::Json(const char* s) : kind_(JsonKind::kString), text_(s == nullptr ? "" : s) {}
Json::Json(std::string_view s) : kind_(JsonKind::kString), text_(s) {}
Json::Json(std::string s) : kind_(JsonKind::kString), text_(std::move(s)) {}
Json::Json(IntegerTag, std::string text) : kind_(JsonKind::kNumber), text_(std::move(text)) {}
Json::Json(double v) {
  if (std::isfinite(v)) {
    kind_ = JsonKind::kNumber;
    text_ = JsonNumberText(v);
  }
}

Json Json::Array() {
  Json j;
  j.kind_ = JsonKind::kArray;
  return j;
}
Json Json::Object() {
  Json j;
  j.kind_ = JsonKind::kObject;
  j.members_ = new std::vector<JsonMember>();
  return j;
}
Json Json::NumberText(std::string literal) { return Json(IntegerTag{}, std::move(literal)); }

Json::Json(const Json& other)
    : kind_(other.kind_), bool_(other.bool_), text_(other.text_), items_(other.items_) {
  if (other.members_ != nullptr) members_ = new std::vector<JsonMember>(*other.members_);
}

Json::Json(Json&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(other.members_) {
  other.members_ = nullptr;
  other.kind_ = JsonKind::kNull;
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // Keep the old children alive until the move is done: other may live inside them.
    Json old(std::move(*this));
    kind_ = other.kind_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = other.members_;
    other.members_ = nullptr;
    other.kind_ = JsonKind::kNull;
  }
  return *this;
}

namespace {
bool HasChildren(const std::vector<Json>& items, const std::vector<JsonMember>* members) {
  return !items.empty() || (members != nullptr && !members->empty());
}
}  // namespace

Json::~Json() {
  // Deep documents (up to kJsonMaxDepth levels) are taken apart with a work list rather
  // than by recursion, which could exhaust a thread's stack.
  bool deep = false;
  for (const Json& c : items_) deep = deep || HasChildren(c.items_, c.members_);
  if (members_ != nullptr)
    for (const JsonMember& m : *members_) deep = deep || HasChildren(m.value.items_, m.value.members_);
  if (deep) {
    std::vector<Json> pending;
    auto take = [&pending](Json& j) {
      for (Json& c : j.items_) pending.push_back(std::move(c));
      j.items_.clear();
      if (j.members_ != nullptr) {
        for (JsonMember& m : *j.members_) pending.push_back(std::move(m.value));
        j.members_->clear();
      }
    };
    take(*this);
    while (!pending.empty()) {
      Json j = std::move(pending.back());
      pending.pop_back();
      take(j);
    }
  }
  delete members_;
}

const std::string& Json::string_value() const {
  return kind_ == JsonKind::kString ? text_ : kEmptyString;
}
const std::string& Json::number_text() const {
  return kind_ == JsonKind::kNumber ? text_ : kEmptyString;
}

std::optional<std::int64_t> Json::Int64() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Json::Uint64() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

namespace {

locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// The source language's ParseFloat on a valid JSON number literal: correctly rounded;
// overflow is an error, underflow gives zero (or a subnormal).
template <typename F>
std::optional<F> ParseFloatLiteral(const std::string& text) {
  F v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  F w;
  if constexpr (std::is_same_v<F, float>)
    w = strtof_l(text.c_str(), nullptr, CLocale());
  else
    w = strtod_l(text.c_str(), nullptr, CLocale());
  if (std::isinf(w)) return std::nullopt;
  return w;
}

}  // namespace

std::optional<double> Json::Double() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  return ParseFloatLiteral<double>(text_);
}

std::vector<Json>& Json::items() {
  if (kind_ != JsonKind::kArray) *this = Array();
  return items_;
}

const std::vector<JsonMember>& Json::members() const {
  return members_ != nullptr ? *members_ : kNoMembers;
}

std::vector<JsonMember>& Json::members() {
  if (kind_ != JsonKind::kObject) *this = Object();
  return *members_;
}

std::size_t Json::size() const {
  if (kind_ == JsonKind::kArray) return items_.size();
  if (kind_ == JsonKind::kObject) return members_->size();
  return 0;
}

const Json* Json::Find(std::string_view key) const {
  if (members_ == nullptr) return nullptr;
  for (auto it = members_->rbegin(); it != members_->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Json* Json::Find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->Find(key));
}

const Json& Json::operator[](std::string_view key) const {
  static const Json kNull;
  const Json* v = Find(key);
  return v != nullptr ? *v : kNull;
}

const Json& Json::operator[](std::size_t index) const {
  static const Json kNull;
  return kind_ == JsonKind::kArray && index < items_.size() ? items_[index] : kNull;
}

Json& Json::Push(Json v) {
  items().push_back(std::move(v));
  return *this;
}

Json& Json::Set(std::string_view key, Json v) {
  std::vector<JsonMember>& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(v);
      return *this;
    }
  }
  ms.push_back({std::string(key), std::move(v)});
  return *this;
}

bool Json::Erase(std::string_view key) {
  if (members_ == nullptr) return false;
  std::size_t before = members_->size();
  std::erase_if(*members_, [&](const JsonMember& m) { return m.key == key; });
  return members_->size() != before;
}

bool operator==(const Json& a, const Json& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::kNull: return true;
    case JsonKind::kBool: return a.bool_ == b.bool_;
    case JsonKind::kNumber:
    case JsonKind::kString: return a.text_ == b.text_;
    case JsonKind::kArray: return a.items_ == b.items_;
    case JsonKind::kObject: {
      const auto& ma = *a.members_;
      const auto& mb = *b.members_;
      if (ma.size() != mb.size()) return false;
      for (std::size_t i = 0; i < ma.size(); i++)
        if (ma[i].key != mb[i].key || !(ma[i].value == mb[i].value)) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Checking: a byte-at-a-time state machine with the source language's error texts.

namespace {

enum class ScanOp { kContinue, kEndObject, kEndArray, kEnd, kError };

class Scanner {
 public:
  ScanOp Step(unsigned char c);
  // End of input in whole-document mode.
  bool Eof();
  const std::string& error() const { return err_; }
  std::int64_t bytes = 0;

  // Forces the end-of-value check after a closing bracket (stream mode).
  ScanOp EndValueSpace() { return EndValue(' '); }

 private:
  enum class St {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123, kNeg, kOne, kZero, kDot,
    kDot0, kE, kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError
  };
  enum class Ps { kObjectKey, kObjectValue, kArrayValue };

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  ScanOp Fail(unsigned char c, std::string_view context);
  ScanOp Push(unsigned char c, Ps ps);
  ScanOp Pop();
  ScanOp BeginValue(unsigned char c);
  ScanOp BeginString(unsigned char c);
  ScanOp EndValue(unsigned char c);
  ScanOp EndTop(unsigned char c);
  ScanOp Zero(unsigned char c);
  ScanOp ESign(unsigned char c);
  ScanOp Literal(unsigned char c, char want, St next, std::string_view word);

  St st_ = St::kBeginValue;
  std::vector<Ps> parse_;
  bool end_top_ = false;
  std::string err_;
};

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(EncodeRune(c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

ScanOp Scanner::Fail(unsigned char c, std::string_view context) {
  st_ = St::kError;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  return ScanOp::kError;
}

ScanOp Scanner::Push(unsigned char c, Ps ps) {
  parse_.push_back(ps);
  if (parse_.size() <= std::size_t(kJsonMaxDepth)) return ScanOp::kContinue;
  return Fail(c, "exceeded max depth");
}

ScanOp Scanner::Pop() {
  parse_.pop_back();
  if (parse_.empty()) {
    st_ = St::kEndTop;
    end_top_ = true;
  } else {
    st_ = St::kEndValue;
  }
  return ScanOp::kContinue;
}

ScanOp Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return ScanOp::kContinue;
  switch (c) {
    case '{':
      st_ = St::kBeginStringOrEmpty;
      return Push(c, Ps::kObjectKey);
    case '[':
      st_ = St::kBeginValueOrEmpty;
      return Push(c, Ps::kArrayValue);
    case '"': st_ = St::kInString; return ScanOp::kContinue;
    case '-': st_ = St::kNeg; return ScanOp::kContinue;
    case '0': st_ = St::kZero; return ScanOp::kContinue;
    case 't': st_ = St::kT; return ScanOp::kContinue;
    case 'f': st_ = St::kF; return ScanOp::kContinue;
    case 'n': st_ = St::kN; return ScanOp::kContinue;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    st_ = St::kOne;
    return ScanOp::kContinue;
  }
  return Fail(c, "looking for beginning of value");
}

ScanOp Scanner::BeginString(unsigned char c) {
  if (IsSpace(c)) return ScanOp::kContinue;
  if (c == '"') {
    st_ = St::kInString;
    return ScanOp::kContinue;
  }
  return Fail(c, "looking for beginning of object key string");
}

ScanOp Scanner::EndTop(unsigned char c) {
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return ScanOp::kEnd;
}

ScanOp Scanner::EndValue(unsigned char c) {
  if (parse_.empty()) {
    st_ = St::kEndTop;
    end_top_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    st_ = St::kEndValue;
    return ScanOp::kContinue;
  }
  switch (parse_.back()) {
    case Ps::kObjectKey:
      if (c == ':') {
        parse_.back() = Ps::kObjectValue;
        st_ = St::kBeginValue;
        return ScanOp::kContinue;
      }
      return Fail(c, "after object key");
    case Ps::kObjectValue:
      if (c == ',') {
        parse_.back() = Ps::kObjectKey;
        st_ = St::kBeginString;
        return ScanOp::kContinue;
      }
      if (c == '}') {
        Pop();
        return ScanOp::kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case Ps::kArrayValue:
      if (c == ',') {
        st_ = St::kBeginValue;
        return ScanOp::kContinue;
      }
      if (c == ']') {
        Pop();
        return ScanOp::kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

ScanOp Scanner::Zero(unsigned char c) {
  if (c == '.') {
    st_ = St::kDot;
    return ScanOp::kContinue;
  }
  if (c == 'e' || c == 'E') {
    st_ = St::kE;
    return ScanOp::kContinue;
  }
  return EndValue(c);
}

ScanOp Scanner::ESign(unsigned char c) {
  if (c >= '0' && c <= '9') {
    st_ = St::kE0;
    return ScanOp::kContinue;
  }
  return Fail(c, "in exponent of numeric literal");
}

ScanOp Scanner::Literal(unsigned char c, char want, St next, std::string_view word) {
  if (c == static_cast<unsigned char>(want)) {
    st_ = next;
    return ScanOp::kContinue;
  }
  return Fail(c, "in literal " + std::string(word) + " (expecting '" + std::string(1, want) + "')");
}

ScanOp Scanner::Step(unsigned char c) {
  switch (st_) {
    case St::kBeginValue: return BeginValue(c);
    case St::kBeginValueOrEmpty:
      if (IsSpace(c)) return ScanOp::kContinue;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case St::kBeginStringOrEmpty:
      if (IsSpace(c)) return ScanOp::kContinue;
      if (c == '}') {
        parse_.back() = Ps::kObjectValue;
        return EndValue(c);
      }
      return BeginString(c);
    case St::kBeginString: return BeginString(c);
    case St::kEndValue: return EndValue(c);
    case St::kEndTop: return EndTop(c);
    case St::kInString:
      if (c == '"') {
        st_ = St::kEndValue;
        return ScanOp::kContinue;
      }
      if (c == '\\') {
        st_ = St::kInStringEsc;
        return ScanOp::kContinue;
      }
      if (c < 0x20) return Fail(c, "in string literal");
      return ScanOp::kContinue;
    case St::kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          st_ = St::kInString;
          return ScanOp::kContinue;
        case 'u':
          st_ = St::kEscU;
          return ScanOp::kContinue;
        default:
          return Fail(c, "in string escape code");
      }
    case St::kEscU:
    case St::kEscU1:
    case St::kEscU12:
    case St::kEscU123:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      st_ = st_ == St::kEscU ? St::kEscU1 : st_ == St::kEscU1 ? St::kEscU12
            : st_ == St::kEscU12 ? St::kEscU123 : St::kInString;
      return ScanOp::kContinue;
    case St::kNeg:
      if (c == '0') {
        st_ = St::kZero;
        return ScanOp::kContinue;
      }
      if (c >= '1' && c <= '9') {
        st_ = St::kOne;
        return ScanOp::kContinue;
      }
      return Fail(c, "in numeric literal");
    case St::kOne:
      if (c >= '0' && c <= '9') return ScanOp::kContinue;
      return Zero(c);
    case St::kZero: return Zero(c);
    case St::kDot:
      if (c >= '0' && c <= '9') {
        st_ = St::kDot0;
        return ScanOp::kContinue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case St::kDot0:
      if (c >= '0' && c <= '9') return ScanOp::kContinue;
      if (c == 'e' || c == 'E') {
        st_ = St::kE;
        return ScanOp::kContinue;
      }
      return EndValue(c);
    case St::kE:
      if (c == '+' || c == '-') {
        st_ = St::kESign;
        return ScanOp::kContinue;
      }
      return ESign(c);
    case St::kESign: return ESign(c);
    case St::kE0:
      if (c >= '0' && c <= '9') return ScanOp::kContinue;
      return EndValue(c);
    case St::kT: return Literal(c, 'r', St::kTr, "true");
    case St::kTr: return Literal(c, 'u', St::kTru, "true");
    case St::kTru: return Literal(c, 'e', St::kEndValue, "true");
    case St::kF: return Literal(c, 'a', St::kFa, "false");
    case St::kFa: return Literal(c, 'l', St::kFal, "false");
    case St::kFal: return Literal(c, 's', St::kFals, "false");
    case St::kFals: return Literal(c, 'e', St::kEndValue, "false");
    case St::kN: return Literal(c, 'u', St::kNu, "null");
    case St::kNu: return Literal(c, 'l', St::kNul, "null");
    case St::kNul: return Literal(c, 'l', St::kEndValue, "null");
    case St::kError: return ScanOp::kError;
  }
  return ScanOp::kError;
}

bool Scanner::Eof() {
  if (!err_.empty()) return false;
  if (end_top_) return true;
  Step(' ');
  if (end_top_) return true;
  if (err_.empty()) err_ = "unexpected end of JSON input";
  return false;
}

Error SyntaxError(std::string message) {
  return Error::Code(std::string(kJsonSyntax), std::move(message));
}

// Checks the bytes; gives the length of the value to build.
Result<std::size_t> Check(std::string_view bytes, bool first_value_only) {
  Scanner s;
  if (!first_value_only) {
    for (unsigned char c : bytes) {
      s.bytes++;
      if (s.Step(c) == ScanOp::kError) return SyntaxError(s.error());
    }
    if (!s.Eof()) return SyntaxError(s.error());
    return bytes.size();
  }
  for (std::size_t i = 0; i < bytes.size(); i++) {
    s.bytes++;
    switch (s.Step(static_cast<unsigned char>(bytes[i]))) {
      case ScanOp::kEnd: return i;
      case ScanOp::kEndObject:
      case ScanOp::kEndArray:
        if (s.EndValueSpace() == ScanOp::kEnd) return i + 1;
        break;
      case ScanOp::kError: return SyntaxError(s.error());
      case ScanOp::kContinue: break;
    }
  }
  if (s.Step(' ') == ScanOp::kEnd) return bytes.size();
  for (unsigned char c : bytes)
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) return SyntaxError("unexpected EOF");
  return SyntaxError("EOF");
}

// ---------------------------------------------------------------------------------------
// Building from checked text.

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char32_t ReadU4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return char32_t(-1);
  char32_t r = 0;
  for (std::size_t i = at; i < at + 4; i++) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return char32_t(-1);
    r = r * 16 + char32_t(HexValue(c));
  }
  return r;
}

// Decodes the string starting at s[pos] == '"'; leaves pos after the closing quote.
// Invalid UTF-8 and lone surrogates become U+FFFD.
std::string ReadString(std::string_view s, std::size_t& pos) {
  std::string out;
  pos++;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') {
      pos++;
      return out;
    }
    if (c == '\\') {
      char e = s[pos + 1];
      pos += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t r = ReadU4(s, pos);
          pos += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one is one rune; anything else
            // is a replacement character (the next escape is read on its own).
            char32_t r2 = (pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u')
                              ? ReadU4(s, pos + 2) : char32_t(-1);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              pos += 6;
              break;
            }
            r = kRuneError;
          }
          AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;  // \\ \/ \"
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      pos++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(pos));
    if (d.rune == kRuneError && d.size == 1)
      AppendRune(out, kRuneError);
    else
      out.append(s.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

struct BuildFrame {
  Json value;
  std::string key;
  bool want_key = false;
};

Json Build(std::string_view s) {
  std::vector<BuildFrame> stack;
  std::size_t pos = 0;
  Json result;
  // Adds a finished value to the open container; true when it was the whole document.
  auto emit = [&](Json v) {
    if (stack.empty()) {
      result = std::move(v);
      return true;
    }
    BuildFrame& f = stack.back();
    if (f.value.is_array()) {
      f.value.items().push_back(std::move(v));
    } else {
      f.value.members().push_back({std::move(f.key), std::move(v)});
      f.key.clear();
      f.want_key = true;
    }
    return false;
  };
  while (pos < s.size()) {
    char c = s[pos];
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case ',': case ':':
        pos++;
        continue;
      case '{':
        stack.push_back({Json::Object(), "", true});
        pos++;
        continue;
      case '[':
        stack.push_back({Json::Array(), "", false});
        pos++;
        continue;
      case '}':
      case ']': {
        pos++;
        Json v = std::move(stack.back().value);
        stack.pop_back();
        if (emit(std::move(v))) return result;
        continue;
      }
      case '"': {
        std::string str = ReadString(s, pos);
        if (!stack.empty() && stack.back().want_key) {
          stack.back().key = std::move(str);
          stack.back().want_key = false;
          continue;
        }
        if (emit(Json(std::move(str)))) return result;
        continue;
      }
      case 't':
        pos += 4;
        if (emit(Json(true))) return result;
        continue;
      case 'f':
        pos += 5;
        if (emit(Json(false))) return result;
        continue;
      case 'n':
        pos += 4;
        if (emit(Json())) return result;
        continue;
      default: {
        std::size_t start = pos;
        while (pos < s.size()) {
          char d = s[pos];
          if (!((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E'))
            break;
          pos++;
        }
        if (emit(Json::NumberText(std::string(s.substr(start, pos - start))))) return result;
        continue;
      }
    }
  }
  return result;
}

}  // namespace

Result<Json> ParseJson(std::string_view bytes, JsonParseOptions options) {
  TRY(std::size_t end, Check(bytes, options.first_value_only));
  return Build(bytes.substr(0, end));
}

// ---------------------------------------------------------------------------------------
// Problems

namespace {

// Reads a text written by Quote back; stops at the closing quote.
std::optional<std::string> Unquote(std::string_view s) {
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
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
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

std::string FirstWord(std::string_view s) {
  return std::string(s.substr(0, s.find(' ')));
}

}  // namespace

std::optional<JsonProblem> JsonProblemOf(const Error& error) {
  const std::string& m = error.message();
  constexpr std::string_view kUnknown = "json: unknown field ";
  constexpr std::string_view kCannot = "json: cannot unmarshal ";
  if (std::size_t at = m.find(kUnknown); at != std::string::npos) {
    auto name = Unquote(std::string_view(m).substr(at + kUnknown.size()));
    if (!name) return std::nullopt;
    JsonProblem p;
    p.kind = JsonProblem::Kind::kUnknownField;
    p.message = m.substr(at);
    p.member = *name;
    return p;
  }
  if (std::size_t at = m.find(kCannot); at != std::string::npos) {
    std::string_view rest = std::string_view(m).substr(at + kCannot.size());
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
    if (rest.starts_with(kValue)) {
      p.expected = std::string(rest.substr(kValue.size()));
      return p;
    }
    if (!rest.starts_with(kField)) return std::nullopt;
    rest.remove_prefix(kField.size());
    std::size_t of = rest.find(kOfType);
    if (of == std::string_view::npos) return std::nullopt;
    std::string_view where = rest.substr(0, of);
    p.expected = std::string(rest.substr(of + kOfType.size()));
    std::size_t dot = where.find('.');
    p.record = std::string(where.substr(0, dot));
    if (dot != std::string_view::npos) {
      p.path = std::string(where.substr(dot + 1));
      std::size_t last = p.path.rfind('.');
      p.member = last == std::string::npos ? p.path : p.path.substr(last + 1);
    }
    return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Binding

Error JsonDecoder::Report(JsonProblem problem, std::string_view code) {
  std::string message = problem.message;
  if (!problem_) problem_ = std::move(problem);
  return Error::Code(std::string(code), std::move(message));
}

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
  if (!records_.empty()) p.record = records_.back();
  p.message = "json: unknown field " + Quote(name);
  return Report(std::move(p), kJsonUnknownField);
}

Error JsonDecoder::WrongKind(std::string_view found, std::string_view type_name) {
  JsonProblem p;
  p.kind = JsonProblem::Kind::kWrongKind;
  p.found = FirstWord(found);
  p.expected = std::string(type_name);
  p.path = Path();
  if (!path_.empty()) p.member = path_.back();
  if (!records_.empty()) p.record = records_.back();
  if (!records_.empty() || !path_.empty()) {
    p.message = "json: cannot unmarshal " + std::string(found) + " into Go struct field " +
                p.record + "." + p.path + " of type " + p.expected;
  } else {
    p.message = "json: cannot unmarshal " + std::string(found) + " into Go value of type " + p.expected;
  }
  return Report(std::move(p), kJsonWrongKind);
}

Status JsonDecoder::Name(std::string_view type_name) {
  if (mode_ == Mode::kTypeName) type_name_ = std::string(type_name);
  return Ok();
}

void JsonDecoder::PushKey(std::string_view key, std::string_view record) {
  path_.emplace_back(key);
  records_.emplace_back(record);
}

void JsonDecoder::PopKey() {
  path_.pop_back();
  records_.pop_back();
}

JsonFields::JsonFields(JsonDecoder& d, std::string_view record_name) : d_(d), name_(record_name) {
  std::size_t dot = name_.rfind('.');
  short_ = dot == std::string::npos ? name_ : name_.substr(dot + 1);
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
      if (d_.keys_depth() > 6) return Ok();
      for (const Entry& e : fields_) {
        if (e.bind == nullptr) continue;
        d_.AddKey(e.key);
        d_.EnterKeys();
        e.keys(d_);
        d_.LeaveKeys();
      }
      return Ok();
    case JsonDecoder::Mode::kBind:
      break;
  }
  if (j.is_null()) return Ok();
  if (!j.is_object()) return d_.WrongKind(JsonKindName(j.kind()), name_);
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
      if (!d_.strict()) continue;
      d_.PushKey(m.key, short_);
      Error e = d_.UnknownField(m.key);
      d_.PopKey();
      return e;
    }
    if (found->bind == nullptr) continue;
    d_.PushKey(found->key, short_);
    Status s = found->bind(m.value, found->target, d_);
    d_.PopKey();
    RETURN_IF_ERROR(s);
  }
  return Ok();
}

Status fromJson(const Json& j, std::string& out, JsonDecoder& d) {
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
  std::optional<F> v = ParseFloatLiteral<F>(j.number_text());
  if (!v) return d.WrongKind("number " + j.number_text(), name);
  out = *v;
  return Ok();
}
}  // namespace

Status fromJson(const Json& j, double& out, JsonDecoder& d) { return BindFloat(j, out, "float64", d); }
Status fromJson(const Json& j, float& out, JsonDecoder& d) { return BindFloat(j, out, "float32", d); }

Status fromJson(const Json& j, Json& out, JsonDecoder& d) {
  if (d.mode() != JsonDecoder::Mode::kBind) return d.Name("interface {}");
  out = j;
  return Ok();
}

Status BindInteger(const Json& j, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view type_name, JsonDecoder& d) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return d.WrongKind(JsonKindName(j.kind()), type_name);
  std::optional<std::int64_t> v = j.Int64();
  if (!v || *v < min || *v > max) return d.WrongKind("number " + j.number_text(), type_name);
  out = *v;
  return Ok();
}

Status BindUnsigned(const Json& j, std::uint64_t max, std::uint64_t& out,
                    std::string_view type_name, JsonDecoder& d) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return d.WrongKind(JsonKindName(j.kind()), type_name);
  std::optional<std::uint64_t> v = j.Uint64();
  if (!v || *v > max) return d.WrongKind("number " + j.number_text(), type_name);
  out = *v;
  return Ok();
}

std::string IntegerTypeName(bool is_signed, std::size_t bytes, bool is_int) {
  std::string name = is_signed ? "int" : "uint";
  if (!is_int) name += std::to_string(bytes * 8);
  return name;
}

// ---------------------------------------------------------------------------------------
// Writing

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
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
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

namespace {
template <typename F>
std::string JsonFloatText(F v, int bits) {
  if (!std::isfinite(v)) return "";
  F a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 ? (a < 1e-6 || a >= 1e21) : (a < F(1e-6) || a >= F(1e21))) fmt = 'e';
  }
  std::string s = FormatFloat(double(v), fmt, -1, bits);
  if (fmt == 'e') {
    // e-09 becomes e-9
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}
}  // namespace

std::string JsonNumberText(double v) { return JsonFloatText(v, 64); }
std::string JsonNumberText32(float v) { return JsonFloatText(v, 32); }

void JsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(stack_.size() * std::size_t(options_.indent), ' ');
}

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
  if (stack_.empty() || !stack_.back().object) return;
  Level& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (options_.indent > 0) NewLine();
  AppendJsonString(out_, key, options_.escape_html);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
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

void JsonWriter::NumberLiteral(std::string_view literal) {
  BeforeValue();
  out_.append(literal);
}

void JsonWriter::Value(const Json& v, JsonStyle style) {
  switch (v.kind()) {
    case JsonKind::kNull: Null(); return;
    case JsonKind::kBool: Bool(v.bool_value()); return;
    case JsonKind::kString: String(v.string_value()); return;
    case JsonKind::kNumber:
      if (style == JsonStyle::kGeneric) {
        std::optional<double> d = v.Double();
        if (d) {
          Double(*d);
          return;
        }
      }
      NumberLiteral(v.number_text());
      return;
    case JsonKind::kArray:
      BeginArray();
      for (const Json& item : v.items()) Value(item, style);
      EndArray();
      return;
    case JsonKind::kObject:
      BeginObject();
      if (style == JsonStyle::kGeneric) {
        std::map<std::string_view, const Json*> sorted;
        for (const JsonMember& m : v.members()) sorted[m.key] = &m.value;
        for (const auto& [k, value] : sorted) {
          Key(k);
          Value(*value, style);
        }
      } else {
        for (const JsonMember& m : v.members()) {
          Key(m.key);
          Value(m.value, style);
        }
      }
      EndObject();
      return;
  }
}

Result<std::string> JsonWriter::Finish() {
  if (error_) return *error_;
  if (options_.final_newline && (out_.empty() || out_.back() != '\n')) out_.push_back('\n');
  return out_;
}

void toJson(std::string_view s, JsonWriter& w) { w.String(s); }
void toJson(const std::string& s, JsonWriter& w) { w.String(s); }
void toJson(const char* s, JsonWriter& w) { w.String(s == nullptr ? "" : s); }
void toJson(bool b, JsonWriter& w) { w.Bool(b); }
void toJson(double v, JsonWriter& w) { w.Double(v); }
void toJson(float v, JsonWriter& w) { w.Float(v); }
void toJson(std::nullptr_t, JsonWriter& w) { w.Null(); }
void toJson(const Json& v, JsonWriter& w) { w.Value(v); }

}  // namespace tarvel::base
