#include "tunnel/conn.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/endian.h"

namespace tarvel::tunnel {

std::string Nonce(std::uint64_t n) {
  std::string s(base::kGcmNonceSize, '\0');
  base::PutU64BE(s.data() + 4, n);
  return s;
}

Result<std::shared_ptr<Conn>> Conn::New(base::NetConnPtr raw, std::string buffered, std::string send_key,
                                        std::string recv_key) {
  if (send_key.size() != base::kAes256KeySize || recv_key.size() != base::kAes256KeySize)
    return Error("tunnel: key must be 32 bytes");
  TRY(base::AesGcmKey send, base::AesGcmKey::New(send_key));
  TRY(base::AesGcmKey recv, base::AesGcmKey::New(recv_key));
  return std::make_shared<Conn>(std::move(raw), std::move(buffered), std::move(send), std::move(recv));
}

Status Conn::Write(std::string_view p) { return Write(p, nullptr); }

Status Conn::Write(std::string_view p, std::size_t* written) {
  std::lock_guard lock(wmu_);
  std::size_t done = 0;
  if (written) *written = 0;
  while (done < p.size()) {
    std::size_t n = std::min(kMaxPlaintext, p.size() - done);
    out_.resize(4);
    base::PutU32BE(out_.data(), static_cast<std::uint32_t>(n + kTagSize));
    Status sealed = send_key_.Seal(Nonce(sn_), p.substr(done, n), out_);
    ++sn_;
    if (!sealed.ok()) return sealed;
    RETURN_IF_ERROR(raw_->Write(out_));
    done += n;
    if (written) *written = done;
  }
  // A large frame's buffer is not kept for the connection's life.
  if (out_.capacity() > 2 * kReadBuffer) std::string().swap(out_);
  return base::Ok();
}

Result<std::size_t> Conn::ReadRaw(char* p, std::size_t n) {
  if (buffered_off_ == buffered_.size()) {
    // Large reads go straight to the caller; small ones (length fields, short frames)
    // through the buffer, so a frame costs about one read of the connection.
    if (n >= kReadBuffer) return raw_->Read(p, n);
    buffered_.resize(kReadBuffer);
    buffered_off_ = 0;
    auto k = raw_->Read(buffered_.data(), kReadBuffer);
    buffered_.resize(k.ok() ? *k : 0);
    if (!k.ok() || *k == 0) return k;
  }
  std::size_t k = std::min(n, buffered_.size() - buffered_off_);
  std::memcpy(p, buffered_.data() + buffered_off_, k);
  buffered_off_ += k;
  return k;
}

Status Conn::ReadFrame() {
  while (hdr_n_ < 4) {
    TRY(std::size_t k, ReadRaw(hdr_ + hdr_n_, 4 - hdr_n_));
    if (k == 0) {
      if (hdr_n_ == 0) return Error::Code("eof", "EOF");
      return base::UnexpectedEofError();
    }
    hdr_n_ += k;
  }
  if (!in_body_) {
    std::uint32_t len = base::GetU32BE(hdr_);
    if (len > kMaxPlaintext + kTagSize) return Error("tunnel: frame too large");
    body_.resize(len);
    b_n_ = 0;
    in_body_ = true;
  }
  while (b_n_ < body_.size()) {
    TRY(std::size_t k, ReadRaw(body_.data() + b_n_, body_.size() - b_n_));
    if (k == 0) return base::UnexpectedEofError();
    b_n_ += k;
  }
  Status opened = recv_key_.Open(Nonce(rn_), body_, pending_);
  hdr_n_ = 0;
  in_body_ = false;
  b_n_ = 0;
  pending_off_ = 0;
  if (!opened.ok()) return Error("tunnel: bad frame");
  ++rn_;
  return base::Ok();
}

Result<std::size_t> Conn::Read(char* p, std::size_t n) {
  std::lock_guard lock(rmu_);
  if (n == 0) return std::size_t{0};
  while (pending_off_ == pending_.size()) {
    if (rerr_) {
      if (rerr_->code() == "eof") return std::size_t{0};
      return *rerr_;
    }
    Status st = ReadFrame();
    if (!st.ok()) {
      if (st.error().code() != "deadline_exceeded") rerr_ = st.error();
      if (st.error().code() == "eof") return std::size_t{0};
      return st.error();
    }
  }
  std::size_t k = std::min(n, pending_.size() - pending_off_);
  std::memcpy(p, pending_.data() + pending_off_, k);
  pending_off_ += k;
  if (pending_off_ == pending_.size()) {
    pending_.clear();
    pending_off_ = 0;
  }
  return k;
}

namespace {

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
  std::thread t([&] { CopyThenHalfClose(a, b); });
  CopyThenHalfClose(b, a);
  t.join();
  (void)a.Close();
  (void)b.Close();
}

}  // namespace tarvel::tunnel
