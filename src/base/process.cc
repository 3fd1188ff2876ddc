/*
 * Starts and manages child processes. Spawn resolves the program, opens each standard stream and
 * builds argv and the environment before fork. The child then applies the parent-death signal,
 * namespaces, process group, descriptor moves, working directory, limits and priority, and calls
 * execve. Any failed step writes its stage and errno to a close-on-exec status pipe, so the parent
 * reads either that report or end of file at a successful exec. Process reaps under a mutex and
 * signals the child or its group; Run adds a poll loop that feeds input and collects bounded
 * output.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tarvel::base {
namespace {

using Ms = std::chrono::milliseconds;

// Lowercases the first letter of strerror's text so it reads well inside a message, e.g.
// "Operation not permitted" becomes "operation not permitted"; the case is kept when the second
// character is not above 'Z', as for a leading word in capitals.
std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// What the child reports through the status pipe when it cannot start the program.
enum ChildStage : int {
  // Each value tells childError which call failed; kStageExec and any unknown value fall to its
  // default fork/exec path error.
  kStageDup = 1,
  kStageChdir,
  kStageCpu,
  kStageAs,
  kStageNice,
  kStageDeathSignal,
  kStageNamespace,
  kStageExec
};

// Written whole in one write to the status pipe; the parent counts it as a report only when it
// reads exactly this struct's size.
struct ChildFailure {
  int stage;
  int err;
};

// Every call below runs in the forked child and is async-signal-safe.
[[noreturn]] void childFail(int fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Sets the soft and hard limits to the same value, so the child cannot raise the soft one back.
bool setLimit(int resource, std::uint64_t value) {
  struct rlimit rl;
  rl.rlim_cur = static_cast<rlim_t>(value);
  rl.rlim_max = static_cast<rlim_t>(value);
  return ::setrlimit(resource, &rl) == 0;
}

// Closes every descriptor from lowest upward except keep, using close_range in two spans around
// keep where available and otherwise one close per number up to the open-file limit, capped at
// 65536; e.g. lowest 3 and keep 5 close 3 to 4, then 6 onward.
void closeFrom(int lowest, int keep) {
#if defined(__linux__) && defined(SYS_close_range)
  if (keep > lowest) ::syscall(SYS_close_range, lowest, keep - 1, 0);
  if (::syscall(SYS_close_range, std::max(lowest, keep + 1), ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowest; fd < max; fd++)
    if (fd != keep) ::close(fd);
}

// Turns the child's stage report into the error Spawn returns; the exec stage names the program
// along with execve's errno.
Error childError(const ChildFailure& f, const std::string& program, const std::string& dir) {
  switch (f.stage) {
    case kStageChdir: return PathError("chdir", dir, f.err);
    case kStageCpu:
      return Error::Code("io", "setrlimit RLIMIT_CPU: " + errnoText(f.err));
    case kStageAs: return Error::Code("io", "setrlimit RLIMIT_AS: " + errnoText(f.err));
    case kStageNice: return Error::Code("io", "setpriority: " + errnoText(f.err));
    case kStageDeathSignal: return Error::Code("io", "prctl PR_SET_PDEATHSIG: " + errnoText(f.err));
    case kStageNamespace: return Error::Code("io", "setns: " + errnoText(f.err));
    case kStageDup: return Error::Code("io", "fork/exec " + program + ": " + errnoText(f.err));
    default: return PathError("fork/exec", program, f.err);
  }
}

// Accepts any non-directory with at least one execute bit for anyone; a directory or a file with
// none gives EACCES, and a failed stat gives its errno.
bool isExecutable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// A status that neither exited nor was signaled leaves the ExitStatus default-constructed.
ExitStatus decodeStatus(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
#ifdef WCOREDUMP
    s.core_dumped = WCOREDUMP(raw);
#endif
  }
  return s;
}

// Opens what one standard stream needs in this program; the child duplicates it.
Result<UniqueFd> openStream(const Stdio& s, bool input, UniqueFd* parent_end) {
  switch (s.kind) {
    case Stdio::Kind::kNull: {
      int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return PathError("open", "/dev/null", errno);
      return UniqueFd(fd);
    }
    // Inherit opens nothing: the child keeps this program's own descriptor at that number.
    case Stdio::Kind::kInherit: return UniqueFd();
    case Stdio::Kind::kFd: {
      // The duplicate is placed at 3 or above and marked close-on-exec, so the caller's descriptor
      // stays the caller's.
      int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Error::Code("io", fmt::format("dup {}: {}", s.fd, errnoText(errno)));
      return UniqueFd(fd);
    }
    case Stdio::Kind::kFile: {
      int fd = ::open(s.path.c_str(), s.flags | O_CLOEXEC, s.mode);
      if (fd < 0) return PathError("open", s.path, errno);
      return UniqueFd(fd);
    }
    case Stdio::Kind::kPipe: {
      int p[2];
#if defined(__linux__)
      if (::pipe2(p, O_CLOEXEC) != 0) return Error::Code("io", "pipe: " + errnoText(errno));
#else
      if (::pipe(p) != 0) return Error::Code("io", "pipe: " + errnoText(errno));
      ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
      // For input the child reads the pipe's read end and this program keeps the write end; for
      // output it is the reverse.
      if (input) {
        parent_end->Reset(p[1]);
        return UniqueFd(p[0]);
      }
      parent_end->Reset(p[0]);
      return UniqueFd(p[1]);
    }
  }
  return UniqueFd();
}

// Run uses this on the input pipe, so a write to a full pipe returns EAGAIN instead of blocking
// its loop.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Stdio Stdio::ReadFrom(std::string path) {
  Stdio s;
  s.kind = Kind::kFile;
  s.path = std::move(path);
  s.flags = O_RDONLY;
  return s;
}

// append chooses O_APPEND, otherwise the file is truncated; mode applies only when the file is
// created.
Stdio Stdio::WriteTo(std::string path, bool append, mode_t mode) {
  Stdio s;
  s.kind = Kind::kFile;
  s.path = std::move(path);
  s.flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  s.mode = mode;
  return s;
}

// Applies to this process the same limits Spawn's child applies; a zero field is skipped, and a
// failure to set the open-file limit is ignored.
Status ApplyLimits(const ResourceLimits& limits) {
  if (limits.cpu_seconds > 0 && !setLimit(RLIMIT_CPU, limits.cpu_seconds))
    return Error::Code("io", "setrlimit RLIMIT_CPU: " + errnoText(errno));
  if (limits.open_files > 0) (void)setLimit(RLIMIT_NOFILE, limits.open_files);
  if (limits.address_space_bytes > 0 && !setLimit(RLIMIT_AS, limits.address_space_bytes))
    return Error::Code("io", "setrlimit RLIMIT_AS: " + errnoText(errno));
  return Ok();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGSYS: return "bad system call";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    // Signals not listed, real-time ones included, are given by number, e.g. "signal 40".
    default: return fmt::format("signal {}", sig);
  }
}

std::string ExitStatus::String() const {
  // A signal takes precedence over the code, e.g. SIGSEGV with a core reads "signal: segmentation
  // fault (core dumped)"; otherwise the text reads like "exit status 2".
  std::string text = signal != 0 ? "signal: " + SignalName(signal) : fmt::format("exit status {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Status ExitError(const ExitStatus& status) {
  if (status.success()) return Ok();
  return Error::Code("exit_status", status.String());
}

Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as an empty list, which still tries the current directory once.
  return LookPath(name, path != nullptr ? path : "");
}

Result<std::string> LookPath(const std::string& name, const std::string& path_list) {
  int err = 0;
  // A name containing a slash is taken as a path and not searched; ENOENT gives not_found and any
  // other failure gives permission.
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name, &err)) return name;
    return Error::Code(err == ENOENT ? "not_found" : "permission",
                       fmt::format("exec: \"{}\": stat {}: {}", name, name, errnoText(err)));
  }
  if (!name.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path_list.find(':', start);
      // An empty entry, as in "/bin::/usr/bin" or with a leading or trailing colon, stands for the
      // current directory.
      std::string dir = path_list.substr(start, colon == std::string::npos ? colon : colon - start);
      if (dir.empty()) dir = ".";
      std::string candidate = JoinPath(dir, name);
      if (isExecutable(candidate, &err)) return candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Reached for an empty name and when no entry holds an executable.
  return Error::Code("not_found",
                     fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// Scans every numeric /proc entry and keeps the pids whose stat pgrp field equals pgid, skipping
// zombies; the list is empty on other systems and for pgid <= 0.
std::vector<pid_t> ProcessGroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
#if defined(__linux__)
  if (pgid <= 0) return out;
  auto entries = ReadDir("/proc");
  if (!entries.ok()) return out;
  for (const DirEntry& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = ReadFileLimited("/proc/" + e.name + "/stat", 4096);
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so the
    // fields are counted from the last ')'.
    std::size_t close = stat->rfind(')');
    // The state letter sits two characters past ')'; Z marks a zombie.
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') continue;
    int field = 0;
    long long value = 0;
    bool digits = false;
    // Fields after ')' are counted by spaces: field 1 is the state, 2 the ppid and 3 the pgrp;
    // e.g. ") S 1 1234 1234" gives pgrp 1234.
    for (std::size_t i = close + 1; i < stat->size() && field <= 3; i++) {
      char c = (*stat)[i];
      if (c == ' ') {
        if (field == 3 && digits) break;
        field++;
        value = 0;
        digits = false;
      } else if (field == 3 && c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        digits = true;
      }
    }
    if (field == 3 && digits && value == pgid) out.push_back(static_cast<pid_t>(std::atoll(e.name.c_str())));
  }
#else
  (void)pgid;
#endif
  return out;
}

Result<std::string> ProcessWorkingDir(pid_t pid) {
#if defined(__linux__)
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buf[4096];
  // readlink does not terminate the text, so n bounds it.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", link, errno);
  return std::string(buf, static_cast<std::size_t>(n));
#else
  (void)pid;
  return Error::Code("unsupported", "the working directory of a process is not known on this system");
#endif
}

// Replaces this process with program, passing the current environ when env is empty; it returns
// only when execve fails, with that errno's text.
Status ExecReplace(const std::string& program, const std::vector<std::string>& argv,
                   const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> args, envp;
  // execve takes non-const pointers but does not write through them; the strings must outlive the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  ::execve(program.c_str(), args.data(), env ? envp.data() : environ);
  return Error::Code("io", errnoText(errno));
}

Result<ProcessPtr> Process::Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return Error::Code("bad_request", "exec: no command");
  // An empty program means argv[0] is looked up in PATH.
  std::string program = o.program;
  if (program.empty()) {
    TRY(program, LookPath(o.argv[0]));
  }
  // The directory is checked here so that a bad one is reported before any fork; the child still
  // calls chdir later.
  if (!o.dir.empty()) {
    struct stat st;
    if (::stat(o.dir.c_str(), &st) != 0) return PathError("chdir", o.dir, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", o.dir, ENOTDIR);
  }

  ProcessPtr p(new Process());
  UniqueFd child_in, child_out, child_err;
  TRY(child_in, openStream(o.in, true, &p->in_));
  TRY(child_out, openStream(o.out, false, &p->out_));
  // With err_to_out no stderr is opened, because stderr follows stdout.
  if (!o.err_to_out) {
    TRY(child_err, openStream(o.err, false, &p->err_));
  }

  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args, envp;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** child_env = o.env ? envp.data() : environ;
  // inherit[i] says the child keeps this program's descriptor i; under err_to_out, stderr follows
  // stdout's choice.
  const bool inherit[3] = {o.in.kind == Stdio::Kind::kInherit, o.out.kind == Stdio::Kind::kInherit,
                           o.err_to_out ? o.out.kind == Stdio::Kind::kInherit
                                        : o.err.kind == Stdio::Kind::kInherit};
  // When stdout is inherited there is no source for stderr to copy, so the child copies its own
  // descriptor 1 onto 2 instead.
  const bool err_follows_inherited_out = o.err_to_out && o.out.kind == Stdio::Kind::kInherit;
  const int sources[3] = {child_in.get(), child_out.get(),
                          o.err_to_out ? child_out.get() : child_err.get()};

  int status_pipe[2];
#if defined(__linux__)
  // The status pipe is close-on-exec, so a successful execve closes the child's write end and the
  // parent's read sees end of file.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return Error::Code("io", "pipe: " + errnoText(errno));
#else
  if (::pipe(status_pipe) != 0) return Error::Code("io", "pipe: " + errnoText(errno));
  ::fcntl(status_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(status_pipe[1], F_SETFD, FD_CLOEXEC);
#endif
  UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);

  // Taken before fork so the child can tell whether its parent has already changed.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return PathError("fork/exec", program, errno);
  if (pid == 0) {
    int report = status_write.get();
#if defined(__linux__)
    if (o.parent_death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) childFail(report, kStageDeathSignal, errno);
      // Checked after setting it: a parent that ended before would never send it.
      if (::getppid() != parent) ::_exit(127);
    }
    // Namespaces are entered in the given order, before exec, so the program starts inside them.
    for (int ns : o.join_namespaces)
      if (::setns(ns, 0) != 0) childFail(report, kStageNamespace, errno);
#else
    (void)parent;
    if (!o.join_namespaces.empty()) childFail(report, kStageNamespace, ENOSYS);
#endif
    // The parent makes the same setpgid call after fork, so the group exists whichever side runs
    // first.
    if (o.new_process_group) ::setpgid(0, 0);
    // Move the sources above the standard descriptors first, so that none of them is
    // overwritten by an earlier dup2.
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; i++) {
      if (inherit[i] || sources[i] < 0) continue;
      moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) childFail(report, kStageDup, errno);
    }
    for (int i = 0; i < 3; i++)
      if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) childFail(report, kStageDup, errno);
    if (err_follows_inherited_out && ::dup2(1, 2) < 0) childFail(report, kStageDup, errno);
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) childFail(report, kStageChdir, errno);
    if (o.limits.cpu_seconds > 0 && !setLimit(RLIMIT_CPU, o.limits.cpu_seconds))
      childFail(report, kStageCpu, errno);
    // A failure to set the open-file limit does not stop the start.
    if (o.limits.open_files > 0) (void)setLimit(RLIMIT_NOFILE, o.limits.open_files);
    if (o.limits.address_space_bytes > 0 && !setLimit(RLIMIT_AS, o.limits.address_space_bytes))
      childFail(report, kStageAs, errno);
    // With nice_best_effort a refused priority, such as a lower nice value without privilege, is
    // ignored.
    if (o.nice && ::setpriority(PRIO_PROCESS, 0, *o.nice) != 0 && !o.nice_best_effort)
      childFail(report, kStageNice, errno);
    // The program starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Closes everything above 2 except the status pipe's write end, which close-on-exec then
    // closes at execve.
    closeFrom(3, report);
    ::execve(program.c_str(), args.data(), child_env);
    // Reached only when execve failed; its errno goes out with kStageExec.
    childFail(report, kStageExec, errno);
  }

  p->pid_ = pid;
  p->own_group_ = o.new_process_group;
  if (o.new_process_group) ::setpgid(pid, pid);  // also in the parent, so no signal races it
  // The parent drops its write end so the read below ends at exec or exit instead of waiting on
  // its own copy; the child's stream ends are closed too, leaving the parent only its pipe ends.
  status_write.Reset();
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  // A full report means the child never started the program and has exited, so it is reaped before
  // the error is returned; anything else, end of file included, means execve succeeded.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    p->status_ = decodeStatus(raw);
    return childError(failure, program, o.dir);
  }
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A pidfd lets waitChunk poll for the exit instead of sleeping; without one the Process still
  // works.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    p->pidfd_.Reset(pidfd);
  }
#endif
  return p;
}

// A child not yet reaped is killed, its group first when it has one, then reaped with a blocking
// wait.
Process::~Process() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0 || status_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reapLocked(true);
}

// The caller holds mu_. Once status_ is set it never changes, so later calls return it without
// waitpid.
std::optional<ExitStatus> Process::reapLocked(bool block) {
  if (status_) return status_;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(raw);
      return status_;
    }
    // waitpid returns 0 only under WNOHANG, while the child still runs.
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Someone else reaped it (SIGCHLD ignored): the status is lost, the child is gone.
    status_ = ExitStatus{};
    return status_;
  }
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return reapLocked(false);
}

bool Process::Exited() { return TryWait().has_value(); }

// With a pidfd, poll returns as soon as the child exits or after d; without one the sleep lasts at
// most 10 ms, so an exit is still noticed soon.
void Process::waitChunk(Ms d) {
  if (pidfd_.valid()) {
    struct pollfd pfd{pidfd_.get(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(d.count()));
  } else {
    std::this_thread::sleep_for(std::min(d, Ms(10)));
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto s = TryWait()) return *s;
    waitChunk(Ms(1000));
  }
}

// On cancellation SIGTERM goes to the group, and SIGKILL follows once grace has passed; a zero
// grace skips SIGTERM and kills on the next pass. kill_at is set once, so later passes do not
// restart the grace.
ExitStatus Process::Wait(const Context& ctx, Ms grace) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  for (;;) {
    if (auto s = TryWait()) return *s;
    if (!kill_at && ctx.Done()) {
      kill_at = Clock::now() + grace;
      if (grace.count() > 0) SignalGroup(SIGTERM);
    }
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      Kill();
      killed = true;
    }
    waitChunk(Ms(20));
  }
}

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::SignalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0) return;
  // The group id stays reserved while any member lives, so it is safe to signal after
  // the leader was reaped; a group without members just answers ESRCH.
  if (own_group_) ::kill(-pid_, sig);
  else if (!status_) ::kill(pid_, sig);
}

void Process::Kill() {
  SignalGroup(SIGKILL);
  Signal(SIGKILL);
}

// Sends SIGTERM, waits up to grace in chunks of at most 20 ms, then always sends SIGKILL, which
// also reaches group members still running.
void Process::Terminate(Ms grace) {
  using Clock = std::chrono::steady_clock;
  SignalGroup(SIGTERM);
  auto until = Clock::now() + grace;
  while (!Exited() && Clock::now() < until)
    waitChunk(std::min(Ms(20), std::chrono::duration_cast<Ms>(until - Clock::now()) + Ms(1)));
  Kill();
}

// Forces stdout, stderr unless it is merged, and stdin when input is given onto pipes, so the loop
// below owns every pipe end it reads or writes.
Result<RunResult> Run(const Context& ctx, SpawnOptions options, const RunOptions& run) {
  options.out = Stdio::Pipe();
  if (!options.err_to_out) options.err = Stdio::Pipe();
  if (run.input) options.in = Stdio::Pipe();
  TRY(ProcessPtr p, Process::Spawn(options));

  RunResult result;
  std::string_view input = run.input ? std::string_view(*run.input) : std::string_view();
  UniqueFd in = std::move(p->stdin_pipe());
  if (in.valid()) {
    setNonBlocking(in.get());
    // Empty input closes stdin at once, so the child sees end of file.
    if (input.empty()) in.Reset();
  }
  UniqueFd out = std::move(p->stdout_pipe());
  UniqueFd err = std::move(p->stderr_pipe());

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  char buf[65536];
  // Reads once per ready event; EAGAIN returns with the pipe still open, while end of file or
  // another error closes it.
  auto drain = [&](UniqueFd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return;
        fd.Reset();
        return;
      }
      // Bytes beyond max_output are still read but discarded and set truncated, keeping the pipe
      // drained; e.g. max_output 10 with 8 kept and 5 read keeps 2.
      std::size_t room = run.max_output - std::min(run.max_output, into.size());
      if (static_cast<std::size_t>(n) > room) result.truncated = true;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      return;
    }
  };

  // Loops until every pipe is closed, or until the child was killed and reaped.
  while (out.valid() || err.valid() || in.valid()) {
    if (!kill_at && ctx.Done()) {
      kill_at = Clock::now() + run.grace;
      if (run.grace.count() > 0) p->SignalGroup(SIGTERM);
    }
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      p->Kill();
      killed = true;
    }
    // Once the group was killed and the child is gone, a descendant that escaped the
    // group must not keep us reading forever.
    if (killed && p->Exited()) break;

    struct pollfd fds[3];
    int count = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.valid()) fds[out_i = count++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[err_i = count++] = {err.get(), POLLIN, 0};
    if (in.valid()) fds[in_i = count++] = {in.get(), POLLOUT, 0};
    // The 20 ms timeout keeps the cancellation checks running when no pipe is ready.
    int ready = ::poll(fds, count, 20);
    if (ready < 0 && errno != EINTR) return Error::Code("io", "poll: " + errnoText(errno));
    if (ready <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0) drain(out, result.out);
    if (err_i >= 0 && fds[err_i].revents != 0) drain(err, result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // POLLERR or POLLHUP on the write end means the reader has gone.
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in.Reset();  // the child closed its input
      } else {
        // MSG_NOSIGNAL does not exist for pipes; a child that closed its end gives EPIPE
        // here only while SIGPIPE is blocked for this thread.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        // Writes at most 64 KiB at a time; the non-blocking pipe may take fewer bytes, and the
        // rest stays in input for the next pass.
        ssize_t n = ::write(in.get(), input.data(), std::min<std::size_t>(input.size(), 65536));
        int write_err = errno;
        if (n < 0 && write_err == EPIPE) {
          struct timespec zero = {0, 0};
          // Takes the pending SIGPIPE raised by the failed write, so it is not delivered when the
          // mask is restored.
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // An error other than EAGAIN or EINTR, or all input written, closes stdin, which gives the
        // child end of file.
        if ((n < 0 && write_err != EAGAIN && write_err != EINTR) || input.empty()) in.Reset();
      }
    }
  }
  // The pipes are done but the child may still run; Wait applies the same cancellation and grace
  // before returning its status.
  result.status = p->Wait(ctx, run.grace);
  return result;
}

}  // namespace tarvel::base
