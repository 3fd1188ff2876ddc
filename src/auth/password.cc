/*
 * Makes and checks the stored hash strings. HashPassword joins prefix, count, fresh salt and
 * derived key with '$'; VerifyPassword splits a stored string back into those parts and derives a
 * key to compare.
 */
#include "auth/password.h"

#include <charconv>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace tarvel::auth {

base::Result<std::string> HashPassword(std::string_view password, int iterations) {
  TRY(std::string salt, base::RandomBytes(16));
  TRY(std::string key, base::Pbkdf2Sha256(password, salt, iterations, 32));
  return std::string(kHashPrefix) + std::to_string(iterations) + "$" + base::Base64RawEncode(salt) + "$" +
         base::Base64RawEncode(key);
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  std::string_view s = base::TrimSpace(stored);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on every '$' and keeps empty pieces, so "a$$b" gives three parts and any extra '$'
  // makes the count wrong.
  for (;;) {
    std::size_t p = s.find('$', start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // from_chars must consume the whole field, so "600000x" is refused.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < kMinHashIterations)
    return false;
  auto salt = base::Base64RawDecode(parts[2]);
  auto key = base::Base64RawDecode(parts[3]);
  if (!salt.ok() || !key.ok() || key->empty()) return false;
  auto derived = base::Pbkdf2Sha256(password, *salt, iterations, key->size());
  return derived.ok() && base::ConstantTimeEqual(*derived, *key);
}

}  // namespace tarvel::auth
