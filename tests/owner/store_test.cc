// The community store commands against a fake store: the device-code sign-in and its
// saved file, the source bundle that publish uploads, review polling and submissions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "owner/fake_server.h"

namespace tarvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Every test gets its own temporary home, so saved sign-ins and plugin directories never leak
// between tests.
class StoreTest : public ::testing::Test {
 protected:
  // Points HOME at the temporary home, so the tool reads and writes its saved sign-in under it
  // rather than the real user's home.
  Env env() const { return {{"HOME", home_.path().string()}}; }

  // A saved sign-in for the store at url.
  void SignIn(const std::string& url) {
    fs::create_directories(home_.path() / ".tarvel");
    // The url must match the store the command talks to; SignInAndDirectoryChecks shows that a
    // sign-in saved for another store reads as not signed in.
    WriteFile(home_.path() / ".tarvel" / "store-login.json",
              R"({"store":")" + url + R"(","token":"st-tok","login":"octo","publisher":"octo"})");
  }

  // A plugin directory with files the bundle must leave out.
  fs::path PluginDir() {
    fs::path d = home_.path() / "plugin";
    // Top-level runtime and src/dist are left out while ui/runtime is kept, so those rules depend
    // on the path, not only the last name; .git is left out at any depth.
    for (const char* sub : {".git", "node_modules", "runtime", "ui/runtime", "src/dist", "deep/.git"})
      fs::create_directories(d / sub);
    // The upper-case Plugin.WASM and cert.PEM, together with dev.key, old.tvx, the ._ prefix and
    // .DS_Store, are all absent from the expected listings, so their extensions match regardless
    // of case.
    for (const char* f : {"manifest.json", "main.go", "ui/runtime/app.js", "src/lib.go", ".git/config",
                          "node_modules/x.js", "runtime/plugin", "src/dist/out.js", "deep/.git/HEAD",
                          "Plugin.WASM", "dev.key", "cert.PEM", "old.tvx", "._main.json", ".DS_Store"})
      WriteFile(d / f, std::string("content of ") + f);
    // A symlink that must not reach the bundle; the expected listings never contain link.go.
    fs::create_symlink("main.go", d / "link.go");
    ::chmod((d / "main.go").c_str(), 0755);
    // main.go is made executable here, yet every listed entry must read -rw-r--r--, so the bundle
    // drops the on-disk mode.
    return d;
  }

  TempDir home_;
};

// Lists a bundle through the system tar so the tests check the real archive format; stderr is
// merged in, so a tar error becomes a stray line that fails the name comparison.
std::string TarListing(const std::string& bundle) {
  TempDir dir;
  WriteFile(dir.path() / "b.tgz", bundle);
  std::string cmd = "tar -tzvf " + (dir.path() / "b.tgz").string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The two poll routes answer the first and second polls in turn: first a slow_down, then the
// token.
TEST_F(StoreTest, LoginRunsDeviceCodeFlowAndSavesSignIn) {
  FakeServer store(Routes()
                       .Add("POST /v1/login/start", 200,
                            R"({"deviceCode":"dc-1","userCode":"ABCD-1234",)"
                            R"("verificationUri":"https://github.com/login/device","interval":1,"expiresIn":60})")
                       .Add("POST /v1/login/poll", 202, R"({"slowDown":true})")
                       .Add("POST /v1/login/poll", 200, R"({"token":"st-tok","login":"octo","publisher":"octo"})"));
  // Trailing slashes on --store are trimmed; the saved file records store.url() without them.
  auto o = RunTool({"login", "--store", store.url() + "//"}, env());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Open https://github.com/login/device and enter the code ABCD-1234\n"
            "Waiting for you to approve it on GitHub…\n"
            "Signed in as octo. Your plugins' ids start with octo.\n");
  auto reqs = store.Requests();
  // One start and two polls: the 202 reply keeps the tool polling instead of failing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/login/start");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].body, R"({"deviceCode":"dc-1"})");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");
  // Login requests carry no bearer token, since there is none yet.
  EXPECT_EQ(reqs[1].Header("authorization"), "");
  // An interval below 5 s waits 5 s; slow_down adds 5 s to every later wait.
  EXPECT_GE(reqs[1].time - reqs[0].time, 4.9);
  // Traced: interval 1 is raised to 5 s, so the first wait is 5 s; slow_down adds 5, so the second
  // is 10 s. The 0.1 s slack absorbs timer jitter.
  EXPECT_GE(reqs[2].time - reqs[1].time, 9.9);

  fs::path file = home_.path() / ".tarvel" / "store-login.json";
  // The file is pretty-printed with two-space indent and no trailing newline.
  EXPECT_EQ(ReadFile(file), "{\n  \"store\": \"" + store.url() +
                                "\",\n  \"token\": \"st-tok\",\n  \"login\": \"octo\",\n  \"publisher\": \"octo\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The token file is owner-only (0600), and so is its directory (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, LoginStartRefused) {
  FakeServer store(Routes().Add("POST /v1/login/start", 503, "down"));
  auto o = RunTool({"login", "--store", store.url()}, env());
  EXPECT_EQ(o.status, 1);
  // The error shows the status line, not the body "down", and no sign-in file is written after a
  // refused start.
  EXPECT_EQ(o.err, "error: 503 Service Unavailable\n");
  EXPECT_FALSE(fs::exists(home_.path() / ".tarvel" / "store-login.json"));
}

TEST_F(StoreTest, PublishUploadsFilteredBundleAndFollowsReview) {
  // The id holds '/' and '?', which must be percent-encoded as %2F and %3F in the poll path, or
  // the request would reach a different route.
  FakeServer store(Routes()
                       .Add("POST /v1/submissions", 201,
                            R"({"id":"s/1?x","status":"queued","pluginId":"octo.demo","version":"1.0.0"})")
                       .Add("GET /v1/submissions/s%2F1%3Fx", 200, R"({"status":"reviewing"})")
                       .Add("GET /v1/submissions/s%2F1%3Fx", 200,
                            R"({"status":"approved","checks":[{"name":"build","ok":true},)"
                            R"({"name":"lint","ok":false,"detail":"long line"}]})"));
  SignIn(store.url());
  fs::path dir = PluginDir();
  auto o = RunTool({"publish", "--store", store.url() + "/", dir.string()}, env());
  ASSERT_EQ(o.status, 0) << o.err;

  auto reqs = store.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/gzip");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer st-tok");
  EXPECT_EQ(reqs[1].path, "/v1/submissions/s%2F1%3Fx");
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer st-tok");
  // The size rounds down to KB and then adds one: a 300-byte body prints 1 KB and a 2048-byte body
  // prints 3.
  EXPECT_EQ(o.out, "Submitted s/1?x (" + std::to_string(reqs[0].body.size() / 1024 + 1) +
                       " KB of sources). The store reviews it automatically.\n"
                       "  reviewing…\n"
                       "s/1?x  octo.demo 1.0.0  approved\n"
                       "  ✓ build\n"
                       "  ✗ lint — long line\n"
                       "Published: households that allow community plugins can install it from their Store.\n");

  std::string listing = TarListing(reqs[0].body);
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Every entry is a plain file with mode 644, including main.go after its chmod 0755; a symlink
    // would start with 'l'.
    EXPECT_EQ(line.substr(0, 10), "-rw-r--r--") << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  // Entries come in sorted path order.
  EXPECT_EQ(names, (std::vector<std::string>{"main.go", "manifest.json", "src/lib.go", "ui/runtime/app.js"}))
      << listing;
}

TEST_F(StoreTest, RejectedReviewFails) {
  FakeServer store(Routes()
                       .Add("POST /v1/submissions", 201, R"({"id":"s2","pluginId":"octo.demo","version":"2.0.0"})")
                       .Add("GET /v1/submissions/s2", 200,
                            R"({"status":"rejected","checks":[{"name":"permissions","ok":false,"detail":"net"}]})"));
  SignIn(store.url());
  auto o = RunTool({"publish", PluginDir().string()}, env());
  EXPECT_EQ(o.status, 1);
  // Checks are still printed on stdout before the rejection error, and the exit status is 1.
  EXPECT_THAT(o.out, HasSubstr("s2  octo.demo 2.0.0  rejected\n  ✗ permissions — net\n"));
  EXPECT_EQ(o.err, "error: rejected: fix what the review found and publish a new version\n");
}

TEST_F(StoreTest, PublishNoWaitAndWordOrder) {
  FakeServer store(Routes().Add("POST /v1/submissions", 201, R"({"id":"s3"})"));
  SignIn(store.url());
  fs::path dir = PluginDir();
  // --no-wait given before the directory skips polling, so exactly one request is sent.
  auto o = RunTool({"publish", "--no-wait", dir.string()}, env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\nFollow it with: tarvel-plugin submissions s3\n"));
  EXPECT_EQ(store.Requests().size(), 1u);

  // After the directory, --no-wait is a positional word: publish waits, and the poll the
  // fake store does not know fails with the store's message.
  auto waited = RunTool({"publish", dir.string(), "--no-wait"}, env());
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.err, "error: no route\n");
  auto reqs = store.Requests();
  // Both runs together: two POSTs, then the one GET that the fake store refuses.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /v1/submissions/s3");
}

TEST_F(StoreTest, SubmissionsListAndShow) {
  FakeServer store(Routes()
                       .Add("GET /v1/submissions", 200,
                            R"({"submissions":[{"id":"a","pluginId":"octo.x","version":"1.0.0","status":"approved"},)"
                            R"({"ID":"b","PluginID":"octo.y","Version":"0.1.0","Status":"queued"}]})")
                       .Add("GET /v1/submissions", 200, R"({"submissions":[]})")
                       .Add("GET /v1/submissions/a", 200,
                            R"({"id":"a","pluginId":"octo.x","version":"1.0.0","status":"approved",)"
                            R"("checks":[{"name":"build","ok":true,"detail":""}]})"));
  SignIn(store.url());
  EXPECT_EQ(RunTool({"submissions"}, env()).out,
            "a  octo.x 1.0.0  approved\nb  octo.y 0.1.0  queued\n");
  // The second list call gets the second route, an empty list.
  EXPECT_EQ(RunTool({"submissions"}, env()).out, "no submissions yet\n");
  // A check with an empty detail prints no dash.
  EXPECT_EQ(RunTool({"submissions", "a"}, env()).out, "a  octo.x 1.0.0  approved\n  ✓ build\n");
}

// Hidden files and directories and SSH keys stay home, each with a line on standard
// error; what the Part's rules leave out stays silent, and standard output is as before.
TEST_F(StoreTest, PublishKeepsSecretsHome) {
  FakeServer store(Routes().Add("POST /v1/submissions", 201, R"({"id":"s4"})"));
  SignIn(store.url());
  fs::path dir = PluginDir();
  fs::create_directories(dir / ".vscode");
  fs::create_directories(dir / "ui/.cache");
  // id_card.go starts with id_ but is still sent, so the id_ prefix alone does not make a file an
  // SSH key; id_ed25519.pub counts even as a public key.
  for (const char* f : {".env", ".npmrc", ".netrc", "id_rsa", "id_ed25519.pub", "id_card.go", ".vscode/settings.json",
                        "ui/.cache/blob", "ui/.secret.json", "src/id_ecdsa"})
    WriteFile(dir / f, std::string("secret of ") + f);
  auto o = RunTool({"publish", "--no-wait", dir.string()}, env());
  ASSERT_EQ(o.status, 0) << o.err;
  // Lines are sorted by path, and a hidden directory gets one line with a trailing slash rather
  // than one per file; .git, .DS_Store and the other PluginDir exclusions print nothing here.
  EXPECT_EQ(o.err,
            "not sent: .env (a hidden file)\n"
            "not sent: .netrc (a hidden file)\n"
            "not sent: .npmrc (a hidden file)\n"
            "not sent: .vscode/ (a hidden directory)\n"
            "not sent: id_ed25519.pub (an SSH key)\n"
            "not sent: id_rsa (an SSH key)\n"
            "not sent: src/id_ecdsa (an SSH key)\n"
            "not sent: ui/.cache/ (a hidden directory)\n"
            "not sent: ui/.secret.json (a hidden file)\n");
  auto reqs = store.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // With --no-wait and nothing excluded on stdout, the output is just the submit line and the
  // follow hint.
  EXPECT_EQ(o.out, "Submitted s4 (" + std::to_string(reqs[0].body.size() / 1024 + 1) +
                       " KB of sources). The store reviews it automatically.\n"
                       "Follow it with: tarvel-plugin submissions s4\n");
  std::string listing = TarListing(reqs[0].body);
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"id_card.go", "main.go", "manifest.json", "src/lib.go",
                                             "ui/runtime/app.js"}))
      << listing;
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("secret of")));
}

// An id of "", "." or ".." would reach the store's own routes with the token: refused
// before the sign-in is even read.
TEST_F(StoreTest, SubmissionsRefusesIdsThatAreNotIds) {
  FakeServer store(Routes().Add("GET /v1/submissions", 200, R"({"submissions":[]})"));
  SignIn(store.url());
  // Each id is passed as its own argument; the empty string is a present but empty word, unlike
  // the bare call below.
  for (std::string id : {"", ".", ".."}) {
    auto o = RunTool({"submissions", id}, env());
    EXPECT_EQ(o.status, 1) << id;
    EXPECT_EQ(o.out, "") << id;
    EXPECT_EQ(o.err, "error: \"" + id + "\" is not a submission id (tarvel-plugin submissions lists them)\n");
  }
  // None of the three refusals sends a request.
  EXPECT_TRUE(store.Requests().empty());
  // Without a word it still lists.
  EXPECT_EQ(RunTool({"submissions"}, env()).out, "no submissions yet\n");
}

TEST_F(StoreTest, SignInAndDirectoryChecks) {
  FakeServer store(Routes().Add("GET /v1/submissions", 404, ""));
  const std::string kNotSignedIn = "error: not signed in to the community store: run `tarvel-plugin login`\n";
  fs::path dir = PluginDir();
  // No sign-in file exists yet at this point.
  EXPECT_EQ(RunTool({"publish", dir.string()}, env()).err, kNotSignedIn);

  // An empty token is no sign-in.
  fs::create_directories(home_.path() / ".tarvel");
  WriteFile(home_.path() / ".tarvel" / "store-login.json", R"({"store":")" + store.url() + R"(","token":""})");
  EXPECT_EQ(RunTool({"submissions"}, env()).err, kNotSignedIn);

  SignIn(store.url());
  // The sign-in exists but for store.url(), so naming any other store counts as not signed in.
  EXPECT_EQ(RunTool({"publish", "--store", "https://other.example/tarvel/store", dir.string()}, env()).err,
            kNotSignedIn);
  fs::create_directories(home_.path() / "empty");
  // A directory without manifest.json is refused, naming the path.
  EXPECT_EQ(RunTool({"publish", (home_.path() / "empty").string()}, env()).err,
            "error: " + (home_.path() / "empty").string() + " is not a plugin directory (no manifest.json)\n");
  // Every refusal so far happens before any network request.
  EXPECT_EQ(store.Requests().size(), 0u);

  // A refusal without a message reads as the status line.
  EXPECT_EQ(RunTool({"submissions"}, env()).err, "error: 404 Not Found\n");
}

}  // namespace
}  // namespace tarvel::testing
