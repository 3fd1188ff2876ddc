// Fuzz target for the HTTP server's connection handling: any bytes sent as one client
// connection (then its write side closed) to a server on loopback whose handlers answer at
// once, after reading the body on a worker, and later from a timer. Whatever comes back
// begins with a status line, the server closes the connection, and once it has, no
// connection entry is left open. Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as
// the plain test http_server_fuzz_replay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/async.h"
#include "base/http.h"
#include "base/http_server.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;

constexpr auto kWait = 3s;  // for the reply's end and for the entry's removal

void answer(base::ResponseWriter& w, base::Request& req) {
  if (req.path == "/proceed") {
    w.Proceed(req, {.body_limit = 1024, .blocking = true}, [](base::ResponseWriter& pw, base::Request& preq) {
      base::Result<std::string> body = preq.ReadBody(4096);
      (void)pw.Write(body.ok() ? *body : body.error().message());
    });
  } else if (req.path == "/quick") {
    w.Proceed(req, {.body_limit = 512, .blocking = false}, [](base::ResponseWriter& pw, base::Request& preq) {
      base::Result<std::string> body = preq.ReadBody(512);
      pw.header().Set("X-Size", std::to_string(body.ok() ? body->size() : 0));
      (void)pw.Write(preq.method);
    });
  } else if (req.path == "/later") {
    std::shared_ptr<base::AsyncReply> hold = w.Suspend();
    base::After(1ms, [hold] {
      hold->WriteHeader(202);
      (void)hold->Write("later");
      hold->Finish();
    });
  } else {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(req.path + "?" + req.raw_query);
  }
}

base::HttpServer& server() {
  static base::HttpServer* s = [] {
    base::HttpServerOptions o;
    o.header_timeout = 2s;
    o.idle_timeout = 2s;
    o.body_timeout = 2s;
    o.write_timeout = 2s;
    o.max_header_bytes = 8192;
    o.max_field_bytes = 2048;
    o.max_body_bytes = 1 << 16;
    o.min_threads = 1;
    o.max_threads = 4;
    auto made = base::HttpServer::Listen(o, base::NonBlocking(answer));
    if (!made.ok()) __builtin_trap();
    return made->release();
  }();
  return *s;
}

// Sends bytes on a new connection, closes its write side and reads until the server
// closes (false when it has not within kWait).
bool exchange(int port, std::string_view bytes, std::string& reply) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
  // Closed with a reset, so that many runs leave no ports waiting in TIME_WAIT.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kWait;
  bool closed = false;
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::HttpServer& s = server();
  std::string reply;
  if (!exchange(s.port(), std::string_view(reinterpret_cast<const char*>(data), size), reply)) __builtin_trap();
  if (!reply.empty() && !reply.starts_with("HTTP/1.")) __builtin_trap();
  // The entry goes once the server has seen the connection end.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (s.stats().open != 0) {
    if (std::chrono::steady_clock::now() > until) __builtin_trap();
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
