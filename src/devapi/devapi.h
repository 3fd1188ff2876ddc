// The developer store: what the owner hands out to programs that use the hub's HTTP API
// on their own, developer tokens and webhooks, kept in one JSON document
// ("developer.json" in the data directory, two-space indent, a final newline, mode 0600),
// together with each token's rate limit and a short in-memory log of the calls made with
// tokens. The routes that drive it and the path of a token request are the hub's
// (api/developer.h); the webhook records and their delivery are in webhooks.h.
//
// A token is "tpd_" and 43 characters (32 random bytes, unpadded URL-safe Base64). The
// store keeps only its SHA-256 and its first 12 characters; the text is shown once, by
// CreateToken. Authenticate finds a token by that hash and turns it into a principal of
// kind "token".
//
// Writing. Every change the owner makes (create, revoke, enable, disable, delete) writes
// the whole document at once. A failed write while creating leaves the store as it was;
// a failed write of a revocation, switch or deletion keeps the change in memory and
// leaves the document dirty, so the next Flush writes it (the caller still gets the
// error). Token use (lastUsed, lastIp, uses) and delivery results only mark the document
// dirty; Flush writes it then, on a timer while the store runs and once more at Stop.
//
// Refusals are the three errors of errors.h; any other error is a failed write.
//
// Running. Start subscribes to the home state store's change events and queues each one
// of the seven webhook types for every enabled webhook that chose it: a webhook with no
// events chooses every type, and one with devices gets only the device events of those
// devices (its other events are not narrowed). Each delivery gets its own event id and
// waits in a bounded queue per webhook (the oldest waiting one is dropped when it is
// full), drained in order by one delivery task per webhook, one attempt each; a webhook
// deleted or switched off meanwhile gets no more. Start also starts the flush timer.
// Stop ends all of it, waits for deliveries under way and flushes.
//
// Thread-safe. mu_ guards the document, the call log, the buckets and the dirty flag;
// every operation takes it for its whole run, except that deliveries and tests send
// without it, on a copy of the webhook. The dispatcher's queues have their own lock
// (qmu_); the two are never held together. No listener or network call runs under either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/principal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "devapi/errors.h"
#include "devapi/webhooks.h"

namespace tarvel::store {
class Store;
}

namespace tarvel::devapi {

inline constexpr std::string_view kFileName = "developer.json";
inline constexpr int kMaxTokens = 50;
inline constexpr int kMaxNameRunes = 60;
inline constexpr std::int64_t kMaxExpiryDays = 3650;
inline constexpr std::size_t kMaxCalls = 300;
inline constexpr int kBurst = 40;      // bucket capacity
inline constexpr int kPerSecond = 10;  // refill

struct Token {
  std::string ID;      // "tk_" + 12 characters
  std::string Name;    // 1 to 60 code points
  std::string Prefix;  // the first 12 characters of the token text
  std::string Hash;    // lower-case hex SHA-256 of the token text
  std::string Scope;   // "read", "control" or "admin"
  bool Sensitive = false;
  base::Time CreatedAt;
  std::string CreatedBy;
  std::optional<base::Time> ExpiresAt;  // none: never expires
  std::optional<base::Time> LastUsed;
  std::string LastIP;  // "lastIp"
  std::int64_t Uses = 0;
};
void jsonFields(base::JsonRecord& r, Token& t);

// The public view of a token: never the hash; "expiresAt" and "expired" only for a token
// with an expiry, "lastUsed" and "lastIp" only once it was used. Written only.
struct PublicToken {
  std::string ID, Name, Prefix, Scope;
  bool Sensitive = false;
  base::Time CreatedAt;
  std::string CreatedBy;
  std::optional<base::Time> ExpiresAt;
  std::optional<bool> Expired;
  std::optional<base::Time> LastUsed;
  std::string LastIP;
  std::int64_t Uses = 0;
};
void jsonFields(base::JsonRecord& r, PublicToken& t);
PublicToken Public(const Token& t, const base::Time& now);

// One entry of the call log.
struct Call {
  base::Time Time;    // when the call ended
  std::string Token;  // the token's id
  std::string Name;   // the token's name
  std::string Method;
  std::string Path;  // without the query
  int Status = 0;
  std::string IP;  // left out when empty
};
void jsonFields(base::JsonRecord& r, Call& c);

// The document.
struct Document {
  std::vector<Token> Tokens;
  std::vector<Webhook> Webhooks;
};
void jsonFields(base::JsonRecord& r, Document& d);

struct StoreOptions {
  // "Now" of creation times, expiry and the rate limit; the wall clock when null.
  const base::Clock* clock = nullptr;
  // The client of webhook deliveries; NewDeliveryClient(lookup) when null.
  base::HttpClientPtr delivery;
  base::LookupFn lookup;
  // The file operations of the document's writes; base::DefaultFileOps() when null.
  base::FileOps* files = nullptr;
  base::Logger log = base::Logger(base::DiscardSink());
  std::size_t queueDepth = 100;  // deliveries waiting per webhook
  std::chrono::milliseconds flushEvery{30000};
};

class Store {
 public:
  // Opens the document at path. A missing file is an empty store; one that cannot be
  // read or decoded is set aside (base::KeepDamaged) and the store starts empty, so
  // nothing later writes over it.
  static std::shared_ptr<Store> Open(std::string path, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }
  // "Now" of the store's clock.
  base::Time Now() const { return now(); }

  // --- tokens ---
  struct NewToken {
    std::string Text;  // shown once
    devapi::Token Token;
  };
  // name trimmed, 1 to 60 code points; scope exactly "read", "control" or "admin";
  // days 0 (never) to 3650; sensitive is cleared for "read". Invalid input, limit
  // reached (50 tokens), or the write's error (nothing kept).
  base::Result<NewToken> CreateToken(std::string_view name, std::string_view scope, bool sensitive,
                                     std::int64_t days, std::string_view by);
  // Removes the token and its bucket. Not found, or the write's error (removed all the
  // same).
  base::Status RevokeToken(std::string_view id);
  // Copies, newest first.
  std::vector<devapi::Token> Tokens() const;
  // The principal of a token text: kind "token", the token's id, name, scope and
  // sensitive flag; none for an unknown or expired token. Counts the use (lastUsed,
  // lastIp, uses) and marks the document dirty.
  std::optional<auth::Principal> Authenticate(std::string_view text, std::string_view ip);
  // Appends to the call log, which keeps the newest 300; a zero time becomes now.
  void Record(Call c);
  // Up to n calls, newest first; n <= 0: all.
  std::vector<Call> Activity(int n) const;
  // The rate limit of one key (a token id): 40 at once, 10 more every second.
  bool Allow(std::string_view key);

  // --- webhooks ---
  // CheckURL's refusal as it is; a name (trimmed; the address when empty) over 60 code
  // points is invalid input; an event outside kEventTypes is "invalid input: unknown
  // event %q"; 20 webhooks: limit reached; else the write's error (nothing kept).
  base::Result<devapi::Webhook> CreateWebhook(std::string_view name, std::string_view url,
                                              const std::vector<std::string>& events,
                                              const std::vector<std::string>& devices, std::string_view by);
  // Enabling resets the failure count. Not found, or the write's error (the change kept).
  base::Result<devapi::Webhook> SetWebhookEnabled(std::string_view id, bool enabled);
  // Not found, or the write's error (the removal kept).
  base::Status DeleteWebhook(std::string_view id);
  // Copies, last created first.
  std::vector<devapi::Webhook> Webhooks() const;
  std::optional<devapi::Webhook> Webhook(std::string_view id) const;
  // The owner's test: one "ping" delivery to the webhook, enabled or not, counted like
  // any delivery. Not found for an unknown id; otherwise the attempt's outcome.
  base::Result<Outcome> Test(const base::Context& ctx, std::string_view id);

  // --- the document ---
  // Writes the document when it is dirty; a failure keeps it dirty.
  void Flush();
  // Reads the document again. A missing file empties the store; one that cannot be
  // read or decoded is set aside and the store keeps what it holds (dirty, so the next
  // Flush writes it back).
  void Reload();

  // --- running ---
  // Fans the home store's change events out to the webhooks (home may be null: no
  // events) and starts the flush timer. Once only; home must outlive Stop.
  void Start(store::Store* home);
  // Ends the fan-out, the timer and every delivery (waiting for those under way), then
  // flushes. Harmless twice; the destructor calls it.
  void Stop();

 private:
  struct Delivery {
    devapi::Webhook hook;  // as it stood when queued
    Event event;
  };

  explicit Store(std::string path, StoreOptions options);
  base::Time now() const;
  // Writes the document; clears dirty_ on success and sets it on failure. Needs mu_.
  base::Status save();
  // Delivery bookkeeping: the outcome of one attempt for the webhook with this id.
  void noteDelivery(std::string_view id, const Outcome& out);
  void fanOut(const base::Context& ctx, store::Store* home);
  void queue(Delivery d);
  void work(std::string id);

  const std::string path_;
  StoreOptions opts_;
  base::HttpClientPtr client_;

  mutable std::mutex mu_;
  Document doc_;                       // guarded by mu_
  bool dirty_ = false;                 // guarded by mu_
  std::deque<Call> activity_;          // guarded by mu_; oldest first
  struct Bucket {
    double tokens = 0;
    base::Clock::TimePoint at{};
  };
  std::map<std::string, Bucket, std::less<>> buckets_;  // guarded by mu_

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::map<std::string, std::deque<Delivery>> queues_;  // guarded by qmu_; by webhook id
  int workers_ = 0;                                     // guarded by qmu_
  bool stopping_ = false;                               // guarded by qmu_

  std::mutex runMu_;  // serialises Start and Stop
  bool started_ = false;  // guarded by runMu_
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;  // guarded by runMu_
  std::vector<std::thread> threads_;  // guarded by runMu_
};

// Record and Flush for a hub that may have no store: nothing happens without one.
void Record(Store* s, Call c);
void Flush(Store* s);

}  // namespace tarvel::devapi
