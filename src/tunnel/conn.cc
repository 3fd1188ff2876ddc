/*
 * Carries a byte stream as AES-GCM sealed frames over raw_, each with a 4-byte length in front. A
 * write splits the caller's parts into frames of at most kMaxPlaintext bytes, seals each into
 * wbuf_ and sends it whole under wmu_. A read goes through Read or ReadView, then Next, ReadFrame
 * and Fill under rmu_: rbuf_ holds raw bytes in [rlo_, rhi_) and the current frame's opened
 * plaintext in [plo_, phi_). Each side's counter (sn_, rn_) gives the frame's nonce and rises once
 * per frame, so both ends must count frames alike. Pipe runs one copy per direction on two
 * threads.
 */
#include "tunnel/conn.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/endian.h"

namespace tarvel::tunnel {

// The first four bytes stay zero and n fills the last eight big-endian; n = 1 gives eleven zero
// bytes, then 0x01.
std::string Nonce(std::uint64_t n) {
  std::string s(base::kGcmNonceSize, '\0');
  base::PutU64BE(s.data() + 4, n);
  return s;
}

namespace {

// The read buffer's first size, and the most a read for a frame's length asks for. A
// read for the rest of a frame stops at its end, so a large frame starts at the front
// of the buffer and is opened where it was read, in memory still warm from the last one.
constexpr std::size_t kReadBuffer = 64 * 1024;
// A write buffer larger than this is not kept between writes.
constexpr std::size_t kKeepWriteBuffer = 512 * 1024;

}  // namespace

Result<std::shared_ptr<Conn>> Conn::New(base::NetConnPtr raw, std::string buffered, std::string send_key,
                                        std::string recv_key) {
  // The lengths are checked first, so a wrong length always gives this fixed message.
  if (send_key.size() != base::kAes256KeySize || recv_key.size() != base::kAes256KeySize)
    return Error("tunnel: key must be 32 bytes");
  TRY(base::AesGcmKey send, base::AesGcmKey::New(send_key));
  TRY(base::AesGcmKey recv, base::AesGcmKey::New(recv_key));
  return std::make_shared<Conn>(std::move(raw), std::move(buffered), std::move(send), std::move(recv));
}

Conn::Conn(base::NetConnPtr raw, std::string buffered, base::AesGcmKey send_key, base::AesGcmKey recv_key)
    : raw_(std::move(raw)), send_key_(std::move(send_key)), recv_key_(std::move(recv_key)) {
  // The buffer holds kReadBuffer bytes, or more if the handshake's leftovers are longer. For
  // example, 30 leftover bytes give 64 KiB with rlo_ = 0 and rhi_ = 30.
  rcap_ = std::max(kReadBuffer, buffered.size());
  rbuf_ = std::make_unique_for_overwrite<char[]>(rcap_);
  std::memcpy(rbuf_.get(), buffered.data(), buffered.size());
  rhi_ = buffered.size();
}

Status Conn::Write(std::string_view p) { return Write(p, nullptr); }

Status Conn::Write(std::string_view p, std::size_t* written) {
  // A single view becomes a one-part span, so both Write paths share WritePartsLocked and its
  // frame split.
  std::string_view parts[] = {p};
  std::lock_guard lock(wmu_);
  return WritePartsLocked(parts, written);
}

Status Conn::WriteParts(std::span<const std::string_view> parts) {
  std::lock_guard lock(wmu_);
  return WritePartsLocked(parts, nullptr);
}

Status Conn::WritePartsLocked(std::span<const std::string_view> parts, std::size_t* written) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  if (written) *written = 0;
  std::size_t done = 0;
  std::size_t at = 0, skip = 0;  // the next part, and how much of it earlier frames took
  std::vector<std::string_view> frame;
  // A zero total sends no frame at all. For example, 2,500,000 bytes go out as frames of
  // 1,048,576, 1,048,576 and 402,848.
  while (done < total) {
    std::size_t n = std::min(kMaxPlaintext, total - done);
    frame.clear();
    // Gathers n bytes starting at parts[at], offset skip. A part longer than what is still wanted
    // is cut, and skip remembers the cut so the next frame starts there. Empty parts add empty
    // views and are passed over.
    for (std::size_t want = n; want > 0; ++at, skip = 0) {
      std::string_view part = parts[at].substr(skip);
      if (part.size() > want) {
        frame.push_back(part.substr(0, want));
        skip += want;
        break;
      }
      frame.push_back(part);
      want -= part.size();
    }
    // The 4-byte length, then the ciphertext, then the 16-byte tag.
    std::size_t size = 4 + n + kTagSize;
    // The buffer only grows here. Its old bytes need not survive because every frame rewrites it
    // from the start.
    if (wcap_ < size) {
      wbuf_ = std::make_unique_for_overwrite<char[]>(size);
      wcap_ = size;
    }
    // The length counts only the sealed bytes, not the 4-byte header.
    base::PutU32BE(wbuf_.get(), static_cast<std::uint32_t>(n + kTagSize));
    Status sealed = send_key_.Seal(Nonce(sn_), frame, wbuf_.get() + 4);
    ++sn_;
    if (!sealed.ok()) return sealed;
    RETURN_IF_ERROR(raw_->Write(std::string_view(wbuf_.get(), size)));
    done += n;
    // This counts only frames fully handed to raw_, so after a failure it stops at the last whole
    // frame.
    if (written) *written = done;
  }
  // A buffer above kKeepWriteBuffer, such as one sized for a 1 MiB frame, is freed after the
  // write. Smaller buffers are reused.
  if (wcap_ > kKeepWriteBuffer) {
    wbuf_.reset();
    wcap_ = 0;
  }
  return base::Ok();
}

Status Conn::Fill(std::size_t need, std::size_t most) {
  while (rhi_ - rlo_ < need) {
    // When the space after rlo_ cannot hold need bytes, the unread tail moves to the front. It
    // goes into a new buffer of exactly need bytes when rcap_ itself is smaller.
    if (rcap_ - rlo_ < need) {
      if (rcap_ < need) {
        auto bigger = std::make_unique_for_overwrite<char[]>(need);
        std::memcpy(bigger.get(), rbuf_.get() + rlo_, rhi_ - rlo_);
        rbuf_ = std::move(bigger);
        rcap_ = need;
      } else {
        std::memmove(rbuf_.get(), rbuf_.get() + rlo_, rhi_ - rlo_);
      }
      rhi_ -= rlo_;
      rlo_ = 0;
    }
    // Reading stops at rlo_ + most. With most = need = 4 + len, this read takes nothing past the
    // frame's end.
    std::size_t room = std::min(rcap_, rlo_ + most) - rhi_;
    TRY(std::size_t k, raw_->Read(rbuf_.get() + rhi_, room));
    // At a read of 0, a clean "eof" is given only when nothing unread sits after rlo_. Any partial
    // length or body means unexpected end of stream.
    if (k == 0) {
      if (rhi_ == rlo_) return Error::Code("eof", "EOF");
      return base::UnexpectedEofError();
    }
    rhi_ += k;
  }
  return base::Ok();
}

Status Conn::ReadFrame() {
  // What is left after the last frame (a part of the next ones) moves to the front.
  std::memmove(rbuf_.get(), rbuf_.get() + rlo_, rhi_ - rlo_);
  rhi_ -= rlo_;
  rlo_ = 0;
  // Up to kReadBuffer bytes are taken though only the 4-byte length is needed, so one read can
  // bring in several small frames.
  RETURN_IF_ERROR(Fill(4, kReadBuffer));
  std::uint32_t len = base::GetU32BE(rbuf_.get() + rlo_);
  // The bound is checked before the body is read, so a bad length can never make Fill allocate
  // more than kMaxPlaintext + kTagSize + 4 bytes.
  if (len > kMaxPlaintext + kTagSize) return Error("tunnel: frame too large");
  std::size_t size = 4 + std::size_t{len};
  RETURN_IF_ERROR(Fill(size, size));
  // If the open fails, rn_ and rlo_ stay unchanged.
  if (!recv_key_.Open(Nonce(rn_), rbuf_.get() + rlo_ + 4, len).ok()) return Error("tunnel: bad frame");
  ++rn_;
  plo_ = rlo_ + 4;
  phi_ = plo_ + len - kTagSize;
  // rlo_ passes the frame while [plo_, phi_) still points into it. The memmove at the next
  // ReadFrame is what ends a ReadView view.
  rlo_ += size;
  return base::Ok();
}

Result<std::string_view> Conn::Next(std::size_t n) {
  // This loops because a frame whose length equals kTagSize opens to zero plaintext bytes.
  while (plo_ == phi_) {
    if (rerr_) {
      if (rerr_->code() == "eof") return std::string_view();
      return *rerr_;
    }
    Status st = ReadFrame();
    if (!st.ok()) {
      // A deadline is not stored, so the next call retries ReadFrame. The partial frame stays in
      // [rlo_, rhi_) and is resumed.
      if (st.error().code() != "deadline_exceeded") rerr_ = st.error();
      if (st.error().code() == "eof") return std::string_view();
      return st.error();
    }
  }
  std::size_t k = std::min(n, phi_ - plo_);
  std::string_view v(rbuf_.get() + plo_, k);
  plo_ += k;
  return v;
}

Result<std::size_t> Conn::Read(char* p, std::size_t n) {
  // A zero-length read returns at once, without rmu_ and without reporting a stored error.
  if (n == 0) return std::size_t{0};
  std::lock_guard lock(rmu_);
  TRY(std::string_view v, Next(n));
  std::memcpy(p, v.data(), v.size());
  return v.size();
}

Result<std::string_view> Conn::ReadView(std::string&, std::size_t n) {
  if (n == 0) return std::string_view();
  std::lock_guard lock(rmu_);
  return Next(n);
}

namespace {

// Ends on end of stream, a read error or a write error alike, and always half-closes dst so its
// peer sees end of stream.
void CopyThenHalfClose(base::NetConn& dst, base::NetConn& src) {
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (!dst.Write(std::string_view(buf.data(), *n)).ok()) break;
  }
  (void)dst.CloseWrite();
}

}  // namespace

void Pipe(base::NetConn& a, base::NetConn& b) {
  // The thread copies b into a while this thread copies a into b. Both must stay alive until the
  // join.
  std::thread t([&] { CopyThenHalfClose(a, b); });
  CopyThenHalfClose(b, a);
  // The join comes first, so neither connection is closed while a copy still uses it.
  t.join();
  (void)a.Close();
  (void)b.Close();
}

}  // namespace tarvel::tunnel
