/*
 * Tests drive the pairing store through its public calls against a real file in a temporary
 * directory, with a manual clock so that code and request lifetimes are stepped exactly. Each test
 * builds a Fixture whose save function writes durably unless failWrites is set, which lets a test
 * make every later file write fail. The cases cover pairing by code, pairing by approval and poll,
 * the request limit and sweep, name cleaning, and how failed writes leave clients and revocations.
 */
#include "pairing/store.h"

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::pairing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Fixture {
  base::TempDir dir = *base::TempDir::Make("pairing-");
  base::ManualClock clock;
  std::string path = dir.Join("pairing.json");
  bool failWrites = false;
  // Member initialisers run in declaration order, so dir, clock, path and failWrites are ready
  // before open() uses them.
  std::shared_ptr<Store> store = open();

  std::shared_ptr<Store> open() {
    // The lambda reads failWrites at each write, so flipping it mid-test changes only the writes
    // that follow.
    auto s = Store::Open(path, &clock, false, [this](const std::string& p, std::string_view data) -> base::Status {
      if (failWrites) return base::Error("disk full");
      return base::WriteFileDurable(p, data);
    });
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return *s;
  }
  std::string file() { return base::ReadFile(path).value_or(""); }
};

// Turns a result into "ok" or "code: message", so one string comparison checks both parts of an
// error.
std::string codeOf(const base::Result<std::pair<PairedClient, std::string>>& r) {
  return r.ok() ? "ok" : r.error().code() + ": " + r.error().message();
}

TEST(PairingStore, ClaimPairsOnceAndStoresOnlyTheTokenHash) {
  Fixture f;
  auto [code, until] = f.store->NewCode();
  EXPECT_TRUE(std::regex_match(code, std::regex(R"(\d{6})"))) << code;
  // Spaces and a newline around the code are accepted, while the name loses its outer spaces and
  // its control byte.
  auto r = f.store->Claim(" " + code + "\n", " Phone\x01 of Ann ", "ios");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& [client, token] = *r;
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(tvc_c_[A-Za-z0-9_-]{11}\.[A-Za-z0-9_-]{43})"))) << token;
  // After the four-character "tvc_" prefix the token carries the client id and a dot.
  EXPECT_EQ(token.substr(4, client.ID.size() + 1), client.ID + ".");
  EXPECT_EQ(client.Name, "Phone of Ann");
  EXPECT_EQ(client.PairedBy, "code");
  EXPECT_FALSE(client.LastSeen);

  // The file holds the hash and never the token, indented by two spaces, mode 0600.
  std::string text = f.file();
  EXPECT_NE(text.find("\"tokenHash\": \"" + hashHex(token) + "\""), std::string::npos) << text;
  // Only the part after the dot is searched, since the client id before it is stored in the file
  // anyway.
  EXPECT_EQ(text.find(token.substr(token.find('.') + 1)), std::string::npos);
  // rfind at position 0 is a prefix test: the file must open with the server object at two-space
  // indentation.
  EXPECT_EQ(text.rfind("{\n  \"server\": {\n    \"id\": ", 0), 0u) << text;
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The code pairs one client only; a reopened store knows the client and its token.
  EXPECT_EQ(codeOf(f.store->Claim(code, "again", "")),
            "no_code: no pairing code is active; create one in Tarvel Web");
  auto reopened = f.open();
  EXPECT_EQ(reopened->ServerInfo().ID, f.store->ServerInfo().ID);
  auto seen = reopened->Lookup(token);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ID, client.ID);
  // A successful Lookup stamps LastSeen, which a fresh claim leaves at the zero time.
  EXPECT_TRUE(seen->LastSeen);
  EXPECT_FALSE(reopened->Lookup(token + "x"));
  // A token with the right client id but the wrong secret is refused.
  EXPECT_FALSE(reopened->Lookup("tvc_" + client.ID + ".AAAA"));
}

TEST(PairingStore, FiveWrongCodesEndTheCode) {
  Fixture f;
  auto [code, until] = f.store->NewCode();
  // Any six-digit value other than the real code will do; this picks one that cannot match.
  std::string wrong = code == "000000" ? "000001" : "000000";
  // The first four wrong tries report wrong_code; the fifth ends the code, so even the right code
  // then finds none.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(codeOf(f.store->Claim(wrong, "x", "")), "wrong_code: wrong pairing code");
  EXPECT_EQ(codeOf(f.store->Claim(wrong, "x", "")),
            "too_many_wrong: too many wrong codes; create a new one in Tarvel Web");
  EXPECT_EQ(codeOf(f.store->Claim(code, "x", "")), "no_code: no pairing code is active; create one in Tarvel Web");

  // A new code starts the count again; it lasts 5 minutes.
  auto [next, nextUntil] = f.store->NewCode();
  // One second past the five-minute lifetime, so the claim finds no active code.
  f.clock.Advance(minutes(5) + seconds(1));
  EXPECT_EQ(codeOf(f.store->Claim(next, "x", "")), "no_code: no pairing code is active; create one in Tarvel Web");
  EXPECT_TRUE(f.store->Clients().empty());
}

TEST(PairingStore, ApprovalHandsTheTokenToOnePoll) {
  Fixture f;
  auto r = f.store->NewRequest("Tablet", "android", "10.0.0.7");
  ASSERT_TRUE(r.ok());
  auto [req, secret] = *r;
  EXPECT_TRUE(std::regex_match(req.CheckCode, std::regex(R"(\d{4})")));
  EXPECT_EQ(req.ExpiresAt, req.CreatedAt.Add(minutes(5)));
  ASSERT_EQ(f.store->Pending().size(), 1u);
  EXPECT_EQ(f.store->Pending()[0].CheckCode, req.CheckCode);

  EXPECT_EQ(f.store->Poll(req.ID, secret)->Status, "pending");
  auto wrong = f.store->Poll(req.ID, secret + "x");
  auto unknown = f.store->Poll("pr_nothing", secret);
  ASSERT_FALSE(wrong.ok());
  ASSERT_FALSE(unknown.ok());
  // A wrong secret and an unknown id give the same error, so a poller cannot tell which it got
  // wrong.
  EXPECT_EQ(wrong.error().message(), unknown.error().message());
  EXPECT_EQ(wrong.error().code(), "not_found");

  auto decided = f.store->Decide(req.ID, true);
  ASSERT_TRUE(decided.ok() && *decided);
  EXPECT_EQ((*decided)->PairedBy, "approval");
  EXPECT_EQ(f.store->Decide(req.ID, true).error().message(), "no such pairing request");
  auto polled = f.store->Poll(req.ID, secret);
  ASSERT_TRUE(polled.ok());
  EXPECT_EQ(polled->Status, "approved");
  EXPECT_EQ(f.store->Lookup(polled->Token)->ID, (*decided)->ID);
  // The token went out with the first approved poll; the request is gone afterwards.
  EXPECT_FALSE(f.store->Poll(req.ID, secret).ok());
}

TEST(PairingStore, RequestsExpireAndAreSweptAfterTheGrace) {
  Fixture f;
  std::vector<std::pair<PairingRequest, std::string>> made;
  for (int i = 0; i < 5; ++i) made.push_back(*f.store->NewRequest("app", "", "ip"));
  auto sixth = f.store->NewRequest("app", "", "ip");
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error().message(), "too many pairing requests are waiting; try again in a few minutes");

  // Past their expiry but within the grace: still counted, still decidable.
  f.clock.Advance(minutes(6));
  EXPECT_FALSE(f.store->NewRequest("app", "", "ip").ok());
  EXPECT_TRUE(f.store->Decide(made[0].first.ID, false).ok());
  EXPECT_EQ(f.store->Poll(made[0].first.ID, made[0].second)->Status, "denied");
  // An expired request reports "expired" to one poll and is then unknown.
  EXPECT_EQ(f.store->Poll(made[1].first.ID, made[1].second)->Status, "expired");
  EXPECT_FALSE(f.store->Poll(made[1].first.ID, made[1].second).ok());

  // Two minutes after the expiry the sweep forgets them.
  f.clock.Advance(minutes(1) + seconds(1));
  EXPECT_TRUE(f.store->Pending().empty());
  EXPECT_TRUE(f.store->NewRequest("app", "", "ip").ok());
}

TEST(PairingStore, CleanNameCutsCodePointsAndDropsControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Ann\t ", "Ann"},
      {"a\x7f" "b\nc", "abc"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;
  std::string han;
  // Each character is three UTF-8 bytes, so 64 code points are 192 bytes.
  for (int i = 0; i < 70; ++i) han += "\xe5\xa1\x94";  // 塔
  EXPECT_EQ(cleanName(han), han.substr(0, 64 * 3));
}

TEST(PairingStore, FailedWritesChangeNothingOrKeepTheRevocation) {
  Fixture f;
  std::atomic<int> changed{0};
  f.store->Changed = [&] { changed++; };
  auto added = f.store->AddClient("Phone", "", "account", "");
  ASSERT_TRUE(added.ok());
  // Changed runs on a thread of its own, so the test waits up to two seconds for the count.
  for (int i = 0; i < 200 && changed < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(changed, 1);

  f.failWrites = true;
  auto [code, until] = f.store->NewCode();
  // The failed write gives an empty error code with the save function's message, and no client is
  // added.
  EXPECT_EQ(codeOf(f.store->Claim(code, "Other", "")), ": disk full");
  EXPECT_EQ(f.store->Clients().size(), 1u);
  EXPECT_FALSE(f.store->Revoke("c_unknown").ok());

  base::Status revoked = f.store->Revoke(added->first.ID);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().message(), "disk full");
  // The revocation holds in memory though the file still lists the client.
  EXPECT_FALSE(f.store->Lookup(added->second));
  EXPECT_NE(f.file().find(added->first.ID), std::string::npos);

  // The next flush that can write saves the revocation.
  f.failWrites = false;
  // With writes working again, Flush saves the revocation the file lacked.
  f.store->Flush();
  EXPECT_EQ(f.file().find(added->first.ID), std::string::npos);
  for (int i = 0; i < 200 && changed < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(changed, 2);
}

}  // namespace
}  // namespace tarvel::pairing
