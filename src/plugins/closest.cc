/*
 * Suggests near names and turns strict-decoder refusals into readable messages. Closest keeps the
 * known names within a case-insensitive editDistance allowance and orders them by that distance.
 * explainDecode uses Closest for unknown fields and readableType for wrong kinds. exactKeys builds
 * a lookup set once and hands it to walkKeys, which recurses through objects and arrays.
 */
#include "plugins/closest.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::plugins {

// Keeps a single row of the Levenshtein table: row[j] is the distance from the first i bytes of a
// to the first j bytes of b, and diagonal carries the previous row's row[j-1] across the update.
// For example, "kitten" and "sitting" give 3, and an empty a returns b.size().
int editDistance(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int above = row[j];
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three terms are deletion, insertion and substitution, and substitution is free when
      // the bytes match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Closest(std::string_view sought, const std::vector<std::string>& known,
                                 size_t n) {
  // A kept candidate: a pointer into known, so names are copied only for the result, and its
  // distance.
  struct c {
    const std::string* s;
    int d;
  };
  // A name far longer than every key is near none of them; it is not compared at all.
  std::size_t longest = 0;
  for (const std::string& k : known) longest = std::max(longest, k.size());
  // With a 12-byte longest key, a 15-byte name is still compared, and a 16-byte one returns empty.
  if (sought.size() > longest + 3) return {};
  const std::string want = base::ToLower(sought);
  std::vector<c> kept;
  for (const std::string& k : known) {
    int d = editDistance(want, base::ToLower(k));
    // The allowance uses the known name's byte length as written: 12 bytes allow 4 edits, and any
    // name under 9 bytes allows 2.
    int allowance = std::max<int>(2, static_cast<int>(k.size() / 3));
    if (d <= allowance) kept.push_back({&k, d});
  }
  // stable_sort keeps known's order among equal distances; an n of 0 yields an empty result.
  std::stable_sort(kept.begin(), kept.end(), [](const c& x, const c& y) { return x.d < y.d; });
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size() && i < n; i++) out.push_back(*kept[i].s);
  return out;
}

namespace {

// The source language's type names of the binding layer, as a developer reads them:
// "int64" is an int, "[]string" a list of string, "plugins.Text" a Text.
std::string readableType(std::string_view t) {
  // Recurses on the element type, so "[]*plugins.Text" reads "list of Text"; the package prefix is
  // stripped only once the "[]" and "*" prefixes are gone.
  if (t.starts_with("[]")) return "list of " + readableType(t.substr(2));
  // Any map reads as "object", whatever its key and value types.
  if (t.starts_with("map[")) return "object";
  if (t.starts_with("*")) return readableType(t.substr(1));
  if (size_t dot = t.rfind('.'); dot != std::string_view::npos) t = t.substr(dot + 1);
  if (t == "int" || t == "int8" || t == "int16" || t == "int32" || t == "int64" || t == "uint" ||
      t == "uint8" || t == "uint16" || t == "uint32" || t == "uint64")
    return "int";
  if (t == "float64" || t == "float32") return "number";
  if (t == "interface {}") return "value";
  return std::string(t);
}

// Walks in document order and stops at the first refusal. A key is compared with the fold-equal
// known names only when it is not an exact member of set. The refusal comes before the walk
// descends into that member's value, so an outer misspelt key is reported ahead of inner ones;
// scalars pass.
base::Status walkKeys(const base::Json& v, const std::set<std::string_view>& set,
                      const std::vector<std::string>& known) {
  if (v.is_object()) {
    for (const base::JsonMember& m : v.members()) {
      if (!set.contains(m.key)) {
        for (const std::string& k : known)
          if (base::EqualFold(m.key, k))
            return base::Error(fmt::format("field {} should be spelt {}", base::QuoteCut(m.key),
                                           base::QuoteCut(k)));
      }
      RETURN_IF_ERROR(walkKeys(m.value, set, known));
    }
  } else if (v.is_array()) {
    for (const base::Json& item : v.items()) RETURN_IF_ERROR(walkKeys(item, set, known));
  }
  return base::Ok();
}

}  // namespace

base::Error explainDecode(const base::Error& err, const std::vector<std::string>& known,
                          const base::JsonProblem* facts) {
  // recovered lives for the whole call so that facts can point into it.
  std::optional<base::JsonProblem> recovered;
  if (facts == nullptr) {
    recovered = base::JsonProblemOf(err);
    if (recovered) facts = &*recovered;
  }
  // With neither passed nor recoverable facts, the error goes back unchanged, code included.
  if (facts == nullptr) return err;
  switch (facts->kind) {
    case base::JsonProblem::Kind::kUnknownField: {
      std::string msg = "unknown field " + base::QuoteCut(facts->member);
      // Only the nearest of the two is named.
      auto near = Closest(facts->member, known, 2);
      if (!near.empty()) msg += " (did you mean " + base::QuoteCut(near[0]) + "?)";
      return base::Error(std::move(msg));
    }
    case base::JsonProblem::Kind::kWrongKind:
      // Without a found kind there is nothing to put after "not a JSON", so the decoder's own
      // error stands.
      if (facts->found.empty()) return err;
      return base::Error(fmt::format("field {} should be {}, not a JSON {}", base::QuoteCut(facts->path),
                                     readableType(facts->expected), facts->found));
    case base::JsonProblem::Kind::kSyntax:
      break;
  }
  return err;
}

base::Status exactKeys(const base::Json& value, const std::vector<std::string>& known) {
  // The set holds views into known's strings, so it is usable only while known lives, here for the
  // call.
  std::set<std::string_view> set(known.begin(), known.end());
  return walkKeys(value, set, known);
}

}  // namespace tarvel::plugins
