/*
 * Implements HttpClient on libcurl. Run follows redirects itself and calls Once for each hop. Once
 * drives a single transfer through a curl multi handle so the context can cancel it. The header,
 * body and socket callbacks share one Transfer per hop: it collects the reply or hands it to the
 * stream callbacks, and records refusals, sink errors and size overruns that Once turns into coded
 * errors afterwards. Easy handles are pooled so their connections can be reused. With a resolve
 * function, each host is pinned to the addresses it returns. DoLimited builds a size-capped fetch
 * on top of DoStream.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <ctime>
#include <netinet/in.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/blocking.h"

namespace tarvel::base {

namespace {

// Runs curl_global_init once per process, the first time a CurlClient is built; call_once makes
// concurrent first constructions wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as the error texts show it.
std::string MethodWord(std::string_view m) {
  // Keeps the first character as given and lowercases the rest, so "GET" becomes "Get" while
  // "post" stays "post".
  std::string out(m);
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The lowercased scheme and host of a URL, used for redirect checks.
struct UrlParts {
  std::string scheme, host;
};

// Rejects URLs that do not parse, that use a scheme other than http or https, or that have an
// empty host. Every error gets the code "transport".
Result<UrlParts> Parts(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::Code("transport", "parse \"" + std::string(url) + "\": " + u.error().message());
  UrlParts p;
  p.scheme = Lower(std::string(u->scheme()));
  p.host = Lower(std::string(u->host_address()));
  if (p.scheme != "http" && p.scheme != "https")
    return Error::Code("transport", "unsupported protocol scheme \"" + p.scheme + "\"");
  if (p.host.empty()) return Error::Code("transport", "no Host in request URL");
  return p;
}

// True when headers meant for the first host may go to dest: the same host or a subdomain.
bool SameOrSubdomain(const std::string& first, const std::string& dest) {
  // For example, with first "example.com", "api.example.com" passes because the preceding
  // character is a dot. "badexample.com" fails because the character before the matching suffix is
  // 'd'.
  if (first == dest) return true;
  return dest.size() > first.size() && dest.compare(dest.size() - first.size(), first.size(), first) == 0 &&
         dest[dest.size() - first.size() - 1] == '.';
}

// Only these codes are followed. 304 and 300 are returned to the caller as they are.
bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The number of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"), 0 when it has none.
int StatusCodeOf(std::string_view line) {
  // Reads at most three digits after the first space, so "HTTP/2 204" yields 204. Any non-digit in
  // that range yields 0.
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// "503 Service Unavailable": the status line after the version, or the number and the
// standard text when the line has no text of its own.
std::string StatusTextOf(std::string_view line, int code) {
  std::string text;
  if (std::size_t sp = line.find(' '); sp != std::string_view::npos) {
    text = std::string(line.substr(sp + 1));
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  }
  // Four characters or fewer means the line carried only the number. For example, "HTTP/2 204"
  // leaves "204", which is replaced by "204 " plus the StatusText for 204.
  if (text.size() <= 4) text = std::to_string(code) + " " + std::string(StatusText(code));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What one transfer collects; the callbacks write here. Without the stream callbacks
// the body is collected in resp; with them every piece goes to on_chunk.
struct Transfer {
  // The collecting limit for the body; it is only checked when no chunk callback is set.
  std::size_t max_body = 0;
  bool too_large = false;
  HttpResponse resp;
  // The latest status line seen; a 100 Continue line is replaced by the real one.
  std::string status_line;
  // Points into the client's options; an empty function means no address is checked.
  const std::function<Status(std::string_view, int)>* check_dial = nullptr;
  // The last refusal from check_dial. Curl may still connect to another address after it.
  std::optional<Error> refused;
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::ChunkFn* on_chunk = nullptr;
  bool follow = false;              // a redirect reply is followed, so it is not handed over
  bool head_done = false;           // the header of the final (not 1xx) reply has ended
  bool skipped = false;             // that reply is a redirect to follow; its body is not read
  std::optional<Error> sink_error;  // what a stream callback returned
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; cleared before the handle goes away
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* easy = nullptr;    // for reading the TLS session while the connection is open
};

// The first common-name entry converted to UTF-8. It is empty when the name is null, has no CN, or
// fails to convert.
std::string CommonName(X509_NAME* name) {
  if (name == nullptr) return "";
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The reply's TLS version and leaf certificate, read while the connection is still open.
void ReadTls(Transfer& t) {
  if (t.easy == nullptr) return;
  const curl_tlssessioninfo* info = nullptr;
  // Only the OpenSSL backend exposes an SSL pointer here; with any other backend resp.tls is left
  // as it was.
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return;
  SSL* ssl = static_cast<SSL*>(info->internals);
  TlsPeer peer;
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: peer.version = "TLS 1.3"; break;
    case TLS1_2_VERSION: peer.version = "TLS 1.2"; break;
    case TLS1_1_VERSION: peer.version = "TLS 1.1"; break;
    case TLS1_VERSION: peer.version = "TLS 1.0"; break;
    default: peer.version = SSL_get_version(ssl);
  }
  // The get1 call takes a reference on the certificate, which X509_free drops below.
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    peer.has_certificate = true;
    peer.subject_cn = CommonName(X509_get_subject_name(cert));
    peer.issuer_cn = CommonName(X509_get_issuer_name(cert));
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1)
      peer.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
    X509_free(cert);
  }
  t.resp.tls = std::move(peer);
}

// The final reply's header has ended: fills in its status and, when streaming, hands
// it over. False ends the transfer.
bool HeadEnded(Transfer& t) {
  // Set first so the header and body callbacks never run this twice for one reply.
  t.head_done = true;
  ReadTls(t);
  t.resp.status = StatusCodeOf(t.status_line);
  t.resp.status_text = StatusTextOf(t.status_line, t.resp.status);
  if (!t.on_head) return true;
  // A redirect that Run will follow is not shown to the head callback; skipped makes OnBody abort
  // its body. A redirect without a Location is handed over like any final reply.
  if (t.follow && IsRedirect(t.resp.status) && !t.resp.headers.Get("Location").empty()) {
    t.skipped = true;
    return true;
  }
  Status st = (*t.on_head)(t.resp);
  if (!st.ok()) {
    t.sink_error = st.error();
    return false;
  }
  return true;
}

// Returning anything other than len makes curl stop the transfer with a write error. Once later
// tells those stops apart by too_large, sink_error and skipped.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->on_chunk) {
    // Covers a body that arrives before the header end was handled, so the head is always
    // delivered before the first chunk.
    if (!t->head_done && !HeadEnded(*t)) return 0;
    if (t->skipped) return 0;  // ends the transfer; the redirect is followed instead
    Status st = (*t->on_chunk)(std::string_view(data, len));
    if (!st.ok()) {
      t->sink_error = st.error();
      return 0;
    }
    return len;
  }
  // The sum is checked before appending. With a limit of 100, a body of 90 followed by a piece of
  // 20 sets too_large and keeps only the 90.
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Curl passes each header line with its CRLF, so a line that is empty after trimming is the
  // blank line ending a header block.
  if (line.empty()) {
    // The end of a header; a 1xx reply is followed by the real one.
    if (!t->head_done && StatusCodeOf(t->status_line) >= 200 && !HeadEnded(*t)) return 0;
    return size * n;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue, or the next hop): start over.
    t->resp.headers = Headers();
    t->status_line = std::string(line);
    return size * n;
  }
  std::size_t colon = line.find(':');
  // Lines without a colon are ignored.
  if (colon == std::string_view::npos) return size * n;
  std::string_view k = line.substr(0, colon), v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  t->resp.headers.Add(k, v);
  return size * n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // Only real connections are checked, and only when a check function is set. When the check
  // refuses, curl treats the socket as failed and may try the next resolved address.
  if (purpose == CURLSOCKTYPE_IPCXN && t->check_dial && *t->check_dial) {
    char ip[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
    }
    Status st = (*t->check_dial)(ip, port);
    if (!st.ok()) {
      t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by child processes.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions o) : opts_(std::move(o)) {
    GlobalInit();
    std::string np;
    if (const char* e = std::getenv("no_proxy")) np = e;
    else if (const char* e2 = std::getenv("NO_PROXY")) np = e2;
    no_proxy_ = np + (np.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  }

  ~CurlClient() override {
    // Handles still lent out by Take are not in idle_ and are not freed here.
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    MayBlock("http client");
    return Run(ctx, req, nullptr, nullptr);
  }

  Status DoStream(const Context& ctx, const HttpRequest& req, const HeadFn& onHead, const ChunkFn& onChunk) override {
    MayBlock("http client");
    // The reply was already handed to onHead and onChunk, so only its error matters.
    TRY(HttpResponse last, Run(ctx, req, &onHead, &onChunk));
    (void)last;
    return Ok();
  }

 private:
  // The exchange with its redirects; with on_head and on_chunk the final reply is
  // handed over as it arrives instead of being collected.
  Result<HttpResponse> Run(const Context& ctx, const HttpRequest& first, const HeadFn* on_head,
                           const ChunkFn* on_chunk) {
    // A per-request timeout overrides the client's. The single deadline covers every hop, so
    // redirects share one time budget.
    auto timeout = first.timeout.count() > 0 ? first.timeout : opts_.timeout;
    std::optional<Context::Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Context::Clock::now() + timeout;

    HttpRequest req = first;
    auto prefix = [&](const HttpRequest& r) { return MethodWord(r.method) + " \"" + r.url + "\": "; };
    auto fp = Parts(first.url);
    if (!fp.ok()) return fp.error().Wrap(MethodWord(first.method) + " \"" + first.url + "\"");
    // Sensitive headers are checked against the first host, not the previous hop.
    std::string first_host = fp->host;
    bool dropped_sensitive = false;
    for (int hop = 0;; ++hop) {
      TRY(HttpResponse resp, Once(ctx, req, deadline, on_head, on_chunk));
      if (!opts_.follow_redirects) return resp;
      int s = resp.status;
      bool redirect = IsRedirect(s);
      std::string loc = resp.headers.Get("Location");
      if (!redirect || loc.empty()) return resp;
      // Hop counts responses from 0, so with max_redirects 2 the third redirect reply fails. With
      // 0, the first redirect fails.
      if (hop + 1 > opts_.max_redirects)
        return Error::Code("redirects", prefix(req) + "stopped after " + std::to_string(opts_.max_redirects) +
                                            " redirects");
      auto base = boost::urls::parse_uri(req.url);
      auto ref = boost::urls::parse_uri_reference(loc);
      if (!base || !ref) return Error::Code("transport", prefix(req) + "failed to parse Location header \"" + loc + "\"");
      boost::urls::url next;
      auto rr = boost::urls::resolve(*base, *ref, next);
      if (!rr) return Error::Code("transport", prefix(req) + "failed to parse Location header \"" + loc + "\"");
      // Fragments are never sent to a server, so they are dropped from the next URL.
      next.remove_fragment();
      std::string next_url(next.buffer());
      auto np = Parts(next_url);
      if (!np.ok()) return np.error().Wrap(MethodWord(req.method) + " \"" + next_url + "\"");
      auto cur = Parts(req.url);
      bool downgrade = cur.ok() && cur->scheme == "https" && np->scheme == "http";
      // These codes turn any method except GET and HEAD into GET and drop the body with its
      // content headers. 307 and 308 keep the method and body.
      if (s == 301 || s == 302 || s == 303) {
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        req.body.clear();
        req.headers.Del("Content-Type");
        req.headers.Del("Content-Length");
      }
      if (downgrade) dropped_sensitive = true;  // and never restored on later hops
      // For example, with first host "example.com", a hop to "cdn.example.com" keeps
      // Authorization, but a hop to "example.org" drops it and the later hops never get it back.
      if (dropped_sensitive || !SameOrSubdomain(first_host, np->host)) {
        req.headers.Del("Authorization");
        req.headers.Del("WWW-Authenticate");
        req.headers.Del("Cookie");
        req.headers.Del("Cookie2");
      }
      if (downgrade) req.headers.Del("Referer");
      else req.headers.Set("Referer", req.url);
      req.url = next_url;
    }
  }

  // The pinned addresses of the url's host as a CURLOPT_RESOLVE list ("host:port:a,b"),
  // or nullptr for an IP literal, which needs no resolving.
  Result<curl_slist*> Pin(const Context& ctx, const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return Error::Code("transport", "parse \"" + url + "\": " + u.error().message());
    // Only hosts of the name type are resolved. IP literals, including bracketed IPv6, are used by
    // curl as they are.
    if (u->host_type() != boost::urls::host_type::name) return static_cast<curl_slist*>(nullptr);
    std::string host = Lower(std::string(u->host_address()));
    std::string port(u->port());
    // Without an explicit port, https uses 443 and anything else uses 80.
    if (port.empty()) port = Lower(std::string(u->scheme())) == "https" ? "443" : "80";
    auto addrs = opts_.resolve(ctx, host);
    if (!addrs.ok()) {
      const Error& err = addrs.error();
      // Resolver errors without a code are given "transport"; coded ones pass through unchanged.
      return err.code().empty() ? Error::Code("transport", err.message()) : err;
    }
    if (addrs->empty()) return Error::Code("transport", "cannot resolve " + host);
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i > 0) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    return curl_slist_append(nullptr, entry.c_str());
  }

  // Reuses the most recently returned handle when there is one. Otherwise a new handle is created
  // outside the lock; it may be null, which Once reports.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* e) {
    // The reset clears every option, including the callbacks that point at the finished Transfer,
    // while curl keeps the handle's connection cache for the next request.
    curl_easy_reset(e);
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < opts_.max_idle) {
      idle_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  Result<HttpResponse> Once(const Context& ctx, const HttpRequest& req,
                            std::optional<Context::Clock::time_point> deadline, const HeadFn* on_head,
                            const ChunkFn* on_chunk) {
    std::string prefix = MethodWord(req.method) + " \"" + req.url + "\": ";
    // The prefix minus its trailing ": " names the request when another error is wrapped.
    if (ctx.Done()) return ctx.Err().error().Wrap(prefix.substr(0, prefix.size() - 2));
    long remaining_ms = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      // The remaining time is truncated to whole milliseconds, so less than 1 ms left also counts
      // as expired. This also keeps remaining_ms positive whenever a deadline is set.
      if (left.count() <= 0)
        return Error::Code("timeout", prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      remaining_ms = static_cast<long>(left.count());
    }

    curl_slist* pinned = nullptr;
    if (opts_.resolve) {
      auto pin = Pin(ctx, req.url);
      if (!pin.ok()) return pin.error().Wrap(prefix.substr(0, prefix.size() - 2));
      pinned = *pin;
    }
    CURL* e = Take();
    if (!e) {
      curl_slist_free_all(pinned);
      return Error::Code("transport", prefix + "cannot start a transfer");
    }
    // Shared because the context's done callback holds it and can run on another thread while Once
    // is finishing.
    auto t = std::make_shared<Transfer>();
    t->max_body = opts_.max_body;
    t->check_dial = &opts_.check_dial;
    t->on_head = on_head;
    t->on_chunk = on_chunk;
    t->follow = opts_.follow_redirects;
    t->resp.url = req.url;
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Stops curl from using signals for timeouts, which matters when transfers run on several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Curl must not follow redirects itself, because Run filters headers and rewrites the method
    // between hops.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // With the environment proxy on, curl reads the proxy variables but skips the hosts in
    // no_proxy_. Otherwise an empty proxy turns proxying off.
    if (opts_.env_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    else curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (pinned) curl_easy_setopt(e, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idle_age.count()));
    if (opts_.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
    // An empty string makes curl offer every encoding it supports and decode the body before
    // OnBody sees it.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts_.verify_tls ? 1L : 0L);
    // Level 2 makes curl check that the certificate matches the host name.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts_.verify_tls ? 2L : 0L);
    if (remaining_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining_ms);
    if (opts_.ip_family == 4) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (opts_.ip_family == 6) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);

    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* hl = nullptr;
    bool has_ua = false, has_accept = false, has_ct = false;
    for (const auto& [k, v] : req.headers.fields()) {
      if (AsciiEqualFold(k, "User-Agent")) has_ua = true;
      if (AsciiEqualFold(k, "Accept")) has_accept = true;
      if (AsciiEqualFold(k, "Content-Type")) has_ct = true;
      // Curl derives Content-Length from the body size, so a caller's value is never sent.
      if (AsciiEqualFold(k, "Content-Length")) continue;
      // Curl sends "Name;" as a header with an empty value, whereas "Name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      // Lines containing CR, LF or NUL are skipped, so a value can never start a header line of
      // its own.
      if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
      hl = curl_slist_append(hl, line.c_str());
    }
    // These empty entries remove curl's own Expect: 100-continue and its default Accept, so only
    // the caller's headers are sent.
    hl = curl_slist_append(hl, "Expect:");
    if (!has_accept) hl = curl_slist_append(hl, "Accept:");
    // curl would label a body-less POST as a form; send no content type unless one is given.
    if (!has_ct) hl = curl_slist_append(hl, "Content-Type:");
    if (!has_ua) hl = curl_slist_append(hl, ("User-Agent: " + opts_.user_agent).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);

    CURLM* m = curl_multi_init();
    curl_multi_add_handle(m, e);
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->multi = m;
    }
    // Wakes curl_multi_poll as soon as the context ends, so cancellation does not wait for the
    // 1000 ms poll timeout. The mutex and the null check keep it from touching the multi handle
    // after Once clears it.
    auto cb = ctx.OnDone([t] {
      std::lock_guard<std::mutex> lock(t->mu);
      if (t->multi) curl_multi_wakeup(t->multi);
    });
    CURLcode rc = CURLE_OK;
    bool cancelled = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // Only a finished-transfer message carries the transfer's result code.
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    ctx.RemoveCallback(cb);
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->multi = nullptr;
    }
    long code = 0;
    // The response code is read before the handle goes back to the pool, where it is reset.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    curl_multi_remove_handle(m, e);
    curl_multi_cleanup(m);
    curl_slist_free_all(hl);
    Give(e);
    curl_slist_free_all(pinned);

    std::string where = prefix.substr(0, prefix.size() - 2);
    // A failure during a cancelled context is reported as the context's error, not as curl's.
    if (cancelled || (rc != CURLE_OK && ctx.Done())) return ctx.Err().error().Wrap(where);
    // A refused address only fails the request when no other address answered.
    if (t->refused && rc != CURLE_OK) return t->refused->WithCode("refused").Wrap(where);
    if (t->sink_error) return t->sink_error->Wrap(where);
    // The write error was caused by OnBody aborting the skipped redirect's body, so the redirect
    // reply counts as a success and Run follows it.
    if (rc == CURLE_WRITE_ERROR && t->skipped) rc = CURLE_OK;
    if (t->too_large)
      return Error::Code("too_large", prefix + "reply body exceeds " + std::to_string(opts_.max_body) + " bytes");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // A nonzero response code means a status line arrived before the timeout.
      bool got_headers = code != 0;
      return Error::Code("timeout", prefix + "context deadline exceeded (Client.Timeout exceeded while " +
                                        (got_headers ? "reading body" : "awaiting headers") + ")");
    }
    if (rc == CURLE_PEER_FAILED_VERIFICATION)
      return Error::Code("untrusted", prefix + "tls: failed to verify certificate: " +
                                          (t->error_text[0] ? std::string(t->error_text) : curl_easy_strerror(rc)));
    if (rc != CURLE_OK) return Error::Code("transport", prefix + curl_easy_strerror(rc));

    // When no header end was handled during the transfer, the status is filled in now. A false
    // result means the head callback refused, and sink_error holds its error.
    if (!t->head_done && !HeadEnded(*t)) return t->sink_error->Wrap(where);
    HttpResponse resp = std::move(t->resp);
    // Curl's response code takes precedence over the number parsed from the status line.
    resp.status = static_cast<int>(code);
    resp.status_text = StatusTextOf(t->status_line, resp.status);
    return resp;
  }

  HttpClientOptions opts_;
  std::string no_proxy_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_: handles kept for their open connections
};

}  // namespace

// The fallback for clients without native streaming. It collects the whole reply through Do, then
// hands over the head without a body and the body as a single chunk. An empty body produces no
// chunk call.
Status HttpClient::DoStream(const Context& ctx, const HttpRequest& req, const HeadFn& onHead,
                            const ChunkFn& onChunk) {
  TRY(HttpResponse resp, Do(ctx, req));
  std::string where = MethodWord(req.method) + " \"" + req.url + "\"";
  std::string body = std::move(resp.body);
  resp.body.clear();
  if (Status st = onHead(resp); !st.ok()) return st.error().Wrap(where);
  if (!body.empty())
    if (Status st = onChunk(body); !st.ok()) return st.error().Wrap(where);
  return Ok();
}

Result<HttpResponse> DoLimited(HttpClient& client, const Context& ctx, const HttpRequest& req, std::size_t limit) {
  // A private error code used to stop the transfer once enough bytes have arrived; it is turned
  // back into success below.
  static constexpr std::string_view kCut = "body_cut";
  HttpResponse reply;
  Status st = client.DoStream(
      ctx, req,
      [&](const HttpResponse& head) {
        reply = head;
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        // Appends only what still fits. With a limit of 10 and chunks of 6 and 6, the second chunk
        // adds 4 bytes, reaches 10 and stops the transfer. A limit of 0 stops at the first chunk.
        reply.body.append(chunk.substr(0, limit - reply.body.size()));
        if (reply.body.size() >= limit) return Error::Code(std::string(kCut), "the rest is not read");
        return Ok();
      });
  // A reply that ends before any chunk arrives comes back with only its head and an empty body.
  if (!st.ok() && !st.error().Is(kCut)) return st.error();
  return reply;
}

// Each call builds an independent client with its own handle pool.
HttpClientPtr NewHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace tarvel::base
