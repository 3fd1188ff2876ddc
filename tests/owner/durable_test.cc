// The files that keygen, registry add and login write survive a crash whole: traced with
// strace, each is written to a new temporary file opened with O_EXCL|O_NOFOLLOW, that
// file is synced before it is renamed over the name, and the directory is synced after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "owner/fake_server.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the tool under strace; the system calls that matter here, one a line.
std::vector<std::string> Traced(const TempDir& dir, const std::vector<std::string>& args, const Env& env,
                                Outcome* outcome) {
  // -f follows child processes and -qq silences strace's own attach and exit notes. Only the open,
  // sync and rename calls are traced, into strace.log in dir.
  const std::string log = (dir.path() / "strace.log").string();
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-e",
                                   "trace=openat,fsync,fdatasync,rename,renameat,renameat2", "-o", log,
                                   TARVEL_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  Env traced = env;
  // Leak detection is turned off for the traced run; the existing comment gives the reason.
  traced["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
  *outcome = RunProgram(argv, traced);
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string regexQuoted(const std::string& text) {
  // Puts a backslash before each regex metacharacter so paths match literally; for example, a.b
  // becomes a\.b.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Empty when the trace shows path written durably, else what is missing.
std::string Durably(const std::vector<std::string>& trace, const fs::path& path) {
  const std::string dir = path.parent_path().string(), base = path.filename().string();
  // Captures the temporary path, its open flags and the returned descriptor. For openat(AT_FDCWD,
  // "/h/keys/.dev.key.1a2b.tmp", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) = 3, the groups are the
  // path, the flag list and "3".
  const std::regex open_temp("openat\\(AT_FDCWD, \"(" + regexQuoted(dir + "/." + base) +
                             "\\.[0-9a-f]+\\.tmp)\", ([A-Z_|]+), 0[0-7]+\\) = ([0-9]+)");
  std::size_t i = 0;
  std::smatch m;
  std::string temp, fd;
  for (; i < trace.size(); ++i) {
    if (std::regex_search(trace[i], m, open_temp)) {
      temp = m[1];
      std::string flags = m[2];
      fd = m[3];
      if (flags.find("O_EXCL") == std::string::npos || flags.find("O_NOFOLLOW") == std::string::npos)
        return "temporary file opened without O_EXCL|O_NOFOLLOW: " + trace[i];
      break;
    }
  }
  if (temp.empty()) return "no temporary file for " + path.string();
  // find moves the shared index i forward, so each later search starts after the previous match
  // and the order open, fsync, rename, directory open, fsync is enforced. It matches only fsync,
  // not fdatasync.
  auto find = [&](const std::string& needle) {
    for (++i; i < trace.size(); ++i)
      if (trace[i].find(needle) != std::string::npos) return true;
    return false;
  };
  if (!find("fsync(" + fd + ")")) return "no fsync of " + temp + " after it was written";
  const std::string renamed = "\"" + temp + "\", ";
  for (++i; i < trace.size(); ++i)
    if (trace[i].find("rename") != std::string::npos && trace[i].find(renamed) != std::string::npos) break;
  if (i == trace.size()) return "no rename of " + temp + " after its fsync";
  // The rename line must name the target in quotes and show a return of 0.
  if (trace[i].find("\"" + path.string() + "\"") == std::string::npos || trace[i].find(" = 0") == std::string::npos)
    return "the rename is not over " + path.string() + ": " + trace[i];
  const std::regex open_dir("openat\\(AT_FDCWD, \"" + regexQuoted(dir) +
                            "\", [A-Z_|]*O_DIRECTORY[A-Z_|]*\\) = ([0-9]+)");
  for (++i; i < trace.size(); ++i)
    if (std::regex_search(trace[i], m, open_dir)) break;
  if (i == trace.size()) return "the directory is not opened after the rename";
  // m still holds the directory open matched above, so its descriptor is the one that must be
  // synced.
  if (!find("fsync(" + std::string(m[1]) + ")")) return "no fsync of the directory after the rename";
  return "";
}

constexpr const char* kManifest = R"({
  "manifestVersion": 1,
  "id": "demo.plugins.hello",
  "name": {"en": "Hello"},
  "description": {"en": "Says hello."},
  "version": "0.1.0",
  "publisher": "demo.plugins",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_PREFERRED"},
  "extensions": ["ui"],
  "permissions": {"required": []},
  "dataDisclosure": {"internet": "none"}
}
)";

TEST(DurableWrites, KeygenRegistryAddAndLoginSyncBeforeAndAfterTheRename) {
  // Skips when strace is not installed.
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
  TempDir home;
  const Env env = {{"HOME", home.path().string()}};
  Outcome o;

  const fs::path key = home.path() / "keys" / "dev.key";
  auto trace = Traced(home, {"keygen", "--out", key.string(), "--id", "dev-k"}, env, &o);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Durably(trace, key), "");

  fs::create_directories(home.path() / "p");
  WriteFile(home.path() / "p" / "manifest.json", kManifest);
  const fs::path pkg = home.path() / "hello.tvx";
  // pack runs untraced; it only builds the package that registry add then installs.
  o = RunTool({"pack", (home.path() / "p").string(), "--key", key.string(), "--key-id", "dev-k", "--out", pkg.string()},
              env);
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path registry = home.path() / "registry";
  trace = Traced(home, {"registry", "add", registry.string(), pkg.string()}, env, &o);
  ASSERT_EQ(o.status, 0) << o.err;
  // registry add must write both the index and the package file durably.
  EXPECT_EQ(Durably(trace, registry / "index.json"), "");
  EXPECT_EQ(Durably(trace, registry / "packages/demo.plugins.hello/demo.plugins.hello-0.1.0.tvx"), "");

  // The fake store answers the login start and a single poll with a token, so login finishes after
  // one round.
  FakeServer store(Routes()
                       .Add("POST /v1/login/start", 200,
                            R"({"deviceCode":"dc","userCode":"C","verificationUri":"https://x","interval":1})")
                       .Add("POST /v1/login/poll", 200, R"({"token":"t","login":"octo","publisher":"octo"})"));
  trace = Traced(home, {"login", "--store", store.url()}, env, &o);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Durably(trace, home.path() / ".tarvel" / "store-login.json"), "");
}

}  // namespace
}  // namespace tarvel::testing
