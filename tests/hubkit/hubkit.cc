#include "hubkit.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "auth/auth.h"

namespace tarvel::hubkit {

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[8192];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "HTTP/1.1 200 OK\r\n...\r\n\r\nBODY"; a 100 Continue block before it is skipped.
Reply parse(const std::string& raw) {
  Reply r;
  std::string rest = raw;
  for (;;) {
    std::size_t end = rest.find("\r\n\r\n");
    if (rest.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
      r.body = rest;
      return r;
    }
    r.headers = rest.substr(0, end);
    r.body = rest.substr(end + 4);
    std::size_t sp = r.headers.find(' ');
    r.status = sp == std::string::npos ? 0 : std::atoi(r.headers.c_str() + sp + 1);
    if (r.status != 100) return r;
    rest = r.body;
  }
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

void FakeClient::SetResult(const std::string& type, base::Json result) {
  std::lock_guard<std::mutex> l(mu_);
  results_[type] = std::move(result);
}
void FakeClient::SetError(const std::string& type, const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  errors_[type] = message;
}
void FakeClient::SetServiceError(const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  serviceError_ = message;
}
std::vector<FakeClient::Call> FakeClient::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}
std::vector<base::Json> FakeClient::Commands() const {
  std::lock_guard<std::mutex> l(mu_);
  return commands_;
}

void FakeClient::Run(const base::Context& ctx) { (void)ctx.WaitFor(std::chrono::hours(24 * 365)); }

base::Result<base::Json> FakeClient::Command(const base::Context& ctx, base::Json command) {
  if (!connected) return base::Error(ha::kNotConnected);
  if (auto st = ctx.Err(); !st.ok()) return st.error();
  if (OnCommand) OnCommand(command);
  std::string type;
  if (const base::Json* t = command.Find("type"); t && t->is_string()) type = t->string_value();
  std::lock_guard<std::mutex> l(mu_);
  commands_.push_back(command);
  for (const std::string& key : {type, std::string()}) {
    if (auto it = errors_.find(key); it != errors_.end()) return base::Error(it->second);
  }
  if (type == "call_service" && !serviceError_.empty()) return base::Error(serviceError_);
  if (auto it = results_.find(type); it != results_.end()) return it->second;
  return base::Json();
}

base::Status FakeClient::CallService(const base::Context& ctx, std::string_view domain, std::string_view service,
                                     const std::vector<std::string>& entityIDs, const base::Json& data) {
  if (!connected) return base::Error(ha::kNotConnected);
  if (auto st = ctx.Err(); !st.ok()) return st;
  if (BeforeCall) BeforeCall(domain, service, entityIDs);
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back({std::string(domain), std::string(service), entityIDs, data});
  if (!serviceError_.empty()) return base::Error(serviceError_);
  return base::Status();
}

base::Status FakeClient::CallServiceData(const base::Context& ctx, std::string_view domain,
                                         std::string_view service, const base::Json& data) {
  return CallService(ctx, domain, service, {}, data);
}

base::Status FakeClient::REST(const base::Context&, std::string_view, std::string_view, const base::Json*,
                              base::Json*) {
  return base::Error("no REST in the fake client");
}

base::Status FakeClient::Ping(const base::Context&) {
  if (!connected) return base::Error("dial refused");
  return base::Status();
}

Hub::Hub(HubOptions o)
    : dir(*base::TempDir::Make("hubkit-")), clock(std::chrono::system_clock::now()), opts_(o) {
  auth::Config c;
  c.AdminUser = "admin";
  c.AdminPasswordFile = dir.Join("admin_password_hash");
  c.SessionKeyFile = dir.Join("session_key");
  c.MembersFile = dir.Join("members.json");
  EXPECT_TRUE(base::WriteFileAtomic(c.SessionKeyFile, std::string(40, 'k')).ok());

  store = store::Store::New(&ha, base::Logger(base::DiscardSink()));
  sink = std::make_unique<store::ReplaySink>(store.get());

  api::Config cfg;
  cfg.Version = "0.2.50-lab";
  cfg.Deployment = "home";
  cfg.HAMode = "external";
  server = std::make_unique<api::Server>(cfg, base::Logger(base::DiscardSink()));
  server->store = store.get();
  server->ha = &ha;
  server->clock = &clock;
  server->setupDir = dir.path();
  server->auth = std::make_shared<auth::Authenticator>(c, &clock);
  server->auth->hash_iterations = o.hashIterations;
  EXPECT_TRUE(server->auth->SetAdminPassword(kAdminPassword).ok());

  if (o.load) Load();
  if (o.setup) o.setup(*this);

  auto h = server->Handler();
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
  if (!h.ok()) return;
  auto l = base::HttpServer::Listen(o.http, *h);
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return;
  http = std::move(*l);
  url = "http://" + http->address();
}

Hub::~Hub() {
  if (http) http->Stop();
}

void Hub::Load() {
  replay::Case c;
  c.Name = "hubkit";
  c.Start = opts_.start;
  c.Initial = replay::SyntheticHome();
  if (opts_.home) opts_.home(c.Initial);
  c.Steps = opts_.steps;
  player = std::make_unique<replay::Player>(c, sink.get());
}

Reply Hub::Curl(const std::string& args, const std::string& who) {
  std::string cmd = "curl -s -i --max-time 30 ";
  if (!who.empty()) {
    std::string jar = dir.Join("jar-" + who);
    cmd += "-b " + ShellQuote(jar) + " -c " + ShellQuote(jar) + " ";
  }
  return parse(run(cmd + args + " 2>&1"));
}

Reply Hub::Send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& who) {
  static std::atomic<int> seq{0};
  std::string file = dir.Join("body-" + std::to_string(seq++));
  EXPECT_TRUE(base::WriteFileAtomic(file, body).ok());
  return Curl("-X " + method + " -H 'Content-Type: application/json' --data-binary @" + ShellQuote(file) + " " +
                  ShellQuote(url + path),
              who);
}

Reply Hub::Login(const std::string& name, const std::string& password, const std::string& who) {
  base::Json b = base::Json::Object();
  b.Set("username", base::Json(name));
  b.Set("password", base::Json(password));
  std::string body = *base::ToJson(b);
  return Send("POST", "/api/v1/auth/login", body, who.empty() ? name : who);
}

std::string Hub::CookieHeader(const std::string& who) {
  auto jar = base::ReadFileLimited(dir.Join("jar-" + who), 1 << 20);
  if (!jar.ok()) return "";
  std::string header;
  std::size_t pos = 0;
  while (pos < jar->size()) {
    std::size_t end = jar->find('\n', pos);
    if (end == std::string::npos) end = jar->size();
    std::string line = jar->substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("#HttpOnly_", 0) == 0) line = line.substr(10);
    if (line.empty() || line[0] == '#') continue;
    // domain, subdomains, path, secure, expiry, name, value
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() < 7) continue;
    if (!header.empty()) header += "; ";
    header += f[5] + "=" + f[6];
  }
  return header;
}

std::string FirstDeviceOfType(store::Store& s, const std::string& type) {
  auto d = s.Devices("", type);
  if (!d.ok() || d->empty()) return "";
  return d->front().ID;
}

}  // namespace tarvel::hubkit
