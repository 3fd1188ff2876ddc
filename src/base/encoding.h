// Text encodings of bytes and the escaping of URL parts. Base64 comes in the four
// alphabets and padding forms of RFC 4648 (standard, raw standard, URL, raw URL), base32
// in the standard alphabet with and without padding (callers lower-case it where a
// format wants that), hex in lower case. Decoding is strict: a byte outside the
// alphabet, wrong padding or left-over bits are errors that name the input position, as
// in "illegal base64 data at input byte 4" (code "bad_encoding"). As the plugin tools'
// reference encoders do, base64 and base32 decoding skip '\r' and '\n'.
//
// The URL helpers escape exactly as the plugin tools' reference library does: a path
// segment escapes everything except letters, digits, "-_.~" and "$&+:=@" ("/" becomes
// "%2F", a blank "%20"); a query component escapes everything except letters, digits
// and "-_.~" and writes a blank as "+". Escapes use upper-case hex digits.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::base {

std::string Base64Encode(std::string_view data);        // standard alphabet, '=' padding
std::string Base64RawEncode(std::string_view data);     // standard alphabet, no padding
std::string Base64URLEncode(std::string_view data);     // URL alphabet, '=' padding
std::string Base64RawURLEncode(std::string_view data);  // URL alphabet, no padding

Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

std::string Base32Encode(std::string_view data);     // upper-case, '=' padding
std::string Base32RawEncode(std::string_view data);  // upper-case, no padding
Result<std::string> Base32Decode(std::string_view text);
Result<std::string> Base32RawDecode(std::string_view text);

// Lower-case hex; decoding accepts both cases and fails on an odd length
// ("encoding/hex: odd length hex string") or a non-hex byte
// ("encoding/hex: invalid byte: U+0067 'g'").
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// One path segment: "a/b c" -> "a%2Fb%20c".
std::string PathEscape(std::string_view s);
// One query key or value: "a/b c" -> "a%2Fb+c".
std::string QueryEscape(std::string_view s);
// The reverse of PathEscape ('+' stays '+') and of QueryEscape ('+' becomes a blank).
// A '%' not followed by two hex digits fails with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: each key with its values in the order given.
using UrlValues = std::map<std::string, std::vector<std::string>>;
// "a=1&a=2&b=x+y": keys in byte order, each value escaped with QueryEscape; "" when empty.
std::string EncodeQuery(const UrlValues& values);

}  // namespace tarvel::base
