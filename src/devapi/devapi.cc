/*
 * Keeps developer tokens and webhooks in memory under mu_, mirrored to one JSON file that save
 * writes whole. readDocument loads that file for Open and Reload and sorts failures into missing
 * and damaged, so only a damaged file is set aside. Token creation hashes a random text and stores
 * only its hash and prefix. Authenticate finds a token by hash and updates its use counters,
 * leaving the write to a later Flush. The call log and the per-key rate buckets live only in
 * memory.
 */
#include "devapi/devapi.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/recover.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::devapi {

namespace {

// 16 MiB cap on reading the document; a larger file counts as damaged, not missing.
constexpr std::size_t kMaxFileBytes = 16 << 20;

// Any scope text other than "admin" or "control" maps to read, so an unexpected value in the file
// grants the least.
auth::Scope scopeLevel(std::string_view scope) {
  if (scope == "admin") return auth::kScopeAdmin;
  if (scope == "control") return auth::kScopeControl;
  return auth::kScopeRead;
}

enum class Read { kOk, kMissing, kDamaged };

// out is replaced only when the whole file decodes, so a failed read never half-fills the store.
Read readDocument(const std::string& path, Document& out) {
  auto bytes = base::ReadFileLimited(path, kMaxFileBytes);
  // Only "not_exist" counts as missing; any other read error, the size limit included, means
  // damaged.
  if (!bytes.ok()) return bytes.error().Is("not_exist") ? Read::kMissing : Read::kDamaged;
  Document doc;
  base::JsonDecoder d;
  if (!d.Decode(*bytes, doc).ok()) return Read::kDamaged;
  out = std::move(doc);
  return Read::kOk;
}

}  // namespace

// With the omit-empty fields, a token never used has no lastUsed or lastIp, and one without expiry
// has no expiresAt.
void jsonFields(base::JsonRecord& r, Token& t) {
  r.Name("devapi.Token")
      .Field("id", t.ID)
      .Field("name", t.Name)
      .Field("prefix", t.Prefix)
      .Field("hash", t.Hash)
      .Field("scope", t.Scope)
      .Field("sensitive", t.Sensitive)
      .Field("createdAt", t.CreatedAt)
      .Field("createdBy", t.CreatedBy)
      .Field("expiresAt", t.ExpiresAt, base::kJsonOmitEmpty)
      .Field("lastUsed", t.LastUsed, base::kJsonOmitEmpty)
      .Field("lastIp", t.LastIP, base::kJsonOmitEmpty)
      .Field("uses", t.Uses);
}

// Has no hash field, so the hash never reaches a reply.
void jsonFields(base::JsonRecord& r, PublicToken& t) {
  r.Name("devapi.PublicToken")
      .Field("id", t.ID)
      .Field("name", t.Name)
      .Field("prefix", t.Prefix)
      .Field("scope", t.Scope)
      .Field("sensitive", t.Sensitive)
      .Field("createdAt", t.CreatedAt)
      .Field("createdBy", t.CreatedBy)
      .Field("expiresAt", t.ExpiresAt, base::kJsonOmitEmpty)
      .Field("expired", t.Expired, base::kJsonOmitEmpty)
      .Field("lastUsed", t.LastUsed, base::kJsonOmitEmpty)
      .Field("lastIp", t.LastIP, base::kJsonOmitEmpty)
      .Field("uses", t.Uses);
}

void jsonFields(base::JsonRecord& r, Call& c) {
  r.Name("devapi.Call")
      .Field("time", c.Time)
      .Field("token", c.Token)
      .Field("name", c.Name)
      .Field("method", c.Method)
      .Field("path", c.Path)
      .Field("status", c.Status)
      .Field("ip", c.IP, base::kJsonOmitEmpty);
}

// Only tokens and webhooks are written; the call log and buckets stay in memory.
void jsonFields(base::JsonRecord& r, Document& d) {
  r.Name("devapi.state").Field("tokens", d.Tokens).Field("webhooks", d.Webhooks);
}

// Expired uses a strict comparison: with expiry at noon, the token is not expired at exactly noon
// but is one second later.
PublicToken Public(const Token& t, const base::Time& now) {
  PublicToken p;
  p.ID = t.ID;
  p.Name = t.Name;
  p.Prefix = t.Prefix;
  p.Scope = t.Scope;
  p.Sensitive = t.Sensitive;
  p.CreatedAt = t.CreatedAt;
  p.CreatedBy = t.CreatedBy;
  if (t.ExpiresAt) {
    p.ExpiresAt = t.ExpiresAt;
    p.Expired = now > *t.ExpiresAt;
  }
  if (t.LastUsed) {
    p.LastUsed = t.LastUsed;
    p.LastIP = t.LastIP;
  }
  p.Uses = t.Uses;
  return p;
}

Store::Store(std::string path, StoreOptions options) : path_(std::move(path)), opts_(std::move(options)) {
  client_ = opts_.delivery ? opts_.delivery : NewDeliveryClient(opts_.lookup);
}

std::shared_ptr<Store> Store::Open(std::string path, StoreOptions options) {
  std::shared_ptr<Store> s(new Store(std::move(path), std::move(options)));
  // A missing file leaves the store empty with no warning. Only a damaged file is set aside, so
  // later saves cannot overwrite it.
  if (readDocument(s->path_, s->doc_) == Read::kDamaged) {
    s->opts_.log.Warn("developer store unreadable; set aside", {{"path", s->path_}});
    base::KeepDamaged(s->path_);
  }
  return s;
}

Store::~Store() { Stop(); }

base::Time Store::now() const {
  return base::Time::FromSys(opts_.clock != nullptr ? opts_.clock->Now() : std::chrono::system_clock::now());
}

base::Status Store::save() {
  // Two-space indent and a final newline, as the document's format requires.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 2, .escape_html = false, .final_newline = true});
  toJson(doc_, w);
  auto text = w.Finish();
  base::FileOps& files = opts_.files != nullptr ? *opts_.files : base::DefaultFileOps();
  // An encoding error is returned like a write error, and the file is not touched.
  base::Status st = text.ok() ? base::WriteFileDurable(path_, *text, files) : base::Status(text.error());
  // dirty_ follows the last write, so Flush retries exactly when a save failed.
  dirty_ = !st.ok();
  if (st.ok()) return st;
  // The file system's texts end with the system's reason after the path they name; the
  // reply names the document, not where it lives.
  const std::string& detail = st.error().message();
  // For example, "open /data/developer.json: permission denied" yields "could not save
  // developer.json: permission denied". The full text goes only to the log.
  std::size_t sep = detail.rfind(": ");
  std::string reason = sep == std::string::npos ? detail : detail.substr(sep + 2);
  opts_.log.Error("developer store write failed", {{"path", path_}, {"err", st.error()}});
  return base::Error::Code(st.error().code(), "could not save " + std::string(kFileName) + ": " + reason);
}

base::Result<Store::NewToken> Store::CreateToken(std::string_view name, std::string_view scope, bool sensitive,
                                                 std::int64_t days, std::string_view by) {
  std::string label(base::TrimSpace(name));
  // RuneCount counts code points, so 60 multi-byte characters pass even though they take more than
  // 60 bytes.
  if (label.empty() || base::RuneCount(label) > static_cast<std::size_t>(kMaxNameRunes)) return ErrInvalidInput();
  if (scope != "read" && scope != "control" && scope != "admin") return ErrInvalidInput();
  if (days < 0 || days > kMaxExpiryDays) return ErrInvalidInput();
  // A read token is never sensitive, whatever the caller asked for.
  if (scope == "read") sensitive = false;

  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock as the push, so concurrent creates cannot exceed 50.
  if (doc_.Tokens.size() >= static_cast<std::size_t>(kMaxTokens)) return ErrLimitReached();
  TRY(std::string text, randomID("tpd_", 32));
  Token t;
  TRY(t.ID, randomID("tk_", 9));
  t.Name = label;
  // "tpd_" plus the first 8 random characters, enough to recognise the token without its full
  // text.
  t.Prefix = text.substr(0, 12);
  t.Hash = base::Sha256Hex(text);
  t.Scope = std::string(scope);
  t.Sensitive = sensitive;
  t.CreatedAt = now().UTC();
  t.CreatedBy = std::string(by);
  // Expiry counts 24-hour steps from creation. With 0 days ExpiresAt stays empty, meaning the
  // token never expires.
  if (days > 0) t.ExpiresAt = t.CreatedAt.Add(std::chrono::hours(24 * days));
  doc_.Tokens.push_back(t);
  // On a failed write the token is removed again, so memory matches the file and the text is never
  // handed out.
  if (base::Status st = save(); !st.ok()) {
    doc_.Tokens.pop_back();
    return st.error();
  }
  return NewToken{std::move(text), std::move(t)};
}

base::Status Store::RevokeToken(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(doc_.Tokens.begin(), doc_.Tokens.end(), [&](const Token& t) { return t.ID == id; });
  if (it == doc_.Tokens.end()) return ErrNotFound();
  doc_.Tokens.erase(it);
  if (auto b = buckets_.find(id); b != buckets_.end()) buckets_.erase(b);
  // The removal stays in memory even if save fails, and save leaves the document dirty so Flush
  // retries.
  return save();
}

std::vector<Token> Store::Tokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Newest first; tokens made in the same instant keep the later-created first.
  std::vector<Token> out(doc_.Tokens.rbegin(), doc_.Tokens.rend());
  std::stable_sort(out.begin(), out.end(), [](const Token& a, const Token& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

std::optional<auth::Principal> Store::Authenticate(std::string_view text, std::string_view ip) {
  if (text.empty()) return std::nullopt;
  // Hashed outside the lock; only hashes are compared, never the text.
  std::string hash = base::Sha256Hex(text);
  base::Time at = now();
  std::lock_guard<std::mutex> lock(mu_);
  for (Token& t : doc_.Tokens) {
    if (!base::ConstantTimeEqual(t.Hash, hash)) continue;
    // A matching token that has expired ends the search with no principal, and its use is not
    // counted.
    if (t.ExpiresAt && at > *t.ExpiresAt) return std::nullopt;
    t.LastUsed = at.UTC();
    t.LastIP = std::string(ip);
    ++t.Uses;
    // Only marks the document dirty; the counters reach the file at the next Flush.
    dirty_ = true;
    return auth::Principal{"token", t.ID, t.Name, scopeLevel(t.Scope), t.Sensitive, std::nullopt};
  }
  return std::nullopt;
}

void Store::Record(Call c) {
  // The time is taken before the lock, so callers may leave it zero.
  if (c.Time.IsZero()) c.Time = now().UTC();
  std::lock_guard<std::mutex> lock(mu_);
  activity_.push_back(std::move(c));
  while (activity_.size() > kMaxCalls) activity_.pop_front();
}

std::vector<Call> Store::Activity(int n) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t k = activity_.size();
  // When n <= 0 or n is at least the log's size, the whole log is returned. With 300 calls and
  // n=10, the 10 newest come back, newest first.
  if (n > 0 && static_cast<std::size_t>(n) < k) k = static_cast<std::size_t>(n);
  return std::vector<Call>(activity_.rbegin(), activity_.rbegin() + static_cast<std::ptrdiff_t>(k));
}

// A token bucket per key. A new key starts full at 40, and each allowed call spends one.
bool Store::Allow(std::string_view key) {
  base::Clock::TimePoint t = opts_.clock != nullptr ? opts_.clock->Now() : std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{kBurst, t}).first;
  Bucket& b = it->second;
  // For example, a bucket at 0.5 gains 1.0 after 0.1 s and reaches 1.5, so the call passes and
  // leaves 0.5.
  double elapsed = std::chrono::duration<double>(t - b.at).count();
  // A clock that goes backwards adds nothing instead of removing tokens.
  if (elapsed > 0) b.tokens = std::min<double>(kBurst, b.tokens + elapsed * kPerSecond);
  // at is updated even when the call is refused, so refill is always measured from the latest
  // call.
  b.at = t;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Store::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  // The error is dropped here because save already logged it and left dirty_ set for the next
  // Flush.
  if (dirty_) (void)save();
}

void Store::Reload() {
  // Read outside the lock so file I/O does not block other callers; the result is swapped in under
  // the lock.
  Document doc;
  Read r = readDocument(path_, doc);
  std::lock_guard<std::mutex> lock(mu_);
  if (r == Read::kDamaged) {
    opts_.log.Warn("developer store unreadable; set aside", {{"path", path_}});
    base::KeepDamaged(path_);
    // Marked dirty so the next Flush writes what memory holds in place of the set-aside file.
    dirty_ = true;
    return;
  }
  doc_ = std::move(doc);  // empty when the file is missing
  dirty_ = false;
  std::set<std::string, std::less<>> ids;
  for (const Token& t : doc_.Tokens) ids.insert(t.ID);
  // Buckets for tokens absent from the reloaded document are dropped, and the rest keep their
  // state.
  std::erase_if(buckets_, [&](const auto& kv) { return !ids.contains(kv.first); });
}

// A null store silently drops the call.
void Record(Store* s, Call c) {
  if (s != nullptr) s->Record(std::move(c));
}

void Flush(Store* s) {
  if (s != nullptr) s->Flush();
}

}  // namespace tarvel::devapi
