/*
 * Derives a stable ID: the prefix plus the first 16 characters of the lowercased Base32 SHA-256 of
 * the key.
 */
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "model/device.h"
#include "model/text.h"

namespace tarvel::model {

std::string StableID(std::string_view prefix, std::string_view key) {
  std::string encoded = lower(base::Base32RawEncode(base::Sha256(key)));
  return std::string(prefix) + encoded.substr(0, 16);
}

}  // namespace tarvel::model
