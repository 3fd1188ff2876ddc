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

namespace tarvel::plugins {

// Levenshtein distance between two byte strings (a multi-byte character counts as
// several bytes).
int editDistance(std::string_view a, std::string_view b);

// At most n names of known, nearest first (ties keep the order of known), whose distance
// to sought, both lower-cased, is within max(2, len/3) of the known name's byte length.
// Names come back spelt as in known.
std::vector<std::string> Closest(std::string_view sought, const std::vector<std::string>& known,
                                 size_t n);

}  // namespace tarvel::plugins
