// Stored password hashes: one line "pbkdf2-sha256$<iterations>$<salt>$<key>", salt and
// key in the standard base64 alphabet without "=". New hashes use 600000 iterations, a
// 16-byte salt and a 32-byte key; verification accepts any count of at least 10000 and
// derives a key of the stored key's length, so older or cheaper hashes keep working.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::auth {

inline constexpr int kHashIterations = 600000;
inline constexpr int kMinHashIterations = 10000;
inline constexpr std::string_view kHashPrefix = "pbkdf2-sha256$";

// The stored form of a new hash of password, or the error of the random source or the
// key derivation. iterations exists for tests; everything else uses the default.
base::Result<std::string> HashPassword(std::string_view password, int iterations = kHashIterations);

// True only for a well-formed stored hash (trimmed) of at least 10000 iterations whose
// key matches password, compared over the whole key. Never an error.
bool VerifyPassword(std::string_view stored, std::string_view password);

}  // namespace tarvel::auth
