/*
 * Runs ProbeCertificate against local TLS servers from tls_test_support, with SSL_CERT_FILE
 * pointed at the test PKI's root during each test so that the store of default roots trusts it.
 * One table-driven test covers verification by name and by address and three different
 * verification problems, and checks the expiry each time. The other test covers the time-out and
 * the refused connection as errors.
 */
#include "base/tls_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "base/tls_test_support.h"

namespace tarvel::base {
namespace {

using testing::TestPKI;
using testing::TlsServer;

const IPAddr kLoopback = *ParseIP("127.0.0.1");
constexpr std::chrono::milliseconds kLimit{5000};

class TlsProbe : public ::testing::Test {
 protected:
  // Set before each probe so that judge's default paths pick up this root.
  void SetUp() override { setenv("SSL_CERT_FILE", pki.root().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  TestPKI pki;
};

TEST_F(TlsProbe, JudgesTheChainForTheHostName) {
  // The leaf carries both a DNS and an IP entry, so the by-name and by-address cases both verify.
  std::string leaf = pki.leaf("hub", "DNS:localhost,IP:127.0.0.1", 2);
  std::string self = pki.leaf("self", "DNS:localhost", 2, /*selfSigned=*/true);
  TlsServer chained(leaf, pki.intermediate());
  TlsServer bare(leaf);  // the intermediate not sent: no path to the root
  TlsServer alone(self);
  Time now = Time::Now();

  struct Case {
    const char* what;
    int port;
    std::string host;
    bool trusted;
    std::string problem;
  } cases[] = {
      {"by name, chain sent", chained.port(), "localhost", true, ""},
      {"by address", chained.port(), "127.0.0.1", true, ""},
      {"another name", chained.port(), "hub.example", false, "hostname mismatch"},
      {"no intermediate", bare.port(), "localhost", false, "unable to get local issuer certificate"},
      {"self-signed", alone.port(), "localhost", false, "self-signed certificate"},
  };
  for (const Case& c : cases) {
    Result<PeerCertificate> got = ProbeCertificate(Context::Background(), kLoopback, c.port, c.host, kLimit);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->trusted, c.trusted) << c.what;
    EXPECT_EQ(got->problem, c.problem) << c.what;
    // Two days from when it was made, to within a few minutes.
    Duration left = got->notAfter.Sub(now);
    EXPECT_GT(left, std::chrono::hours(47)) << c.what;
    EXPECT_LE(left, std::chrono::hours(48) + std::chrono::minutes(5)) << c.what;
  }
}

TEST_F(TlsProbe, FailuresAreErrors) {
  // A port that takes connections but never answers the handshake.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sa is zeroed, so binding to port 0 lets the kernel choose a free port, which getsockname then
  // reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With no accept, the kernel still completes the TCP connection into the backlog, so connect
  // succeeds but no handshake reply arrives and the 300 ms limit runs out.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int silent = ntohs(sa.sin_port);
  Result<PeerCertificate> r =
      ProbeCertificate(Context::Background(), kLoopback, silent, "localhost", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial 127.0.0.1:" + std::to_string(silent) + ": i/o timeout");
  // Closing the listener frees the port, so the next connect is refused.
  close(fd);

  // Nothing listens there any more.
  r = ProbeCertificate(Context::Background(), kLoopback, silent, "localhost", kLimit);
  ASSERT_FALSE(r.ok());
  // The text is strerror's for ECONNREFUSED, whether connect fails at once or reports it through
  // SO_ERROR.
  EXPECT_EQ(r.error().message(), "dial 127.0.0.1:" + std::to_string(silent) + ": Connection refused");
}

}  // namespace
}  // namespace tarvel::base
