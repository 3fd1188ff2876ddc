/*
 * Exercises the developer store against a developer.json in a fresh temporary directory. Each test
 * opens a Store through open(), which wires in a ManualClock, so creation times, expiry and rate
 * refills move only when a test calls Advance. It also wires in FlakyFiles, whose renames can be
 * made to fail on demand. The file() and doc() helpers read the file back as raw text or parsed
 * JSON, so a test can compare what the store holds in memory with what has reached disk.
 */
#include "devapi/devapi.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/json.h"

namespace tarvel::devapi {
namespace {

using namespace std::chrono_literals;

// Renames fail while `fail` is set; everything else is the real file system.
class FlakyFiles : public base::FileOps {
 public:
  // Read on every Rename; a test sets it to make the store's saves fail and clears it to let the
  // next Flush write.
  std::atomic<bool> fail{false};
  base::Status Rename(const std::string& from, const std::string& to) override {
    // Fails before touching the disk, so the file keeps its previous bytes; FailedWrites expects
    // the store's save error to end with this "input/output error" text.
    if (fail) return base::Error::Code("io", "rename " + from + " " + to + ": input/output error");
    return base::FileOps::Rename(from, to);
  }
};

class DevStoreTest : public ::testing::Test {
 protected:
  // Every call builds a new Store on the same path, so OpeningAndReloading can use two of them as
  // separate writers of one file.
  std::shared_ptr<Store> open() {
    StoreOptions o;
    o.clock = &clock_;
    o.files = &files_;
    return Store::Open(path_, o);
  }
  // A missing or unreadable file reads as "", which doc() then turns into a default Json because
  // it fails to parse.
  std::string file() {
    auto text = base::ReadFile(path_);
    return text.ok() ? *text : std::string();
  }
  base::Json doc() {
    auto j = base::ParseJson(file());
    return j.ok() ? *j : base::Json();
  }
  // Public is given the manual clock's current time, so the expired flag in the view follows the
  // test's Advance calls.
  std::string publicJSON(const Token& t) { return *base::ToJson(Public(t, base::Time::FromSys(clock_.Now()))); }

  // Each test gets its own directory, so developer.json starts absent.
  base::TempDir dir_ = *base::TempDir::Make("devapi-");
  std::string path_ = dir_.Join("developer.json");
  base::ManualClock clock_;
  FlakyFiles files_;
};

TEST_F(DevStoreTest, CreateTokenRefusesBadInput) {
  auto s = open();
  std::string sixty, sixtyOne;
  // The name limit counts code points, not bytes: 60 copies of this character pass and 61 are
  // refused.
  for (int i = 0; i < 60; i++) sixty += "中";
  sixtyOne = sixty + "中";
  struct Case {
    std::string name, scope;
    std::int64_t days;
    bool ok;
  } cases[] = {
      {sixty, "read", 0, true},   // 180 bytes, 60 code points
      {sixtyOne, "read", 0, false},
      {"  ", "read", 0, false},
      {"", "admin", 0, false},
      {"ci", "Read", 0, false},
      {"ci", " read", 0, false},
      {"ci", "owner", 0, false},
      {"ci", "control", 3650, true},
      {"ci", "control", 3651, false},
      {"ci", "control", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.scope + "/" + std::to_string(c.days));
    // Every refusal, whatever field caused it, carries the same "invalid input" message and the
    // kInvalidInput code.
    auto r = s->CreateToken(c.name, c.scope, false, c.days, "admin");
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid input");
      EXPECT_TRUE(r.error().Is(kInvalidInput));
    }
  }
  // Of the ten cases only the 60-character name and the 3650-day expiry pass, so exactly two
  // tokens exist; refused calls store nothing.
  EXPECT_EQ(s->Tokens().size(), 2u);
}

TEST_F(DevStoreTest, TokenTextRecordAndFile) {
  auto s = open();
  // The padded name is stored trimmed; sensitive is asked for but not granted to a read token.
  auto r = s->CreateToken("  ci  ", "read", true, 0, "admin");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string& text = r->Text;
  const Token& t = r->Token;
  // The token text is 47 characters. Only its first 12 characters (Prefix) and its SHA-256 hex
  // (Hash) are kept, and the full text must never appear in the file.
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(text.substr(0, 4), "tpd_");
  EXPECT_EQ(t.ID.size(), 15u);
  EXPECT_EQ(t.ID.substr(0, 3), "tk_");
  EXPECT_EQ(t.Name, "ci");
  EXPECT_EQ(t.Prefix, text.substr(0, 12));
  EXPECT_EQ(t.Hash, base::Sha256Hex(text));
  EXPECT_FALSE(t.Sensitive);  // never for read
  EXPECT_EQ(t.CreatedBy, "admin");

  // No expiry: neither expiresAt nor expired; never used: neither lastUsed nor lastIp.
  std::string view = publicJSON(t);
  // The public view leaves out the hash and any optional field that has no value.
  EXPECT_EQ(view, "{\"id\":\"" + t.ID + "\",\"name\":\"ci\",\"prefix\":\"" + t.Prefix +
                      "\",\"scope\":\"read\",\"sensitive\":false,\"createdAt\":\"2023-11-14T22:13:20Z\","
                      "\"createdBy\":\"admin\",\"uses\":0}");

  std::string f = file();
  EXPECT_EQ(f.find(text), std::string::npos);
  // The file is indented JSON with a trailing newline and is readable by its owner only (0600).
  EXPECT_EQ(f.substr(0, 15), "{\n  \"tokens\": [");
  EXPECT_EQ(f.back(), '\n');
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(doc().Find("tokens")->items()[0].Find("hash")->string_value(), t.Hash);
}

TEST_F(DevStoreTest, ExpiryUseAndPrincipal) {
  auto s = open();
  auto r = s->CreateToken("deploy", "control", true, 2, "admin");
  ASSERT_TRUE(r.ok());
  // An expiry of 2 days is 48 hours after creation.
  EXPECT_EQ(*r->Token.ExpiresAt, r->Token.CreatedAt.Add(48h));
  EXPECT_NE(publicJSON(r->Token).find("\"expired\":false"), std::string::npos);

  EXPECT_FALSE(s->Authenticate("tpd_unknown", "10.0.0.9"));
  auto p = s->Authenticate(r->Text, "10.0.0.9");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind, "token");
  EXPECT_EQ(p->ID, r->Token.ID);
  EXPECT_EQ(p->Name, "deploy");
  EXPECT_EQ(p->Scope, auth::kScopeControl);
  EXPECT_TRUE(p->Sensitive);
  // Only one token exists, so index 0 is the one just used.
  Token used = s->Tokens()[0];
  EXPECT_EQ(used.Uses, 1);
  EXPECT_EQ(used.LastIP, "10.0.0.9");
  EXPECT_NE(publicJSON(used).find("\"lastIp\":\"10.0.0.9\""), std::string::npos);

  // Use only marks the document dirty; Flush writes it.
  EXPECT_EQ(doc().Find("tokens")->items()[0].Find("uses")->Int64(), 0);
  s->Flush();
  EXPECT_EQ(doc().Find("tokens")->items()[0].Find("uses")->Int64(), 1);

  // One second past the 48-hour expiry is enough for Authenticate to refuse the token.
  clock_.Advance(48h + 1s);
  EXPECT_FALSE(s->Authenticate(r->Text, "10.0.0.9"));
  EXPECT_NE(publicJSON(s->Tokens()[0]).find("\"expired\":true"), std::string::npos);
  EXPECT_EQ(s->Tokens().size(), 1u);  // an expired token stays
}

TEST_F(DevStoreTest, LimitRevokeAndOrder) {
  auto s = open();
  std::vector<std::string> ids;
  // The one-second steps give each token a distinct creation time, which the newest-first check
  // below relies on. That check and the final count of 50 both take kMaxTokens to be 50.
  for (int i = 0; i < kMaxTokens; i++) {
    auto r = s->CreateToken("t" + std::to_string(i), "read", false, 0, "admin");
    ASSERT_TRUE(r.ok());
    ids.push_back(r->Token.ID);
    clock_.Advance(1s);
  }
  auto over = s->CreateToken("one more", "read", false, 0, "admin");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kLimitReached));
  EXPECT_EQ(over.error().message(), "limit reached");
  EXPECT_EQ(s->Tokens().front().Name, "t49");  // newest first

  // A second revocation of the same id is not found, and the freed slot lets one more token be
  // created.
  ASSERT_TRUE(s->RevokeToken(ids[3]).ok());
  auto again = s->RevokeToken(ids[3]);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kNotFound));
  EXPECT_TRUE(s->CreateToken("one more", "read", false, 0, "admin").ok());
  EXPECT_EQ(doc().Find("tokens")->items().size(), 50u);
}

TEST_F(DevStoreTest, RateLimitBucket) {
  auto s = open();
  // A fresh key starts with kBurst allowances.
  for (int i = 0; i < kBurst; i++) EXPECT_TRUE(s->Allow("tk_a")) << i;
  EXPECT_FALSE(s->Allow("tk_a"));
  EXPECT_TRUE(s->Allow("tk_b"));  // each key its own bucket
  clock_.Advance(100ms);
  // 100ms restores exactly one allowance here: the next call is refused.
  EXPECT_TRUE(s->Allow("tk_a"));
  EXPECT_FALSE(s->Allow("tk_a"));
  clock_.Advance(1h);  // refills to the burst, never beyond
  for (int i = 0; i < kBurst; i++) EXPECT_TRUE(s->Allow("tk_a")) << i;
  EXPECT_FALSE(s->Allow("tk_a"));

  // Revoking drops the bucket: the id starts full again.
  auto r = s->CreateToken("ci", "read", false, 0, "admin");
  ASSERT_TRUE(r.ok());
  // Uses up the new token's bucket before revoking it.
  while (s->Allow(r->Token.ID)) {
  }
  ASSERT_TRUE(s->RevokeToken(r->Token.ID).ok());
  EXPECT_TRUE(s->Allow(r->Token.ID));
}

TEST_F(DevStoreTest, CallLogKeepsTheNewest300) {
  auto s = open();
  // 301 records into a log of 300 drop the oldest, /p0. Every record has a zero time.
  for (int i = 0; i < 301; i++) s->Record(Call{base::Time{}, "tk_x", "ci", "GET", "/p" + std::to_string(i), 200, ""});
  std::vector<Call> all = s->Activity(0);
  // Activity returns calls newest first; a limit of 0 returns all of them, and a limit above the
  // count returns what there is.
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().Path, "/p300");
  EXPECT_EQ(all.back().Path, "/p1");
  EXPECT_EQ(all.front().Time, base::Time::FromSys(clock_.Now()));  // stamped when zero
  std::vector<Call> newest = s->Activity(100);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.back().Path, "/p201");
  EXPECT_EQ(s->Activity(1000).size(), 300u);
  // The empty last field of the Call is left out of the JSON.
  EXPECT_EQ(*base::ToJson(newest.front()),
            "{\"time\":\"2023-11-14T22:13:20Z\",\"token\":\"tk_x\",\"name\":\"ci\",\"method\":\"GET\","
            "\"path\":\"/p300\",\"status\":200}");
  Record(nullptr, Call{});  // an absent store does nothing
  Flush(nullptr);
}

TEST_F(DevStoreTest, FailedWrites) {
  auto s = open();
  // The first token and both webhooks are written while saves still succeed; the file at that
  // point is kept to compare against later.
  auto kept = s->CreateToken("kept", "admin", false, 0, "admin");
  ASSERT_TRUE(kept.ok());
  auto hook = s->CreateWebhook("", "https://example.com/hook", {}, {}, "admin");
  ASSERT_TRUE(hook.ok());
  auto hook2 = s->CreateWebhook("", "https://example.com/other", {}, {}, "admin");
  ASSERT_TRUE(hook2.ok());
  std::string before = file();

  files_.fail = true;
  // Creating leaves nothing behind.
  auto made = s->CreateToken("lost", "read", false, 0, "admin");
  ASSERT_FALSE(made.ok());
  // A failed save is reported as a save error, not as a refusal of the input.
  EXPECT_EQ(made.error().message(), "could not save developer.json: input/output error");
  EXPECT_FALSE(made.error().Is(kInvalidInput));
  EXPECT_EQ(s->Tokens().size(), 1u);
  EXPECT_FALSE(s->CreateWebhook("", "https://example.com/lost", {}, {}, "admin").ok());
  EXPECT_EQ(s->Webhooks().size(), 2u);

  // A revocation, switch or deletion stays in memory and reaches the file at the next
  // Flush that can write.
  EXPECT_FALSE(s->RevokeToken(kept->Token.ID).ok());
  EXPECT_FALSE(s->SetWebhookEnabled(hook->ID, false).ok());
  EXPECT_FALSE(s->DeleteWebhook(hook2->ID).ok());
  EXPECT_TRUE(s->Tokens().empty());
  EXPECT_FALSE(s->Webhook(hook->ID)->Enabled);
  EXPECT_FALSE(s->Webhook(hook2->ID));
  s->Flush();
  // A Flush while renames fail leaves the file byte for byte as it was.
  EXPECT_EQ(file(), before);  // still failing

  files_.fail = false;
  // Once renames succeed, one Flush writes every pending change: no tokens, one webhook, switched
  // off.
  s->Flush();
  base::Json d = doc();
  EXPECT_TRUE(d.Find("tokens")->items().empty());
  ASSERT_EQ(d.Find("webhooks")->items().size(), 1u);
  EXPECT_FALSE(d.Find("webhooks")->items()[0].Find("enabled")->bool_value());
}

TEST_F(DevStoreTest, FlushesOnATimerAndAtStop) {
  auto uses = [&] {
    base::Json d = doc();
    const base::Json* t = d.Find("tokens");
    return t != nullptr && !t->items().empty() ? t->items()[0].Find("uses")->Int64().value_or(-1) : -1;
  };
  StoreOptions o;
  o.clock = &clock_;
  // No files are set here, so both stores below write through the real file system.
  o.flushEvery = std::chrono::milliseconds(20);
  auto timed = Store::Open(path_, o);
  auto r = timed->CreateToken("ci", "read", false, 0, "admin");
  ASSERT_TRUE(r.ok());
  // With no home store, Start runs only the flush timer.
  timed->Start(nullptr);
  ASSERT_TRUE(timed->Authenticate(r->Text, "10.0.0.9"));
  // Polls for up to about 20 seconds for the timer to write the use.
  for (int i = 0; i < 2000 && uses() != 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(uses(), 1);
  timed->Stop();

  // The second store opens the file holding uses = 1. Its one-hour interval means only Stop's
  // final flush can write the new use.
  o.flushEvery = std::chrono::hours(1);
  auto atStop = Store::Open(path_, o);
  atStop->Start(nullptr);
  ASSERT_TRUE(atStop->Authenticate(r->Text, "10.0.0.9"));
  EXPECT_EQ(uses(), 1);
  atStop->Stop();
  EXPECT_EQ(uses(), 2);
}

TEST_F(DevStoreTest, OpeningAndReloading) {
  // null lists read as empty ones
  ASSERT_TRUE(base::WriteFileAtomic(path_, "{\"tokens\":null,\"webhooks\":null}").ok());
  auto s = open();
  EXPECT_TRUE(s->Tokens().empty());
  ASSERT_TRUE(s->CreateToken("ci", "read", false, 0, "admin").ok());

  // Damaged on reload: set aside, memory kept and written back at the next Flush.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "{not json").ok());
  // Reload on a damaged file moves it aside (the path no longer exists) and keeps the tokens in
  // memory.
  s->Reload();
  EXPECT_EQ(s->Tokens().size(), 1u);
  EXPECT_FALSE(base::Exists(path_));
  s->Flush();
  EXPECT_EQ(doc().Find("tokens")->items().size(), 1u);

  // Another writer's document is taken as it is; a missing file empties the store.
  auto other = open();
  ASSERT_TRUE(other->CreateToken("two", "read", false, 0, "admin").ok());
  s->Reload();
  EXPECT_EQ(s->Tokens().size(), 2u);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  s->Reload();
  EXPECT_TRUE(s->Tokens().empty());

  // Damaged at open: set aside, and the store starts empty.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "[1,2").ok());
  auto fresh = open();
  EXPECT_TRUE(fresh->Tokens().empty());
  EXPECT_FALSE(base::Exists(path_));
  auto entries = base::ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok());
  int damaged = 0;
  // Counts the set-aside files by name prefix. There are two: one from the Reload above and one
  // from this open.
  for (const auto& e : *entries) damaged += e.name.find("developer.json.damaged-") == 0;
  EXPECT_EQ(damaged, 2);
}

}  // namespace
}  // namespace tarvel::devapi
