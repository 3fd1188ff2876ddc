// Family members through the hub's routes: the administrator manages members, members
// sign in with the passwords it sets and change their own.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "auth/auth.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// Builds the exact error body the hub sends, trailing newline included; nothing is escaped, so the
// code and message must not contain quotes or backslashes.
std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

// Keeps the hub's log lines as text ("msg key=value ...") for the test to read.
class LinesSink : public base::LogSink {
 public:
  // Fields are appended as " key=value" in record order; the lock guards lines_ against Write and
  // Lines running on different threads.
  void Write(const base::LogRecord& r) override {
    std::string line = r.message;
    for (const base::LogField& f : r.fields) line += " " + f.key + "=" + f.value;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Returns a copy taken under the lock, so the caller can iterate it without holding the mutex.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A missing file reads as "<absent>", so before-and-after comparisons work even when nothing has
// been saved yet.
std::string membersFile(Hub& hub) { return base::ReadFile(hub.dir.Join("members.json")).value_or("<absent>"); }

// Formats the hub's test clock, the same clock the hub stamps createdAt with, so the expected
// record matches down to the nanosecond.
std::string nowText(Hub& hub) { return base::FormatRFC3339Nano(base::Time::FromSys(hub.clock.Now())); }

TEST(HubMembers, AdminAddsAMemberLimitedToARoomAndHours) {
  Hub hub({.load = false});
  auto sink = std::make_shared<LinesSink>();
  // The logger is replaced before any request, so every member log line below reaches the sink.
  hub.server->log = base::Logger(sink);
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Send("POST", "/api/v1/members",
                     R"({"name":"kid","password":"kid-password","rooms":["kitchen"],)"
                     R"("hours":{"from":"07:00","to":"20:00","days":["sat","sun"]}})");
  // Fields the request leaves out come back with their defaults: guest, sensitive and expired
  // false, and no devices.
  std::string record = R"({"name":"kid","createdAt":")" + nowText(hub) +
                       R"(","guest":false,"rooms":["kitchen"],"devices":[],"sensitive":false,"expired":false,)"
                       R"("hours":{"from":"07:00","to":"20:00","days":["sat","sun"]}})";
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"members\":[" + record + "]}\n");
  r = hub.Get("/api/v1/members");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"members\":[" + record + "],\"enabled\":true}\n");
  // The saved file is pretty-printed, with the room list spread over indented lines.
  EXPECT_NE(membersFile(hub).find("\"rooms\": [\n        \"kitchen\"\n      ]"), std::string::npos) << membersFile(hub);

  // The member signs in with the password the administrator set and is a member.
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  // The member's session reports a user of kind "user" with control scope and members enabled.
  r = hub.Get("/api/v1/auth/session", "kid");
  EXPECT_NE(r.body.find("\"user\":\"kid\",\"kind\":\"user\",\"scope\":\"control\",\"members\":true"),
            std::string::npos)
      << r.body;

  // A changed access without "sensitive" stores false; removal answers the rest.
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"小明","password":"other-password"})").status, 201);
  // Setting access replaces the whole record: the rooms and hours that were not sent come back
  // empty and absent, and the new limit takes their place.
  r = hub.Send("PUT", "/api/v1/members/kid/access", R"({"devices":["lamp"],"limits":[{"device":"lamp","dailyMinutes":1440}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"({"name":"kid","createdAt":")" + nowText(hub) +
                        R"(","guest":false,"rooms":[],"devices":["lamp"],"sensitive":false,"expired":false,)"
                        R"("limits":[{"device":"lamp","dailyMinutes":1440}]})"),
            std::string::npos)
      << r.body;
  // curl is used so the path goes out with the second member's name percent-escaped; the removal
  // log line below shows the hub matched that name.
  r = hub.Curl("-X DELETE '" + hub.url + "/api/v1/members/%E5%B0%8F%E6%98%8E'");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("小明"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"kid\""), std::string::npos) << r.body;
  ASSERT_EQ(hub.Send("POST", "/api/v1/members/kid/password", R"({"password":"reset-password"})").status, 200);

  std::vector<std::string> want = {
      "family member added member=kid by=admin",
      "family member added member=小明 by=admin",
      "family member access changed member=kid guest=false by=admin",
      "family member removed member=小明 by=admin",
      "family member password reset member=kid by=admin",
  };
  std::vector<std::string> got;
  for (const std::string& l : sink->Lines())
    if (l.rfind("family member", 0) == 0) got.push_back(l);
  EXPECT_EQ(got, want);
}

TEST(HubMembers, PasswordResetEndsOldCookiesAndTheMemberChangesItsOwn) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  // Position 1 is just after the opening brace, so "authenticated":true must be the body's first
  // field.
  ASSERT_EQ(hub.Get("/api/v1/auth/session", "kid").body.find("\"authenticated\":true"), 1u);

  Reply r = hub.Send("POST", "/api/v1/members/kid/password", R"({"password":"reset-password"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"changed\":true}\n");
  // The reset ends the member's existing cookie at once.
  EXPECT_EQ(hub.Get("/api/v1/auth/session", "kid").body, "{\"authenticated\":false}\n");

  ASSERT_EQ(hub.Login("kid", "reset-password").status, 200);
  // A member changes its own password by giving the current one; the hub then renews its cookie,
  // which the next check relies on.
  r = hub.Send("POST", "/api/v1/auth/password", R"({"current":"reset-password","new":"my-own-password"})", "kid");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"changed\":true}\n");
  // The renewed cookie works; the new password signs in, the reset one no longer does.
  EXPECT_EQ(hub.Get("/api/v1/auth/session", "kid").body.find("\"authenticated\":true"), 1u);
  EXPECT_EQ(hub.Login("kid", "my-own-password", "kid2").status, 200);
  EXPECT_EQ(hub.Login("kid", "reset-password", "kid3").status, 401);
}

TEST(HubMembers, BadInputAnswersItsCodeAndStoresNothing) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  std::string before = membersFile(hub);
  // One hour before the hub's clock, so a guest expiry set to it already lies in the past.
  std::string past = base::FormatRFC3339(base::Time::FromSys(hub.clock.Now()).Add(-std::chrono::hours(1)));
  // 33 characters, one over the 32-character limit.
  std::string name33(33, 'a');
  const std::string badName = "a name needs 1 to 32 letters, digits, '.', '-' or '_'";
  const std::string badGuest = "a guest needs an end time in the future, and at most 200 rooms or devices";
  const std::string badLimit = "a usage limit needs a device and 1–1440 minutes";
  struct Case {
    std::string method, path, body;
    int status;
    // Names are compared without regard to case for taking ("ADMIN", "Kid"), while the member
    // paths need the exact case ("KID", "Kid", "kiD" give 404); hours with equal from and to are
    // refused with the guest message.
    std::string code, message;
  } cases[] = {
      {"POST", "/api/v1/members", R"({"name":"kid two","password":"kid-password"})", 400, "bad_name", badName},
      {"POST", "/api/v1/members", R"({"name":")" + name33 + R"(","password":"kid-password"})", 400, "bad_name", badName},
      {"POST", "/api/v1/members", R"({"name":"ADMIN","password":"kid-password"})", 409, "name_taken",
       "that name is already taken"},
      {"POST", "/api/v1/members", R"({"name":"Kid","password":"kid-password"})", 409, "name_taken",
       "that name is already taken"},
      {"POST", "/api/v1/members", R"({"name":"sam","password":"short"})", 400, "weak_password",
       "password must be 8 to 256 characters"},
      {"POST", "/api/v1/members", R"({"name":"sam","password":"sam-password","guest":true})", 400, "bad_access", badGuest},
      {"POST", "/api/v1/members", R"({"name":"sam","password":"sam-password","guest":true,"expiresAt":")" + past + "\"}",
       400, "bad_access", badGuest},
      {"POST", "/api/v1/members",
       R"({"name":"sam","password":"sam-password","limits":[{"device":"tv","dailyMinutes":0}]})", 400, "bad_access",
       badLimit},
      {"POST", "/api/v1/members",
       R"({"name":"sam","password":"sam-password","limits":[{"device":"tv","dailyMinutes":1441}]})", 400, "bad_access",
       badLimit},
      {"POST", "/api/v1/members", R"({"name":"sam","password":"sam-password","hours":{"from":"09:00","to":"09:00"}})",
       400, "bad_access", badGuest},
      // Bodies are read up to 64 KiB; a longer one reads as cut off.
      {"POST", "/api/v1/members", R"({"name":"sam","password":")" + std::string(65536, 'p') + "\"}", 400,
       "bad_request", "unexpected EOF"},
      {"POST", "/api/v1/members", R"({"name":5})", 400, "bad_request",
       "json: cannot unmarshal number into Go struct field memberAdd.name of type string"},
      {"POST", "/api/v1/members/KID/password", R"({"password":"reset-password"})", 404, "not_found",
       "no such family member"},
      {"POST", "/api/v1/members/kid/password", R"({"password":"short"})", 400, "weak_password",
       "password must be 8 to 256 characters"},
      {"PUT", "/api/v1/members/Kid/access", R"({})", 404, "not_found", "no such family member"},
      {"PUT", "/api/v1/members/kid/access", R"({"guest":true})", 400, "bad_access", badGuest},
      {"DELETE", "/api/v1/members/kiD", "", 404, "not_found", "no such family member"},
  };
  for (const Case& c : cases) {
    Reply r = hub.Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, errorBody(c.code, c.message)) << c.method << " " << c.path << " " << c.body;
    // No refused request may change the saved members file.
    EXPECT_EQ(membersFile(hub), before) << c.method << " " << c.path << " " << c.body;
  }
}

TEST(HubMembers, TooManyMembersAnswersInternal) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string doc = "{\"members\":[";
  // 32 members are written straight to the file, so adding a thirty-third is refused with 500 and
  // leaves the file unchanged.
  for (int i = 0; i < 32; ++i)
    doc += std::string(i > 0 ? "," : "") + "{\"name\":\"m" + std::to_string(i) +
           "\",\"hash\":\"x\",\"createdAt\":\"2024-01-01T00:00:00Z\"}";
  doc += "]}\n";
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("members.json"), doc).ok());
  Reply r = hub.Send("POST", "/api/v1/members", R"({"name":"sam","password":"sam-password"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("internal", "too many family members"));
  EXPECT_EQ(membersFile(hub), doc);
}

// Makes a directory refuse new entries while it lives: mode 0500 and, for a caller that
// modes do not stop (root), the file system's immutable flag too.
class ReadOnlyDir {
 public:
  // Mode 0500 takes away write permission; if a probe can still create a file, as a root caller
  // can, the immutable flag is tried as well, and any refusal is ignored because Holds reports the
  // outcome.
  explicit ReadOnlyDir(std::string dir) : dir_(std::move(dir)) {
    (void)::chmod(dir_.c_str(), 0500);
    if (!Holds()) setImmutable(true);
  }
  // The flag is cleared first, because an immutable directory's mode cannot be changed, and 0700
  // then lets the test's directory be cleaned up.
  ~ReadOnlyDir() {
    setImmutable(false);
    (void)::chmod(dir_.c_str(), 0700);
  }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // Whether a new file in the directory is really refused.
  bool Holds() const {
    // Creating a new file exclusively is the real test: if it succeeds the directory is still
    // writable, so the probe is removed and false returned.
    std::string probe = base::JoinPath(dir_, "probe");
    base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return true;
    ::unlink(probe.c_str());
    return false;
  }

 private:
  // Reads the current flags and changes only the immutable bit; setting it usually needs
  // privilege, and a missing descriptor or a refused ioctl leaves the directory as it was.
  void setImmutable(bool on) {
    base::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  }

  std::string dir_;
};

TEST(HubMembers, UnwritableMembersFileKeepsTheFileAndTheSessions) {
  // The members file in a directory of its own, which the test can make read-only while
  // the hub's other files and the cookie jars stay writable.
  Hub hub({.load = false, .setup = [](Hub& h) {
             auth::Config c;
             c.AdminUser = "admin";
             c.AdminPasswordFile = h.dir.Join("admin_password_hash");
             c.SessionKeyFile = h.dir.Join("session_key");
             c.MembersFile = h.dir.Join("accounts/members.json");
             ASSERT_TRUE(base::MkdirAll(h.dir.Join("accounts"), 0700).ok());
             h.server->auth = std::make_shared<auth::Authenticator>(c, &h.clock);
             // Fewer hashing rounds make each login and password change in the test cheaper.
             h.server->auth->hash_iterations = 10000;
           }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  std::string accounts = hub.dir.Join("accounts");
  std::string before = base::ReadFile(base::JoinPath(accounts, "members.json")).value_or("<absent>");

  ReadOnlyDir ro(accounts);
  // If neither the mode nor the flag blocks new files, the test cannot show anything, so it is
  // skipped.
  if (!ro.Holds()) GTEST_SKIP() << "no way to make a directory read-only here";
  struct Case {
    std::string method, path, body, who, code;
  } cases[] = {
      {"POST", "/api/v1/members", R"({"name":"sam","password":"sam-password"})", "admin", "internal"},
      {"POST", "/api/v1/members/kid/password", R"({"password":"reset-password"})", "admin", "internal"},
      {"PUT", "/api/v1/members/kid/access", R"({"rooms":["kitchen"]})", "admin", "internal"},
      {"DELETE", "/api/v1/members/kid", "", "admin", "internal"},
      {"POST", "/api/v1/auth/password", R"({"current":"kid-password","new":"other-password"})", "kid",
       "auth_unavailable"},
  };
  for (const Case& c : cases) {
    Reply r = hub.Send(c.method, c.path, c.body, c.who);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
    auto reply = base::ParseJson(r.body);
    ASSERT_TRUE(reply.ok()) << r.body;
    EXPECT_EQ((*reply)["error"]["code"].string_value(), c.code) << c.method << " " << c.path;
    std::string message = (*reply)["error"]["message"].string_value();
    // The reason, never where the hub keeps its files.
    EXPECT_EQ(message.rfind("could not save the family members: ", 0), 0u) << message;
    // The message must not contain a '/', so no file path reaches the client.
    EXPECT_EQ(message.find('/'), std::string::npos) << message;
  }
  EXPECT_EQ(base::ReadFile(base::JoinPath(accounts, "members.json")).value_or("<absent>"), before);
  std::vector<std::string> left;
  for (const auto& e : base::ReadDir(accounts).value_or(std::vector<base::DirEntry>{})) left.push_back(e.name);
  // Only members.json remains in the directory, so no failed save left another entry behind.
  EXPECT_EQ(left, std::vector<std::string>{"members.json"});
  // The old sessions and the old password still work.
  EXPECT_EQ(hub.Get("/api/v1/auth/session", "kid").body.find("\"authenticated\":true"), 1u);
  EXPECT_EQ(hub.Get("/api/v1/auth/session", "admin").body.find("\"authenticated\":true"), 1u);
  EXPECT_EQ(hub.Login("kid", "kid-password", "kid-again").status, 200);
}

TEST(HubMembers, OnlyTheAdministratorManagesMembers) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  std::string before = membersFile(hub);
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/api/v1/members", ""},
      {"POST", "/api/v1/members", R"({"name":"sam","password":"sam-password"})"},
      {"POST", "/api/v1/members/kid/password", R"({"password":"reset-password"})"},
      {"PUT", "/api/v1/members/kid/access", R"({"sensitive":true})"},
      {"DELETE", "/api/v1/members/kid", ""},
  };
  for (const Case& c : cases) {
    // GET carries no body, so it uses Get and the other methods use Send.
    Reply r = c.method == "GET" ? hub.Get(c.path, "kid") : hub.Send(c.method, c.path, c.body, "kid");
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(r.body, errorBody("forbidden", "not allowed for kid")) << c.method << " " << c.path;
    // An empty name sends no session cookie, so the same request is turned away with 401 before
    // any role check.
    r = c.method == "GET" ? hub.Get(c.path, "") : hub.Send(c.method, c.path, c.body, "");
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path;
  }
  EXPECT_EQ(membersFile(hub), before);
}

}  // namespace
}  // namespace tarvel::hubkit
