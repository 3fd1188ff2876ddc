// A bounds-checked reader over the bytes of a binary module. It records the first
// failure and then returns zeros, so decoding code reads straight through and checks
// failed() where a loop or a decision depends on what was read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvel::wasm {

class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  explicit Reader(std::string_view s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}

  bool failed() const { return !error_.empty(); }
  bool invalid() const { return invalid_; }
  const std::string& error() const { return error_; }
  // Records a malformed-binary failure (the first one wins).
  void Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg), p_ = end_;
  }
  // Records a validation failure (a well-formed module that is not valid).
  void Invalid(std::string msg) {
    if (error_.empty()) invalid_ = true, error_ = std::move(msg), p_ = end_;
  }

  bool empty() const { return p_ >= end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  size_t offset(const uint8_t* base) const { return static_cast<size_t>(p_ - base); }

  uint8_t U8() {
    if (p_ >= end_) return Fail("unexpected end"), 0;
    return *p_++;
  }
  // Most numbers take one byte: read those here, the rest in Leb.
  uint32_t U32() {
    if (p_ < end_ && *p_ < 0x80) return *p_++;
    return static_cast<uint32_t>(Leb(32, false));
  }
  int32_t S32() { return static_cast<int32_t>(p_ < end_ && *p_ < 0x80 ? Short() : Leb(32, true)); }
  int64_t S33() { return p_ < end_ && *p_ < 0x80 ? Short() : Leb(33, true); }
  int64_t S64() { return p_ < end_ && *p_ < 0x80 ? Short() : Leb(64, true); }
  uint32_t Fixed32() {
    uint32_t v = 0;
    if (remaining() < 4) return Fail("unexpected end"), 0;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  uint64_t Fixed64() {
    uint64_t v = 0;
    if (remaining() < 8) return Fail("unexpected end"), 0;
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (remaining() < n) return Fail("unexpected end"), std::string_view();
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // A sub-reader over the next n bytes.
  Reader Sub(size_t n) {
    if (remaining() < n) {
      Fail("unexpected end of section or function");
      return Reader();
    }
    Reader r(p_, p_ + n);
    p_ += n;
    return r;
  }
  // A vector count, at most one per remaining byte (no entry is smaller), so that a
  // count never makes the decoder reserve more than the input could describe.
  uint32_t Count() {
    uint32_t n = U32();
    if (n > remaining()) return Fail("length out of bounds"), 0;
    return n;
  }

 private:
  // A signed number of one byte (below 0x80), its sign in bit 6.
  int64_t Short() {
    uint8_t b = *p_++;
    return (b & 0x40) ? static_cast<int64_t>(b) - 0x80 : b;
  }
  int64_t Leb(int bits, bool sign) {
    uint64_t result = 0;
    int shift = 0;
    const int max_bytes = (bits + 6) / 7;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ >= end_) return Fail("unexpected end"), 0;
      uint8_t b = *p_++;
      if (i == max_bytes - 1) {
        if (b & 0x80) return Fail("integer representation too long"), 0;
        // The unused bits of the last byte must be zero, or for a signed number copies
        // of its sign bit.
        int used = bits - 7 * i;
        if (sign) {
          int rest = (b & 0x7F) >> (used - 1);
          if (rest != 0 && rest != (0x7F >> (used - 1))) return Fail("integer too large"), 0;
        } else if (((b & 0x7F) >> used) != 0) {
          return Fail("integer too large"), 0;
        }
      }
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        if (sign && shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(result);
      }
    }
    return Fail("integer representation too long"), 0;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::string error_;
  bool invalid_ = false;
};

}  // namespace tarvel::wasm
