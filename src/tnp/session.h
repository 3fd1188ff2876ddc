// The node protocol: many independent byte streams multiplexed over one ordered,
// reliable connection between two nodes (in this system an encrypted tunnel). Each
// stream is opened for a named service with a priority and opaque meta bytes, has its
// own 256 KiB flow-control window per direction, half-closes each way and can be reset.
// The session keeps itself alive with pings, measures the round trip and drops a peer
// that stays silent for longer than Config::dead_after.
//
// Wire frame: type (1 byte), flags (1; bit 0 is FIN), stream id (u32), payload length
// (u32), payload; big-endian, payload at most 1 MiB. The side that dialled opens odd
// stream ids (first id 1), the side that accepted even ones (first id 2).
//
// Every protocol violation by the peer ends the whole session; its error then fails
// every stream, and Open, Accept and Err return it.
//
// A stream's Write hands its bytes to the connection without copying them (its frames
// point into the caller's buffer until they are written), and the session's reader
// copies each DATA payload once, from the connection's buffer into the stream's.
//
// Thread-safe: any number of threads may open, accept, read, write and reset; one
// stream may be read by one thread and written by another at the same time. Each
// session runs three threads of its own (reader, writer, keep-alive); destroying the
// Session shuts it down and joins them. Streams stay valid after their session ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/netconn.h"
#include "base/result.h"

namespace tarvel::tnp {

using base::Error;
using base::Result;
using base::Status;

// 0 is the most urgent, 1 normal, 2 bulk.
using Priority = std::uint8_t;

enum FrameType : std::uint8_t {
  kOpen = 1,
  kData = 2,
  kReset = 3,
  kWindow = 4,
  kPing = 5,
  kPong = 6,
  kGoAway = 7,
};
inline constexpr std::uint8_t kFlagFin = 1;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxFrame = 1 << 20;
inline constexpr std::size_t kMaxData = 16384;
inline constexpr std::int64_t kStreamWindow = 262144;
inline constexpr std::int64_t kWindowThreshold = 131072;
inline constexpr std::size_t kAcceptQueue = 64;
// The most bytes the writer puts into one write of the connection (one tunnel frame):
// small enough that the peer opens one batch while the next is sealed, since a stream's
// window holds only four of them.
inline constexpr std::size_t kWriteBatch = 64 * 1024;
// What the reader asks of the connection at once.
inline constexpr std::size_t kReadChunk = 256 * 1024 + 4096;
inline constexpr std::size_t kMaxResetReason = 256;
// Control frames (PONG, WINDOW, RESET) that may wait for the writer at once; a peer
// that makes more pile up (by pinging without reading) ends the session.
inline constexpr std::size_t kMaxControlFrames = 1024;

struct Config {
  // Zero or negative: 5 s.
  std::chrono::nanoseconds keep_alive{0};
  // Zero or negative: three times keep_alive.
  std::chrono::nanoseconds dead_after{0};
};

class Session;
struct Core;
struct Frame;

class Stream {
 public:
  // Up to n bytes into p, at least 1; 0 at end of stream (after the peer's FIN). Bytes
  // already received come first, even after a reset or the session's end; then the
  // failure's error.
  Result<std::size_t> Read(char* p, std::size_t n);
  // Sends all of p in chunks within the window and returns once every chunk has been
  // handed to the connection; its frames point into p until then. On a failure it
  // returns once no frame does any more: those a writer already took are written
  // first, the others dropped. *written (when given) counts the bytes written, also on
  // failure. After Close: "io: read/write on closed pipe".
  Status Write(std::string_view p, std::size_t* written = nullptr);
  // Half-closes the sending direction (one FIN); reading stays possible. Does nothing
  // when already closed or failed.
  Status Close();
  Status CloseWrite() { return Close(); }
  // Aborts the stream: fails it with "tnp: stream reset" and tells the peer the reason
  // (cut to 256 bytes).
  void Reset(std::string_view reason);

  // True once the stream has failed; Wait blocks until then.
  bool Done();
  void WaitDone();
  // Runs fn once when the stream fails (at once if it already has), on the failing
  // thread with no lock held.
  void OnDone(std::function<void()> fn);

  std::uint32_t ID() const { return id_; }
  const std::string& Service() const { return service_; }
  Priority Prio() const { return prio_; }
  const std::string& Meta() const { return meta_; }

  Stream(std::shared_ptr<Core> s, std::uint32_t id, std::string service, Priority prio, std::string meta);

 private:
  friend struct Core;
  friend struct Frame;
  // Sets the first failure and wakes every waiter; returns the callbacks to run.
  std::vector<std::function<void()>> FailLocked(const Error& e);
  void Fail(const Error& e);
  // The peer's FIN; returns whether the local half was already finished.
  bool MarkFinIn();
  // Appends received bytes to the ring, growing it as needed; takes up to n bytes off it.
  void PushLocked(std::string_view b);
  std::size_t PopLocked(char* p, std::size_t n);

  std::shared_ptr<Core> s_;
  const std::uint32_t id_;
  const std::string service_;
  const Priority prio_;
  const std::string meta_;

  std::mutex mu_;
  std::condition_variable cond_;
  // Received, not yet read: a ring that grows to at most the window and goes once the
  // stream has ended and been read.
  std::unique_ptr<char[]> ring_;    // guarded by mu_
  std::size_t ring_cap_ = 0;        // guarded by mu_
  std::size_t ring_head_ = 0;       // guarded by mu_: where the unread bytes start
  std::size_t ring_size_ = 0;       // guarded by mu_
  bool fin_in_ = false;             // guarded by mu_
  bool fin_out_ = false;            // guarded by mu_
  std::optional<Error> err_;        // guarded by mu_: the first failure
  std::int64_t send_win_ = kStreamWindow;  // guarded by mu_
  std::int64_t consumed_ = 0;       // guarded by mu_
  std::vector<std::function<void()>> on_done_;  // guarded by mu_
};
using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  // A running session over conn, which it owns. first_id is 1 for the side that
  // dialled the connection, 2 for the side that accepted it.
  static std::shared_ptr<Session> New(base::NetConnPtr conn, Config cfg, std::uint32_t first_id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream, usable at once; the peer's refusal arrives as a reset. "tnp: bad
  // open" for a service name of 256 bytes or more, a priority above 2 or a head that
  // does not fit one frame (nothing is sent); the session's error once it has ended.
  Result<StreamPtr> Open(std::string_view service, Priority prio, std::string_view meta);
  // The next stream opened by the peer; the session's error once it has ended.
  Result<StreamPtr> Accept();
  // Sends GOAWAY and ends the session with "tnp: session closed" 50 ms later.
  Status Close();

  // True once the session has ended; Wait blocks until then.
  bool Done() const;
  void Wait() const;
  // Ok while running, then the error that ended the session.
  Status Err() const;
  // The last measured round trip; 0 before the first PONG.
  std::chrono::nanoseconds RTT() const;

 private:
  Session() = default;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace tarvel::tnp
