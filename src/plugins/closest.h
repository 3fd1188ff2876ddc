// The "did you mean" machinery shared by the strict readers of manifests, view files and
// filled automation templates, and by the permission checks.
//
// Closest ranks known names by edit distance to a sought name, ignoring letter case.
// explainDecode turns a strict decoder's refusal into the message a developer reads
// ("unknown field \"descripton\" (did you mean \"description\"?)"). exactKeys refuses
// member names that differ from a known name in letter case only, for readers that must
// not accept "RoomId" for "roomId".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::plugins {

// Levenshtein distance between two byte strings (a multi-byte character counts as
// several bytes).
int editDistance(std::string_view a, std::string_view b);

// At most n names of known, nearest first (ties keep the order of known), whose distance
// to sought, both lower-cased, is within max(2, len/3) of the known name's byte length.
// Names come back spelt as in known.
std::vector<std::string> Closest(std::string_view sought, const std::vector<std::string>& known,
                                 size_t n);

// The message a developer reads for a strict decoder's refusal:
//   unknown member: "unknown field %q", plus " (did you mean %q?)" with the nearest of
//   known (Closest, n = 2) when there is one;
//   wrong kind: "field %q should be %s, not a JSON %s" with the dotted path of the
//   member, the expected type ("int", "string", "bool", "number", "list of string",
//   "Text", a record's name, "object") and the JSON kind found.
// Any other error (malformed JSON above all) comes back unchanged. facts are the
// decoder's structured facts; without them they are recovered from the error's text.
base::Error explainDecode(const base::Error& err, const std::vector<std::string>& known,
                          const base::JsonProblem* facts = nullptr);

// Refuses the first object member, walking objects and arrays in document order, whose
// key is not in known but equals a known name under Unicode case folding:
// "field %q should be spelt %q" (the key as written, the known name). Keys that match
// nothing pass; the strict decoder that follows deals with them.
base::Status exactKeys(const base::Json& value, const std::vector<std::string>& known);

}  // namespace tarvel::plugins
