// Language choice and display helpers. Texts shown to people come in tables of up to
// four languages, indexed by LangIndex: 0 Chinese (also for an empty tag), 1 English
// (also for every language not listed), 2 Japanese, 3 Korean. HomeLang turns Home
// Assistant's configured language into the home's tag, AppName gives the product's name
// in it, StateName the display name of an entity, and KoParticles fixes the Korean
// particles of a text built by filling names into a template.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::base {

inline constexpr int kLangZh = 0;
inline constexpr int kLangEn = 1;
inline constexpr int kLangJa = 2;
inline constexpr int kLangKo = 3;

// 0 for an empty tag or one beginning with "zh" (in any case), 2 for "ja...", 3 for
// "ko...", 1 for everything else.
int LangIndex(std::string_view tag);

// The home's language from Home Assistant's configured one: "zh-CN" when it is empty or
// any Chinese variant, otherwise the tag as it is ("en-GB", "ko").
std::string HomeLang(std::string_view configured);

// "塔维" when the home's language is Chinese, "Tarvel" otherwise.
std::string_view AppName(std::string_view home_lang);

// The display name of an entity: its "friendly_name" attribute when that is a non-empty
// text (pass nullopt when it is absent or not a text), else the entity id; every " * "
// becomes " · ".
std::string StateName(std::string_view entity_id, std::optional<std::string_view> friendly_name);

// Replaces the particle markers "을(를)", "이(가)", "은(는)", "과(와)", "와(과)" and "(으)로"
// by the form that fits the Hangul syllable just before each marker; a marker with no
// syllable before it (since the text's start or the previous marker) stays as it is.
std::string KoParticles(std::string_view text);

}  // namespace tarvel::base
