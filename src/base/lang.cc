/*
 * Chooses a language table index and builds display texts, working on UTF-8 code points through
 * ICU. lower folds case for the prefix tests in LangIndex and HomeLang. KoParticles rewrites the
 * whole text once for each marker in kParticles, in table order. For each one it picks a form from
 * the final consonant of the code point lastCodePoint finds just before it.
 */
#include "base/lang.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvel::base {
namespace {

// Lower case by code point, as simple case mapping does; invalid bytes are kept.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so copying from start keeps them as
    // they were.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
    (void)err;  // a lower-cased code point always fits in four bytes
    out.append(buf, n);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to s's length, so a prefix longer than s just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// The last code point of s, or -1 when s is empty or ends in an invalid sequence.
UChar32 lastCodePoint(std::string_view s) {
  if (s.empty()) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(s.size());
  UChar32 c;
  // U8_PREV steps back over one sequence from the end and leaves a negative value when that
  // sequence is ill-formed.
  U8_PREV(bytes, 0, i, c);
  return c;
}

struct Particle {
  std::string_view marker;
  std::string_view after_consonant;
  std::string_view after_vowel;
  bool rieul_takes_vowel_form;  // a final ㄹ counts as a vowel ("(으)로" only)
};

constexpr Particle kParticles[] = {
    {"을(를)", "을", "를", false}, {"이(가)", "이", "가", false}, {"은(는)", "은", "는", false},
    {"과(와)", "과", "와", false}, {"와(과)", "과", "와", false}, {"(으)로", "으로", "로", true},
};

}  // namespace

int LangIndex(std::string_view tag) {
  std::string t = lower(tag);
  // Only a full "zh" prefix counts, so the tag "z" falls through to English.
  if (t.empty() || startsWith(t, "zh")) return kLangZh;
  if (startsWith(t, "ja")) return kLangJa;
  if (startsWith(t, "ko")) return kLangKo;
  return kLangEn;
}

std::string HomeLang(std::string_view configured) {
  if (configured.empty() || startsWith(lower(configured), "zh")) return "zh-CN";
  // A non-Chinese tag is returned in its original case, not the lowered copy.
  return std::string(configured);
}

std::string_view AppName(std::string_view home_lang) {
  return LangIndex(home_lang) == kLangZh ? "塔维" : "Tarvel";
}

std::string StateName(std::string_view entity_id, std::optional<std::string_view> friendly_name) {
  std::string_view name = friendly_name && !friendly_name->empty() ? *friendly_name : entity_id;
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Matches are taken left to right without overlap. "a*b" has no spaces around its star, so it
    // stays.
    if (name.substr(i, 3) == " * ") {
      out += " · ";
      i += 3;
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::string KoParticles(std::string_view text) {
  std::string s(text);
  for (const Particle& p : kParticles) {
    std::string out;
    out.reserve(s.size());
    // rest always starts right after the previous marker, so before never reaches back past it.
    // That is why a marker directly following another sees an empty before and stays.
    std::string_view rest = s;
    for (;;) {
      std::size_t at = rest.find(p.marker);
      if (at == std::string_view::npos) {
        out.append(rest);
        break;
      }
      std::string_view before = rest.substr(0, at);
      out.append(before);
      UChar32 c = lastCodePoint(before);
      // The empty or ill-formed result (-1) and every non-Hangul code point fall outside the range
      // of precomposed syllables, so the marker is kept.
      if (c < 0xAC00 || c > 0xD7A3) {
        out.append(p.marker);
      } else {
        // Example: 실 is U+C2E4, and 0xC2E4 - 0xAC00 = 5860, 5860 % 28 = 8 (ㄹ). "(으)로" then takes
        // "로" and "을(를)" takes "을". A result of 0 means no final consonant.
        int final_consonant = (c - 0xAC00) % 28;
        bool vowel = final_consonant == 0 || (p.rieul_takes_vowel_form && final_consonant == 8);
        out.append(vowel ? p.after_vowel : p.after_consonant);
      }
      rest.remove_prefix(at + p.marker.size());
    }
    s = std::move(out);
  }
  return s;
}

}  // namespace tarvel::base
