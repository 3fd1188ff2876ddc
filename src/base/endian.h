// Big-endian integers in byte strings, as the node transport's wire formats write
// their lengths, ids and counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::base {

inline void PutU32BE(char* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}
inline std::uint32_t GetU32BE(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline std::string U32BE(std::uint32_t v) {
  std::string s(4, '\0');
  PutU32BE(s.data(), v);
  return s;
}
inline void PutU64BE(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}
inline std::uint64_t GetU64BE(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace tarvel::base
