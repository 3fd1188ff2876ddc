#include "plugins/observe.h"

#include <re2/re2.h>

#include <algorithm>

namespace tarvel::plugins {

namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Rule 1: the credential after "bearer" and white space. Its characters are ASCII, so
// reading bytes (Latin-1) finds what reading UTF-8 would.
const RE2& bearerRule() {
  static const RE2 re(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=\-]{8,})", latin1());
  return re;
}

// Rule 2: the value after a secret-looking key. Read as UTF-8 first, so that case
// folding takes in "ſ" and the Kelvin sign as a reader of Unicode would; then as bytes,
// so that a value holding bytes that are not UTF-8 is hidden whole instead of up to the
// first such byte. The second pass leaves what the first hid as it is.
constexpr const char* kSecretRule =
    R"((?i)((?:password|passwd|token|secret|authorization|session|api[_\-]?key)["']?\s*[:=]\s*["']?)[^\s"',}]+)";
const RE2& secretRuleUTF8() {
  static const RE2 re(kSecretRule);
  return re;
}
const RE2& secretRuleBytes() {
  static const RE2 re(kSecretRule, latin1());
  return re;
}

// Rule 3: plugin session tokens, in this exact letter case.
const RE2& tokenRule() {
  static const RE2 re(R"(tvxt_[A-Za-z0-9_\-]{16,})", latin1());
  return re;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, bearerRule(), R"(\1[redacted])");
  RE2::GlobalReplace(&s, secretRuleUTF8(), R"(\1[redacted])");
  RE2::GlobalReplace(&s, secretRuleBytes(), R"(\1[redacted])");
  RE2::GlobalReplace(&s, tokenRule(), "[redacted]");
  if (s.size() > kRedactMaxBytes) {
    s.resize(kRedactMaxBytes);
    s += "…";
  }
  return s;
}

void jsonFields(base::JsonRecord& r, LogEntry& x) {
  r.Name("plugins.LogEntry")
      .Field("at", x.At)
      .Field("plugin", x.Plugin)
      .Field("version", x.Version)
      .Field("level", x.Level)
      .Field("message", x.Message)
      .Field("op", x.Op, base::kJsonOmitEmpty)
      .Field("correlation", x.Correlation, base::kJsonOmitEmpty);
}

void LogRing::Add(const base::Time& at, std::string_view plugin, std::string_view version, std::string_view level,
                  std::string_view message, std::string_view op, std::string_view correlation) {
  // The redaction is the costly part and needs no lock.
  LogEntry e{at,          std::string(plugin), std::string(version), std::string(level), Redact(message),
             std::string(op), std::string(correlation)};
  std::lock_guard<std::mutex> lock(mu_);
  if (slots_.size() < kSize) {
    slots_.push_back(std::move(e));
    return;
  }
  slots_[next_] = std::move(e);
  next_ = (next_ + 1) % kSize;
}

std::vector<LogEntry> LogRing::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LogEntry> out;
  out.reserve(slots_.size());
  out.insert(out.end(), slots_.begin() + static_cast<std::ptrdiff_t>(next_), slots_.end());
  out.insert(out.end(), slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

bool Bucket::Take(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (now > last_) {
    double minutes = std::chrono::duration<double, std::ratio<60>>(now - last_).count();
    tokens_ = std::min(cap_, tokens_ + cap_ * minutes);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void jsonFields(base::JsonRecord& r, InboxMessage& x) {
  r.Name("plugins.InboxMessage")
      .Field("id", x.ID)
      .Field("kind", x.Kind)
      .Field("at", x.At)
      .Field("payload", x.Payload)
      .Field("correlation", x.Correlation, base::kJsonOmitEmpty);
}

bool Inbox::Push(InboxMessage m, const base::Time& wallNow) {
  bool dropped = false;
  std::map<std::uint64_t, std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!m.ID.empty()) {
      if (seen_.count(m.ID) != 0) return false;
      seen_[m.ID] = m.At;
      if (seen_.size() > 4 * cap_) {
        base::Time cutoff = wallNow.Add(-std::chrono::duration_cast<base::Duration>(kSeenFor));
        std::erase_if(seen_, [&](const auto& kv) { return kv.second < cutoff; });
      }
    }
    if (q_.size() >= cap_) {
      auto victim = std::find_if(q_.begin(), q_.end(), [](const InboxMessage& q) { return q.Kind == "event"; });
      if (victim == q_.end()) victim = q_.begin();
      q_.erase(victim);
      dropped_++;
      dropped = true;
    }
    q_.push_back(std::move(m));
    signal_ = true;
    // Waiters without a thread take the wake-up as a blocked poller would.
    if (!waiters_.empty()) {
      woken.swap(waiters_);
      signal_ = false;
    }
  }
  cv_.notify_all();
  for (auto& [id, fn] : woken) fn();
  return dropped;
}

std::vector<InboxMessage> Inbox::Take(int n) {
  std::size_t want = n >= 1 && n <= static_cast<int>(kTakeMax) ? static_cast<std::size_t>(n) : kTakeMax;
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t count = std::min(want, q_.size());
  std::vector<InboxMessage> out(std::make_move_iterator(q_.begin()),
                                std::make_move_iterator(q_.begin() + static_cast<std::ptrdiff_t>(count)));
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

std::size_t Inbox::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

std::int64_t Inbox::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void Inbox::Wait(const base::Context& ctx, std::chrono::milliseconds wait) {
  // The context's end reaches the waiter through the same condition variable.
  base::Context::CallbackId id = ctx.OnDone([this] {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [&] { return signal_ || ctx.Done(); });
    signal_ = false;
  }
  ctx.RemoveCallback(id);
}

std::uint64_t Inbox::OnPush(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!signal_) {
      const std::uint64_t id = nextWaiter_++;
      waiters_.emplace(id, std::move(fn));
      return id;
    }
    signal_ = false;
  }
  fn();
  return 0;
}

void Inbox::CancelOnPush(std::uint64_t id) {
  std::function<void()> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    gone = std::move(it->second);
    waiters_.erase(it);
  }
}

}  // namespace tarvel::plugins
