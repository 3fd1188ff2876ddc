/*
 * Parses and classifies IP addresses, lists the machine's interface addresses and resolves host
 * names through getaddrinfo. Parsing goes through inet_pton, and each path that yields single
 * addresses (ParseIP, LocalAddresses, the resolver) turns IPv4-mapped IPv6 addresses into plain
 * IPv4 ones, while ParsePrefix keeps them as IPv6 networks. SystemLookup runs the blocking
 * resolver on a detached thread and waits on a shared Lookup, so the caller can leave when its
 * context ends while the thread finishes on its own.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvel::base {

namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  return allZero(bytes.data(), 15) && bytes[15] == 1;
}

// Only the bytes the family uses are checked, so bytes past the fourth never affect an IPv4
// answer.
bool IPAddr::IsUnspecified() const { return allZero(bytes.data(), v4 ? 4 : 16); }

bool IPAddr::IsLinkLocalUnicast() const {
  if (v4) return bytes[0] == 169 && bytes[1] == 254;
  // fe80::/10 means the top two bits of the second byte are 10: febf::1 gives 0xbf & 0xc0 = 0x80
  // (in), fec0::1 gives 0xc0 (out).
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (v4) return bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0;
  // For IPv6, any ff address whose second byte has low four bits equal to 2 matches, whatever its
  // high four bits.
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IPAddr::IsMulticast() const {
  if (v4) return (bytes[0] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool IPAddr::IsPrivate() const {
  if (v4)
    return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
  // fc00::/7: with its lowest bit cleared the first byte is 0xfc, so both fc and fd match.
  return (bytes[0] & 0xfe) == 0xfc;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN already counts the terminating NUL, so a text this long fits no address;
  // rejected before copying.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddr ip;
  // IPv4 is tried first; its inet_pton takes only four decimal parts, so "127.1" falls through to
  // IPv6, which rejects it too.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  // ::ffff:a.b.c.d reaches a.b.c.d.
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
    IPAddr four;
    four.v4 = true;
    std::memcpy(four.bytes.data(), ip.bytes.data() + 12, 4);
    return four;
  }
  return ip;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (ip.v4 != base.v4) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  // Parsed without unwrapping: "::ffff:0:0/96" is an IPv6 network.
  std::string s(addr);
  IPPrefix p;
  if (inet_pton(AF_INET, s.c_str(), p.base.bytes.data()) == 1) {
    p.base.v4 = true;
  } else if (inet_pton(AF_INET6, s.c_str(), p.base.bytes.data()) != 1) {
    return std::nullopt;
  }
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (p.base.v4 ? 32 : 128)) return std::nullopt;
  // Host bits after the prefix stay in base as written; Contains never compares them.
  p.bits = bits;
  return p;
}

Result<std::vector<IPAddr>> LocalAddresses() {
  ifaddrs* list = nullptr;
  // The list is freed only on the success path; on failure getifaddrs gave none.
  if (getifaddrs(&list) != 0) return Error(std::string("list interfaces: ") + std::strerror(errno));
  std::vector<IPAddr> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address are skipped, as are families other than IPv4 and IPv6 below.
    if (a->ifa_addr == nullptr) continue;
    IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      ip.v4 = true;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      // An IPv4-mapped address is the IPv4 address it carries.
      std::optional<IPAddr> plain = ParseIP(ip.String());
      if (!plain) continue;
      ip = *plain;
    } else {
      continue;
    }
    bool seen = false;
    // Linear duplicate check: an address listed on several interfaces is kept once, in first-seen
    // order.
    for (const IPAddr& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

namespace {

// One lookup, shared by the caller and the resolver thread: the caller may stop
// waiting when its context ends while getaddrinfo runs on.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  // Only the resolver thread sets done; result starts as an error and is read only once done is
  // true.
  bool done = false;                          // guarded by mu
  Result<std::vector<IPAddr>> result{Error("lookup pending")};  // guarded by mu
};

Result<std::vector<IPAddr>> resolveNow(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Only stream entries are asked for, so an address is not listed again for each socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_NONAME and EAI_NODATA both become code "no_host"; any other failure gets code "lookup"
    // with the resolver's own text.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Error::Code("no_host", "lookup " + host + ": no such host");
    return Error::Code("lookup", "lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IPAddr> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    // Going through text and ParseIP makes mapped addresses come out as IPv4 here as well.
    std::optional<IPAddr> ip = ParseIP(buf);
    if (!ip) continue;
    bool seen = false;
    for (const IPAddr& o : out) seen = seen || o == *ip;
    if (!seen) out.push_back(*ip);
  }
  freeaddrinfo(res);
  // Also "no_host" when entries came back but none was IPv4 or IPv6.
  if (out.empty()) return Error::Code("no_host", "lookup " + host + ": no such host");
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> SystemLookup(const Context& ctx, std::string_view host) {
  // An already ended context returns at once and starts no thread.
  if (ctx.Done()) return ctx.Err().error();
  // The thread and the callback each hold job, so it outlives this call when the caller gives up
  // first.
  auto job = std::make_shared<Lookup>();
  std::thread([job, name = std::string(host)] {
    Result<std::vector<IPAddr>> r = resolveNow(name);
    std::lock_guard<std::mutex> lock(job->mu);
    job->result = std::move(r);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  // Notifying under mu keeps the wake-up from falling between the waiter's predicate check and its
  // sleep.
  auto cb = ctx.OnDone([job] {
    std::lock_guard<std::mutex> lock(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(job->mu);
  job->cv.wait(lock, [&] { return job->done || ctx.Done(); });
  bool done = job->done;
  // Read under mu; once done is set the thread no longer touches result, so a copy is taken.
  Result<std::vector<IPAddr>> r = done ? job->result : Result<std::vector<IPAddr>>(Error("lookup pending"));
  lock.unlock();
  // Removed after unlocking, since the callback itself locks job->mu.
  ctx.RemoveCallback(cb);
  // When the context ended first, its error wins and the thread's later result is dropped along
  // with job.
  if (!done) return ctx.Err().error();
  return r;
}

}  // namespace tarvel::base
