// tunnel_bench [MiB]: sends MiB (256 by default) over one stream of a node-protocol
// session on an encrypted tunnel over loopback TCP, and compares the rate with
// `openssl speed -evp aes-256-gcm` on 16 KiB blocks (one core) in the same run. The
// processor time of the transfer (all threads of both ends) is printed beside it, as
// openssl's rate counts processor time too, and so is the rate of the same bytes over
// plain loopback TCP (64 KiB writes, no tunnel, no session): what this machine's
// loopback can carry at all, which bounds the tunnel whatever its cipher costs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tnp/session.h"
#include "tunnel/conn.h"

using namespace tarvel;

namespace {

double OpensslRate() {
  FILE* p = popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (l.rfind("AES-256-GCM", 0) == 0 || l.rfind("aes-256-gcm", 0) == 0) {
      // "AES-256-GCM  <16 KiB rate>k": the last column, in 1000s of bytes per second.
      auto k = l.find_last_of("0123456789.");
      auto start = l.find_last_of(' ', k);
      rate = std::atof(l.substr(start + 1, k - start).c_str()) * 1000;
    }
  }
  pclose(p);
  return rate;
}

// User and system time of this process, all threads.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Reads r to its end (or its first error) in 256 KiB pieces; the bytes read.
template <typename Reader>
std::size_t Drain(Reader& r) {
  std::string buf(256 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return total;
    total += *n;
  }
}

// Bytes per second of mib MiB written in 64 KiB pieces over a plain loopback connection.
double PlainRate(std::size_t mib) {
  auto ln = base::TcpListener::Listen().value();
  base::NetConnPtr server;
  std::thread acc([&] { server = ln->Accept().value(); });
  auto client = base::DialTcp("127.0.0.1", ln->port()).value();
  acc.join();
  std::string piece(64 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  std::thread w([&] {
    for (std::size_t i = 0; i < mib * 16; ++i)
      if (!client->Write(piece).ok()) std::abort();
    (void)client->CloseWrite();
  });
  std::size_t total = Drain(*server);
  w.join();
  return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  auto ln = base::TcpListener::Listen().value();
  std::string k1(32, '\x01'), k2(32, '\x02');
  tnp::SessionPtr server;
  std::thread acc([&] {
    auto c = ln->Accept().value();
    server = tnp::Session::New(tunnel::Conn::New(c, "", k2, k1).value(), {}, 2);
  });
  auto c = base::DialTcp("127.0.0.1", ln->port()).value();
  auto client = tnp::Session::New(tunnel::Conn::New(c, "", k1, k2).value(), {}, 1);
  acc.join();

  std::string chunk(1 << 20, 'x');
  double cpu0 = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto st = client->Open("homefiles", 2, "").value();
  std::thread w([&] {
    for (std::size_t i = 0; i < mib; ++i)
      if (!st->Write(chunk).ok()) std::abort();
    (void)st->Close();
  });
  auto in = server->Accept().value();
  std::size_t total = Drain(*in);
  w.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  double rate = total / secs;
  double plain = PlainRate(mib);
  double ossl = OpensslRate();
  std::printf("tunnel+session: %zu MiB in %.2f s, %.0f MB/s; %.2f s of processor time\n", total >> 20, secs,
              rate / 1e6, cpu);
  std::printf("plain loopback TCP: %.0f MB/s\n", plain / 1e6);
  std::printf("openssl aes-256-gcm 16 KiB: %.0f MB/s\n", ossl / 1e6);
  if (ossl > 0) std::printf("ratio: %.2f (plain loopback: %.2f)\n", rate / ossl, plain / ossl);
  return total == mib << 20 ? 0 : 1;
}
