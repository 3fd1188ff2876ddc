// Texts the assistant's reading tools make for the model: a number with at most one
// decimal (f1), the summary of a history reply (summarizeHistory), the media type of a
// picture by content sniffing (sniffMediaType) and the end of a long text cut at a
// character boundary (tailText). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::ai {

// One decimal, then one trailing "0" and one trailing "." dropped: 21.0 -> "21",
// 19.96 -> "20", 0.04 -> "0"; "" for none.
std::string f1(std::optional<double> v);

// The history route's reply ({"series", "timelines"}) as min/max/average with about 13
// samples per numeric entity and the last 20 changes per state entity; a reply without
// either list, or not an object, is returned unchanged.
base::Json summarizeHistory(const base::Json& reply, const base::TimeZone& zone);

// The media type of the bytes by the standard content sniffing rules:
// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/x-icon",
// else "text/plain; charset=utf-8" for bytes without binary data or
// "application/octet-stream".
std::string sniffMediaType(std::string_view data);

// The last max bytes of s, moved forward to the first character boundary.
std::string_view tailText(std::string_view s, std::size_t max);

// The name of an answer language for the model: "English", "Japanese (日本語)",
// "Korean (한국어)", else "Chinese (简体中文)".
std::string languageName(std::string_view lang);

// Compact JSON for the model: no blanks, object members in key order, <, > and &
// escaped, invalid UTF-8 as U+FFFD.
std::string modelJSON(const base::Json& v);

}  // namespace tarvel::ai
