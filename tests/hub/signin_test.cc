// Sign-in under pressure through the whole hub: simultaneous password changes, a LAN
// client that forges "X-Real-IP", and the account files written durably (checked with
// strace on the hub's own process).
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string_view>
#include <set>

#include "auth/password.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubkit.h"

extern char** environ;

namespace tarvel::hubkit {
namespace {

std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

bool signedIn(Hub& hub, const std::string& who) {
  return hub.Get("/api/v1/auth/session", who).body.rfind("{\"authenticated\":true", 0) == 0;
}

// Names in dir that a writer left behind as temporary files.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : base::ReadDir(dir).value_or(std::vector<base::DirEntry>{}))
    if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".tmp") out.push_back(e.name);
  return out;
}

TEST(HubSignIn, OfTwelveSimultaneousPasswordChangesExactlyOneWins) {
  // Costly hashes keep every change in flight long enough for all twelve to overlap.
  Hub hub({.load = false, .hashIterations = 100000});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  auto jar = base::ReadFile(hub.dir.Join("jar-admin"));
  ASSERT_TRUE(jar.ok());
  constexpr int kCallers = 12;
  for (int i = 0; i < kCallers; ++i)
    ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("jar-c" + std::to_string(i)), *jar).ok());

  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&hub, i] {
      std::string body = R"({"current":")" + std::string(kAdminPassword) + R"(","new":"new-password-)" +
                         std::to_string(i) + "\"}";
      return hub.Send("POST", "/api/v1/auth/password", body, "c" + std::to_string(i));
    }));
  }
  std::vector<int> winners;
  for (int i = 0; i < kCallers; ++i) {
    Reply r = calls[i].get();
    if (r.status == 200) {
      winners.push_back(i);
      EXPECT_EQ(r.body, "{\"changed\":true}\n");
      EXPECT_NE(r.headers.find("Set-Cookie: tarvel_session="), std::string::npos) << r.headers;
      continue;
    }
    // The others' sessions ended with the winner's change: the guard's own refusal,
    // whether they reached the guard after it or were waiting behind it.
    EXPECT_EQ(r.status, 401) << i << ": " << r.body;
    EXPECT_EQ(r.body, errorBody("unauthenticated", "sign in first")) << i;
    EXPECT_EQ(r.headers.find("Set-Cookie"), std::string::npos) << i;
  }
  ASSERT_EQ(winners.size(), 1u);
  int w = winners[0];

  // The one stored password is the winner's, and the one cookie issued works.
  auto stored = base::ReadFile(hub.dir.Join("admin_password_hash"));
  ASSERT_TRUE(stored.ok());
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(auth::VerifyPassword(*stored, "new-password-" + std::to_string(i)), i == w) << i;
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(signedIn(hub, "c" + std::to_string(i)), i == w) << i;
  EXPECT_FALSE(signedIn(hub, "admin"));
  // The refused callers counted no failed attempts: the address can sign in at once.
  EXPECT_EQ(hub.Login("admin", "new-password-" + std::to_string(w), "again").status, 200);
  EXPECT_EQ(temporaryFiles(hub.dir.path()), std::vector<std::string>{});
}

// A sign-in from a chosen source address, with extra curl arguments (headers).
Reply loginFrom(Hub& hub, const std::string& curlArgs, const std::string& password) {
  std::string body = R"({"username":"admin","password":")" + password + "\"}";
  return hub.Curl(curlArgs + " -H 'Content-Type: application/json' --data-binary " + ShellQuote(body) + " " +
                      ShellQuote(hub.url + "/api/v1/auth/login"),
                  "");
}

TEST(HubSignIn, OnlyTrustedProxiesMayNameTheClientAddress) {
  Hub hub({.load = false});
  const std::string throttled = errorBody("throttled", "too many failed attempts, try again later");

  // 127.0.0.2 stands for a client on the LAN: it is not the device's own front proxy.
  const std::string lan = "--interface 127.0.0.2";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(loginFrom(hub, lan, "wrong-password").status, 401) << i;
  for (const char* forged : {"10.9.9.9", "127.0.0.1", "192.168.1.20"}) {
    Reply r = loginFrom(hub, lan + " -H " + ShellQuote(std::string("X-Real-IP: ") + forged), kAdminPassword);
    EXPECT_EQ(r.status, 429) << forged;
    EXPECT_EQ(r.body, throttled) << forged;
  }

  // The front proxy on 127.0.0.1 names its clients, each locked out on its own.
  const std::string proxied = "--interface 127.0.0.1 -H 'X-Real-IP: 10.1.1.1'";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(loginFrom(hub, proxied, "wrong-password").status, 401) << i;
  EXPECT_EQ(loginFrom(hub, proxied, kAdminPassword).body, throttled);
  EXPECT_EQ(loginFrom(hub, "--interface 127.0.0.1 -H 'X-Real-IP: 10.2.2.2'", kAdminPassword).status, 200);
  EXPECT_EQ(loginFrom(hub, "--interface 127.0.0.1", kAdminPassword).status, 200);
}

// The account files and how the hub names each in a rename.
const char* const kAccountFiles[] = {"admin_password_hash", "members.json", "recovery_codes",
                                     "security_questions.json", "grants.json"};

// Writes every account file at least once through the hub's routes; run under strace by
// the test below.
void writeEveryAccountFile() {
  Hub hub({.load = false});  // stores the administrator's password
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  Reply codes = hub.Send("POST", "/api/v1/auth/recovery-codes", "");
  ASSERT_EQ(codes.status, 200) << codes.body;
  Reply q = hub.Send("PUT", "/api/v1/auth/questions",
                     R"({"current":"right-password","questions":["first pet","first school","first street"],)"
                     R"("answers":["rex","north","elm"]})");
  ASSERT_EQ(q.status, 200) << q.body;
  ASSERT_EQ(hub.Send("POST", "/api/v1/members/kid/grants", R"({"minutes":30})").status, 200);
  auto parsed = base::ParseJson(codes.body);
  ASSERT_TRUE(parsed.ok());
  std::string code = (*parsed)["codes"][0].string_value();
  Reply r = hub.Send("POST", "/api/v1/auth/recover", R"({"code":")" + code + R"(","password":"recovered-pass"})", "");
  ASSERT_EQ(r.status, 200) << r.body;
}

TEST(HubSignIn, AccountFilesAreSyncedBeforeAndAfterTheirRename) {
  if (std::getenv("TARVEL_STRACE_CHILD") != nullptr) {
    writeEveryAccountFile();
    return;
  }
  auto strace = base::LookPath("strace");
  ASSERT_TRUE(strace.ok()) << "this test needs strace (scripts/install-deps installs it)";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto dir = base::TempDir::Make("strace-");
  ASSERT_TRUE(dir.ok());
  std::string log = dir->Join("trace");

  base::SpawnOptions o;
  // Every thread (-f), descriptors with their paths (-y), whole path texts (-s).
  o.argv = {*strace, "-f", "-y", "-qq", "-s", "4096", "-o", log,
            "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
            self, "--gtest_filter=HubSignIn.AccountFilesAreSyncedBeforeAndAfterTheirRename"};
  // The leak checker cannot run under a tracer: the traced run goes without it (a
  // setting that only a sanitizer build reads).
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = {"TARVEL_STRACE_CHILD=1",
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                      "detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
  o.env = env;
  o.err_to_out = true;
  auto run = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(run->status.success()) << run->out;
  auto trace = base::ReadFile(log);
  ASSERT_TRUE(trace.ok());

  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < trace->size();) {
    std::size_t end = trace->find('\n', pos);
    if (end == std::string::npos) end = trace->size();
    lines.push_back(trace->substr(pos, end - pos));
    pos = end + 1;
  }
  // Every rename onto an account file: the temporary file was synced before it, the
  // directory after it.
  const std::regex quoted("\"([^\"]*)\"");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("rename") == std::string::npos) continue;
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(lines[i].begin(), lines[i].end(), quoted); it != std::sregex_iterator(); ++it)
      paths.push_back((*it)[1]);
    if (paths.size() != 2) continue;
    const std::string& tmp = paths[0];
    const std::string& dest = paths[1];
    for (const char* name : kAccountFiles) {
      if (base::BaseName(dest) != name) continue;
      seen.insert(name);
      std::string folder = base::DirName(dest);
      bool synced_before = false, synced_after = false;
      for (std::size_t j = 0; j < i; ++j)
        synced_before = synced_before || (lines[j].find("fsync(") != std::string::npos &&
                                          lines[j].find("<" + tmp + ">") != std::string::npos);
      for (std::size_t j = i + 1; j < lines.size(); ++j)
        synced_after = synced_after || (lines[j].find("fsync(") != std::string::npos &&
                                        lines[j].find("<" + folder + ">") != std::string::npos);
      EXPECT_TRUE(synced_before) << lines[i];
      EXPECT_TRUE(synced_after) << lines[i];
      EXPECT_NE(tmp, dest + ".tmp") << "a fixed temporary name: " << lines[i];
    }
  }
  EXPECT_EQ(seen, std::set<std::string>(std::begin(kAccountFiles), std::end(kAccountFiles))) << *trace;
}

}  // namespace
}  // namespace tarvel::hubkit
