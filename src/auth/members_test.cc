/*
 * Tests the family-member rules and their file through a real Authenticator. Each Fixture gets its
 * own temporary directory, a manual clock, a session key and an administrator password, and by
 * default points the members file into that directory. The name and access rules are checked as
 * plain functions over tables of cases. The other tests drive AddMemberWith, SetMemberPassword,
 * SetMemberAccess, RemoveMember, Login, ChangePassword and GuestSession, then read members.json
 * back with decodeMembers or compare its exact bytes. Several tests copy the file before refused
 * calls and compare afterwards, and two run calls on threads to check that concurrent changes lose
 * nothing and let only one password change win.
 */
#include "auth/members.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "auth/auth.h"
#include "base/files.h"

namespace tarvel::auth {
namespace {

using std::chrono::seconds;

// One isolated hub per test; members=false leaves MembersFile unset, which puts every member
// operation in its unsupported state.
struct Fixture {
  base::TempDir dir = *base::TempDir::Make("members-");
  base::ManualClock clock;  // 2023-11-14T22:13:20Z
  // Held by pointer so the Authenticator can be built in the constructor, after the Config that
  // names files inside dir.
  std::unique_ptr<Authenticator> a;
  std::string file = dir.Join("members.json");

  explicit Fixture(bool members = true) {
    Config c;
    c.AdminUser = "admin";
    c.AdminPasswordFile = dir.Join("admin_password_hash");
    c.SessionKeyFile = dir.Join("session_key");
    if (members) c.MembersFile = file;
    (void)base::WriteFileAtomic(c.SessionKeyFile, std::string(32, 'k'));
    // The Authenticator reads time from the fixture clock, so clock.Advance moves creation times,
    // guest ends and expiry checks in step.
    a = std::make_unique<Authenticator>(c, &clock);
    // 10000 is kMinHashIterations, the lowest count VerifyPassword accepts; the default of 600000
    // would make every add and sign-in slow.
    a->hash_iterations = 10000;
    // Every fixture has an administrator named admin, which the name_taken case for "ADMIN" relies
    // on.
    EXPECT_TRUE(a->SetAdminPassword("right-password").ok());
  }
  // The fixture clock's reading as a base::Time, used to build guest end times relative to it.
  base::Time now() const { return base::Time::FromSys(clock.Now()); }
  // A GET from a fixed remote address; a non-empty cookie value is sent under kCookieName so
  // Authenticate can find the session.
  base::Request req(std::string cookie = "") {
    base::Request r = base::NewRequest("GET", "/");
    r.remote_addr = "192.0.2.7:5555";
    if (!cookie.empty()) r.headers.Set("Cookie", std::string(kCookieName) + "=" + cookie);
    return r;
  }
  // Returns "<absent>" when the file cannot be read, so a before-and-after comparison also catches
  // a file that appeared or vanished.
  std::string contents() const { return base::ReadFile(file).value_or("<absent>"); }
  // rfind at position 0 is a prefix test: only entries whose names start with
  // members.json.damaged- are collected.
  std::vector<std::string> damaged() const {
    std::vector<std::string> out;
    for (const auto& e : *base::ReadDir(dir.path()))
      if (e.name.rfind("members.json.damaged-", 0) == 0) out.push_back(e.name);
    return out;
  }
};

// A guest access ending at t; checkAccess accepts it only when t is strictly after its now.
MemberAccess guestUntil(base::Time t) {
  MemberAccess a;
  a.Guest = true;
  a.ExpiresAt = t;
  return a;
}

// The length counts code points, not bytes: 32 copies of 明 are 96 bytes and pass while 33 fail,
// just as 32 and 33 'a' do. Invalid UTF-8 and numerals that are not decimal digits are refused.
TEST(Members, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"kid", true},
      {"  kid\t", true},  // trimmed first
      {"anna-maria.k_2", true},
      {"小明", true},
      {"Zoë", true},
      {"٣", true},  // a decimal digit of another script
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "明"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "明"; return s; }(), false},
      {"", false},
      {"   ", false},
      {"kid two", false},
      {"kid/two", false},
      {"kid@home", false},
      {"\xff", false},
      {"Ⅻ", false},  // a number, not a decimal digit
  };
  // The name is streamed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(validMemberName(c.name), c.ok) << c.name;
}

// Each case pairs an access with the expected message, empty when accepted. The bounds are
// inclusive: 1440 minutes, 50 limits and 200 ids pass, one more of any fails.
TEST(Members, AccessRule) {
  base::Time now = base::Time::Unix(1700000000);
  // A limit for device with the given minutes and OffAtLimit false.
  auto limit = [](std::string device, int minutes) { return UsageLimit{std::move(device), minutes, false}; };
  // n distinct ids d0 to d(n-1); ids(100) for rooms plus ids(100) for devices make the allowed
  // 200, ids(1) plus ids(200) the refused 201.
  auto ids = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("d" + std::to_string(i));
    return v;
  };
  std::string badLimit(kMsgBadLimit), badAccess(kMsgBadAccess);
  struct Case {
    const char* what;
    MemberAccess access;
    std::string want;  // "" when accepted
  } cases[] = {
      {"1440 minutes", {.Limits = {limit("tv", 1440)}}, ""},
      {"0 minutes", {.Limits = {limit("tv", 0)}}, badLimit},
      {"1441 minutes", {.Limits = {limit("tv", 1441)}}, badLimit},
      {"no device", {.Limits = {limit("", 30)}}, badLimit},
      {"50 limits", {.Limits = std::vector<UsageLimit>(50, limit("tv", 30))}, ""},
      {"51 limits", {.Limits = std::vector<UsageLimit>(51, limit("tv", 30))}, badAccess},
      {"200 ids", {.Rooms = ids(100), .Devices = ids(100)}, ""},
      {"201 ids", {.Rooms = ids(1), .Devices = ids(200)}, badAccess},
      {"window", {.Hours = Hours{"08:00", "20:00", {"mon"}, true}}, ""},
      {"empty window", {.Hours = Hours{"08:00", "08:00", {}, false}}, badAccess},
      {"bad time", {.Hours = Hours{"8:00", "20:00", {}, false}}, badAccess},
      {"guest without end", {.Guest = true}, badAccess},
      {"guest ended", guestUntil(now.Add(-std::chrono::seconds(1))), badAccess},
      {"guest ends now", guestUntil(now), badAccess},
      {"guest", guestUntil(now.Add(std::chrono::seconds(1))), ""},
      {"member whose end passed", {.ExpiresAt = now.Add(-std::chrono::seconds(1))}, ""},
  };
  // Taken by non-const reference because checkAccess rewrites Sensitive in place on success.
  for (Case& c : cases) {
    base::Status st = checkAccess(c.access, now);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
      // No accepted case states Sensitive, so every success must have turned it into false.
      EXPECT_EQ(c.access.Sensitive, std::optional<bool>(false)) << c.what;
    } else {
      // Both messages share the code bad_access, so the code is checked for every refusal and the
      // message tells the two apart.
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
      EXPECT_EQ(st.error().code(), kErrBadAccess) << c.what;
    }
  }
  // A stated true must survive; only an absent Sensitive is rewritten.
  MemberAccess stated{.Sensitive = true};
  ASSERT_TRUE(checkAccess(stated, now).ok());
  EXPECT_EQ(stated.Sensitive, std::optional<bool>(true));
}

// Compares members.json byte for byte: records in creation order, two-space indent, final newline,
// the trimmed name, and keys left out when false or empty (gran has no guest, rooms, hours or
// limits). Hashes use a random salt on each add, so they are spliced in from the decoded file.
TEST(Members, StoredFormAndSignIn) {
  Fixture f;
  MemberAccess a;
  a.Rooms = {"kitchen"};
  a.Hours = Hours{"07:00", "21:30", {"sat", "sun"}, true};
  a.Limits = {{"tv", 90, true}};
  // The spaces are trimmed, so the record is stored as "kid" and the Login below uses that name.
  ASSERT_TRUE(f.a->AddMemberWith(" kid ", "kid-password", a).ok());
  // Five seconds later, so gran's createdAt differs and the record order is fixed.
  f.clock.Advance(seconds(5));
  // gran states sensitive true and it is written as true; kid stated nothing and is written as
  // false.
  ASSERT_TRUE(f.a->AddMemberWith("gran", "gran-password", {.Sensitive = true}).ok());

  auto stored = decodeMembers(f.contents());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(f.contents(), "{\n"
                          "  \"members\": [\n"
                          "    {\n"
                          "      \"name\": \"kid\",\n"
                          "      \"hash\": \"" + (*stored)[0].Hash + "\",\n"
                          "      \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
                          "      \"rooms\": [\n"
                          "        \"kitchen\"\n"
                          "      ],\n"
                          "      \"sensitive\": false,\n"
                          "      \"hours\": {\n"
                          "        \"from\": \"07:00\",\n"
                          "        \"to\": \"21:30\",\n"
                          "        \"days\": [\n"
                          "          \"sat\",\n"
                          "          \"sun\"\n"
                          "        ],\n"
                          "        \"offAtEnd\": true\n"
                          "      },\n"
                          "      \"limits\": [\n"
                          "        {\n"
                          "          \"device\": \"tv\",\n"
                          "          \"dailyMinutes\": 90,\n"
                          "          \"offAtLimit\": true\n"
                          "        }\n"
                          "      ]\n"
                          "    },\n"
                          "    {\n"
                          "      \"name\": \"gran\",\n"
                          "      \"hash\": \"" + (*stored)[1].Hash + "\",\n"
                          "      \"createdAt\": \"2023-11-14T22:13:25Z\",\n"
                          "      \"sensitive\": true\n"
                          "    }\n"
                          "  ]\n"
                          "}\n");
  // The file is readable and writable by its owner only, and no temporary file of the atomic write
  // is left beside it.
  EXPECT_EQ(base::Stat(f.file)->mode, 0600u);
  EXPECT_FALSE(base::Exists(f.file + ".tmp"));

  // The cookie's principal carries the whole stored access, hours and limits included.
  auto c = f.a->Login(f.req(), "kid", "kid-password");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto p = f.a->Authenticate(f.req(c->Value));
  ASSERT_TRUE(p && p->Access);
  // A member signs in with control scope, not admin.
  EXPECT_EQ(p->Scope, kScopeControl);
  EXPECT_EQ(p->Access->Rooms, std::vector<std::string>{"kitchen"});
  // False because kid's unstated sensitive was stored as false.
  EXPECT_FALSE(p->Access->Sensitive);
  ASSERT_TRUE(p->Access->Hours);
  EXPECT_EQ(p->Access->Hours->Days, (std::vector<std::string>{"sat", "sun"}));
  ASSERT_EQ(p->Access->Limits.size(), 1u);
  EXPECT_EQ(p->Access->Limits[0].DailyMinutes, 90);
  EXPECT_TRUE(p->Access->Limits[0].OffAtLimit);
}

TEST(Members, RefusalsLeaveTheFileAsItWas) {
  Fixture f;
  ASSERT_TRUE(f.a->AddMemberWith("kid", "kid-password", {}).ok());
  std::string before = f.contents();
  // Adds compare names without regard to case, against members and the administrator alike: "Kid"
  // and "ADMIN" are both taken.
  struct Case {
    const char* name;
    const char* password;
    MemberAccess access;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"Kid", "other-password", {}, kErrNameTaken, kMsgNameTaken},
      {"ADMIN", "other-password", {}, kErrNameTaken, kMsgNameTaken},
      {"kid two", "other-password", {}, kErrBadName, kMsgBadName},
      {"sam", "short", {}, kErrWeakPassword, "password must be 8 to 256 characters"},
      {"sam", "other-password", {.Guest = true}, kErrBadAccess, kMsgBadAccess},
      // The access is checked before the name.
      {"kid two", "other-password", {.Limits = {{"tv", 0, false}}}, kErrBadAccess, kMsgBadLimit},
  };
  for (Case& c : cases) {
    base::Status st = f.a->AddMemberWith(c.name, c.password, c.access);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // Every other operation matches names exactly.
  EXPECT_EQ(f.a->SetMemberPassword("Kid", "new-password").error().code(), kErrNoMember);
  // With the exact name the refusal comes from the password's length.
  EXPECT_EQ(f.a->SetMemberPassword("kid", "short").error().code(), kErrWeakPassword);
  EXPECT_EQ(f.a->SetMemberAccess("KID", {}).error().message(), "no such family member");
  EXPECT_EQ(f.a->SetMemberAccess("kid", {.Guest = true}).error().code(), kErrBadAccess);
  EXPECT_EQ(f.a->RemoveMember("kiD").error().code(), kErrNoMember);
  // None of the refused calls above touched the file.
  EXPECT_EQ(f.contents(), before);

  // A save that cannot write answers what it could not save and why, never the path.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.Join("not-a-dir"), "").ok());
  Config blocked;
  blocked.MembersFile = f.dir.Join("not-a-dir/members.json");
  // Shares the fixture clock but saves to an unreachable path, so the fixture's own file must stay
  // unchanged.
  Authenticator nowhere(blocked, &f.clock);
  nowhere.hash_iterations = 10000;
  base::Status st = nowhere.AddMemberWith("sam", "sam-password", {});
  ASSERT_FALSE(st.ok());
  // The message names what could not be saved and the system error text, never the path.
  EXPECT_EQ(st.error().message(), "could not save the family members: not a directory");
  EXPECT_EQ(f.contents(), before);

  // Without MembersFile, adds refuse as unsupported and the list is empty rather than an error.
  Fixture off(false);
  st = off.a->AddMemberWith("kid", "kid-password", {});
  EXPECT_EQ(st.error().code(), kErrUnsupported);
  EXPECT_EQ(st.error().message(), "family members are not available here");
  EXPECT_TRUE(off.a->Members().empty());
}

// Fills all 32 places, then checks that the 33rd add is refused, the file is unchanged and 32 are
// still listed.
TEST(Members, AtMostThirtyTwo) {
  Fixture f;
  f.a->hash_iterations = kMinHashIterations;
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(f.a->AddMemberWith("m" + std::to_string(i), "member-password", {}).ok()) << i;
  std::string before = f.contents();
  // m32 is the 33rd name, since the loop added m0 to m31.
  base::Status st = f.a->AddMemberWith("m32", "member-password", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "too many family members");
  EXPECT_EQ(f.contents(), before);
  EXPECT_EQ(f.a->Members().size(), 32u);
}

// Six threads each add four distinct names through one Authenticator; 24 records afterwards means
// no add overwrote another thread's record.
TEST(Members, ConcurrentAddsLoseNothing) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(f.a->AddMemberWith("t" + std::to_string(t) + "_" + std::to_string(i), "member-password", {}).ok());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<MemberInfo> list = f.a->Members();
  EXPECT_EQ(list.size(), 24u);
  // Concurrent changes of one member keep the file whole too.
  threads.clear();
  // Four threads set the same member's password; each must succeed and the count must stay 24.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f] { EXPECT_TRUE(f.a->SetMemberPassword("t0_0", "fresh-password").ok()); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.a->Members().size(), 24u);
}

// Six callers present the same session and old password at once. Exactly one may succeed; every
// other must fail with kErrSessionEnded.
TEST(Members, OfSimultaneousOwnPasswordChangesOneWins) {
  Fixture f;
  ASSERT_TRUE(f.a->AddMemberWith("kid", "kid-password", {}).ok());
  auto session = f.a->Login(f.req(), "kid", "kid-password");
  ASSERT_TRUE(session.ok());
  constexpr int kCallers = 6;
  // Pre-filled with an error so a slot whose thread never ran cannot look like a winner.
  std::vector<base::Result<Cookie>> got(kCallers, base::Error("not run"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t)
    threads.emplace_back([&, t] {
      got[t] = f.a->ChangePassword(f.req(session->Value), "kid", "kid-password", "new-password-" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  int winner = -1;
  for (int t = 0; t < kCallers; ++t) {
    if (got[t].ok()) {
      EXPECT_EQ(winner, -1) << "a second winner " << t;
      winner = t;
    } else {
      EXPECT_EQ(got[t].error().code(), kErrSessionEnded) << t << ": " << got[t].error().message();
    }
  }
  // Some caller must win; a run in which all fail is a failure too.
  ASSERT_GE(winner, 0);
  EXPECT_TRUE(f.a->Authenticate(f.req(got[winner]->Value)));
  // The losers counted no failures: the winner's password signs in at once, and it is
  // the one stored.
  EXPECT_TRUE(f.a->Login(f.req(), "kid", "new-password-" + std::to_string(winner)).ok());
  // The stored hash verifies only the winner's password, so no losing caller wrote after the
  // winner.
  auto stored = decodeMembers(f.contents());
  ASSERT_TRUE(stored.ok() && stored->size() == 1u);
  for (int t = 0; t < kCallers; ++t)
    EXPECT_EQ(VerifyPassword((*stored)[0].Hash, "new-password-" + std::to_string(t)), t == winner) << t;
}

// Runs twice, once with truncated JSON as the file and once with a directory in its place. Both
// read as no members; the first successful add sets the old entry aside and writes a file with
// only the new member.
TEST(Members, DamagedFileIsSetAsideNotOverwritten) {
  for (bool directory : {false, true}) {
    Fixture f;
    if (directory) {
      ASSERT_TRUE(base::MkdirAll(f.file, 0700).ok());  // exists but cannot be read as a file
    } else {
      // Cut off inside the first record, so the document cannot be decoded.
      ASSERT_TRUE(base::WriteFileAtomic(f.file, "{\"members\": [{\"name\": \"kid\",").ok());
    }
    // Readers see no members: the list is empty and sign-in fails as a wrong password.
    EXPECT_TRUE(f.a->Members().empty());
    // A member of a damaged file cannot sign in, and gets the same kErrInvalid as a wrong
    // password.
    EXPECT_EQ(f.a->Login(f.req(), "kid", "kid-password").error().code(), kErrInvalid);
    // A refused change writes nothing and sets nothing aside.
    EXPECT_EQ(f.a->RemoveMember("kid").error().code(), kErrNoMember);
    EXPECT_TRUE(f.damaged().empty());

    ASSERT_TRUE(f.a->AddMemberWith("gran", "gran-password", {}).ok());
    std::vector<std::string> kept = f.damaged();
    // Exactly one entry is set aside; for the text case its bytes are kept unchanged.
    ASSERT_EQ(kept.size(), 1u) << directory;
    if (!directory) {
      EXPECT_EQ(*base::ReadFile(f.dir.Join(kept[0])), "{\"members\": [{\"name\": \"kid\",");
    }
    ASSERT_EQ(f.a->Members().size(), 1u);
    EXPECT_EQ(f.a->Members()[0].Name, "gran");
  }
}

// SetMemberAccess replaces the access as a whole: rooms given at the add disappear when the new
// access lists only devices, while hash and createdAt stay.
TEST(Members, AccessChangeReplacesTheWholeAccess) {
  Fixture f;
  ASSERT_TRUE(f.a->AddMemberWith("kid", "kid-password", {.Rooms = {"den"}, .Sensitive = true}).ok());
  auto before = decodeMembers(f.contents());
  ASSERT_TRUE(before.ok());
  // Moving the clock makes a reset of the creation time visible.
  f.clock.Advance(seconds(60));
  ASSERT_TRUE(f.a->SetMemberAccess("kid", {.Devices = {"lamp"}}).ok());
  auto after = decodeMembers(f.contents());
  ASSERT_TRUE(after.ok() && after->size() == 1);
  const Member& m = (*after)[0];
  EXPECT_EQ(m.Hash, (*before)[0].Hash);
  EXPECT_EQ(m.CreatedAt, (*before)[0].CreatedAt);
  EXPECT_TRUE(m.Access.Rooms.empty());
  EXPECT_EQ(m.Access.Devices, std::vector<std::string>{"lamp"});
  // An unstated sensitive is stored false, so the member then needs confirmation.
  EXPECT_EQ(m.Access.Sensitive, std::optional<bool>(false));
  EXPECT_NE(f.contents().find("\"sensitive\": false"), std::string::npos);
  // The Authenticator's per-name access lookup agrees with the file.
  EXPECT_FALSE(f.a->MemberAccess("kid")->Sensitive);
}

// A hand-written file checks the administrator's view: rooms and devices as lists even when
// absent, sensitive true when absent, expired true for a guest whose end equals the fixture's now,
// and keys left out when empty or false, offAtLimit included.
TEST(Members, InfoAsTheAdministratorSeesIt) {
  Fixture f;
  // A record written by hand: no sensitive key (reads as true), an end time now.
  std::string doc = R"({"members":[{"name":"old","hash":"x","createdAt":"2023-01-02T03:04:05Z"},)"
                    R"({"name":"visitor","hash":"x","createdAt":"2023-01-03T00:00:00Z","guest":true,)"
                    R"("devices":["lamp"],"expiresAt":"2023-11-14T22:13:20Z","limits":[{"device":"lamp","dailyMinutes":5}]}]})";
  ASSERT_TRUE(base::WriteFileAtomic(f.file, doc).ok());
  std::vector<MemberInfo> list = f.a->Members();
  base::JsonWriter w;
  // Written as compact JSON so the comparison covers key order and omissions.
  toJson(list, w);
  EXPECT_EQ(*w.Finish(),
            R"([{"name":"old","createdAt":"2023-01-02T03:04:05Z","guest":false,"rooms":[],"devices":[],)"
            R"("sensitive":true,"expired":false},)"
            R"({"name":"visitor","createdAt":"2023-01-03T00:00:00Z","guest":true,"rooms":[],"devices":["lamp"],)"
            R"("sensitive":true,"expiresAt":"2023-11-14T22:13:20Z","expired":true,)"
            R"("limits":[{"device":"lamp","dailyMinutes":5}]}])");
  // The check-time access also reads an absent sensitive as true.
  EXPECT_TRUE(f.a->MemberAccess("old")->Sensitive);
}

// Covers both password paths and removal: the administrator's reset ends the old cookie and
// password, the member's own change returns a fresh cookie and enforces length, and removal keeps
// the rest in creation order.
TEST(Members, PasswordsCookiesAndRemoval) {
  Fixture f;
  ASSERT_TRUE(f.a->AddMemberWith("kid", "kid-password", {}).ok());
  ASSERT_TRUE(f.a->AddMemberWith("gran", "gran-password", {}).ok());
  auto c = f.a->Login(f.req(), "kid", "kid-password");
  ASSERT_TRUE(c.ok());

  // The administrator's reset ends the member's old cookie.
  ASSERT_TRUE(f.a->SetMemberPassword("kid", "reset-password").ok());
  EXPECT_FALSE(f.a->Authenticate(f.req(c->Value)));
  EXPECT_EQ(f.a->Login(f.req(), "kid", "kid-password").error().code(), kErrInvalid);

  // The member's own change goes through the same file.
  auto mine = f.a->ChangePassword(f.req(), "kid", "reset-password", "my-own-password");
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_TRUE(f.a->Authenticate(f.req(mine->Value)));
  EXPECT_EQ(f.a->ChangePassword(f.req(), "kid", "my-own-password", "short").error().code(), kErrWeakPassword);
  auto again = f.a->Login(f.req(), "kid", "my-own-password");
  ASSERT_TRUE(again.ok());

  // Removal keeps the others in order and ends the removed member's cookies.
  ASSERT_TRUE(f.a->AddMemberWith("zed", "zed-password", {}).ok());
  ASSERT_TRUE(f.a->RemoveMember("gran").ok());
  std::vector<MemberInfo> list = f.a->Members();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "kid");
  EXPECT_EQ(list[1].Name, "zed");
  ASSERT_TRUE(f.a->RemoveMember("kid").ok());
  // again was issued after the member's own change, so only the removal can have ended it.
  EXPECT_FALSE(f.a->Authenticate(f.req(again->Value)));
}

// GuestSession issues a cookie by name only for a guest before its end; a non-guest and an unknown
// name both get the sign-in refusal.
TEST(Members, GuestSession) {
  Fixture f;
  ASSERT_TRUE(f.a->AddMemberWith("kid", "kid-password", {}).ok());
  ASSERT_TRUE(f.a->AddMemberWith("visitor", "visitor-password", guestUntil(f.now().Add(seconds(60)))).ok());
  EXPECT_EQ(f.a->GuestSession(f.req(), "kid").error().code(), kErrInvalid);
  EXPECT_EQ(f.a->GuestSession(f.req(), "nobody").error().message(), "invalid username or password");
  auto c = f.a->GuestSession(f.req(), "visitor");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto p = f.a->Authenticate(f.req(c->Value));
  ASSERT_TRUE(p);
  // The session's principal carries the guest access.
  EXPECT_TRUE(SeesOnly(&*p));
  // Sixty seconds reaches the end time exactly, and the guest already counts as ended there.
  f.clock.Advance(seconds(60));
  EXPECT_EQ(f.a->GuestSession(f.req(), "visitor").error().message(), "this guest access has ended");
  // Index 1 is visitor, added after kid.
  EXPECT_TRUE(f.a->Members()[1].Expired);
}

}  // namespace
}  // namespace tarvel::auth
