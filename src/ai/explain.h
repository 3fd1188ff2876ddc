// The model-written explanations and sentences: the table of what may be explained (each
// kind's AI feature and whether only administrators may ask it), the answer-language
// rule of the model features, and the sentence cache in ai_cache.json that keeps one
// plain sentence per automation configuration and language.
//
// The language of an answer is decided by the first two bytes of the request's lang,
// exactly as written ("en-US" is English, "EN" and "fr" are Chinese). Caches key on that
// language's index rather than on the raw tag, so "en" and "en-US" share an entry and
// invented tags cannot grow a cache.
//
// The cache is thread-safe: one lock serialises its reads and its read-merge-writes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::ai {

inline constexpr std::string_view kExplainCacheFile = "ai_cache.json";
// A write that brings the cache above this many sentences keeps only its own.
inline constexpr std::size_t kExplainCacheMax = 2000;

// One kind of the explanation route.
struct ExplainKind {
  std::string_view kind;
  std::string_view feature;  // the AI feature switch that gates it
  bool admin = false;        // only administrators may ask it
};
// The kind's row, or null for a kind that is not explained.
const ExplainKind* explainKind(std::string_view kind);

// The answer language of lang: 1 for "en...", 2 for "ja...", 3 for "ko..." (the first two
// bytes, case-sensitive), 0 (Chinese) for anything else.
int answerLang(std::string_view lang);
// "English", "Japanese (日本語)", "Korean (한국어)" or "Chinese (简体中文)" for lang.
std::string answerLanguage(std::string_view lang);
// "zh", "en", "ja" or "ko" for lang: the part of a cache key that names the language.
std::string_view langKey(std::string_view lang);

// prefix, ":" and 24 hexadecimal digits: the first 12 bytes of the SHA-256 of prefix,
// "|", the language key of lang, "|" and the compact JSON of value with sorted keys.
std::string cacheKey(std::string_view prefix, std::string_view lang, const base::Json& value);

// The first max code points of s (s whole when it has no more).
std::string firstRunes(std::string_view s, std::size_t max);

// The sentences of ai_cache.json in dir; without a directory nothing is found or kept.
class ExplainCache {
 public:
  explicit ExplainCache(std::string dir) : dir_(std::move(dir)) {}

  // The sentence under key; a missing or unreadable file holds none.
  std::optional<std::string> get(const std::string& key);
  // Adds the entries (a new sentence replaces an old one); when the file would then
  // hold more than kExplainCacheMax sentences it keeps these entries alone. A failed
  // write is ignored: the sentences were answered already.
  void put(const std::map<std::string, std::string>& entries);

 private:
  std::map<std::string, std::string> read() const;  // callers hold mu_

  std::string dir_;
  std::mutex mu_;  // the cache lock: the file's reads and read-merge-writes
};

}  // namespace tarvel::ai
