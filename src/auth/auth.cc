/*
 * Signs people in and decides who each request comes from. Login checks the administrator's
 * password hash or a family member's entry in the members file, and it throttles client addresses
 * that keep failing. On success it issues a cookie signed with an HMAC key that keyFor derives
 * from the session key file and the person's stored hash. Authenticate accepts either a bearer
 * token, tried against the client callback, the token callback and the intelligence token hash in
 * that order, or that cookie, re-deriving the key on every request. Password changes, key rotation
 * and account restores write files under member_mu_, while failure counts live in failures_ under
 * mu_.
 */
#include "auth/auth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace tarvel::auth {

namespace {

using base::Error;
using base::Result;
using base::Status;

// Labels of the two signing-key derivations; changing one ends every cookie.
constexpr std::string_view kAdminLabel{"tarvel-session\0", 15};
// The explicit lengths keep each label's trailing NUL byte as part of the derived data.
constexpr std::string_view kMemberLabel{"tarvel-member\0", 14};

// Every kSweepEvery, the failure table drops addresses that are no longer locked and have not
// failed for kFailureKeep; no lock lasts longer than kMaxLock.
constexpr auto kSweepEvery = std::chrono::minutes(10);
constexpr auto kFailureKeep = std::chrono::hours(1);
constexpr auto kMaxLock = std::chrono::minutes(15);

// A secret file's trimmed content.
Result<std::string> readSecret(const std::string& path) {
  // Surrounding whitespace, such as the newline the writers below append, is trimmed. An unset
  // path or an empty result is an error.
  if (path.empty()) return Error("secret file not configured");
  // Read on every request that signs in with a cookie: kept while the file is unchanged.
  TRY(std::string data, base::ReadFileCached(path, 1 << 20));
  std::string s(base::TrimSpace(data));
  if (s.empty()) return Error(path + " is empty");
  return s;
}

// An IP address as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form, so that a
// dual-stack peer "::ffff:127.0.0.1" compares equal to 127.0.0.1; none for other text.
std::optional<std::array<unsigned char, 16>> ipBytes(std::string_view s) {
  std::string t(s);
  std::array<unsigned char, 16> out{};
  if (inet_pton(AF_INET6, t.c_str(), out.data()) == 1) return out;
  unsigned char v4[4];
  if (inet_pton(AF_INET, t.c_str(), v4) != 1) return std::nullopt;
  out[10] = out[11] = 0xff;
  std::copy(v4, v4 + 4, out.begin() + 12);
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(const base::Time& t) {
  // Built from the UTC breakdown with fixed English names, so the output does not depend on the
  // process locale.
  std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Every separator marks a boundary, so "a;;b" gives a, an empty piece and b, and an empty input
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  out.reserve(8);
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The value of the first cookie named name in the request's "Cookie" headers.
std::optional<std::string> requestCookie(const base::Request& req, std::string_view name) {
  // Header names match case-insensitively and cookie names exactly. Pieces without = are skipped,
  // and one pair of surrounding double quotes is removed.
  for (const auto& [field, line] : req.headers.fields()) {
    if (!base::AsciiEqualFold(field, "Cookie")) continue;
    for (std::string_view part : split(line, ';')) {
      part = base::TrimSpace(part);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

// Each error carries a code constant, so callers can tell the failures apart without matching
// message text.
Error ErrThrottled() { return Error::Code(std::string(kErrThrottled), "too many failed attempts, try again later"); }
Error ErrInvalidCredentials() { return Error::Code(std::string(kErrInvalid), "invalid username or password"); }
Error ErrGuestEnded() { return Error::Code(std::string(kErrGuestEnded), "this guest access has ended"); }
Error ErrNoMember() { return Error::Code(std::string(kErrNoMember), "no such family member"); }
Error ErrPasswordLength() {
  return Error::Code(std::string(kErrWeakPassword), "password must be 8 to 256 characters");
}
Error ErrSessionEnded() { return Error::Code(std::string(kErrSessionEnded), "sign in first"); }

Status WriteSecretFile(const std::string& path, std::string_view data, std::string_view what) {
  if (base::Exists(path)) {
    // A file we cannot read is kept for a person to look at, not replaced blindly.
    if (!base::ReadFileLimited(path, 64 << 20).ok()) base::KeepDamaged(path);
  }
  Status st = base::WriteFileDurable(path, data);
  if (st.ok()) return st;
  // The file system's texts end with the system's reason after the path they name.
  const std::string& detail = st.error().message();
  // On failure only the text after the last ": " is kept, so the message names what was being
  // saved and the system's reason but not the path; without a separator it says input/output
  // error.
  std::size_t sep = detail.rfind(": ");
  std::string reason = sep == std::string::npos ? "input/output error" : detail.substr(sep + 2);
  return Error::Code(st.error().code(), "could not save " + std::string(what) + ": " + reason);
}

// A positive MaxAge is sent as it is, a negative one as Max-Age=0, which deletes the cookie, and
// zero sends no Max-Age; HttpOnly and SameSite=Strict are always set.
std::string Cookie::String() const {
  std::string s = Name + "=" + Value + "; Path=/";
  if (Expires) s += "; Expires=" + httpDate(*Expires);
  if (MaxAge > 0) s += "; Max-Age=" + std::to_string(MaxAge);
  if (MaxAge < 0) s += "; Max-Age=0";
  s += "; HttpOnly";
  if (Secure) s += "; Secure";
  s += "; SameSite=Strict";
  return s;
}

// A null clock means the system clock.
Authenticator::Authenticator(Config cfg, const base::Clock* clock)
    : cfg_(std::move(cfg)), clock_(clock != nullptr ? clock : &base::SystemClock()) {}

Result<std::string> Authenticator::sessionKey() const {
  TRY(std::string key, readSecret(cfg_.SessionKeyFile));
  // A key shorter than 32 bytes after trimming is refused; RotateSessionKey writes 64 hex
  // characters.
  if (key.size() < 32) return Error("session key is too short");
  return key;
}

// The writable password file wins when it reads; otherwise, or when it is unset, the hash file is
// used.
Result<std::string> Authenticator::AdminHash() const {
  if (!cfg_.AdminPasswordFile.empty()) {
    auto own = readSecret(cfg_.AdminPasswordFile);
    if (own.ok()) return own;
  }
  return readSecret(cfg_.AdminPasswordHashFile);
}

bool Authenticator::AdminConfigured() const {
  auto h = AdminHash();
  // Configured means the hash text starts with kHashPrefix, not merely that a file exists.
  return h.ok() && h->rfind(kHashPrefix, 0) == 0;
}

std::optional<Principal> Authenticator::Client(std::string_view token) const {
  if (!Clients) return std::nullopt;
  return Clients(token);
}

std::optional<Member> Authenticator::findMember(std::string_view name) const {
  if (cfg_.MembersFile.empty()) return std::nullopt;
  auto bytes = base::ReadFileLimited(cfg_.MembersFile, kMembersFileLimit);
  if (!bytes.ok()) return std::nullopt;
  auto members = decodeMembers(*bytes);
  if (!members.ok()) return std::nullopt;
  for (Member& m : *members) {
    if (m.Name == name) return std::move(m);
  }
  return std::nullopt;
}

std::optional<Access> Authenticator::MemberAccess(std::string_view name) const {
  std::optional<Member> m = findMember(name);
  if (!m) return std::nullopt;
  return AccessOf(m->Access);
}

// Each key mixes in the stored hash, so changing a password changes the key and every cookie
// signed with the old key stops verifying. Rotating the session key ends all cookies at once.
Result<Authenticator::KeyInfo> Authenticator::keyFor(std::string_view name) const {
  if (IsAdminUser(name)) {
    TRY(std::string sk, sessionKey());
    auto hash = AdminHash();
    if (!hash.ok()) return KeyInfo{sk, kScopeAdmin, std::nullopt};
    // The administrator's key follows from the session key and the password hash alone;
    // each thread keeps the last one it derived (every signed-in request needs it).
    struct Derived {
      std::string sk, hash, key;
    };
    thread_local Derived last;
    if (last.key.empty() || last.sk != sk || last.hash != *hash)
      last = Derived{sk, *hash, base::HmacSha256(sk, std::string(kAdminLabel) + *hash)};
    return KeyInfo{last.key, kScopeAdmin, std::nullopt};
  }
  std::optional<Member> m = findMember(name);
  if (!m) return ErrNoMember();
  // A guest whose ExpiresAt has arrived gets no key, so existing cookies stop working at that
  // moment as well as new sign-ins.
  if (m->Access.ExpiresAt && !(base::Time::FromSys(now()) < *m->Access.ExpiresAt)) return ErrGuestEnded();
  TRY(std::string sk, sessionKey());
  // The NUL between the name and the hash keeps two different splits of the same bytes from
  // producing the same input.
  std::string data = std::string(kMemberLabel) + m->Name;
  data.push_back('\0');
  data += m->Hash;
  return KeyInfo{base::HmacSha256(sk, data), kScopeControl, AccessOf(m->Access)};
}

bool Authenticator::secure(const base::Request& req) const {
  // CookieSecure may be "true" or "false"; any other value means automatic, which follows TLS on
  // this connection or a proxy's X-Forwarded-Proto of https.
  if (cfg_.CookieSecure == "true") return true;
  if (cfg_.CookieSecure == "false") return false;
  return req.tls || req.headers.Get("X-Forwarded-Proto") == "https";
}

Result<Cookie> Authenticator::sessionFor(const base::Request& req, std::string_view name) {
  TRY(KeyInfo k, keyFor(name));
  // The cookie joins v1, the name, the expiry in Unix seconds and a 12-byte nonce with dots, then
  // appends the signature over all of them. Unpadded base64url contains no dots, so Authenticate
  // can split the cookie into exactly five fields.
  std::int64_t expiry = base::UnixSeconds(now()) + kSessionSeconds;
  TRY(std::string nonce, base::RandomBytes(12));
  std::string body = "v1." + base::Base64RawURLEncode(name) + "." + std::to_string(expiry) + "." +
                     base::Base64RawURLEncode(nonce);
  std::string sig = base::Base64RawURLEncode(base::HmacSha256(k.key, body));
  Cookie c;
  c.Name = std::string(kCookieName);
  c.Value = body + "." + sig;
  c.Expires = base::Time::Unix(expiry);
  c.MaxAge = static_cast<int>(kSessionSeconds);
  c.Secure = secure(req);
  return c;
}

Result<Cookie> Authenticator::NewSession(const base::Request& req) { return sessionFor(req, cfg_.AdminUser); }

// Only Login asks for a sweep, and it runs at most once per kSweepEvery, so the table is pruned
// without a timer.
bool Authenticator::lockedOut(const std::string& ip, bool sweep) {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = now();
  if (sweep && t - swept_ >= kSweepEvery) {
    swept_ = t;
    for (auto it = failures_.begin(); it != failures_.end();) {
      if (it->second.until <= t && t - it->second.last > kFailureKeep) {
        it = failures_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto it = failures_.find(ip);
  return it != failures_.end() && it->second.until > t;
}

void Authenticator::recordFailure(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = now();
  // The count does not reset while the entry lives, so after a lock expires the next failure locks
  // again for longer.
  Failure& f = failures_[ip];
  f.count++;
  f.last = t;
  // The fifth failure locks for 30 seconds and each further one doubles it: the sixth gives 60,
  // the ninth 480, and the tenth 960, which is capped at 900 seconds.
  if (f.count >= 5) {
    auto lock_for = std::chrono::duration_cast<base::Clock::Duration>(std::chrono::seconds(30));
    for (int i = 5; i < f.count && lock_for < kMaxLock; ++i) lock_for *= 2;
    if (lock_for > kMaxLock) lock_for = kMaxLock;
    f.until = t + lock_for;
  }
}

// Called after a successful sign-in, so the next failure starts counting from one again.
void Authenticator::clearFailures(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(ip);
}

namespace {

Error errInstallerManaged() {
  return Error("the administrator password is managed by the installer on this server");
}

bool validLength(std::string_view password) { return password.size() >= 8 && password.size() <= 256; }

}  // namespace

Status Authenticator::storeAdminHash(const std::string& hash) {
  // The hash is written with a trailing newline, which readSecret trims.
  return WriteSecretFile(cfg_.AdminPasswordFile, hash + "\n", "the administrator password");
}

Status Authenticator::SetAdminPassword(std::string_view password) {
  if (cfg_.AdminPasswordFile.empty()) return errInstallerManaged();
  if (!validLength(password)) return ErrPasswordLength();
  // The slow hash is derived before member_mu_ is taken, so other writers are not held up by it.
  TRY(std::string hash, HashPassword(password, hash_iterations));
  std::lock_guard<std::mutex> lock(member_mu_);
  return storeAdminHash(hash);
}

Status Authenticator::RotateSessionKey() {
  if (cfg_.SessionKeyFile.empty()) return Error("no session key file");
  TRY(std::string key, base::RandomBytes(32));
  std::lock_guard<std::mutex> lock(member_mu_);
  // Every signing key derives from this file, so rotating it ends every session.
  return WriteSecretFile(cfg_.SessionKeyFile, base::HexEncode(key) + "\n", "the session key");
}

Result<Cookie> Authenticator::Login(const base::Request& req, std::string_view name, std::string_view password) {
  std::string ip = ClientIP(req);
  // The lockout is checked before any password work, and only this path sweeps stale failures.
  if (lockedOut(ip, true)) return ErrThrottled();
  auto admin = AdminHash();
  if (!admin.ok()) return admin.error().Wrap("admin password is not configured");

  const std::string& au = cfg_.AdminUser;
  bool is_admin = name.size() == au.size() && base::ConstantTimeEqual(name, au);
  bool ok = false;
  if (is_admin) {
    ok = VerifyPassword(*admin, password);
  } else {
    std::optional<Member> m = findMember(name);
    if (!m) {
      // An unknown name costs the same derivation as a known one.
      (void)VerifyPassword(*admin, password);
    } else if (VerifyPassword(m->Hash, password)) {
      // A guest's expiry is reported only after the password checked out, so that distinct error
      // is shown only to someone who knows the password.
      if (m->Access.ExpiresAt && !(base::Time::FromSys(now()) < *m->Access.ExpiresAt)) return ErrGuestEnded();
      ok = true;
    }
  }
  // Every failure, whether an unknown name or a wrong password, counts against the client address.
  if (!ok) {
    recordFailure(ip);
    return ErrInvalidCredentials();
  }
  clearFailures(ip);
  return sessionFor(req, name);
}

bool Authenticator::sessionCurrent(const base::Request& req, std::string_view name) const {
  // A request without the session cookie passes. One that carries a cookie must authenticate as
  // this same user, so a stale cookie or another person's cookie cannot change this password.
  if (!requestCookie(req, kCookieName)) return true;
  std::optional<Principal> p = Authenticate(req);
  return p && p->Kind == "user" && p->Name == name;
}

Result<Cookie> Authenticator::ChangePassword(const base::Request& req, std::string_view name,
                                             std::string_view current, std::string_view next) {
  std::string ip = ClientIP(req);
  // No sweep happens here, but a locked address still cannot try passwords through this path.
  if (lockedOut(ip, false)) return ErrThrottled();
  bool admin = IsAdminUser(name);
  // The new hash is derived before the lock; its length error is answered only after
  // the current password verified.
  std::optional<std::string> fresh;
  if (validLength(next) && (!admin || !cfg_.AdminPasswordFile.empty())) {
    TRY(fresh, HashPassword(next, hash_iterations));
  }

  std::lock_guard<std::mutex> lock(member_mu_);
  // The session check and everything after it run under member_mu_, so two changes to the stored
  // hashes cannot interleave.
  if (!sessionCurrent(req, name)) return ErrSessionEnded();
  if (!admin) return changeMemberPassword(req, ip, name, current, fresh);
  auto stored = AdminHash();
  if (!stored.ok()) return stored.error().Wrap("admin password is not configured");
  if (!VerifyPassword(*stored, current)) {
    recordFailure(ip);
    return ErrInvalidCredentials();
  }
  // These errors come only after the current password verified, so they reveal nothing to someone
  // who does not know it.
  if (cfg_.AdminPasswordFile.empty()) return errInstallerManaged();
  if (!fresh) return ErrPasswordLength();
  RETURN_IF_ERROR(storeAdminHash(*fresh));
  // A new cookie is returned because the changed hash also changed the signing key, which ends the
  // old cookie.
  return sessionFor(req, name);
}

Result<Cookie> Authenticator::changeMemberPassword(const base::Request& req, const std::string& ip,
                                                   std::string_view name, std::string_view current,
                                                   const std::optional<std::string>& fresh) {
  if (cfg_.MembersFile.empty()) return ErrNoMember();
  bool damaged = false;
  // loadMembers reports whether the file was damaged, and saveMembers is given that flag back.
  TRY(std::vector<Member> members, loadMembers(&damaged));
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.Name == name; });
  if (it == members.end()) return ErrNoMember();
  if (!VerifyPassword(it->Hash, current)) {
    recordFailure(ip);
    return ErrInvalidCredentials();
  }
  if (!fresh) return ErrPasswordLength();
  it->Hash = *fresh;
  RETURN_IF_ERROR(saveMembers(std::move(members), damaged));
  return sessionFor(req, name);
}

std::optional<Principal> Authenticator::Authenticate(const base::Request& req) const {
  std::string authz = req.headers.Get("Authorization");
  // A header of exactly "Bearer " yields an empty token, which only the two callbacks see.
  if (authz.size() > 6 && authz.rfind("Bearer ", 0) == 0) {
    std::string token(base::TrimSpace(std::string_view(authz).substr(7)));
    if (Clients) {
      if (auto p = Clients(token)) {
        // The path as the route table matches it.
        const std::string& path = req.raw_path.empty() ? req.path : req.raw_path;
        // A client limited to a path prefix is refused outright on other paths; its token is not
        // tried as another kind of token.
        if (!p->OnlyUnder.empty() && !path.starts_with(p->OnlyUnder)) return std::nullopt;
        return p;
      }
    }
    if (Tokens) {
      if (auto p = Tokens(token, ClientIP(req))) return p;
    }
    if (!token.empty()) {
      auto want = readSecret(cfg_.IntelligenceTokenHashFile);
      // The stored hash is lowercased, so a hex digest written in either case matches.
      if (want.ok() && base::ConstantTimeEqual(base::Sha256Hex(token), base::ToLower(*want))) {
        return Principal{"service", "", "tarvel-intelligence", kScopeControl, false, std::nullopt};
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> value = requestCookie(req, kCookieName);
  if (!value) return std::nullopt;
  std::vector<std::string_view> f = split(*value, '.');
  // Anything other than five dot-separated fields beginning with v1 is not treated as a session
  // cookie.
  if (f.size() != 5 || f[0] != "v1") return std::nullopt;
  auto name = base::Base64RawURLDecode(f[1]);
  if (!name.ok()) return std::nullopt;
  // keyFor runs on every request, so a removed member, an expired guest or a changed password ends
  // the session right away.
  auto k = keyFor(*name);
  if (!k.ok()) return std::nullopt;
  // The signature follows from the cookie and the key alone: each thread remembers the
  // last cookie it found signed with the key it has now (every signed-in request needs one).
  struct Verified {
    std::string cookie, key;
  };
  thread_local Verified last;
  // Compared in constant time: the remembered cookie may be another person's.
  if (!base::ConstantTimeEqual(last.cookie, *value) || !base::ConstantTimeEqual(last.key, k->key)) {
    // The signed body is everything before the last dot: its length is the offset of the signature
    // field minus its separator.
    std::string body = std::string(value->data(), f[4].data() - value->data() - 1);
    std::string sig = base::Base64RawURLEncode(base::HmacSha256(k->key, body));
    if (!base::ConstantTimeEqual(sig, f[4])) return std::nullopt;
    last = Verified{*value, k->key};
  }
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), expiry);
  if (ec != std::errc() || end != f[2].data() + f[2].size() || f[2].empty()) return std::nullopt;
  // A cookie is still accepted during the very second its expiry names.
  if (expiry < base::UnixSeconds(now())) return std::nullopt;
  return Principal{"user", "", *name, k->scope, false, k->access};
}

// remote_addr may be "[v6]:port", "v4:port" or a bare address; text with more than one colon and
// no brackets is taken as a bare IPv6 address.
std::string Authenticator::ClientIP(const base::Request& req) const {
  const std::string& ra = req.remote_addr;
  std::string host = ra;
  if (!ra.empty() && ra.front() == '[') {
    std::size_t close = ra.find(']');
    if (close != std::string::npos && close + 1 < ra.size() && ra[close + 1] == ':') host = ra.substr(1, close - 1);
  } else {
    std::size_t colon = ra.find(':');
    if (colon != std::string::npos && ra.find(':', colon + 1) == std::string::npos) host = ra.substr(0, colon);
  }
  std::optional<std::array<unsigned char, 16>> peer = ipBytes(host);
  bool trusted = peer && std::any_of(cfg_.TrustedProxies.begin(), cfg_.TrustedProxies.end(),
                                     [&](const std::string& p) { return ipBytes(p) == peer; });
  if (trusted) {
    std::string real(base::TrimSpace(req.headers.Get("X-Real-IP")));
    if (ipBytes(real)) return real;
  }
  return host;
}

Authenticator::Accounts Authenticator::GetAccounts() const {
  Accounts a;
  auto h = AdminHash();
  if (h.ok() && h->rfind(kHashPrefix, 0) == 0) a.AdminHash = *h;
  if (!cfg_.MembersFile.empty()) {
    auto bytes = base::ReadFileLimited(cfg_.MembersFile, kMembersFileLimit);
    // The members text is returned only when it parses as JSON, and it is trimmed of surrounding
    // whitespace.
    if (bytes.ok() && base::ParseJson(*bytes).ok()) a.Members = std::string(base::TrimSpace(*bytes));
  }
  return a;
}

Status Authenticator::ApplyAccounts(std::string_view hash, std::string_view members) {
  if (!hash.empty()) {
    // A hash must be at least 14 characters and start with kHashPrefix; an empty hash or empty
    // members text leaves that file untouched.
    if (hash.size() < 14 || hash.rfind(kHashPrefix, 0) != 0) return Error("not a password hash");
    if (cfg_.AdminPasswordFile.empty()) return errInstallerManaged();
    std::lock_guard<std::mutex> lock(member_mu_);
    RETURN_IF_ERROR(storeAdminHash(std::string(hash)));
  }
  // The hash is written before the members text is checked, so a rejected members text still
  // leaves a new hash in place; members are ignored when no members file is configured.
  if (!members.empty() && !cfg_.MembersFile.empty()) {
    if (!decodeMembers(members).ok()) return Error("not a members file");
    std::lock_guard<std::mutex> lock(member_mu_);
    RETURN_IF_ERROR(WriteSecretFile(cfg_.MembersFile, std::string(members) + "\n", "the family members"));
  }
  return base::Ok();
}

}  // namespace tarvel::auth
