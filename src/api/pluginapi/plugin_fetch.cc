/*
 * Carries out a plugin's net.fetch. pluginFetch checks the URL and method, then picks the Internet
 * or home-network address rule from the session's manifest, settings and permissions. It spends
 * one unit of the hour's budget and builds the request, filling secrets into the body and adding
 * one optional secret header. The request goes out through a fresh guarded client. exchange runs
 * one round trip with a head timer and a body cap and reports the outcome as an Exchange;
 * pluginFetch loops over it to follow same-endpoint redirects. Refusals before sending are
 * returned as opErr, and whatever an exchange yields becomes a result object from failure or
 * replyResult.
 */
#include "api/pluginapi/plugin_fetch.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/async.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "base/text.h"
#include "devapi/addr.h"
#include "plugins/observe.h"

namespace tarvel::api {

namespace {

// Prefix of the stored key that secretHeader falls back to: a secret named "key" is looked up
// first as "key", then as "rt:key".
constexpr const char kRuntimeSecret[] = "rt:";

// Allowed in an HTTP token are ASCII letters, digits and the listed punctuation; anything else,
// including a blank, '(' or ':', is not.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True for a non-empty run of token characters: "bad name" fails on its blank, and "" fails
// outright.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// The length 3 keeps the NUL in the set; a string_view built from the literal alone would stop at
// it.
bool unsafeText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Headers a plugin never sets itself: credentials and routing the hub owns, and the
// framing of the message, which only the client writes.
bool reservedHeader(std::string_view canonical) {
  // Compared against the canonical form, so "cookie" and "COOKIE" both match "Cookie" once
  // canonicalHeaderName has run.
  for (std::string_view h : {"Authorization", "Cookie", "Host", "Content-Length", "Transfer-Encoding", "Connection",
                             "Upgrade", "Te", "Trailer"})
    if (canonical == h) return true;
  // Any name with this prefix, such as "X-Forwarded-For", is reserved as well.
  return canonical.starts_with("X-Forwarded");
}

// Only these statuses are treated as redirects; 300, 304 and any others go back to the plugin as
// ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string methodWord(std::string_view method) {
  return method.empty() ? "" : std::string(1, method[0]) + base::ToLower(std::string(method.substr(1)));
}

// Where a URL connects: scheme, lower-cased host and the port (the scheme's default when
// none is written).
struct Endpoint {
  std::string scheme, host, port;
  bool operator==(const Endpoint&) const = default;
};
Endpoint endpointOf(const boost::urls::url_view_base& u) {
  Endpoint e;
  e.scheme = base::ToLower(std::string(u.scheme()));
  e.host = base::ToLower(std::string(u.encoded_host_address()));
  e.port = std::string(u.port());
  if (e.port.empty()) e.port = e.scheme == "https" ? "443" : "80";
  return e;
}

// Result object for a failure after the request went out; the detail, when given, passes through
// plugins::Redact before the plugin sees it.
base::Json failure(std::string_view code, std::optional<std::string> detail = std::nullopt) {
  base::Json j = base::Json::Object();
  j.Set("ok", false);
  j.Set("error", std::string(code));
  if (detail) j.Set("detail", plugins::Redact(*detail));
  return j;
}

// The result of one reply as the plugin reads it.
base::Json replyResult(int status, const std::string& contentType, std::string body) {
  base::Json j = base::Json::Object();
  // A status of 400 or above is still returned as a reply; ok only tells the plugin whether the
  // status was below 400.
  j.Set("ok", status < 400);
  j.Set("status", status);
  j.Set("contentType", contentType);
  // A non-empty body that parses as JSON is handed over under "json". Anything else, including an
  // empty body, goes under "text", so an empty 200 reply yields "text":"".
  if (auto parsed = base::ParseJson(body); parsed.ok() && !body.empty()) {
    j.Set("json", std::move(parsed).value());
  } else {
    j.Set("text", std::move(body));
  }
  return j;
}

// What one exchange gave: the reply's head and body, or the error that ended it and
// whether the head had arrived by then.
struct Exchange {
  base::HttpResponse head;
  bool gotHead = false;
  // pluginFetch checks this before err, so an oversized reply reports too_large rather than
  // read_failed.
  bool tooLarge = false;
  std::string body;
  std::optional<base::Error> err;
};

// Runs one request, streaming the body into an Exchange: the head callback stops the timer, and
// the body callback enforces kFetchReplyMax.
Exchange exchange(base::HttpClient& client, const base::Context& ctx, const base::HttpRequest& req) {
  Exchange x;
  // The reply's head must arrive within kFetchHeadersTimeout; the whole exchange is
  // bounded by ctx.
  auto [hctx, cancel] = base::Context::WithCancel(ctx);
  // Shared with the timer's lambda; it records that the head deadline, not ctx, caused the cancel.
  auto headLate = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> stopTimer = base::After(kFetchHeadersTimeout, [headLate, cancel = cancel] {
    headLate->store(true);
    cancel();
  });
  base::Status st = client.DoStream(
      hctx, req,
      [&](const base::HttpResponse& head) -> base::Status {
        // The timer is stopped first. If it had already fired, the head is rejected even though it
        // arrived, because hctx is already cancelled.
        stopTimer();
        if (headLate->load()) return base::Error("timeout awaiting response headers");
        x.head = head;
        x.gotHead = true;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        // Checked before appending, so body never exceeds kFetchReplyMax (1,048,576 bytes): a
        // 1,048,577-byte reply fails on whichever chunk crosses the cap.
        if (x.body.size() + chunk.size() > kFetchReplyMax) {
          x.tooLarge = true;
          return base::Error::Code("too_large", "reply body over 1 MiB");
        }
        x.body.append(chunk);
        return base::Ok();
      });
  // Stopped again for the case where no head came; cancel then releases hctx whatever the outcome.
  stopTimer();
  cancel();
  if (!st.ok()) {
    x.err = st.error();
    if (headLate->load() && !x.gotHead)
      x.err = base::Error(methodWord(req.method) + " " + base::QuoteCut(req.url) + ": timeout awaiting response headers");
  }
  return x;
}

}  // namespace

// Walks the name once. A letter is upper-cased at the start or after a hyphen, lower-cased
// otherwise; non-letters pass unchanged, and only '-' re-arms the capital, so "x-API-key" becomes
// "X-Api-Key".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool addPluginHeader(base::Headers& h, std::string_view name, const base::Json& value) {
  if (!value.is_string() || !isToken(name)) return false;
  const std::string& v = value.string_value();
  // The limit is exclusive: with kFetchHeaderValueMax at 512, a 511-byte value passes and a
  // 512-byte value is dropped.
  if (v.size() >= kFetchHeaderValueMax || unsafeText(v)) return false;
  const std::string canonical = canonicalHeaderName(name);
  // reservedHeader sees the canonical form, so "content-length" is caught as Content-Length.
  if (reservedHeader(canonical)) return false;
  h.Set(canonical, v);
  return true;
}

// Walks the manifest's settings in declared order and returns the first host-typed one whose value
// is non-empty text; other types, unset keys and non-text values are skipped.
std::string lanHost(const plugins::Session& session) {
  std::map<std::string, base::Json> values = session.Settings();
  for (const plugins::Setting& st : session.Manifest().Settings) {
    if (st.Type != "host") continue;
    auto it = values.find(st.Key);
    if (it != values.end() && it->second.is_string() && !it->second.string_value().empty())
      return it->second.string_value();
  }
  return "";
}

base::Result<base::Json> pluginFetch(Server& s, const base::Context& ctx, plugins::Session& session,
                                     const base::Json& args) {
  // 1. The address.
  const std::string rawURL = textArg(args, "url");
  // An absolute URL is required: "/relative" has no authority, and a URL with user:pw@ is rejected
  // by has_userinfo.
  auto parsed = boost::urls::parse_uri(rawURL);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host_address().empty() || parsed->has_userinfo())
    return opErr("bad_request", "url must be an absolute URL without credentials");
  boost::urls::url u(*parsed);
  const Endpoint first = endpointOf(u);
  // The decoded, lower-cased host is matched against the manifest's domains exactly, so
  // "sub.api.example.test" does not match "api.example.test".
  const std::string host = base::ToLower(std::string(u.host_address()));

  // 2. The method.
  std::string method = base::ToUpper(textArg(args, "method"));
  // An absent method means GET; ToUpper lets "post" through as POST.
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "POST") return opErr("bad_request", "only GET and POST");

  // 3. The destination: a declared Internet domain first, then the home-network host.
  const auto& domains = session.Manifest().Network.Domains;
  // The domain list is checked first, so a host that is both declared and configured as the
  // home-network host is treated as Internet.
  const bool internet = std::find(domains.begin(), domains.end(), host) != domains.end();
  devapi::OutwardRule rule;
  rule.every = true;
  if (internet) {
    if (!session.Can("network.outbound")) return opErr("not_permitted", "Internet access needs network.outbound");
    if (first.scheme != "https") return opErr("bad_request", "Internet requests must use https");
    // CheckURL's refusal message is passed through to the plugin with the code refused.
    if (base::Result<std::string> checked = devapi::CheckURL(rawURL); !checked.ok())
      return opErr("refused", checked.error().message());
    rule.allowed = devapi::InternetAddressAllowed;
    rule.refusal = "Internet hosts must not resolve to private addresses";
  } else {
    const std::string lan = session.Manifest().Network.LAN ? lanHost(session) : "";
    const bool home = !lan.empty() && (host == base::ToLower(lan) || std::string(u.encoded_host_and_port()) == lan);
    if (!home)
      return opErr("not_permitted",
                   host + " is not a host this plugin may reach (declare it in network.domains, or configure its "
                          "home-network host)");
    if (!session.Can("network.lan")) return opErr("not_permitted", "home-network access needs network.lan");
    if (first.scheme != "http" && first.scheme != "https") return opErr("bad_request", "http or https only");
    // Loopback is passed as allowed only while the plugin manager's AllowLoopbackLAN flag is set,
    // and as false when there is no manager.
    const bool loopback = s.Plugins != nullptr && s.Plugins->AllowLoopbackLAN.load();
    rule.allowed = [loopback](const base::IPAddr& ip) { return devapi::LANAddressAllowed(ip, loopback); };
    rule.refusal = "the home-network host must resolve to a private address";
  }

  // 4. The hour's budget.
  if (!takeHourBucket(s, session.ID(), kFetchesAnHour))
    return opErr("rate_limited", "too many network requests this hour");

  // 5. The body, with the plugin's secret references filled in.
  std::map<std::string, std::string> secrets = pluginSecrets(s, session.ID());
  // The hour's budget is already spent at this point, so a body or secret refusal below still uses
  // up a unit.
  base::HttpRequest req;
  req.method = method;
  req.url = std::string(u.buffer());
  const base::Json* body = args.Find("body");
  if (body != nullptr && !body->is_null()) {
    // Secrets are filled in before serialising, so the 64 KB limit applies to the filled body. A
    // JSON string of 65,535 characters serialises to 65,537 bytes with its quotes, which is over
    // the limit.
    req.body = jsonText(fillSecrets(*body, secrets));
    if (req.body.size() > kFetchBodyMax) return opErr("bad_request", "request body over 64 KB");
    // Set before the plugin's own headers, which are applied afterwards.
    req.headers.Set("Content-Type", "application/json");
  }

  // 6. Headers: the plugin's own, then the owner's secret.
  if (const base::Json* extra = args.Find("headers"); extra != nullptr && extra->is_object())
    for (const base::JsonMember& m : extra->members()) addPluginHeader(req.headers, m.key, m.value);
  // The secret header is applied after the plugin's headers, so it is the last header set.
  if (const base::Json* sh = args.Find("secretHeader"); sh != nullptr && sh->is_object()) {
    const std::string name = textArg(*sh, "name"), secret = textArg(*sh, "secret");
    // The prefix is kept as written: "Bearer " needs its blank.
    const base::Json* prefixArg = sh->Find("prefix");
    const std::string prefix = prefixArg != nullptr ? prefixArg->string_value() : "";
    std::string value;
    // A stored secret with an empty value falls through to the rt: key. If neither gives a
    // non-empty value, or the name is empty, the call is refused.
    if (auto it = secrets.find(secret); it != secrets.end() && !it->second.empty()) value = it->second;
    else if (auto rt = secrets.find(kRuntimeSecret + secret); rt != secrets.end()) value = rt->second;
    if (value.empty() || name.empty()) return opErr("bad_request", "secret " + base::QuoteCut(secret) + " is not set");
    // A value that would break the header apart is never sent.
    if (isToken(name) && !unsafeText(prefix) && !unsafeText(value))
      req.headers.Set(canonicalHeaderName(name), prefix + value);
  }

  // 7. A client of its own: one connection, every address checked, no proxy.
  base::HttpClientOptions o;
  // Redirects are followed by the loop below rather than by the client, so each hop's endpoint can
  // be compared with the first.
  o.follow_redirects = false;
  o.max_idle = 0;
  o.connect_timeout = kFetchConnectTimeout;
  o.max_body = kFetchReplyMax;
  // Every connection this client makes goes through rule and the host's fetchLookup.
  devapi::GuardConnections(o, std::move(rule), s.pluginHost->fetchLookup);
  base::HttpClientPtr client = base::NewHttpClient(std::move(o));

  // 8. Counted, sent, and the reply handed back as data.
  if (s.Plugins != nullptr) s.Plugins->Metric(session.ID(), [](plugins::Metrics& m) { m.NetRequests++; });
  // One kFetchDeadline covers all hops together; release is called on every return path.
  auto [dctx, release] = base::Context::WithTimeout(ctx, kFetchDeadline);
  // redirects counts the hops already followed: at redirects == 3, a further redirect is refused
  // because 3 + 1 exceeds kFetchRedirectsMax.
  for (int redirects = 0;; ++redirects) {
    Exchange x = exchange(*client, dctx, req);
    if (x.tooLarge) {
      release();
      return failure("too_large");
    }
    if (x.err) {
      release();
      // With no head, the error counts as a connection failure and its message goes into detail;
      // after the head, only read_failed is reported.
      return x.gotHead ? failure("read_failed") : failure("unreachable", x.err->message());
    }
    const std::string location = x.head.headers.Get("Location");
    // A redirect status without a Location header is returned as an ordinary reply.
    if (!isRedirect(x.head.status) || location.empty()) {
      release();
      return replyResult(x.head.status, x.head.headers.Get("Content-Type"), std::move(x.body));
    }
    // Redirects stay on the very host, port and scheme first asked for, three at most.
    const std::string refused = methodWord(req.method) + " " + base::QuoteCut(req.url) +
                                ": redirects to other hosts are not followed";
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    // Any change of endpoint ends the fetch, including another port, another scheme, or another
    // spelling of the host such as localhost for 127.0.0.1. The detail names the URL that answered
    // with the redirect.
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next) || endpointOf(next) != first ||
        redirects + 1 > kFetchRedirectsMax) {
      release();
      return failure("unreachable", refused);
    }
    // The fragment is dropped before the next request is built.
    next.remove_fragment();
    req.url = std::string(next.buffer());
    // 301, 302 and 303 turn the next request into a GET without a body; 307 and 308 resend the
    // same method and body.
    if (x.head.status == 301 || x.head.status == 302 || x.head.status == 303) {
      req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
    }
  }
}

}  // namespace tarvel::api
