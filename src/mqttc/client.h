// A small MQTT 3.1.1 client over plain TCP for the hub's MQTT explorer: it connects to
// a broker with a clean session, subscribes to topic filters, hands every received
// PUBLISH to a callback and publishes single messages. It speaks quality of service 0
// only: nothing is acknowledged, retransmitted or stored, and SUBACK is not awaited.
//
// A Client is made by Dial and runs two threads of its own: the reader (the sole reader
// of the connection, which also runs the message callback) and the pinger. It ends once,
// when a read fails (the broker closed the connection, a bad packet length, no packet
// within 1.5 x keep-alive + 5 s) or on Close; an ended client is not reused. Every write
// is one whole packet under one lock, so packets never interleave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/netconn.h"
#include "base/result.h"

namespace tarvel::mqttc {

// Called in the reader thread with the topic, the payload and the retain flag; it must
// not block for long and must not call Close.
using MessageFn = std::function<void(std::string_view topic, std::string_view payload, bool retain)>;

inline constexpr std::size_t kMaxBody = 1048576;  // larger incoming bodies are dropped

struct DialOptions {
  std::string ClientID;
  std::string Username;
  std::string Password;  // sent only with a user name
  std::chrono::seconds KeepAlive{0};  // 0 means 30 s
  MessageFn OnMessage;  // may be empty
  // The limit for sending CONNECT and reading CONNACK.
  std::chrono::milliseconds Handshake{10000};
};

class Client {
 public:
  // Connects to addr ("host:port", "[v6]:port") and completes the handshake. A failure
  // leaves no connection open; a broker that does not answer gives "no answer from the
  // broker: " and the read's error.
  static base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, std::string_view addr,
                                                    DialOptions opts);
  // The same over a connection already made (a socket pair in tests).
  static base::Result<std::shared_ptr<Client>> Start(base::NetConnPtr conn, DialOptions opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One SUBSCRIBE at quality of service 0; the write's error.
  base::Status Subscribe(std::string_view filter);
  // One PUBLISH at quality of service 0; "empty topic" sends nothing.
  base::Status Publish(std::string_view topic, std::string_view payload, bool retain);
  // Whether the connection has ended; WaitDone waits up to d for it.
  bool Done() const;
  bool WaitDone(std::chrono::milliseconds d) const;
  // Why the connection ended; nothing while it runs and after a local Close.
  std::optional<base::Error> Err() const;
  // Sends DISCONNECT (a failure is ignored) and ends the connection with no error.
  void Close();

 private:
  Client(base::NetConnPtr conn, DialOptions opts);
  void readLoop();
  void pingLoop();
  void finish(std::optional<base::Error> why);
  base::Status write(std::string_view packet);

  base::NetConnPtr conn_;
  DialOptions opts_;
  // The read buffer (4096 bytes at a time): Dial's, then the reader thread's alone.
  std::string buf_;
  std::size_t pos_ = 0;
  base::Result<std::pair<std::uint8_t, std::string>> readPacket();
  base::Status readN(char* p, std::size_t n);
  std::mutex wmu_;
  std::uint16_t nextID_ = 0;  // guarded by wmu_
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;             // guarded by mu_
  bool closedLocally_ = false;    // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_
  std::thread reader_, pinger_;
};

// Wire pieces, exposed for the tests.
std::string EncodeLength(std::size_t n);
std::string ConnectPacket(const DialOptions& opts);

}  // namespace tarvel::mqttc
