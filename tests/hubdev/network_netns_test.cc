// The network check's Internet probe and OpenWrt discovery on hubdev run inside network
// namespaces that hold only test hosts, so that no probe leaves the machine: a public
// address (1.1.1.1) with a TCP listener on 443 and a DNS responder on loopback for the
// probe's names; and a pair of namespaces joined by a veth link whose far side runs a
// ubus fake on the gateway and on a common router address, every other candidate refused
// by prohibit routes. Needs root and `ip netns` (skipped otherwise).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// A DNS responder on 127.0.0.1:53 answering A queries for the names given with 1.1.1.1
// and NXDOMAIN for any other; it touches the file argv[1] once bound.
constexpr const char kDNS[] = R"PY(
import socket, struct, sys
names = set(n.lower() for n in sys.argv[2:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
while True:
    q, peer = s.recvfrom(512)
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode()); i += q[i] + 1
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    question = q[12:i + 5]
    known = ".".join(labels).lower() in names
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("1.1.1.1") if known and qtype == 1 else b""
    s.sendto(q[:2] + struct.pack(">HHHHH", 0x8180 if known else 0x8183, 1, 1 if answer else 0, 0, 0) + question + answer, peer)
)PY";

// A TCP listener on argv[2]:argv[3] that accepts and closes; touches argv[1] once bound.
constexpr const char kListener[] = R"PY(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], int(sys.argv[3])))
s.listen(16)
open(sys.argv[1], "w").close()
while True:
    c, _ = s.accept()
    c.close()
)PY";

// A ubus fake on ports 80 and 8080 of every address: on 80 a JSON-RPC list answer (an
// access-denied error on 192.168.31.1, after 0.3 s), on 8080 an HTML page. Each body it
// gets is appended to argv[2]; touches argv[1] once bound.
constexpr const char kUbus[] = R"PY(
import http.server, json, socketserver, sys, threading, time
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps({"to": self.connection.getsockname()[0], "path": self.path,
                                "type": self.headers.get("Content-Type"), "body": body.decode()}) + "\n")
        local, port = self.connection.getsockname()[:2]
        if port == 8080:
            out, kind = b"<html><body>router</body></html>", "text/html"
        elif local == "192.168.31.1":
            time.sleep(0.3)
            out, kind = b'{"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Access denied"}}', "application/json"
        else:
            out, kind = b'{"jsonrpc":"2.0","id":1,"result":{"system":{"board":{}}}}', "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    allow_reuse_address = True
    daemon_threads = True
servers = [S(("0.0.0.0", p), H) for p in (80, 8080)]
open(sys.argv[1], "w").close()
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
)PY";

std::string run(const std::string& command) { return output(command + " 2>&1; echo rc=$?"); }

// A network namespace of this test, removed with everything running in it.
class Netns {
 public:
  explicit Netns(const std::string& tag)
      : name_("tv" + tag + std::to_string(::getpid())), tmp_(*base::TempDir::Make("hubdev-netns-")) {
    ok_ = run("ip netns add " + name_).ends_with("rc=0\n") && Ip("link set lo up");
  }
  ~Netns() {
    hub_.reset();
    for (auto& p : procs_) p->Terminate(std::chrono::milliseconds(2000));
    procs_.clear();
    run("ip netns del " + name_);
    std::filesystem::remove_all("/etc/netns/" + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool Ip(const std::string& args) { return run("ip -n " + name_ + " " + args).ends_with("rc=0\n"); }
  // The command run inside, with curl's or python's output.
  std::string Exec(const std::string& command) { return output("ip netns exec " + name_ + " " + command + " 2>&1"); }
  // Starts a python script inside and waits until it has touched its ready file.
  base::Process* Python(const char* script, const std::vector<std::string>& args) {
    const std::string ready = tmp_.Join("ready-" + std::to_string(procs_.size()));
    base::SpawnOptions o;
    o.argv = {"ip", "netns", "exec", name_, "/usr/bin/python3", "-c", script, ready};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.err = base::Stdio::WriteTo(tmp_.Join("py-" + std::to_string(procs_.size()) + ".err"));
    auto p = base::Process::Spawn(o);
    if (!p.ok()) return nullptr;
    procs_.push_back(std::move(*p));
    if (!eventually([&] { return base::Exists(ready); }, std::chrono::seconds(20))) return nullptr;
    return procs_.back().get();
  }
  std::string File(const std::string& name) const { return tmp_.Join(name); }
  // hubdev inside, signed in as the administrator through the namespace.
  Hubdev* Hub() {
    hub_ = std::make_unique<Hubdev>(std::vector<std::string>{"--data", "DATA"}, std::vector<std::string>{},
                                    std::vector<std::string>{"ip", "netns", "exec", name_});
    if (!hub_->Serving("")) return nullptr;
    jar_ = shellQuote(tmp_.Join("jar"));
    const std::string login = Exec("curl -s -c " + jar_ +
                                   " -X POST -H 'Content-Type: application/json' -d "
                                   "'{\"username\":\"admin\",\"password\":\"right-password\"}' " +
                                   shellQuote(hub_->url + "/api/v1/auth/login"));
    EXPECT_EQ(login, R"({"authenticated":true,"user":"admin"})" "\n");
    return hub_.get();
  }
  // POST to the hub inside: the body and, after a blank, the status.
  std::string Post(const std::string& path, const std::string& body = "", const std::string& type = "application/json") {
    return Exec("curl -s --max-time 60 -b " + jar_ + " -X POST -H " + shellQuote("Content-Type: " + type) + " -w ' %{http_code}' " +
                (body.empty() ? "" : "--data-binary " + shellQuote(body) + " ") + shellQuote(hub_->url + path));
  }

 private:
  std::string name_;
  base::TempDir tmp_;
  bool ok_ = false;
  std::vector<base::ProcessPtr> procs_;
  std::unique_ptr<Hubdev> hub_;
  std::string jar_;
};

bool rootWithNetns() { return ::geteuid() == 0 && run("ip netns list").ends_with("rc=0\n"); }

std::string body(const std::string& reply) { return reply.substr(0, reply.rfind(' ')); }

TEST(HubdevNetworkNetns, CheckProbesTheInternetAndNamesTheAreaAtFault) {
  if (!rootWithNetns()) GTEST_SKIP() << "needs root and ip netns";
  Netns ns("chk");
  ASSERT_TRUE(ns.ok());
  // 1.1.1.1 on a dummy interface, on loopback where the kernel has no dummy devices.
  if (!(ns.Ip("link add d0 type dummy") && ns.Ip("link set d0 up") && ns.Ip("addr add 1.1.1.1/32 dev d0"))) {
    ASSERT_TRUE(ns.Ip("addr add 1.1.1.1/32 dev lo"));
  }
  std::filesystem::create_directories("/etc/netns/" + ns.name());
  ASSERT_TRUE(base::WriteFileAtomic("/etc/netns/" + ns.name() + "/resolv.conf",
                                    "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
                  .ok());
  base::Process* listener = ns.Python(kListener, {"1.1.1.1", "443"});
  ASSERT_NE(listener, nullptr);
  base::Process* dns = ns.Python(kDNS, {"downloads.openwrt.org", "www.baidu.com", "www.apple.com"});
  ASSERT_NE(dns, nullptr);
  ASSERT_NE(ns.Hub(), nullptr);

  const std::string lines = R"PY(
st = {c["id"]: c["status"] for c in d["checks"]}
)PY";
  EXPECT_EQ(pyCheck(body(ns.Post("/api/v1/network/check")), lines + R"PY(
assert st == {"internet": "ok", "dns": "ok", "openwrt": "skipped"}, d
assert d["issues"] == 0 and d["verdict"]["en"] == "Everything looks good." and d["findings"] == [], d
assert d["diagnosis"]["area"] == "none" and d["diagnosis"]["oneTapFix"] is False, d
)PY"),
            "ok\n");

  dns->Terminate(std::chrono::milliseconds(2000));
  EXPECT_EQ(pyCheck(body(ns.Post("/api/v1/network/check")), lines + R"PY(
assert st["internet"] == "ok" and st["dns"] == "fail", d
assert d["issues"] == 1 and d["verdict"]["en"] == "We found 1 issues.", d
assert d["diagnosis"]["area"] == "dns", d
)PY"),
            "ok\n");

  listener->Terminate(std::chrono::milliseconds(2000));
  EXPECT_EQ(pyCheck(body(ns.Post("/api/v1/network/check")), lines + R"PY(
assert st["internet"] == "fail" and st["dns"] == "skipped", d
assert d["diagnosis"]["area"] == "unknown" and d["diagnosis"]["title"]["en"] == "No Internet", d
)PY"),
            "ok\n");
}

TEST(HubdevNetworkNetns, CheckInAnEmptyNamespaceAnswersWithinTheProbeBudget) {
  if (!rootWithNetns()) GTEST_SKIP() << "needs root and ip netns";
  Netns ns("nil");
  ASSERT_TRUE(ns.ok());
  ASSERT_NE(ns.Hub(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = ns.Post("/api/v1/network/check");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.ends_with(" 200")) << got;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(pyCheck(body(got), R"PY(
st = {c["id"]: c["status"] for c in d["checks"]}
assert st == {"internet": "fail", "dns": "skipped", "openwrt": "skipped"}, d
)PY"),
            "ok\n");
}

TEST(HubdevNetworkNetns, DiscoveryFindsUbusAnswersOnTheGatewayAndCommonAddresses) {
  if (!rootWithNetns()) GTEST_SKIP() << "needs root and ip netns";
  Netns hub("dha"), far("dfa");
  ASSERT_TRUE(hub.ok() && far.ok());
  const std::string a = "tva" + std::to_string(::getpid() % 100000), b = "tvb" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(run("ip link add " + a + " netns " + hub.name() + " type veth peer name " + b + " netns " + far.name())
                  .ends_with("rc=0\n"));
  ASSERT_TRUE(hub.Ip("addr add 192.168.50.2/24 dev " + a) && hub.Ip("link set " + a + " up") &&
              hub.Ip("route add default via 192.168.50.1"));
  for (const char* refused : {"192.168.50.3", "192.168.50.254", "192.168.1.1", "192.168.1.2", "192.168.0.1"})
    ASSERT_TRUE(hub.Ip(std::string("route add prohibit ") + refused + "/32"));
  ASSERT_TRUE(far.Ip("addr add 192.168.50.1/24 dev " + b) && far.Ip("addr add 192.168.31.1/32 dev " + b) &&
              far.Ip("addr add 10.9.9.9/32 dev " + b) && far.Ip("link set " + b + " up"));
  const std::string bodies = far.File("ubus.jsonl");
  ASSERT_NE(far.Python(kUbus, {bodies}), nullptr);
  ASSERT_NE(hub.Hub(), nullptr);

  // The caller's HTML router at a port, a name and a public address; then the hub's own.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hub.Post("/api/v1/network/discover", R"({"addresses":["10.9.9.9:8080","router.lan","8.8.8.8"]})"),
            R"({"found":[{"address":"192.168.50.1","kind":"openwrt"},{"address":"192.168.31.1","kind":"openwrt"}]})"
            "\n 200");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::string got = base::ReadFile(bodies).value_or("");
  while (!got.empty() && got.back() == '\n') got.pop_back();
  for (char& c : got)
    if (c == '\n') c = ',';
  EXPECT_EQ(pyCheck("[" + got + "]", R"PY(
assert sorted(x["to"] for x in d) == ["10.9.9.9", "192.168.31.1", "192.168.50.1"], d
want = '{"jsonrpc":"2.0","id":1,"method":"list","params":["00000000000000000000000000000000","*"]}'
assert all(x["body"] == want and len(want) == 90 and x["path"] == "/ubus" and x["type"] == "application/json" for x in d), d
)PY"),
            "ok\n");

  // A body that is not JSON: the hub's own candidates only.
  EXPECT_EQ(hub.Post("/api/v1/network/discover", "addresses please", "text/plain"),
            R"({"found":[{"address":"192.168.50.1","kind":"openwrt"},{"address":"192.168.31.1","kind":"openwrt"}]})"
            "\n 200");
}

}  // namespace
}  // namespace tarvel
