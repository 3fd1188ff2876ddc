/*
 * Tests dialTunnel end to end against a scripted PythonPeer and checks the pieces it is built
 * from. Upgrade cases check which host and port the dial hook is asked for, and that frames pass
 * both ways. Refusal cases check that refused or malformed answers give the right error and close
 * the connection. Address cases fail before any upgrade is attempted. The last tests check that
 * both sides derive the same keys and that the answer head and signed message match exactly. The
 * peer's report() string records what the peer saw, and each test compares it.
 */
#include "nodelink/tunnel_dial.h"

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "gtest/gtest.h"
#include "nodelink/test_support.h"

namespace tarvel::nodelink {
namespace {

const std::string kSecret = "5f0f1fc4bb5e49096d31c481c74c2b8ec071ef2c6bfc565a017270799a5098d3";

std::string withPort(std::string s, int port) {
  for (std::size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, std::to_string(port));
  return s;
}

// Reads from the tunnel until n bytes have arrived or it ends.
std::string readTunnel(tunnel::Conn& c, std::size_t n) {
  std::string got;
  char buf[256];
  // Stops early on a read error or a zero-byte read, so the result can be shorter than n and the
  // caller's equality check fails instead of blocking; the last read may also take it past n.
  while (got.size() < n) {
    base::Result<std::size_t> k = c.Read(buf, sizeof buf);
    if (!k.ok() || *k == 0) break;
    got.append(buf, *k);
  }
  return got;
}

TEST(DialTunnel, UpgradesAndCarriesFramesBothWays) {
  Stores stores;
  auto store = stores.open("a", kSecret);
  struct Case {
    std::string name, address, service, host, target;
    bool dialAsked;  // the address names a host without a port: the dial is asked for it on port 80
    bool outlive;    // the tunnel is used after the answer's time limit has passed
  };
  // The target is the service appended to the tunnel path, which is itself placed under any path
  // the address carries; the "/hub/" case shows the trailing slash is not doubled.
  std::vector<Case> cases = {
      {"port given", "http://127.0.0.1:{port}", "tnp", "127.0.0.1:{port}", "/api/v1/node/tunnel/tnp", false, true},
      {"path and trailing slash", "http://127.0.0.1:{port}/hub/", "llama-rpc", "127.0.0.1:{port}",
       "/hub/api/v1/node/tunnel/llama-rpc", false, false},
      {"no port", "http://node-b.home", "tnp", "node-b.home", "/api/v1/node/tunnel/tnp", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is given the secret, the Host header, the request target and the service it must
    // see before it accepts.
    PythonPeer peer("accept " + kSecret + " '" + c.host + "' " + c.target + " " + c.service);
    ASSERT_GT(peer.port(), 0);
    TunnelDialOptions opts;
    // With a 2-second answer limit and the 2.2-second sleep below, this case fails if the answer's
    // time limit were still applied to the open tunnel.
    if (c.outlive) opts.answerTimeout = std::chrono::seconds(2);
    std::string asked;
    // Records the host:port that dialTunnel asked for, but always connects to the local peer, so
    // "node-b.home" is never resolved.
    opts.dial = [&](const base::Context& ctx, const std::string& host, int port) {
      asked = host + ":" + std::to_string(port);
      return base::DialTcp(ctx, "127.0.0.1", peer.port());
    };
    auto t = dialTunnel(base::Context::Background(), *store, withPort(c.address, peer.port()), c.service, opts);
    ASSERT_TRUE(t.ok()) << t.error().message() << "\n" << peer.report();
    EXPECT_EQ(asked, c.dialAsked ? "node-b.home:80" : "127.0.0.1:" + std::to_string(peer.port()));
    // The frame came in the same write as the 101 head.
    EXPECT_EQ(readTunnel(**t, 19), "hello from the peer");
    if (c.outlive) std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_TRUE((*t)->Write("hello from the node").ok());
    EXPECT_EQ(readTunnel(**t, 17), "bye from the peer");
    EXPECT_EQ(peer.report(), "got hello from the node\nok");
    (void)(*t)->Close();
  }
}

TEST(DialTunnel, RefusedAndBadAnswersCloseTheConnection) {
  Stores stores;
  auto store = stores.open("a", kSecret);
  struct Case {
    std::string peer, want, peerSaw;
  };
  std::vector<Case> cases = {
      {"status 401 Unauthorized", "tunnel refused: 401 Unauthorized", "ok"},
      {"status 404 'Not Found'", "tunnel refused: 404 Not Found", "ok"},
      {"badnonce", "tunnel: bad answer", "eof"},
      {"silent", "i/o timeout", "eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    PythonPeer peer(c.peer);
    TunnelDialOptions opts;
    // Only the silent peer keeps 300 ms, so its case ends quickly with "i/o timeout"; every other
    // peer gets 30 s, so a slow machine cannot turn their expected errors into a timeout.
    opts.answerTimeout = std::chrono::milliseconds(300);
    if (c.peer != "silent") opts.answerTimeout = std::chrono::seconds(30);
    auto t = dialTunnel(base::Context::Background(), *store, "http://127.0.0.1:" + std::to_string(peer.port()), "tnp",
                        opts);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.want);
    // "eof" means the peer saw the dialer close the connection after the bad answer.
    EXPECT_EQ(peer.report(), c.peerSaw);
  }
}

TEST(DialTunnel, BadAddressesAndNoSecretFailBeforeTheUpgrade) {
  Stores stores;
  auto store = stores.open("a", kSecret);
  // Opened without a secret, so this store has no Home secret to sign with.
  auto alone = stores.open("alone");
  PythonPeer peer("count");
  std::string p = std::to_string(peer.port());
  // Cancelled before use, so that case fails with "context canceled" instead of connecting.
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    std::string address;
    const cluster::Store* store;
    base::Context ctx;
    std::string want;
  };
  const std::string kNeedHttp = "tunnels need a node's http:// address";
  // HTTPS, an empty or missing host, a missing scheme, a space in the path and the out-of-range
  // port 99999 all give the same message.
  std::vector<Case> cases = {
      {"https://10.0.0.7", store.get(), base::Context::Background(), kNeedHttp},
      {"https://127.0.0.1:" + p, store.get(), base::Context::Background(), kNeedHttp},
      {"http://", store.get(), base::Context::Background(), kNeedHttp},
      {"http://:" + p, store.get(), base::Context::Background(), kNeedHttp},
      {"127.0.0.1:" + p, store.get(), base::Context::Background(), kNeedHttp},
      {"http://127.0.0.1:" + p + "/a b", store.get(), base::Context::Background(), kNeedHttp},
      {"http://127.0.0.1:99999", store.get(), base::Context::Background(), kNeedHttp},
      {"http://127.0.0.1:" + p, store.get(), cancelled, "context canceled"},
      // The only case that connects: the signature needs the Home secret.
      {"http://127.0.0.1:" + p, alone.get(), base::Context::Background(), "not in a home with other nodes"},
  };
  for (const Case& c : cases) {
    auto t = dialTunnel(c.ctx, *c.store, c.address, "tnp");
    ASSERT_FALSE(t.ok()) << c.address;
    EXPECT_EQ(t.error().message(), c.want) << c.address;
  }
  // The expected "connections 1" is the no-secret case alone, so the STOP connection itself is not
  // counted.
  auto stop = base::DialTcp("127.0.0.1", peer.port());
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE((*stop)->Write("STOP").ok());
  EXPECT_EQ(peer.report(), "connections 1");
}

TEST(TunnelKeys, BothSidesDeriveTheSamePair) {
  Stores stores;
  auto client = stores.open("client", kSecret), server = stores.open("server", kSecret);
  auto alone = stores.open("alone");
  // Two random 32-byte nonces, the size of kTunnelNonceSize.
  std::string cn = base::RandomBytes(32).value(), sn = base::RandomBytes(32).value();
  auto c = tunnelKeys(*client, "tnp", cn, sn);
  auto s = tunnelKeys(*server, "tnp", cn, sn);
  ASSERT_TRUE(c && s);
  // The client sends with the key the server receives with, and the other way round.
  EXPECT_EQ(c->clientToServer, s->clientToServer);
  EXPECT_EQ(c->serverToClient, s->serverToClient);
  EXPECT_EQ(c->clientToServer.size(), 32u);
  // The keys differ by direction, by service and by nonce order, and a store with no secret gives
  // no keys at all.
  EXPECT_NE(c->clientToServer, c->serverToClient);
  EXPECT_NE(tunnelKeys(*client, "llama-rpc", cn, sn)->clientToServer, c->clientToServer);
  EXPECT_NE(tunnelKeys(*client, "tnp", sn, cn)->clientToServer, c->clientToServer);
  EXPECT_FALSE(tunnelKeys(*alone, "tnp", cn, sn));
}

TEST(TunnelAnswer, IsTheExactHead) {
  // The nonce passed here is 64 characters long, the hex form of a 32-byte nonce.
  EXPECT_EQ(tunnelAnswer(std::string(64, 'a')),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\n"
            "X-Tarvel-Tunnel-Nonce: " + std::string(64, 'a') + "\r\n\r\n");
  // The signed message is label, service and nonce hex joined by newlines, with no trailing
  // newline.
  EXPECT_EQ(tunnelMessage("tnp", "00ff"), "tarvel-tunnel-v1\ntnp\n00ff");
}

}  // namespace
}  // namespace tarvel::nodelink
