// The small text helpers of the model connection: cutting a text for the model, the
// audit or an error message, and keeping the key out of error texts.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::ai {

// s when it has at most max bytes; else cut back to the last character boundary at or
// before max, with "…" appended.
std::string cutText(std::string_view s, std::size_t max);

// s with every control character made a blank, so that a value written into a line of
// the system text cannot start a line of its own.
std::string oneLine(std::string_view s);

// text with every occurrence of key (when not empty) replaced by "***", so an error text
// that echoes a request never shows the key.
std::string hideKey(std::string text, std::string_view key);

// The message of a model server's error reply: its {"error":{"message"}} when that is a
// non-empty text, else the whole body trimmed.
std::string serverMessage(std::string_view body);

}  // namespace tarvel::ai
