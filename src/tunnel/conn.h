// An authenticated, encrypted byte stream over an ordinary connection between two
// nodes. Each direction has its own AES-256 key and frame counter; a frame on the wire
// is a 4-byte big-endian length L and L sealed bytes (ciphertext then the 16-byte GCM
// tag) of 1 B to 1 MiB of plaintext. The nonce is 4 zero bytes and the direction's
// counter as a big-endian u64, so frames cannot be reordered, dropped or replayed
// without the next one failing to open. The keys come from the tunnel handshake.
//
// Reading ends for good at the first error that is not a deadline (end of stream,
// "tunnel: bad frame", "tunnel: frame too large", ...): every later Read returns it. A
// deadline leaves the connection usable and the next Read continues the frame it
// stopped in. A failed Write still advances the send counter, so the owner closes the
// connection after a write error.
//
// Thread-safe: one reader and one writer at a time each; concurrent reads (and writes)
// are serialised, and one Write's frames never interleave with another's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/netconn.h"
#include "base/result.h"

namespace tarvel::tunnel {

using base::Error;
using base::Result;
using base::Status;

inline constexpr std::size_t kMaxPlaintext = 1 << 20;
inline constexpr std::size_t kTagSize = 16;

class Conn : public base::NetConn {
 public:
  // A tunnel over raw. buffered holds bytes the handshake already read from raw; they
  // are read first. "tunnel: key must be 32 bytes" when either key has another length.
  static Result<std::shared_ptr<Conn>> New(base::NetConnPtr raw, std::string buffered, std::string send_key,
                                           std::string recv_key);

  Result<std::size_t> Read(char* p, std::size_t n) override;
  Status Write(std::string_view p) override;
  // As Write, reporting the plaintext bytes of the frames written before a failure.
  Status Write(std::string_view p, std::size_t* written);
  Status Close() override { return raw_->Close(); }
  Status CloseWrite() override { return raw_->CloseWrite(); }
  void SetReadDeadline(base::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(base::Deadline d) override { raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  Conn(base::NetConnPtr raw, std::string buffered, base::AesGcmKey send_key, base::AesGcmKey recv_key)
      : raw_(std::move(raw)), send_key_(std::move(send_key)), recv_key_(std::move(recv_key)),
        buffered_(std::move(buffered)) {}

 private:
  // Reads from the handshake's leftover bytes, then from raw through a small buffer.
  Result<std::size_t> ReadRaw(char* p, std::size_t n);
  Status ReadFrame();

  base::NetConnPtr raw_;
  std::mutex wmu_;
  base::AesGcmKey send_key_;  // guarded by wmu_
  std::uint64_t sn_ = 0;      // guarded by wmu_
  std::string out_;           // guarded by wmu_: the frames being written

  std::mutex rmu_;
  base::AesGcmKey recv_key_;  // guarded by rmu_
  static constexpr std::size_t kReadBuffer = 64 * 1024;
  std::string buffered_;           // guarded by rmu_: read from raw, not yet framed
  std::size_t buffered_off_ = 0;   // guarded by rmu_
  std::uint64_t rn_ = 0;           // guarded by rmu_
  std::string pending_;            // guarded by rmu_: opened, not yet read
  std::size_t pending_off_ = 0;    // guarded by rmu_
  std::optional<Error> rerr_;      // guarded by rmu_
  char hdr_[4] = {};               // guarded by rmu_
  std::size_t hdr_n_ = 0;          // guarded by rmu_
  std::string body_;               // guarded by rmu_: the sealed part read so far
  std::size_t b_n_ = 0;            // guarded by rmu_
  bool in_body_ = false;           // guarded by rmu_
};
using ConnPtr = std::shared_ptr<Conn>;

// The 12-byte nonce of frame counter n.
std::string Nonce(std::uint64_t n);

// Joins a and b: copies each way until its source ends (or fails), half-closing the
// destination then; returns when both directions have ended, after closing both.
void Pipe(base::NetConn& a, base::NetConn& b);

}  // namespace tarvel::tunnel
