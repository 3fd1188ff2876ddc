/*
 * Tests of the node-protocol session. Most tests drive one Session against a RawPeer that reads
 * and writes raw frames on the other end of a socket pair, which lets them check frame sizes,
 * windows, WINDOW grants, the accept limit, OPEN parsing, resets, protocol violations and
 * keep-alive timeouts byte by byte. Other tests put two Sessions on a socket pair, or on encrypted
 * tunnel connections over loopback TCP, to check streams end to end, RTT and GOAWAY. Each test,
 * and each case inside the looping tests, builds fresh ends, so no state carries from one to the
 * next.
 */
#include "tnp/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tnp/test_peer.h"
#include "tunnel/conn.h"

namespace tarvel::tnp {
namespace {

using namespace std::chrono_literals;
using base::NetConnPtr;
using namespace testpeer;

// The peer holds the socket-pair end that the session does not own.
struct Fixture {
  SessionPtr session;
  std::unique_ptr<RawPeer> peer;
};

// A session that dialled (odd ids) and a hand-driven peer on a socket pair.
Fixture WithRawPeer(Config cfg = {}) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
  // this one returns a Fixture.
  auto pair = base::SocketPair();
  EXPECT_TRUE(pair.ok());
  Fixture f;
  // first_id 1 makes the session the dialling side, so its own streams get ids 1, 3, 5 and the raw
  // peer must open even ids.
  f.session = Session::New(pair->first, cfg, 1);
  f.peer = std::make_unique<RawPeer>(pair->second);
  return f;
}

std::pair<SessionPtr, SessionPtr> Pair(Config cfg = {}) {
  auto pair = base::SocketPair();
  EXPECT_TRUE(pair.ok());
  // The first session opens odd ids and the second even ones, as
  // TwoSessionsExchangeStreamsBothWays checks.
  return {Session::New(pair->first, cfg, 1), Session::New(pair->second, cfg, 2)};
}

// Returns every byte read before end of stream (Read gives 0) or the first error. The error goes
// into *end when it is given, so a test can see buffered bytes and then the failure.
std::string ReadAll(Stream& st, Status* end = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = st.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (end) *end = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Tnp, WriteSplitsIntoDataFramesOf16KiB) {
  auto f = WithRawPeer();
  auto st = f.session->Open("http", 1, "head");
  ASSERT_TRUE(st.ok());
  // Next skips PING and PONG, so keep-alive frames never shift the order the test expects.
  auto open = f.peer->Next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->typ, kOpen);
  EXPECT_EQ(open->id, 1u);
  EXPECT_EQ(open->payload, OpenPayload("http", 1, "head"));

  // 40000 bytes in kMaxData pieces: 16384 + 16384 + 7232.
  ASSERT_TRUE((*st)->Write(std::string(40000, 'x')).ok());
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto d = f.peer->Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->typ, kData);
    EXPECT_EQ(d->id, 1u);
    sizes.push_back(d->payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));

  // The next own stream takes the next odd id.
  ASSERT_TRUE(f.session->Open("devices", 0, "").ok());
  // The stream opened earlier took id 1, so this one gets 3.
  EXPECT_EQ(f.peer->Next()->id, 3u);
}

TEST(Tnp, WriterStopsAtTheWindowUntilTheReaderGrantsMore) {
  auto f = WithRawPeer();
  auto st = f.session->Open("homefiles", 2, "");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(f.peer->Next()->typ, kOpen);
  Status wrote;
  // Write blocks once the 262144-byte window is spent, with 37856 bytes still unsent, so it runs
  // on its own thread.
  std::thread w([&] { wrote = (*st)->Write(std::string(300000, 'y')); });
  std::size_t total = 0;
  while (total < 262144) {
    auto d = f.peer->Next();
    ASSERT_TRUE(d);
    total += d->payload.size();
  }
  EXPECT_EQ(total, 262144u);
  // A quiet 300 ms shows the writer stopped exactly at the window.
  EXPECT_FALSE(f.peer->Next(300ms)) << "data beyond the window";
  // A WINDOW of the wrong size is ignored.
  f.peer->Send(Encode(kWindow, 0, 1, std::string("\0\0\xff", 3)));
  EXPECT_FALSE(f.peer->Next(300ms));
  // Grants exactly the 37856 missing bytes, so the total reaches 300000 and Write returns.
  f.peer->Send(Encode(kWindow, 0, 1, U32(300000 - 262144)));
  while (total < 300000) {
    auto d = f.peer->Next();
    ASSERT_TRUE(d);
    total += d->payload.size();
  }
  w.join();
  EXPECT_TRUE(wrote.ok());
  EXPECT_EQ(total, 300000u);
}

// A Write waiting for the window ends with the stream's reset, counting what went out,
// and no longer holds the caller's bytes: nothing of them is sent after it returns.
TEST(Tnp, ResetEndsAWriteWaitingForTheWindow) {
  auto f = WithRawPeer();
  auto st = f.session->Open("homefiles", 2, "");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(f.peer->Next()->typ, kOpen);
  // The writer thread frees the buffer as soon as Write returns. Any frame that still pointed into
  // it afterwards would send bytes from freed memory.
  auto data = std::make_unique<std::string>(300000, 'y');
  Status wrote;
  std::size_t written = 0;
  std::thread w([&] {
    wrote = (*st)->Write(*data, &written);
    data.reset();
  });
  std::size_t total = 0;
  while (total < 262144) total += f.peer->Next()->payload.size();
  f.peer->Send(Encode(kReset, 0, 1, "gone"));
  w.join();
  EXPECT_EQ(wrote.error().message(), "tnp: stream reset");
  // Only the full window, 262144 bytes, went out before the reset.
  EXPECT_EQ(written, 262144u);
  // A grant after the reset must not release the remaining bytes.
  f.peer->Send(Encode(kWindow, 0, 1, U32(100000)));
  EXPECT_FALSE(f.peer->Next(300ms));
}

TEST(Tnp, ReaderSendsWindowOnceHalfTheWindowIsRead) {
  auto f = WithRawPeer();
  std::string data(140000, 'z');
  // 140000 bytes from the peer go out as eight 16384-byte frames and one of 8928, all inside the
  // 262144 window.
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload("http", 1)));
  for (std::size_t off = 0; off < data.size(); off += 16384)
    f.peer->Send(Encode(kData, 0, 2, std::string_view(data).substr(off, 16384)));
  auto st = f.session->Accept();
  ASSERT_TRUE(st.ok());
  // 131071 is one byte short of kWindowThreshold, so no WINDOW is due yet.
  std::string got(131071, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = (*st)->Read(got.data() + have, got.size() - have);
    ASSERT_TRUE(n.ok());
    have += *n;
  }
  EXPECT_FALSE(f.peer->Next(300ms)) << "a WINDOW before 128 KiB were read";
  char one;
  // This byte brings the consumed count to 131072, and the reader grants exactly that much.
  ASSERT_EQ((*st)->Read(&one, 1).value(), 1u);
  auto win = f.peer->Next();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->typ, kWindow);
  EXPECT_EQ(win->id, 2u);
  EXPECT_EQ(GetU32(win->payload), 131072u);
}

TEST(Tnp, The65thUnacceptedStreamIsResetBusy) {
  auto f = WithRawPeer();
  // Ids 2 to 130. The queue holds kAcceptQueue = 64 streams, so the 65th, id 2 + 2 * 64 = 130, is
  // reset "busy" while the session keeps running.
  for (std::uint32_t i = 0; i < 65; ++i) f.peer->Send(Encode(kOpen, 0, 2 + 2 * i, OpenPayload("http", 1)));
  auto reset = f.peer->Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->typ, kReset);
  EXPECT_EQ(reset->id, 2u + 2 * 64);
  EXPECT_EQ(reset->payload, "busy");
  EXPECT_TRUE(f.session->Err().ok());
  auto first = f.session->Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->ID(), 2u);
  // The session goes on: a later stream is accepted.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(f.session->Accept().ok());
  f.peer->Send(Encode(kOpen, kFlagFin, 500, OpenPayload("devices", 0, "m")));
  auto late = f.session->Accept();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ((*late)->ID(), 500u);
  EXPECT_EQ((*late)->Meta(), "m");
  EXPECT_EQ(ReadAll(**late), "");  // FIN on the OPEN: at once end of stream
}

TEST(Tnp, PeerOpenFieldsAndPriorityClamp) {
  auto f = WithRawPeer();
  std::string name(255, 'n');
  // 255 is the longest name a one-byte length can give. Priority 7 is clamped to 2 rather than
  // refused.
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload(name, 7)));
  auto st = f.session->Accept();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->Service(), name);
  EXPECT_EQ((*st)->Prio(), 2);
  EXPECT_EQ((*st)->Meta(), "");
}

TEST(Tnp, CloseSendsOneFinAndWriteAfterCloseFails) {
  auto f = WithRawPeer();
  auto st = f.session->Open("http", 1, "");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(f.peer->Next()->typ, kOpen);
  EXPECT_TRUE((*st)->Close().ok());
  // A second Close succeeds and sends nothing.
  EXPECT_TRUE((*st)->Close().ok());
  auto fin = f.peer->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->typ, kData);
  EXPECT_EQ(fin->flags, kFlagFin);
  EXPECT_EQ(fin->payload, "");
  EXPECT_FALSE(f.peer->Next(300ms)) << "a second FIN";
  Status w = (*st)->Write("late");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), "closed_pipe");
  // Reading stays possible after Close.
  f.peer->Send(Encode(kData, kFlagFin, 1, "answer"));
  EXPECT_EQ(ReadAll(**st), "answer");
}

TEST(Tnp, BufferedBytesComeBeforeTheResetError) {
  auto f = WithRawPeer();
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload("http", 1)));
  f.peer->Send(Encode(kData, 0, 2, "hello"));
  f.peer->Send(Encode(kReset, 0, 2, "closed"));
  auto st = f.session->Accept();
  ASSERT_TRUE(st.ok());
  (*st)->WaitDone();
  Status end;
  EXPECT_EQ(ReadAll(**st, &end), "hello");
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "tnp: stream reset");
  Status w = (*st)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "tnp: stream reset");
  // Close after a failure sends nothing.
  EXPECT_TRUE((*st)->Close().ok());
  EXPECT_FALSE(f.peer->Next(300ms));
}

TEST(Tnp, ResetReasonIsCutTo256Bytes) {
  auto f = WithRawPeer();
  auto st = f.session->Open("http", 1, "");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(f.peer->Next()->typ, kOpen);
  (*st)->Reset(std::string(300, 'r'));
  auto r = f.peer->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->typ, kReset);
  EXPECT_EQ(r->payload, std::string(256, 'r'));
  char c;
  // A local reset fails local reads with the same error.
  EXPECT_EQ((*st)->Read(&c, 1).error().message(), "tnp: stream reset");
}

TEST(Tnp, OpenRefusesBadNamesAndPrioritiesWithoutSending) {
  auto f = WithRawPeer();
  struct Case {
    std::string name;
    Priority prio;
    std::size_t meta;
  } cases[] = {{std::string(256, 'a'), 1, 0}, {"http", 3, 0}, {"http", 1, (1 << 20) - 5}};
  for (const auto& c : cases) {
    auto st = f.session->Open(c.name, c.prio, std::string(c.meta, 'm'));
    ASSERT_FALSE(st.ok()) << c.name.size();
    EXPECT_EQ(st.error().message(), "tnp: bad open");
  }
  EXPECT_FALSE(f.peer->Next(300ms));
  // The largest head that fits one frame goes out.
  EXPECT_TRUE(f.session->Open("http", 1, std::string((1 << 20) - 6, 'm')).ok());
  EXPECT_EQ(f.peer->Next()->payload.size(), 1u << 20);
}

TEST(Tnp, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    const char* err;
  };
  std::string big(262144, 'b');
  const Case cases[] = {
      {"frame too large", {Encode(99, 0, 0, "", (1 << 20) + 1)}, "tnp: frame too large"},
      {"own parity", {Encode(kOpen, 0, 3, OpenPayload("http", 1))}, "tnp: bad open"},
      {"one-byte open", {Encode(kOpen, 0, 2, "\x04")}, "tnp: bad open"},
      {"name past the end", {Encode(kOpen, 0, 2, "\x09http\x01")}, "tnp: bad open"},
      {"past the window",
       {Encode(kOpen, 0, 2, OpenPayload("http", 1)), Encode(kData, 0, 2, big), Encode(kData, 0, 2, "!")},
       "tnp: peer exceeded the window"},
      {"goaway", {Encode(kGoAway, 0, 0)}, "tnp: session closed"},
  };
  for (const auto& c : cases) {
    auto f = WithRawPeer();
    // A stream opened before the violation shows that the session's error reaches existing
    // streams.
    auto own = f.session->Open("http", 1, "");
    ASSERT_TRUE(own.ok());
    // Written directly with the result dropped, because once the session fails its end may close
    // and later writes fail, which Send would turn into a test failure.
    for (const auto& fr : c.frames) (void)f.peer->conn()->Write(fr);
    f.session->Wait();
    EXPECT_EQ(f.session->Err().error().message(), c.err) << c.what;
    char ch;
    EXPECT_EQ((*own)->Read(&ch, 1).error().message(), c.err) << c.what;
    EXPECT_EQ(f.session->Accept().error().message(), c.err) << c.what;
    EXPECT_EQ(f.session->Open("http", 1, "").error().message(), c.err) << c.what;
  }
}

// The peer's end of the connection between frames is a plain end, also after frames
// that came in pieces (sent a moment apart, so they take more than one read); inside a
// frame it is an unexpected one.
TEST(Tnp, PeerEndingTheConnectionEndsTheSession) {
  // Type 99 is unknown, so a complete frame is skipped. Only where the connection ends matters
  // here.
  std::string small = Encode(99, 0, 0, std::string(1000, 'u'));
  std::string big = Encode(99, 0, 0, std::string(1 << 20, 'u'));
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{small.substr(0, 500), small.substr(500)}, "EOF"},
      {{big.substr(0, 5), big.substr(5)}, "EOF"},
      {{small, small.substr(0, 4)}, "unexpected EOF"},
      {{big.substr(0, 500000)}, "unexpected EOF"},
  };
  for (const auto& [pieces, err] : cases) {
    auto f = WithRawPeer();
    for (const auto& p : pieces) {
      ASSERT_TRUE(f.peer->conn()->Write(p).ok());
      // The pause makes each piece arrive in a separate read.
      std::this_thread::sleep_for(50ms);
    }
    // Half-closing the peer's side is what the session's reader sees as the end of the connection.
    ASSERT_TRUE(f.peer->conn()->CloseWrite().ok());
    f.session->Wait();
    EXPECT_EQ(f.session->Err().error().message(), err) << pieces[0].size();
  }
}

TEST(Tnp, OneMiBFramesUnknownTypesAndShortPongsAreAccepted) {
  auto f = WithRawPeer();
  // A payload of exactly kMaxFrame is allowed even for an unknown type.
  f.peer->Send(Encode(99, 0, 0, std::string(1 << 20, 'u')));
  // A 7-byte PONG is ignored, so RTT stays 0.
  f.peer->Send(Encode(kPong, 0, 0, "1234567"));
  // DATA and WINDOW for id 77, which was never opened, are dropped without ending the session.
  f.peer->Send(Encode(kData, 0, 77, "stray"));
  f.peer->Send(Encode(kWindow, 0, 77, U32(5)));
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload("http", 1)));
  auto st = f.session->Accept();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(f.session->Err().ok());
  EXPECT_EQ(f.session->RTT().count(), 0);
}

TEST(Tnp, ReusedStreamIdFailsTheOldStream) {
  auto f = WithRawPeer();
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload("http", 1)));
  auto old = f.session->Accept();
  ASSERT_TRUE(old.ok());
  // Reopening id 2 resets the stream that held it, and the new stream takes the id.
  f.peer->Send(Encode(kOpen, 0, 2, OpenPayload("devices", 1)));
  auto fresh = f.session->Accept();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->Service(), "devices");
  char c;
  EXPECT_EQ((*old)->Read(&c, 1).error().message(), "tnp: stream reset");
  f.peer->Send(Encode(kData, kFlagFin, 2, "new"));
  EXPECT_EQ(ReadAll(**fresh), "new");
}

TEST(Tnp, PingFloodWithoutReadingEndsTheSession) {
  auto f = WithRawPeer();
  std::string pings;
  // 1000 PINGs with 8-byte payloads per batch, up to 200 batches, stopping once the session is
  // done or a write fails.
  for (int i = 0; i < 1000; ++i) pings += Encode(kPing, 0, 0, "12345678");
  // The peer never reads its PONGs: the socket fills, then the control queue.
  std::thread flood([&] {
    for (int i = 0; i < 200 && !f.session->Done(); ++i)
      if (!f.peer->conn()->Write(pings).ok()) break;
  });
  f.session->Wait();
  flood.join();
  // Only the "tnp: " prefix is checked, since the control-frame limit or another failure may come
  // first.
  EXPECT_EQ(f.session->Err().error().message().rfind("tnp: ", 0), 0u) << f.session->Err().error().message();
}

TEST(Tnp, SilentPeerFailsEveryStream) {
  // Pings every 100 ms, dead after 300 ms. RawPeer never answers, so the session drops it.
  auto f = WithRawPeer(Config{100ms, 300ms});
  auto a = f.session->Open("http", 1, "");
  auto b = f.session->Open("devices", 0, "");
  ASSERT_TRUE(a.ok() && b.ok());
  f.session->Wait();
  EXPECT_EQ(f.session->Err().error().message(), "tnp: peer not answering");
  char c;
  EXPECT_EQ((*a)->Read(&c, 1).error().message(), "tnp: peer not answering");
  EXPECT_EQ((*b)->Write("x").error().message(), "tnp: peer not answering");
}

// The defaults give keep_alive 5 s and dead_after 15 s. The upper bound is the name's 20 s plus
// one second.
TEST(Tnp, DefaultKeepAliveDropsASilentPeerAfter15To20Seconds) {
  auto f = WithRawPeer();
  auto start = std::chrono::steady_clock::now();
  f.session->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.session->Err().error().message(), "tnp: peer not answering");
  EXPECT_GE(took, 15s);
  EXPECT_LE(took, 21s);
}

TEST(Tnp, TwoSessionsExchangeStreamsBothWays) {
  // A dead_after of 0 becomes three times keep_alive, 150 ms, and the 50 ms pings make RTT show up
  // quickly.
  auto [a, b] = Pair(Config{50ms, 0ns});
  auto st = a->Open("http", 1, "meta");
  ASSERT_TRUE(st.ok());
  std::string big(1 << 20, 'q');
  // Byte values that vary with position would expose reordered or duplicated chunks.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread w([&] {
    EXPECT_TRUE((*st)->Write(big).ok());
    EXPECT_TRUE((*st)->Close().ok());
  });
  auto in = b->Accept();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->ID(), 1u);
  EXPECT_EQ((*in)->Meta(), "meta");
  EXPECT_EQ(ReadAll(**in), big);
  w.join();
  // After the peer's FIN the other direction still flows.
  ASSERT_TRUE((*in)->Write("reply").ok());
  ASSERT_TRUE((*in)->Close().ok());
  EXPECT_EQ(ReadAll(**st), "reply");
  // The accepting side opens even ids.
  auto back = b->Open("homeview", 0, "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->ID(), 2u);
  ASSERT_EQ(a->Accept().value()->Service(), "homeview");
  // Pings flow both ways and measure the round trip.
  for (int i = 0; i < 100 && (a->RTT().count() == 0 || b->RTT().count() == 0); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(a->RTT().count(), 0);
  EXPECT_GT(b->RTT().count(), 0);
  // Close sends GOAWAY; the peer ends with "tnp: session closed".
  EXPECT_TRUE(a->Close().ok());
  b->Wait();
  EXPECT_EQ(b->Err().error().message(), "tnp: session closed");
  a->Wait();  // the peer's close of the connection may end it before the 50 ms
}

TEST(Tnp, SessionOverTunnelOnLoopbackTcp) {
  auto ln = base::TcpListener::Listen();
  ASSERT_TRUE(ln.ok());
  // The two ends pass the same two keys in opposite order.
  std::string k1(32, '\x01'), k2(32, '\x02');
  SessionPtr server;
  std::thread acc([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.ok());
    auto t = tunnel::Conn::New(*c, "", k2, k1);
    ASSERT_TRUE(t.ok());
    server = Session::New(*t, {}, 2);
  });
  auto c = base::DialTcp("127.0.0.1", (*ln)->port());
  ASSERT_TRUE(c.ok());
  auto t = tunnel::Conn::New(*c, "", k1, k2);
  ASSERT_TRUE(t.ok());
  auto client = Session::New(*t, {}, 1);
  acc.join();
  std::string data(3 << 20, 'd');
  // i % 251 gives a pattern that does not line up with frame or batch sizes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  auto bulk = client->Open("homefiles", 2, "");
  // An urgent stream and a bulk stream share one session; the urgent one's short write and close
  // run while bulk data is still being written.
  auto urgent = client->Open("devices", 0, "");
  ASSERT_TRUE(bulk.ok() && urgent.ok());
  std::thread w([&] {
    EXPECT_TRUE((*bulk)->Write(data).ok());
    EXPECT_TRUE((*bulk)->Close().ok());
  });
  ASSERT_TRUE((*urgent)->Write("ping").ok());
  ASSERT_TRUE((*urgent)->Close().ok());
  std::map<std::string, std::string> got;
  std::vector<std::thread> readers;
  std::mutex mu;
  // Accept order is not fixed, so bodies are stored by service name. Each stream is read on its
  // own thread, so neither waits for the other's reader.
  for (int i = 0; i < 2; ++i) {
    auto st = server->Accept();
    ASSERT_TRUE(st.ok());
    // Capturing the StreamPtr by value keeps the stream alive for the thread after this
    // iteration's st is gone.
    readers.emplace_back([&, st = *st] {
      std::string body = ReadAll(*st);
      std::lock_guard lock(mu);
      got[st->Service()] = std::move(body);
    });
  }
  for (auto& r : readers) r.join();
  w.join();
  EXPECT_EQ(got["devices"], "ping");
  // Comparing with == keeps a failure from printing two 3 MiB strings.
  EXPECT_TRUE(got["homefiles"] == data);
}

}  // namespace
}  // namespace tarvel::tnp
