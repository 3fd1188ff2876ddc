// POST /api/v1/tools/dns, port, http, ping and speedtest and GET /api/v1/tools/ip, for
// the administrator: the owner's network tools (nettools/nettools.h). Input errors are
// 400 bad_request; a failed measurement is a 200 reply with "error".
//
// The web check and the port check reach whatever address they are given, so only a
// person (kind "user" or "client") may run the tools, and a loopback or link-local target
// (the hub's own services) needs "local": true in the body.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "api/guard.h"
#include "api/nettools.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "devapi/addr.h"
#include "nettools/nettools.h"

namespace tarvel::api {

namespace {

using Clock = std::chrono::steady_clock;

// Serves the administrator's network tools: DNS lookup, TCP port check, web fetch, ping, speed
// test and public address. Each handler first calls toolsCaller, then decodes and checks its body
// and times the work with steady_clock. It answers 200 with either the result or an "error" field.
// Unless the body sets local, the port and web checks refuse loopback, link-local and unspecified
// targets through localAddress: the port check tests the literal or every resolved address before
// dialing, and the web check puts that rule on its client's connections. hostSetting lets the
// configuration replace the speed-test server and the address-echo services, with the default used
// when a host is unset or empty.
std::string hostSetting(const Server& s, const std::string& name, const std::string& fallback) {
  auto it = s.cfg.Hosts.find(name);
  return it == s.cfg.Hosts.end() || it->second.empty() ? fallback : it->second;
}

struct DNSBody {
  // Server is optional, but when given it must be an IP literal.
  std::string Name, Type, Server;
};
void jsonFields(base::JsonRecord& r, DNSBody& b) {
  r.Name("api.DNSBody").Field("name", b.Name).Field("type", b.Type).Field("server", b.Server);
}

struct PortBody {
  std::string Host;
  // Wide enough that values above 65535 reach toolPort's range check.
  std::int64_t Port = 0;
  bool Local = false;
};
void jsonFields(base::JsonRecord& r, PortBody& b) {
  r.Name("api.PortBody").Field("host", b.Host).Field("port", b.Port).Field("local", b.Local);
}

struct HTTPBody {
  std::string URL;
  bool Local = false;
};
void jsonFields(base::JsonRecord& r, HTTPBody& b) {
  r.Name("api.HTTPBody").Field("url", b.URL).Field("local", b.Local);
}

struct PingBody {
  std::string Host;
  // A count outside 1–10, including the default 0, becomes 4.
  std::int64_t Count = 0;
};
void jsonFields(base::JsonRecord& r, PingBody& b) {
  r.Name("api.PingBody").Field("host", b.Host).Field("count", b.Count);
}

}  // namespace

// The admin scope from guardedRoute is not enough: only a principal of kind user or client passes,
// and a missing principal or any other kind gets 403.
bool toolsCaller(base::ResponseWriter& w, const base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p != nullptr && (p->Kind == "user" || p->Kind == "client")) return true;
  writeError(w, 403, "forbidden", "the network tools are for the home's people");
  return false;
}

namespace {

constexpr std::string_view kLocalRefused =
    "this address is on this machine or link-local; send \"local\": true to test it";

bool localAddress(const base::IPAddr& ip) {
  // Loopback, link-local unicast and multicast and the unspecified address all count as local.
  return ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsUnspecified();
}

void toolDNS(Server&, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  DNSBody b;
  if (!decode(w, req, b)) return;
  std::string name(base::TrimSpace(b.Name));
  // A trailing dot is dropped before the check, so "example.com." and "example.com" look up the
  // same name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!nettools::hostOK(name) || (!b.Server.empty() && !base::ParseIP(b.Server))) {
    writeError(w, 400, "bad_request", "a name to look up (and optionally a DNS server's IP address)");
    return;
  }
  std::string type = b.Type;
  // Uppercased, so "mx" is accepted as MX; the cast to unsigned char keeps std::toupper defined
  // for bytes above 127.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!nettools::knownType(type)) {
    writeError(w, 400, "bad_request", "type: A, AAAA, CNAME, MX, TXT or PTR");
    return;
  }
  const Clock::time_point start = Clock::now();
  // A lookup failure comes back in got.error rather than as 400, and answers and ms are still
  // sent.
  nettools::LookupResult got = nettools::lookup(req.ctx, name, type, b.Server);
  const double ms = nettools::millis(Clock::now() - start);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("answers", got.answers);
    jw.Field("ms", ms);
    jw.Field("server", b.Server);
    if (!got.error.empty()) jw.Field("error", got.error);
    jw.EndObject();
  });
}

void toolPort(Server&, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  PortBody b;
  if (!decode(w, req, b)) return;
  if (!nettools::hostOK(b.Host) || b.Port < 1 || b.Port > 65535) {
    writeError(w, 400, "bad_request", "a host and a port (1–65535)");
    return;
  }
  const Clock::time_point start = Clock::now();
  nettools::PortResult got;
  std::optional<base::IPAddr> literal = base::ParseIP(b.Host);
  bool refused = false;
  // With local true no address is checked.
  if (!b.Local) {
    if (literal) {
      refused = localAddress(*literal);
    } else if (auto addrs = base::SystemLookup(req.ctx, b.Host); addrs.ok()) {
      refused = std::any_of(addrs->begin(), addrs->end(), [](const base::IPAddr& ip) { return localAddress(ip); });
    }
  }
  // A refused target is reported as a closed port with the refusal text, still with 200.
  if (refused) got.error = std::string(kLocalRefused);
  else got = nettools::dialPort(b.Host, static_cast<int>(b.Port), std::chrono::seconds(5));
  // ms includes the name lookup done for the check.
  const double ms = nettools::millis(Clock::now() - start);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("open", got.open);
    jw.Field("ms", ms);
    if (got.open) jw.Field("address", got.address);
    else jw.Field("error", got.error);
    jw.EndObject();
  });
}

// A new client on each call: 10-second time-out, 4 MiB body cap and no redirects, so a 3xx is
// reported with its Location instead of being followed.
base::HttpClientPtr webClient(bool verify, bool local) {
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.follow_redirects = false;
  o.verify_tls = verify;
  o.max_body = 4 << 20;
  o.user_agent = "Tarvel network tools";
  // Without local, GuardConnections makes the client refuse connections to local addresses, with
  // kLocalRefused as the message.
  if (!local)
    devapi::GuardConnections(o, devapi::OutwardRule{[](const base::IPAddr& ip) { return !localAddress(ip); },
                                                    std::string(kLocalRefused), true});
  return base::NewHttpClient(o);
}

void toolHTTP(Server&, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  HTTPBody b;
  if (!decode(w, req, b)) return;
  if (!(b.URL.starts_with("http://") || b.URL.starts_with("https://")) || b.URL.size() > 2048) {
    writeError(w, 400, "bad_request", "an http:// or https:// address");
    return;
  }
  base::HttpRequest hr;
  hr.url = b.URL;
  hr.headers.Set("User-Agent", "Tarvel network tools");
  // Holds the certificate error of the first try when the fetch is repeated without verification.
  std::string untrusted;
  std::size_t bytes = 0;
  base::HttpResponse head;
  auto fetch = [&](bool verify) {
    // Reset so a second try counts its body from zero.
    bytes = 0;
    return webClient(verify, b.Local)
        ->DoStream(
            req.ctx, hr,
            [&](const base::HttpResponse& h) {
              // Keeps the response head for the status, headers and certificate details reported
              // below.
              head = h;
              return base::Ok();
            },
            [&](std::string_view chunk) -> base::Status {
              // room is what is still allowed under 4 MiB, so bytes never exceeds it. For example,
              // with bytes at 4 MiB − 100 and a 300-byte chunk, 100 is added, the cap is reached
              // and the stream stops with body_cut.
              const std::size_t room = (4u << 20) - bytes;
              bytes += std::min(room, chunk.size());
              if (bytes >= (4u << 20)) return base::Error::Code("body_cut", "the rest is not read");
              return base::Ok();
            });
  };
  Clock::time_point start = Clock::now();
  base::Status st = fetch(true);
  // On an "untrusted" certificate error the fetch is repeated without verification. The clock
  // restarts, so ms times only the second try, and the first error is kept, passed through
  // withoutQuery, as untrusted.
  if (!st.ok() && st.error().Is("untrusted")) {
    untrusted = nettools::withoutQuery(st.error().message(), b.URL);
    start = Clock::now();
    st = fetch(false);
  }
  // body_cut is the tool's own stop, so it counts as success, with bytes at 4 MiB.
  if (!st.ok() && st.error().Is("body_cut")) st = base::Ok();
  const double ms = nettools::millis(Clock::now() - start);
  if (!st.ok()) {
    const std::string error = nettools::withoutQuery(st.error().message(), b.URL);
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("ms", ms);
      jw.Field("error", error);
      if (!untrusted.empty()) jw.Field("untrusted", untrusted);
      jw.EndObject();
    });
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ms", ms);
    jw.Field("status", head.status);
    jw.Field("bytes", static_cast<std::int64_t>(bytes));
    jw.Field("server", head.headers.Get("Server"));
    jw.Field("location", head.headers.Get("Location"));
    if (!untrusted.empty()) jw.Field("untrusted", untrusted);
    // Certificate details are sent only for a TLS answer that carried a certificate.
    if (head.tls && head.tls->has_certificate) {
      const auto left = head.tls->not_after - std::chrono::system_clock::now();
      jw.Key("certificate");
      jw.BeginObject();
      jw.Field("subject", head.tls->subject_cn);
      jw.Field("issuer", head.tls->issuer_cn);
      jw.Field("expires", base::Time::FromSys(head.tls->not_after));
      // Whole days rounded toward zero: 60 hours left gives 2, and 30 hours past expiry gives −1.
      jw.Field("daysLeft", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::hours>(left).count() / 24));
      jw.Field("tls", head.tls->version);
      jw.EndObject();
    }
    jw.EndObject();
  });
}

void toolPing(Server&, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  PingBody b;
  if (!decode(w, req, b)) return;
  if (!nettools::hostOK(b.Host)) {
    writeError(w, 400, "bad_request", "a host name or address");
    return;
  }
  // Counts outside 1–10 fall back to 4.
  const int count = b.Count < 1 || b.Count > 10 ? 4 : static_cast<int>(b.Count);
  // IPv4 only, and only the first resolved address is probed.
  auto addrs = nettools::resolve4(b.Host);
  if (!addrs.ok() || addrs->empty()) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("error", "cannot resolve " + b.Host + " to an IPv4 address");
      jw.EndObject();
    });
    return;
  }
  const std::string address = addrs->front();
  std::vector<double> times;
  int lost = 0;
  for (int i = 0; i < count; i++) {
    // A 300 ms gap between probes and up to 1 s wait for each, so 10 probes can hold the request
    // for about 12.7 seconds.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto rtt = nettools::ping4(address, std::chrono::seconds(1));
    // not_allowed ends the run at once with its message; every other failure counts as a lost
    // probe.
    if (!rtt.ok() && rtt.error().Is("not_allowed")) {
      writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
        jw.BeginObject();
        jw.Field("error", rtt.error().message());
        jw.Field("address", address);
        jw.EndObject();
      });
      return;
    }
    if (rtt.ok()) {
      times.push_back(nettools::millis(*rtt));
    } else {
      // −1 marks a lost probe and keeps times in probe order.
      times.push_back(-1);
      lost++;
    }
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("address", address);
    jw.Field("times", times);
    jw.Field("sent", count);
    jw.Field("lost", lost);
    // Statistics cover only answered probes. For example, with times 10, −1 and 14 and count 3,
    // lost is 1, min 10, max 14 and avg 24 / 2 = 12.
    if (lost < count) {
      double lo = 0, hi = 0, sum = 0;
      bool first = true;
      for (double t : times) {
        if (t < 0) continue;
        lo = first ? t : std::min(lo, t);
        hi = first ? t : std::max(hi, t);
        sum += t;
        first = false;
      }
      jw.Field("min", lo);
      jw.Field("avg", sum / (count - lost));
      jw.Field("max", hi);
    }
    jw.EndObject();
  });
}

void toolSpeed(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  const std::string base = speedTestBase(s);
  base::HttpClientOptions o;
  // The client allows 30 seconds and 64 MiB; each phase below gets a shorter context of its own.
  o.timeout = std::chrono::seconds(30);
  o.max_body = 64 << 20;
  base::HttpClientPtr client = base::NewHttpClient(o);
  auto fail = [&](const std::string& error) {
    writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
      jw.BeginObject();
      jw.Field("server", base);
      jw.Field("error", error);
      jw.EndObject();
    });
  };
  std::optional<double> latency;
  // Five zero-byte downloads, keeping the fastest round trip as latency. Any failure ends the
  // whole test with an error, so latency is set whenever the loop completes.
  for (int i = 0; i < 5; i++) {
    base::HttpRequest hr;
    hr.url = base + "/__down?bytes=0";
    const Clock::time_point start = Clock::now();
    auto got = client->Do(req.ctx, hr);
    if (!got.ok()) return fail(nettools::withoutQuery(got.error().message(), hr.url));
    const double ms = nettools::millis(Clock::now() - start);
    latency = latency ? std::min(*latency, ms) : ms;
  }
  std::optional<double> down, up;
  {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(10));
    base::HttpRequest hr;
    // Asks for 50,000,000 bytes, but the 10-second context stops it early and the stream's error
    // is ignored. The bytes counted so far give bytes × 8 / seconds / 1e6, so 25,000,000 bytes in
    // 10 s is 20 Mbps.
    hr.url = base + "/__down?bytes=50000000";
    std::int64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    (void)client->DoStream(
        ctx, hr, [](const base::HttpResponse&) { return base::Ok(); },
        [&](std::string_view chunk) {
          bytes += static_cast<std::int64_t>(chunk.size());
          return base::Ok();
        });
    cancel();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes > 0 && secs > 0) down = static_cast<double>(bytes) * 8 / secs / 1e6;
  }
  {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(15));
    base::HttpRequest hr;
    hr.method = "POST";
    hr.url = base + "/__up";
    // 10,000,000 bytes; 80,000,000 below is that size in bits, so an upload taking 4 s gives 20
    // Mbps. The result counts only if the request succeeds within 15 s.
    hr.body.assign(10000000, '0');
    const Clock::time_point start = Clock::now();
    auto got = client->Do(ctx, hr);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    cancel();
    if (got.ok() && secs > 0) up = 80000000.0 / secs / 1e6;
  }
  s.log.Info("speed test", {{"by", callerName(req)}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("server", base);
    // Always set here, because every failure in the latency loop has already returned.
    jw.Field("latencyMs", *latency);
    if (down) jw.Field("downloadMbps", *down);
    if (up) jw.Field("uploadMbps", *up);
    jw.EndObject();
  });
}

void toolIP(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (!toolsCaller(w, req)) return;
  // Each family is looked up on its own, and a failed one is left out of the reply.
  auto v4 = publicIP(s, req.ctx, "tcp4");
  auto v6 = publicIP(s, req.ctx, "tcp6");
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    if (v4.ok()) jw.Field("ipv4", *v4);
    if (v6.ok()) jw.Field("ipv6", *v6);
    jw.EndObject();
  });
}

}  // namespace

// Uses the "speedtest" host setting, or the public speed-test server when it is unset or empty.
std::string speedTestBase(const Server& s) { return hostSetting(s, "speedtest", "https://speed.cloudflare.com"); }

std::vector<std::string> echoServices(const Server& s, const std::string& network) {
  // "tcp6" selects the IPv6 services; any other network gets the IPv4 ones.
  const bool six = network == "tcp6";
  const std::string fallback = six ? "https://api6.ipify.org/ https://ifconfig.co/ip https://ipv6.icanhazip.com/"
                                   : "https://api4.ipify.org/ https://ifconfig.co/ip https://ipv4.icanhazip.com/";
  // The ipecho4 or ipecho6 setting, when set, replaces the whole default list; entries are
  // separated by whitespace.
  std::istringstream in(hostSetting(s, six ? "ipecho6" : "ipecho4", fallback));
  std::vector<std::string> out;
  for (std::string one; in >> one;) out.push_back(one);
  return out;
}

base::Result<std::string> publicIP(const Server& s, const base::Context& ctx, const std::string& network) {
  return nettools::publicIP(ctx, network, echoServices(s, network));
}

void routeNetTools(Router& r, Server& s) {
  // All six tools need the admin scope and, inside each handler, a person as caller.
  r.Handle("POST /api/v1/tools/dns", guardedRoute(s, auth::kScopeAdmin, toolDNS));
  r.Handle("POST /api/v1/tools/port", guardedRoute(s, auth::kScopeAdmin, toolPort));
  r.Handle("POST /api/v1/tools/http", guardedRoute(s, auth::kScopeAdmin, toolHTTP));
  r.Handle("POST /api/v1/tools/ping", guardedRoute(s, auth::kScopeAdmin, toolPing));
  r.Handle("POST /api/v1/tools/speedtest", guardedRoute(s, auth::kScopeAdmin, toolSpeed));
  r.Handle("GET /api/v1/tools/ip", guardedRoute(s, auth::kScopeAdmin, toolIP));
}

}  // namespace tarvel::api
