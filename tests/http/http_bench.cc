// Load benchmark of the hub's HTTP server against nginx, measured with the wrk load
// generator the way a user would: the whole hub (sign-in, the store loaded with the
// synthetic home) answers GET /healthz and the signed-in GET /api/v1/devices reply;
// nginx (the same number of workers, its master process on) serves the very same reply
// bytes as static files. The hub and nginx each run on the first `cores` cores, wrk on
// the next ones; runs alternate between the two, and each figure is the median of the
// rounds.
//
//   http_bench [seconds-per-run=5] [rounds=3] [cores=half of the machine, at most 4]
//   http_bench --serve [cores]   the hub alone, for profiling: prints its address and
//                                the session cookie, then serves until killed
//
// Needs wrk and nginx (scripts/install-deps installs both).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http_server.h"
#include "replay/replay.h"
#include "peer.h"
#include "store/store.h"

namespace {

using namespace tarvel;
namespace fs = std::filesystem;

using testing::Run;

void PinTo(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i < first + count; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::string CpuList(int first, int count) { return std::to_string(first) + "-" + std::to_string(first + count - 1); }

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  long errors = 0;
};

// wrk's "Requests/sec:" and the 99% line of --latency ("99%  1.23ms").
Figures ParseWrk(const std::string& out) {
  Figures f;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) f.rps = std::atof(out.c_str() + at + 13);
  if (auto at = out.find(" 99%"); at != std::string::npos) {
    const char* p = out.c_str() + at + 4;
    char* end = nullptr;
    double v = std::strtod(p, &end);
    std::string unit(end, std::min<std::size_t>(2, std::strlen(end)));
    if (unit == "us") v /= 1000;
    else if (unit[0] == 's') v *= 1000;
    f.p99_ms = v;
  }
  for (const char* key : {"Non-2xx or 3xx responses:", "Socket errors:"})
    if (auto at = out.find(key); at != std::string::npos) f.errors += 1;
  return f;
}

Figures Wrk(int first_cpu, int threads, int conns, double seconds, const std::string& url, const std::string& cookie) {
  std::string cmd = "taskset -c " + CpuList(first_cpu, threads) + " wrk -t" + std::to_string(threads) + " -c" +
                    std::to_string(conns) + " -d" + std::to_string(static_cast<int>(seconds)) + "s --latency";
  if (!cookie.empty()) cmd += " -H 'Cookie: " + cookie + "'";
  return ParseWrk(Run(cmd + " " + url + " 2>&1"));
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The reply bytes of one GET, over a fresh curl.
std::string Fetch(const std::string& url, const std::string& cookie) {
  return Run("curl -s -H 'Cookie: " + cookie + "' '" + url + "'");
}

Figures Median(std::vector<Figures> runs) {
  auto mid = [&](auto key) {
    std::sort(runs.begin(), runs.end(), [&](const Figures& a, const Figures& b) { return key(a) < key(b); });
    return key(runs[runs.size() / 2]);
  };
  Figures m;
  m.rps = mid([](const Figures& f) { return f.rps; });
  m.p99_ms = mid([](const Figures& f) { return f.p99_ms; });
  for (const Figures& f : runs) m.errors += f.errors;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = argc > 1 && std::string(argv[1]) == "--serve";
  if (serve) {
    ++argv;
    --argc;
  }
  double seconds = argc > 1 && !serve ? std::atof(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int ncpu = static_cast<int>(std::thread::hardware_concurrency());
  int cores = std::clamp(ncpu / 2, 1, 4);
  if (serve && argc > 1) cores = std::atoi(argv[1]);
  if (!serve && argc > 3) cores = std::atoi(argv[3]);
  if (cores < 1 || cores * 2 > ncpu) {
    std::fprintf(stderr, "need 2 x %d cores, the machine has %d\n", cores, ncpu);
    return 2;
  }
  if (!serve && (Run("command -v wrk").empty() || access("/usr/sbin/nginx", X_OK) != 0)) {
    std::fprintf(stderr, "wrk and nginx are needed (scripts/install-deps)\n");
    return 2;
  }
  // Before any network thread starts: the hub gets the first cores, one loop each.
  PinTo(0, cores);

  auto dir = base::TempDir::Make("tarvel-bench-");
  if (!dir.ok()) return 1;
  auto store = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  store::ReplaySink sink(store.get());
  replay::Case home;
  home.Name = "bench";
  home.Start = base::Time::Unix(1700000000);
  home.Initial = replay::SyntheticHome();
  replay::Player player(home, &sink);

  auth::Config ac;
  ac.AdminUser = "admin";
  ac.AdminPasswordFile = dir->Join("admin_password_hash");
  ac.SessionKeyFile = dir->Join("session_key");
  ac.MembersFile = dir->Join("members.json");
  if (!base::WriteFileAtomic(ac.SessionKeyFile, std::string(40, 'k')).ok()) return 1;
  api::Config cfg;
  cfg.Version = "0.2.50-bench";
  api::Server hub(cfg, base::Logger(base::DiscardSink()));
  hub.store = store.get();
  hub.setupDir = dir->path();
  hub.auth = std::make_shared<auth::Authenticator>(ac);
  if (!hub.auth->SetAdminPassword("bench-password").ok()) return 1;
  auto handler = hub.Handler();
  if (!handler.ok()) return 1;
  base::HttpServerOptions opts;
  opts.max_connections = 20000;
  auto srv = base::HttpServer::Listen(opts, *handler);
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  std::string hubURL = "http://" + (*srv)->address();

  // Signed in as the administrator, as the hub's pages are.
  base::Request login = base::NewRequest("POST", "/api/v1/auth/login", R"({"username":"admin","password":"bench-password"})");
  login.headers.Set("Content-Type", "application/json");
  base::ResponseRecorder rec = hub.serveInProcess(login);
  std::string setCookie = rec.sent_header().Get("Set-Cookie");
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  std::string healthz = Fetch(hubURL + "/healthz", cookie);
  std::string devices = Fetch(hubURL + "/api/v1/devices", cookie);
  std::size_t count = store->Devices("", "")->size();
  if (serve) {
    std::printf("%s\nCookie: %s\n", hubURL.c_str(), cookie.c_str());
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("hub and nginx on cores %s (%d network threads, %d nginx workers), wrk -t%d on cores %s\n",
              CpuList(0, cores).c_str(), cores, cores, cores, CpuList(cores, cores).c_str());
  std::printf("GET /api/v1/devices: %zu bytes (%zu devices); %.0f s per run, median of %d rounds\n\n",
              devices.size(), count, seconds, rounds);

  // nginx with the same bytes at the same paths.
  fs::path nd = fs::path(dir->path()) / "nginx";
  fs::create_directories(nd / "www/api/v1");
  std::ofstream(nd / "www/healthz") << healthz;
  std::ofstream(nd / "www/api/v1/devices") << devices;
  // nginx's workers run as another user when its master is root: they must read these.
  for (const fs::path& p : {fs::path(dir->path()), nd, nd / "www", nd / "www/api", nd / "www/api/v1"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& p : {nd / "www/healthz", nd / "www/api/v1/devices"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  int nport = FreePort();
  std::ofstream(nd / "nginx.conf")
      << "daemon off; master_process on; worker_processes " << cores << "; pid " << (nd / "nginx.pid").string()
      << ";\nerror_log " << (nd / "error.log").string() << ";\n"
      << "events { worker_connections 4096; }\n"
      << "http { access_log off; keepalive_requests 1000000; client_body_temp_path " << nd.string()
      << "; proxy_temp_path " << nd.string() << "; fastcgi_temp_path " << nd.string() << "; uwsgi_temp_path "
      << nd.string() << "; scgi_temp_path " << nd.string() << ";\n server { listen 127.0.0.1:" << nport
      << "; root " << (nd / "www").string() << "; location / { default_type application/json; } } }\n";
  pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-p", nd.c_str(), "-c", (nd / "nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  std::string ngURL = "http://127.0.0.1:" + std::to_string(nport);
  for (int i = 0; i < 100 && Fetch(ngURL + "/healthz", "") != healthz; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Fetch(ngURL + "/api/v1/devices", "") != devices) {
    std::fprintf(stderr, "nginx does not serve the hub's bytes:\n%s\n",
                 Run("cat " + (nd / "error.log").string()).c_str());
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    return 1;
  }

  struct Case {
    std::string path;
    int conns;
  };
  std::vector<Case> cases = {{"/healthz", 32}, {"/healthz", 256}, {"/api/v1/devices", 32}, {"/api/v1/devices", 256}};
  std::map<std::pair<int, int>, std::vector<Figures>> runs;  // (case, 0 hub / 1 nginx)
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      // Alternate which one goes first, so that neither always runs on a warmer machine.
      for (int k = 0; k < 2; ++k) {
        int who = (k + r) % 2;
        const std::string& base = who == 0 ? hubURL : ngURL;
        runs[{static_cast<int>(c), who}].push_back(
            Wrk(cores, cores, cases[c].conns, seconds, base + cases[c].path, cookie));
      }
    }
  }
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);

  std::printf("| request | connections | hub req/s | nginx req/s | ratio | hub p99 | nginx p99 | p99 ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  bool errors = false;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    Figures h = Median(runs[{static_cast<int>(c), 0}]);
    Figures n = Median(runs[{static_cast<int>(c), 1}]);
    errors = errors || h.errors > 0 || n.errors > 0;
    std::printf("| GET %s | %d | %.0f | %.0f | %.2f | %.2f ms | %.2f ms | %.2f |\n", cases[c].path.c_str(),
                cases[c].conns, h.rps, n.rps, n.rps > 0 ? h.rps / n.rps : 0, h.p99_ms, n.p99_ms,
                n.p99_ms > 0 ? h.p99_ms / n.p99_ms : 0);
  }
  if (errors) std::printf("\nsome runs reported errors or non-2xx replies\n");
  (*srv)->Stop();
  return 0;
}
