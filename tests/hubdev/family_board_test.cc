// The family board on hubdev (TZ=Asia/Shanghai unless said): notes, stars and rewards,
// chores, timers, phones, the guest Wi-Fi, dates, household items, upkeep and the summary,
// driven with curl as the administrator, the member "kid" and a guest; family.json is read back from the data directory.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_home_assistant.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// curl's body followed by " STATUS"; jar "" is the administrator's.
std::string send(Hubdev& hub, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& jar = "") {
  // A JSON Content-Type header and --data-binary are added only when the body is non-empty, so
  // calls such as the chore "/later" or the timer actions go out with no body and no Content-Type;
  // -w then appends a space and the status, e.g. `{"deleted":true}` newline " 200".
  std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  std::string args = "-X " + method + " -w ' %{http_code}'" + data + " " + shellQuote(hub.url + path);
  // With no jar the request goes through hub.Curl as the administrator; a member's jar makes curl
  // send that member's cookies with -b instead.
  if (jar.empty()) return hub.Curl(args);
  return output("curl -s --max-time 30 -b " + shellQuote(jar) + " " + args);
}

std::string bodyOf(const std::string& reply) {
  // The status that -w appended is the text after the last space, so splitting there keeps any
  // spaces inside the body; a reply with no space at all gives "".
  std::size_t space = reply.rfind(' ');
  return space == std::string::npos ? "" : reply.substr(0, space);
}

std::string err(const std::string& code, const std::string& message, int status) {
  // Builds the exact reply a refusal is expected to produce: the JSON error object, a newline,
  // then " " and the status, e.g. err("not_found", "no such timer", 404). Tests compare whole
  // replies with EXPECT_EQ, so the message must match byte for byte, including the "−" and "–"
  // signs.
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})" "\n " + std::to_string(status);
}

struct Board {
  // One hubdev process per Board with its data under "DATA"; the default board runs on the hub's
  // own clock with TZ=Asia/Shanghai.
  Board() : hub({"--data", "DATA"}, {"TZ=Asia/Shanghai"}) {}
  // A hub whose clock starts at an RFC 3339 time, in UTC.
  explicit Board(const std::string& clockAt) : hub({"--data", "DATA", "--clock-at", clockAt}, {"TZ=UTC"}) {}
  // A hub run under faketime from a wall-clock time, in UTC (faketime's preloaded library
  // comes before AddressSanitizer's runtime, which then has to be told not to refuse).
  Board(const std::string& fakeTime, bool)
      : hub({"--data", "DATA"}, {"TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0"}, {"faketime", fakeTime}) {}
  // Every test asserts this before its first request.
  bool ready() { return hub.Serving(); }
  // Signs in a new member and gives its cookie jar.
  std::string member(const std::string& name, const std::string& extra = "") {
    // Creates the member as the administrator, expecting 201. Any extra fields are spliced in
    // before the closing brace, so they must begin with a comma, as the guest's do.
    EXPECT_TRUE(hub.Post("/api/v1/members", R"({"name":")" + name + R"(","password":"member-pass")" + extra + "}")
                    .ends_with(" 201"));
    // The jar sits beside the data directory and is named after the member, so each member gets
    // its own cookie file; the curl -c login below fills it.
    const std::string jar = hub.data + "/../" + name + "-jar";
    output("curl -s -c " + shellQuote(jar) + " -X POST -H 'Content-Type: application/json' -d " +
           shellQuote(R"({"username":")" + name + R"(","password":"member-pass"})") + " " +
           shellQuote(hub.url + "/api/v1/auth/login"));
    return jar;
  }
  // Gives "" when family.json is missing, so a check of the file fails its assertion instead of
  // the test stopping.
  std::string file() { return base::ReadFile(hub.data + "/family.json").value_or(""); }
  Hubdev hub;
};

TEST(HubdevFamilyBoard, NotesWithTheAuthorRuleAndTheFile) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  // Reading alone creates no family.json; the file first appears after the POST below.
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/notes"), R"({"notes":[],"me":"admin"})" "\n 200");
  EXPECT_FALSE(base::Exists(hub.data + "/family.json"));

  // The text is trimmed, so "  milk  " becomes "milk"; a note sent without a colour has no "color"
  // key in the reply.
  const std::string note = send(hub, "POST", "/api/v1/family/notes", R"({"text":"  milk  ","pinned":true,"days":1})");
  ASSERT_TRUE(note.ends_with(" 200")) << note;
  EXPECT_EQ(pyCheck(bodyOf(note), R"PY(
assert d["text"] == "milk" and d["by"] == "admin" and d["pinned"] is True, d
assert len(d["id"]) == 12 and "color" not in d, d
)PY"),
            "ok\n");
  // pyCheck prints the script's output and then "ok\n", so the first 12 characters are exactly the
  // 12-character id asserted above.
  const std::string id = pyCheck(bodyOf(note), "print(d['id'], end='')").substr(0, 12);
  struct stat st {};
  ASSERT_EQ(::stat((hub.data + "/family.json").c_str(), &st), 0);
  // The file is written with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The file is written with one-space indentation, and its first three keys come in the order
  // notes, chores, dates.
  EXPECT_TRUE(b.file().starts_with("{\n \"notes\": [\n  {\n   \"id\"")) << b.file();
  EXPECT_EQ(pyCheck(b.file(), "assert list(d)[:3] == ['notes', 'chores', 'dates'], list(d)"), "ok\n");

  // A key written by hand survives the next change.
  std::string text = b.file();
  // The last '}' closes the top-level object, so the key is added at the top level, next to notes
  // and chores.
  text.insert(text.rfind('}'), ", \"mine\": {\"k\": [1, 2]}\n");
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/family.json", text).ok());

  const std::string kid = b.member("kid");
  // A member may not change or remove a note someone else wrote; this gives a 403, although the
  // code is still "bad_request".
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/notes/" + id, R"({"text":"eggs"})", kid),
            err("bad_request", "only who wrote it (or an administrator) changes it", 403));
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/notes/" + id, "", kid),
            err("bad_request", "only who wrote it (or an administrator) removes it", 403));
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/notes", R"({"text":"kid's","color":"blue"})", kid).ends_with(" 200"));
  // A PUT replaces the note's fields rather than merging them. Because "pinned" and "days" are
  // left out here, the file check below finds no "pinned" and no "expires" on the edited note,
  // while its author stays "admin".
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/notes/" + id, R"({"text":"eggs"})").ends_with(" 200"));
  EXPECT_EQ(pyCheck(b.file(), R"PY(
assert d["mine"] == {"k": [1, 2]}, d
n = d["notes"]
assert [x["text"] for x in n] == ["eggs", "kid's"] and n[0]["by"] == "admin" and "expires" not in n[0], n
assert "pinned" not in n[0] and n[1]["color"] == "blue" and n[1]["by"] == "kid", n
)PY"),
            "ok\n");
  // An unknown id gives a 404.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/notes/nope", R"({"text":"x"})"), err("bad_request", "no such message", 404));

  // Each of the four bodies gets the same 400. One has blank text after trimming and one has a
  // colour of "red" where "blue" is accepted. The other two have days of 366 and −1, while 1 and 2
  // are accepted elsewhere in this test.
  const std::string bad = err("bad_request", "a message (up to 500 characters)", 400);
  for (const char* body : {R"({"text":"   "})", R"({"text":"a","color":"red"})", R"({"text":"a","days":366})",
                           R"({"text":"a","days":-1})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/notes", body), bad) << body;
  // The text is 499 'x' plus two 'é', which is 501 characters. The reply keeps 499 'x' and one
  // 'é', so the cut is at 500 characters, not bytes, since 'é' is two bytes in UTF-8.
  const std::string longText = send(hub, "POST", "/api/v1/family/notes", R"({"text":")" + std::string(499, 'x') + "éé\"}");
  EXPECT_EQ(pyCheck(bodyOf(longText), "assert d['text'] == 'x' * 499 + 'é', len(d['text'])"), "ok\n");
  // A non-JSON Content-Type is refused with a 400 before anything else, even for a signed-in
  // member.
  EXPECT_EQ(output("curl -s -X POST -H 'Content-Type: text/plain' -d '{}' -w ' %{http_code}' -b x " +
                   shellQuote(hub.url + "/api/v1/family/notes") + " -b " + shellQuote(kid)),
            err("bad_request", "Content-Type must be application/json", 400));

  // Expired notes drop out of the list once the clock passes them.
  EXPECT_EQ(hub.Command("clock +25h").substr(0, 2), "ok");
  // The clock has moved 25 hours, past a one-day expiry. The expected order puts the pinned note
  // first and then the most recent unpinned note, with kid's note third; only the first three
  // entries are checked.
  const std::string later = send(hub, "POST", "/api/v1/family/notes", R"({"text":"pinned later","pinned":true,"days":2})");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/notes")),
                    "assert [n['text'] for n in d['notes']][:2] == ['pinned later', 'x' * 499 + 'é'] and d['notes'][2]['by'] == 'kid', d"),
            "ok\n");
}

TEST(HubdevFamilyBoard, StarsRewardsAndChores) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/stars"), R"({"stars":{},"rewards":[],"log":[],"me":"admin"})" "\n 200");
  // The name " Ann " is trimmed, and each give replies with every balance.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":" Ann ","delta":3,"why":"tidy"})"),
            R"({"stars":{"Ann":3}})" "\n 200");
  // 3 − 5 would leave −2, and a balance may not go below zero, so this is a 409.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Ann","delta":-5})"),
            err("bad_request", "not that many stars", 409));
  // A delta of 0, a delta of 101 and a blank name each give the same 400: a non-zero delta between
  // −100 and 100 and a name are both needed.
  for (const char* body : {R"({"who":"Ann","delta":0})", R"({"who":"Ann","delta":101})", R"({"who":" ","delta":1})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", body),
              err("bad_request", "who, and how many stars (−100 to 100)", 400));
  // A cost of 1001 is above the 1000 limit.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/rewards", R"({"name":"ice","cost":1001})"),
            err("bad_request", "a reward and its price in stars (1–1000)", 400));
  // The "x" in the body is not kept; the server gives the reward its own id.
  const std::string reward = bodyOf(send(hub, "POST", "/api/v1/family/rewards", R"({"id":"x","name":"Ice cream","cost":30})"));
  const std::string rid = pyCheck(reward, "assert d['id'] != 'x'\nprint(d['id'], end='')").substr(0, 12);
  // 3 + 9 = 12.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Ann","delta":9})"), R"({"stars":{"Ann":12}})" "\n 200");
  // The refusal names both numbers: a cost of 30 against a balance of 12.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Ann","reward":")" + rid + "\"}"),
            err("bad_request", "needs 30 stars, has 12", 409));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Bo","reward":"nope"})"),
            err("bad_request", "no such reward", 404));

  // Chores: the turn, who did it and the stars it earns.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/chores", R"({"name":"Bins","people":["Ann"],"every":0})"),
            err("bad_request", "a chore, who takes turns, how often (days) and the first day", 400));
  // Builds an unclosed JSON array of 21 names, "p0" to "p20"; the body below closes it with "]".
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  // Each body gets a 400: every is 367 (366 passes below), stars is 21 (18 passes), there are 21
  // people, or the first day is 30 February.
  for (const std::string& body : {std::string(R"({"name":"Bins","people":["Ann"],"every":367})"),
                                  std::string(R"({"name":"Bins","people":["Ann"],"every":1,"stars":21})"),
                                  R"({"name":"Bins","people":)" + many + R"(],"every":1})",
                                  std::string(R"({"name":"Bins","people":["Ann"],"every":1,"next":"2026-02-30"})")})
    EXPECT_TRUE(send(hub, "POST", "/api/v1/family/chores", body).ends_with(" 400")) << body;
  // The blank person "  " is dropped, leaving three people, and the turn starts at index 0.
  const std::string chore =
      bodyOf(send(hub, "POST", "/api/v1/family/chores", R"({"name":"Bins","people":["Ann","  ","Bo","Cy"],"every":366,"stars":18})"));
  EXPECT_EQ(pyCheck(chore, "assert d['people'] == ['Ann', 'Bo', 'Cy'] and d['turn'] == 0 and d['stars'] == 18, d"), "ok\n");
  const std::string cid = pyCheck(chore, "print(d['id'], end='')").substr(0, 12);
  // whose is people[turn] and nextWho the following person; days is 0 because the first day is
  // today.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/chores")), R"PY(
c = d["chores"][0]
assert c["whose"] == "Ann" and c["nextWho"] == "Bo" and c["days"] == 0 and d["me"] == "admin", d
)PY"),
            "ok\n");
  // An unknown chore action gives a 404 that lists the accepted ones, done and skip.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/chores/" + cid + "/later"), err("not_found", "done or skip", 404));
  // The first day defaults to the hub's today, in the home's zone (UTC here: the home names none).
  const std::string first = pyCheck(chore, "print(d['next'], end='')").substr(0, 10);
  // Cy does Ann's turn. The history records the doer (Cy), whose turn it was (Ann) and who
  // recorded it, and the turn moves to Bo. next moves on by every, which is 366 days, from the
  // first day, which the script checks against today's UTC date.
  const std::string done = send(hub, "POST", "/api/v1/family/chores/" + cid + "/done", R"({"who":"Cy"})");
  EXPECT_EQ(pyCheck(bodyOf(done), R"PY(
import datetime
c = d["chores"][0]
h = c["history"][0]
assert h["who"] == "Cy" and h["person"] == "Ann" and h["by"] == "admin" and "skip" not in h, h
assert c["turn"] == 1 and c["whose"] == "Bo" and c["days"] == 366, c
today = datetime.date.fromisoformat(")PY" + first + R"PY(")
assert today == datetime.datetime.now(datetime.timezone.utc).date(), today
assert c["next"] == (today + datetime.timedelta(days=366)).isoformat(), c
)PY"),
            "ok\n");
  // Cy's 30 is the chore's 18 plus these 12, so the chore's stars went to the doer, not to Ann.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/give", R"({"who":"Cy","delta":12})"),
            R"({"stars":{"Ann":12,"Cy":30}})" "\n 200");
  // Redeeming costs the reward's 30, and Cy stays in the balances with 0.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/stars/redeem", R"({"who":"Cy","reward":")" + rid + "\"}"),
            R"({"stars":{"Ann":12,"Cy":0}})" "\n 200");
  // The log is newest first. The redemption is logged as −30 with the reward's name after a gift
  // mark, and the chore's 18 is logged under the chore's name.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/stars")), R"PY(
l = d["log"]
assert [(e["who"], e["delta"], e["why"]) for e in l] == [("Cy", -30, "🎁 Ice cream"), ("Cy", 12, ""), ("Cy", 18, "Bins"),
    ("Ann", 9, ""), ("Ann", 3, "tidy")], l
)PY"),
            "ok\n");
  // A change keeps the turn with its person; a skip earns nothing.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "PUT", "/api/v1/family/chores/" + cid, R"({"name":"Bins","people":["Cy","Bo"],"every":7})")),
                    "assert d['turn'] == 1 and len(d['history']) == 1, d"),
            "ok\n");
  // The PUT above kept turn 1, now Bo in ["Cy","Bo"], and kept the history. This skip records Bo
  // with skip true at the head of the history, earns no stars, and wraps the turn back to index 0,
  // which is Cy.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/family/chores/" + cid + "/skip")),
                    "c = d['chores'][0]\nassert c['whose'] == 'Cy' and c['history'][0]['skip'] is True and c['history'][0]['who'] == 'Bo', c"),
            "ok\n");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/chores/" + cid), R"({"deleted":true})" "\n 200");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/rewards/" + rid), R"({"deleted":true})" "\n 200");
  // Deleting the same reward a second time gives a 404.
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/rewards/" + rid), err("bad_request", "no such reward", 404));
}

TEST(HubdevFamilyBoard, TimersOnTheHubsClock) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  // 4 and 86401 seconds fall outside the accepted 5 to 86400.
  for (const char* body : {R"({"seconds":4})", R"({"seconds":86401})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers", body), err("bad_request", "5 seconds to 24 hours", 400));
  const std::string first = bodyOf(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":90})"));
  // A timer with no name is named from its length, so 90 s becomes "1m30s"; "rang" starts at the
  // zero timestamp.
  EXPECT_EQ(pyCheck(first, "t = d['timers'][0]\nassert t['name'] == '1m30s' and t['left'] == 90 and t['rang'] == '0001-01-01T00:00:00Z', t"),
            "ok\n");
  const std::string id = pyCheck(first, "print(d['timers'][0]['id'], end='')").substr(0, 12);
  // This one plus 29 more makes 30, so a 31st is refused with a 409.
  for (int i = 1; i < 30; ++i) EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":86400})").ends_with(" 200"));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":5})"), err("too_many", "30 timers at most", 409));

  // An unknown action gives a 404 listing the five accepted ones.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/" + id + "/snooze"),
            err("not_found", "pause, resume, add, restart or cancel", 404));
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/nope/pause"), err("not_found", "no such timer", 404));
  // An add may be from 1 second to 1 hour, so 3601 is refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":3601})"),
            err("bad_request", "1 second to 1 hour", 400));
  // Run out ten minutes ago, then 60 s more from now.
  EXPECT_EQ(hub.Command("clock +690s").substr(0, 2), "ok");
  // The clock moved 690 s, which is the 90-second timer plus 600 s. left prints this timer's
  // "left" field, or 0 when the field is absent, followed by pyCheck's "ok\n", e.g. "60ok\n".
  auto left = [&](const std::string& reply) {
    return pyCheck(bodyOf(reply), "print([t for t in d['timers'] if t['id'] == '" + id + "'][0].get('left', 0), end='')");
  };
  EXPECT_EQ(left(send(hub, "GET", "/api/v1/family/timers")), "0ok\n");
  // Adding to a timer that has run out counts the 60 s from now.
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":60})")), "60ok\n");
  // hubdev's clock runs on with the wall clock between the steps, so a loaded machine may
  // take a few seconds off what is left; while paused nothing is.
  auto seconds = [](const std::string& text) { return std::stoi(text.substr(0, text.size() - 3)); };
  // seconds strips the trailing "ok\n" (three characters) and parses the number. After 50 of the
  // 60 seconds about 10 should be left; the lower bound of 3 allows for wall-clock drift.
  EXPECT_EQ(hub.Command("clock +50s").substr(0, 2), "ok");
  const int running = seconds(left(send(hub, "GET", "/api/v1/family/timers")));
  EXPECT_TRUE(running > 3 && running <= 10) << running;
  EXPECT_EQ(hub.Command("clock +3s").substr(0, 2), "ok");
  // Three more seconds pass before the pause, so at most running − 3 is left.
  const int paused = seconds(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/pause")));
  EXPECT_TRUE(paused > 0 && paused <= running - 3) << paused;
  EXPECT_EQ(hub.Command("clock +1h").substr(0, 2), "ok");
  const std::string more = std::to_string(paused + 9) + "ok\n";
  // An hour passing while paused takes nothing off, so both the add and the resume show exactly
  // paused + 9.
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/add", R"({"seconds":9})")), more);
  EXPECT_EQ(left(send(hub, "POST", "/api/v1/family/timers/" + id + "/resume")), more);
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers/" + id + "/cancel").ends_with(" 200"));
  // Cancelling freed a place among the 30 timers, so a new 5-second timer fits, and a padded name
  // is accepted.
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/timers", R"({"seconds":5,"name":" tea "})").ends_with(" 200"));
}

TEST(HubdevFamilyBoard, PhonesWifiAndTheGuest) {
  Board b;
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  const std::string phone = err("bad_request", "a phone is a notify target (notify.…)", 400);
  // Each value is refused: nothing after "notify.", a space, a second dot, or no "notify." prefix.
  for (const char* v : {"notify.", "notify.a b", "notify.a.b", "mobile_app_x"})
    EXPECT_EQ(send(hub, "PUT", "/api/v1/family/phones", R"({"Ann":")" + std::string(v) + "\"}"), phone) << v;
  const std::string name41(41, 'n');
  // The blank name is dropped, Bo's empty target leaves Bo out, and the 41-character name is cut
  // to 40.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/phones",
                 R"({"Ann":"notify.mobile_app_x"," ":"notify.y","Bo":"",")" + name41 + R"(":"notify.z"})"),
            R"({"phones":{"Ann":"notify.mobile_app_x",")" + std::string(40, 'n') + R"(":"notify.z"}})" "\n 200");
  // withPhone lists only the people who have a target.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/people")),
                    "assert d['me'] == 'admin' and d['withPhone'] == ['Ann', 'n' * 40] and d['phones']['Ann'], d"),
            "ok\n");

  const std::string wifiBad =
      err("bad_request", "a network name (up to 32 bytes) and, for WPA, a password of 8–63 characters", 400);
  // The first body is refused although its password has 8 characters, so its lowercase "wpa" is
  // what is rejected. The second has a 5-character password. The third's name is 11 'x' plus 11
  // 'é': 22 characters but 33 bytes, one over the 32-byte limit.
  for (const std::string& body : {std::string(R"({"ssid":"Home","password":"12345678","security":"wpa"})"),
                                  std::string(R"({"ssid":"Home","password":"short"})"),
                                  R"({"ssid":")" + std::string(11, 'x') + "ééééééééééé" + R"(","security":"nopass"})"})
    EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", body), wifiBad) << body;
  // With no security given it reads back as "WPA", not hidden.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", R"({"ssid":"Guests","password":"secret-pass"})"),
            R"({"set":true})" "\n 200");

  // A guest with a far expiry and one room; the extra fields begin with a comma, as member()
  // needs.
  const std::string guest = b.member("visitor", R"(,"guest":true,"expiresAt":"2999-01-01T00:00:00Z","rooms":["bedroom"])");
  // The guest may read the network, including its password.
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/wifi", "", guest),
            R"({"set":true,"ssid":"Guests","password":"secret-pass","security":"WPA","hidden":false})" "\n 200");
  // Every other family read gives the guest a 403.
  for (const char* path : {"/api/v1/family/notes", "/api/v1/family/people", "/api/v1/family/stars", "/api/v1/family",
                           "/api/v1/family/dates", "/api/v1/family/items", "/api/v1/family/upkeep"})
    EXPECT_TRUE(send(hub, "GET", path, "", guest).ends_with(" 403")) << path;
  // An empty network name clears the setting, even with a bad security value and a short password.
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/wifi", R"({"ssid":"","password":"x","security":"bad"})"),
            R"({"set":false})" "\n 200");
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/wifi"), R"({"set":false})" "\n 200");

  // A damaged family.json reads as empty and is set aside before the next write.
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/family.json", "not json").ok());
  // A file that is not JSON reads as an empty board. The next write moves it aside to
  // family.json.damaged-* with its content unchanged, which the cat glob checks.
  EXPECT_EQ(send(hub, "GET", "/api/v1/family/notes"), R"({"notes":[],"me":"admin"})" "\n 200");
  EXPECT_TRUE(send(hub, "POST", "/api/v1/family/notes", R"({"text":"again"})").ends_with(" 200"));
  EXPECT_EQ(output("cat " + shellQuote(hub.data) + "/family.json.damaged-*"), "not json");
}

// Against the fake Home Assistant (a home in Europe/Berlin with persons Anna and Bo and
// notify services): times carry the home's offset, the people come from its persons.
TEST(HubdevFamilyBoard, TheHomesZoneAndPeople) {
  fakeha::FakeOptions fo;
  fo.home = std::string(TARVEL_HUBDEV_TESTDATA) + "/people_ha.json";
  // The fake serves the home described in people_ha.json.
  auto fake = fakeha::FakeHomeAssistant::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  // The hub connects to the fake's WebSocket with the fake's token.
  Hubdev hub({"--data", "DATA", "--ha-ws", haWebSocket((*fake)->port())}, {"HUBDEV_HA_TOKEN=" + (*fake)->token()});
  ASSERT_TRUE(hub.Serving());
  // Waiting for the home's name ensures the home's zone is known before the note's times are made.
  ASSERT_EQ(awaitHomeName(hub, "People Home"), "People Home");
  const std::string note = send(hub, "POST", "/api/v1/family/notes", R"({"text":"milk","days":1})");
  // Both the expiry and the creation time carry the home's offset, expected here as +01:00.
  EXPECT_EQ(pyCheck(bodyOf(note), "assert d['expires'].endswith('+01:00') and d['at'].endswith('+01:00'), d"), "ok\n");
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/phones", R"({"Bo":"notify.mobile_app_bo"})").ends_with(" 200"));
  // People come from the home's persons, written as "Anna * Mum"; targets come from its notify
  // services.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/people")), R"PY(
assert d["people"] == ["Anna * Mum", "Bo"] and d["withPhone"] == ["Bo"], d
assert d["phones"] == {"Bo": "notify.mobile_app_bo"} and len(d["targets"]) > 0, d
assert all(t["id"].startswith("notify.") for t in d["targets"]), d
)PY"),
            "ok\n");
}

// The id of a created record in a reply.
std::string idOf(const std::string& reply) { return pyCheck(bodyOf(reply), "print(d['id'], end='')").substr(0, 12); }

TEST(HubdevFamilyBoard, DatesItemsUpkeepAndTheSummary) {
  // faketime starts the wall clock at 2026-03-01 10:00:00 under TZ=UTC, so "today" is 2026-03-01
  // throughout.
  Board b("2026-03-01 10:00:00", true);
  ASSERT_TRUE(b.ready());
  Hubdev& hub = b.hub;
  // The summary's keys come in this fixed order; on an empty board the four lists are empty, the
  // counts are 0 and wifi is false.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family")), R"PY(
assert list(d) == ["choresDue", "datesSoon", "pinnedNotes", "timers", "itemsSoon", "upkeepDue", "wifi", "notes", "me"], d
assert [d[k] for k in ("choresDue", "datesSoon", "itemsSoon", "upkeepDue")] == [[]] * 4, d
assert (d["pinnedNotes"], d["timers"], d["notes"], d["wifi"], d["me"]) == (0, 0, 0, False, "admin"), d
)PY"),
            "ok\n");

  // Dates.
  const std::string bday = send(hub, "POST", "/api/v1/family/dates",
                                R"({"name":" Mum ","kind":"birthday","date":"1990-05-01","remind":60,"by":"x"})");
  // The next birthday, 2026-05-01, is 30 + 30 + 1 = 61 days from 1 March. years is 2026 − 1990 =
  // 36. The sent "by" of "x" is replaced by the caller, and remind 60 is kept.
  EXPECT_EQ(pyCheck(bodyOf(bday), R"PY(
assert (d["name"], d["nextDate"], d["days"], d["years"], d["by"], d["remind"]) == ("Mum", "2026-05-01", 61, 36, "admin", 60), d
assert "since" not in d and "lunarText" not in d and "lunar" not in d, d
)PY"),
            "ok\n");
  const std::string bad = err("bad_request",
                              "a name, a kind (birthday, anniversary, countdown, memorial) and a date (lunar: "
                              "1900–2100, not for countdowns)",
                              400);
  // All of these are refused. A lunar countdown is refused, and so are lunar years 1899 and 2101,
  // outside 1900–2100. An invalid date (30 February) is refused, as is a lunar 2023-02-29. A
  // remind of 61 is one over 60. The kind "holiday" is unknown, and a blank name is refused.
  for (const char* body :
       {R"({"name":"a","kind":"countdown","date":"2026-05-01","lunar":true})",
        R"({"name":"a","kind":"birthday","date":"1899-01-01","lunar":true})",
        R"({"name":"a","kind":"birthday","date":"2101-01-01","lunar":true})",
        R"({"name":"a","kind":"birthday","date":"1990-02-30"})", R"({"name":"a","kind":"birthday","date":"2023-02-29","lunar":true})",
        R"({"name":"a","kind":"birthday","date":"1990-05-01","remind":61})",
        R"({"name":"a","kind":"holiday","date":"1990-05-01"})", R"({"name":" ","kind":"birthday","date":"1990-05-01"})"})
    EXPECT_EQ(send(hub, "POST", "/api/v1/family/dates", body), bad) << body;
  // A countdown whose date passed five days ago shows days 0 and since 5.
  send(hub, "POST", "/api/v1/family/dates", R"({"name":"Trip","kind":"countdown","date":"2026-02-24"})");
  // 31 March is 30 days from 1 March, and 1 April is 31.
  send(hub, "POST", "/api/v1/family/dates", R"({"name":"in 30","kind":"anniversary","date":"2020-03-31"})");
  const std::string in31 = idOf(send(hub, "POST", "/api/v1/family/dates", R"({"name":"in 31","kind":"anniversary","date":"2020-04-01"})"));
  // The dates come in order of days ahead (30, 31, 61), with the passed countdown last.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/dates")), R"PY(
v = d["dates"]
assert [x["name"] for x in v] == ["in 30", "in 31", "Mum", "Trip"], v
assert (v[3]["days"], v[3]["since"], v[3]["nextDate"]) == (0, 5, "2026-02-24"), v[3]
)PY"),
            "ok\n");
  EXPECT_TRUE(send(hub, "PUT", "/api/v1/family/dates/" + in31, R"({"name":"in 31","kind":"memorial","date":"2020-04-01"})")
                  .ends_with(" 200"));
  EXPECT_EQ(send(hub, "PUT", "/api/v1/family/dates/nope", R"({"name":"a","kind":"birthday","date":"1990-05-01"})"),
            err("bad_request", "no such date", 404));
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/dates/nope"), err("bad_request", "no such date", 404));

  // Items.
  const std::string milk = send(hub, "POST", "/api/v1/family/items", R"({"name":"Milk","expires":"2026-03-04","where":"fridge"})");
  // kind defaults to food, and added is today.
  EXPECT_EQ(pyCheck(bodyOf(milk), "assert (d['kind'], d['by'], d['added'], d['where']) == ('food', 'admin', '2026-03-01', 'fridge'), d"),
            "ok\n");
  send(hub, "POST", "/api/v1/family/items", R"({"name":"Eggs","expires":"2026-03-05"})");
  // The medicine expired two days ago, so its days come out as −2.
  send(hub, "POST", "/api/v1/family/items", R"({"name":"Aspirin","kind":"medicine","expires":"2026-02-27"})");
  const std::string badItem = err("bad_request", "a name, a kind (food, medicine, other) and the expiry date", 400);
  // A missing expiry and an unknown kind such as "toy" are both refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/items", R"({"name":"Bear"})"), badItem);
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/items", R"({"name":"Bear","kind":"toy","expires":"2026-03-05"})"), badItem);
  // Items are sorted by days to expiry, with past ones negative.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/items")), R"PY(
assert [(x["name"], x["days"]) for x in d["items"]] == [("Aspirin", -2), ("Milk", 3), ("Eggs", 4)], d
)PY"),
            "ok\n");
  EXPECT_EQ(send(hub, "DELETE", "/api/v1/family/items/nope"), err("bad_request", "no such thing", 404));

  // Upkeep.
  const std::string badUpkeep = err("bad_request", "a name, how often (days, up to 10 years) and when it was last done", 400);
  // every must be from 1 to 3660 days, so 0 and 3661 are refused.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/upkeep", R"({"name":"Filter","every":0})"), badUpkeep);
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/upkeep", R"({"name":"Filter","every":3661})"), badUpkeep);
  // With no last date, last is today. next is then 2026-03-01 + 3660 days: ten years with leap
  // days in 2028, 2032 and 2036 make 3653, and 7 more give 2036-03-08.
  const std::string filter = idOf(send(hub, "POST", "/api/v1/family/upkeep", R"({"name":"Filter","every":3660})"));
  // 2026-02-01 + 10 days = 2026-02-11, which is 18 days before 1 March in a 28-day February, so
  // days is −18 and Gutters is listed first.
  send(hub, "POST", "/api/v1/family/upkeep", R"({"name":"Gutters","every":10,"last":"2026-02-01"})");
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/upkeep")), R"PY(
assert [(x["name"], x["days"], x["next"]) for x in d["upkeep"]] == [("Gutters", -18, "2026-02-11"), ("Filter", 3660, "2036-03-08")], d
)PY"),
            "ok\n");
  send(hub, "POST", "/api/v1/family/upkeep/" + filter + "/done");
  // Two dones on the same day both enter the history.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "POST", "/api/v1/family/upkeep/" + filter + "/done")), R"PY(
f = [x for x in d["upkeep"] if x["name"] == "Filter"][0]
assert f["history"] == ["2026-03-01", "2026-03-01"] and f["last"] == "2026-03-01", f
)PY"),
            "ok\n");
  // An unknown upkeep id gives a 404.
  EXPECT_EQ(send(hub, "POST", "/api/v1/family/upkeep/nope/done"), err("bad_request", "no such upkeep", 404));

  // The summary: the filters, notes and a paused timer.
  send(hub, "POST", "/api/v1/family/notes", R"({"text":"pinned","pinned":true})");
  send(hub, "POST", "/api/v1/family/notes", R"({"text":"plain"})");
  send(hub, "POST", "/api/v1/family/timers", R"({"seconds":60})");
  // datesSoon keeps "in 30" but not "in 31" (31 days, now a memorial), Mum (61 days) or the passed
  // countdown. itemsSoon keeps −2 and 3 days but not Eggs at 4, and upkeepDue keeps only the
  // overdue Gutters.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family")), R"PY(
assert [x["name"] for x in d["datesSoon"]] == ["in 30"], d["datesSoon"]
assert [x["name"] for x in d["itemsSoon"]] == ["Aspirin", "Milk"], d["itemsSoon"]
assert [x["name"] for x in d["upkeepDue"]] == ["Gutters"], d["upkeepDue"]
assert (d["pinnedNotes"], d["notes"], d["timers"]) == (1, 2, 1), d
)PY"),
            "ok\n");

  // A hand-edited date that does not parse lists with days 0.
  std::string text = b.file();
  const std::size_t at = text.find("\"1990-05-01\"");
  ASSERT_NE(at, std::string::npos);
  // The 12 characters replaced are the date with its quotes.
  text.replace(at, 12, "\"1990-5-1\"");
  ASSERT_TRUE(base::WriteFileAtomic(hub.data + "/family.json", text).ok());
  // The unparsable date is returned as written, with days 0, an empty nextDate and no years.
  EXPECT_EQ(pyCheck(bodyOf(send(hub, "GET", "/api/v1/family/dates")), R"PY(
m = [x for x in d["dates"] if x["name"] == "Mum"][0]
assert (m["days"], m["nextDate"], m["date"]) == (0, "", "1990-5-1") and "years" not in m, m
)PY"),
            "ok\n");
}

TEST(HubdevFamilyBoard, FiveHundredItemsAtMost) {
  Board b;
  ASSERT_TRUE(b.ready());
  std::string items;
  for (int i = 0; i < 500; ++i)
    items += std::string(i ? "," : "") + R"({"id":"i)" + std::to_string(i) +
             R"(","name":"tin","kind":"food","expires":"2030-01-01","by":"Ann","added":"2026-01-02"})";
  // The file is written directly with 500 food items whose ids are i0 to i499.
  ASSERT_TRUE(base::WriteFileAtomic(b.hub.data + "/family.json", R"({"notes":[],"chores":[],"dates":[],"items":[)" + items + "]}").ok());
  // A 501st item is refused with a 409.
  EXPECT_EQ(send(b.hub, "POST", "/api/v1/family/items", R"({"name":"one more","expires":"2030-01-01"})"),
            err("bad_request", "500 things at most", 409));
  // A PUT replaces name, kind and expiry but keeps the stored id, author and added date.
  const std::string changed = send(b.hub, "PUT", "/api/v1/family/items/i7", R"({"name":"beans","kind":"other","expires":"2031-01-01"})");
  EXPECT_EQ(pyCheck(bodyOf(changed), R"PY(
assert (d["id"], d["name"], d["kind"], d["by"], d["added"], d["expires"]) == ("i7", "beans", "other", "Ann", "2026-01-02", "2031-01-01"), d
)PY"),
            "ok\n");
  // The changed item keeps its place at index 7, and the count stays 500.
  EXPECT_EQ(pyCheck(b.file(), "assert len(d['items']) == 500 and d['items'][7]['name'] == 'beans', len(d['items'])"), "ok\n");
  EXPECT_EQ(send(b.hub, "DELETE", "/api/v1/family/items/i7"), R"({"deleted":true})" "\n 200");
}

TEST(HubdevFamilyBoard, PausedTimerCountsInTheSummary) {
  Board b;
  ASSERT_TRUE(b.ready());
  const std::string timers = send(b.hub, "POST", "/api/v1/family/timers", R"({"seconds":60})");
  const std::string id = pyCheck(bodyOf(timers), "print(d['timers'][0]['id'], end='')").substr(0, 12);
  EXPECT_TRUE(send(b.hub, "POST", "/api/v1/family/timers/" + id + "/pause").ends_with(" 200"));
  // A paused timer still counts in the summary's timers.
  EXPECT_EQ(pyCheck(bodyOf(send(b.hub, "GET", "/api/v1/family")), "assert d['timers'] == 1, d"), "ok\n");
}

TEST(HubdevFamilyBoard, LunarDatesAndMemorials) {
  struct Case {
    const char* clock;
    const char* body;
    const char* checks;
    // Expected length of the summary's datesSoon for the case.
    int soon;  // in the summary's datesSoon
  };
  for (const Case& c : {
           // Each case starts a fresh hub whose clock starts at the case's UTC time.
           Case{"2026-12-13T10:00:00Z", R"({"name":"Nai","kind":"birthday","date":"1990-08-15","lunar":true})",
                R"(assert (d["lunarText"], d["nextDate"], d["years"], d["days"]) == ("八月十五", "2027-09-15", 37, 276), d)", 0},
           Case{"2026-01-01T10:00:00Z", R"({"name":"Gran","kind":"memorial","date":"2020-01-01"})",
                R"(assert (d["since"], d["years"], d["days"], d["nextDate"]) == (2192, 6, 0, "2026-01-01"), d)", 1},
           // Beyond the calendar's end there is no next day: days 0, and the summary lists it.
           Case{"2101-01-10T10:00:00Z", R"({"name":"Far","kind":"anniversary","date":"2000-01-30","lunar":true})",
                R"(assert (d["nextDate"], d["days"], d["lunarText"]) == ("", 0, "正月三十") and "years" not in d, d)", 1},
       }) {
    // Each failure is labelled with its case's clock.
    SCOPED_TRACE(c.clock);
    Board b(c.clock);
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(pyCheck(bodyOf(send(b.hub, "POST", "/api/v1/family/dates", c.body)), c.checks), "ok\n");
    EXPECT_EQ(pyCheck(bodyOf(send(b.hub, "GET", "/api/v1/family")), "assert len(d['datesSoon']) == " + std::to_string(c.soon) + ", d"), "ok\n");
  }
}

}  // namespace
}  // namespace tarvel
