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

// What one Stream::Write waits for: its frames, which point into the caller's bytes,
// all written (or dropped) before it returns. Guarded by the writing stream's mu_.
struct WriteOp {
  std::size_t pending = 0;    // frames queued and not yet settled
  std::size_t written = 0;    // payload bytes of the frames written
  std::optional<Error> err;   // the first failure
};

// A frame waiting for the writer. A stream's DATA borrows its bytes from the Write that
// queued it (op and owner set); every other frame owns its payload.
struct Frame {
  Frame(std::uint8_t t, std::uint8_t f, std::uint32_t id, std::string p = {})
      : typ(t), flags(f), stream(id), payload(std::move(p)) {}
  std::uint8_t typ;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
  std::string_view borrowed;
  Stream* owner = nullptr;
  WriteOp* op = nullptr;

  std::string_view Bytes() const { return op ? borrowed : std::string_view(payload); }
  bool IsControl() const { return typ == kPong || typ == kWindow || typ == kReset; }
  // Tells a borrowing frame's Write that the frame is done with; owner's mu_ held.
  void SettleLocked(const Status& st) const {
    --op->pending;
    if (st.ok())
      op->written += borrowed.size();
    else if (!op->err)
      op->err = st.error();
    if (op->pending == 0) owner->cond_.notify_all();
  }
  void Settle(const Status& st) const {
    std::lock_guard lock(owner->mu_);
    SettleLocked(st);
  }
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

  // Queues a stream's own frame (OPEN, FIN); the writers bound these queues themselves.
  // wake: whether the writer thread is to write it; the callers that don't call Flush.
  Status Queue(Frame f, Priority prio, bool wake = true) {
    std::lock_guard lock(mu);
    if (closed) return *close_err;
    return QueueLocked(std::move(f), prio, wake);
  }

  Status QueueLocked(Frame f, Priority prio, bool wake = true) {
    if (f.IsControl()) ++control_frames;
    queues[prio].push_back(std::move(f));
    if (wake && !writing) qcond.notify_one();
    return base::Ok();
  }

  // Queues data as DATA frames of st that borrow its bytes for op; the caller flushes.
  Status QueueData(Stream* st, WriteOp* op, std::string_view data) {
    std::lock_guard lock(mu);
    if (closed) return *close_err;
    std::lock_guard slock(st->mu_);
    for (std::size_t at = 0; at < data.size(); at += kMaxData) {
      Frame f(kData, 0, st->id_);
      f.borrowed = data.substr(at, kMaxData);
      f.owner = st;
      f.op = op;
      queues[st->prio_].push_back(std::move(f));
      ++op->pending;
    }
    return base::Ok();
  }

  // Drops op's frames that no writer has taken yet, failing them with err.
  void Unqueue(Stream* st, WriteOp* op, const Error& err) {
    std::lock_guard lock(mu);
    std::lock_guard slock(st->mu_);
    std::erase_if(queues[st->prio_], [&](const Frame& f) {
      if (f.op != op) return false;
      f.SettleLocked(err);
      return true;
    });
  }

  void Remove(std::uint32_t id, const Stream* st) {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it != streams.end() && it->second.get() == st) streams.erase(it);
  }

  void Shutdown(const Error& err) {
    std::vector<std::function<void()>> callbacks;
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
          if (f.op) f.Settle(err);
        q.clear();
      }
      control_frames = 0;
      accept.clear();
      qcond.notify_all();
      accept_cond.notify_all();
      closed_cond.notify_all();
    }
    RunAll(callbacks);
    (void)conn->Close();
  }

  bool AnyQueuedLocked() const { return !queues[0].empty() || !queues[1].empty() || !queues[2].empty(); }

  // Writes what is queued, most urgent first, in batches of up to kWriteBatch bytes with
  // one gathering write of the connection each (the headers and the payloads where they
  // lie), until the queues are empty. One thread at a time holds the writer's role: the
  // writer thread, or a stream's own caller that found no writer busy, which saves it two
  // thread hand-overs per batch. Called with lock held; returns with it held, false when
  // the connection failed and the session ended.
  bool DrainLocked(std::unique_lock<std::mutex>& lock) {
    writing = true;
    std::vector<Frame> batch;
    std::string heads;
    std::vector<std::string_view> parts;
    while (!closed && AnyQueuedLocked()) {
      std::size_t size = 0;
      for (auto& q : queues) {
        while (!q.empty() && (batch.empty() || size + kHeaderSize + q.front().Bytes().size() <= kWriteBatch)) {
          if (q.front().IsControl()) --control_frames;
          size += kHeaderSize + q.front().Bytes().size();
          batch.push_back(std::move(q.front()));
          q.pop_front();
        }
      }
      lock.unlock();
      heads.resize(batch.size() * kHeaderSize);
      parts.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Frame& f = batch[i];
        char* h = heads.data() + i * kHeaderSize;
        h[0] = static_cast<char>(f.typ);
        h[1] = static_cast<char>(f.flags);
        PutU32BE(h + 2, f.stream);
        PutU32BE(h + 6, static_cast<std::uint32_t>(f.Bytes().size()));
        parts.emplace_back(h, kHeaderSize);
        if (!f.Bytes().empty()) parts.push_back(f.Bytes());
      }
      Status st = conn->WriteParts(parts);
      for (const Frame& f : batch)
        if (f.op) f.Settle(st);
      batch.clear();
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

  // The reader thread's own: what the last read of the connection handed over and is
  // not parsed yet, the buffer for connections that have none, and a frame's header or
  // payload that spans reads, joined.
  std::string_view avail;
  std::string scratch;
  std::string joined;

  // Takes the next n bytes off the connection as one view, in place where they came in
  // one read, valid until the next Take. Before a read that may block, the streams that
  // got data are woken, so a stream's reader wakes once per piece rather than per frame.
  // at_frame: the end of the stream here is "EOF" rather than an unexpected one.
  Status Take(std::size_t n, std::string_view* out, bool at_frame) {
    bool partial = false;  // some of the n bytes are in joined already
    auto read = [&]() -> Status {
      WakeReaders();
      TRY(avail, conn->ReadView(scratch, kReadChunk));
      if (avail.empty()) {
        if (at_frame && !partial) return Error::Code("eof", "EOF");
        return base::UnexpectedEofError();
      }
      return base::Ok();
    };
    if (avail.empty()) RETURN_IF_ERROR(read());
    if (avail.size() >= n) {
      *out = avail.substr(0, n);
      avail.remove_prefix(n);
      return base::Ok();
    }
    joined.assign(avail);
    avail = {};
    partial = true;
    while (joined.size() < n) {
      RETURN_IF_ERROR(read());
      std::size_t k = std::min(avail.size(), n - joined.size());
      joined.append(avail.substr(0, k));
      avail.remove_prefix(k);
    }
    *out = joined;
    return base::Ok();
  }

  void ReaderLoop() {
    // However the loop ends, the streams waiting to be woken are woken and let go: they
    // hold the session, so keeping them would keep it alive.
    struct WakeOnExit {
      Core* core;
      ~WakeOnExit() { core->WakeReaders(); }
    } wakeOnExit{this};
    for (;;) {
      std::string_view hdr, payload;
      Status st = Take(kHeaderSize, &hdr, true);
      if (!st.ok()) {
        WakeReaders();
        Shutdown(st.error());
        return;
      }
      last_recv.store(UnixNanos());
      std::uint8_t typ = static_cast<std::uint8_t>(hdr[0]);
      std::uint8_t flags = static_cast<std::uint8_t>(hdr[1]);
      std::uint32_t id = GetU32BE(hdr.data() + 2);
      std::uint32_t len = GetU32BE(hdr.data() + 6);
      if (len > kMaxFrame) {
        WakeReaders();
        Shutdown(Error("tnp: frame too large"));
        return;
      }
      if (len > 0) {
        Status ps = Take(len, &payload, false);
        if (!ps.ok()) {
          WakeReaders();
          Shutdown(ps.error());
          return;
        }
      }
      bool fin = (flags & kFlagFin) != 0;
      switch (typ) {
        case kOpen:
          if (!HandleOpen(id, fin, payload)) return;
          break;
        case kData:
          if (!HandleData(id, fin, payload)) return;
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
          if (!QueueControl(Frame(kPong, 0, 0, std::string(payload)))) return;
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
      // A large frame that spanned reads does not keep its buffer.
      if (joined.capacity() > kReadChunk) std::string().swap(joined);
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

  bool HandleOpen(std::uint32_t id, bool fin, std::string_view payload) {
    std::size_t n = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
    if (payload.size() < 2 || payload.size() < n + 2 || (id & 1) == parity) {
      Shutdown(BadOpen());
      return false;
    }
    Priority prio = std::min<std::uint8_t>(static_cast<std::uint8_t>(payload[1 + n]), 2);
    auto st = std::make_shared<Stream>(shared_from_this(), id, std::string(payload.substr(1, n)), prio,
                                       std::string(payload.substr(2 + n)));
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

  bool HandleData(std::uint32_t id, bool fin, std::string_view payload) {
    auto st = Find(id);
    if (!st) return true;
    if (!payload.empty()) {
      bool over = false;
      {
        std::lock_guard lock(st->mu_);
        if (st->ring_size_ + payload.size() > static_cast<std::size_t>(kStreamWindow)) {
          over = true;
        } else {
          st->PushLocked(payload);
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
        (void)QueueLocked(Frame(kPing, 0, 0, U64Bytes(static_cast<std::uint64_t>(UnixNanos()))), 0);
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
    cond_.wait(lock, [&] { return ring_size_ > 0 || fin_in_ || err_; });
    if (ring_size_ == 0) {
      if (err_) return *err_;
      return std::size_t{0};
    }
    k = PopLocked(p, n);
    if (ring_size_ == 0 && (fin_in_ || err_)) {
      ring_.reset();
      ring_cap_ = 0;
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
    if (s_->QueueControl(Frame(kWindow, 0, id_, std::move(inc)), false)) s_->Flush();
  }
  return k;
}

void Stream::PushLocked(std::string_view b) {
  std::size_t need = ring_size_ + b.size();
  if (need > ring_cap_) {
    std::size_t cap = std::max<std::size_t>(ring_cap_, 16384);
    while (cap < need) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    std::size_t n = ring_size_;
    PopLocked(bigger.get(), n);
    ring_ = std::move(bigger);
    ring_cap_ = cap;
    ring_head_ = 0;
    ring_size_ = n;
  }
  std::size_t tail = (ring_head_ + ring_size_) % ring_cap_;
  std::size_t first = std::min(b.size(), ring_cap_ - tail);
  std::memcpy(ring_.get() + tail, b.data(), first);
  std::memcpy(ring_.get(), b.data() + first, b.size() - first);
  ring_size_ += b.size();
}

std::size_t Stream::PopLocked(char* p, std::size_t n) {
  std::size_t k = std::min(n, ring_size_);
  if (k == 0) return 0;
  std::size_t first = std::min(k, ring_cap_ - ring_head_);
  std::memcpy(p, ring_.get() + ring_head_, first);
  std::memcpy(p + first, ring_.get(), k - first);
  ring_head_ = (ring_head_ + k) % ring_cap_;
  ring_size_ -= k;
  if (ring_size_ == 0) ring_head_ = 0;
  return k;
}

Status Stream::Write(std::string_view p, std::size_t* written) {
  // Takes what the window allows and queues it as frames that point into p, so the
  // writer can batch them; flushes when the window runs out and at the end. p must stay
  // untouched until every frame has been written or dropped, so every way out waits.
  if (written) *written = 0;
  WriteOp op;
  std::size_t queued = 0;
  Status result = base::Ok();
  while (queued < p.size()) {
    std::size_t n = 0;
    {
      std::unique_lock lock(mu_);
      if (send_win_ <= 0 && op.pending > 0) {
        lock.unlock();
        s_->Flush();
        lock.lock();
      }
      cond_.wait(lock, [&] { return send_win_ > 0 || err_; });
      if (err_) {
        result = *err_;
        break;
      }
      if (fin_out_) {
        result = base::ClosedPipeError();
        break;
      }
      n = std::min(p.size() - queued, static_cast<std::size_t>(send_win_));
      send_win_ -= static_cast<std::int64_t>(n);
    }
    result = s_->QueueData(this, &op, p.substr(queued, n));
    if (!result.ok()) break;
    queued += n;
  }
  if (result.ok())
    s_->Flush();
  else
    s_->Unqueue(this, &op, result.error());
  std::unique_lock lock(mu_);
  // Frames already taken by a writer settle once its write of the connection returns.
  cond_.wait(lock, [&] { return op.pending == 0; });
  if (written) *written = op.written;
  if (!result.ok()) return result;
  if (op.err) return *op.err;
  return base::Ok();
}

Status Stream::Close() {
  bool fin_in = false;
  {
    std::lock_guard lock(mu_);
    if (fin_out_ || err_) return base::Ok();
    fin_out_ = true;
    fin_in = fin_in_;
  }
  Status st = s_->Queue(Frame(kData, kFlagFin, id_), prio_);
  if (fin_in) s_->Remove(id_, this);
  return st;
}

void Stream::Reset(std::string_view reason) {
  Fail(StreamReset());
  if (reason.size() > kMaxResetReason) reason = reason.substr(0, kMaxResetReason);
  s_->QueueControl(Frame(kReset, 0, id_, std::string(reason)));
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
  RETURN_IF_ERROR(core_->QueueLocked(Frame(kOpen, 0, id, std::move(payload)), prio));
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
  (void)core_->QueueLocked(Frame(kGoAway, 0, 0), 0);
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
