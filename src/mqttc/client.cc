/*
 * Builds and parses MQTT 3.1.1 packets and runs one client connection. Dial resolves the address
 * and connects a TCP socket, then Start sends CONNECT and reads CONNACK under the handshake
 * deadline before launching the reader and pinger threads. The reader pulls bytes through a
 * 4096-byte buffer in readN, frames them in readPacket and hands PUBLISH bodies to the callback,
 * while the pinger sends PINGREQ every half keep-alive. Every outgoing packet passes through write
 * under wmu_, and finish, guarded by mu_ and done_, ends the connection once and wakes the
 * waiters.
 */
#include "mqttc/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvel::mqttc {

namespace {

using base::Error;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWriteLimit{10};

// Closing only fails on a connection already closed.
void closeConn(base::NetConn& c) {
  if (!c.Close().ok()) return;
}

// MQTT string form: a two-byte big-endian length, then the bytes, so "MQTT" becomes 00 04 'M' 'Q'
// 'T' 'T'.
void putText(std::string& b, std::string_view t) {
  b.push_back(static_cast<char>((t.size() >> 8) & 0xff));
  b.push_back(static_cast<char>(t.size() & 0xff));
  b.append(t);
}

// Frames one packet as the fixed header byte, the body's remaining length, then the body; an empty
// PINGREQ is C0 00.
std::string packet(std::uint8_t header, std::string_view body) {
  std::string p;
  p.push_back(static_cast<char>(header));
  p += EncodeLength(body.size());
  p.append(body);
  return p;
}

std::chrono::seconds keepAlive(const DialOptions& o) {
  // A zero or negative keep-alive means 30 s, and CONNECT, the reader's deadline and the pinger's
  // period all use this value.
  return o.KeepAlive.count() <= 0 ? std::chrono::seconds(30) : o.KeepAlive;
}

std::string refusal(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client id rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "refused (code " + std::to_string(code) + ")";
  }
}

// Splits "host:port" or "[v6]:port".
bool splitAddr(std::string_view addr, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:1883" gives host "::1" and port "1883" once the
  // brackets are dropped.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

Result<base::NetConnPtr> dialTcp(const base::Context& ctx, std::string_view addr) {
  std::string host, port;
  if (!splitAddr(addr, host, port)) return Error("dial tcp " + std::string(addr) + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error("dial tcp " + std::string(addr) + ": " + ::gai_strerror(rc));
  // Returned when no address connects; each failed attempt replaces it, so the caller sees the
  // last failure.
  Error last("dial tcp " + std::string(addr) + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // A cancelled or expired context stops the loop before the next address and reports the
    // context's error.
    if (ctx.Done()) {
      last = ctx.Err().error();
      break;
    }
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // The context's remaining time bounds the connect.
    timeval tv{10, 0};
    if (auto rem = ctx.Remaining()) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*rem).count();
      // A zero timeval would disable the timeout, so an almost-spent context still gets 1 ms
      // rather than an unbounded connect.
      if (us < 1000) us = 1000;
      tv.tv_sec = static_cast<time_t>(us / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error("dial tcp " + std::string(addr) + ": " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    timeval zero{0, 0};
    // Clears the send timeout again so later writes are bounded only by the connection's own
    // deadlines.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return base::FdConn(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace

std::string EncodeLength(std::size_t n) {
  std::string out;
  do {
    // Seven bits per byte, low group first, with the high bit set while more follow: 321 gives
    // 0xC1 (65 plus continuation), then 0x02.
    std::uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  return out;
}

std::string ConnectPacket(const DialOptions& o) {
  std::string body;
  putText(body, "MQTT");
  body.push_back(4);
  const bool user = !o.Username.empty(), pass = user && !o.Password.empty();
  // Connect flags are 0x02 for a clean session, plus 0x80 with a user name and 0x40 with a
  // password; a password without a user name is dropped.
  body.push_back(static_cast<char>(pass ? 0xC2 : user ? 0x82 : 0x02));
  const auto ka = static_cast<std::uint16_t>(keepAlive(o).count());
  body.push_back(static_cast<char>(ka >> 8));
  body.push_back(static_cast<char>(ka & 0xff));
  putText(body, o.ClientID);
  if (user) putText(body, o.Username);
  if (pass) putText(body, o.Password);
  return packet(0x10, body);
}

Client::Client(base::NetConnPtr conn, DialOptions opts) : conn_(std::move(conn)), opts_(std::move(opts)) {}

Client::~Client() {
  Close();
  // A thread cannot join itself, so if the last reference is released on the reader or pinger
  // thread, that thread is detached instead.
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  if (pinger_.joinable()) {
    if (pinger_.get_id() == std::this_thread::get_id())
      pinger_.detach();
    else
      pinger_.join();
  }
}

Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx, std::string_view addr, DialOptions opts) {
  TRY(base::NetConnPtr conn, dialTcp(ctx, addr));
  return Start(std::move(conn), std::move(opts));
}

Result<std::shared_ptr<Client>> Client::Start(base::NetConnPtr conn, DialOptions opts) {
  // Made with new because the constructor is private; conn is copied into the client and still
  // used below for the handshake.
  std::shared_ptr<Client> c(new Client(conn, std::move(opts)));
  // One deadline covers both the CONNECT write and the CONNACK read.
  conn->SetDeadline(Clock::now() + c->opts_.Handshake);
  if (Status st = conn->Write(ConnectPacket(c->opts_)); !st.ok()) {
    closeConn(*conn);
    return st.error();
  }
  Result<std::pair<std::uint8_t, std::string>> p = c->readPacket();
  if (!p.ok()) {
    closeConn(*conn);
    return p.error().Wrap("no answer from the broker");
  }
  // Packet type 2 is CONNACK; its second body byte is the return code.
  if ((p->first >> 4) != 2 || p->second.size() < 2) {
    closeConn(*conn);
    return Error("the broker did not accept the connection");
  }
  if (int code = static_cast<std::uint8_t>(p->second[1]); code != 0) {
    closeConn(*conn);
    return Error(refusal(code));
  }
  conn->SetDeadline(std::nullopt);
  // The threads hold the client alive only through this raw pointer: the destructor
  // joins them, so the client outlives both.
  Client* self = c.get();
  c->reader_ = std::thread([self] { self->readLoop(); });
  c->pinger_ = std::thread([self] { self->pingLoop(); });
  return c;
}

Status Client::readN(char* p, std::size_t n) {
  while (n > 0) {
    // Refills only once every buffered byte is used; pos_ is reset before the read, so an error or
    // EOF leaves an empty buffer.
    if (pos_ == buf_.size()) {
      buf_.resize(4096);
      pos_ = 0;
      Result<std::size_t> got = conn_->Read(buf_.data(), buf_.size());
      if (!got.ok()) {
        buf_.clear();
        return got.error();
      }
      if (*got == 0) {
        buf_.clear();
        return Error::Code("eof", "EOF");
      }
      buf_.resize(*got);
    }
    std::size_t k = std::min(n, buf_.size() - pos_);
    // A null p discards the bytes, which lets readPacket skip an oversized body and stay in step
    // with the stream.
    if (p != nullptr) {
      std::memcpy(p, buf_.data() + pos_, k);
      p += k;
    }
    pos_ += k;
    n -= k;
  }
  return {};
}

Result<std::pair<std::uint8_t, std::string>> Client::readPacket() {
  char h = 0;
  RETURN_IF_ERROR(readN(&h, 1));
  std::size_t len = 0, mult = 1;
  // Takes at most four length bytes, where 0xff 0xff 0xff 0x7f is 268435455; a fifth byte gives
  // "bad packet length".
  for (int i = 0;; ++i) {
    if (i == 4) return Error("bad packet length");
    char b = 0;
    RETURN_IF_ERROR(readN(&b, 1));
    len += static_cast<std::size_t>(b & 0x7f) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) break;
  }
  std::string body;
  // Bodies over kMaxBody are read and thrown away, and an empty body is returned in their place.
  if (len <= kMaxBody) {
    body.resize(len);
    RETURN_IF_ERROR(readN(body.data(), len));
  } else {
    RETURN_IF_ERROR(readN(nullptr, len));
  }
  return std::make_pair(static_cast<std::uint8_t>(h), std::move(body));
}

void Client::readLoop() {
  // With the default 30 s keep-alive this is 50 s; the broker's answer to each PINGREQ is a packet
  // and so renews the deadline.
  const auto limit = std::chrono::duration_cast<Clock::duration>(keepAlive(opts_) * 3 / 2) + std::chrono::seconds(5);
  for (;;) {
    conn_->SetReadDeadline(Clock::now() + limit);
    Result<std::pair<std::uint8_t, std::string>> p = readPacket();
    if (!p.ok()) {
      finish(p.error());
      return;
    }
    const std::uint8_t h = p->first;
    const std::string& b = p->second;
    // Only PUBLISH (type 3) is delivered; other packets and emptied oversized bodies are skipped.
    if ((h >> 4) != 3 || b.size() < 2) continue;
    // The first two bytes give the topic length, and a body too short to hold that topic is
    // dropped.
    std::size_t n = (static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]);
    if (b.size() < n + 2) continue;
    std::string_view body(b);
    std::string_view topic = body.substr(2, n);
    std::string_view rest = body.substr(2 + n);
    // When header bits 1–2 give QoS 1 or 2, a two-byte packet identifier follows the topic and is
    // removed from the payload.
    if ((h & 0x06) != 0 && rest.size() >= 2) rest.remove_prefix(2);
    if (opts_.OnMessage) opts_.OnMessage(topic, rest, (h & 0x01) != 0);
  }
}

void Client::pingLoop() {
  const auto period = std::chrono::duration_cast<Clock::duration>(keepAlive(opts_)) / 2;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      // Returns at once when finish sets done_; otherwise a PINGREQ goes out after each period.
      if (cv_.wait_for(lk, period, [this] { return done_; })) return;
    }
    // A failed ping stops only this thread; the reader's deadline or read error then ends the
    // client.
    if (!write(packet(0xC0, "")).ok()) return;
  }
}

void Client::finish(std::optional<Error> why) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first call takes effect, so a read failure and Close cannot both end the
    // connection.
    if (done_) return;
    done_ = true;
    // After Close the cause is dropped, so a read error that the local close provokes is not
    // reported.
    if (!closedLocally_) err_ = std::move(why);
  }
  closeConn(*conn_);
  cv_.notify_all();
}

Status Client::write(std::string_view p) {
  // One lock per whole packet keeps packets from the pinger and from callers from interleaving.
  std::lock_guard<std::mutex> lk(wmu_);
  conn_->SetWriteDeadline(Clock::now() + kWriteLimit);
  return conn_->Write(p);
}

Status Client::Subscribe(std::string_view filter) {
  std::string body;
  {
    std::lock_guard<std::mutex> lk(wmu_);
    ++nextID_;
    // The identifier wraps from 65535 to 0, which is sent as 1; the next call then also sends 1.
    const std::uint16_t id = nextID_ == 0 ? 1 : nextID_;
    body.push_back(static_cast<char>(id >> 8));
    body.push_back(static_cast<char>(id & 0xff));
  }
  putText(body, filter);
  // Requests QoS 0 for the filter; SUBSCRIBE's fixed header must carry flags 0010, which gives
  // 0x82.
  body.push_back(0);
  return write(packet(0x82, body));
}

Status Client::Publish(std::string_view topic, std::string_view payload, bool retain) {
  if (topic.empty()) return Error("empty topic");
  std::string body;
  putText(body, topic);
  body.append(payload);
  // 0x30 is PUBLISH at QoS 0 and 0x31 is the same packet retained; QoS 0 carries no packet
  // identifier.
  return write(packet(retain ? 0x31 : 0x30, body));
}

bool Client::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

bool Client::WaitDone(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [this] { return done_; });
}

std::optional<Error> Client::Err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_ ? err_ : std::nullopt;
}

void Client::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return;
    // Set before DISCONNECT is sent, so whichever path reaches finish first records no error.
    closedLocally_ = true;
  }
  if (!write(packet(0xE0, "")).ok()) {
    // The connection ends either way.
  }
  finish(std::nullopt);
}

}  // namespace tarvel::mqttc
