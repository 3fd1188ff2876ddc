// The bytes of one member's value exactly as a JSON document wrote them, for a caller
// that must pass a value on byte for byte (its spacing, key order and number texts
// unchanged) rather than re-encode what the reader made of it.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tarvel::base {

// The raw text of the value of the top-level member key of doc, which must hold one
// well-formed JSON object first (anything after it is ignored). Keys match as the
// record reader binds them: an escaped key is compared by its text and without regard
// to case, and the last matching member wins. None when doc does not begin with a
// well-formed object or has no such member.
std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key);

}  // namespace tarvel::base
