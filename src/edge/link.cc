/*
 * Implements the edge link over WebSockets. The link keeps at most one current control session,
 * cur_, guarded by mu_. A newer agent connection replaces the older one and closes it.
 * ServeControl reads messages and passes them to dispatch, while a keep-alive thread pings.
 * Request and Dial register a Handover under a random id before writing to the agent. dispatch
 * completes requests from "result" messages and fails dials from "open_failed". ServeStream hands
 * the agent's reverse WebSocket, wrapped as a StreamConn, to the waiting Dial. Status combines the
 * session's state, the count of open streams and the last error.
 */
#include "edge/link.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/websocket.h"

namespace tarvel::edge {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Each write on a control or stream socket gives up after this long.
constexpr seconds kWriteTimeout{10};
// Every 20 seconds the keep-alive pings. A pong missing for 10 seconds shuts the connection down.
constexpr seconds kPingEvery{20};
constexpr seconds kPongWait{10};
constexpr std::string_view kReplaced = "replaced by a newer Tarvel Edge connection";
constexpr std::string_view kRemoved = "this Tarvel Edge was removed";
constexpr std::string_view kDisconnected = "edge disconnected";
// A reverse stream's bytes are read in pieces of this size, whatever the size of the
// messages that carry them.
constexpr std::size_t kStreamPiece = 32 << 10;

// A message from the agent, read member by member so that one of an unexpected kind
// (the object "error" of a result) leaves only that member empty.
struct Message {
  // Members missing from the JSON are left empty or false.
  std::string Type;
  std::string Version;
  std::string HomeAssistantTarget;
  bool LocalFallback = false;
  bool BackupHA = false;
  std::vector<std::string> LocalAddresses;
  std::string Error;
  std::string ID;
  std::string RID;
};

// Anything that is not a JSON object is ignored. Every known member is read whatever the type, so
// a single message can be a hello, a result or an open_failed.
std::optional<Message> readMessage(std::string_view data) {
  base::Result<base::Json> j = base::ParseJson(data);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  Message m;
  m.Type = (*j)["type"].string_value();
  m.Version = (*j)["version"].string_value();
  m.HomeAssistantTarget = (*j)["homeAssistantTarget"].string_value();
  m.LocalFallback = (*j)["localFallback"].bool_value();
  m.BackupHA = (*j)["backupHA"].bool_value();
  for (const base::Json& a : (*j)["localAddresses"].items()) m.LocalAddresses.push_back(a.string_value());
  m.Error = (*j)["error"].string_value();
  m.ID = (*j)["id"].string_value();
  m.RID = (*j)["rid"].string_value();
  return m;
}

// 8 random bytes as 16 hex digits. Used as request rids and stream ids, which are unique only in
// probability.
base::Result<std::string> newID() {
  TRY(std::string raw, base::RandomBytes(8));
  return base::HexEncode(raw);
}

// "HOST:PORT" of an http address with a non-empty numeric port, or none.
std::optional<std::pair<std::string, std::string>> httpHostPort(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  // The authority ends at the first "/", "?" or "#", or runs to the end.
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(":")) return std::nullopt;
    port = after.substr(1);
  } else {
    // The last colon separates the port, so an unbracketed host's own colons stay in the host.
    const std::size_t c = authority.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::make_pair(std::string(host), std::string(authority));
}

}  // namespace

// connected, connectedAt, openStreams, localFallback and backupHA are always written. The other
// members are left out when empty.
void jsonFields(base::JsonRecord& r, Status& s) {
  r.Name("edge.Status")
      .Field("connected", s.Connected)
      .Field("clientId", s.ClientID, base::kJsonOmitEmpty)
      .Field("name", s.Name, base::kJsonOmitEmpty)
      .Field("version", s.Version, base::kJsonOmitEmpty)
      .Field("homeAssistantTarget", s.HomeAssistantTarget, base::kJsonOmitEmpty)
      .Field("remoteAddr", s.RemoteAddr, base::kJsonOmitEmpty)
      .Field("connectedAt", s.ConnectedAt)
      .Field("openStreams", s.OpenStreams)
      .Field("lastError", s.LastError, base::kJsonOmitEmpty)
      .Field("localFallback", s.LocalFallback)
      .Field("backupHA", s.BackupHA)
      .Field("localAddresses", s.LocalAddresses, base::kJsonOmitEmpty);
}

std::vector<std::string> localAddresses(const std::vector<std::string>& reported) {
  std::vector<std::string> kept;
  for (const std::string& text : reported) {
    if (kept.size() == 4) break;
    auto hp = httpHostPort(text);
    if (!hp) continue;
    std::optional<base::IPAddr> ip = base::ParseIP(hp->first);
    if (!ip || !ip->IsPrivate()) continue;
    kept.push_back("http://" + hp->second);
  }
  return kept;
}

// One control connection.
struct Link::Session {
  std::unique_ptr<base::WebSocket> conn;
  std::string clientID;
  // Request, Send and Dial all write on the same socket from different threads.
  std::mutex writeMu;  // one write at a time on conn
  // Copied by Status and changed by dispatch on hello, both under mu_.
  edge::Status status;  // guarded by the link's mu_
};

// A request's result, or a dial's reverse stream, handed from the thread that gets it
// to the one that waits.
struct Link::Handover {
  // A request waits for result. A dial waits for conn or closed. abandoned tells a late
  // ServeStream to close its stream instead of handing it over.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;  // guarded by mu
  base::NetConnPtr conn;              // guarded by mu
  bool closed = false;                // guarded by mu: the stream failed
  bool abandoned = false;             // guarded by mu: the dialer stopped waiting
};

namespace {

// Waits on h until ready() or ctx ends; false when ctx ended first.
template <typename Ready>
bool waitHandover(Link::Handover& h, const base::Context& ctx, Ready ready) {
  // Polls every 50 ms because nothing notifies h.cv when ctx ends. ready() is checked first, so a
  // ready handover wins even over a context that has just ended.
  std::unique_lock<std::mutex> lock(h.mu);
  while (!ready()) {
    if (ctx.Done()) return false;
    h.cv.wait_for(lock, milliseconds(50));
  }
  return true;
}

// A reverse stream as a network connection: its bytes travel in binary messages.
class StreamConn final : public base::NetConn {
 public:
  // The stream's own cancellable context is used by writes and reads, so Close can end a write or
  // read that is in progress.
  explicit StreamConn(std::unique_ptr<base::WebSocket> ws) : ws_(std::move(ws)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  base::Result<std::size_t> Read(char* p, std::size_t n) override {
    std::lock_guard<std::mutex> lock(readMu_);
    // Loops past empty messages. Bytes left from one message are served before the next is read,
    // so one 100-byte message read with n = 64 returns 64 and then 36.
    while (at_ >= buf_.size()) {
      base::Result<base::WsMessage> m = ws_->Read(readCtx());
      if (!m.ok()) {
        // A normal close reads as end of stream (0 bytes). Other read errors are passed on.
        if (m.error().code() == "ws_closed") return std::size_t{0};
        return std::move(m).error();
      }
      buf_ = std::move(m->data);
      at_ = 0;
    }
    const std::size_t k = std::min(n, buf_.size() - at_);
    std::copy_n(buf_.data() + at_, k, p);
    at_ += k;
    return k;
  }
  base::Status Write(std::string_view p) override {
    // An empty write sends no message.
    if (p.empty()) return base::Ok();
    return ws_->WriteBinary(ctx_, p, kWriteTimeout);
  }
  base::Status Close() override {
    // call_once: later calls do nothing but return the first call's result. The cancel runs before
    // the close so that a blocked Read or Write ends. done_ then wakes Wait.
    std::call_once(once_, [this] {
      cancel_();
      closeErr_ = ws_->Close(base::kWsCloseNormal, "", milliseconds(1000));
      std::lock_guard<std::mutex> lock(doneMu_);
      done_ = true;
      doneCv_.notify_all();
    });
    return closeErr_;
  }
  // There is no half-close, so closing for writing closes the whole stream.
  base::Status CloseWrite() override { return Close(); }
  void SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lock(deadlineMu_);
    readDeadline_ = d;
  }
  // Writes are bounded only by kWriteTimeout.
  void SetWriteDeadline(base::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

  // Until Close, or ctx ends.
  void Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(doneMu_);
    while (!done_ && !ctx.Done()) doneCv_.wait_for(lock, milliseconds(100));
  }

 private:
  // Without a deadline reads wait on ctx_ alone. Otherwise each read gets a timeout of the time
  // left until the deadline, measured when the read starts.
  base::Context readCtx() {
    std::lock_guard<std::mutex> lock(deadlineMu_);
    if (!readDeadline_) return ctx_;
    auto left = *readDeadline_ - std::chrono::steady_clock::now();
    auto [c, cancel] = base::Context::WithTimeout(ctx_, std::chrono::duration_cast<milliseconds>(left));
    (void)cancel;  // ends with its deadline
    return c;
  }

  std::unique_ptr<base::WebSocket> ws_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::mutex readMu_;
  std::string buf_;     // guarded by readMu_: the message being read
  std::size_t at_ = 0;  // guarded by readMu_
  std::mutex deadlineMu_;
  base::Deadline readDeadline_;  // guarded by deadlineMu_
  std::once_flag once_;
  base::Status closeErr_ = base::Ok();
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_
};

}  // namespace

Link::Link(base::Logger log) : log_(std::move(log)) {}
Link::~Link() = default;

// While a session is current, LastError is reported empty even after an open_failed, and the
// stream count is added. Without a session, only the last error is reported.
edge::Status Link::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (cur_) {
    edge::Status st = cur_->status;
    st.OpenStreams = streams_;
    st.LastError.clear();
    return st;
  }
  edge::Status st;
  st.LastError = lastErr_;
  return st;
}

// The snapshot is taken now, under mu_. The callback runs on its own detached thread, so it never
// holds mu_ or stalls the read loop. Callbacks from quick changes may run in any order.
void Link::changed() {
  if (!OnChange) return;
  std::thread([fn = OnChange, st = Status()] { fn(st); }).detach();
}

void Link::ServeControl(base::ResponseWriter& w, base::Request& req, const std::string& clientID,
                        const std::string& name, const std::string& remoteAddr) {
  base::WebSocketOptions o;
  o.check_origin = false;
  // The control channel's messages are bounded by kControlReadLimit.
  o.read_limit = kControlReadLimit;
  base::Result<std::unique_ptr<base::WebSocket>> up = w.Upgrade(req, o);
  if (!up.ok()) return;
  auto s = std::make_shared<Session>();
  s->conn = std::move(*up);
  s->clientID = clientID;
  s->status.Connected = true;
  s->status.ClientID = clientID;
  s->status.Name = name;
  s->status.RemoteAddr = remoteAddr;
  s->status.ConnectedAt = base::Time::Now().UTC();
  std::shared_ptr<Session> older;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The new session becomes current before the older one is closed. The older session's loop
    // then finds cur_ != its own and leaves cur_ and lastErr_ alone.
    older = std::exchange(cur_, s);
    lastErr_.clear();
  }
  // The close happens outside mu_ because it writes on the older socket.
  if (older) (void)older->conn->Close(base::kWsClosePolicy, kReplaced);
  log_.Info("tarvel edge connected", {{"client", clientID}, {"name", name}, {"remote", remoteAddr}});
  changed();

  auto [keepCtx, stop] = base::Context::WithCancel(req.ctx);
  const base::Context kctx = keepCtx;
  // A failed ping shuts the socket down, which ends the blocked Read below. stop() at the end
  // makes WaitFor return false so the thread exits, and join waits for it.
  std::thread keepAlive([s, kctx] {
    while (kctx.WaitFor(kPingEvery)) {
      if (!s->conn->Ping(kctx, "", kPongWait).ok()) {
        s->conn->Shutdown();
        return;
      }
    }
  });
  for (;;) {
    base::Result<base::WsMessage> m = s->conn->Read(req.ctx);
    if (!m.ok()) break;
    dispatch(s, m->data);
  }
  stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the session that is still current clears cur_ and records the disconnection. A replaced
    // session does not.
    if (cur_ == s) {
      cur_.reset();
      lastErr_ = std::string(kDisconnected);
    }
  }
  log_.Info("tarvel edge disconnected", {{"client", clientID}});
  changed();
  (void)s->conn->Close(base::kWsCloseNormal, "", milliseconds(1000));
  keepAlive.join();
}

// Unknown types and malformed messages are ignored.
void Link::dispatch(const std::shared_ptr<Session>& s, std::string_view data) {
  std::optional<Message> read = readMessage(data);
  if (!read) return;
  const Message& m = *read;
  if (m.Type == "hello") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      s->status.Version = m.Version;
      s->status.HomeAssistantTarget = m.HomeAssistantTarget;
      s->status.LocalFallback = m.LocalFallback;
      s->status.BackupHA = m.BackupHA;
      s->status.LocalAddresses = localAddresses(m.LocalAddresses);
    }
    changed();
  } else if (m.Type == "result") {
    std::shared_ptr<Handover> waiter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = requests_.find(m.RID);
      // A result whose rid is no longer registered is dropped, for example one that arrives after
      // the requester gave up.
      if (it == requests_.end()) return;
      waiter = it->second;
      requests_.erase(it);
    }
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->result = std::string(data);
    waiter->cv.notify_all();
  } else if (m.Type == "open_failed") {
    std::shared_ptr<Handover> dial;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The agent's error is recorded even when the id is unknown. Dial reports it when it finds
      // the handover closed.
      lastErr_ = m.Error;
      auto it = pending_.find(m.ID);
      if (it == pending_.end()) return;
      dial = it->second;
      pending_.erase(it);
    }
    std::lock_guard<std::mutex> lock(dial->mu);
    dial->closed = true;
    dial->cv.notify_all();
  }
}

base::Result<std::string> Link::Request(const base::Context& ctx, std::string_view kind, std::string_view arg) {
  std::shared_ptr<Session> s;
  std::string id;
  auto waiter = std::make_shared<Handover>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // TRY can return from inside this block; the lock_guard releases mu_ on that path too.
    if (!cur_) return base::Error(kNoAgent);
    s = cur_;
    TRY(id, newID());
    // Registered before the write so that a result arriving at once is found by dispatch.
    requests_[id] = waiter;
  }
  // Removes the entry on every return: write error, ctx ending, or success (dispatch may have
  // removed it already).
  struct Forget {
    Link* l;
    std::string id;
    ~Forget() {
      std::lock_guard<std::mutex> lock(l->mu_);
      l->requests_.erase(id);
    }
  } forget{this, id};
  base::JsonWriter jw;
  jw.BeginObject();
  // The argument travels as "plugin".
  jw.Field("type", kind).Field("rid", id).Field("plugin", arg);
  jw.EndObject();
  TRY(std::string msg, jw.Finish());
  {
    std::lock_guard<std::mutex> lock(s->writeMu);
    RETURN_IF_ERROR(s->conn->WriteText(ctx, msg, kWriteTimeout));
  }
  // After a timeout, a result that arrives late is dropped by dispatch, since Forget has removed
  // the rid.
  if (!waitHandover(*waiter, ctx, [&] { return waiter->result.has_value(); })) return ctx.Err().error();
  std::lock_guard<std::mutex> lock(waiter->mu);
  return *waiter->result;
}

base::Status Link::Send(const base::Context& ctx, std::string_view json) {
  std::shared_ptr<Session> s;
  {
    // The session is copied under mu_; the write happens outside it, under the session's writeMu
    // only.
    std::lock_guard<std::mutex> lock(mu_);
    s = cur_;
  }
  if (!s) return base::Error(kNoAgent);
  std::lock_guard<std::mutex> lock(s->writeMu);
  return s->conn->WriteText(ctx, json, kWriteTimeout);
}

void Link::Disconnect(std::string_view clientID) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = cur_;
  }
  // Closing the socket ends that session's read loop in ServeControl, which then clears cur_.
  if (s && s->clientID == clientID) (void)s->conn->Close(base::kWsClosePolicy, kRemoved);
}

void Link::forget(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
}

// The agent names the dial by the query's id. The entry is taken out of pending_ whether or not
// the caller is the current agent.
void Link::ServeStream(base::ResponseWriter& w, base::Request& req, const std::string& clientID) {
  const std::string id = req.Query("id");
  std::shared_ptr<Handover> dial;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      dial = it->second;
      pending_.erase(it);
    }
    mine = cur_ && cur_->clientID == clientID;
  }
  if (!dial || !mine) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("unknown stream\n");
    return;
  }
  base::WebSocketOptions o;
  o.check_origin = false;
  o.read_piece = kStreamPiece;
  base::Result<std::unique_ptr<base::WebSocket>> up = w.Upgrade(req, o);
  // A failed upgrade counts as a failed stream, so the dialer stops waiting.
  if (!up.ok()) {
    std::lock_guard<std::mutex> lock(dial->mu);
    dial->closed = true;
    dial->cv.notify_all();
    return;
  }
  auto conn = std::make_shared<StreamConn>(std::move(*up));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++streams_;
  }
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(dial->mu);
    // The stream is handed over only to a dialer still waiting for one. Otherwise it is closed at
    // once.
    if (!dial->abandoned && !dial->closed && !dial->conn) {
      dial->conn = conn;
      taken = true;
      dial->cv.notify_all();
    }
  }
  if (!taken) (void)conn->Close();
  // The stream is held until the dialer closes it or the agent's request ends. Only then does the
  // count of open streams drop.
  conn->Wait(req.ctx);
  (void)conn->Close();
  std::lock_guard<std::mutex> lock(mu_);
  --streams_;
}

base::Result<base::NetConnPtr> Link::Dial(const base::Context& ctx, std::string_view network,
                                          std::string_view address) {
  // Registered before "open" is sent so that a quick reverse stream finds its entry.
  auto dial = std::make_shared<Handover>();
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cur_) return base::Error(kNoAgent);
    TRY(id, newID());
    pending_[id] = dial;
  }
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Field("type", "open").Field("id", id).Field("network", network).Field("address", address);
  jw.EndObject();
  TRY(std::string msg, jw.Finish());
  if (base::Status st = Send(ctx, msg); !st.ok()) {
    forget(id);
    return st.error();
  }
  const bool ready = waitHandover(*dial, ctx, [&] { return dial->conn != nullptr || dial->closed; });
  // ctx ended, but a stream may have been handed over just before. It is returned rather than
  // lost, and only a dial still without a stream is marked abandoned.
  if (!ready) {
    forget(id);
    std::lock_guard<std::mutex> lock(dial->mu);
    if (!dial->conn) {
      dial->abandoned = true;
      return ctx.Err().error();
    }
  }
  std::lock_guard<std::mutex> lock(dial->mu);
  if (dial->conn) return dial->conn;
  std::lock_guard<std::mutex> lock2(mu_);
  // The dial failed: the agent's last open_failed error is returned, or a general message if there
  // is none.
  return base::Error(lastErr_.empty() ? std::string("the Tarvel Edge could not open the stream") : lastErr_);
}

}  // namespace tarvel::edge
