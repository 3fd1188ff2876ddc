// Child processes: the build toolchain runner and the process-plugin supervisor start
// programs through Spawn, read their output, wait for them under a Context, and stop
// them together with everything they started in their process group.
//
// A child gets exactly the argv, environment, working directory and standard streams
// asked for; no other descriptor of this program leaks into it. Resource limits and the
// nice value are applied in the child before the program starts, so they hold from its
// first instruction. Exit texts read as the plugin tools print them: "exit status 1",
// "signal: killed".
//
// Cancellation: Wait(ctx, grace) and Run stop a child whose context ends by sending TERM
// to its process group, then KILL to the group after the grace period (3 s by default;
// a grace of 0 sends KILL at once).
//
// Thread-safe: a Process may be waited for, signalled and terminated from several
// threads at once; the child is reaped exactly once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/result.h"

namespace tarvel::base {

inline constexpr std::chrono::milliseconds kDefaultKillGrace{3000};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { kNull, kInherit, kPipe, kFile, kFd };
  Kind kind = Kind::kNull;
  std::string path;  // kFile
  int flags = 0;     // kFile: open(2) flags
  mode_t mode = 0600;
  int fd = -1;       // kFd: a descriptor of this program, duplicated into the child

  static Stdio Null() { return Stdio(); }
  static Stdio Inherit() { return Of(Kind::kInherit); }
  static Stdio Pipe() { return Of(Kind::kPipe); }
  // For standard input: the file read from its start.
  static Stdio ReadFrom(std::string path);
  // For output: the file created or truncated (or appended to), with this mode when created.
  static Stdio WriteTo(std::string path, bool append = false, mode_t mode = 0600);
  static Stdio Descriptor(int fd) {
    Stdio s = Of(Kind::kFd);
    s.fd = fd;
    return s;
  }

 private:
  static Stdio Of(Kind kind) {
    Stdio s;
    s.kind = kind;
    return s;
  }
};

// Limits applied to the child itself, soft and hard alike; 0 leaves a limit as it is.
struct ResourceLimits {
  std::uint64_t cpu_seconds = 0;          // RLIMIT_CPU
  std::uint64_t open_files = 0;           // RLIMIT_NOFILE
  std::uint64_t address_space_bytes = 0;  // RLIMIT_AS
};

// Applies limits to the calling process. A CPU or address-space limit that cannot be
// set is an error ("setrlimit RLIMIT_CPU: operation not permitted"); an open-files
// limit that cannot be set is ignored, since the plugin launcher runs on with the
// inherited one.
Status ApplyLimits(const ResourceLimits& limits);

struct SpawnOptions {
  // argv[0] is passed to the child as given.
  std::vector<std::string> argv;
  // The file to execute. Empty: argv[0], looked up on this program's PATH when it holds
  // no '/'.
  std::string program;
  // "KEY=value" entries, exactly what the child gets; nullopt passes this program's own.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps this program's.
  std::string dir;
  // Put the child in a new process group whose id is its process id.
  bool new_process_group = true;
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  // Standard error goes wherever standard output goes (err is then ignored).
  bool err_to_out = false;
  ResourceLimits limits;
  // The child's scheduling priority, set absolutely.
  std::optional<int> nice;
  // A nice value that cannot be set is ignored and the child runs at this program's
  // priority, instead of failing the start.
  bool nice_best_effort = false;
  // Linux: the signal the child gets when the thread that started it ends (the
  // parent-death signal, kept across exec); 0 for none. A child whose parent is already
  // gone when it would set the signal ends at once. Start such children from a thread
  // that lives as long as they should.
  int parent_death_signal = 0;
  // Linux: open namespace descriptors (such as /proc/PID/ns/user and /proc/PID/ns/net)
  // the child enters, in this order, before anything else; a refused entry fails the
  // start. The caller keeps them open until Spawn returns.
  std::vector<int> join_namespaces;
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Success for a clean exit, else an Error with code "exit_status" and the status text.
Status ExitError(const ExitStatus& status);

// The name of a signal as the plugin tools print it: "killed", "terminated",
// "interrupt", ...; "signal 42" for one without a name.
std::string SignalName(int sig);

class Process;
using ProcessPtr = std::unique_ptr<Process>;

class Process {
 public:
  // Starts the child. Errors: the program not found (`exec: "go": executable file not
  // found in $PATH`), a missing working directory ("chdir /x: no such file or
  // directory"), a stream file that cannot be opened, a limit that cannot be applied in
  // the child, and the exec itself ("fork/exec /x: permission denied").
  static Result<ProcessPtr> Spawn(const SpawnOptions& options);

  // A child that was never waited for is killed with its group and reaped here, so a
  // dropped handle leaves neither a zombie nor a stray process.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // This program's ends of the pipes asked for (invalid otherwise). Take them to read or
  // write on another thread; the Process closes those it still holds when destroyed.
  // Writing to stdin_pipe after the child closed its end raises SIGPIPE in this program
  // unless it ignores that signal (Run guards its own writes).
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // The exit status once the child has ended, without blocking.
  std::optional<ExitStatus> TryWait();
  // Blocks until the child ends.
  ExitStatus Wait();
  // Blocks until the child ends or ctx ends; in the latter case the group gets TERM,
  // then KILL after grace, and the child's final status is returned.
  ExitStatus Wait(const Context& ctx, std::chrono::milliseconds grace = kDefaultKillGrace);
  bool Exited();

  // Signals the child itself, or its whole process group (the child alone when it has
  // no group of its own). Ignored once the child has been reaped, except for the group,
  // which may outlive its leader.
  void Signal(int sig);
  void SignalGroup(int sig);
  // KILL to the group and to the child.
  void Kill();
  // TERM to the group, up to grace for the child to end, then KILL to the group.
  void Terminate(std::chrono::milliseconds grace = kDefaultKillGrace);

 private:
  Process() = default;
  std::optional<ExitStatus> reapLocked(bool block);
  void waitChunk(std::chrono::milliseconds d);

  pid_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd pidfd_;  // Linux: readable once the child has ended; invalid elsewhere
  UniqueFd in_, out_, err_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_
};

struct RunOptions {
  // Written to the child's standard input, which is then closed; nullopt keeps the
  // SpawnOptions' choice.
  std::optional<std::string> input;
  // Bytes kept of each output stream; the rest is read and dropped.
  std::size_t max_output = 16 << 20;
  std::chrono::milliseconds grace = kDefaultKillGrace;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output, or both streams with err_to_out
  std::string err;
  bool truncated = false;  // some output went past max_output
};

// Starts the child with its output streams on pipes, collects both until they close,
// and waits for it. When ctx ends first, the child's group is stopped as in Wait and
// the result still holds what was read; the caller tells that case by ctx.Err().
Result<RunResult> Run(const Context& ctx, SpawnOptions options, const RunOptions& run = {});

// The path of an executable: a name holding '/' is checked as it is; otherwise each
// directory of PATH (this program's, or the given text) is searched. Fails with
// `exec: "name": executable file not found in $PATH` (code "not_found").
Result<std::string> LookPath(const std::string& name);
Result<std::string> LookPath(const std::string& name, const std::string& path_list);

// The processes of this machine that belong to process group pgid, found through /proc
// (Linux; empty elsewhere and when /proc cannot be read).
std::vector<pid_t> ProcessGroupMembers(pid_t pgid);
// The working directory of a process (Linux: /proc/PID/cwd); an error when it cannot be
// read (no such process, no permission, or not Linux).
Result<std::string> ProcessWorkingDir(pid_t pid);

// Replaces this process with program (execve). Returns only on failure, with the bare
// reason as the message ("no such file or directory"). env nullopt keeps this
// program's environment.
Status ExecReplace(const std::string& program, const std::vector<std::string>& argv,
                   const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace tarvel::base
