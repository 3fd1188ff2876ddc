// Test support: a small certificate authority made with the openssl tool, and
// `openssl s_server` on a loopback port presenting one of its certificates. Tests point
// OpenSSL's trusted roots at the authority with SSL_CERT_FILE=root().
//
// Header only, for test programs; every step reports a failure as a gtest failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace tarvel::base::testing {

// Runs the openssl tool with args; a failure fails the test.
inline void openssl(const std::vector<std::string>& args, const std::string& dir) {
  SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.err_to_out = true;
  Result<RunResult> r = Run(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->status.success()) << "openssl " << args[0] << ": " << r->out;
}

// A root, an intermediate signed by it, and leaves signed by the intermediate.
class TestPKI {
 public:
  TestPKI() : dir_(TempDir::Make("tls-pki-").value()) {
    key("root");
    openssl({"req", "-x509", "-new", "-key", "root.key", "-out", "root.pem", "-days", "30", "-subj", "/CN=Test Root",
             "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            dir_.path());
    key("inter");
    openssl({"req", "-new", "-key", "inter.key", "-out", "inter.csr", "-subj", "/CN=Test Intermediate"}, dir_.path());
    ext("inter.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
    openssl({"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial", "-out",
             "inter.pem", "-days", "30", "-extfile", "inter.ext"},
            dir_.path());
  }

  // The file of trusted roots for SSL_CERT_FILE.
  std::string root() const { return dir_.Join("root.pem"); }
  // The intermediate, for the server to send along.
  std::string intermediate() const { return dir_.Join("inter.pem"); }

  // A server certificate for name (DNS:localhost, IP:127.0.0.1 as the name says) valid
  // for days; signed by the intermediate, or by itself when selfSigned. Returns the
  // base path: base + ".pem" and base + ".key".
  std::string leaf(const std::string& base, const std::string& san, int days, bool selfSigned = false) {
    key(base);
    std::string extFile = base + ".ext";
    ext(extFile, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:false\n");
    if (selfSigned) {
      openssl({"req", "-x509", "-new", "-key", base + ".key", "-out", base + ".pem", "-days", std::to_string(days),
               "-subj", "/CN=" + base, "-addext", "subjectAltName=" + san},
              dir_.path());
    } else {
      openssl({"req", "-new", "-key", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + base}, dir_.path());
      openssl({"x509", "-req", "-in", base + ".csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-CAcreateserial",
               "-out", base + ".pem", "-days", std::to_string(days), "-extfile", extFile},
              dir_.path());
    }
    return dir_.Join(base);
  }

 private:
  void key(const std::string& base) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", base + ".key"},
            dir_.path());
  }
  void ext(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(dir_.Join(name), text).ok());
  }
  TempDir dir_;
};

// `openssl s_server` on 127.0.0.1 with the certificate base + ".pem" (and, when chain
// is set, that certificate sent along); stopped when destroyed.
class TlsServer {
 public:
  TlsServer(const std::string& base, const std::string& chain = "") {
    SpawnOptions o;
    o.argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", base + ".pem", "-key", base + ".key"};
    if (!chain.empty()) {
      o.argv.push_back("-cert_chain");
      o.argv.push_back(chain);
    }
    o.out = Stdio::Pipe();
    o.err_to_out = true;
    o.in = Stdio::Pipe();  // s_server reads commands from its input; keep it open
    Result<ProcessPtr> p = Process::Spawn(o);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(p).value();
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string seen;
    char buf[256];
    while (port_ == 0) {
      Result<std::size_t> n = ReadSome(proc_->stdout_pipe().get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        ADD_FAILURE() << "s_server did not start: " << seen;
        return;
      }
      seen.append(buf, *n);
      std::size_t at = seen.find("ACCEPT 127.0.0.1:");
      std::size_t end = at == std::string::npos ? at : seen.find('\n', at);
      if (end != std::string::npos) port_ = std::stoi(seen.substr(at + 17, end - at - 17));
    }
  }
  ~TlsServer() {
    if (proc_) proc_->Kill();
  }
  int port() const { return port_; }

 private:
  ProcessPtr proc_;
  int port_ = 0;
};

}  // namespace tarvel::base::testing
