// The preview-1 functions. Each reads its arguments as raw slots, checks every guest
// range before touching it and answers an errno of the preview-1 ABI.
#include "base/wasm/wasi.h"

#include <openssl/rand.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace tarvel::wasm {
namespace {

// The preview-1 error numbers these functions answer. Every function defined through def hands one
// of them back as its i32 result, and the tests compare against the same numbers, such as 8 for
// EBADF and 21 for EFAULT.
enum Errno : uint32_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNodev = 43,
  kNosys = 52,
  kNotdir = 54,
  kNotsock = 57,
  kNotsup = 58,
  kSpipe = 70,
  kNotcapable = 76,
};

// Filetype written at byte 0 of an fdstat and at byte 16 of a filestat, so every standard stream
// reports itself as a character device, as a terminal would.
constexpr uint8_t kCharacterDevice = 2;
// The only descriptor flag any stream has. The outputs report it, and fd_fdstat_set_flags accepts
// it only on them.
constexpr uint16_t kFdflagAppend = 1;
// Rights reported by fd_fdstat_get. The input gets read and the outputs get write; all three get
// poll and filestat_get, matching the calls that succeed on them.
constexpr uint64_t kRightFdRead = 1 << 1, kRightFdWrite = 1 << 6, kRightPollFdReadwrite = 1 << 27,
                   kRightFdFilestatGet = 1 << 21;

using V = ValType;
// Short names for the parameter lists of the definitions below.
constexpr V I32 = V::kI32, I64 = V::kI64;

// These copy through memcpy so that guest addresses need no alignment; the values go in host byte
// order.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t Get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t Get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// The caller's memory range [ptr, ptr+len), or nullptr.
uint8_t* Guest(HostCall& c, uint64_t ptr, uint64_t len) {
  // A caller without memory gets nullptr, the same as an out-of-range address, so each function
  // answers EFAULT rather than touching anything.
  Memory* m = c.memory();
  return m ? m->Range(ptr, len) : nullptr;
}

// Arguments arrive as untyped 64-bit slots with an i32 in the low 32 bits, so the cast keeps
// exactly the guest's value. The i64 arguments are never read through this.
uint32_t A(const uint64_t* args, int i) { return static_cast<uint32_t>(args[i]); }

// Writes a list of strings the way args_get and environ_get do: pointers at `ptrs`,
// NUL-terminated bytes at `buf`.
uint32_t WriteList(HostCall& c, const std::vector<std::string>& items, uint32_t ptrs, uint32_t buf) {
  // Each string takes its bytes plus a NUL, so {"a", "bc"} needs 5 bytes at buf and 8 bytes of
  // pointers. Both ranges are checked before the first write, so EFAULT leaves guest memory as it
  // was.
  uint64_t total = 0;
  for (const std::string& s : items) total += s.size() + 1;
  uint8_t* p = Guest(c, ptrs, 4ull * items.size());
  uint8_t* b = Guest(c, buf, total);
  if (!p || !b) return kFault;
  uint32_t off = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // The pointer written is a guest address, buf plus the running offset, not a host pointer. For
    // {"a", "bc"} the pointers are buf and buf + 2.
    Put32(p + 4 * i, buf + off);
    std::memcpy(b + off, items[i].data(), items[i].size());
    b[off + items[i].size()] = 0;
    off += static_cast<uint32_t>(items[i].size() + 1);
  }
  return kSuccess;
}

// Answers the count and the byte total, counted as WriteList counts them with the NULs included. A
// guest that sizes its buffers from this call therefore has exactly enough: {"a", "bc"} gives 2
// and 5.
uint32_t WriteSizes(HostCall& c, const std::vector<std::string>& items, uint32_t count_ptr, uint32_t size_ptr) {
  uint64_t total = 0;
  for (const std::string& s : items) total += s.size() + 1;
  uint8_t* n = Guest(c, count_ptr, 4);
  uint8_t* s = Guest(c, size_ptr, 4);
  if (!n || !s) return kFault;
  Put32(n, static_cast<uint32_t>(items.size()));
  Put32(s, static_cast<uint32_t>(total));
  return kSuccess;
}

// Clock ids: 0 realtime, 1 monotonic, 2 process CPU time, 3 thread CPU time.
bool Now(uint32_t id, uint64_t* out) {
  // The result is in nanoseconds for every clock. An unknown id returns false, which the callers
  // turn into EINVAL.
  switch (id) {
    case 0:
      *out = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
      return true;
    case 1:
      *out = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch()).count());
      return true;
    case 2:
    case 3: {
      timespec ts;
      clock_gettime(id == 2 ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &ts);
      *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
      return true;
    }
  }
  // Any id other than the four above.
  return false;
}

// The descriptor flags of a standard stream: the outputs append.
uint16_t StreamFlags(int stream) { return stream == 0 ? 0 : kFdflagAppend; }

}  // namespace

// Every errno-returning function goes through def, whose host function always returns Ok, so a
// failure reaches the guest only as the i32 result. Only proc_exit and poll_oneoff, defined last,
// can end the invocation itself.
void Wasi::AddTo(Store& store, Linker& linker) {
  auto def = [&](const char* name, std::vector<ValType> params, bool returns_errno,
                 std::function<uint32_t(HostCall&, const uint64_t*)> fn) {
    // The result is one i32 errno when returns_errno is set; every def call in this function
    // passes true.
    FuncType t{std::move(params), {}};
    if (returns_errno) t.results.push_back(I32);
    Extern e;
    e.func = store.NewHostFunction(std::move(t), [fn](HostCall& c, const uint64_t* args, uint64_t* results) {
      // The errno lands in the single result slot.
      results[0] = fn(c, args);
      return base::Ok();
    });
    linker.Define("wasi_snapshot_preview1", name, e);
  };
  // Functions no standard stream can serve: EBADF when fd holds nothing, else
  // `stream_errno`.
  auto on_stream = [&](const char* name, std::vector<ValType> params, uint32_t stream_errno) {
    // StreamAt reads argument 0, the descriptor. A descriptor past 2, or one that was closed,
    // gives kClosed and so EBADF.
    def(name, std::move(params), true, [this, stream_errno](HostCall&, const uint64_t* a) -> uint32_t {
      return StreamAt(A(a, 0)) == kClosed ? kBadf : stream_errno;
    });
  };
  // Path functions, whose arguments `dirs` are directory descriptors: EBADF when one
  // holds nothing, else ENOTDIR, since a stream is no directory.
  auto on_dirs = [&](const char* name, std::vector<ValType> params, std::vector<int> dirs) {
    // dirs holds argument positions: path_link checks 0 and 4, path_rename checks 0 and 3, and
    // path_symlink checks only 2, its one descriptor. EBADF wins as soon as any of them is empty.
    def(name, std::move(params), true, [this, dirs](HostCall&, const uint64_t* a) -> uint32_t {
      for (int i : dirs)
        if (StreamAt(A(a, i)) == kClosed) return kBadf;
      return kNotdir;
    });
  };

  // Built once here as "key=value" in the configured order and captured by value by the environ
  // functions. The args functions instead read config_.args through this at each call.
  std::vector<std::string> env;
  for (const auto& [k, v] : config_.env) env.push_back(k + "=" + v);

  def("args_get", {I32, I32}, true, [this](HostCall& c, const uint64_t* a) { return WriteList(c, config_.args, A(a, 0), A(a, 1)); });
  def("args_sizes_get", {I32, I32}, true, [this](HostCall& c, const uint64_t* a) { return WriteSizes(c, config_.args, A(a, 0), A(a, 1)); });
  def("environ_get", {I32, I32}, true, [env](HostCall& c, const uint64_t* a) { return WriteList(c, env, A(a, 0), A(a, 1)); });
  def("environ_sizes_get", {I32, I32}, true, [env](HostCall& c, const uint64_t* a) { return WriteSizes(c, env, A(a, 0), A(a, 1)); });

  // Resolution in nanoseconds. The wall clock reports 1000 to match the microsecond truncation
  // that clock_time_get applies; the other clocks report 1. An unknown id answers EINVAL before
  // the pointer is checked.
  def("clock_res_get", {I32, I32}, true, [](HostCall& c, const uint64_t* a) -> uint32_t {
    uint64_t res;
    switch (A(a, 0)) {
      case 0: res = 1000; break;  // the wall clock counts microseconds
      case 1: case 2: case 3: res = 1; break;
      default: return kInval;
    }
    uint8_t* p = Guest(c, A(a, 1), 8);
    if (!p) return kFault;
    Put64(p, res);
    return kSuccess;
  });
  // The precision argument, the i64 at position 1, is never read.
  def("clock_time_get", {I32, I64, I32}, true, [](HostCall& c, const uint64_t* a) -> uint32_t {
    uint64_t now;
    if (!Now(A(a, 0), &now)) return kInval;
    // Truncates realtime to whole microseconds, e.g. 1234567 ns becomes 1234000, in line with the
    // resolution of 1000 that clock_res_get reports.
    if (A(a, 0) == 0) now = now / 1000 * 1000;
    uint8_t* p = Guest(c, A(a, 2), 8);
    if (!p) return kFault;
    Put64(p, now);
    return kSuccess;
  });

  // The checks run descriptor first, then direction, then memory: EBADF, then ENOTCAPABLE for
  // standard input, then EFAULT. All iovecs are gathered into one string before the sink is
  // called, so a bad iovec anywhere in the list answers EFAULT with nothing delivered.
  def("fd_write", {I32, I32, I32, I32}, true, [this](HostCall& c, const uint64_t* a) -> uint32_t {
    uint32_t iovs = A(a, 1), n = A(a, 2);
    int stream = StreamAt(A(a, 0));
    if (stream == kClosed) return kBadf;
    if (stream == 0) return kNotcapable;
    // Each iovec is 8 bytes, a 32-bit pointer and a 32-bit length. The 8ull keeps the product in
    // 64 bits, so a huge count fails the range check instead of wrapping.
    uint8_t* list = Guest(c, iovs, 8ull * n);
    uint8_t* out = Guest(c, A(a, 3), 4);
    if (!list || !out) return kFault;
    std::string bytes;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t ptr = Get32(list + 8 * i), len = Get32(list + 8 * i + 4);
      uint8_t* p = Guest(c, ptr, len);
      if (!p) return kFault;
      bytes.append(reinterpret_cast<const char*>(p), len);
    }
    // The sink is told the stream, not the descriptor, and is not called for an empty write. The
    // count written back is the total of all iovec lengths.
    if (config_.output && !bytes.empty()) config_.output(stream, bytes);
    Put32(out, static_cast<uint32_t>(bytes.size()));
    return kSuccess;
  });
  def("fd_read", {I32, I32, I32, I32}, true, [this](HostCall& c, const uint64_t* a) -> uint32_t {
    int stream = StreamAt(A(a, 0));
    if (stream == kClosed) return kBadf;
    if (stream != 0) return kNotcapable;
    // The iovec list is range-checked but never read, since nothing is ever copied into it.
    if (!Guest(c, A(a, 1), 8ull * A(a, 2))) return kFault;
    uint8_t* out = Guest(c, A(a, 3), 4);
    if (!out) return kFault;
    Put32(out, 0);  // standard input is always at its end
    return kSuccess;
  });
  def("fd_fdstat_get", {I32, I32}, true, [this](HostCall& c, const uint64_t* a) -> uint32_t {
    int stream = StreamAt(A(a, 0));
    if (stream == kClosed) return kBadf;
    // The 24-byte fdstat holds the filetype at 0, the flags at 2, the base rights at 8 and the
    // inheriting rights at 16, which stay zero.
    uint8_t* p = Guest(c, A(a, 1), 24);
    if (!p) return kFault;
    std::memset(p, 0, 24);
    p[0] = kCharacterDevice;
    uint64_t rights = (stream == 0 ? kRightFdRead : kRightFdWrite) | kRightPollFdReadwrite | kRightFdFilestatGet;
    Put16(p + 2, StreamFlags(stream));
    Put64(p + 8, rights);
    Put64(p + 16, 0);
    return kSuccess;
  });
  // Setting the flags a stream already has is a no-op; no stream can change its flags.
  def("fd_fdstat_set_flags", {I32, I32}, true, [this](HostCall&, const uint64_t* a) -> uint32_t {
    int stream = StreamAt(A(a, 0));
    if (stream == kClosed) return kBadf;
    // Only the low 16 bits count, the width of the flags in the ABI. For example, 1 succeeds on
    // stdout and fails on stdin, and 4 fails everywhere.
    return (A(a, 1) & 0xFFFF) == StreamFlags(stream) ? kSuccess : kNotsup;
  });
  def("fd_filestat_get", {I32, I32}, true, [this](HostCall& c, const uint64_t* a) -> uint32_t {
    if (StreamAt(A(a, 0)) == kClosed) return kBadf;
    // A 64-byte filestat, all zero except for the filetype at byte 16.
    uint8_t* p = Guest(c, A(a, 1), 64);
    if (!p) return kFault;
    std::memset(p, 0, 64);
    p[16] = kCharacterDevice;
    return kSuccess;
  });
  // Closing a stream empties its descriptor, as close(2) does: later calls on it answer
  // EBADF. A program that closes stdout to learn of write errors sees success.
  def("fd_close", {I32}, true, [this](HostCall&, const uint64_t* a) -> uint32_t {
    uint32_t fd = A(a, 0);
    if (StreamAt(fd) == kClosed) return kBadf;
    // A descriptor emptied here is never filled again by any call, since fd_renumber refuses a
    // closed target.
    fds_[fd] = kClosed;
    return kSuccess;
  });
  // Moves the stream of `from` onto `to`, closing what `to` held; both must be open.
  def("fd_renumber", {I32, I32}, true, [this](HostCall&, const uint64_t* a) -> uint32_t {
    uint32_t from = A(a, 0), to = A(a, 1);
    if (StreamAt(from) == kClosed || StreamAt(to) == kClosed) return kBadf;
    // The stream is read before `from` is cleared, so renumbering a descriptor onto itself clears
    // it and then restores it, which makes it a successful no-op.
    int stream = fds_[from];
    fds_[from] = kClosed;
    fds_[to] = stream;
    return kSuccess;
  });
  // No descriptor is a preopened directory; wasi-libc scans from 3 until EBADF.
  def("fd_prestat_get", {I32, I32}, true, [](HostCall&, const uint64_t*) -> uint32_t { return kBadf; });
  def("fd_prestat_dir_name", {I32, I32, I32}, true, [](HostCall&, const uint64_t*) -> uint32_t { return kBadf; });
  // These answer by the nature of the stream alone. Their pointer arguments are never read, so
  // they never answer EFAULT.
  on_stream("fd_seek", {I32, I64, I32, I32}, kSpipe);
  on_stream("fd_tell", {I32, I32}, kSpipe);
  on_stream("fd_pread", {I32, I32, I32, I64, I32}, kSpipe);
  on_stream("fd_pwrite", {I32, I32, I32, I64, I32}, kSpipe);
  on_stream("fd_advise", {I32, I64, I64, I32}, kSpipe);
  on_stream("fd_allocate", {I32, I64, I64}, kNodev);
  on_stream("fd_datasync", {I32}, kInval);
  on_stream("fd_sync", {I32}, kInval);
  on_stream("fd_filestat_set_size", {I32, I64}, kInval);
  on_stream("fd_filestat_set_times", {I32, I64, I64, I32}, kNotsup);
  on_stream("fd_fdstat_set_rights", {I32, I64, I64}, kNotsup);
  on_stream("fd_readdir", {I32, I32, I32, I64, I32}, kNotdir);
  on_stream("sock_accept", {I32, I32, I32}, kNotsock);
  on_stream("sock_recv", {I32, I32, I32, I32, I32, I32}, kNotsock);
  on_stream("sock_send", {I32, I32, I32, I32, I32}, kNotsock);
  on_stream("sock_shutdown", {I32, I32}, kNotsock);
  // The last list holds the argument positions of directory descriptors.
  on_dirs("path_create_directory", {I32, I32, I32}, {0});
  on_dirs("path_filestat_get", {I32, I32, I32, I32, I32}, {0});
  on_dirs("path_filestat_set_times", {I32, I32, I32, I32, I64, I64, I32}, {0});
  on_dirs("path_link", {I32, I32, I32, I32, I32, I32, I32}, {0, 4});
  on_dirs("path_open", {I32, I32, I32, I32, I32, I64, I64, I32, I32}, {0});
  on_dirs("path_readlink", {I32, I32, I32, I32, I32, I32}, {0});
  on_dirs("path_remove_directory", {I32, I32, I32}, {0});
  on_dirs("path_rename", {I32, I32, I32, I32, I32, I32}, {0, 3});
  on_dirs("path_symlink", {I32, I32, I32, I32, I32}, {2});
  on_dirs("path_unlink_file", {I32, I32, I32}, {0});
  // proc_raise always answers ENOSYS, whatever the signal.
  def("proc_raise", {I32}, true, [](HostCall&, const uint64_t*) -> uint32_t { return kNosys; });
  def("sched_yield", {}, true, [](HostCall&, const uint64_t*) -> uint32_t {
    std::this_thread::yield();
    return kSuccess;
  });
  // The whole range is checked once before any bytes are drawn. RAND_bytes takes an int length, so
  // the buffer is filled in pieces of at most 1 MiB; 3 MiB takes three calls. A failed draw
  // answers EIO and leaves the earlier pieces written.
  def("random_get", {I32, I32}, true, [](HostCall& c, const uint64_t* a) -> uint32_t {
    uint32_t len = A(a, 1);
    uint8_t* p = Guest(c, A(a, 0), len);
    if (!p) return kFault;
    while (len > 0) {
      int chunk = static_cast<int>(std::min<uint32_t>(len, 1 << 20));
      if (RAND_bytes(p, chunk) != 1) return kIo;
      p += chunk;
      len -= static_cast<uint32_t>(chunk);
    }
    return kSuccess;
  });

  // proc_exit and poll_oneoff can end the run, so they return errors, not errnos.
  Extern exit;
  exit.func = store.NewHostFunction(FuncType{{I32}, {}}, [this](HostCall&, const uint64_t* a, uint64_t*) -> base::Status {
    // exit_code_ is set before the error is built, so exit_code() already holds the status when
    // the invocation fails with kExit, which RunStart passes on.
    exit_code_ = static_cast<int>(A(a, 0));
    return base::Error::Code(kExit, fmt::format("exit status {}", *exit_code_));
  });
  linker.Define("wasi_snapshot_preview1", "proc_exit", exit);

  Extern poll;
  poll.func = store.NewHostFunction(FuncType{{I32, I32, I32, I32}, {I32}}, [this](HostCall& c, const uint64_t* a, uint64_t* r) -> base::Status {
    // Subscriptions are 48 bytes: userdata, tag, then for a clock its id, timeout,
    // precision and flags (bit 0: absolute); events are 32 bytes.
    uint32_t in = A(a, 0), out = A(a, 1), n = A(a, 2);
    // For every guest-visible error the errno goes into r[0] while the status stays Ok. Only a
    // context that ends during the sleep returns a failed status.
    r[0] = kSuccess;
    // With no subscriptions there is nothing to wait for, so the call answers EINVAL rather than
    // blocking forever.
    if (n == 0) return r[0] = kInval, base::Ok();
    uint8_t* subs = Guest(c, in, 48ull * n);
    uint8_t* events = Guest(c, out, 32ull * n);
    uint8_t* nevents = Guest(c, A(a, 3), 4);
    if (!subs || !events || !nevents) return r[0] = kFault, base::Ok();
    // Every clock subscription becomes a deadline on the monotonic clock, whichever clock it
    // names, so that one wait covers them all.
    std::vector<uint64_t> deadline(n, 0);  // monotonic ns; 0 for fd subscriptions
    uint32_t ready = 0;
    uint64_t now_mono = 0;
    Now(1, &now_mono);
    uint64_t earliest = UINT64_MAX;
    // Appends the next event at index ready. The userdata is copied from the subscription to
    // offset 0, the error goes at 8, the type at 10 and the fd_readwrite flags at 24.
    auto event = [&](uint32_t i, uint16_t err, uint8_t type, uint16_t flags) {
      uint8_t* e = events + 32 * ready++;
      std::memset(e, 0, 32);
      Put64(e, Get64(subs + 48 * i));
      Put16(e + 8, err);
      e[10] = type;
      Put16(e + 24, flags);
    };
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* s = subs + 48 * i;
      uint8_t tag = s[8];
      if (tag == 0) {
        uint32_t id = Get32(s + 16);
        uint64_t timeout = Get64(s + 24);
        bool absolute = (s[40] & 1) != 0;
        uint64_t now = 0;
        if (!Now(id, &now)) {
          event(i, kInval, 0, 0);
          continue;
        }
        // An absolute timeout becomes the time still to go on its own clock: timeout 5e9 with that
        // clock at 3e9 waits 2e9 ns, and one already past waits 0. A relative timeout waits as
        // given.
        uint64_t wait = absolute ? (timeout > now ? timeout - now : 0) : timeout;
        deadline[i] = now_mono + wait;
        earliest = std::min(earliest, deadline[i]);
      } else if (tag == 1 || tag == 2) {
        int stream = StreamAt(Get32(s + 16));
        // Tag 1 asks to read and tag 2 to write. Standard input can only be read and the outputs
        // only written, so the other pairing answers ENOTCAPABLE. All these events are ready at
        // once.
        if (stream == kClosed) event(i, kBadf, tag, 0);
        else if ((tag == 1) != (stream == 0)) event(i, kNotcapable, tag, 0);
        else event(i, kSuccess, tag, stream == 0 ? 1 : 0);  // stdin: at its end (hangup)
      } else {
        // An unknown tag fails the whole call with EINVAL, whatever events were already written.
        return r[0] = kInval, base::Ok();
      }
    }
    // The call sleeps only when no fd event or bad-clock event is ready. Otherwise it returns at
    // once and reports no clocks.
    if (ready == 0 && earliest != UINT64_MAX) {
      if (earliest > now_mono) {
        // Capped at a day, which no caller tells apart from forever.
        uint64_t wait = std::min<uint64_t>(earliest - now_mono, 86400ull * 1000000000ull);
        // WaitFor returns false when the store's context ends first. The context's error, such as
        // cancellation, then ends the invocation in place of an errno.
        if (!c.store.context().WaitFor(std::chrono::nanoseconds(wait))) return c.store.context().Err();
      }
      // After waking, every clock subscription whose deadline is the earliest fires, ties
      // included. Timeouts of 10 ms and 20 ms sleep 10 ms and report only the first.
      for (uint32_t i = 0; i < n; ++i)
        if (subs[48 * i + 8] == 0 && deadline[i] <= earliest) event(i, kSuccess, 0, 0);
    }
    // nevents is written only on this path; the early errno returns leave it untouched.
    Put32(nevents, ready);
    return base::Ok();
  });
  linker.Define("wasi_snapshot_preview1", "poll_oneoff", poll);
}

base::Status Wasi::RunStart(Store& store, Instance* inst) {
  // A missing _start is a plain error with no code, and the results of _start are discarded.
  Function* start = inst->Func("_start");
  if (!start) return base::Error("the module has no _start function");
  auto r = store.Invoke(start, {});
  if (!r.ok()) return std::move(r).error();
  return base::Ok();
}

}  // namespace tarvel::wasm
