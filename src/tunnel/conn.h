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
// Frames are sealed straight from the caller's bytes into one write buffer and opened
// in place in one read buffer, which ReadView hands out without a copy; the read buffer
// grows to the largest frame seen (at most 1 MiB and 20 bytes).
//
// Thread-safe: one reader and one writer at a time each; concurrent reads (and writes)
// are serialised, and one Write's frames never interleave with another's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // A view of the rest of the current frame's plaintext (up to n bytes), valid until the
  // next read; scratch is not used.
  Result<std::string_view> ReadView(std::string& scratch, std::size_t n) override;
  Status Write(std::string_view p) override;
  Status WriteParts(std::span<const std::string_view> parts) override;
  // As Write, reporting the plaintext bytes of the frames written before a failure.
  Status Write(std::string_view p, std::size_t* written);
  Status Close() override { return raw_->Close(); }
  Status CloseWrite() override { return raw_->CloseWrite(); }
  void SetReadDeadline(base::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(base::Deadline d) override { raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  Conn(base::NetConnPtr raw, std::string buffered, base::AesGcmKey send_key, base::AesGcmKey recv_key);

 private:
  Status WritePartsLocked(std::span<const std::string_view> parts, std::size_t* written);
  // Makes at least need bytes from rlo_ on available, reading no further than most
  // bytes from rlo_ (at least need).
  Status Fill(std::size_t need, std::size_t most);
  // Reads and opens the next frame; its plaintext is then rbuf_[plo_, phi_).
  Status ReadFrame();
  // The opened plaintext still to be read, reading frames as needed; a view into rbuf_.
  Result<std::string_view> Next(std::size_t n);

  base::NetConnPtr raw_;
  std::mutex wmu_;
  base::AesGcmKey send_key_;      // guarded by wmu_
  std::uint64_t sn_ = 0;          // guarded by wmu_
  std::unique_ptr<char[]> wbuf_;  // guarded by wmu_: the frame being written
  std::size_t wcap_ = 0;          // guarded by wmu_

  std::mutex rmu_;
  base::AesGcmKey recv_key_;      // guarded by rmu_
  std::uint64_t rn_ = 0;          // guarded by rmu_
  std::unique_ptr<char[]> rbuf_;  // guarded by rmu_: read from raw
  std::size_t rcap_ = 0;          // guarded by rmu_
  std::size_t rlo_ = 0;           // guarded by rmu_: where the next frame starts
  std::size_t rhi_ = 0;           // guarded by rmu_: the end of what was read
  std::size_t plo_ = 0;           // guarded by rmu_: the current frame's unread plaintext
  std::size_t phi_ = 0;           // guarded by rmu_
  std::optional<Error> rerr_;     // guarded by rmu_
};
using ConnPtr = std::shared_ptr<Conn>;

// The 12-byte nonce of frame counter n.
std::string Nonce(std::uint64_t n);

// Joins a and b: copies each way until its source ends (or fails), half-closing the
// destination then; returns when both directions have ended, after closing both.
void Pipe(base::NetConn& a, base::NetConn& b);

}  // namespace tarvel::tunnel
