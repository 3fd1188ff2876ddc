/*
 * Runs real shell commands through Spawn, Run, Wait and the other process functions and checks the
 * exact texts, statuses and outputs they produce. The helper sh builds SpawnOptions for a shell
 * script, and run runs them under a background context that never ends. alive and gone poll /proc
 * so that a zombie awaiting reaping counts as ended. Several tests read a background helper's pid
 * from the shell's piped output before stopping the group, so they can check that the helper was
 * stopped too.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

// Only argv is set; every stream stays Null, so output is seen only through Run's pipes or a
// stream a test sets itself.
SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

// A failed start becomes a test failure plus an empty RunResult, so the expectations that follow
// fail on empty output instead of crashing on value().
RunResult run(SpawnOptions o, RunOptions r = {}) {
  auto got = Run(Context::Background(), std::move(o), r);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? std::move(got).value() : RunResult{};
}

// Running, or stopped; a zombie waiting for its new parent to reap it counts as ended.
bool alive(pid_t pid) {
  // Signal 0 only checks that the pid exists and may be signalled; failure means it has already
  // been reaped.
  if (::kill(pid, 0) != 0) return false;
  // An unreadable stat file counts as alive, since kill just found the pid.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  // The stat line reads "pid (comm) state ..."; comm may itself hold ')', so the last one is used.
  // For "123 (sleep) Z" it is at index 10 and substr(12, 1) gives "Z".
  auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

bool gone(pid_t pid) {
  // Up to 200 polls 10 ms apart, about 2 s, because a killed process is not ended and reaped at
  // the instant KILL is sent.
  for (int i = 0; i < 200 && alive(pid); i++) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(ExitStatus, TextsAsThePluginToolsPrintThem) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  // 64 has no signal name, so SignalName gives "signal 64" after the "signal: " prefix.
  const Case cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{1, 0, false}, "exit status 1"},
      {{-1, SIGKILL, false}, "signal: killed"},
      {{-1, SIGTERM, false}, "signal: terminated"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, SIGXCPU, false}, "signal: CPU time limit exceeded"},
      {{-1, 64, false}, "signal: signal 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.String(), c.text);
  EXPECT_TRUE(ExitError({0, 0, false}).ok());
  auto err = ExitError({2, 0, false});
  EXPECT_EQ(err.error().message(), "exit status 2");
  EXPECT_EQ(err.error().code(), "exit_status");
}

TEST(Run, SeparateAndCombinedOutput) {
  RunResult r = run(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.String(), "exit status 3");

  // With err_to_out both streams share one pipe, so the lines arrive in the order written and err
  // stays empty.
  SpawnOptions o = sh("echo a; echo b >&2; echo c");
  o.err_to_out = true;
  r = run(o);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.status.success());
}

TEST(Run, OutputCapAndInput) {
  RunOptions capped;
  capped.max_output = 1000;
  // Past the 1000-byte cap the rest is read and dropped, so head can finish and the shell still
  // reaches the echo to standard error and exits cleanly.
  RunResult r = run(sh("head -c 300000 /dev/zero; echo done >&2"), capped);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_TRUE(r.status.success());

  std::string big(500000, 'x');
  SpawnOptions cat;
  cat.argv = {"cat"};
  // 500000 bytes is more than a pipe usually buffers, so this checks that feeding input and
  // reading output do not block each other.
  r = run(cat, {.input = big});
  EXPECT_EQ(r.out, big);
  EXPECT_FALSE(r.truncated);
  // A child that never reads its input does not hang or kill the writer.
  r = run(sh("exit 0"), {.input = big});
  // The shell exits without reading; success here means the closed input pipe ended neither this
  // test program nor the Run call.
  EXPECT_TRUE(r.status.success());
}

TEST(Spawn, ExactEnvironmentDirectoryAndNoLeakedDescriptors) {
  TempDir dir = TempDir::Make("proc-test-").value();
  // The child tests /proc/self/fd/N for this descriptor; "leaked" in the output would mean it was
  // passed into the child.
  int leak = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leak, 3);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "env | sort; pwd; test -e /proc/self/fd/" + std::to_string(leak) + " && echo leaked"};
  o.env = std::vector<std::string>{"B=2", "A=1", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  RunResult r = run(o);
  ::close(leak);
  std::string real_dir(dir.path());
  char resolved[4096];
  // The child reports its directory resolved, so the expectation uses the temp dir's realpath;
  // when resolution fails the path is used as given.
  if (::realpath(dir.path().c_str(), resolved) != nullptr) real_dir = resolved;
  // Apart from PWD, which is not among the given entries, the child sees exactly the three given
  // variables, sorted by env | sort, then its working directory.
  EXPECT_EQ(r.out, "A=1\nB=2\nPATH=/usr/bin:/bin\nPWD=" + real_dir + "\n" + real_dir + "\n");
}

TEST(Spawn, StartErrors) {
  auto missing_dir = Process::Spawn([] {
    SpawnOptions o = sh("true");
    o.dir = "/nonexistent-dir";
    return o;
  }());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message(), "chdir /nonexistent-dir: no such file or directory");

  SpawnOptions o;
  o.argv = {"no-such-program-tarvel"};
  auto not_found = Process::Spawn(o);
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().message(),
            "exec: \"no-such-program-tarvel\": executable file not found in $PATH");
  EXPECT_EQ(not_found.error().code(), "not_found");

  // A script whose interpreter is missing: exec fails with ENOENT, and the error names the script,
  // which program sets while argv[0] stays "x".
  TempDir dir = TempDir::Make("proc-test-").value();
  ASSERT_TRUE(WriteFileAtomic(dir.Join("script"), "#!/nonexistent/interpreter\n",
                              {.mode = 0755}).ok());
  o.argv = {"x"};
  o.program = dir.Join("script");
  auto bad_exec = Process::Spawn(o);
  ASSERT_FALSE(bad_exec.ok());
  EXPECT_EQ(bad_exec.error().message(),
            "fork/exec " + dir.Join("script") + ": no such file or directory");

  SpawnOptions file_out = sh("true");
  // The output file's directory does not exist, so the start fails with open's path and reason.
  file_out.out = Stdio::WriteTo("/nonexistent-dir/out.log");
  EXPECT_EQ(Process::Spawn(file_out).error().message(),
            "open /nonexistent-dir/out.log: no such file or directory");
}

TEST(Spawn, LimitsNiceAndProcessGroup) {
  SpawnOptions o = sh("ulimit -n; ulimit -t; ulimit -v; nice");
  // ulimit -v reports kilobytes, so 1 << 30 bytes prints as 1048576; nice prints 10 because the
  // value is set absolutely.
  o.limits = {.cpu_seconds = 7, .open_files = 64, .address_space_bytes = 1ull << 30};
  o.nice = 10;
  RunResult r = run(o);
  EXPECT_EQ(r.out, "64\n7\n1048576\n10\n");

  // new_process_group defaults to true, so the child leads a group whose id is its own pid.
  auto p = Process::Spawn(sh("sleep 5")).value();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  p->Kill();
  EXPECT_EQ(p->Wait().String(), "signal: killed");
}

TEST(Spawn, ANiceValueMayBeBestEffort) {
  // Raising the priority above this program's is refused to an unprivileged process;
  // as root it is allowed, so only the best-effort start is checked in both cases.
  SpawnOptions o = sh("nice");
  // Five below this program's own value; unprivileged, the child runs at this program's priority
  // instead, which is what nice prints.
  o.nice = ::getpriority(PRIO_PROCESS, 0) - 5;
  o.nice_best_effort = true;
  RunResult r = run(o);
  EXPECT_TRUE(r.status.success());
  if (::geteuid() != 0) {
    EXPECT_EQ(r.out, std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
  }
}

TEST(Spawn, TheParentDeathSignalEndsTheChildWithItsThread) {
  // exec makes sleep the child itself, so the KILL status reported is the one the parent-death
  // signal causes.
  SpawnOptions o = sh("exec sleep 30");
  o.parent_death_signal = SIGKILL;
  ProcessPtr p;
  std::thread starter([&] { p = Process::Spawn(o).value(); });
  starter.join();  // the thread that started it ends: the child gets KILL
  EXPECT_EQ(p->Wait().String(), "signal: killed");
}

TEST(ProcessGroupMembers, FindsTheGroupAndItsWorkingDirectory) {
  TempDir dir = TempDir::Make("proc-test-").value();
  // The shell prints the background sleep's pid; that helper shares the shell's group, so the
  // group holds exactly these two.
  SpawnOptions o = sh("sleep 30 & echo $!; wait");
  o.dir = dir.path();
  o.out = Stdio::Pipe();
  auto p = Process::Spawn(o).value();
  char buf[64] = {};
  // The read blocks until the shell has printed, so the helper exists before the group is listed.
  ASSERT_GT(::read(p->stdout_pipe().get(), buf, sizeof buf - 1), 0);
  pid_t helper = std::atoi(buf);
  std::vector<pid_t> members = ProcessGroupMembers(p->pid());
  std::sort(members.begin(), members.end());
  std::vector<pid_t> want = {p->pid(), helper};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ProcessWorkingDir(helper).value_or(""), real);
  p->Kill();
  (void)p->Wait();
  // Kill reaches the helper through the group even though only the shell is waited for.
  EXPECT_TRUE(gone(helper));
  EXPECT_TRUE(ProcessGroupMembers(p->pid()).empty());
  EXPECT_FALSE(ProcessWorkingDir(helper).ok());
}

TEST(Spawn, FileStreams) {
  TempDir dir = TempDir::Make("proc-test-").value();
  ASSERT_TRUE(WriteFileAtomic(dir.Join("in"), "hello\n").ok());
  SpawnOptions o;
  o.argv = {"cat"};
  o.in = Stdio::ReadFrom(dir.Join("in"));
  // WriteTo truncates by default; the second run appends, so the file ends with both copies and
  // keeps the default 0600 mode.
  o.out = Stdio::WriteTo(dir.Join("out"));
  o.err_to_out = true;
  auto p = Process::Spawn(o).value();
  EXPECT_TRUE(p->Wait().success());
  o.out = Stdio::WriteTo(dir.Join("out"), /*append=*/true);
  EXPECT_TRUE(Process::Spawn(o).value()->Wait().success());
  EXPECT_EQ(*ReadFile(dir.Join("out")), "hello\nhello\n");
  EXPECT_EQ(Stat(dir.Join("out"))->mode, 0600u);
}

TEST(Wait, CancellationTermsThenKillsTheWholeGroup) {
  // The shell and its helper ignore TERM, so only KILL after the grace ends them.
  SpawnOptions o = sh("trap '' TERM; sleep 30 & echo $!; wait");
  o.out = Stdio::Pipe();
  auto p = Process::Spawn(o).value();
  char buf[64] = {};
  ASSERT_GT(::read(p->stdout_pipe().get(), buf, sizeof buf - 1), 0);
  pid_t helper = std::atoi(buf);
  ASSERT_GT(helper, 0);
  // Cancel comes at 50 ms; TERM is ignored, so KILL follows after the 300 ms grace, and the
  // elapsed time is at least the grace.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([c = cancel] { std::this_thread::sleep_for(50ms); c(); });
  ExitStatus s = p->Wait(ctx, 300ms);
  canceller.join();
  EXPECT_EQ(s.String(), "signal: killed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The helper also ignores TERM, since an ignored signal stays ignored in children; only the
  // group KILL ends it.
  EXPECT_TRUE(gone(helper));
}

TEST(Wait, CancelledRunStopsWithTermAndKeepsOutput) {
  // Sleep dies at once on TERM, so the status is "signal: terminated" and out keeps what was
  // printed before; the deadline code is how the caller tells this case.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto r = base::Run(ctx, sh("echo started; exec sleep 30"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.String(), "signal: terminated");
  EXPECT_EQ(ctx.Err().error().code(), "deadline_exceeded");
  cancel();
}

TEST(Wait, TerminateAndDestructorLeaveNothingRunning) {
  auto p = Process::Spawn(sh("trap '' TERM; sleep 30")).value();
  std::this_thread::sleep_for(50ms);  // let the shell install its trap
  auto start = std::chrono::steady_clock::now();
  // Both the shell and its sleep ignore TERM, so Terminate waits out the full 200 ms and then
  // sends KILL.
  p->Terminate(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(p->Wait().String(), "signal: killed");

  auto q = Process::Spawn(sh("exec sleep 30")).value();
  q->Terminate();  // exits on TERM at once, well before the grace
  EXPECT_EQ(q->Wait().String(), "signal: terminated");

  pid_t pid;
  {
    auto dropped = Process::Spawn(sh("sleep 30")).value();
    pid = dropped->pid();
  }
  // The destructor killed and reaped the child, so kill(pid, 0) already fails without polling.
  EXPECT_FALSE(alive(pid));  // killed and reaped: not even a zombie
}

TEST(LookPath, SearchesPathInOrder) {
  TempDir dir = TempDir::Make("proc-test-").value();
  ASSERT_TRUE(MkdirAll(dir.Join("a"), 0755).ok());
  ASSERT_TRUE(MkdirAll(dir.Join("b"), 0755).ok());
  // The earlier PATH entry holds a non-executable file, so the search moves on to b; the same file
  // named by path fails.
  ASSERT_TRUE(WriteFileAtomic(dir.Join("a/tool"), "", {.mode = 0644}).ok());  // not executable
  ASSERT_TRUE(WriteFileAtomic(dir.Join("b/tool"), "", {.mode = 0755}).ok());
  EXPECT_EQ(*LookPath("tool", dir.Join("a") + ":" + dir.Join("b")), dir.Join("b/tool"));
  EXPECT_EQ(*LookPath(dir.Join("b/tool")), dir.Join("b/tool"));
  EXPECT_FALSE(LookPath(dir.Join("a/tool")).ok());
  EXPECT_EQ(LookPath("tool", dir.Join("a")).error().code(), "not_found");
}

TEST(ExecReplace, ReplacesTheProcessOrReportsWhy) {
  pid_t pid = ::fork();
  // In a forked child: exit 7 is reached only when the exec ran and the given environment held
  // ONLY=yes; 99 means ExecReplace returned.
  if (pid == 0) {
    (void)ExecReplace("/bin/sh", {"sh", "-c", "test \"$ONLY\" = yes && exit 7"},
                      std::vector<std::string>{"ONLY=yes"});
    ::_exit(99);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_EQ(WEXITSTATUS(raw), 7);
  // A failing ExecReplace returns to this test process instead of replacing it.
  auto failed = ExecReplace("/nonexistent-program", {"x"});
  EXPECT_EQ(failed.error().message(), "no such file or directory");
}

TEST(ApplyLimits, SetsCpuAndIgnoresOpenFilesFailure) {
  // The limits are applied in a forked child so they do not stay on the test process; exit 0 means
  // the unsettable open-files limit was ignored.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Far above any hard limit an unprivileged process may raise to.
    bool ok = ApplyLimits({.cpu_seconds = 100, .open_files = 1ull << 40}).ok();
    ::_exit(ok ? 0 : 1);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

}  // namespace
}  // namespace tarvel::base
