// Load benchmark of the hub's HTTP layer: GET /healthz and a JSON reply of 19 devices
// over keep-alive connections, driven by a small loopback load driver; when nginx is
// installed, nginx serving the same reply bytes as a static file in the same run.
//
//   http_bench [seconds-per-run=3] [connections=32] [nginx-workers=1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "base/http_server.h"

namespace {

using namespace tarvel;

struct Device {
  std::string id, name, type, room, state;
  bool online = true;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> attributes;
};

void toJson(const Device& d, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("id", d.id).Field("name", d.name).Field("type", d.type).Field("room", d.room);
  w.Field("state", d.state).Field("online", d.online).Field("capabilities", d.capabilities);
  w.Field("attributes", d.attributes);
  w.EndObject();
}

std::vector<Device> Devices() {
  std::vector<Device> out;
  const char* types[] = {"light", "switch", "sensor", "climate", "cover"};
  for (int i = 0; i < 19; ++i) {
    Device d;
    d.id = "device-" + std::to_string(i);
    d.name = "Living room device " + std::to_string(i);
    d.type = types[i % 5];
    d.room = "room-" + std::to_string(i % 4);
    d.state = i % 2 ? "on" : "off";
    d.capabilities = {"on_off", "brightness", "color_temp"};
    d.attributes = {{"friendly_name", d.name}, {"entity_id", d.type + ".device_" + std::to_string(i)}};
    out.push_back(d);
  }
  return out;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply with a Content-Length body; false on any failure.
bool ReadReply(int fd, std::string& buf) {
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > end) return false;
      std::size_t len = std::stoul(buf.substr(cl + 16));
      std::size_t total = end + 4 + len;
      while (buf.size() < total) {
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      buf.erase(0, total);
      return true;
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

struct Figures {
  double rps = 0;
  long errors = 0;
};

Figures Drive(int port, const std::string& path, int conns, double seconds) {
  std::atomic<long> done{0}, errors{0};
  std::atomic<bool> stop{false};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      int fd = Connect(port);
      std::string buf;
      while (!stop) {
        if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !ReadReply(fd, buf)) {
          ++errors;
          if (fd >= 0) close(fd);
          fd = Connect(port);
          buf.clear();
          continue;
        }
        ++done;
      }
      if (fd >= 0) close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {static_cast<double>(done) / el, errors};
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  int conns = argc > 2 ? std::atoi(argv[2]) : 32;
  int workers = argc > 3 ? std::atoi(argv[3]) : 1;

  api::Server hub(api::Config{}, base::Logger(base::DiscardSink()));
  auto devices = Devices();
  hub.extraRoutes.push_back([&devices](api::Router& r, api::Server&) {
    r.Handle("GET /api/v1/bench/devices",
             [&devices](base::ResponseWriter& w, base::Request&) { api::writeJSON(w, 200, devices); });
  });
  auto handler = hub.Handler();
  if (!handler.ok()) {
    std::fprintf(stderr, "%s\n", handler.error().message().c_str());
    return 1;
  }
  auto srv = base::HttpServer::Listen({}, *handler);
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  int port = (*srv)->port();
  std::string body = base::ToJson(devices, base::kJsonReply).value();
  std::printf("reply of 19 devices: %zu bytes; %d connections, %.1f s per run\n", body.size(), conns, seconds);

  auto hz = Drive(port, "/healthz", conns, seconds);
  std::printf("hub   GET /healthz               %9.0f req/s  (%ld errors)\n", hz.rps, hz.errors);
  auto dv = Drive(port, "/api/v1/bench/devices", conns, seconds);
  std::printf("hub   GET /api/v1/bench/devices  %9.0f req/s  (%ld errors)\n", dv.rps, dv.errors);

  // nginx with the same bytes as a static file, when it is installed.
  const char* nginx = "/usr/sbin/nginx";
  if (access(nginx, X_OK) != 0) {
    std::printf("nginx not installed; no comparison\n");
    return 0;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tarvel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "devices.json") << body;
  int nport = FreePort();
  std::ofstream(dir / "nginx.conf")
      << "daemon off; master_process off; worker_processes " << workers << "; pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << ";\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; client_body_temp_path " << dir.string() << "; proxy_temp_path " << dir.string()
      << "; fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path " << dir.string() << "; scgi_temp_path "
      << dir.string() << ";\n keepalive_requests 1000000;\n server { listen 127.0.0.1:" << nport
      << "; root " << (dir / "www").string() << "; location / { default_type application/json; } } }\n";
  pid_t pid = fork();
  if (pid == 0) {
    execl(nginx, nginx, "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(nport);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ng = Drive(nport, "/devices.json", conns, seconds);
  std::printf("nginx GET /devices.json (%d worker%s) %6.0f req/s  (%ld errors)\n", workers, workers > 1 ? "s" : "",
              ng.rps, ng.errors);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  if (ng.rps > 0) std::printf("hub devices / nginx: %.2f\n", dv.rps / ng.rps);
  return 0;
}
