/*
 * Parses and rewrites URL-style addresses. ParseAddress splits the text from the outside in: the
 * fragment at the first '#', the scheme up to ':', the query at the first '?', then either an
 * opaque remainder or a "//" authority with optional userinfo and a checked host, and finally a
 * percent-decoded path. rawPath keeps the path's original bytes. String reassembles the parts,
 * reusing raw text while it is still valid and otherwise escaping the decoded form again. Query
 * splits rawQuery into lists of values per key.
 */
#include "haadmin/address.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tarvel::haadmin {

namespace {

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for bytes hexDigit accepts. OR-ing 0x20 lowercases a letter, so 'B' becomes 'b',
// giving 11.
int hexValue(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

base::Error badEscape(std::string_view s, std::size_t at) {
  // substr stops at the end, so a trailing "%4" is quoted as just those two bytes.
  std::string_view esc = s.substr(at, 3);
  return base::Error::Code("bad_address", fmt::format("invalid URL escape {}", base::Quote(esc)));
}

// Percent-decodes s; every "%" must start two hex digits.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    // A '%' in either of the last two positions fails. In "a%4" (size 3, i = 1), 3 >= 3 rejects
    // it.
    if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return badEscape(s, i);
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Bytes a host may hold besides letters, digits and escapes; bytes of 0x80 and above
// (international names) pass too.
bool hostByte(unsigned char c) {
  if (alnum(c) || c >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

base::Status checkHost(std::string_view host) {
  std::string_view rest = host;
  // A bracketed host ends at the first ']', and only an empty or ':'-digits port may follow it.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error::Code("bad_address", "missing ']' in host");
    if (!validPort(host.substr(close + 1)))
      return base::Error::Code("bad_address",
                               fmt::format("invalid port {} after host", base::Quote(host.substr(close + 1))));
    rest = host.substr(0, close);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the text after the last ':' must be a port. "example.com:80" passes; "a:b" fails
    // because 'b' is not a digit.
    if (!validPort(host.substr(colon)))
      return base::Error::Code("bad_address",
                               fmt::format("invalid port {} after host", base::Quote(host.substr(colon))));
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (c == '%') {
      // Escapes in a host are checked as in unescape but kept undecoded.
      if (i + 2 >= rest.size() || !hexDigit(rest[i + 1]) || !hexDigit(rest[i + 2])) return badEscape(rest, i);
      i += 2;
      continue;
    }
    // The host may still hold its port here; ':' and digits pass hostByte, and a bracketed host
    // keeps its leading '['.
    if (!hostByte(c))
      return base::Error::Code("bad_address",
                               fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
  }
  return base::Ok();
}

// Bytes written as they are in a path (or fragment) written out again.
bool pathByte(unsigned char c) {
  return alnum(c) || std::string_view("-_.~$&+,/:;=@!'()*[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// raw when it only holds bytes a path may hold as written, else decoded escaped again.
std::string escapedPath(std::string_view raw, std::string_view decoded) {
  // raw is kept when every byte other than '%' is a path byte; its escapes are not checked again
  // here.
  bool valid = true;
  for (unsigned char c : raw)
    if (c != '%' && !pathByte(c)) valid = false;
  if (valid) return std::string(raw);
  std::string out;
  for (unsigned char c : decoded) {
    // The sub-delimiters !'()*[] are escaped as well when encoding again, so the decoded "a b(c)"
    // becomes "a%20b%28c%29".
    if (pathByte(c) && c != '!' && c != '\'' && c != '(' && c != ')' && c != '*' && c != '[' && c != ']') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
  auto fail = [&](const base::Error& e) {
    return base::Error::Code("bad_address", fmt::format("parse {}: {}", base::Quote(text), e.message()));
  };
  // Control bytes and DEL fail the parse before any splitting.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail(base::Error("invalid control character in URL"));

  Address a;
  std::string_view rest = text;
  // The fragment is cut first, so '?' or ':' after '#' belongs to it. It is stored still escaped;
  // unescape only checks it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    a.fragment = std::string(rest.substr(hash + 1));
    if (auto f = unescape(a.fragment); !f.ok()) return fail(f.error());
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme, and the whole text is read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(base::Error("missing protocol scheme"));
      for (unsigned char s : rest.substr(0, i)) a.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s + 32 : s);
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    a.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // "https:example.com" has no authority: no host at all.
  if (!a.scheme.empty() && !rest.starts_with('/')) {
    // In an opaque address path equals rawPath and is not unescaped; the query has already been
    // cut off.
    a.rawPath = std::string(rest);
    a.path = a.rawPath;
    a.opaque = true;
    return a;
  }
  // The authority runs to the next '/'; with none, the path is empty. The last '@' splits off
  // userinfo, so an earlier '@' stays inside it.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      a.userinfo = std::string(authority.substr(0, at));
      for (unsigned char c : a.userinfo)
        if (!alnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
          return fail(base::Error("invalid userinfo"));
      host = authority.substr(at + 1);
    }
    if (base::Status st = checkHost(host); !st.ok()) return fail(st.error());
    a.host = std::string(host);
  }
  a.rawPath = std::string(rest);
  // path is rawPath decoded, and a bad escape fails the whole parse.
  TRY(a.path, [&]() -> base::Result<std::string> {
    auto p = unescape(rest);
    if (!p.ok()) return fail(p.error());
    return p;
  }());
  return a;
}

std::string Address::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (opaque) {
    out += rawPath;
  } else if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    // "//" is written only when something follows it, so a bare "http:" stays "http:".
    if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  if (!opaque) {
    std::string p = escapedPath(rawPath, path);
    // A relative path after a host gets a '/' so that it cannot run into the host.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) {
    auto decoded = unescape(fragment);
    // If the stored fragment does not decode, it is used as its own decoded form.
    out += "#" + escapedPath(fragment, decoded.ok() ? *decoded : fragment);
  }
  return out;
}

base::UrlValues Address::Query() const {
  base::UrlValues values;
  std::string_view q = rawQuery;
  // Pairs split on '&'. Empty pairs, keys holding ';' and pairs whose key or value fails to
  // unescape are skipped. A key without '=' gets an empty value, and repeated keys collect values
  // in order: "a=1&a=2&b" gives a: ["1","2"], b: [""].
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq).find(';') != std::string_view::npos) continue;
    auto key = base::QueryUnescape(pair.substr(0, eq));
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace tarvel::haadmin
