// The session routes and the route guard through the hub on 127.0.0.1, driven by curl.
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "api/guard.h"
#include "api/server.h"
#include "base/files.h"
#include "base/http_server.h"

namespace tarvel::api {
namespace {

// Returns everything the command wrote to standard output; the exit status is ignored, and a
// failed popen gives an empty string.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Each test builds its own hub: a fresh temporary directory holds the hash file, the session key
// and the cookie jar, and the manual clock lets the lockout test move time without waiting.
struct Hub {
  base::TempDir dir = *base::TempDir::Make("hub-auth-");
  base::ManualClock clock;
  Server server{Config{}, base::Logger(base::DiscardSink())};
  std::unique_ptr<base::HttpServer> http;
  std::string url, jar;

  explicit Hub(int iterations = 10000) {
    auth::Config c;
    c.AdminUser = "admin";
    c.AdminPasswordFile = dir.Join("admin_password_hash");
    c.SessionKeyFile = dir.Join("session_key");
    (void)base::WriteFileAtomic(c.SessionKeyFile, std::string(32, 's'));
    server.auth = std::make_shared<auth::Authenticator>(c, &clock);
    server.auth->hash_iterations = iterations;
    EXPECT_TRUE(server.auth->SetAdminPassword("right-password").ok());
    // Two guarded probe routes: the read route answers "ok" and the admin route echoes the
    // signed-in principal's name, so the guard can be tested on its own.
    server.extraRoutes.push_back([](Router& r, Server& s) {
      r.Handle("GET /api/test/read", s.need(0, [](base::ResponseWriter& w, base::Request&) {
                 w.WriteHeader(200);
                 (void)w.Write("ok");
               }));
      r.Handle("POST /api/test/admin", s.need(2, [](base::ResponseWriter& w, base::Request& req) {
                 w.WriteHeader(200);
                 (void)w.Write(principal(req)->Name);
               }));
    });
    auto h = server.Handler();
    EXPECT_TRUE(h.ok());
    http = *base::HttpServer::Listen({}, *h);
    url = "http://" + http->address();
    jar = dir.Join("jar");
  }
  ~Hub() { http->Stop(); }

  // "STATUS\nHEADERS...\n\nBODY" via curl with the cookie jar.
  std::string curl(const std::string& args) {
    // -i puts the status line and headers into the output that status and body parse, and -b and
    // -c read and rewrite the same jar, so a cookie set by one call is sent with the next.
    return sh("curl -s -i -b " + jar + " -c " + jar + " " + args + " 2>&1");
  }
  std::string login(const std::string& pw) {
    return curl("-H 'Content-Type: application/json' -d '{\"username\":\"admin\",\"password\":\"" + pw + "\"}' " +
                url + "/api/v1/auth/login");
  }
};

// A reply starts like "HTTP/1.1 200 OK", so bytes 9 to 11 hold the code; a reply of 12 bytes or
// fewer counts as 0.
int status(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0; }
std::string body(const std::string& reply) {
  // The body starts after the first blank line; a reply with no blank line has an empty body.
  std::size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

TEST(HubAuth, LoginCookieProbeAndHashFile) {
  Hub hub(600000);  // the real count, checked by python below
  std::string r = hub.login("right-password");
  EXPECT_EQ(status(r), 200) << r;
  EXPECT_EQ(body(r), "{\"authenticated\":true,\"user\":\"admin\"}\n");
  // After v1 the cookie has dot-separated parts, among them a number and two base64url parts of 16
  // and 43 characters, and it lives 2592000 seconds, which is 30 days.
  std::regex form(
      "Set-Cookie: tarvel_session=v1\\.YWRtaW4\\.[0-9]+\\.[A-Za-z0-9_-]{16}\\.[A-Za-z0-9_-]{43}; Path=/; "
      "Expires=[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT; Max-Age=2592000; HttpOnly; "
      "SameSite=Strict\r\n");
  EXPECT_TRUE(std::regex_search(r, form)) << r;

  r = hub.curl(hub.url + "/api/v1/auth/session");
  EXPECT_EQ(body(r),
            "{\"authenticated\":true,\"user\":\"admin\",\"kind\":\"user\",\"scope\":\"admin\",\"members\":false,"
            "\"guest\":false,\"displayName\":\"admin\"}\n");

  std::string path = hub.dir.Join("admin_password_hash");
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
  // Python recomputes PBKDF2-HMAC-SHA256 from the "$"-separated iteration count, salt and hash in
  // the file, restoring the stripped base64 padding, and prints the count and whether the hashes
  // match.
  std::string py = sh("/usr/bin/python3 -c \"import hashlib,base64;"
                      "s=open('" + path + "').read().strip().split('\\$');"
                      "d=lambda x: base64.b64decode(x+'='*(-len(x)%4));"
                      "print(s[1], hashlib.pbkdf2_hmac('sha256', b'right-password', d(s[2]), int(s[1])) == d(s[3]))\"");
  EXPECT_EQ(py, "600000 True\n");

  r = hub.curl("-X POST " + hub.url + "/api/v1/auth/logout");
  EXPECT_EQ(body(r), "{\"authenticated\":false}\n");
  // Logout expires the cookie with an empty value and Max-Age=0, and the session then reads as
  // signed out.
  EXPECT_NE(r.find("Set-Cookie: tarvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(body(hub.curl(hub.url + "/api/v1/auth/session")), "{\"authenticated\":false}\n");
}

TEST(HubAuth, LockOutAndGuard) {
  Hub hub;
  // Five wrong passwords each get 401; the sixth attempt gets 429 even with the right password,
  // and moving the manual clock 30 seconds lets it through.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(hub.login("wrong-password")), 401);
  std::string r = hub.login("right-password");
  EXPECT_EQ(status(r), 429);
  EXPECT_NE(body(r).find("\"code\":\"throttled\""), std::string::npos);
  hub.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(status(hub.login("right-password")), 200);

  EXPECT_EQ(body(sh("curl -s -i " + hub.url + "/api/test/read")),
            "{\"error\":{\"code\":\"unauthenticated\",\"message\":\"sign in first\"}}\n");
  EXPECT_EQ(status(hub.curl(hub.url + "/api/test/read")), 200);
  EXPECT_EQ(body(hub.curl("-X POST " + hub.url + "/api/test/admin")), "admin");
  // A foreign Origin or a Sec-Fetch-Site of same-site is refused on the admin route even though a
  // valid cookie is sent.
  r = hub.curl("-X POST -H 'Origin: http://evil.example' " + hub.url + "/api/test/admin");
  EXPECT_EQ(body(r), "{\"error\":{\"code\":\"cross_origin\",\"message\":\"cross-site request refused\"}}\n");
  r = hub.curl("-X POST -H 'Sec-Fetch-Site: same-site' " + hub.url + "/api/test/admin");
  EXPECT_EQ(status(r), 403);
  // A bearer token is never backed by the cookie.
  EXPECT_EQ(status(hub.curl("-H 'Authorization: Bearer junk' " + hub.url + "/api/test/read")), 401);
  // A sign-in from another site is refused before its body is read.
  r = hub.curl("-H 'Origin: http://evil.example' -d 'x' " + hub.url + "/api/v1/auth/login");
  EXPECT_EQ(status(r), 403);
}

TEST(HubAuth, PasswordChangeRenewsOnlyCookieRequests) {
  Hub hub;
  ASSERT_EQ(status(hub.login("right-password")), 200);
  // The copied jar keeps the cookie from before the change, to show below that it stops working.
  std::string old_jar = hub.dir.Join("old");
  sh("cp " + hub.jar + " " + old_jar);
  std::string r = hub.curl("-H 'Content-Type: application/json' -d '{\"current\":\"wrong\",\"new\":\"new-password\"}' " +
                           hub.url + "/api/v1/auth/password");
  EXPECT_NE(body(r).find("wrong_password"), std::string::npos) << r;
  r = hub.curl("-H 'Content-Type: application/json' -d '{\"current\":\"right-password\",\"new\":\"new-password\"}' " +
               hub.url + "/api/v1/auth/password");
  EXPECT_EQ(body(r), "{\"changed\":true}\n");
  EXPECT_NE(r.find("Set-Cookie: tarvel_session=v1."), std::string::npos);
  // The old cookie now gets 401, while the renewed cookie in the jar still works.
  EXPECT_EQ(status(sh("curl -s -i -b " + old_jar + " " + hub.url + "/api/test/read")), 401);
  EXPECT_EQ(status(hub.curl(hub.url + "/api/test/read")), 200);

  // The lab's in-process owner steps pass the guard but may not change a password, and
  // get no cookie.
  base::Request req = base::NewRequest("POST", "/api/v1/auth/password", "{}");
  req.headers.Set("Content-Type", "application/json");
  auto rec = hub.server.serveInProcess(req);
  EXPECT_EQ(rec.code(), 403);
  EXPECT_FALSE(rec.sent_header().Has("Set-Cookie"));
}

TEST(HubAuth, ShortSessionKey) {
  Hub hub;
  (void)base::WriteFileAtomic(hub.dir.Join("session_key"), "too-short");
  std::string r = hub.login("right-password");
  EXPECT_EQ(status(r), 500);
  EXPECT_NE(body(r).find("\"auth_unavailable\""), std::string::npos);
  EXPECT_EQ(status(hub.curl(hub.url + "/api/test/read")), 401);
}

TEST(HubAuth, RecoveryCodeRoute) {
  Hub hub;
  ASSERT_EQ(status(hub.login("right-password")), 200);
  std::string r = hub.curl("-X POST " + hub.url + "/api/v1/auth/recovery-codes");
  std::smatch m;
  std::string b = body(r);
  // A code is three dash-joined groups of four characters from 2–9 and A–Z; it is sent without
  // dashes and in lower case, and it is still accepted.
  ASSERT_TRUE(std::regex_search(b, m, std::regex("\"([2-9A-Z]{4})-([2-9A-Z]{4})-([2-9A-Z]{4})\""))) << r;
  std::string code = m[1].str() + m[2].str() + m[3].str();
  for (char& c : code) c = static_cast<char>(std::tolower(c));
  std::string req = "-H 'Content-Type: application/json' -d '{\"code\":\"" + code +
                    "\",\"password\":\"recovered-pw\"}' " + hub.url + "/api/v1/auth/recover";
  r = sh("curl -s -i " + req);
  // Using one code leaves 7, and sending the same code again is refused with invalid_code.
  EXPECT_EQ(body(r), "{\"authenticated\":true,\"codesLeft\":7}\n") << r;
  r = sh("curl -s -i " + req);
  EXPECT_NE(body(r).find("\"invalid_code\""), std::string::npos) << r;
  EXPECT_EQ(body(sh("curl -s -i " + hub.url + "/api/v1/auth/questions")), "{\"questions\":[]}\n");
}

}  // namespace
}  // namespace tarvel::api
