/*
 * Tests Conn either against a second Conn or against a raw socket, where frames are built and
 * checked by hand with base::AesGcmSeal/AesGcmOpen and Nonce. Checking by hand tests the wire
 * format apart from Conn's own read path. The cases cover key length, frame splitting and
 * counters, the length bound, errors that stick, deadlines inside a frame, end of stream,
 * handshake leftovers and Pipe.
 */
#include "tunnel/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/endian.h"

namespace tarvel::tunnel {
namespace {

using namespace std::chrono_literals;
using base::NetConnPtr;

// TunnelAndRaw's tunnel sends with kA and opens with kB. Frames written to its raw side are
// therefore Sealed with kB, and frames read from it are opened with kA.
const std::string kA(32, 'a');
const std::string kB(32, 'b');

std::string Len(std::uint32_t v) { return base::U32BE(v); }

// One sealed frame as a peer holding key would send it as its frame n.
std::string Sealed(const std::string& key, std::uint64_t n, std::string_view plain) {
  auto s = base::AesGcmSeal(key, Nonce(n), plain);
  EXPECT_TRUE(s.ok());
  // Sealed output is ciphertext then tag, so p plaintext bytes give a length field of p + 16.
  return Len(static_cast<std::uint32_t>(s->size())) + *s;
}

// A tunnel end on one side of a socket pair; the other side is left raw.
struct Ends {
  ConnPtr tunnel;
  NetConnPtr raw;
};
Ends TunnelAndRaw(std::string buffered = "") {
  auto pair = base::SocketPair();
  EXPECT_TRUE(pair.ok());
  auto c = Conn::New(pair->first, std::move(buffered), kA, kB);
  EXPECT_TRUE(c.ok());
  return {*c, pair->second};
}

std::string ReadN(base::NetConn& c, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(base::ReadFull(c, out.data(), n).ok());
  return out;
}

TEST(Tunnel, KeysMustBe32Bytes) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair.ok());
  // One case per side: a 31-byte send key, then a 33-byte receive key.
  for (auto [send, recv] : {std::pair{std::string(31, 'k'), kB}, std::pair{kA, std::string(33, 'k')}}) {
    auto c = Conn::New(pair->first, "", send, recv);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "tunnel: key must be 32 bytes");
  }
}

TEST(Tunnel, CrossedKeysExchangeAndAnotherKeyFails) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair.ok());
  // Each end opens with the key the other sends with.
  auto a = Conn::New(pair->first, "", kA, kB).value();
  auto b = Conn::New(pair->second, "", kB, kA).value();
  ASSERT_TRUE(a->Write("hello").ok());
  ASSERT_TRUE(b->Write("world!").ok());
  EXPECT_EQ(ReadN(*b, 5), "hello");
  EXPECT_EQ(ReadN(*a, 6), "world!");

  auto pair2 = base::SocketPair();
  auto c = Conn::New(pair2->first, "", kA, kB).value();
  // d opens with a key c never sends with, so c's first frame fails the tag check.
  auto d = Conn::New(pair2->second, "", kB, std::string(32, 'x')).value();
  ASSERT_TRUE(c->Write("hello").ok());
  char buf[8];
  EXPECT_EQ(d->Read(buf, sizeof buf).error().message(), "tunnel: bad frame");
}

// Whole, or in parts that straddle the frame boundaries: the same frames.
TEST(Tunnel, WriteSplitsIntoMiBFramesWithCountingNonces) {
  std::string data(2500000, '\0');
  // A repeating byte pattern makes any byte that lands out of place show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string_view d = data;
  std::vector<std::vector<std::string_view>> writes = {
      {d}, {d.substr(0, 10), d.substr(10, 1048570), d.substr(1048580, 0), d.substr(1048580)}};
  for (const auto& parts : writes) {
    auto e = TunnelAndRaw();
    // The write runs on its own thread while this one drains raw frame by frame.
    std::thread w([&] { EXPECT_TRUE(e.tunnel->WriteParts(parts).ok()); });
    std::string got;
    std::vector<std::size_t> sizes;
    for (std::uint64_t n = 0; n < 3; ++n) {
      std::string len = ReadN(*e.raw, 4);
      std::size_t l = base::GetU32BE(len.data());
      // Frame n opens only under nonce n, which checks that the counter goes 0, 1, 2.
      auto plain = base::AesGcmOpen(kA, Nonce(n), ReadN(*e.raw, l));
      ASSERT_TRUE(plain.ok()) << "frame " << n;
      sizes.push_back(plain->size());
      got += *plain;
    }
    w.join();
    // The last frame is 2,500,000 − 2 × 1,048,576 = 402,848 bytes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1048576, 1048576, 402848}));
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(e.tunnel->Write("").ok());
  }
}

TEST(Tunnel, FrameLengthLimit) {
  {
    auto e = TunnelAndRaw();
    std::string plain(1 << 20, 'p');
    std::string f = Sealed(kB, 0, plain);
    // 1,048,592 is 1 MiB of plaintext plus the 16-byte tag, the largest length the tunnel accepts.
    ASSERT_EQ(f.size(), 4u + 1048592);
    std::thread w([&] { ASSERT_TRUE(e.raw->Write(f).ok()); });
    EXPECT_TRUE(ReadN(*e.tunnel, plain.size()) == plain);
    w.join();
  }
  {
    auto e = TunnelAndRaw();
    // One more than that limit. The read fails on the length alone, with no body sent.
    ASSERT_TRUE(e.raw->Write(Len(1048593)).ok());
    char c;
    EXPECT_EQ(e.tunnel->Read(&c, 1).error().message(), "tunnel: frame too large");
  }
}

TEST(Tunnel, FlippedBitEndsReadingForGood) {
  auto e = TunnelAndRaw();
  std::string f = Sealed(kB, 0, "secret data");
  // Byte 9 lies in the ciphertext, past the 4-byte length, so the tag check fails.
  f[9] ^= 0x10;
  ASSERT_TRUE(e.raw->Write(f + Sealed(kB, 1, "next")).ok());
  char buf[32];
  // The valid frame 1 behind the bad one is never read: all three reads repeat the stored error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.tunnel->Read(buf, sizeof buf).error().message(), "tunnel: bad frame");
}

TEST(Tunnel, ReplayedOrReorderedFramesFail) {
  auto e = TunnelAndRaw();
  // The same frame arrives twice, so the copy is checked under nonce 1 and fails.
  ASSERT_TRUE(e.raw->Write(Sealed(kB, 0, "one") + Sealed(kB, 0, "one")).ok());
  EXPECT_EQ(ReadN(*e.tunnel, 3), "one");
  char buf[8];
  EXPECT_EQ(e.tunnel->Read(buf, sizeof buf).error().message(), "tunnel: bad frame");
}

TEST(Tunnel, ReadDeadlineInsideAFrameResumes) {
  auto e = TunnelAndRaw();
  std::string f = Sealed(kB, 0, "resumed frame");
  // The frame is 4 + 13 + 16 = 33 bytes. Two bytes leave the first deadline inside the length.
  // Bytes 2 to 11 finish the length and bring 8 body bytes, so the second deadline falls inside
  // the body.
  ASSERT_TRUE(e.raw->Write(f.substr(0, 2)).ok());
  e.tunnel->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  char buf[32];
  auto r = e.tunnel->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "deadline_exceeded");
  ASSERT_TRUE(e.raw->Write(f.substr(2, 10)).ok());
  r = e.tunnel->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "deadline_exceeded");
  // With no deadline, the last read waits for the remaining bytes.
  e.tunnel->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(e.raw->Write(f.substr(12)).ok());
  r = e.tunnel->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "resumed frame");
}

TEST(Tunnel, EndOfStreamAtAndInsideAFrame) {
  struct Case {
    std::size_t keep;  // bytes of a second frame sent before the half-close
    const char* code;
  };
  std::string second = Sealed(kB, 1, "second");
  // With keep 0 the stream ends between frames, so each read returns 0 bytes. With keep 2 it ends
  // inside the next length, and with keep 9 inside its body; both give unexpected_eof twice, since
  // the error sticks.
  for (auto c : {Case{0, ""}, Case{2, "unexpected_eof"}, Case{9, "unexpected_eof"}}) {
    auto e = TunnelAndRaw();
    ASSERT_TRUE(e.raw->Write(Sealed(kB, 0, "first") + second.substr(0, c.keep)).ok());
    ASSERT_TRUE(e.raw->CloseWrite().ok());
    EXPECT_EQ(ReadN(*e.tunnel, 5), "first");
    char buf[8];
    for (int i = 0; i < 2; ++i) {
      auto r = e.tunnel->Read(buf, sizeof buf);
      if (*c.code == 0) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 0u);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
      }
    }
  }
}

TEST(Tunnel, BytesBufferedByTheHandshakeComeFirst) {
  std::string f = Sealed(kB, 0, "early") + Sealed(kB, 1, "late");
  // The 30 leftover bytes hold all of the 4 + 5 + 16 = 25-byte first frame and 5 bytes of the
  // second.
  auto e = TunnelAndRaw(f.substr(0, 30));
  ASSERT_TRUE(e.raw->Write(f.substr(30)).ok());
  EXPECT_EQ(ReadN(*e.tunnel, 9), "earlylate");
}

TEST(Tunnel, PipeJoinsATunnelAndTcpWithHalfCloses) {
  // far <-tunnel-> near ; Pipe(near, tcpA) ; tcpA <-tcp-> tcpB
  auto pair = base::SocketPair();
  auto far = Conn::New(pair->first, "", kA, kB).value();
  auto near = Conn::New(pair->second, "", kB, kA).value();
  auto ln = base::TcpListener::Listen().value();
  NetConnPtr tcp_a;
  std::thread acc([&] { tcp_a = ln->Accept().value(); });
  auto tcp_b = base::DialTcp("127.0.0.1", ln->port()).value();
  acc.join();
  std::thread pipe([&] { Pipe(*near, *tcp_a); });

  ASSERT_TRUE(tcp_b->Write("from tcp").ok());
  ASSERT_TRUE(tcp_b->CloseWrite().ok());
  std::string got;
  char buf[64];
  for (;;) {
    auto n = far->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // Zero bytes means Pipe passed tcp_b's half-close on as CloseWrite on near.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "from tcp");
  // The other direction still flows after the TCP side stopped sending.
  ASSERT_TRUE(far->Write("from the tunnel").ok());
  EXPECT_EQ(ReadN(*tcp_b, 15), "from the tunnel");
  // Closing the tunnel's write side ends the second copy, so Pipe closes tcp_a and tcp_b then
  // reads end of stream.
  ASSERT_TRUE(far->CloseWrite().ok());
  pipe.join();
  auto n = tcp_b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tarvel::tunnel
