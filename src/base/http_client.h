// The outgoing HTTP(S) client: Home Assistant's REST API, language models, registries,
// the store service, webhooks. HttpClient is the seam that tests fake; NewHttpClient
// gives the real one over libcurl.
//
// Redirects are followed here, not by curl, with the rules browsers and the source
// tools agree on: at most 10; 301, 302 and 303 repeat the request as GET without a body
// (HEAD stays HEAD); 307 and 308 repeat it as it was. Sensitive headers (Authorization,
// Cookie, WWW-Authenticate) are kept only while the target host is the first request's
// host or a subdomain of it, and dropped whenever a hop goes from https to http, so a
// bearer token never travels in clear text or to a host it was not meant for.
//
// Thread-safe: one client serves any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides the client's time-out when non-zero.
  std::chrono::milliseconds timeout{0};
};

// The TLS side of a reply: the protocol version ("TLS 1.3") and the server's first
// (leaf) certificate, when the connection used TLS.
struct TlsPeer {
  std::string version;
  bool has_certificate = false;
  std::string subject_cn, issuer_cn;  // the common names
  std::chrono::system_clock::time_point not_after;
};

struct HttpResponse {
  int status = 0;
  // The status line's text after the version: "503 Service Unavailable".
  std::string status_text;
  Headers headers;
  std::string body;
  // The address that answered, after redirects.
  std::string url;
  // Set when the reply came over TLS.
  std::optional<TlsPeer> tls;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends req and reads the whole reply. Errors: the context's error when ctx ends
  // ("context canceled" / "context deadline exceeded", codes "canceled" and
  // "deadline_exceeded"), code "timeout" when the client's time-out passes, "too_large"
  // when the body passes the cap, "redirects" after too many redirects, "refused" when
  // the connect hook refused the address, "untrusted" when the server's certificate did
  // not verify, "transport" for everything else. Every text
  // begins with the method and the address: Get "http://x/": ...
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;

  // Called once with the reply's status, status text, headers and address (the body
  // empty) before any body byte; an error ends the transfer.
  using HeadFn = std::function<Status(const HttpResponse& head)>;
  // Called with each piece of the body in order, as it arrives; an error ends the
  // transfer.
  using ChunkFn = std::function<Status(std::string_view chunk)>;

  // Sends req and hands the reply over as it arrives, for replies that last (long
  // polls, event streams, large downloads). Redirects, the time-out, the connect hook
  // and ctx work as in Do; a reply whose redirect is followed never reaches the
  // callbacks. The body cap does not apply: onChunk sees every piece and decides. The
  // errors are those of Do, whether they come before or after the head; an error of a
  // callback comes back with the same prefix ("Get \"http://x/\": ...") and its own
  // code. Both callbacks run on the calling thread and never after DoStream returns.
  //
  // This base form reads the whole reply with Do (cap included) and hands it over in
  // one piece, so a fake that implements only Do still answers; the real client
  // overrides it.
  virtual Status DoStream(const Context& ctx, const HttpRequest& req, const HeadFn& onHead, const ChunkFn& onChunk);
};
using HttpClientPtr = std::shared_ptr<HttpClient>;

struct HttpClientOptions {
  // The whole exchange, redirects included; zero for none (the context still applies).
  std::chrono::milliseconds timeout{0};
  // The largest reply body read; a longer reply is an error.
  std::size_t max_body = 64 << 20;
  int max_redirects = 10;
  bool follow_redirects = true;
  // Called with the numeric address before each connection (every address tried, on
  // every hop); an error refuses that address, and when no address is left the request
  // fails with code "refused" and the hook's text.
  std::function<Status(std::string_view ip, int port)> check_dial;
  // Resolves each hop's host name (IP literals are not resolved) to the addresses the
  // connection may use; the connection is then pinned to them, so the library resolves
  // nothing itself and the addresses checked are the ones dialled. An error fails the
  // request with the error's code ("transport" when it has none) and text.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)> resolve;
  // Use the proxies that http_proxy, https_proxy and all_proxy name. Outward clients
  // whose destinations are checked turn this off: through a proxy the address dialled
  // would be the proxy's.
  bool env_proxy = true;
  // Opening the connection, TLS handshake included; zero for no limit of its own.
  std::chrono::milliseconds connect_timeout{0};
  // Transfer handles kept with their open connections between requests, and how long an
  // idle connection may wait before it is closed rather than used again.
  std::size_t max_idle = 16;
  std::chrono::seconds idle_age{118};
  // Verify TLS certificates (always, outside tests of self-signed peers).
  bool verify_tls = true;
  // 4 or 6: connect over IPv4 only or IPv6 only; 0 for either.
  int ip_family = 0;
  std::string user_agent = "tarvel";
};

HttpClientPtr NewHttpClient(HttpClientOptions options = {});

// Sends req through client's DoStream and reads at most limit bytes of the body; the
// rest is left unread and the reply answered as cut there (not an error).
Result<HttpResponse> DoLimited(HttpClient& client, const Context& ctx, const HttpRequest& req, std::size_t limit);

}  // namespace tarvel::base
