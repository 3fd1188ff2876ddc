/*
 * Connects to one IP address and port with a non-blocking socket, runs a TLS client handshake with
 * verification turned off, and then judges the peer's certificate separately. Every wait goes
 * through waitFor, which polls in slices of at most 100 ms so that both the single deadline
 * computed at the start and the end of the context are noticed. After the handshake, asTime reads
 * the leaf's expiry and judge verifies the leaf against a fresh store of default roots, with the
 * rest of the presented chain as intermediates, setting trusted or problem. OpenSSL objects are
 * held in unique_ptr wrappers, so early returns free them.
 */
#include "base/tls_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/files.h"

namespace tarvel::base {
namespace {

// Adapts an OpenSSL free function to unique_ptr as a template argument, so the function does not
// have to be stored as a pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Used for judge's stack of intermediates, whose entries are borrowed from the connection's chain,
// so only the container is released.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates stay the chain's
};

std::string sslReason() {
  // ERR_get_error takes the earliest queued error, and clearing the rest keeps later calls from
  // reporting stale ones.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  // A failing call that left nothing in the queue is reported as "connection closed".
  if (e == 0) return "connection closed";
  char buf[256];
  // ERR_error_string_n cuts the text to fit the 256-byte buffer and always ends it with a NUL.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is ready for events; false on the deadline or the context's end.
bool waitFor(const Context& ctx, int fd, short events, Deadline deadline) {
  for (;;) {
    if (ctx.Done()) return false;
    // The cast to milliseconds rounds toward zero, so less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The 100 ms cap lets a cancelled context be seen promptly even when the deadline is far off;
    // a timeout (rc 0) or EINTR loops with the time left computed again.
    int rc = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

Time asTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A null or unconvertible time gives the zero Time, which IsZero detects.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  // timegm reads the tm as UTC, and certificate times are in UTC.
  return Time::Unix(static_cast<std::int64_t>(timegm(&tm)));
}

// The judgement of the leaf against the system's roots, chain[1:] as intermediates.
void judge(STACK_OF(X509) * chain, X509* leaf, std::string_view host, bool hostIsIP, PeerCertificate& out) {
  // Each call builds its own store, so concurrent probes share no verification state.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr vctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
  // X509_STORE_set_default_paths loads OpenSSL's default roots, which SSL_CERT_FILE and
  // SSL_CERT_DIR override; on any failure here trusted stays false.
  if (!store || !vctx || !rest || X509_STORE_set_default_paths(store.get()) != 1) {
    out.problem = "the trusted roots could not be loaded";
    ERR_clear_error();
    return;
  }
  // Index 0 is skipped as the leaf; a null chain leaves no intermediates.
  for (int i = 1; chain != nullptr && i < sk_X509_num(chain); i++) sk_X509_push(rest.get(), sk_X509_value(chain, i));
  if (X509_STORE_CTX_init(vctx.get(), store.get(), leaf, rest.get()) != 1) {
    out.problem = "the certificate could not be checked";
    ERR_clear_error();
    return;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  // The server purpose requires the leaf to be usable for TLS server authentication.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::string name(host);
  if (hostIsIP)
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (X509_verify_cert(vctx.get()) == 1) {
    out.trusted = true;
  } else {
    // The text is for the error the verifier recorded, e.g. "unable to get local issuer
    // certificate" when no path reaches a root.
    out.problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
  }
  ERR_clear_error();
}

}  // namespace

Result<PeerCertificate> ProbeCertificate(const Context& ctx, const IPAddr& addr, int port, std::string_view host,
                                         std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  // An IPv6 address is put in brackets, e.g. "[::1]:443", which keeps the port separable in
  // messages.
  const std::string where = (addr.v4 ? addr.String() : "[" + addr.String() + "]") + ":" + std::to_string(port);
  auto timeout = [&] { return Error::Code("timeout", "dial " + where + ": i/o timeout"); };

  sockaddr_storage sa{};
  socklen_t salen = 0;
  if (addr.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, addr.bytes.data(), 4);
    salen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, addr.bytes.data(), 16);
    salen = sizeof(sockaddr_in6);
  }
  UniqueFd fd(socket(sa.ss_family, SOCK_STREAM, 0));
  if (!fd.valid()) return Error("dial " + where + ": " + std::strerror(errno));
  // Close-on-exec keeps child processes from inheriting the socket.
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  // Non-blocking mode lets connect and the handshake be bounded by waitFor instead of blocking
  // past the deadline.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    // EINPROGRESS means the connection continues in the background; writability marks its end, and
    // SO_ERROR then holds its outcome, such as ECONNREFUSED.
    if (errno != EINPROGRESS) return Error("dial " + where + ": " + std::strerror(errno));
    // When the context has ended, its error is returned in preference to the timeout.
    if (!waitFor(ctx, fd.get(), POLLOUT, deadline)) return ctx.Done() ? ctx.Err().error() : timeout();
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Error("dial " + where + ": " + std::strerror(soerr));
  }

  SslCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Error("tls: " + sslReason());
  // With verification off, the handshake completes even for untrusted certificates, so their
  // expiry and problem can still be reported.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);  // judged afterwards, on our terms
  SslPtr ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return Error("tls: " + sslReason());
  const bool hostIsIP = ParseIP(host).has_value();
  std::string name(host);
  // The server name is sent only for host names, and an empty host sends none; TLS does not allow
  // IP literals as server names.
  if (!hostIsIP && !name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());

  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket SSL_connect asks to wait for reading or writing; any other outcome
    // ends the handshake as a failure.
    short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return Error("tls handshake with " + where + ": " + sslReason());
    if (!waitFor(ctx, fd.get(), events, deadline)) return ctx.Done() ? ctx.Err().error() : timeout();
  }

  // get1 takes a reference that X509Ptr releases; the chain that judge receives is not owned here
  // and lives as long as ssl.
  X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
  if (!leaf) return Error("the server presented no certificate");
  PeerCertificate out;
  // The expiry is read before judging, so it is reported even when the certificate is not trusted.
  out.notAfter = asTime(X509_get0_notAfter(leaf.get()));
  judge(SSL_get_peer_cert_chain(ssl.get()), leaf.get(), host, hostIsIP, out);
  SSL_shutdown(ssl.get());  // a courtesy; the socket closes either way
  // Clears any errors the shutdown leaves on the non-blocking socket, which may not finish the
  // close exchange.
  ERR_clear_error();
  return out;
}

}  // namespace tarvel::base
