/*
 * Tests the sign-in component, each against a fresh temporary directory and a manual clock so that
 * expiry and lock-out times can be stepped exactly. The tests cover the stored password form and
 * its iteration floor, signed cookies and their tampering and expiry, bearer precedence, the
 * per-address lock-out schedule, password changes and members, the ClientIP proxy rules, recovery
 * codes and questions, refusal cost for unknown names and the time-of-day window checks. Most
 * tests first call SetAdminPassword, because the Fixture leaves AdminPasswordHashFile unset and so
 * provides no administrator hash of its own.
 */
#include "auth/auth.h"

#include <ctime>

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::auth {
namespace {

using std::chrono::seconds;

// Verification accepts no lower count: the floor check below refuses a correct key at 9999 and
// accepts it at 10000. Test hashes therefore stay verifiable while deriving quickly.
constexpr int kTestIterations = 10000;

struct Fixture {
  base::TempDir dir = *base::TempDir::Make("auth-");
  base::ManualClock clock;
  std::unique_ptr<Authenticator> a;

  // The default key is 32 characters, exactly the minimum; the trailing newline is trimmed on
  // reading. ShortSessionKeyAndNoAdminHash passes 31 characters to reach the refusal.
  explicit Fixture(std::string session_key = std::string(32, 'k')) {
    Config c;
    c.AdminUser = "admin";
    c.AdminPasswordFile = dir.Join("admin_password_hash");
    c.SessionKeyFile = dir.Join("session_key");
    c.MembersFile = dir.Join("members.json");
    // The file holds the hex SHA-256 of "svc-token", so a bearer of that token authenticates as
    // the intelligence service (BearerNeverFallsBackToCookie).
    c.IntelligenceTokenHashFile = dir.Join("intel_hash");
    (void)base::WriteFileAtomic(c.SessionKeyFile, session_key + "\n");
    (void)base::WriteFileAtomic(c.IntelligenceTokenHashFile, base::Sha256Hex("svc-token"));
    a = std::make_unique<Authenticator>(c, &clock);
    // This is set after construction but before any hash is written, so every hash the test stores
    // uses the test count.
    a->hash_iterations = kTestIterations;
  }
  // Every default request comes from the same peer and carries no X-Real-IP, so they all share one
  // lock-out record under ClientIP. A Cookie header is sent only for a non-empty value.
  base::Request req(std::string cookie = "") {
    base::Request r = base::NewRequest("GET", "/");
    r.remote_addr = "192.0.2.7:5555";
    if (!cookie.empty()) r.headers.Set("Cookie", std::string(kCookieName) + "=" + cookie);
    return r;
  }
};

TEST(Password, StoredFormAndIterationFloor) {
  auto h = HashPassword("secret-pass", kHashIterations);
  ASSERT_TRUE(h.ok());
  // The stored form is "pbkdf2-sha256$count$salt$key". The check below shows that a trailing
  // newline is tolerated and that the password is compared case-sensitively.
  EXPECT_EQ(h->rfind("pbkdf2-sha256$600000$", 0), 0u);
  EXPECT_TRUE(VerifyPassword(*h + "\n", "secret-pass"));
  EXPECT_FALSE(VerifyPassword(*h, "secret-pasS"));

  std::string salt = "0123456789abcdef";
  // The stored text is built by hand with raw base64 (no padding), so the only difference between
  // the two passes is the count.
  for (int n : {9999, 10000}) {
    std::string key = *base::Pbkdf2Sha256("pw", salt, n, 32);
    std::string stored = "pbkdf2-sha256$" + std::to_string(n) + "$" + base::Base64RawEncode(salt) + "$" +
                         base::Base64RawEncode(key);
    EXPECT_EQ(VerifyPassword(stored, "pw"), n >= 10000) << n;
  }
  // These are refused: empty input, a missing field, another algorithm, a non-numeric count, and a
  // text with invalid base64 and an extra empty field.
  for (const char* bad : {"", "pbkdf2-sha256$10000$AAAA", "sha1$10000$AAAA$AAAA", "pbkdf2-sha256$x$AAAA$AAAA",
                          "pbkdf2-sha256$10000$A!$AAAA$"})
    EXPECT_FALSE(VerifyPassword(bad, "pw")) << bad;
}

TEST(Authenticator, CookieChecks) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto c = f.a->Login(f.req(), "admin", "right-password");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto p = f.a->Authenticate(f.req(c->Value));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Kind, "user");
  EXPECT_EQ(p->Name, "admin");
  EXPECT_EQ(p->Scope, kScopeAdmin);

  // The value is split at its last '.' into body and signature. Each variant below must be
  // refused: body alone, an extra segment, the first two characters replaced, a shortened
  // signature, one changed signature character, and empty.
  std::string v = c->Value;
  std::string sig = v.substr(v.rfind('.') + 1);
  std::string body = v.substr(0, v.rfind('.'));
  std::string flipped = sig;
  // Swapping to 'B' when the character is 'A' and to 'A' otherwise changes the character whatever
  // it was.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {body, v + ".x", "v2" + v.substr(2), body + "." + sig.substr(1),
                                 body + "." + flipped, std::string("")})
    EXPECT_FALSE(f.a->Authenticate(f.req(bad)).has_value()) << bad;

  // The expiry second itself is still valid; the next is not.
  f.clock.Advance(seconds(kSessionSeconds));
  EXPECT_TRUE(f.a->Authenticate(f.req(v)).has_value());
  f.clock.Advance(seconds(1));
  EXPECT_FALSE(f.a->Authenticate(f.req(v)).has_value());
}

TEST(Authenticator, BearerNeverFallsBackToCookie) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto c = f.a->Login(f.req(), "admin", "right-password");
  ASSERT_TRUE(c.ok());
  base::Request r = f.req(c->Value);
  r.headers.Set("Authorization", "Bearer nobody-knows-me");
  // An unknown bearer is refused even though the request also carries a valid administrator
  // cookie.
  EXPECT_FALSE(f.a->Authenticate(r).has_value());
  r.headers.Set("Authorization", "Bearer svc-token");
  auto p = f.a->Authenticate(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Kind, "service");
  EXPECT_EQ(p->Name, "tarvel-intelligence");
  EXPECT_EQ(p->Scope, kScopeControl);
}

TEST(Authenticator, LockOutDoublesToFifteenMinutes) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  // Failures one to four are plain refusals; the lock begins with the fifth.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.a->Login(f.req(), "admin", "wrong").error().code(), kErrInvalid);
  // After failure n (5th on), the lock lasts these many seconds.
  const int locks[] = {30, 60, 120, 240, 480, 900, 900};
  for (int lock : locks) {
    EXPECT_EQ(f.a->Login(f.req(), "admin", "wrong").error().code(), kErrInvalid);
    // During a lock even the right password is throttled, so a lock cannot be outlasted by
    // guessing correctly.
    EXPECT_EQ(f.a->Login(f.req(), "admin", "right-password").error().code(), kErrThrottled) << lock;
    f.clock.Advance(seconds(lock - 1));
    // A throttled attempt one second before the end does not lengthen the lock: one second later
    // the next wrong attempt is judged again and records failure n + 1.
    EXPECT_EQ(f.a->Login(f.req(), "admin", "wrong").error().code(), kErrThrottled) << lock;
    f.clock.Advance(seconds(1));
  }
  // Another address is not affected; a success clears the record.
  base::Request other = f.req();
  other.remote_addr = "192.0.2.8:1";
  EXPECT_TRUE(f.a->Login(other, "admin", "right-password").ok());
  // This success clears the record. The four failures after it are then a fresh count, below the
  // lock threshold, so the last login still succeeds.
  EXPECT_TRUE(f.a->Login(f.req(), "admin", "right-password").ok());
  for (int i = 0; i < 4; ++i) (void)f.a->Login(f.req(), "admin", "wrong");
  EXPECT_TRUE(f.a->Login(f.req(), "admin", "right-password").ok());
}

TEST(Authenticator, PasswordChangeEndsOldCookies) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto old = f.a->Login(f.req(), "admin", "right-password");
  ASSERT_TRUE(old.ok());
  // These requests carry no session cookie, so the session check takes them as they are and only
  // current and next decide the outcome.
  EXPECT_EQ(f.a->ChangePassword(f.req(), "admin", "wrong", "new-password").error().code(), kErrInvalid);
  EXPECT_EQ(f.a->ChangePassword(f.req(), "admin", "right-password", "short").error().code(), kErrWeakPassword);
  auto fresh = f.a->ChangePassword(f.req(), "admin", "right-password", "new-password");
  ASSERT_TRUE(fresh.ok());
  // The old cookie fails only because the stored hash changed; the session key is untouched.
  EXPECT_FALSE(f.a->Authenticate(f.req(old->Value)).has_value());
  EXPECT_TRUE(f.a->Authenticate(f.req(fresh->Value)).has_value());
}

TEST(Authenticator, ShortSessionKeyAndNoAdminHash) {
  Fixture none;
  // This Fixture never writes an administrator hash, so Login fails on the missing hash file and
  // its message carries that prefix.
  auto e = none.a->Login(none.req(), "admin", "whatever-pass");
  EXPECT_EQ(e.error().message().rfind("admin password is not configured: ", 0), 0u) << e.error().message();

  Fixture f(std::string(31, 'k'));
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto c = f.a->Login(f.req(), "admin", "right-password");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "session key is too short");
  // A too-short key is a configuration fault, not a refusal, so its error has an empty code.
  EXPECT_TRUE(c.error().code().empty());
}

TEST(Authenticator, MembersAndGuestEnd) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  std::string hash = *HashPassword("member-pass", kTestIterations);
  std::string doc = R"({"members":[{"name":"kid","hash":")" + hash +
                    R"(","guest":true,"expiresAt":"2023-11-14T22:14:00Z"}]})";
  // The empty first argument goes with a members text that defines one guest whose expiresAt lies
  // 40 seconds after the clock's reading at login.
  ASSERT_TRUE(f.a->ApplyAccounts("", doc).ok());
  auto c = f.a->Login(f.req(), "kid", "member-pass");  // clock: 2023-11-14T22:13:20Z
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto p = f.a->Authenticate(f.req(c->Value));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Scope, kScopeControl);
  EXPECT_TRUE(SeesOnly(&*p));
  // Names are matched exactly, so a case variant is refused as invalid credentials, not as
  // guest_expired.
  EXPECT_EQ(f.a->Login(f.req(), "Kid", "member-pass").error().code(), kErrInvalid);
  // Advancing 40 s reaches expiresAt, which ends both the cookie already issued and any new login.
  f.clock.Advance(seconds(40));
  EXPECT_FALSE(f.a->Authenticate(f.req(c->Value)).has_value());
  EXPECT_EQ(f.a->Login(f.req(), "kid", "member-pass").error().code(), kErrGuestEnded);
  // Both texts are checked before anything is written: "{}" lacks the members form, and "md5$x"
  // lacks the stored hash form.
  EXPECT_EQ(f.a->ApplyAccounts("", "{}").error().message(), "not a members file");
  EXPECT_EQ(f.a->ApplyAccounts("md5$x", "").error().message(), "not a password hash");
}

TEST(Authenticator, UnreadablePasswordFileIsSetAside) {
  Fixture f;
  std::string path = f.dir.Join("admin_password_hash");
  // A directory at the password file's path makes the existing file unreadable. The write must set
  // it aside under a ".damaged-" name and then create a regular 0600 file.
  ASSERT_TRUE(base::MkdirAll(path, 0700).ok());  // a directory cannot be read as a file
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto entries = base::ReadDir(f.dir.path());
  ASSERT_TRUE(entries.ok());
  bool kept = false;
  for (const auto& e : *entries) kept = kept || e.name.rfind("admin_password_hash.damaged-", 0) == 0;
  EXPECT_TRUE(kept);
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
}

TEST(Authenticator, ClientIPBelievesOnlyTrustedProxies) {
  // Each case gives a peer with its port, an optional X-Real-IP, and the expected address. The
  // header is trimmed, an unparsable header falls back to the peer, and a peer without a port is
  // returned as given.
  struct Case {
    const char* remote;
    const char* real_ip;
    const char* want;
  } defaults[] = {
      {"192.0.2.7:80", "", "192.0.2.7"},
      {"192.0.2.7:80", "203.0.113.1", "192.0.2.7"},  // not a trusted proxy
      {"127.0.0.1:80", " 203.0.113.1 ", "203.0.113.1"},
      {"127.0.0.1:80", "not-an-ip", "127.0.0.1"},
      {"[::1]:80", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:80", "203.0.113.1", "203.0.113.1"},  // a dual-stack listener's peer
      // Other loopback and private peers are the client themselves.
      {"127.0.0.2:80", "10.9.9.9", "127.0.0.2"},
      {"10.0.0.5:80", "10.9.9.9", "10.0.0.5"},
      {"noport", "", "noport"},
  };
  Fixture f;
  for (const Case& c : defaults) {
    base::Request r = base::NewRequest("GET", "/");
    r.remote_addr = c.remote;
    if (*c.real_ip) r.headers.Set("X-Real-IP", c.real_ip);
    EXPECT_EQ(f.a->ClientIP(r), c.want) << c.remote;
  }

  // A deployment that names its proxy trusts that one only, loopback no longer.
  Config c;
  // A named list replaces the defaults entirely, so loopback stops being trusted. An entry that is
  // not an address does not stop the listed proxy from being believed.
  c.TrustedProxies = {"10.0.0.5", "not-an-address"};
  Authenticator named(c);
  Case listed[] = {
      {"10.0.0.5:80", "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1:80", "203.0.113.1", "127.0.0.1"},
      {"10.0.0.6:80", "203.0.113.1", "10.0.0.6"},
  };
  for (const Case& k : listed) {
    base::Request r = base::NewRequest("GET", "/");
    r.remote_addr = k.remote;
    r.headers.Set("X-Real-IP", k.real_ip);
    EXPECT_EQ(named.ClientIP(r), k.want) << k.remote;
  }
}

TEST(Recovery, CodesWorkOnceInAnyCase) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  auto codes = f.a->NewRecoveryCodes();
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 8u);
  const std::string alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  for (const std::string& c : *codes) {
    // Each code has 14 characters: three groups of four alphabet characters, with hyphens at
    // positions 4 and 9.
    ASSERT_EQ(c.size(), 14u);
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i == 4 || i == 9) EXPECT_EQ(c[i], '-');
      else EXPECT_NE(alphabet.find(c[i]), std::string::npos) << c;
    }
  }
  EXPECT_EQ(f.a->RecoveryCodesLeft(), 8);
  std::string typed;
  // Typed in lowercase without hyphens, the code must still be accepted.
  for (char ch : (*codes)[2])
    if (ch != '-') typed.push_back(static_cast<char>(std::tolower(ch)));

  // A refused new password leaves the code unspent; the count stays 8.
  EXPECT_EQ(f.a->Recover(f.req(), typed, "short").error().code(), kErrWeakPassword);
  EXPECT_EQ(f.a->RecoveryCodesLeft(), 8);
  auto c = f.a->Recover(f.req(), typed, "recovered-pass");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(f.a->Authenticate(f.req(c->Value)).has_value());
  EXPECT_EQ(f.a->RecoveryCodesLeft(), 7);
  EXPECT_TRUE(f.a->Login(f.req(), "admin", "recovered-pass").ok());
  EXPECT_EQ(f.a->Recover(f.req(), typed, "recovered-pass").error().code(), kErrInvalid);

  auto again = f.a->NewRecoveryCodes();
  ASSERT_TRUE(again.ok());
  // Issuing new codes discards the whole earlier set, so a code from it that was never used is
  // refused.
  EXPECT_EQ(f.a->Recover(f.req(), (*codes)[3], "recovered-pass").error().code(), kErrInvalid);
  auto data = base::ReadFile(f.dir.Join("recovery_codes"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->substr(0, 5), "salt ");
  // The file is "salt ", 32 characters and a newline, then one 65-byte entry per code: 5 + 32 + 1
  // + 8 * 65 = 558 bytes.
  EXPECT_EQ(data->size(), 5 + 32 + 1 + 8 * 65u);
}

TEST(Recovery, QuestionsNormaliseAndLock) {
  Fixture f;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  struct Bad {
    std::vector<std::string> q, a;
    std::string_view code;
  } bad[] = {
      {{"a", "b"}, {"x", "y"}, kErrBadQuestionSet},
      {{"Q", "Second?", "Third?"}, {"aa", "bb", "cc"}, kErrBadQuestion},
      {{"First?", "First?", "Third?"}, {"aa", "bb", "cc"}, kErrBadQuestion},
      {{"First?", "Second?", "Third?"}, {"a!", "bb", "cc"}, kErrBadQuestion},
  };
  // Two questions are refused as a set. The other three sets are refused per question: one asks
  // "Q", one repeats a question, one answers "a!".
  for (const Bad& b : bad) EXPECT_EQ(f.a->SetQuestions(b.q, b.a).error().code(), b.code);
  ASSERT_TRUE(f.a->SetQuestions({"First pet?", "Street?", "Town?"}, {"rex the dog", "elm", "springfield"}).ok());
  EXPECT_EQ(f.a->Questions().size(), 3u);

  std::vector<std::string> wrong = {"x1", "y2", "z3"};
  // These differ from the stored answers only in case, spacing and punctuation, so they must match
  // after normalisation.
  std::vector<std::string> right = {"REX The  Dog!", "Elm.", "spring-field"};
  // Four wrong sets spread over more than a day never lock.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.a->RecoverWithAnswers(f.req(), wrong, "new-password").error().code(), kErrInvalid);
    f.clock.Advance(std::chrono::hours(9));
  }
  base::Request other = f.req();
  auto ok = f.a->RecoverWithAnswers(other, right, "new-password");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  f.clock.Advance(std::chrono::hours(2));  // past the address lock-out

  // Five wrong sets within a day lock answering for 24 hours, right answers included.
  for (int i = 0; i < 4; ++i) {
    base::Request r = f.req();
    // A different address for each attempt shows that the question lock counts failures across all
    // addresses, unlike the per-address lock-out.
    r.remote_addr = "198.51.100." + std::to_string(i) + ":1";
    EXPECT_EQ(f.a->RecoverWithAnswers(r, wrong, "new-password").error().code(), kErrInvalid);
  }
  base::Request r5 = f.req();
  r5.remote_addr = "198.51.100.9:1";
  EXPECT_EQ(f.a->RecoverWithAnswers(r5, wrong, "new-password").error().code(), kErrQuestionsLocked);
  EXPECT_EQ(f.a->RecoverWithAnswers(other, right, "new-password").error().code(), kErrQuestionsLocked);
  // After 24 hours the lock is over, and the right answers work again from the same request.
  f.clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(f.a->RecoverWithAnswers(other, right, "new-password").ok());
}

}  // namespace
}  // namespace tarvel::auth

namespace tarvel::auth {
namespace {

// An unknown name pays one derivation at the administrator's count, like a wrong
// password does.
TEST(Authenticator, UnknownNameCostsAsMuchAsWrongPassword) {
  Fixture f;
  // Set before SetAdminPassword, so the administrator hash is derived at 300000 iterations. That
  // high cost makes the derivation dominate both measurements.
  f.a->hash_iterations = 300000;
  ASSERT_TRUE(f.a->SetAdminPassword("right-password").ok());
  // CPU time of this thread, so a busy machine does not skew the comparison: both
  // refusals must derive a key of the same cost.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  int attempt = 0;
  auto timed = [&](const char* name) {
    base::Request r = f.req();
    // Each attempt uses a new address, so none of the eight refusals reaches the fifth failure
    // that would throttle it.
    r.remote_addr = "192.0.2." + std::to_string(++attempt) + ":5555";  // never locked out
    auto start = cpu();
    EXPECT_EQ(f.a->Login(r, name, "wrong-password").error().code(), kErrInvalid);
    return cpu() - start;
  };
  // Even CPU time stretches on a loaded machine (a busy sibling core, a cold cache), so
  // each refusal is timed a few times, interleaved, and the fastest of each compared.
  auto known = timed("admin"), unknown = timed("nobody");
  for (int round = 0; round < 3; ++round) {
    known = std::min(known, timed("admin"));
    unknown = std::min(unknown, timed("nobody"));
  }
  // The unknown name must cost more than half of the known one; a refusal that skipped derivation
  // would fall far below that.
  EXPECT_GT(unknown * 2, known);
}

}  // namespace
}  // namespace tarvel::auth

namespace tarvel::auth {
namespace {

TEST(Hours, TimeOfDayAndWindowValidity) {
  struct Case {
    const char* text;
    // Minutes since midnight: "07:30" gives 7 * 60 + 30 = 450.
    int minutes;  // -1: invalid
  } cases[] = {{"00:00", 0}, {"07:30", 450}, {"23:59", 1439}, {"24:00", -1}, {"7:60", -1},
               {"07:60", -1}, {"7", -1},      {"0730", -1},    {" 7:30", -1}, {"ab:cd", -1}};
  for (const Case& c : cases) {
    auto v = hhmm(c.text);
    if (c.minutes < 0) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, c.minutes) << c.text;
    }
  }
  // A window may cross midnight, from 22:00 to 06:00.
  EXPECT_TRUE(Valid({"22:00", "06:00", {"fri"}, false}));
  // A window is refused when start equals end, when a time is not in strict form, or when eight
  // days are listed with Monday twice.
  EXPECT_FALSE(Valid({"08:00", "08:00", {}, false}));
  EXPECT_FALSE(Valid({"08:00", "8:00", {}, false}));
  EXPECT_FALSE(Valid({"08:00", "09:00", {"mon", "tue", "wed", "thu", "fri", "sat", "sun", "mon"}, false}));
}

}  // namespace
}  // namespace tarvel::auth
