// Administrator recovery: one-time recovery codes and three security questions, both
// kept beside the administrator's own password file.
#include <unicode/uchar.h>

#include <algorithm>

#include "auth/auth.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tarvel::auth {

namespace {

using base::Error;
using base::Result;
using base::Status;

// The 31 characters that newCode draws from.
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// Each NewRecoveryCodes call hands out this many codes, and their file replaces whatever set was
// there before.
constexpr int kCodeCount = 8;
// Both how far back wrong answers are counted and how long a lock set by RecoverWithAnswers lasts.
constexpr auto kAnswerWindow = std::chrono::hours(24);
constexpr int kWrongAnswersLock = 5;
// Successful answer recoveries whose times stay in the file; older ones are dropped from the
// front.
constexpr std::size_t kKeepUsed = 20;
constexpr std::string_view kCodesWhat = "the recovery codes";

Error errUnavailable() {
  return Error::Code(std::string(kErrUnavailable), "recovery codes are not available on this server");
}
Error errQuestionsLocked() {
  return Error::Code(std::string(kErrQuestionsLocked),
                     "too many wrong answers: security questions are locked for 24 hours");
}
Error errNoQuestions() { return Error::Code(std::string(kErrNoQuestions), "no security questions are set"); }
Error errBadQuestionSet() {
  return Error::Code(std::string(kErrBadQuestionSet), "set three questions with their answers");
}
Error errBadQuestion() {
  return Error::Code(std::string(kErrBadQuestion),
                     "each question must be different, and each answer at least 2 characters");
}

// Drops dashes and spaces and upper-cases ASCII letters, so "abcd efgh-jkmn" and "ABCD-EFGH-JKMN"
// reduce to the same text and hash alike.
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out.push_back(c);
  }
  return out;
}

// The salt and a ":" go in front of the normalized code, so the same code stored under two
// different salts gives two different hashes.
std::string codeHash(std::string_view salt, std::string_view code) {
  return base::Sha256Hex(std::string(salt) + ":" + normalizeCode(code));
}

// A new code "XXXX-XXXX-XXXX". Random bytes at or above the largest multiple of the
// alphabet's size are drawn again, so every character is equally likely.
Result<std::string> newCode() {
  // 256 % 31 is 8, so kLimit is 248: bytes 0 to 247 map evenly onto the alphabet through b % 31,
  // and bytes 248 to 255 are skipped.
  constexpr unsigned kLimit = 256 - 256 % kCodeAlphabet.size();
  std::string out;
  // 14 is 12 code characters plus two dashes; when skipped bytes leave a batch short, another 16
  // bytes are drawn.
  while (out.size() < 14) {
    TRY(std::string bytes, base::RandomBytes(16));
    for (unsigned char b : bytes) {
      if (out.size() == 14) break;
      if (b >= kLimit) continue;
      // The dash goes in before the 5th and the 9th character: after four characters the size is
      // 4, and after eight characters plus the first dash it is 9.
      if (out.size() == 4 || out.size() == 9) out.push_back('-');
      out.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
    }
  }
  return out;
}

// The on-disk form of the codes: the hex salt and one SHA-256 hex hash per unused code. Plaintext
// codes are never stored.
struct CodesFile {
  std::string salt;
  std::vector<std::string> hashes;
};

// Trims the data, splits it at newlines and keeps the last "salt " line and every line exactly 64
// characters long, the length of a SHA-256 hex digest. Any other line is ignored, so a missing or
// empty file gives an empty salt and no hashes.
CodesFile parseCodes(std::string_view data) {
  CodesFile f;
  for (std::string_view line : [&] {
         std::vector<std::string_view> v;
         std::string_view s = base::TrimSpace(data);
         std::size_t start = 0;
         // `<=` lets the text after the last newline become a line too; empty input yields one
         // empty line, which matches neither case below.
         while (start <= s.size()) {
           std::size_t p = s.find('\n', start);
           if (p == std::string_view::npos) p = s.size();
           v.push_back(s.substr(start, p - start));
           start = p + 1;
         }
         return v;
       }()) {
    if (line.size() >= 5 && line.rfind("salt ", 0) == 0) {
      f.salt = std::string(line.substr(5));
    } else if (line.size() == 64) {
      f.hashes.emplace_back(line);
    }
  }
  return f;
}

// Writes the form parseCodes reads back: the salt line first, then one hash per line.
std::string formatCodes(const CodesFile& f) {
  std::string s = "salt " + f.salt + "\n";
  for (const std::string& h : f.hashes) s += h + "\n";
  return s;
}

// Keeps letters, digits and marks, lower-cased; drops white space, punctuation and
// symbols.
std::string normalizeAnswer(std::string_view answer) {
  std::string out;
  std::size_t i = 0;
  while (i < answer.size()) {
    base::DecodedRune r = base::DecodeRune(answer.substr(i));
    // A byte that does not decode still advances by one, so the loop always ends on malformed
    // input.
    i += r.size == 0 ? 1 : r.size;
    int8_t cat = u_charType(static_cast<UChar32>(r.rune));
    // For example "Mr. Smith!" becomes "mrsmith": the space, "." and "!" are dropped and the
    // letters are lowered.
    bool drop = base::IsSpace(r.rune) || base::IsPunct(r.rune) || cat == U_MATH_SYMBOL ||
                cat == U_CURRENCY_SYMBOL || cat == U_MODIFIER_SYMBOL || cat == U_OTHER_SYMBOL;
    if (!drop) base::AppendRune(out, base::ToLowerRune(r.rune));
  }
  return out;
}

// Parallel lists of three questions and three answer hashes. wrong holds times of recent wrong
// attempts, lockedUntil is set after too many of them, and used holds times of successful
// recoveries.
struct QuestionFile {
  std::vector<std::string> questions;
  std::vector<std::string> answers;
  std::vector<base::Time> wrong;
  std::optional<base::Time> lockedUntil;
  std::vector<base::Time> used;
};
void jsonFields(base::JsonRecord& r, QuestionFile& q) {
  r.Name("auth.questionFile")
      .Field("questions", q.questions)
      .Field("answers", q.answers)
      .Field("wrong", q.wrong, base::kJsonOmitEmpty)
      .Field("lockedUntil", q.lockedUntil, base::kJsonOmitEmpty)
      .Field("used", q.used, base::kJsonOmitEmpty);
}

// Gives nothing when the file cannot be read (over 1 MiB included), does not decode, or lacks
// exactly three questions and three answers. Callers can therefore index 0 to 2 without checking.
std::optional<QuestionFile> readQuestions(const std::string& path) {
  auto data = base::ReadFileLimited(path, 1 << 20);
  if (!data.ok()) return std::nullopt;
  QuestionFile q;
  base::JsonDecoder d;
  if (!d.Decode(*data, q).ok() || q.questions.size() != 3 || q.answers.size() != 3) return std::nullopt;
  return q;
}

// Serializes the whole record and writes it through WriteSecretFile, so each write replaces the
// file's earlier contents.
Status writeQuestions(const std::string& path, const QuestionFile& q) {
  TRY(std::string text, base::ToJson(q));
  return WriteSecretFile(path, text, "the security questions");
}

}  // namespace

// Both recovery files sit in the directory of the administrator's password file.
std::string Authenticator::recoveryDir() const { return base::DirName(cfg_.AdminPasswordFile); }

// Makes a new 16-byte salt and eight codes and hashes each code. Only the hashes go to disk; the
// plaintext codes are returned this once and cannot be listed later.
Result<std::vector<std::string>> Authenticator::NewRecoveryCodes() {
  if (cfg_.AdminPasswordFile.empty()) return errUnavailable();
  TRY(std::string salt, base::RandomBytes(16));
  CodesFile f{base::HexEncode(salt), {}};
  std::vector<std::string> codes;
  for (int i = 0; i < kCodeCount; ++i) {
    TRY(std::string code, newCode());
    f.hashes.push_back(codeHash(f.salt, code));
    codes.push_back(std::move(code));
  }
  // Hashing is done before the lock; member_mu_ covers only the file write.
  std::lock_guard<std::mutex> lock(member_mu_);
  RETURN_IF_ERROR(WriteSecretFile(base::JoinPath(recoveryDir(), "recovery_codes"), formatCodes(f), kCodesWhat));
  return codes;
}

// Reads without member_mu_. Gives 0 when recovery is unavailable or the file is unreadable, else
// the number of stored hashes.
int Authenticator::RecoveryCodesLeft() const {
  if (cfg_.AdminPasswordFile.empty()) return 0;
  auto data = base::ReadFileLimited(base::JoinPath(recoveryDir(), "recovery_codes"), 1 << 20);
  if (!data.ok()) return 0;
  return static_cast<int>(parseCodes(*data).hashes.size());
}

// Errors from remove are ignored, including the file being absent.
void Authenticator::ClearRecoveryCodes() {
  if (cfg_.AdminPasswordFile.empty()) return;
  std::lock_guard<std::mutex> lock(member_mu_);
  (void)::remove(base::JoinPath(recoveryDir(), "recovery_codes").c_str());
}

// Spends one recovery code to set a new administrator password and returns a session cookie for
// the administrator user.
Result<Cookie> Authenticator::Recover(const base::Request& req, std::string_view code, std::string_view password) {
  if (cfg_.AdminPasswordFile.empty()) return errUnavailable();
  std::string ip = ClientIP(req);
  if (lockedOut(ip, true)) return ErrThrottled();
  // The 8 to 256 byte limit is checked before any file is read.
  if (password.size() < 8 || password.size() > 256) return ErrPasswordLength();

  std::unique_lock<std::mutex> lock(member_mu_);
  std::string path = base::JoinPath(recoveryDir(), "recovery_codes");
  auto data = base::ReadFileLimited(path, 1 << 20);
  CodesFile f = data.ok() ? parseCodes(*data) : CodesFile{};
  std::string want = codeHash(f.salt, code);
  int match = -1;
  // Every stored hash is compared, without stopping at a match, so the time taken does not depend
  // on where the match is.
  for (std::size_t i = 0; i < f.hashes.size(); ++i) {
    if (base::ConstantTimeEqual(f.hashes[i], want)) match = static_cast<int>(i);
  }
  // An empty salt means no usable codes file; then any code is refused.
  if (f.salt.empty() || match < 0) {
    // The lock is released before recordFailure; that call does not need member_mu_.
    lock.unlock();
    recordFailure(ip);
    return ErrInvalidCredentials();
  }
  // The new password, the spent code and the cookie are one step: no other writer of
  // the administrator hash comes between them.
  TRY(std::string hash, HashPassword(password, hash_iterations));
  RETURN_IF_ERROR(storeAdminHash(hash));
  // The code is removed only after the new hash is stored, so a failed store leaves the code
  // usable.
  f.hashes.erase(f.hashes.begin() + match);
  (void)WriteSecretFile(path, formatCodes(f), kCodesWhat);
  clearFailures(ip);
  return sessionFor(req, cfg_.AdminUser);
}

// Questions are trimmed and answers normalized before checking. Each needs at least 2 characters,
// questions stay under 201 bytes and answers within 200, and a question repeated exactly is
// refused.
Status Authenticator::SetQuestions(const std::vector<std::string>& questions,
                                   const std::vector<std::string>& answers) {
  if (cfg_.AdminPasswordFile.empty()) return errUnavailable();
  if (questions.size() != 3 || answers.size() != 3) return errBadQuestionSet();
  QuestionFile q;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string question(base::TrimSpace(questions[i]));
    std::string answer = normalizeAnswer(answers[i]);
    if (base::RuneCount(question) < 2 || question.size() >= 201 || base::RuneCount(answer) < 2 ||
        answer.size() > 200 || std::find(q.questions.begin(), q.questions.end(), question) != q.questions.end())
      return errBadQuestion();
    q.questions.push_back(std::move(question));
    q.answers.push_back(std::move(answer));
  }
  // Answers are stored as password hashes of their normalized form; RecoverWithAnswers normalizes
  // the given answers the same way before VerifyPassword.
  for (std::string& a : q.answers) {
    TRY(std::string hash, HashPassword(a, hash_iterations));
    a = std::move(hash);
  }
  std::lock_guard<std::mutex> lock(member_mu_);
  // A fresh QuestionFile is written, so setting questions also clears past wrong answers, any lock
  // and the used times.
  return writeQuestions(base::JoinPath(recoveryDir(), "security_questions.json"), q);
}

Status Authenticator::ClearQuestions() {
  if (cfg_.AdminPasswordFile.empty()) return errUnavailable();
  std::lock_guard<std::mutex> lock(member_mu_);
  std::string path = base::JoinPath(recoveryDir(), "security_questions.json");
  // A file that is already absent counts as cleared.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return base::Ok();
}

std::vector<std::string> Authenticator::Questions() const {
  if (cfg_.AdminPasswordFile.empty()) return {};
  auto q = readQuestions(base::JoinPath(recoveryDir(), "security_questions.json"));
  return q ? q->questions : std::vector<std::string>{};
}

// The latest time in used, or nothing when there is none.
std::optional<base::Time> Authenticator::QuestionsLastUsed() const {
  if (cfg_.AdminPasswordFile.empty()) return std::nullopt;
  auto q = readQuestions(base::JoinPath(recoveryDir(), "security_questions.json"));
  if (!q || q->used.empty()) return std::nullopt;
  return *std::max_element(q->used.begin(), q->used.end());
}

// Checks three answers to set a new administrator password. Wrong attempts are tracked twice: per
// client IP through recordFailure, and in the questions file itself.
Result<Cookie> Authenticator::RecoverWithAnswers(const base::Request& req, const std::vector<std::string>& answers,
                                                 std::string_view password) {
  if (cfg_.AdminPasswordFile.empty()) return errUnavailable();
  std::string ip = ClientIP(req);
  if (lockedOut(ip, true)) return ErrThrottled();
  if (password.size() < 8 || password.size() > 256) return ErrPasswordLength();

  std::unique_lock<std::mutex> lock(member_mu_);
  std::string path = base::JoinPath(recoveryDir(), "security_questions.json");
  std::optional<QuestionFile> q = readQuestions(path);
  if (!q) return errNoQuestions();
  base::Time t = base::Time::FromSys(now());
  // The file's lock holds for every client until lockedUntil.
  if (q->lockedUntil && t < *q->lockedUntil) return errQuestionsLocked();

  // Fewer or more than three answers always fail, but all three stored answers are still verified.
  bool right = answers.size() == 3;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string given = i < answers.size() ? normalizeAnswer(answers[i]) : "";
    // VerifyPassword is evaluated before `&& right`, so a wrong earlier answer does not skip
    // checking the later ones.
    right = VerifyPassword(q->answers[i], given) && right;
  }
  if (right) {
    TRY(std::string hash, HashPassword(password, hash_iterations));
    RETURN_IF_ERROR(storeAdminHash(hash));
    q->wrong.clear();
    q->lockedUntil.reset();
    q->used.push_back(t);
    // With 21 entries, the first one is erased, keeping the 20 newest.
    if (q->used.size() > kKeepUsed) q->used.erase(q->used.begin(), q->used.end() - kKeepUsed);
    (void)writeQuestions(path, *q);
    clearFailures(ip);
    return sessionFor(req, cfg_.AdminUser);
  }

  // Example: four wrong attempts within the last 24 hours plus this one make five, which sets
  // lockedUntil to now plus 24 hours and empties the list; attempts older than 24 hours are
  // dropped first.
  recordFailure(ip);
  std::vector<base::Time> wrong;
  for (const base::Time& w : q->wrong)
    if (t.Sub(w) < kAnswerWindow) wrong.push_back(w);
  wrong.push_back(t);
  bool locked = false;
  if (wrong.size() >= static_cast<std::size_t>(kWrongAnswersLock)) {
    q->lockedUntil = t.Add(kAnswerWindow);
    wrong.clear();
    locked = true;
  }
  q->wrong = std::move(wrong);
  (void)writeQuestions(path, *q);
  return locked ? errQuestionsLocked() : ErrInvalidCredentials();
}

// Checks the administrator password for a request, counting a wrong one against the client IP. An
// error from AdminHash is returned as it is.
Status Authenticator::CheckAdminPassword(const base::Request& req, std::string_view password) {
  std::string ip = ClientIP(req);
  if (lockedOut(ip, false)) return ErrThrottled();
  TRY(std::string hash, AdminHash());
  if (VerifyPassword(hash, password)) return base::Ok();
  recordFailure(ip);
  return ErrInvalidCredentials();
}

}  // namespace tarvel::auth
