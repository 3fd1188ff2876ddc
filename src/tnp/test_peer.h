// Test helpers: frames written and read by hand, for a peer that speaks the node
// protocol without a session of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/netconn.h"
#include "tnp/session.h"

namespace tarvel::tnp::testpeer {

using namespace std::chrono_literals;
using base::NetConnPtr;

// One frame as a test peer sees it.
struct RawFrame {
  std::uint8_t typ = 0;
  std::uint8_t flags = 0;
  std::uint32_t id = 0;
  std::string payload;
};

inline std::string U32(std::uint32_t v) { return base::U32BE(v); }
inline std::uint32_t GetU32(std::string_view p) { return base::GetU32BE(p.data()); }

inline std::string Encode(std::uint8_t typ, std::uint8_t flags, std::uint32_t id, std::string_view payload,
                   std::uint32_t len_field) {
  std::string s;
  s.push_back(static_cast<char>(typ));
  s.push_back(static_cast<char>(flags));
  s += U32(id);
  s += U32(len_field);
  s += payload;
  return s;
}
inline std::string Encode(std::uint8_t typ, std::uint8_t flags, std::uint32_t id, std::string_view payload = "") {
  return Encode(typ, flags, id, payload, static_cast<std::uint32_t>(payload.size()));
}
inline std::string OpenPayload(std::string_view name, std::uint8_t prio, std::string_view meta = "") {
  std::string s(1, static_cast<char>(name.size()));
  s += name;
  s.push_back(static_cast<char>(prio));
  s += meta;
  return s;
}

// The far end of a session, speaking frames by hand.
class RawPeer {
 public:
  explicit RawPeer(NetConnPtr c) : c_(std::move(c)) {}

  void Send(const std::string& bytes) { ASSERT_TRUE(c_->Write(bytes).ok()); }

  // The next frame other than PING and PONG, or nullopt when none arrives within wait.
  std::optional<RawFrame> Next(std::chrono::milliseconds wait = 10s) {
    for (;;) {
      c_->SetReadDeadline(std::chrono::steady_clock::now() + wait);
      char hdr[10];
      std::size_t got = 0;
      if (!base::ReadFull(*c_, hdr, 10, &got).ok() || got == 0) return std::nullopt;
      RawFrame f;
      f.typ = static_cast<std::uint8_t>(hdr[0]);
      f.flags = static_cast<std::uint8_t>(hdr[1]);
      f.id = GetU32(std::string_view(hdr + 2, 4));
      f.payload.resize(GetU32(std::string_view(hdr + 6, 4)));
      if (!f.payload.empty() && !base::ReadFull(*c_, f.payload.data(), f.payload.size()).ok()) return std::nullopt;
      if (f.typ == kPing || f.typ == kPong) continue;
      return f;
    }
  }

  NetConnPtr conn() { return c_; }

 private:
  NetConnPtr c_;
};

}  // namespace tarvel::tnp::testpeer
