// DNS lookups: getaddrinfo for addresses through the system resolver, c-ares for the
// other record types and for a chosen server.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <sys/select.h>

#include <mutex>

#include "base/netaddr.h"
#include "nettools/nettools.h"

namespace tarvel::nettools {

namespace {

using Clock = std::chrono::steady_clock;

// The state one c-ares callback fills: done ends the wait loop in lookup, status holds the c-ares
// code, and answers holds the text results, or the "cname" marker before a CNAME query completes.
struct Reply {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> answers;
};

// Adds a trailing dot unless one is present, so "mx.example" becomes "mx.example."; null or empty
// input gives ".".
std::string dotted(const char* name) {
  std::string s = name ? name : "";
  if (s.empty() || s.back() != '.') s += ".";
  return s;
}

// Shared by the MX and TXT queries; status is overwritten with the parse result, so a reply that
// fails to parse fails the lookup even though the query succeeded.
void onQuery(void* arg, int status, int, unsigned char* buf, int len, int type) {
  auto* r = static_cast<Reply*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  if (type == ns_t_mx) {
    ares_mx_reply* mx = nullptr;
    r->status = ares_parse_mx_reply(buf, len, &mx);
    for (ares_mx_reply* m = mx; m != nullptr; m = m->next)
      r->answers.push_back(std::to_string(m->priority) + " " + dotted(m->host));
    if (mx) ares_free_data(mx);
  } else if (type == ns_t_txt) {
    ares_txt_ext* txt = nullptr;
    r->status = ares_parse_txt_reply_ext(buf, len, &txt);
    for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
      std::string part(reinterpret_cast<const char*>(t->txt), t->length);
      // c-ares splits a TXT record into strings and flags the first one with record_start; the
      // following strings are appended, so a record made of "ab" and "cd" yields the single answer
      // "abcd".
      if (t->record_start || r->answers.empty()) r->answers.push_back(part);
      else r->answers.back() += part;
    }
    if (txt) ares_free_data(txt);
  }
}

// These adapters fix the record type while matching the callback signature that ares_query
// expects.
void onMX(void* arg, int status, int timeouts, unsigned char* buf, int len) {
  onQuery(arg, status, timeouts, buf, len, ns_t_mx);
}
void onTXT(void* arg, int status, int timeouts, unsigned char* buf, int len) {
  onQuery(arg, status, timeouts, buf, len, ns_t_txt);
}

void onHost(void* arg, int status, int, hostent* h) {
  auto* r = static_cast<Reply*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS || h == nullptr) return;
  // The PTR answer lists the resolved name first, then any aliases, each with a trailing dot.
  r->answers.push_back(dotted(h->h_name));
  for (char** a = h->h_aliases; a && *a; ++a) r->answers.push_back(dotted(*a));
}

void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* r = static_cast<Reply*>(arg);
  r->done = true;
  r->status = status;
  // res is freed on every path, including failure.
  if (status != ARES_SUCCESS || res == nullptr) {
    if (res) ares_freeaddrinfo(res);
    return;
  }
  // The marker set by lookup decides whether this reply yields one canonical name or a list of
  // addresses.
  if (r->answers.size() == 1 && r->answers[0] == "cname") {
    // The canonical name: the last alias of the chain, or the name itself.
    std::string canon = res->name ? res->name : "";
    for (ares_addrinfo_cname* c = res->cnames; c != nullptr; c = c->next)
      if (c->name) canon = c->name;
    r->answers = {dotted(canon.c_str())};
  } else {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      // Any family other than AF_INET is formatted as IPv6.
      if (n->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
      else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
      r->answers.push_back(buf);
    }
  }
  ares_freeaddrinfo(res);
}

// Makes ares_library_init run once per process, even when lookups start on several threads.
std::once_flag aresInit;

std::string failure(const std::string& name, const std::string& server, int status) {
  std::string text = "lookup " + name;
  if (!server.empty()) text += " on " + joinHostPort(server, 53);
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return text + ": no such host";
  if (status == ARES_ETIMEOUT) return text + ": i/o timeout";
  return text + ": " + ares_strerror(status);
}

// Addresses through getaddrinfo, as the system resolver gives them.
LookupResult systemAddrs(const std::string& name, int family) {
  LookupResult out;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Uses the same "no such host" wording as the c-ares path, so callers see one message for a
    // missing name.
    out.error = "lookup " + name + ": " + (rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    out.answers.push_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Only address lookups without a chosen server use the system resolver; every other query builds a
// fresh c-ares channel, runs it to completion or deadline, and destroys it. A failed CNAME lookup
// still returns one empty answer next to the error.
LookupResult lookup(const base::Context& ctx, const std::string& name, const std::string& type,
                    const std::string& server) {
  if (server.empty() && (type.empty() || type == "A" || type == "AAAA"))
    return systemAddrs(name, type == "A" ? AF_INET : type == "AAAA" ? AF_INET6 : AF_UNSPEC);
  std::call_once(aresInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  LookupResult out;
  ares_channel ch = nullptr;
  ares_options opts{};
  // Two tries of two seconds each per query; the loop below adds an overall limit of five seconds.
  opts.timeout = 2000;
  opts.tries = 2;
  if (int rc = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    out.error = failure(name, server, rc);
    if (type == "CNAME") out.answers = {""};
    return out;
  }
  if (!server.empty()) {
    const std::string csv = joinHostPort(server, 53);
    // The server is given as host:port, with brackets around IPv6 literals, so queries go to port
    // 53 on it.
    if (int rc = ares_set_servers_ports_csv(ch, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(ch);
      out.error = failure(name, server, rc);
      if (type == "CNAME") out.answers = {""};
      return out;
    }
  }
  Reply reply;
  if (type == "MX") {
    ares_query(ch, name.c_str(), ns_c_in, ns_t_mx, onMX, &reply);
  } else if (type == "TXT") {
    ares_query(ch, name.c_str(), ns_c_in, ns_t_txt, onTXT, &reply);
  } else if (type == "PTR") {
    // PTR takes an IP literal; its raw bytes are passed with length 4 or 16 depending on the
    // family.
    std::optional<base::IPAddr> ip = base::ParseIP(name);
    if (!ip) {
      ares_destroy(ch);
      out.error = "unrecognized address: " + name;
      return out;
    }
    if (ip->v4) ares_gethostbyaddr(ch, ip->bytes.data(), 4, AF_INET, onHost, &reply);
    else ares_gethostbyaddr(ch, ip->bytes.data(), 16, AF_INET6, onHost, &reply);
  } else {
    ares_addrinfo_hints hints{};
    hints.ai_family = type == "A" ? AF_INET : type == "AAAA" ? AF_INET6 : AF_UNSPEC;
    if (type == "CNAME") {
      hints.ai_flags = ARES_AI_CANONNAME;
      // Preloading this marker tells onAddrInfo to return the canonical name instead of addresses.
      reply.answers = {"cname"};
    }
    ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrInfo, &reply);
  }
  // Each pass selects on the channel's sockets for at most 100 ms and then lets c-ares process
  // them, until a callback sets done, the context ends, or five seconds pass.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (!reply.done) {
    if (ctx.Done() || Clock::now() >= deadline) {
      ares_cancel(ch);
      // These fields are set after ares_cancel, so whatever a cancelled callback wrote is replaced
      // by a timeout.
      reply.done = true;
      reply.status = ARES_ETIMEOUT;
      reply.answers.clear();
      break;
    }
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int n = ares_fds(ch, &r, &w);
    timeval tv{0, 100000};
    if (n > 0) select(n, &r, &w, nullptr, &tv);
    ares_process(ch, &r, &w);
  }
  ares_destroy(ch);
  if (reply.status != ARES_SUCCESS) {
    out.error = failure(name, server, reply.status);
    out.answers.clear();
    if (type == "CNAME") out.answers = {""};
    return out;
  }
  // A marker still in place is turned into one empty answer, so the marker text never reaches
  // callers.
  if (type == "CNAME" && reply.answers.size() == 1 && reply.answers[0] == "cname") reply.answers = {""};
  out.answers = std::move(reply.answers);
  return out;
}

}  // namespace tarvel::nettools
