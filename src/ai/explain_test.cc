/*
 * Checks the language decision, the kind table, the cache-key digest, code-point cutting and the
 * cache file's keep-and-reset rule against fixed inputs and expected outputs.
 */
#include "ai/explain.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::ai {
namespace {

TEST(AnswerLanguage, FirstTwoBytesExactly) {
  struct Case {
    const char* lang;
    const char* name;
    const char* key;
  } cases[] = {
      {"en", "English", "en"},          {"en-US", "English", "en"},      {"en-GB", "English", "en"},
      {"EN", "Chinese (简体中文)", "zh"}, {"e", "Chinese (简体中文)", "zh"}, {"ja-JP", "Japanese (日本語)", "ja"},
      {"ko", "Korean (한국어)", "ko"},   {"zh-CN", "Chinese (简体中文)", "zh"}, {"fr", "Chinese (简体中文)", "zh"},
      {"", "Chinese (简体中文)", "zh"},
  };
  // Each tag is checked for both its name and its key, which come from the same index; "EN" and
  // "e" fall to Chinese because the match is on the exact first two bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(answerLanguage(c.lang), c.name) << c.lang;
    EXPECT_EQ(langKey(c.lang), c.key) << c.lang;
  }
}

TEST(ExplainKinds, TableRows) {
  EXPECT_EQ(explainKind("bogus"), nullptr);
  // Lookup is case-sensitive, so a capitalised kind is unknown.
  EXPECT_EQ(explainKind("Energy"), nullptr);
  const ExplainKind* energy = explainKind("energy");
  ASSERT_NE(energy, nullptr);
  EXPECT_EQ(energy->feature, "energy");
  EXPECT_FALSE(energy->admin);
  EXPECT_EQ(explainKind("template")->feature, "write");
  EXPECT_TRUE(explainKind("log")->admin);
  EXPECT_FALSE(explainKind("automation")->admin);
  EXPECT_TRUE(explainKind("automations")->admin);
}

TEST(CacheKey, DigestOfPrefixLanguageAndSortedCompactJSON) {
  // Members are out of order and include "<", so the expected digest depends on key sorting and on
  // how modelJSON escapes.
  base::Json v = *base::ParseJson(R"({"b":"x<y","a":1})");
  // sha256("auto|en|{\"a\":1,\"b\":\"x\u003cy\"}"), first 12 bytes.
  EXPECT_EQ(cacheKey("auto", "en", v), "auto:02b60be900e192eca37b8565");
  // Any en- tag, and likewise any unmatched tag, collapses to one language key and so to one
  // digest.
  EXPECT_EQ(cacheKey("auto", "en-US", v), cacheKey("auto", "en", v));
  EXPECT_NE(cacheKey("auto", "ja", v), cacheKey("auto", "en", v));
  EXPECT_EQ(cacheKey("auto", "xx", v), cacheKey("auto", "zh-CN", v));
}

TEST(FirstRunes, CutsAtCodePoints) {
  // é is two bytes, so two code points are three bytes.
  EXPECT_EQ(firstRunes("héllo", 2), "hé");
  EXPECT_EQ(firstRunes("日本語", 3), "日本語");
  EXPECT_EQ(firstRunes("日本語", 1), "日");
  EXPECT_EQ(firstRunes("", 4), "");
}

TEST(ExplainCacheFile, KeepsSentencesAndResetsAbove2000) {
  base::TempDir dir = *base::TempDir::Make("explain-cache-");
  ExplainCache cache(dir.path());
  EXPECT_EQ(cache.get("auto:1"), std::nullopt);
  std::map<std::string, std::string> many;
  // These 1999 plus the single next entry reach exactly kExplainCacheMax, which the strict
  // greater-than check keeps.
  for (int i = 0; i < 1999; ++i) many["auto:" + std::to_string(i)] = "s";
  cache.put(many);
  cache.put({{"auto:new", "one"}});  // 2000 entries: kept
  EXPECT_EQ(cache.get("auto:0"), "s");
  cache.put({{"auto:a", "x"}, {"auto:b", "y"}});  // 2002: only this write's entries stay
  EXPECT_EQ(cache.get("auto:0"), std::nullopt);
  // The file then holds only the last write, as compact JSON with sorted keys.
  EXPECT_EQ(base::ReadFile(dir.Join("ai_cache.json")).value_or(""), R"({"auto:a":"x","auto:b":"y"})");

  // An unreadable file counts as empty and is replaced by the next write.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("ai_cache.json"), "not json").ok());
  // The corrupt file reads as empty, so the earlier sentence is gone.
  EXPECT_EQ(cache.get("auto:a"), std::nullopt);
  cache.put({{"auto:c", "z"}});
  EXPECT_EQ(cache.get("auto:c"), "z");

  // An empty directory disables the cache: put writes nothing and get finds nothing.
  ExplainCache none("");
  none.put({{"auto:c", "z"}});
  EXPECT_EQ(none.get("auto:c"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::ai
