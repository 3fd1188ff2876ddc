/*
 * Checks an add-on's options against its schema and returns the first problem as a sentence, or an
 * empty string when the options fit. CheckOptions hands an object schema to checkObj. checkObj
 * walks the schema keys in sorted order and calls checkVal for each value present. checkVal
 * recurses into objects and lists; otherwise it reads a type text such as "int(1,10)" or "str?"
 * and applies the matching check. The helpers parse numbers and ranges, print values for list
 * comparison, and test URL and e-mail forms.
 */
#include "apps/options.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::apps {

namespace {

// Stands for an open side of a range, so the range text ",10" means at most 10.
constexpr double kNoBound = 1e18;

// A decimal floating-point number over the whole text, as Go's ParseFloat reads one:
// an optional sign, digits with an optional fraction and exponent, or inf/infinity/nan.
std::optional<double> parseFloat(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  // The sign is skipped only for the shape check; strtod gets the whole text and keeps it. "1."
  // and ".5" pass, "." and "1e" fail, and "0x10" fails at the x before strtod could read it as
  // hex.
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  const std::string lower = base::ToLower(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    if (lower == "nan") return std::nan("");
    return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, digits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) i++;
    std::size_t exp = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, exp++;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// A number in string form also counts, so "8080" passes an int or port check.
std::optional<double> toFloat(const base::Json& v) {
  if (v.is_number()) return v.Double();
  if (v.is_string()) return parseFloat(v.string_value());
  return std::nullopt;
}

struct Range {
  double min = -kNoBound, max = kNoBound;
};

// An empty side is open, and a side that does not parse counts as 0, so "a,10" gives the range 0
// to 10.
double bound(std::string_view t, double empty) {
  if (t.empty()) return empty;
  return parseFloat(t).value_or(0);
}

// Without a comma the text sets only the minimum: "5" means 5 or more, ",10" means at most 10, and
// "1,10" sets both. Empty text means no range at all.
std::optional<Range> rangeOf(std::string_view t) {
  if (t.empty()) return std::nullopt;
  Range r;
  const std::size_t comma = t.find(',');
  r.min = bound(t.substr(0, comma), -kNoBound);
  if (comma != std::string_view::npos) r.max = bound(t.substr(comma + 1), kNoBound);
  return r;
}

// The plain printed form of a value: text as it stands, numbers in their shortest form,
// true or false.
std::string plain(const base::Json& v) {
  // Null prints as "<nil>" and objects or arrays as JSON text, so they match only list choices
  // written that way.
  if (v.is_string()) return v.string_value();
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  if (v.is_number()) {
    if (std::optional<std::int64_t> i = v.Int64()) return base::FormatInt(*i);
    return base::FormatG(v.Double().value_or(0));
  }
  if (v.is_null()) return "<nil>";
  return base::ToJson(v).value_or("");
}

// A URL with a scheme: letters, digits, "+", "-" and "." after a first letter, then ":",
// and nothing a URL can't hold (control characters, a space in the authority, a broken
// percent escape).
bool isURL(std::string_view t) {
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (char c : t.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  for (std::size_t i = 0; i < t.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A percent sign needs two hex digits after it, so a "%4" at the end or a "%zz" fails.
    if (c == '%' && (i + 2 >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(t[i + 2]))))
      return false;
  }
  std::string_view rest = t.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (authority.find(' ') != std::string_view::npos) return false;
  }
  return true;
}

bool atomChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// local@domain: dot-separated atoms on both sides (the local part may be quoted).
bool isAddrSpec(std::string_view t) {
  // Splits at the last "@", so a quoted local part may itself hold "@".
  const std::size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == t.size()) return false;
  auto dotAtoms = [](std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || atomChar(c); });
  };
  std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
  bool localOK = local.size() >= 2 && local.front() == '"' && local.back() == '"'
                     ? local.substr(1, local.size() - 2).find('"') == std::string_view::npos
                     : dotAtoms(local);
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') return localOK;
  return localOK && dotAtoms(domain);
}

// One address, bare or as "Display Name <local@domain>".
bool isEmail(std::string_view t) {
  t = base::TrimSpace(t);
  // In "Name <a@b>" the text between the last "<" and the final ">" must be an address, and a name
  // holding any of <>@,; must be quoted as a whole.
  if (t.ends_with('>')) {
    const std::size_t open = t.rfind('<');
    if (open == std::string_view::npos) return false;
    std::string_view name = base::TrimSpace(t.substr(0, open));
    if (name.find_first_of("<>@,;") != std::string_view::npos &&
        !(name.size() >= 2 && name.front() == '"' && name.back() == '"'))
      return false;
    return isAddrSpec(t.substr(open + 1, t.size() - open - 2));
  }
  return isAddrSpec(t);
}

const RE2& typePattern() {
  // Captures the type word and the text inside the outer parentheses, with an optional final "?":
  // "int(1,10)?" gives int and "1,10". The .* is greedy, so "match(a)b)" gives "a)b".
  static const RE2 re("^(\\w+)(?:\\((.*)\\))?\\??$", RE2::Quiet);
  return re;
}

std::string checkObj(const base::Json& schema, const base::Json& options, const std::string& prefix);

std::string checkVal(const base::Json& schema, const base::Json& v, const std::string& name) {
  // An object schema checks its keys with the prefix "name.". A list schema checks every element
  // against its first item as "name[0]", "name[1]" and so on. An empty schema list accepts any
  // list.
  if (schema.is_object()) {
    if (!v.is_object()) return name + " must be an object";
    return checkObj(schema, v, name + ".");
  }
  if (schema.is_array()) {
    if (!v.is_array()) return name + " must be a list";
    if (schema.items().empty()) return "";
    for (std::size_t i = 0; i < v.items().size(); i++) {
      std::string msg = checkVal(schema.items()[0], v.items()[i], name + "[" + std::to_string(i) + "]");
      if (!msg.empty()) return msg;
    }
    return "";
  }
  // A schema that is not text, or text the pattern does not match, puts no limit on the value.
  if (!schema.is_string()) return "";
  const std::string text(base::TrimSpace(schema.string_value()));
  std::string word, arg;
  if (!RE2::FullMatch(text, typePattern(), &word, &arg)) return "";
  const std::string& str = v.is_string() ? v.string_value() : std::string();
  if (word == "int" || word == "port" || word == "float") {
    std::optional<double> f = toFloat(v);
    // int and port need a whole number, so 5.5 fails and 5.0 passes. port ignores any argument and
    // means 1 to 65535.
    if (!f || (word != "float" && *f != std::trunc(*f))) return name + " must be a number";
    std::optional<Range> r = word == "port" ? std::optional<Range>(Range{1, 65535}) : rangeOf(arg);
    if (r && (*f < r->min || *f > r->max)) return name + " is out of range";
    return "";
  }
  if (word == "str" || word == "password" || word == "device") {
    if (!v.is_string()) return name + " must be text";
    // For str the range limits the length in bytes: "str(2,4)" refuses "a" and "abcde".
    if (word == "str" && !arg.empty()) {
      std::optional<Range> r = rangeOf(arg);
      const double n = static_cast<double>(str.size());
      if (r && (n < r->min || n > r->max)) return name + " has the wrong length";
    }
    return "";
  }
  if (word == "bool") return v.is_bool() ? "" : name + " must be true or false";
  if (word == "url") return isURL(str) ? "" : name + " must be an address (URL)";
  if (word == "email") return isEmail(str) ? "" : name + " must be an e-mail address";
  if (word == "match") {
    // The pattern is anchored over the whole value. A pattern that does not compile lets any value
    // through, and a non-text value is checked as empty text.
    RE2 re("^(?:" + arg + ")$", RE2::Quiet);
    if (re.ok() && !RE2::FullMatch(str, re)) return name + " does not have the expected form";
    return "";
  }
  if (word == "list") {
    // The printed value must equal one "|"-separated choice exactly. With "list(a|b)", "a" passes
    // and "A" gets "must be one of a, b".
    const std::string printed = plain(v);
    std::string_view rest = arg;
    for (;;) {
      const std::size_t bar = rest.find('|');
      if (rest.substr(0, bar) == printed) return "";
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    std::string joined;
    for (char c : arg) joined += c == '|' ? std::string(", ") : std::string(1, c);
    return name + " must be one of " + joined;
  }
  // Type words not handled above put no limit on the value.
  return "";
}

// Whether a missing option may stay missing: a list, or a type text whose last
// character (as written) is "?".
bool optional(const base::Json& schema) {
  // "int?" may be missing, but "int? " may not, because the check runs on the untrimmed text.
  if (schema.is_array()) return true;
  return schema.is_string() && schema.string_value().ends_with('?');
}

std::string checkObj(const base::Json& schema, const base::Json& options, const std::string& prefix) {
  std::vector<const base::JsonMember*> keys;
  for (const base::JsonMember& m : schema.members()) keys.push_back(&m);
  // Sorting by key makes the first reported problem independent of the schema's key order, and
  // stable_sort keeps duplicate keys in schema order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
  for (const base::JsonMember* m : keys) {
    const std::string name = prefix + m->key;
    const base::Json* v = options.Find(m->key);
    // A null option counts as missing, so it is refused unless its schema entry is optional.
    // Option keys absent from the schema are never looked at.
    if (v != nullptr && !v->is_null()) {
      std::string msg = checkVal(m->value, *v, name);
      if (!msg.empty()) return msg;
    } else if (!optional(m->value)) {
      return name + " is required";
    }
  }
  return "";
}

}  // namespace

std::string CheckOptions(const base::Json& schema, const base::Json& options) {
  // A schema that is not an object, such as false, accepts any options.
  if (!schema.is_object()) return "";
  return checkObj(schema, options, "");
}

}  // namespace tarvel::apps
