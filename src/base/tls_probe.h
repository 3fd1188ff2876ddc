// Reading a TLS server's certificate, for checks that report on it rather than talk to
// the server: ProbeCertificate connects to one address, completes a handshake without
// judging the chain, and then judges the first certificate on its own terms: its
// expiry, and whether it verifies for the host name (or IP address) against the
// system's trusted roots with the other presented certificates as intermediates. The
// roots are OpenSSL's defaults, so SSL_CERT_FILE and SSL_CERT_DIR are honoured.
//
// Thread-safe: every call has its own connection and verification store.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::base {

struct PeerCertificate {
  Time notAfter;        // the first certificate's expiry
  bool trusted = false;  // it verifies for the host name against the trusted roots
  // Why it does not verify, in OpenSSL's words ("certificate has expired", "hostname
  // mismatch", "self-signed certificate"); "" when trusted.
  std::string problem;
};

// Dials addr:port, sends host as the server name (when it is a name, not an address)
// and reads the presented chain. The whole of it (connection and handshake) must end
// within limit and before ctx ends. Errors: the connection's or the handshake's
// failure, the time-out ("dial ADDR:PORT: i/o timeout"), and "the server presented no
// certificate".
Result<PeerCertificate> ProbeCertificate(const Context& ctx, const IPAddr& addr, int port, std::string_view host,
                                         std::chrono::milliseconds limit);

}  // namespace tarvel::base
