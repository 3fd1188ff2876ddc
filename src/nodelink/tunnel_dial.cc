/*
 * Dials a tunnel to another node. dialTunnel trims and parses the http address into Host header,
 * dial host, port and path, then connects through the caller's dialer or an IPv4 TCP dial. It
 * signs tunnelMessage over a fresh random client nonce, writes the upgrade request and reads the
 * answer head under answerTimeout. On a 101 with a nonce of the right size, tunnelKeys derives the
 * two direction keys, and the connection, with any bytes read past the head, becomes a
 * tunnel::Conn. tunnelMessage, tunnelAnswer and tunnelKeys fix the bytes that both sides sign,
 * send and derive, so changing them changes both ends.
 */
#include "nodelink/tunnel_dial.h"

#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_response_head.h"
#include "base/netaddr.h"
#include "nodelink/wire.h"

namespace tarvel::nodelink {
namespace {

// A node's address as the tunnel needs it.
struct NodeAddress {
  std::string host;      // as written, port included when given: the Host header
  std::string dialHost;  // without port or brackets
  int port = 80;
  std::string path;      // "" or "/hub"
};

// from_chars must consume all of s, and the value must lie in 1..65535. "080" gives 80, while
// "8a", "0", "70000" or an overflowing run of digits give none.
std::optional<int> parsePort(std::string_view s) {
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "http://host[:port][/path]", trailing slashes already removed. Query and fragment are
// not part of the tunnel's target; control characters and blanks make no address.
std::optional<NodeAddress> parseNodeAddress(std::string_view a) {
  // Any byte at or below blank, or DEL, rejects the whole address; this also keeps CR and LF out
  // of the Host header built from it.
  for (char c : a)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::size_t colon = a.find("://");
  if (colon == std::string_view::npos || !base::AsciiEqualFold(a.substr(0, colon), "http")) return std::nullopt;
  std::string_view rest = a.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  NodeAddress out;
  out.host = std::string(authority);
  out.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  std::string_view name = authority;
  std::string_view port;
  // For a bracketed IPv6 literal, anything after ']' must be ':' and a port. "[::1]:8080" gives
  // dialHost "::1", port 8080 and host "[::1]:8080".
  if (!name.empty() && name.front() == '[') {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = name.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    name = name.substr(1, close - 1);
  } else if (std::size_t c = name.find(':'); c != std::string_view::npos) {
    port = name.substr(c + 1);
    name = name.substr(0, c);
    if (port.empty()) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  if (!port.empty()) {
    std::optional<int> p = parsePort(port);
    if (!p) return std::nullopt;
    out.port = *p;
  }
  out.dialHost = std::string(name);
  return out;
}

base::Result<base::NetConnPtr> dialTcp(const base::Context& ctx, const std::string& host, int port) {
  // IP literals are dialed as given. A name dials only the first IPv4 address the resolver
  // returns; IPv6 answers are skipped.
  if (base::ParseIP(host)) return base::DialTcp(ctx, host, port);
  TRY(std::vector<base::IPAddr> addrs, base::SystemLookup(ctx, host));
  for (const base::IPAddr& ip : addrs)
    if (ip.v4) return base::DialTcp(ctx, ip.String(), port);
  return base::Error("dial tcp: no IPv4 address for " + host);
}

// Reads the answer head; *rest gets the bytes read past it.
base::Result<base::ResponseHead> readAnswerHead(base::NetConn& c, std::string* rest) {
  constexpr std::size_t kMaxHead = 64 * 1024;
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t used = 0;
    // Parsing comes before each read, so on the first pass the empty buffer yields no head and the
    // loop reads. used counts the head's bytes once it is complete.
    TRY(std::optional<base::ResponseHead> head, base::ParseResponseHead(buf, &used, kMaxHead));
    if (head) {
      *rest = buf.substr(used);
      return std::move(*head);
    }
    TRY(std::size_t n, c.Read(chunk, sizeof chunk));
    if (n == 0) return base::UnexpectedEofError();
    buf.append(chunk, n);
  }
}

}  // namespace

std::optional<TunnelKeys> tunnelKeys(const cluster::Store& store, std::string_view service,
                                     std::string_view clientNonce, std::string_view serverNonce) {
  // Both keys use the same service and nonces and differ only in the direction label, so the two
  // directions never share a key. The serving side derives them with this same function from the
  // same raw nonces.
  auto key = [&](std::string_view direction) {
    return store.DeriveKey(kTunnelPurpose, {std::string(direction), std::string(service), std::string(clientNonce),
                                            std::string(serverNonce)});
  };
  std::optional<std::string> c2s = key(kClientToServer);
  if (!c2s) return std::nullopt;
  std::optional<std::string> s2c = key(kServerToClient);
  if (!s2c) return std::nullopt;
  return TunnelKeys{std::move(*c2s), std::move(*s2c)};
}

// The nonce goes in as the hex text sent in the header, which is the text the server receives.
std::string tunnelMessage(std::string_view service, std::string_view clientNonceHex) {
  std::string msg(kTunnelLabel);
  msg.append("\n").append(service).append("\n").append(clientNonceHex);
  return msg;
}

std::string tunnelAnswer(std::string_view serverNonceHex) {
  // Each header line ends in CRLF, and the final empty line ends the head.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ";
  head.append(kTunnelUpgrade).append("\r\n").append(kTunnelNonceHeader).append(": ");
  head.append(serverNonceHex).append("\r\n\r\n");
  return head;
}

base::Result<tunnel::ConnPtr> dialTunnel(const base::Context& ctx, const cluster::Store& store,
                                         std::string_view address, std::string_view service,
                                         const TunnelDialOptions& options) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::optional<NodeAddress> addr = parseNodeAddress(address);
  if (!addr) return base::Error("tunnels need a node's http:// address");

  // A caller's dial replaces both name resolution and the TCP dial.
  base::Result<base::NetConnPtr> dialed =
      options.dial ? options.dial(ctx, addr->dialHost, addr->port) : dialTcp(ctx, addr->dialHost, addr->port);
  if (!dialed.ok()) return dialed.error();
  base::NetConnPtr conn = *dialed;
  // Every exit after a successful dial goes through fail, which closes the connection before
  // returning the error.
  auto fail = [&conn](base::Error e) -> base::Result<tunnel::ConnPtr> {
    (void)conn->Close();
    return e;
  };

  base::Result<std::string> clientNonce = base::RandomBytes(kTunnelNonceSize);
  if (!clientNonce.ok()) return fail(clientNonce.error());
  std::string nonceHex = base::HexEncode(*clientNonce);
  std::optional<cluster::Signature> sig = store.Sign(tunnelMessage(service, nonceHex));
  if (!sig) return fail(base::Error("not in a home with other nodes"));

  std::string req = "GET " + addr->path + std::string(kTunnelPath) + base::PathEscape(service) + " HTTP/1.1\r\n";
  req += "Host: " + addr->host + "\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Upgrade: " + std::string(kTunnelUpgrade) + "\r\n";
  req += std::string(kTunnelNonceHeader) + ": " + nonceHex + "\r\n";
  req += "X-Tarvel-Node: " + sig->node + "\r\n";
  req += "X-Tarvel-Time: " + sig->time + "\r\n";
  req += "X-Tarvel-Sig: " + sig->sig + "\r\n\r\n";

  // The deadline spans the request's write and the whole answer head.
  conn->SetDeadline(std::chrono::steady_clock::now() + options.answerTimeout);
  if (base::Status st = conn->Write(req); !st.ok()) return fail(st.error());
  std::string rest;
  base::Result<base::ResponseHead> head = readAnswerHead(*conn, &rest);
  if (!head.ok()) return fail(head.error());
  // Any status but 101 refuses. For example, 404 with reason "Not Found" gives "tunnel refused:
  // 404 Not Found", carrying status 404.
  if (head->status != 101) {
    std::string status = std::to_string(head->status);
    if (!head->reason.empty()) status += " " + head->reason;
    return fail(base::Error::Http(head->status, "tunnel_refused", "tunnel refused: " + status));
  }
  // The server nonce must decode from hex to exactly kTunnelNonceSize bytes.
  base::Result<std::string> serverNonce = base::HexDecode(head->headers.Get(kTunnelNonceHeader));
  if (!serverNonce.ok() || serverNonce->size() != kTunnelNonceSize) return fail(base::Error("tunnel: bad answer"));

  // Clearing the deadline keeps answerTimeout from cutting the tunnel's later I/O.
  conn->SetDeadline(std::nullopt);
  // Keys come from the raw nonce bytes, not their hex forms.
  std::optional<TunnelKeys> keys = tunnelKeys(store, service, *clientNonce, *serverNonce);
  if (!keys) return fail(base::Error("not in a home with other nodes"));
  base::Result<tunnel::ConnPtr> t =
      tunnel::Conn::New(conn, std::move(rest), std::move(keys->clientToServer), std::move(keys->serverToClient));
  if (!t.ok()) return fail(t.error());
  return *t;
}

}  // namespace tarvel::nodelink
