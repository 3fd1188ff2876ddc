/*
 * Looks up explanation kinds in a fixed table, maps a request's language tag to one of four answer
 * languages, builds short digest keys for cached sentences, cuts text at code points, and keeps
 * those sentences in a JSON file under a directory. answerLang is the one place the language is
 * decided: answerLanguage and langKey both go through it, so a display name and a cache-key part
 * always agree. ExplainCache reads the whole file on every get and rewrites it on every put, with
 * one mutex around each read and each read-merge-write.
 */
#include "ai/explain.h"

#include <array>

#include "ai/tooltext.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::ai {

namespace {

// explainKind searches these rows in order with an exact, case-sensitive comparison.
constexpr std::array<ExplainKind, 24> kKinds{{
    {"automation", "explain", false}, {"automations", "explain", true}, {"review", "explain", true},
    {"trace", "explain", true},       {"device", "explain", false},     {"change", "explain", false},
    {"health", "explain", true},      {"log", "explain", true},         {"update", "explain", true},
    {"system", "explain", true},      {"integration", "explain", true}, {"energy", "energy", false},
    {"template", "write", true},      {"engine", "explain", false},     {"rooms", "explain", false},
    {"devices", "explain", false},    {"autoday", "explain", true},     {"page", "explain", false},
    {"calendar", "explain", false},   {"todo", "explain", false},       {"people", "explain", false},
    {"history", "explain", false},    {"activity", "explain", false},   {"media", "explain", false},
}};

// Indexed by answerLang's result, so the order must match what answerLang returns: 0 zh, 1 en, 2
// ja, 3 ko.
constexpr std::array<std::string_view, 4> kLangKeys{"zh", "en", "ja", "ko"};

}  // namespace

const ExplainKind* explainKind(std::string_view kind) {
  for (const ExplainKind& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

int answerLang(std::string_view lang) {
  // substr clamps, so an empty or one-byte tag gives a shorter view that matches no case and falls
  // through to 0.
  std::string_view two = lang.substr(0, 2);
  if (two == "en") return 1;
  if (two == "ja") return 2;
  if (two == "ko") return 3;
  return 0;
}

std::string answerLanguage(std::string_view lang) { return languageName(langKey(lang)); }

std::string_view langKey(std::string_view lang) { return kLangKeys[answerLang(lang)]; }

std::string cacheKey(std::string_view prefix, std::string_view lang, const base::Json& value) {
  std::string data(prefix);
  data += '|';
  data += langKey(lang);
  data += '|';
  data += modelJSON(value);
  // Sha256 yields raw bytes; the first 12 hex-encode to 24 digits. Because lang enters as its key,
  // "en" and "en-US" hash alike.
  return std::string(prefix) + ":" + base::HexEncode(base::Sha256(data).substr(0, 12));
}

std::string firstRunes(std::string_view s, std::size_t max) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 sequence, so only lead bytes count as code
    // points.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Cuts just before the lead byte of code point max+1: for "héllo" and max 2, h and é count at
    // bytes 0 and 1, byte 2 is é's continuation, and the l at byte 3 returns the first 3 bytes,
    // "hé".
    if (runes++ == max) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::map<std::string, std::string> ExplainCache::read() const {
  std::map<std::string, std::string> out;
  // Reads at most 16 MiB (16 << 20); a missing or unreadable file gives an empty map.
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(dir_, kExplainCacheFile), 16 << 20);
  if (!text.ok()) return out;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // A file that does not decode as an object of strings counts as empty, so the next put
  // overwrites it.
  if (!d.Decode(*text, out).ok()) out.clear();
  return out;
}

std::optional<std::string> ExplainCache::get(const std::string& key) {
  if (dir_.empty()) return std::nullopt;
  std::map<std::string, std::string> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all = read();
  }
  // The lookup runs on the copy after the lock is released.
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

void ExplainCache::put(const std::map<std::string, std::string>& entries) {
  if (dir_.empty() || entries.empty()) return;
  // The lock spans the read, the merge and the write, so two concurrent puts cannot both read the
  // old file and drop each other's entries.
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, std::string> all = read();
  for (const auto& [k, v] : entries) all[k] = v;
  // Checked after merging: 1999 stored plus 1 new is 2000 and all stay; 2000 plus 2 is 2002 and
  // only the two just written remain.
  if (all.size() > kExplainCacheMax) all = entries;
  base::Result<std::string> text = base::ToJson(all);
  if (text.ok()) (void)base::WriteFileDurable(base::JoinPath(dir_, kExplainCacheFile), *text);
}

}  // namespace tarvel::ai
