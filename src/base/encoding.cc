/*
 * Encodes and decodes byte strings as base64, base32, hex and URL escapes, with strict decoders
 * whose errors carry code "bad_encoding" and the byte position where decoding failed. Each
 * alphabet's reverse lookup is a 256-entry table built on first use, where kBad marks bytes
 * outside the alphabet. Base64 decoding walks the input one quantum at a time, skipping CR and LF
 * in place, while base32 first strips line breaks and then works in 8-symbol groups. Padded and
 * raw variants share one routine each, differing only in whether '=' is written and expected.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarvel::base {
namespace {

constexpr std::string_view kStd64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStd32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kBad = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

DecodeMap makeMap(std::string_view alphabet) {
  DecodeMap m;
  m.fill(kBad);
  for (std::size_t i = 0; i < alphabet.size(); i++)
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}

Error corrupt(std::string_view kind, std::size_t at) {
  return Error::Code("bad_encoding", fmt::format("illegal {} data at input byte {}", kind, at));
}

// Each 3 input bytes become 24 bits split into four 6-bit indexes; a final 1 or 2 bytes give 2 or
// 3 symbols, then 2 or 1 '=' when padding, e.g. 2 bytes give three symbols and one '='.
std::string encode64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four symbols starting at src[si], the way the reference
// decoder walks its input, so that error positions match it. Returns the index after
// the quantum; *n receives the number of bytes produced.
Result<std::size_t> decodeQuantum64(std::string_view src, std::size_t si, const DecodeMap& map,
                                    bool padded, std::string& out, bool* done) {
  // Symbols collect in dbuf; dlen stays 4 unless the input ends or padding comes early, and then
  // becomes the number of symbols read; done tells decode64 to stop.
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  for (int j = 0; j < 4; j++) {
    // Input ending at a quantum boundary is a clean end. Ending after one symbol is always an
    // error, since 6 bits make no byte, and in padded mode any short final quantum is one.
    if (si == src.size()) {
      if (j == 0) {
        *done = true;
        return si;
      }
      if (j == 1 || padded) return corrupt("base64", si - j);
      dlen = j;
      *done = true;
      break;
    }
    char in = src[si++];
    std::uint8_t v = map[static_cast<unsigned char>(in)];
    if (v != kBad) {
      dbuf[j] = v;
      continue;
    }
    // Line breaks use no symbol slot: j is wound back so the next byte fills the same slot.
    if (isNewline(in)) {
      j--;
      continue;
    }
    if (!padded || in != '=') return corrupt("base64", si - 1);
    // Padding: only after two or three symbols, and then the input must end.
    if (j < 2) return corrupt("base64", si - 1);
    // After two symbols the padding must be "==", possibly split by line breaks; only line breaks
    // may then follow.
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) si++;
      if (si == src.size()) return corrupt("base64", src.size());
      if (src[si] != '=') return corrupt("base64", si - 1);
      si++;
    }
    while (si < src.size() && isNewline(src[si])) si++;
    if (si < src.size()) return corrupt("base64", si);
    dlen = j;
    *done = true;
    break;
  }
  std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                      std::uint32_t{dbuf[2]} << 6 | dbuf[3];
  std::uint8_t b0 = val >> 16 & 0xff, b1 = val >> 8 & 0xff, b2 = val & 0xff;
  // Strict: bits left over after the last whole byte must be zero.
  if (dlen == 3 && b2 != 0) return corrupt("base64", si - 1);
  if (dlen == 2 && (b1 != 0 || b2 != 0)) return corrupt("base64", si - 2);
  out += static_cast<char>(b0);
  if (dlen >= 3) out += static_cast<char>(b1);
  if (dlen == 4) out += static_cast<char>(b2);
  return si;
}

Result<std::string> decode64(std::string_view text, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  bool done = false;
  while (!done) {
    TRY(si, decodeQuantum64(text, si, map, padded, out, &done));
  }
  return out;
}

const DecodeMap& std64Map() {
  static const DecodeMap m = makeMap(kStd64);
  return m;
}
const DecodeMap& url64Map() {
  static const DecodeMap m = makeMap(kURL64);
  return m;
}
const DecodeMap& std32Map() {
  static const DecodeMap m = makeMap(kStd32);
  return m;
}

// Each group of up to 5 bytes (40 bits) becomes 8 five-bit symbols; a short group of n bytes
// writes kSymbols[n], the fewest symbols covering 8n bits, e.g. 2 bytes need 4 symbols and 4 '='.
std::string encode32(std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < data.size(); i += 5) {
    std::size_t n = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; k++)
      v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    static constexpr std::size_t kSymbols[] = {0, 2, 4, 5, 7, 8};
    std::size_t symbols = kSymbols[n];
    for (std::size_t k = 0; k < 8; k++) {
      if (k < symbols) out += kStd32[v >> (35 - 5 * k) & 31];
      else if (pad) out += '=';
    }
  }
  return out;
}

Result<std::string> decode32(std::string_view text, bool padded) {
  // Positions count in the text without line breaks, as the reference decoder does.
  std::string src;
  src.reserve(text.size());
  for (char c : text)
    if (!isNewline(c)) src += c;
  std::size_t len = src.size();
  if (padded) {
    // Missing padding is reported at the start of the short quantum, or at the end when
    // the quantum began its padding.
    if (len % 8 != 0)
      return corrupt("base32", src.find('=') == std::string::npos ? len / 8 * 8 : len);
    std::size_t end = len;
    while (end > 0 && src[end - 1] == '=') end--;
    // A padded group can end in only 1, 3, 4 or 6 '=', after 7, 5, 4 or 2 symbols.
    std::size_t pads = len - end;
    if (len > 0 && pads != 0 && pads != 1 && pads != 3 && pads != 4 && pads != 6)
      return corrupt("base32", end);
    len = end;
  }
  // Bytes given by a final group of len % 8 symbols; -1 marks 1, 3 and 6 symbols, which match no
  // byte count. E.g. 7 symbols carry 35 bits, enough for 4 bytes.
  static constexpr int kBytes[] = {0, -1, 1, -1, 2, 3, -1, 4};
  if (kBytes[len % 8] < 0) return corrupt("base32", len);
  const DecodeMap& map = std32Map();
  std::string out;
  out.reserve(len * 5 / 8 + 5);
  for (std::size_t i = 0; i < len; i += 8) {
    std::size_t n = std::min<std::size_t>(8, len - i);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; k++) {
      std::uint8_t s = 0;
      if (k < n) {
        s = map[static_cast<unsigned char>(src[i + k])];
        if (s == kBad) return corrupt("base32", i + k);
      }
      v = v << 5 | s;
    }
    int bytes = n == 8 ? 5 : kBytes[n];
    // Strict: bits after the last whole byte must be zero.
    if (bytes < 5 && (v & ((std::uint64_t{1} << (40 - 8 * bytes)) - 1)) != 0)
      return corrupt("base32", i + n - 1);
    for (int k = 0; k < bytes; k++) out += static_cast<char>(v >> (32 - 8 * k) & 0xff);
  }
  return out;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte as a code point, with the character when it is printable.
Error invalidHexByte(unsigned char c) {
  // Printable means 0x20 to 0x7e or 0xa1 and above except 0xad; bytes from 0x80 are written as
  // their two-byte UTF-8 form so the message stays valid UTF-8.
  bool printable = (c >= 0x20 && c <= 0x7e) || (c >= 0xa1 && c != 0xad);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xc0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return Error::Code("bad_encoding", text);
}

enum class EscapeMode { kPathSegment, kQueryComponent };

// Unreserved characters pass unchanged. All of the reserved set is escaped in a query component;
// in a path segment only '/', ';', ',' and '?' are, so '$', '&', '+', ':', '=' and '@' pass
// through.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpper[c >> 4];
      out += kUpper[c & 15];
    }
  }
  return out;
}

// The escape text quoted the way the reference library quotes it in its message.
std::string quoteEscape(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

Result<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it; the error quotes up to three bytes from the '%', so a
      // trailing "%4" is quoted whole.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return Error::Code("bad_encoding",
                           "invalid URL escape " + quoteEscape(s.substr(i, 3)));
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 3;
    } else {
      out += (c == '+' && mode == EscapeMode::kQueryComponent) ? ' ' : c;
      i++;
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode64(data, kStd64, true); }
std::string Base64RawEncode(std::string_view data) { return encode64(data, kStd64, false); }
std::string Base64URLEncode(std::string_view data) { return encode64(data, kURL64, true); }
std::string Base64RawURLEncode(std::string_view data) { return encode64(data, kURL64, false); }

Result<std::string> Base64Decode(std::string_view t) { return decode64(t, std64Map(), true); }
Result<std::string> Base64RawDecode(std::string_view t) { return decode64(t, std64Map(), false); }
Result<std::string> Base64URLDecode(std::string_view t) { return decode64(t, url64Map(), true); }
Result<std::string> Base64RawURLDecode(std::string_view t) {
  return decode64(t, url64Map(), false);
}

std::string Base32Encode(std::string_view data) { return encode32(data, true); }
std::string Base32RawEncode(std::string_view data) { return encode32(data, false); }
Result<std::string> Base32Decode(std::string_view text) { return decode32(text, true); }
Result<std::string> Base32RawDecode(std::string_view text) { return decode32(text, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = hexValue(text[j - 1]), b = hexValue(text[j]);
    if (a < 0) return invalidHexByte(text[j - 1]);
    if (b < 0) return invalidHexByte(text[j]);
    out += static_cast<char>(a << 4 | b);
  }
  // With odd length the lone last digit is checked first, so "abz" reports the invalid byte while
  // "abc" reports the odd length.
  if (text.size() % 2 == 1) {
    if (hexValue(text[j - 1]) < 0) return invalidHexByte(text[j - 1]);
    return Error::Code("bad_encoding", "encoding/hex: odd length hex string");
  }
  return out;
}

std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kPathSegment);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kQueryComponent);
}

// Keys follow the iteration order of values; each value becomes its own key=value pair joined by
// '&', and a key with an empty list writes nothing.
std::string EncodeQuery(const UrlValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace tarvel::base
