/*
 * Tests the MQTT client against a hand-played broker on the other end of a socket pair. Session
 * runs Start while a helper thread reads the CONNECT packet and answers with a chosen CONNACK
 * code, keeping the captured CONNECT bytes. Broker then reads whole client packets and writes raw
 * ones, and Received collects callback calls under its lock. The cases check wire bytes, refusals,
 * packet-identifier wrap, message delivery, the dropping of oversized bodies and how the client
 * ends.
 */
#include "mqttc/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::mqttc {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The broker's end of a socket pair: reads whole packets, writes raw bytes.
struct Broker {
  base::NetConnPtr conn;
  // Returns the packet with its header and length bytes, so tests compare whole packets byte for
  // byte.
  std::string readPacket() {
    char h = 0;
    EXPECT_TRUE(base::ReadFull(*conn, &h, 1).ok());
    std::string out(1, h);
    std::size_t len = 0, mult = 1;
    for (;;) {
      char b = 0;
      EXPECT_TRUE(base::ReadFull(*conn, &b, 1).ok());
      out.push_back(b);
      len += (b & 0x7f) * mult;
      mult *= 128;
      if ((b & 0x80) == 0) break;
    }
    std::string body(len, '\0');
    EXPECT_TRUE(base::ReadFull(*conn, body.data(), len).ok());
    return out + body;
  }
  void send(std::string_view b) { ASSERT_TRUE(conn->Write(b).ok()); }
};

std::string publishPacket(std::string_view topic, std::string_view payload, int header = 0x30) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xff));
  body.append(topic);
  body.append(payload);
  return std::string(1, static_cast<char>(header)) + EncodeLength(body.size()) + body;
}

struct Received {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, bool>> msgs;
  MessageFn fn() {
    return [this](std::string_view t, std::string_view p, bool r) {
      std::lock_guard<std::mutex> lk(mu);
      msgs.emplace_back(std::string(t), std::string(p), r);
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return msgs.size();
  }
  bool waitFor(std::size_t n) {
    // Polls every 10 ms for up to about 10 s, since the callback runs on the client's reader
    // thread.
    for (int i = 0; i < 1000 && size() < n; ++i) std::this_thread::sleep_for(10ms);
    return size() >= n;
  }
};

// Dials over a socket pair with a broker thread that answers CONNACK with code.
struct Session {
  Broker broker;
  std::string connect;
  // Holds an error until the constructor runs Start, because a Result needs a value.
  base::Result<std::shared_ptr<Client>> client = base::Error("not dialled");
  Session(DialOptions opts, int code = 0) {
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.ok());
    broker.conn = pair->second;
    // Start blocks until CONNACK arrives, so the broker side must answer from another thread;
    // joining it before the constructor returns keeps its reference captures valid.
    std::thread t([&] {
      connect = broker.readPacket();
      // A CONNACK with session-present 0 and the given return code.
      broker.send(bytes({0x20, 2, 0, code}));
    });
    client = Client::Start(pair->first, std::move(opts));
    t.join();
  }
};

// The keep-alive bytes 0, 30 are the 30 s default, and the third case shows that a password
// without a user name is left out.
TEST(MqttClient, ConnectBytesForTheCredentialCases) {
  const std::string head = bytes({0x00, 0x04, 'M', 'Q', 'T', 'T', 4});
  struct Case {
    std::string user, pass, want;
  } cases[] = {
      {"u", "pw", head + bytes({0xC2, 0, 30, 0, 2, 'i', 'd', 0, 1, 'u', 0, 2, 'p', 'w'})},
      {"u", "", head + bytes({0x82, 0, 30, 0, 2, 'i', 'd', 0, 1, 'u'})},
      {"", "pw", head + bytes({0x02, 0, 30, 0, 2, 'i', 'd'})},
  };
  for (const Case& c : cases) {
    DialOptions o;
    o.ClientID = "id";
    o.Username = c.user;
    o.Password = c.pass;
    Session s(o);
    ASSERT_TRUE(s.client.ok()) << s.client.error().message();
    EXPECT_EQ(s.connect, std::string(1, 0x10) + EncodeLength(c.want.size()) + c.want) << c.user << "/" << c.pass;
  }
}

TEST(MqttClient, RemainingLengthEncoding) {
  struct Case {
    std::size_t n;
    std::string want;
  } cases[] = {
      {0, bytes({0})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {16383, bytes({0xff, 0x7f})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {2097151, bytes({0xff, 0xff, 0x7f})},
      {268435455, bytes({0xff, 0xff, 0xff, 0x7f})},
  };
  // The cases sit where the encoding grows by a byte (127/128, 16383/16384), then at the three-
  // and four-byte maxima.
  for (const Case& c : cases) EXPECT_EQ(EncodeLength(c.n), c.want) << c.n;
}

TEST(MqttClient, RefusalsAndMissingAnswer) {
  struct Case {
    int code;
    std::string want;
  } cases[] = {{1, "unacceptable protocol version"}, {2, "client id rejected"}, {3, "server unavailable"},
               {4, "bad user name or password"},     {5, "not authorised"},     {9, "refused (code 9)"}};
  for (const Case& c : cases) {
    Session s(DialOptions{}, c.code);
    ASSERT_FALSE(s.client.ok());
    EXPECT_EQ(s.client.error().message(), c.want);
  }
  // A broker that reads CONNECT and says nothing.
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair.ok());
  DialOptions o;
  // With no answer the handshake deadline runs out, and Start wraps the read's timeout message.
  o.Handshake = 300ms;
  auto c = Client::Start(pair->first, o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no answer from the broker: i/o timeout");
  // Another packet than CONNACK.
  pair = base::SocketPair();
  Broker b{pair->second};
  std::thread t([&] {
    b.readPacket();
    // D0 00 is a PINGRESP: a valid packet of the wrong type.
    b.send(bytes({0xD0, 0}));
  });
  c = Client::Start(pair->first, DialOptions{});
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the broker did not accept the connection");
}

TEST(MqttClient, SubscribePublishAndPacketIDWrap) {
  Session s(DialOptions{});
  ASSERT_TRUE(s.client.ok());
  Client& c = **s.client;
  ASSERT_TRUE(c.Subscribe("#").ok());
  EXPECT_EQ(s.broker.readPacket(), bytes({0x82, 6, 0, 1, 0, 1, '#', 0}));
  // 65534 more subscriptions bring the identifier to 65535 before it wraps.
  for (int i = 2; i <= 65535; ++i) {
    ASSERT_TRUE(c.Subscribe("a").ok());
    ASSERT_EQ(s.broker.readPacket().substr(2, 2), bytes({i >> 8, i & 0xff})) << i;
  }
  // The identifier wraps to 0, which is sent as 1, then goes on at 1.
  for (int want : {1, 1, 2}) {
    ASSERT_TRUE(c.Subscribe("a").ok());
    EXPECT_EQ(s.broker.readPacket().substr(2, 2), bytes({0, want}));
  }
  ASSERT_TRUE(c.Publish("t", "p", true).ok());
  EXPECT_EQ(s.broker.readPacket(), bytes({0x31, 4, 0, 1, 't', 'p'}));
  ASSERT_TRUE(c.Publish("t", "", false).ok());
  EXPECT_EQ(s.broker.readPacket(), bytes({0x30, 3, 0, 1, 't'}));
  base::Status empty = c.Publish("", "x", false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty topic");
  c.Close();
  EXPECT_EQ(s.broker.readPacket(), bytes({0xE0, 0}));
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(c.Err().has_value());
}

TEST(MqttClient, ReceivesMessagesAndDropsOversizedOnes) {
  Received got;
  DialOptions o;
  o.OnMessage = got.fn();
  Session s(o);
  ASSERT_TRUE(s.client.ok());
  // The body is 2 length bytes + "t" + payload = kMaxBody, the largest size that is kept.
  const std::string exact(kMaxBody - 3, 'x');  // a body of exactly 1 MiB with topic "t"
  s.broker.send(publishPacket("t", exact));
  // Here 2 + 3 + payload = kMaxBody + 1, so the body is read and dropped without a callback.
  s.broker.send(publishPacket("big", std::string(kMaxBody + 1 - 5, 'y')));  // 1 MiB + 1
  s.broker.send(bytes({0x90, 3, 0, 1, 0}));                               // SUBACK: ignored
  // Header 0x33 is QoS 1 with retain, and the identifier 0, 7 is stripped, leaving the payload
  // "one".
  s.broker.send(publishPacket("q", bytes({0, 7}) + "one", 0x33));          // QoS 1, retained
  s.broker.send(publishPacket("next", "n"));
  // Only three messages arrive, because the oversized body and the SUBACK produce none.
  ASSERT_TRUE(got.waitFor(3));
  std::lock_guard<std::mutex> lk(got.mu);
  ASSERT_EQ(got.msgs.size(), 3u);
  EXPECT_EQ(std::get<0>(got.msgs[0]), "t");
  EXPECT_EQ(std::get<1>(got.msgs[0]).size(), exact.size());
  EXPECT_EQ(got.msgs[1], std::make_tuple(std::string("q"), std::string("one"), true));
  EXPECT_EQ(got.msgs[2], std::make_tuple(std::string("next"), std::string("n"), false));
}

TEST(MqttClient, EndsOnBadLengthAndOnBrokerClose) {
  {
    Session s(DialOptions{});
    ASSERT_TRUE(s.client.ok());
    // Four continuation bytes and then a fifth length byte exceed the four-byte limit.
    s.broker.send(bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}));
    ASSERT_TRUE((*s.client)->WaitDone(10s));
    ASSERT_TRUE((*s.client)->Err().has_value());
    EXPECT_EQ((*s.client)->Err()->message(), "bad packet length");
  }
  {
    Session s(DialOptions{});
    ASSERT_TRUE(s.client.ok());
    EXPECT_FALSE((*s.client)->Err().has_value());
    // Closing the broker's end makes the client's read return 0 bytes, which is reported as "EOF".
    ASSERT_TRUE(s.broker.conn->Close().ok());
    ASSERT_TRUE((*s.client)->WaitDone(10s));
    ASSERT_TRUE((*s.client)->Err().has_value());
    EXPECT_EQ((*s.client)->Err()->message(), "EOF");
  }
}

}  // namespace
}  // namespace tarvel::mqttc
