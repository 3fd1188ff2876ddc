/*
 * Parses JSON in two passes. Check feeds each byte to a Scanner state machine that validates the
 * text and builds Go-style error messages, and Build then walks the accepted prefix again to make
 * the Json tree without further checks. The Scanner's St enum tracks the position inside a token,
 * while its parse_ stack records whether each open container expects a key, an object value or an
 * array element. In first-value-only mode, Check stops where the first value ends and returns its
 * length, so trailing bytes are never built. ParseJson chains the two passes and reports how many
 * bytes were scanned when checking fails.
 */
#include "base/json.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

// Checking: a byte-at-a-time state machine with the source language's error texts.

namespace {

// kEndObject and kEndArray report a closing bracket, and kEnd reports a byte seen after the
// top-level value finished.
enum class ScanOp { kContinue, kEndObject, kEndArray, kEnd, kError };

class Scanner {
 public:
  ScanOp Step(unsigned char c);
  // End of input in whole-document mode.
  bool Eof();
  const std::string& error() const { return err_; }
  // Counts the bytes fed so far; Check copies it out as the error offset.
  std::int64_t bytes = 0;

  // Forces the end-of-value check after a closing bracket (stream mode).
  ScanOp EndValueSpace() { return EndValue(' '); }

 private:
  enum class St {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123, kNeg, kOne, kZero, kDot,
    kDot0, kE, kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError
  };
  // Tells, for each open container, what the next token must be.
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
  // Set once the outermost value is complete; Eof reads it.
  bool end_top_ = false;
  std::string err_;
};

// Single and double quotes are special-cased; other characters go through Quote with its double
// quotes swapped for single ones, so a newline shows as '\n'.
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
  // The level is pushed before the check, so exactly kJsonMaxDepth nested containers are allowed
  // and one more fails.
  if (parse_.size() <= std::size_t(kJsonMaxDepth)) return ScanOp::kContinue;
  return Fail(c, "exceeded max depth");
}

// Closing the last open container completes the document.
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
  // A leading 0 gets its own state so that "01" is refused, while 1 to 9 may be followed by more
  // digits.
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
  // Whitespace after the top-level value is accepted. Any other byte records the error but still
  // returns kEnd; whole-document mode picks the error up in Eof, and first-value mode just ends
  // the value there.
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return ScanOp::kEnd;
}

ScanOp Scanner::EndValue(unsigned char c) {
  // With no container open, the value just finished was the whole document.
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
        // A colon switches this level from expecting a key to expecting its value.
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

// Shared by numbers whose digits have stopped. A dot or an exponent continues the number, and any
// other byte ends it and is treated as the byte after a value, such as the comma in "10,".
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
      // A ] right after [ closes an empty array.
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case St::kBeginStringOrEmpty:
      if (IsSpace(c)) return ScanOp::kContinue;
      if (c == '}') {
        // An empty object closes as if a key:value pair had just ended, because EndValue only
        // accepts } in the object-value state.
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
      // Raw control bytes below 0x20 must be escaped. Bytes from 0x80 up pass unchecked here, and
      // ReadString later replaces invalid UTF-8.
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
      // Advances one state per hex digit; the fourth digit returns to the string body.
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
      // Without a sign, this byte must be the first exponent digit.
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

// Feeding a final space finishes a value that only ends at a delimiter. For input "12", the
// scanner sits in kOne until that space closes it. Anything else still open is an unexpected end.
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
Result<std::size_t> Check(std::string_view bytes, bool first_value_only, std::int64_t* offset) {
  // The destructor writes the byte count on every return path, errors included.
  Scanner s;
  struct Report {
    Scanner& s;
    std::int64_t* offset;
    ~Report() {
      if (offset != nullptr) *offset = s.bytes;
    }
  } report{s, offset};
  if (!first_value_only) {
    for (unsigned char c : bytes) {
      s.bytes++;
      if (s.Step(c) == ScanOp::kError) return SyntaxError(s.error());
    }
    if (!s.Eof()) return SyntaxError(s.error());
    return bytes.size();
  }
  // kEnd means byte i came after the value, so the value spans bytes [0, i).
  for (std::size_t i = 0; i < bytes.size(); i++) {
    s.bytes++;
    switch (s.Step(static_cast<unsigned char>(bytes[i]))) {
      case ScanOp::kEnd: return i;
      case ScanOp::kEndObject:
      case ScanOp::kEndArray:
        // A closing bracket may end the whole value; a forced space step shows whether it did, and
        // if so the value includes byte i.
        if (s.EndValueSpace() == ScanOp::kEnd) return i + 1;
        break;
      case ScanOp::kError: return SyntaxError(s.error());
      case ScanOp::kContinue: break;
    }
  }
  // The input ran out; a final space gives kEnd when the value is complete, such as a trailing
  // number like "42".
  if (s.Step(' ') == ScanOp::kEnd) return bytes.size();
  // Otherwise the text was cut off: input of only whitespace gives "EOF", and anything else gives
  // "unexpected EOF".
  for (unsigned char c : bytes)
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) return SyntaxError("unexpected EOF");
  return SyntaxError("EOF");
}

// Building from checked text.

int HexValue(char c) {
  // Expects c to be a hex digit, as ReadU4 checks before calling.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Returns -1 for missing or non-hex digits; that value lies outside the surrogate range, so it
// fails the low-surrogate test below.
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
  // Skips the opening quote.
  pos++;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') {
      pos++;
      return out;
    }
    if (c == '\\') {
      // Check has already accepted the text, so an escape letter follows every backslash.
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
    // ASCII bytes are copied directly, since the scanner already rejected raw control bytes.
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      pos++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(pos));
    // A one-byte error marks invalid UTF-8 and becomes U+FFFD; any longer decoded sequence is
    // copied unchanged.
    if (d.rune == kRuneError && d.size == 1)
      AppendRune(out, kRuneError);
    else
      out.append(s.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

// One open container. For objects, key holds the pending member name and want_key says whether the
// next string is a key.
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
    // With no container open, the value is the whole document and Build returns it.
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
      // After a member is added, the next string is a key again.
      f.want_key = true;
    }
    return false;
  };
  while (pos < s.size()) {
    char c = s[pos];
    switch (c) {
      // Once the text is checked, separators carry no information, so they are skipped.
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
      // The literal is already checked, so its length is enough: 4 bytes for true and null, 5 for
      // false.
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
      // Only a number can start here in checked text; its bytes run until the first character
      // outside the number alphabet.
      default: {
        std::size_t start = pos;
        while (pos < s.size()) {
          char d = s[pos];
          if (!((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E'))
            break;
          pos++;
        }
        // The number keeps its literal text, and the binders convert it on demand through Int64,
        // Uint64, Double or Float32.
        if (emit(Json::NumberText(std::string(s.substr(start, pos - start))))) return result;
        continue;
      }
    }
  }
  return result;
}

}  // namespace

Result<Json> ParseJson(std::string_view bytes, JsonParseOptions options) {
  return ParseJson(bytes, options, nullptr);
}

// On failure, the offset is the number of bytes the scanner consumed, including the byte it
// refused.
Result<Json> ParseJson(std::string_view bytes, JsonParseOptions options, std::int64_t* error_offset) {
  std::int64_t offset = 0;
  Result<std::size_t> checked = Check(bytes, options.first_value_only, &offset);
  if (!checked.ok()) {
    if (error_offset != nullptr) *error_offset = offset;
    return std::move(checked).error();
  }
  TRY(std::size_t end, std::move(checked));
  // Only the checked prefix is built, so in first-value mode any trailing bytes are ignored.
  return Build(bytes.substr(0, end));
}

}  // namespace tarvel::base
