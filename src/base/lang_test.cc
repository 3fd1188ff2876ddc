/*
 * Table-driven checks of the language helpers; each failing case prints its input.
 */
#include "base/lang.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

// "z" and "k" show that only full two-letter prefixes select a language.
TEST(Lang, LangIndex) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},      {"zh", 0}, {"ZH-tw", 0}, {"zh-Hant", 0}, {"ja-JP", 2}, {"JA", 2}, {"ko", 3},
      {"ko-KR", 3}, {"en", 1}, {"fr", 1},    {"z", 1},       {"k", 1},
      {"\xe2\x84\xaao", 3},  // KELVIN SIGN lower-cases to "k"
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(LangIndex(tag), want) << tag;
}

TEST(Lang, HomeLangAndAppName) {
  EXPECT_EQ(HomeLang("zh-Hant"), "zh-CN");
  EXPECT_EQ(HomeLang("ZH-tw"), "zh-CN");
  EXPECT_EQ(HomeLang(""), "zh-CN");
  EXPECT_EQ(HomeLang("en-GB"), "en-GB");
  EXPECT_EQ(HomeLang("ko"), "ko");
  EXPECT_EQ(AppName(HomeLang("zh-Hant")), "塔维");
  EXPECT_EQ(AppName(HomeLang("")), "塔维");
  EXPECT_EQ(AppName(HomeLang("en")), "Tarvel");
  EXPECT_EQ(AppName(HomeLang("ja")), "Tarvel");
}

// The last case shows that bare stars stay and only the spaced form " * " is replaced.
TEST(Lang, StateName) {
  EXPECT_EQ(StateName("light.kitchen", std::nullopt), "light.kitchen");
  EXPECT_EQ(StateName("light.kitchen", ""), "light.kitchen");
  EXPECT_EQ(StateName("light.kitchen", "Kitchen * Ceiling"), "Kitchen · Ceiling");
  EXPECT_EQ(StateName("light.a", "a*b * c * d"), "a*b · c · d");
}

// The cases cover both forms of each particle, the ㄹ exception for "(으)로", markers kept after
// non-Hangul text or at the start, and a marker directly after another.
TEST(Lang, KoParticles) {
  const std::pair<const char*, const char*> cases[] = {
      {"거실을(를) 켰어요", "거실을 켰어요"},  // final ㄹ takes the consonant form
      {"주방을(를) 켰어요", "주방을 켰어요"},
      {"베란다을(를) 켰어요", "베란다를 켰어요"},
      {"거실(으)로", "거실로"},  // final ㄹ counts as a vowel before (으)로
      {"주방(으)로", "주방으로"},
      {"베란다(으)로", "베란다로"},
      {"TV을(를) 껐어요", "TV을(를) 껐어요"},
      {"을(를) 처음", "을(를) 처음"},
      {"방을(를)을(를)", "방을을(를)"},
      {"조명이(가) 꺼졌고 문은(는) 열림", "조명이 꺼졌고 문은 열림"},
      {"소파과(와) 의자와(과) 책상과(와)", "소파와 의자와 책상과"},
      {"거실이(가) 주방이(가)", "거실이 주방이"},
  };
  // Each marker type is rewritten in its own pass, so mixed markers in one text all resolve.
  for (const auto& [in, want] : cases) EXPECT_EQ(KoParticles(in), want) << in;
}

}  // namespace
}  // namespace tarvel::base
