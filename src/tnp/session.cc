#include "tnp/session.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"

namespace tarvel::tnp {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using base::GetU32BE;
using base::PutU32BE;

std::string U64Bytes(std::uint64_t v) {
  std::string s(8, '\0');
  base::PutU64BE(s.data(), v);
  return s;
}

Error BadOpen() { return Error("tnp: bad open"); }
Error StreamReset() { return Error::Code("stream_reset", "tnp: stream reset"); }
Error SessionClosed() { return Error("tnp: session closed"); }

void RunAll(std::vector<std::function<void()>>& fns) {
  for (auto& fn : fns) fn();
}

}  // namespace

// A frame waiting for the writer, with the slot its writer's result goes to.
struct Frame {
  std::uint8_t typ = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  std::shared_ptr<std::promise<Status>> done;
};

// The state a session's threads and streams share. Lock order: mu, then a stream's mu.
struct Core : std::enable_shared_from_this<Core> {
  base::NetConnPtr conn;
  std::chrono::nanoseconds keep_alive{};
  std::chrono::nanoseconds dead_after{};
  std::uint32_t parity = 0;

  mutable std::mutex mu;
  std::condition_variable qcond;       // wakes the writer
  std::condition_variable accept_cond;  // wakes Accept
  mutable std::condition_variable closed_cond;  // wakes the keep-alive and Wait
  std::uint32_t next_id = 0;                    // guarded by mu
  std::map<std::uint32_t, StreamPtr> streams;   // guarded by mu
  std::deque<StreamPtr> accept;                 // guarded by mu
  std::deque<Frame> queues[3];                  // guarded by mu
  std::size_t control_frames = 0;               // guarded by mu: PONG, WINDOW, RESET in queues[0]
  bool closed = false;                          // guarded by mu
  bool writing = false;                         // guarded by mu: a thread holds the writer's role
  std::optional<Error> close_err;               // guarded by mu
  std::optional<SteadyClock::time_point> close_at;  // guarded by mu: Close's delayed shutdown

  std::atomic<std::int64_t> last_recv{0};
  std::atomic<std::int64_t> rtt{0};

  // Queues a stream's own frame (OPEN, DATA); these queues are bounded by the writers
  // themselves, each of which waits for its frame's result.
  // wake: whether the writer thread is to write it; the callers that don't call Flush.
  Status Queue(Frame f, Priority prio, bool wake = true) {
    std::lock_guard lock(mu);
    if (closed) return *close_err;
    return QueueLocked(std::move(f), prio, wake);
  }

  Status QueueLocked(Frame f, Priority prio, bool wake = true) {
    if (f.typ == kPong || f.typ == kWindow || f.typ == kReset) ++control_frames;
    queues[prio].push_back(std::move(f));
    if (wake && !writing) qcond.notify_one();
    return base::Ok();
  }

  void Remove(std::uint32_t id, const Stream* st) {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it != streams.end() && it->second.get() == st) streams.erase(it);
  }

  void Shutdown(const Error& err) {
    std::vector<std::function<void()>> callbacks;
    std::vector<std::shared_ptr<std::promise<Status>>> pending;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      close_err = err;
      closed = true;
      for (auto& [id, st] : streams) {
        std::lock_guard slock(st->mu_);
        auto fns = st->FailLocked(err);
        callbacks.insert(callbacks.end(), fns.begin(), fns.end());
      }
      streams.clear();
      for (auto& q : queues) {
        for (auto& f : q)
          if (f.done) pending.push_back(f.done);
        q.clear();
      }
      control_frames = 0;
      accept.clear();
      qcond.notify_all();
      accept_cond.notify_all();
      closed_cond.notify_all();
    }
    for (auto& p : pending) p->set_value(err);
    RunAll(callbacks);
    (void)conn->Close();
  }

  bool AnyQueuedLocked() const { return !queues[0].empty() || !queues[1].empty() || !queues[2].empty(); }

  // Writes what is queued, most urgent first, in batches of up to kWriteBatch bytes with
  // one write of the connection each, until the queues are empty. One thread at a time
  // holds the writer's role: the writer thread, or a stream's own caller that found no
  // writer busy, which saves it two thread hand-overs per batch. Called with lock held;
  // returns with it held, false when the connection failed and the session ended.
  bool DrainLocked(std::unique_lock<std::mutex>& lock) {
    writing = true;
    std::string out;
    std::vector<Frame> batch;
    while (!closed && AnyQueuedLocked()) {
      for (int q = 0; q < 3; ++q) {
        while (!queues[q].empty() &&
               (batch.empty() || out.size() + kHeaderSize + queues[q].front().payload.size() <= kWriteBatch)) {
          Frame& f = queues[q].front();
          if (f.typ == kPong || f.typ == kWindow || f.typ == kReset) --control_frames;
          std::size_t at = out.size();
          out.resize(at + kHeaderSize);
          out[at] = static_cast<char>(f.typ);
          out[at + 1] = static_cast<char>(f.flags);
          PutU32BE(&out[at + 2], f.stream);
          PutU32BE(&out[at + 6], static_cast<std::uint32_t>(f.payload.size()));
          out.append(f.payload);
          f.payload.clear();
          batch.push_back(std::move(f));
          queues[q].pop_front();
        }
      }
      lock.unlock();
      Status st = conn->Write(out);
      for (Frame& f : batch)
        if (f.done) f.done->set_value(st);
      batch.clear();
      out.clear();
      if (!st.ok()) {
        Shutdown(st.error());
        lock.lock();
        writing = false;
        return false;
      }
      lock.lock();
    }
    writing = false;
    return true;
  }

  // Writes the queued frames on the calling thread unless a writer is already busy, in
  // which case that writer takes them before it stops.
  void Flush() {
    std::unique_lock lock(mu);
    if (!writing) (void)DrainLocked(lock);
  }

  void WriterLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      qcond.wait(lock, [&] { return closed || (!writing && AnyQueuedLocked()); });
      if (closed || !DrainLocked(lock)) return;
    }
  }

  // Streams that got data since the reader last woke their readers.
  std::vector<StreamPtr> to_wake;  // the reader thread's own

  void WakeReaders() {
    for (auto& st : to_wake) {
      std::lock_guard lock(st->mu_);
      st->cond_.notify_all();
    }
    to_wake.clear();
  }

  // Makes at least need bytes available in in[lo, hi), reading from the connection in
  // large pieces. Before a read that may block, the streams that got data are woken, so a
  // stream's reader wakes once per piece rather than once per frame.
  Status Fill(std::string& in, std::size_t& lo, std::size_t& hi, std::size_t need, std::size_t* got) {
    if (got) *got = hi - lo;
    while (hi - lo < need) {
      if (lo == hi) lo = hi = 0;
      if (in.size() - lo < need) {
        std::memmove(in.data(), in.data() + lo, hi - lo);
        hi -= lo;
        lo = 0;
        if (in.size() < need) in.resize(need);
      }
      WakeReaders();
      TRY(std::size_t k, conn->Read(in.data() + hi, in.size() - hi));
      if (k == 0) return hi == lo && got ? Status(base::Ok()) : Status(base::UnexpectedEofError());
      hi += k;
      if (got) *got = hi - lo;
    }
    return base::Ok();
  }

  void ReaderLoop() {
    // However the loop ends, the streams waiting to be woken are woken and let go: they
    // hold the session, so keeping them would keep it alive.
    struct WakeOnExit {
      Core* core;
      ~WakeOnExit() { core->WakeReaders(); }
    } wakeOnExit{this};
    std::string in(kReadChunk, '\0');
    std::size_t lo = 0, hi = 0;
    for (;;) {
      std::size_t got = 0;
      Status st = Fill(in, lo, hi, kHeaderSize, &got);
      if (st.ok() && got == 0) st = Error::Code("eof", "EOF");
      if (!st.ok()) {
        WakeReaders();
        Shutdown(st.error());
        return;
      }
      last_recv.store(UnixNanos());
      const char* hdr = in.data() + lo;
      std::uint8_t typ = static_cast<std::uint8_t>(hdr[0]);
      std::uint8_t flags = static_cast<std::uint8_t>(hdr[1]);
      std::uint32_t id = GetU32BE(hdr + 2);
      std::uint32_t len = GetU32BE(hdr + 6);
      if (len > kMaxFrame) {
        WakeReaders();
        Shutdown(Error("tnp: frame too large"));
        return;
      }
      lo += kHeaderSize;
      if (len > 0) {
        Status ps = Fill(in, lo, hi, len, nullptr);
        if (!ps.ok()) {
          WakeReaders();
          Shutdown(ps.error());
          return;
        }
      }
      std::string payload(in.data() + lo, len);
      lo += len;
      if (lo == hi) lo = hi = 0;
      if (in.size() > 2 * kReadChunk && hi == 0) {
        in.resize(kReadChunk);
        in.shrink_to_fit();
      }
      bool fin = (flags & kFlagFin) != 0;
      switch (typ) {
        case kOpen:
          if (!HandleOpen(id, fin, payload)) return;
          break;
        case kData:
          if (!HandleData(id, fin, std::move(payload))) return;
          break;
        case kReset:
          if (auto s = Find(id)) {
            s->Fail(StreamReset());
            Remove(id, s.get());
          }
          break;
        case kWindow:
          if (payload.size() == 4) {
            if (auto s = Find(id)) {
              std::lock_guard lock(s->mu_);
              s->send_win_ = std::min<std::int64_t>(s->send_win_ + GetU32BE(payload.data()), 0x7fffffff);
              s->cond_.notify_all();
            }
          }
          break;
        case kPing:
          if (!QueueControl(Frame{kPong, 0, 0, std::move(payload), nullptr})) return;
          break;
        case kPong:
          if (payload.size() == 8)
            rtt.store(UnixNanos() - static_cast<std::int64_t>(base::GetU64BE(payload.data())));
          break;
        case kGoAway:
          Shutdown(SessionClosed());
          return;
        default:
          break;
      }
    }
  }

  // Queues a control frame; when too many are waiting, the session ends instead.
  bool QueueControl(Frame f, bool wake = true) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (control_frames < kMaxControlFrames) {
        (void)QueueLocked(std::move(f), 0, wake);
        return true;
      }
    }
    Shutdown(Error("tnp: peer is not reading its control frames"));
    return false;
  }

  StreamPtr Find(std::uint32_t id) {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  bool HandleOpen(std::uint32_t id, bool fin, const std::string& payload) {
    std::size_t n = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
    if (payload.size() < 2 || payload.size() < n + 2 || (id & 1) == parity) {
      Shutdown(BadOpen());
      return false;
    }
    Priority prio = std::min<std::uint8_t>(static_cast<std::uint8_t>(payload[1 + n]), 2);
    auto st = std::make_shared<Stream>(shared_from_this(), id, payload.substr(1, n), prio, payload.substr(2 + n));
    StreamPtr old;
    bool busy = false;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      auto it = streams.find(id);
      if (it != streams.end()) old = it->second;
      streams[id] = st;
    }
    // A reused id ends the stream that held it before the new one is offered.
    if (old) old->Fail(StreamReset());
    if (fin) st->MarkFinIn();
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (accept.size() >= kAcceptQueue) {
        busy = true;
      } else {
        accept.push_back(st);
        accept_cond.notify_one();
      }
    }
    if (busy) st->Reset("busy");
    return true;
  }

  bool HandleData(std::uint32_t id, bool fin, std::string payload) {
    auto st = Find(id);
    if (!st) return true;
    if (!payload.empty()) {
      bool over = false;
      {
        std::lock_guard lock(st->mu_);
        if (st->buf_.size() - st->off_ + payload.size() > static_cast<std::size_t>(kStreamWindow)) {
          over = true;
        } else {
          if (st->off_ == st->buf_.size()) {
            st->buf_.clear();
            st->off_ = 0;
          }
          if (st->buf_.empty())
            st->buf_ = std::move(payload);
          else
            st->buf_.append(payload);
          if (to_wake.empty() || to_wake.back() != st) to_wake.push_back(st);
        }
      }
      if (over) {
        Shutdown(Error("tnp: peer exceeded the window"));
        return false;
      }
    }
    if (fin && st->MarkFinIn()) Remove(id, st.get());
    return true;
  }

  void KeepAliveLoop() {
    std::unique_lock lock(mu);
    auto next = SteadyClock::now();
    for (;;) {
      if (closed) return;
      auto now = SteadyClock::now();
      if (close_at && now >= *close_at) {
        lock.unlock();
        Shutdown(SessionClosed());
        return;
      }
      if (now >= next) {
        if (UnixNanos() - last_recv.load() > dead_after.count()) {
          lock.unlock();
          Shutdown(Error("tnp: peer not answering"));
          return;
        }
        (void)QueueLocked(Frame{kPing, 0, 0, U64Bytes(static_cast<std::uint64_t>(UnixNanos())), nullptr}, 0);
        next = now + keep_alive;
      }
      auto wake = next;
      if (close_at && *close_at < wake) wake = *close_at;
      closed_cond.wait_until(lock, wake);
    }
  }
};

Stream::Stream(std::shared_ptr<Core> s, std::uint32_t id, std::string service, Priority prio, std::string meta)
    : s_(std::move(s)), id_(id), service_(std::move(service)), prio_(prio), meta_(std::move(meta)) {}

std::vector<std::function<void()>> Stream::FailLocked(const Error& e) {
  std::vector<std::function<void()>> fns;
  if (!err_) {
    err_ = e;
    fns.swap(on_done_);
  }
  cond_.notify_all();
  return fns;
}

void Stream::Fail(const Error& e) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    fns = FailLocked(e);
  }
  RunAll(fns);
}

bool Stream::MarkFinIn() {
  std::lock_guard lock(mu_);
  fin_in_ = true;
  cond_.notify_all();
  return fin_out_;
}

Result<std::size_t> Stream::Read(char* p, std::size_t n) {
  if (n == 0) return std::size_t{0};
  std::int64_t grant = 0;
  std::size_t k = 0;
  {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return off_ < buf_.size() || fin_in_ || err_; });
    if (off_ == buf_.size()) {
      if (err_) return *err_;
      return std::size_t{0};
    }
    k = std::min(n, buf_.size() - off_);
    std::memcpy(p, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      off_ = 0;
    } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    consumed_ += static_cast<std::int64_t>(k);
    if (consumed_ >= kWindowThreshold) {
      grant = consumed_;
      consumed_ = 0;
    }
  }
  if (grant > 0) {
    std::string inc(4, '\0');
    PutU32BE(inc.data(), static_cast<std::uint32_t>(grant));
    // The reader grants the window itself: a sender waiting for it should not also wait
    // for the writer thread to wake.
    if (s_->QueueControl(Frame{kWindow, 0, id_, std::move(inc), nullptr}, false)) s_->Flush();
  }
  return k;
}

Status Stream::Write(std::string_view p, std::size_t* written) {
  // Queues as many frames as the window allows before waiting for the last of them, so
  // the writer can batch them; the write has happened (or failed) when Write returns.
  std::size_t sent = 0, queued = 0;
  std::future<Status> last;
  auto settle = [&]() -> Status {
    if (!last.valid()) return base::Ok();
    Status st = last.get();
    if (st.ok()) {
      sent = queued;
      if (written) *written = sent;
    }
    return st;
  };
  if (written) *written = 0;
  while (queued < p.size()) {
    std::size_t chunk = 0;
    {
      std::unique_lock lock(mu_);
      if (send_win_ <= 0 && last.valid()) {
        lock.unlock();
        s_->Flush();
        RETURN_IF_ERROR(settle());
        lock.lock();
      }
      cond_.wait(lock, [&] { return send_win_ > 0 || err_; });
      if (err_) return *err_;
      if (fin_out_) return base::ClosedPipeError();
      chunk = std::min<std::size_t>({kMaxData, p.size() - queued, static_cast<std::size_t>(send_win_)});
      send_win_ -= static_cast<std::int64_t>(chunk);
    }
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> result = done->get_future();
    Status q = s_->Queue(Frame{kData, 0, id_, std::string(p.substr(queued, chunk)), done}, prio_, false);
    if (!q.ok()) {
      (void)settle();
      return q;
    }
    queued += chunk;
    // The writer keeps the order and fails every frame after a failed one, so the last
    // frame's result stands for all of them.
    last = std::move(result);
  }
  s_->Flush();
  return settle();
}

Status Stream::Close() {
  bool fin_in = false;
  {
    std::lock_guard lock(mu_);
    if (fin_out_ || err_) return base::Ok();
    fin_out_ = true;
    fin_in = fin_in_;
  }
  Status st = s_->Queue(Frame{kData, kFlagFin, id_, "", nullptr}, prio_);
  if (fin_in) s_->Remove(id_, this);
  return st;
}

void Stream::Reset(std::string_view reason) {
  Fail(StreamReset());
  if (reason.size() > kMaxResetReason) reason = reason.substr(0, kMaxResetReason);
  s_->QueueControl(Frame{kReset, 0, id_, std::string(reason), nullptr});
  s_->Remove(id_, this);
}

bool Stream::Done() {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

void Stream::WaitDone() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return err_.has_value(); });
}

void Stream::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      on_done_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::shared_ptr<Session> Session::New(base::NetConnPtr conn, Config cfg, std::uint32_t first_id) {
  auto core = std::make_shared<Core>();
  core->conn = std::move(conn);
  core->keep_alive = cfg.keep_alive.count() > 0 ? cfg.keep_alive : std::chrono::seconds(5);
  core->dead_after = cfg.dead_after.count() > 0 ? cfg.dead_after : 3 * core->keep_alive;
  core->parity = first_id & 1;
  core->next_id = first_id;
  core->last_recv.store(UnixNanos());
  std::shared_ptr<Session> s(new Session());
  s->core_ = core;
  s->threads_.emplace_back([core] { core->ReaderLoop(); });
  s->threads_.emplace_back([core] { core->WriterLoop(); });
  s->threads_.emplace_back([core] { core->KeepAliveLoop(); });
  return s;
}

Session::~Session() {
  core_->Shutdown(SessionClosed());
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

Result<StreamPtr> Session::Open(std::string_view service, Priority prio, std::string_view meta) {
  if (service.size() >= 256 || service.size() + meta.size() + 2 > kMaxFrame || prio > 2) return BadOpen();
  std::lock_guard lock(core_->mu);
  if (core_->closed) return *core_->close_err;
  std::uint32_t id = core_->next_id;
  core_->next_id += 2;
  auto st = std::make_shared<Stream>(core_, id, std::string(service), prio, std::string(meta));
  core_->streams[id] = st;
  std::string payload;
  payload.reserve(service.size() + meta.size() + 2);
  payload.push_back(static_cast<char>(service.size()));
  payload.append(service);
  payload.push_back(static_cast<char>(prio));
  payload.append(meta);
  RETURN_IF_ERROR(core_->QueueLocked(Frame{kOpen, 0, id, std::move(payload), nullptr}, prio));
  return st;
}

Result<StreamPtr> Session::Accept() {
  std::unique_lock lock(core_->mu);
  core_->accept_cond.wait(lock, [&] { return core_->closed || !core_->accept.empty(); });
  if (core_->closed) return *core_->close_err;
  StreamPtr st = core_->accept.front();
  core_->accept.pop_front();
  return st;
}

Status Session::Close() {
  std::lock_guard lock(core_->mu);
  if (core_->closed || core_->close_at) return base::Ok();
  (void)core_->QueueLocked(Frame{kGoAway, 0, 0, "", nullptr}, 0);
  core_->close_at = SteadyClock::now() + std::chrono::milliseconds(50);
  core_->closed_cond.notify_all();
  return base::Ok();
}

bool Session::Done() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

void Session::Wait() const {
  std::unique_lock lock(core_->mu);
  core_->closed_cond.wait(lock, [&] { return core_->closed; });
}

Status Session::Err() const {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return *core_->close_err;
  return base::Ok();
}

std::chrono::nanoseconds Session::RTT() const { return std::chrono::nanoseconds(core_->rtt.load()); }

}  // namespace tarvel::tnp
