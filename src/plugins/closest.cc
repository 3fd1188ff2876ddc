#include "plugins/closest.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarvel::plugins {
namespace {

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

int editDistance(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int above = row[j];
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Closest(std::string_view sought, const std::vector<std::string>& known,
                                 size_t n) {
  struct c {
    const std::string* s;
    int d;
  };
  const std::string want = lower(sought);
  std::vector<c> kept;
  for (const std::string& k : known) {
    int d = editDistance(want, lower(k));
    int allowance = std::max<int>(2, static_cast<int>(k.size() / 3));
    if (d <= allowance) kept.push_back({&k, d});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const c& x, const c& y) { return x.d < y.d; });
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size() && i < n; i++) out.push_back(*kept[i].s);
  return out;
}

}  // namespace tarvel::plugins
