/*
 * Network probes with fixed error texts: host checks and host:port formatting, a TCP port dial
 * bounded by one deadline, IPv4 resolution, a single ICMP echo, and public-address discovery
 * through HTTP echo services. dialPort and ping4 turn their millisecond limits into steady-clock
 * deadlines and poll sockets until those deadlines pass. Every ping4 call draws its sequence
 * number from one atomic counter, so concurrent pings match only their own replies. Errors read
 * like "dial tcp host:port: ...", "lookup host: ..." or "read ip4 ...".
 */
#include "nettools/nettools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/netaddr.h"
#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::nettools {

using Clock = std::chrono::steady_clock;

bool hostOK(std::string_view host) {
  // Rejects empty names, names of 254 characters or more, and any text holding a space or one of /
  // ? # @ \.
  return !host.empty() && host.size() < 254 && host.find_first_of(" /?#@\\") == std::string_view::npos;
}

std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  // Any colon marks an IPv6 literal, so ("::1", 53) gives "[::1]:53".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string withoutQuery(std::string text, const std::string& url) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return text;
  const std::string bare = url.substr(0, q);
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size()))
    text.replace(at, url.size(), bare);
  return text;
}

double millis(Clock::duration d) {
  // Keeps microsecond precision: 1500 µs gives 1.5.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

bool knownType(std::string_view type) {
  // The empty type is accepted and stands for an address lookup.
  for (std::string_view t : {"", "A", "AAAA", "CNAME", "MX", "TXT", "PTR"})
    if (type == t) return true;
  return false;
}

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return joinHostPort(buf, port);
}

// Connects fd to addr before deadline; 0 or the errno.
int connectBy(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  // Non-blocking, so connect returns EINPROGRESS and completion is awaited by polling for
  // writability; SO_ERROR then gives the outcome. A deadline already passed gives ETIMEDOUT
  // without polling.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  return err;
}

std::string errnoText(int err) {
  if (err == ETIMEDOUT) return "i/o timeout";
  return std::strerror(err);
}

// Shared across all ping4 calls, so each echo request carries its own sequence number.
std::atomic<std::uint32_t> pingSeq{0};

}  // namespace

// Tries each resolved address in turn under one shared deadline; the first success reports the
// peer address, otherwise the error from the last attempt is returned.
PortResult dialPort(const std::string& host, int port, std::chrono::milliseconds limit) {
  PortResult out;
  const std::string address = joinHostPort(host, port);
  const Clock::time_point deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    out.error = "dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc);
    return out;
  }
  std::string last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    int err = connectBy(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (err == 0) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      // getpeername gives the address actually reached, which can differ in form from the host
      // that was asked for.
      getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
      out.open = true;
      out.address = sockaddrText(ss);
      close(fd);
      freeaddrinfo(res);
      return out;
    }
    close(fd);
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    last = "dial tcp " + sockaddrText(ss) + ": connect: " + errnoText(err);
    // A timeout is reported against the requested host:port rather than the resolved address.
    if (err == ETIMEDOUT) last = "dial tcp " + address + ": i/o timeout";
  }
  freeaddrinfo(res);
  out.error = last;
  return out;
}

base::Result<std::vector<std::string>> resolve4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Resolution failures come back with the "transport" code and the resolver's message.
  if (rc != 0) return base::Error::Code("transport", "lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    out.push_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

base::Result<Clock::duration> ping4(const std::string& ipv4, std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  // Requires an unprivileged ICMP datagram socket; without one the error carries the "not_allowed"
  // code.
  if (fd < 0) return base::Error::Code("not_allowed", std::string(kPingNotAllowed));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Starts at 1 and wraps at 16 bits.
  const std::uint16_t seq = static_cast<std::uint16_t>((pingSeq.fetch_add(1) + 1) & 0xffff);
  // An echo request of type 8 and code 0, with the checksum zeroed for now, two fixed identifier
  // bytes, the sequence number in big-endian order, and a fixed payload.
  unsigned char msg[14] = {8, 0, 0, 0, 'T', 'J', static_cast<unsigned char>(seq >> 8),
                           static_cast<unsigned char>(seq & 0xff), 't', 'a', 'r', 'v', 'e', 'l'};
  // The Internet checksum: add the big-endian 16-bit words, fold the carries back into the low 16
  // bits, then complement the result and store it in bytes 2 and 3.
  std::uint32_t sum = 0;
  for (int i = 0; i < 14; i += 2) sum += (static_cast<std::uint32_t>(msg[i]) << 8) | msg[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t ck = static_cast<std::uint16_t>(~sum);
  msg[2] = static_cast<unsigned char>(ck >> 8);
  msg[3] = static_cast<unsigned char>(ck & 0xff);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1)
    return base::Error::Code("transport", "not an IPv4 address: " + ipv4);
  const Clock::time_point start = Clock::now(), deadline = start + limit;
  if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return base::Error::Code("transport", "write ip4 " + ipv4 + ": " + errnoText(errno));
  unsigned char buf[1500];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    // The timeout keeps its own code, "timeout", apart from the transport errors.
    if (n == 0) return base::Error::Code("timeout", "read ip4 0.0.0.0: i/o timeout");
    if (n < 0) return base::Error::Code("transport", "read ip4: " + errnoText(errno));
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0) return base::Error::Code("transport", "read ip4: " + errnoText(errno));
    const unsigned char* pkt = buf;
    std::size_t len = static_cast<std::size_t>(got);
    // A reply that starts with an IPv4 header is skipped past by its header length, IHL times 4,
    // so the check below sees the ICMP message alone.
    if (len > 20 && (pkt[0] >> 4) == 4) {
      std::size_t hl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
      if (hl > len) continue;
      pkt += hl;
      len -= hl;
    }
    // Only an echo reply (type 0) with this call's sequence number ends the wait; any other packet
    // is ignored until the deadline.
    if (len >= 8 && pkt[0] == 0 && ((static_cast<std::uint16_t>(pkt[6]) << 8) | pkt[7]) == seq)
      return Clock::now() - start;
  }
}

// Asks the services in order and returns the first body, trimmed, that parses as an address of the
// requested family; reading stops at 128 bytes, and the last failure is returned, or a fixed error
// when no service is set.
base::Result<std::string> publicIP(const base::Context& ctx, const std::string& network,
                                   const std::vector<std::string>& services) {
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(8);
  o.ip_family = network == "tcp6" ? 6 : 4;
  base::HttpClientPtr client = base::NewHttpClient(o);
  base::Error last = base::Error::Code("transport", "no address-echo service is set");
  for (const std::string& service : services) {
    base::HttpRequest req;
    req.url = service;
    req.headers.Set("User-Agent", "curl/8");
    auto got = base::DoLimited(*client, ctx, req, 128);
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    std::string text(base::TrimSpace(got->body));
    std::optional<base::IPAddr> ip = base::ParseIP(text);
    if (ip && ip->v4 == (network == "tcp4")) return ip->String();
    last = base::Error::Code("transport", service + " answered " + base::Quote(text));
  }
  return last;
}

}  // namespace tarvel::nettools
