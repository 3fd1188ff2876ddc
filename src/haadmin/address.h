// Web addresses as the owner pastes them: Home Assistant's own addresses, an OAuth
// callback, a blueprint's link. The reading is lenient the way browsers' address bars
// are: blanks, quotes and other bytes that a strict URI grammar refuses are accepted in
// the path, query and fragment (and escaped when the address is written out again),
// while a control character, a bad escape in the path or host, a host with bytes no host
// can hold, or a port that is not a number make the text no address at all.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace tarvel::haadmin {

struct Address {
  std::string scheme;    // lower case; "" for a relative address
  std::string userinfo;  // as written, before the "@" of the authority
  std::string host;      // host and port as written ("example.com:8123"); "" without one
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // after "?", without it, as written
  std::string fragment;  // after "#", as written
  bool opaque = false;   // "scheme:rest" without "//" or a rooted path: rawPath is the rest

  // The address written out again: scheme, "://", user part, host, the path escaped
  // where it must be, "?" and the query as written, "#" and the fragment escaped.
  std::string String() const;
  // The query's parameters: pairs split at "&", keys and values unescaped ("+" is a
  // blank); a pair that does not unescape, or whose key holds ";", is left out.
  base::UrlValues Query() const;
};

// Reads text (not trimmed here). Errors name what is wrong, as
// `parse "ftp://a b": invalid character " " in host name`.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace tarvel::haadmin
