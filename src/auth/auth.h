// The sign-in component. Authenticator answers three questions for the hub: is this name
// and password right, who is behind this request, and may this client address still
// try. It verifies the administrator's password and the family members', counts failed
// attempts per client address with a growing lock-out, issues stateless signed session
// cookies ("tarvel_session") and recognises bearer tokens. Administrator recovery (codes
// and security questions) lives here too, in recovery.cc, and the family members' file
// with its operations in members.cc (records and rules in members.h).
//
// Nothing is cached: the password files, the session key and the members file are read
// at each use, so a change by another process takes effect on the next request. A
// cookie's signing key derives from the session key and the user's password hash, so a
// new password ends every cookie signed under the old one.
//
// Refusals callers tell apart carry these codes: "throttled", "invalid_credentials",
// "guest_expired", "no_member", "weak_password", "session_ended", and in recovery
// "unavailable", "questions_locked", "no_questions", "bad_question_set", "bad_question";
// the family member operations add those listed in members.h. Anything else (a missing
// session key, a write failure) has none of these codes. A failed write of an account
// file names what could not be saved and the system's reason, never the file's path,
// since the text reaches replies.
//
// The account files (the administrator hash, members.json, recovery_codes,
// security_questions.json) and grants.json are written durably (base::WriteFileDurable):
// a unique temporary file, synced, renamed over the file, then the directory synced, so
// a power loss leaves the whole old or the whole new file.
//
// Thread-safe. mu_ guards only the failure table and is never held while a password is
// derived. member_mu_ serialises every writer of the account files; a password change
// and a recovery verify the old secret, write the new hash and issue the new cookie under
// it as one step, so of several changes at once exactly one succeeds and the cookie it
// returns is signed under the hash that is stored. Lock order: member_mu_, then mu_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/members.h"
#include "auth/password.h"
#include "auth/principal.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/result.h"

namespace tarvel::auth {

inline constexpr std::string_view kCookieName = "tarvel_session";
inline constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;

// Error codes of the refusals above.
inline constexpr std::string_view kErrThrottled = "throttled";
inline constexpr std::string_view kErrInvalid = "invalid_credentials";
inline constexpr std::string_view kErrGuestEnded = "guest_expired";
inline constexpr std::string_view kErrNoMember = "no_member";
inline constexpr std::string_view kErrWeakPassword = "weak_password";
// A password change whose own session ended while it waited (another change came first).
inline constexpr std::string_view kErrSessionEnded = "session_ended";
inline constexpr std::string_view kErrUnavailable = "unavailable";
inline constexpr std::string_view kErrQuestionsLocked = "questions_locked";
inline constexpr std::string_view kErrNoQuestions = "no_questions";
inline constexpr std::string_view kErrBadQuestionSet = "bad_question_set";
inline constexpr std::string_view kErrBadQuestion = "bad_question";

struct Config {
  std::string AdminUser;
  std::string AdminPasswordHashFile;      // written by the installer; read only
  std::string AdminPasswordFile;          // written by the hub; "" = managed by the installer
  std::string SessionKeyFile;             // trimmed content, at least 32 characters
  std::string IntelligenceTokenHashFile;  // hex SHA-256 of the intelligence service's token
  std::string CookieSecure;               // "true", "false", anything else: per request
  std::string MembersFile;                // "" = no family members
  // The peers whose "X-Real-IP" header is believed as the client's address, as IP
  // address texts (compared as addresses, so "::ffff:127.0.0.1" is 127.0.0.1). Only
  // these: any other peer, loopback and private networks included, is its own address,
  // so a caller cannot escape the lock-out by sending the header. The default is the
  // device's own front proxy on this host.
  std::vector<std::string> TrustedProxies = {"127.0.0.1", "::1"};
};

// A cookie to send in "Set-Cookie".
struct Cookie {
  std::string Name;
  std::string Value;
  std::optional<base::Time> Expires;
  int MaxAge = 0;  // seconds; negative writes "Max-Age=0" (drop at once); 0 writes none
  bool Secure = false;
  // "NAME=VALUE; Path=/; Expires=...; Max-Age=N; HttpOnly; Secure; SameSite=Strict".
  std::string String() const;
};

class Authenticator {
 public:
  // clock may be null for the wall clock; it must outlive the authenticator.
  explicit Authenticator(Config cfg, const base::Clock* clock = nullptr);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Recognises a paired client app's bearer token; unset in this program.
  std::function<std::optional<Principal>(std::string_view token)> Clients;
  // Recognises a developer token (token, client address); unset in this program.
  std::function<std::optional<Principal>(std::string_view token, std::string_view ip)> Tokens;

  // PBKDF2 count of new hashes. Only tests lower it.
  int hash_iterations = kHashIterations;

  bool AdminConfigured() const;
  const std::string& AdminUser() const { return cfg_.AdminUser; }
  bool IsAdminUser(std::string_view name) const { return name == cfg_.AdminUser; }
  bool MembersEnabled() const { return !cfg_.MembersFile.empty(); }
  std::optional<Principal> Client(std::string_view token) const;
  // The access of the member of exactly this name; none for an unknown name or an
  // unreadable members file.
  std::optional<Access> MemberAccess(std::string_view name) const;

  // Family members (members.cc). Names are matched exactly, except that an add refuses
  // a name equal to the administrator's or an existing member's ignoring case. Every
  // change reads the file again under member_mu_ and leaves it as it was when refused.
  // Members: every member in file order; empty when the file is unset or unreadable.
  std::vector<MemberInfo> Members() const;
  // Adds a member (name trimmed, password 8 to 256 bytes) with this access.
  base::Status AddMemberWith(std::string_view name, std::string_view password, auth::MemberAccess access);
  // Replaces a member's password hash; its old cookies stop working.
  base::Status SetMemberPassword(std::string_view name, std::string_view password);
  // Replaces a member's whole access; name, hash and createdAt stay.
  base::Status SetMemberAccess(std::string_view name, auth::MemberAccess access);
  base::Status RemoveMember(std::string_view name);
  // A session cookie for a guest member without a password (a guest stay's link):
  // "invalid username or password" unless name is a guest, "this guest access has
  // ended" once its end time has come.
  base::Result<Cookie> GuestSession(const base::Request& req, std::string_view name);

  base::Status SetAdminPassword(std::string_view password);
  // Writes a new random session key: every cookie issued so far stops working, the
  // administrator's and every member's alike.
  base::Status RotateSessionKey();
  base::Result<Cookie> Login(const base::Request& req, std::string_view name, std::string_view password);
  // Verifies current, stores next and issues the new cookie as one step under
  // member_mu_. A request that came with a session cookie that no longer authenticates
  // as name when its turn comes (another change ended that session) fails with
  // "session_ended" "sign in first" and records no failure.
  base::Result<Cookie> ChangePassword(const base::Request& req, std::string_view name,
                                      std::string_view current, std::string_view next);
  // A new administrator cookie (first-run setup).
  base::Result<Cookie> NewSession(const base::Request& req);
  // The caller, or none; never fails otherwise. A bearer header never falls back to the
  // cookie. A client confined to a path (Principal::OnlyUnder) is none elsewhere.
  std::optional<Principal> Authenticate(const base::Request& req) const;
  std::string ClientIP(const base::Request& req) const;
  // Whether a cookie sent in reply to req gets the Secure attribute (CookieSecure, else
  // TLS or "X-Forwarded-Proto: https").
  bool CookieSecureFor(const base::Request& req) const { return secure(req); }

  // Accounts copied to another node.
  struct Accounts {
    std::string AdminHash;                 // "" unless it has the stored hash form
    std::optional<std::string> Members;    // trimmed members file; none when unset or invalid
  };
  Accounts GetAccounts() const;
  base::Status ApplyAccounts(std::string_view hash, std::string_view members);

  // Administrator recovery (recovery.cc). Every operation fails with "unavailable" when
  // AdminPasswordFile is unset.
  base::Result<std::vector<std::string>> NewRecoveryCodes();
  int RecoveryCodesLeft() const;
  void ClearRecoveryCodes();
  base::Result<Cookie> Recover(const base::Request& req, std::string_view code, std::string_view password);
  base::Status SetQuestions(const std::vector<std::string>& questions, const std::vector<std::string>& answers);
  base::Status ClearQuestions();
  std::vector<std::string> Questions() const;
  // The last time the questions were used to reset the administrator password; none
  // when never (or when they are not set).
  std::optional<base::Time> QuestionsLastUsed() const;
  base::Result<Cookie> RecoverWithAnswers(const base::Request& req, const std::vector<std::string>& answers,
                                          std::string_view password);
  base::Status CheckAdminPassword(const base::Request& req, std::string_view password);

  // The administrator's stored hash: AdminPasswordFile when it reads non-empty, else
  // AdminPasswordHashFile (with its error).
  base::Result<std::string> AdminHash() const;

 private:
  struct Failure {
    int count = 0;
    base::Clock::TimePoint until{};
    base::Clock::TimePoint last{};
  };
  struct KeyInfo {
    std::string key;
    Scope scope = kScopeRead;
    std::optional<Access> access;
  };

  base::Clock::TimePoint now() const { return clock_->Now(); }
  base::Result<std::string> sessionKey() const;
  // The member of exactly this name; none when absent or the file is unset or unreadable.
  std::optional<auth::Member> findMember(std::string_view name) const;
  // The members for a change, read under member_mu_: none when the file is absent;
  // *damaged is set when it exists but cannot be read or decoded.
  base::Result<std::vector<auth::Member>> loadMembers(bool* damaged) const;
  // Sorts by createdAt and writes the file (setting a damaged one aside first). Called
  // under member_mu_.
  base::Status saveMembers(std::vector<auth::Member> members, bool damaged);
  // Under member_mu_: reads the members, finds the one of exactly this name ("no such
  // family member" when none), lets change alter the list at it, and saves.
  base::Status changeMember(std::string_view name,
                            const std::function<void(std::vector<auth::Member>&,
                                                     std::vector<auth::Member>::iterator)>& change);
  base::Result<KeyInfo> keyFor(std::string_view name) const;
  // Writes hash as the administrator's own password file. Needs member_mu_.
  base::Status storeAdminHash(const std::string& hash);
  // False when req carries a session cookie that no longer authenticates as name; a
  // request without one (another node vouched for it) is taken as it is.
  bool sessionCurrent(const base::Request& req, std::string_view name) const;
  // The member branch of ChangePassword; fresh is the new hash when next has a valid
  // length. Needs member_mu_.
  base::Result<Cookie> changeMemberPassword(const base::Request& req, const std::string& ip, std::string_view name,
                                            std::string_view current, const std::optional<std::string>& fresh);
  base::Result<Cookie> sessionFor(const base::Request& req, std::string_view name);
  bool secure(const base::Request& req) const;
  // True while ip is locked out; sweeps first when sweep is set. Takes mu_.
  bool lockedOut(const std::string& ip, bool sweep);
  void recordFailure(const std::string& ip);
  void clearFailures(const std::string& ip);
  std::string recoveryDir() const;

  Config cfg_;
  const base::Clock* clock_;

  mutable std::mutex mu_;
  std::map<std::string, Failure> failures_;  // guarded by mu_
  base::Clock::TimePoint swept_{};           // guarded by mu_

  // Serialises every writer of the account files: the administrator hash, the members
  // file and the two recovery files. Member changes derive new hashes before taking it.
  std::mutex member_mu_;
};

// The fixed refusal errors.
base::Error ErrThrottled();
base::Error ErrInvalidCredentials();
base::Error ErrGuestEnded();
base::Error ErrNoMember();
base::Error ErrPasswordLength();
base::Error ErrSessionEnded();

// Writes exactly data to path durably (base::WriteFileDurable, mode 0600). An existing
// file at path that cannot be read is set aside first (KeepDamaged), never overwritten.
// A failure keeps the old file and answers "could not save " + what + ": " + the
// system's reason ("permission denied"), with the code of the cause and without the path.
base::Status WriteSecretFile(const std::string& path, std::string_view data, std::string_view what);

}  // namespace tarvel::auth
