// The MQTT explorer on hubdev against Debian's mosquitto on a loopback port (with its
// own configuration and, for the credentials case, a password file from
// mosquitto_passwd) and against a raw-socket python broker that misbehaves on purpose.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/netconn.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// Listens on port 0, reads the port the kernel assigned and closes the listener, so a broker can
// bind that number next.
int freePort() {
  auto l = base::TcpListener::Listen(0);
  EXPECT_TRUE(l.ok());
  int port = (*l)->port();
  (*l)->Close();
  return port;
}

// True once something accepts a TCP connection on the loopback port. Used to poll until a broker
// has started.
bool accepting(int port) { return base::DialTcp("127.0.0.1", port).ok(); }

// A child process ended with the test.
struct Child {
  // Null when the spawn failed. The destructor then has nothing to stop, and it also skips a
  // process that already exited.
  std::unique_ptr<base::Process> proc;
  explicit Child(std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (p.ok()) proc = std::move(*p);
  }
  ~Child() {
    if (proc && !proc->Exited()) proc->Terminate(milliseconds(5000));
  }
};

// mosquitto on 127.0.0.1:port; with a user, only that user with that password.
struct Mosquitto {
  base::TempDir dir = *base::TempDir::Make("mosquitto-");
  int port = freePort();
  std::unique_ptr<Child> child;
  // Fields initialise in order, so port is chosen before the configuration names it. sys_interval
  // 1 makes mosquitto publish its $SYS topics every second. With a user, mosquitto_passwd -b -c
  // creates a password file holding only that user, and anonymous clients are refused. The
  // constructor returns once the port accepts connections.
  explicit Mosquitto(const std::string& user = "", const std::string& pass = "") {
    std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\nsys_interval 1\npersistence false\nuser root\n";
    if (user.empty()) {
      conf += "allow_anonymous true\n";
    } else {
      const std::string pw = dir.Join("passwd");
      EXPECT_EQ(std::system(("mosquitto_passwd -b -c " + shellQuote(pw) + " " + user + " " + pass).c_str()), 0);
      conf += "allow_anonymous false\npassword_file " + pw + "\n";
    }
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("mosquitto.conf"), conf).ok());
    child = std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", dir.Join("mosquitto.conf")});
    EXPECT_TRUE(eventually([&] { return accepting(port); }));
  }
};

// The body goes through a file with --data-binary, so bodies of a quarter megabyte stay off the
// command line and are sent byte for byte. The result is the reply body, a blank and the status,
// as curl's -w prints them. method defaults to PUT and is also given as POST.
std::string put(Hubdev& hub, const std::string& path, const std::string& body, const char* method = "PUT") {
  base::TempDir tmp = *base::TempDir::Make("mqtt-body-");
  EXPECT_TRUE(base::WriteFileAtomic(tmp.Join("body"), body).ok());
  return hub.Curl(std::string("-w ' %{http_code}' -X ") + method + " -H 'Content-Type: application/json' --data-binary @" +
                  shellQuote(tmp.Join("body")) + " " + shellQuote(hub.url + path));
}

std::string settings(int port) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

bool connected(Hubdev& hub) {
  return hub.GetJSON("/api/v1/mqtt/status")["connected"].bool_value();
}

// The prefix query may return several topics, so the exact name is picked out. A null Json means
// the hub has not seen it.
base::Json topic(Hubdev& hub, const std::string& name) {
  base::Json list = hub.GetJSON("/api/v1/mqtt/topics?prefix=" + name)["topics"];
  for (const base::Json& t : list.items())
    if (t["topic"].string_value() == name) return t;
  return base::Json();
}

TEST(HubdevMqtt, BrowsesAndPublishesOnARealBroker) {
  Mosquitto broker;
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  // Retained and published before the hub connects, so the hub only learns of it from the broker
  // on subscribing, with retain set.
  ASSERT_EQ(std::system(("mosquitto_pub -p " + std::to_string(broker.port) + " -h 127.0.0.1 -r -t home/x -m hi").c_str()), 0);
  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", settings(broker.port)), "{\"saved\":true}\n 200");
  // Publishing before any connection only starts one.
  EXPECT_EQ(put(hub, "/api/v1/mqtt/publish", R"({"topic":"hub/t","payload":"p"})", "POST"),
            "{\"error\":{\"code\":\"not_connected\",\"message\":\"not connected to the broker yet\"}}\n 409");
  base::Json first = hub.GetJSON("/api/v1/mqtt/status");
  EXPECT_TRUE(first["connecting"].bool_value() || first["connected"].bool_value());
  EXPECT_EQ(first["broker"].string_value(), "127.0.0.1:" + std::to_string(broker.port));
  ASSERT_TRUE(eventually([&] { return connected(hub); }));
  ASSERT_TRUE(eventually([&] { return !topic(hub, "home/x").is_null(); }));
  base::Json homes = hub.GetJSON("/api/v1/mqtt/topics?prefix=home");
  ASSERT_EQ(homes["topics"].items().size(), 1u);
  const base::Json& x = homes["topics"].items()[0];
  EXPECT_EQ(x["topic"].string_value(), "home/x");
  EXPECT_EQ(x["payload"].string_value(), "hi");
  EXPECT_TRUE(x["retain"].bool_value());
  EXPECT_EQ(x["count"].Int64().value_or(-1), 1);
  EXPECT_TRUE(homes["connected"].bool_value());
  // These topics come from the broker itself, through sys_interval 1 in its configuration.
  EXPECT_TRUE(eventually([&] { return !hub.GetJSON("/api/v1/mqtt/topics?prefix=$SYS/")["topics"].items().empty(); }));
  // q searches names and payloads without case.
  EXPECT_EQ(hub.GetJSON("/api/v1/mqtt/topics?q=HI")["topics"].items().size(), 1u);

  // 100 random bytes are binary.
  const std::string rnd = std::string("head -c 100 /dev/urandom | mosquitto_pub -h 127.0.0.1 -p ") +
                                                      std::to_string(broker.port) + " -t home/bin -s";
  // -s sends all of standard input as one message, so the hub sees a single 100-byte payload.
  ASSERT_EQ(std::system(rnd.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return !topic(hub, "home/bin").is_null(); }));
  base::Json bin = topic(hub, "home/bin");
  EXPECT_EQ(bin["size"].Int64().value_or(-1), 100);
  // Valid UTF-8 from urandom is possible in principle, at a vanishing chance.
  EXPECT_TRUE(bin["binary"].bool_value());
  EXPECT_EQ(bin["payload"].string_value(), "");

  // The hub's message reaches a subscriber.
  const std::string got = broker.dir.Join("sub.out");
  Child sub({"/bin/sh", "-c", "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port) + " -C 1 -t hub/t > " + got});
  // The subscriber may not be subscribed yet, so the hub publishes again on each try. Each publish
  // must still answer 200. mosquitto_sub -C 1 writes the first message it gets and exits.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(put(hub, "/api/v1/mqtt/publish", R"({"topic":"hub/t","payload":"p"})", "POST"), "{\"published\":true}\n 200");
    auto text = base::ReadFile(got);
    return text.ok() && *text == "p\n";
  }));

  // Each body breaks one rule: a + wildcard, a # wildcard, a 1025-byte topic, and a payload of
  // 262145 bytes (256 × 1024 + 1).
  const std::string bad = "{\"error\":{\"code\":\"bad_request\",\"message\":\"a topic without wildcards, and a payload under 256 KB\"}}\n 400";
  for (const std::string& body : {std::string(R"({"topic":"a/+/b"})"), std::string(R"({"topic":"a/#"})"),
                                  R"({"topic":")" + std::string(1025, 't') + "\"}",
                                  R"({"topic":"a","payload":")" + std::string(262145, 'p') + "\"}"})
    EXPECT_EQ(put(hub, "/api/v1/mqtt/publish", body, "POST"), bad) << body.substr(0, 40);
  const std::string badHost = "{\"error\":{\"code\":\"bad_request\",\"message\":\"a host name or address and a port\"}}\n 400";
  // A host with a blank, then a port of 70000, above the TCP maximum of 65535.
  EXPECT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"a b"})"), badHost);
  EXPECT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"h","port":70000})"), badHost);

  EXPECT_EQ(put(hub, "/api/v1/mqtt/clear", "{}", "POST"), "{\"cleared\":true}\n 200");
  // Clearing resets what was received. $SYS messages keep arriving every second, so the count is
  // checked to be small rather than zero.
  EXPECT_EQ(hub.GetJSON("/api/v1/mqtt/status")["received"].Int64().value_or(-1) < 5, true);
}

TEST(HubdevMqtt, SettingsFileCredentialsAndAWrongPassword) {
  // The broker accepts only owner with s3cret, so the first save, with "wrong", can never connect.
  Mosquitto broker("owner", "s3cret");
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string p = std::to_string(broker.port);
  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"127.0.0.1","port":)" + p + R"(,"username":"owner","password":"wrong"})"),
            "{\"saved\":true}\n 200");
  std::string why;
  ASSERT_TRUE(eventually([&] {
    why = hub.GetJSON("/api/v1/mqtt/status")["error"].string_value();
    // Debian's mosquitto 2.0 refuses a wrong password with code 5.
    return why == "not authorised";
  })) << why;
  EXPECT_FALSE(connected(hub));
  base::Json s = hub.GetJSON("/api/v1/mqtt/settings");
  EXPECT_EQ(s["username"].string_value(), "owner");
  EXPECT_TRUE(s["passwordSet"].bool_value());
  // The stored password is never sent back. Only passwordSet tells that one exists.
  EXPECT_TRUE(s["password"].is_null());

  // The file is compact, private and holds the password.
  const std::string file = base::JoinPath(hub.data, "mqtt-explorer.json");
  auto info = base::Stat(file);
  ASSERT_TRUE(info.ok());
  // The settings file holds the password in clear text, so it must be readable by its owner only.
  EXPECT_EQ(info->mode & 0777, 0600);
  EXPECT_EQ(*base::ReadFile(file), R"({"host":"127.0.0.1","port":)" + p + R"(,"username":"owner","password":"wrong"})");

  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"127.0.0.1","port":)" + p + R"(,"username":"owner","password":"s3cret"})"),
            "{\"saved\":true}\n 200");
  ASSERT_TRUE(eventually([&] { return connected(hub); }));
  // The same broker and user without a password keeps the stored one; another host does not.
  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"127.0.0.1","port":)" + p + R"(,"username":"owner"})"),
            "{\"saved\":true}\n 200");
  EXPECT_TRUE(hub.GetJSON("/api/v1/mqtt/settings")["passwordSet"].bool_value());
  // A different host drops the stored password. The missing port becomes 1883, and an IPv6 address
  // is shown in brackets.
  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", R"({"host":"::1","username":"owner"})"), "{\"saved\":true}\n 200");
  s = hub.GetJSON("/api/v1/mqtt/settings");
  EXPECT_FALSE(s["passwordSet"].bool_value());
  EXPECT_EQ(s["port"].Int64().value_or(-1), 1883);
  EXPECT_EQ(hub.GetJSON("/api/v1/mqtt/status")["broker"].string_value(), "[::1]:1883");
  // An empty host removes the file: the environment or the default applies.
  ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", "{}"), "{\"saved\":true}\n 200");
  EXPECT_FALSE(base::Exists(file));
  EXPECT_EQ(hub.GetJSON("/api/v1/mqtt/settings")["port"].Int64().value_or(-1), 1883);
}

// A broker that accepts and then sends what the mode says.
constexpr char kFakeBroker[] = R"(
import socket, sys
port, mode = int(sys.argv[1]), sys.argv[2]
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(4)
def pub(topic, payload):
    body = len(topic).to_bytes(2, "big") + topic + payload
    n, enc = len(body), b""
    while True:
        b = n % 128; n //= 128
        enc += bytes([b | (0x80 if n else 0)])
        if not n: break
    return b"\x30" + enc + body
while True:
    c, _ = srv.accept()
    try:
        if not c.recv(65536):
            continue
        c.sendall(b"\x20\x02\x00\x00")
        if mode == "big":
            c.sendall(pub(b"big", b"x" * (1048576 + 1 - 5)) + pub(b"after", b"ok"))
        else:
            c.sendall(b"\x30\xff\xff\xff\xff\x01")
        c.recv(65536)
    except OSError:
        pass
)";

// A fresh fake broker and a fresh hub for each mode. In "big", the first publish body is 2 + 3 +
// 1048572 = 1048577 bytes, one over 1048576. The hub must skip that message yet still read "after"
// from the same connection. In "badlen", the broker sends a malformed length field, and the hub
// must drop the connection and name the reason in its status.
TEST(HubdevMqtt, OversizedMessagesAndBadLengthsFromABrokenBroker) {
  for (const std::string mode : {"big", "badlen"}) {
    const int port = freePort();
    Child fake({"/usr/bin/python3", "-c", kFakeBroker, std::to_string(port), mode});
    ASSERT_TRUE(eventually([&] { return accepting(port); }));
    Hubdev hub({"--data", "DATA"});
    ASSERT_TRUE(hub.Serving());
    ASSERT_EQ(put(hub, "/api/v1/mqtt/settings", settings(port)), "{\"saved\":true}\n 200");
    if (mode == "big") {
      ASSERT_TRUE(eventually([&] { return !topic(hub, "after").is_null(); }));
      EXPECT_TRUE(topic(hub, "big").is_null());
      EXPECT_EQ(topic(hub, "after")["payload"].string_value(), "ok");
    } else {
      ASSERT_TRUE(eventually([&] {
        return hub.GetJSON("/api/v1/mqtt/status")["error"].string_value() == "connection lost: bad packet length";
      }));
    }
  }
}

}  // namespace
}  // namespace tarvel
