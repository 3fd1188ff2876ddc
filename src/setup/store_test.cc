/*
 * Tests the setup store against a fresh temporary data directory for each test, writing the
 * installer's and agent's files by hand and checking what the store reads, writes and refuses. The
 * fixture's directory has no "apply" at first, so CanApply is false until agentReady creates it.
 * The agent is played by the tests themselves: they remove "apply/request" to show it was taken
 * and write "apply/status.json" to report progress. Expectations pin exact file bytes and modes,
 * the order in which refusals are checked, and the busy rule under concurrent callers.
 */
#include "setup/store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::setup {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so no file carries over between tests; the store is built
  // only after the directory exists because it never creates it, and std::optional lets that wait
  // until SetUp since Store can be neither copied nor moved.
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Make("setup-store-"));
    store_.emplace(tmp_->path());
  }
  // An ASSERT inside a void helper ends only the helper, not the test, so a failed write here
  // shows up as a failure but later lines of the test still run.
  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp_->Join(name), bytes).ok());
  }
  // Creating "apply" is what makes the store treat the agent as installed; nothing else about the
  // agent is simulated.
  void agentReady() { ASSERT_TRUE(base::MkdirAll(tmp_->Join("apply"), 0700).ok()); }

  // Declared before store_, so it is destroyed after the store that points into it.
  std::optional<base::TempDir> tmp_;
  std::optional<Store> store_;
};

// A missing file yields Keep 7 and schedule "daily"; a file that sets keep 3 but no schedule still
// gets "daily"; undecodable JSON falls back to the defaults entirely rather than to partial
// values.
TEST_F(StoreTest, OffsiteDefaultsFillWhatTheFileLeavesOut) {
  Offsite none = store_->Offsite();
  EXPECT_EQ(std::make_tuple(none.Enabled, none.Kind, none.Keep, none.Schedule),
            std::make_tuple(false, std::string(), std::int64_t{7}, std::string("daily")));

  write("offsite.json", R"({"enabled":true,"kind":"tarvel-storage","keep":3,"passphrase":"long enough"})");
  Offsite set = store_->Offsite();
  EXPECT_EQ(std::make_tuple(set.Enabled, set.Kind, set.Keep, set.Schedule, set.Passphrase),
            std::make_tuple(true, std::string("tarvel-storage"), std::int64_t{3}, std::string("daily"),
                            std::string("long enough")));

  write("offsite.json", "{not json");
  EXPECT_EQ(store_->Offsite().Keep, 7);
  EXPECT_FALSE(store_->Offsite().Enabled);
}

TEST_F(StoreTest, RequestWritesTheRequestFileAndRefusesWhileOneIsPending) {
  // Without "apply" the first refusal is the manual-install message, before any busy check.
  EXPECT_FALSE(store_->CanApply());
  base::Result<Apply> manual = store_->Request("backup");
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().message(),
            "this server was installed manually: change Home Assistant with scripts/install.sh");

  agentReady();
  ASSERT_TRUE(store_->CanApply());
  base::Result<Apply> first = store_->Request("backup");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The id must be exactly 12 characters, all lower-case hex.
  EXPECT_EQ(first->ID.size(), 12u);
  EXPECT_EQ(first->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((std::make_pair(first->Action, first->State)), (std::make_pair(std::string("backup"), std::string("queued"))));
  EXPECT_FALSE(first->UpdatedAt.IsZero());
  // The request holds only the id and action lines, each newline-terminated, in that order.
  EXPECT_EQ(*base::ReadFile(tmp_->Join("apply/request")), "id=" + first->ID + "\naction=backup\n");
  EXPECT_EQ(base::Stat(tmp_->Join("apply/request"))->mode, 0600u);

  // With the request file present, ApplyStatus reports it as queued even though no status.json
  // exists yet.
  Apply pending = store_->ApplyStatus();
  EXPECT_EQ(std::make_tuple(pending.ID, pending.Action, pending.State),
            std::make_tuple(first->ID, std::string("backup"), std::string("queued")));
  // A queued request blocks any other action, not only a repeat of the same one.
  base::Result<Apply> busy = store_->Request("offsite-now");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "another change is still running");
  EXPECT_TRUE(busy.error().Is(kBusy));

  // The agent takes the request and reports it running, then done.
  ASSERT_TRUE(base::RemoveAll(tmp_->Join("apply/request")).ok());
  // Once the request is taken, a status.json saying "running" still counts as busy, so the busy
  // rule looks at the agent's report as well as the request file.
  write("apply/status.json", R"({"id":")" + first->ID + R"(","action":"backup","state":"running","step":"archive"})");
  EXPECT_EQ(store_->ApplyStatus().Step, "archive");
  EXPECT_FALSE(store_->Request("offsite-now").ok());
  // A "failed" state ends the busy period just as "done" would, and the next request gets a fresh
  // id.
  write("apply/status.json", R"({"id":")" + first->ID + R"(","action":"backup","state":"failed","message":"disk full"})");
  base::Result<Apply> next = store_->Request("offsite-now");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_NE(next->ID, first->ID);
}

TEST_F(StoreTest, RequestRefusesActionsItCannotAskFor) {
  agentReady();
  // The first two are refused for lacking a file name, the next two for needing lines of their
  // own; the check is case-sensitive, so "Backup" is unknown, and so is the empty action.
  const std::pair<std::string, std::string> cases[] = {
      {"restore", "a restore needs a backup's file name"},
      {"offsite-fetch", "a restore needs a backup's file name"},
      {"modules", "use RequestModules / RequestApp / RequestHTTPS / RequestWifi"},
      {"wifi-connect", "use RequestModules / RequestApp / RequestHTTPS / RequestWifi"},
      {"Backup", "unknown action \"Backup\""},
      {"", "unknown action \"\""},
  };
  for (const auto& [action, want] : cases) {
    base::Result<Apply> got = store_->Request(action);
    ASSERT_FALSE(got.ok()) << action;
    EXPECT_EQ(got.error().message(), want) << action;
  }
  // None of the refusals leaves a request file behind.
  EXPECT_FALSE(base::Exists(tmp_->Join("apply/request")));
}

// Each kind of request writes its lines in their order, file first; each call here
// starts from an idle agent.
TEST_F(StoreTest, TypedRequestsWriteTheirLinesInOrder) {
  agentReady();
  struct Case {
    std::function<base::Result<Apply>()> call;
    std::string action, lines;
  };
  // Empty lists and empty passwords still write their line with an empty value; the Wi-Fi values
  // are the Base64 of the name and password passed in; "app" is written before "op" even though op
  // is the first argument.
  const std::vector<Case> cases = {
      {[&] { return store_->RequestFile("restore", "tarvel-20250308-140500.tar.gz"); }, "restore",
       "file=tarvel-20250308-140500.tar.gz\n"},
      {[&] { return store_->RequestFile("offsite-fetch", "tarvel-20250308-140500.tar.gz"); }, "offsite-fetch",
       "file=tarvel-20250308-140500.tar.gz\n"},
      {[&] { return store_->RequestModules({"zigbee2mqtt", "matter-server"}); }, "modules",
       "modules=zigbee2mqtt,matter-server\n"},
      {[&] { return store_->RequestModules({}); }, "modules", "modules=\n"},
      {[&] { return store_->RequestApp("restart", "core_mosquitto"); }, "app", "app=core_mosquitto\nop=restart\n"},
      {[&] { return store_->RequestHTTPS("", true); }, "https", "tls=off\n"},
      {[&] { return store_->RequestHTTPS("home.example.org", false); }, "https",
       "tls=acme\ndomain=home.example.org\n"},
      {[&] { return store_->RequestWifi("Home net", "secret pass"); }, "wifi-connect",
       "ssid64=SG9tZSBuZXQ=\npsk64=c2VjcmV0IHBhc3M=\n"},
      {[&] { return store_->RequestWifi("open", ""); }, "wifi-connect", "ssid64=b3Blbg==\npsk64=\n"},
  };
  for (const Case& c : cases) {
    base::Result<Apply> got = c.call();
    ASSERT_TRUE(got.ok()) << c.action << ": " << got.error().message();
    EXPECT_EQ(got->Action, c.action);
    // Every request starts with the id and action lines; each case's own lines follow.
    EXPECT_EQ(*base::ReadFile(tmp_->Join("apply/request")), "id=" + got->ID + "\naction=" + c.action + "\n" + c.lines);
    // Removing the request stands for the agent taking it; without this the next case would be
    // refused as busy.
    ASSERT_TRUE(base::RemoveAll(tmp_->Join("apply/request")).ok());
  }
}

// No agentReady here: each bad argument is still reported as such, so argument checks run before
// the directory check, and the cases that pass their checks end at the manual-install message.
TEST_F(StoreTest, TypedRequestsCheckTheirArgumentsBeforeTheAgentsDirectory) {
  const std::vector<std::string> seventeen(17, "ab");
  const std::string manual = "this server was installed manually: change Home Assistant with scripts/install.sh";
  // Worked limits: 17 names is one past the maximum of 16, "a" is under two characters, "Zigbee"
  // has an upper-case letter, "mosquitto" lacks the "_", "localhost" has no dot, 250 letters plus
  // ".org" is 254 characters against 253, "7 bytes" is one short of 8, and 33 bytes of name is one
  // past 32.
  const std::pair<std::function<base::Result<Apply>()>, std::string> cases[] = {
      {[&] { return store_->RequestModules(seventeen); }, "bad component list"},
      {[&] { return store_->RequestModules({"a"}); }, "bad component list"},
      {[&] { return store_->RequestModules({"Zigbee"}); }, "bad component list"},
      {[&] { return store_->RequestModules(std::vector<std::string>(16, "ab")); }, manual},
      {[&] { return store_->RequestApp("explode", "core_mosquitto"); }, "bad add-on request"},
      {[&] { return store_->RequestApp("start", "mosquitto"); }, "bad add-on request"},
      {[&] { return store_->RequestHTTPS("localhost", false); }, "bad domain"},
      {[&] { return store_->RequestHTTPS("-a.example.org", false); }, "bad domain"},
      {[&] { return store_->RequestHTTPS(std::string(250, 'a') + ".org", false); }, "bad domain"},
      {[&] { return store_->RequestWifi("net", "7 bytes"); }, "bad Wi-Fi network"},
      {[&] { return store_->RequestWifi("", "long enough"); }, "bad Wi-Fi network"},
      {[&] { return store_->RequestWifi(std::string(33, 'n'), ""); }, "bad Wi-Fi network"},
      {[&] { return store_->RequestFile("x", ""); }, "unknown action \"x\""},
      {[&] { return store_->RequestFile("backup", "tarvel-20250308-140500.tar.gz"); },
       "a restore needs a backup's file name"},
      {[&] { return store_->RequestFile("restore", "tarvel-2025030-1405000.tar.gz"); },
       "a restore needs a backup's file name"},
      {[&] { return store_->RequestFile("restore", "../tarvel-20250308-140500.tar.gz"); },
       "a restore needs a backup's file name"},
      {[&] { return store_->RequestFile("app", ""); }, "use RequestModules / RequestApp / RequestHTTPS / RequestWifi"},
      {[&] { return store_->RequestFile("restore", "tarvel-20250308-140500.tar.gz"); }, manual},
  };
  for (const auto& [call, want] : cases) {
    base::Result<Apply> got = call();
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

// Without the agent's directory Skip still returns a done record but writes nothing.
TEST_F(StoreTest, SkipRecordsDoneOnlyWhereTheAgentIs) {
  Apply away = store_->Skip("ha-home");
  EXPECT_EQ((std::make_pair(away.Action, away.State)), (std::make_pair(std::string("ha-home"), std::string("done"))));
  EXPECT_FALSE(base::Exists(tmp_->Join("apply/status.json")));
  agentReady();
  Apply here = store_->Skip("ha-server");
  // The ID from Skip follows the same 12-character form as one from Request.
  EXPECT_EQ(here.ID.size(), 12u);
  Apply read = store_->ApplyStatus();
  EXPECT_EQ(std::make_tuple(read.ID, read.Action, read.State),
            std::make_tuple(here.ID, std::string("ha-server"), std::string("done")));
  // A "done" status does not count as busy, so a real request can follow a skipped one.
  EXPECT_TRUE(store_->Request("backup").ok());
}

TEST_F(StoreTest, LastUpdateDismissAndCrashloops) {
  EXPECT_FALSE(store_->LastUpdate());
  EXPECT_TRUE(store_->Crashloops().empty());
  agentReady();
  // Dismissing with no report is a success and creates no file.
  EXPECT_TRUE(store_->DismissLastUpdate().ok());
  EXPECT_FALSE(base::Exists(tmp_->Join("apply/update-result.json")));

  // A report whose result is empty reads as no report at all.
  write("apply/update-result.json", R"({"from":"1.3.0","to":"1.4.0","result":"","at":"2025-03-08T14:05:00Z"})");
  EXPECT_FALSE(store_->LastUpdate());
  write("apply/update-result.json",
        R"({"from":"1.3.0","to":"1.4.0","result":"rolled_back","reason":"health","at":"2025-03-08T14:05:00Z"})");
  ASSERT_TRUE(store_->LastUpdate());
  EXPECT_FALSE(store_->LastUpdate()->Dismissed);
  ASSERT_TRUE(store_->DismissLastUpdate().ok());
  // Dismissing keeps the agent's fields and their order and appends "dismissed" at the end, in
  // compact form.
  EXPECT_EQ(*base::ReadFile(tmp_->Join("apply/update-result.json")),
            R"({"from":"1.3.0","to":"1.4.0","result":"rolled_back","reason":"health","at":"2025-03-08T14:05:00Z",)"
            R"("dismissed":true})");
  EXPECT_EQ(base::Stat(tmp_->Join("apply/update-result.json"))->mode, 0640u);
  EXPECT_TRUE(store_->LastUpdate()->Dismissed);

  // The report is an object holding a "services" list; a top-level array, as below, reads as no
  // services.
  write("apply/crashloop.json",
        R"({"services":[{"service":"mosquitto","restarts":9,"stopped":true,"at":"2025-03-08T14:05:00Z"}]})");
  ASSERT_EQ(store_->Crashloops().size(), 1u);
  EXPECT_EQ(store_->Crashloops()[0].Service, "mosquitto");
  EXPECT_EQ(store_->Crashloops()[0].Restarts, 9);
  write("apply/crashloop.json", "[1,2]");
  EXPECT_TRUE(store_->Crashloops().empty());
}

// A valid baseline; each refusal case below changes one field of it, so the refusal comes from
// that field alone.
Offsite webdav() {
  Offsite o;
  o.Enabled = true;
  o.Kind = "webdav";
  o.URL = "https://dav.example.org/backups";
  o.Username = "u";
  o.Secret = "s";
  o.Passphrase = "long passphrase";
  o.Keep = 7;
  o.Schedule = "daily";
  return o;
}

TEST_F(StoreTest, SetOffsiteWritesBothFilesForTheAgent) {
  ASSERT_TRUE(store_->SetOffsite(webdav()).ok());
  const std::string json = *base::ReadFile(tmp_->Join("offsite.json"));
  // Compact JSON in field order; region is left out because it is empty.
  EXPECT_EQ(json,
            R"({"enabled":true,"kind":"webdav","url":"https://dav.example.org/backups","username":"u","keep":7,)"
            R"("schedule":"daily","secret":"s","passphrase":"long passphrase"})");
  std::vector<std::string> values;
  const std::string env = *base::ReadFile(tmp_->Join("offsite.env"));
  const char* const keys[] = {"ENABLED", "KIND", "URL", "USERNAME", "SECRET", "REGION", "PASSPHRASE", "KEEP", "SCHEDULE"};
  std::size_t at = 0;
  // Walks the nine lines in their fixed order, checking each key and decoding each value from
  // Base64.
  for (const char* key : keys) {
    const std::size_t nl = env.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = env.substr(at, nl - at);
    at = nl + 1;
    ASSERT_EQ(line.substr(0, line.find('=')), key);
    values.push_back(*base::Base64Decode(line.substr(line.find('=') + 1)));
  }
  // Nothing may follow the ninth newline.
  EXPECT_EQ(at, env.size());
  // Enabled is written as "yes", and the empty region still has its line, with an empty value.
  EXPECT_EQ(values, (std::vector<std::string>{"yes", "webdav", "https://dav.example.org/backups", "u", "s", "",
                                              "long passphrase", "7", "daily"}));
  EXPECT_EQ(base::Stat(tmp_->Join("offsite.json"))->mode, 0600u);
  EXPECT_EQ(base::Stat(tmp_->Join("offsite.env"))->mode, 0600u);
}

TEST_F(StoreTest, SetOffsiteKeepsSecretsOnlyForTheSameTarget) {
  ASSERT_TRUE(store_->SetOffsite(webdav()).ok());
  // Empty secret and passphrase with the same kind, address and account keep both stored values
  // while keep changes to 14.
  Offsite again = webdav();
  again.Secret.clear();
  again.Passphrase.clear();
  again.Keep = 14;
  ASSERT_TRUE(store_->SetOffsite(again).ok());
  EXPECT_EQ(std::make_tuple(store_->Offsite().Secret, store_->Offsite().Passphrase, store_->Offsite().Keep),
            std::make_tuple(std::string("s"), std::string("long passphrase"), std::int64_t{14}));

  // Changing only the address drops the kept secret, yet the passphrase is still kept.
  Offsite moved = again;
  moved.URL = "https://other.example.org/";
  ASSERT_TRUE(store_->SetOffsite(moved).ok());
  EXPECT_EQ(store_->Offsite().Secret, "");
  EXPECT_EQ(store_->Offsite().Passphrase, "long passphrase");

  Offsite storage = webdav();
  storage.Kind = "tarvel-storage";
  storage.Region = "eu";
  ASSERT_TRUE(store_->SetOffsite(storage).ok());
  const Offsite got = store_->Offsite();
  // The concatenation is empty only if all four are empty, so "tarvel-storage" cleared the region
  // set to "eu" along with the rest.
  EXPECT_EQ(got.URL + got.Username + got.Secret + got.Region, "");
}

TEST_F(StoreTest, SetOffsiteRefusesBadSettings) {
  // Keep 0 and 61 both fail, and a secret of 501 bytes or a region of 51 is too long.
  const std::vector<std::function<void(Offsite&)>> bad = {
      [](Offsite& o) { o.Keep = 0; },
      [](Offsite& o) { o.Keep = 61; },
      [](Offsite& o) { o.Schedule = ""; },
      [](Offsite& o) { o.Kind = "ftp"; },
      [](Offsite& o) { o.URL = "https://a b"; },
      [](Offsite& o) { o.URL = "ftp://dav.example.org"; },
      [](Offsite& o) { o.URL = "https://dav.example.org/$HOME"; },
      [](Offsite& o) { o.URL = "https:///path"; },
      [](Offsite& o) { o.Passphrase = "short"; },
      [](Offsite& o) { o.Passphrase = ""; },  // nothing stored to keep
      [](Offsite& o) { o.Region = std::string(51, 'r'); },
      [](Offsite& o) { o.Secret = std::string(501, 's'); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    Offsite o = webdav();
    bad[i](o);
    base::Status st = store_->SetOffsite(o);
    ASSERT_FALSE(st.ok()) << i;
    EXPECT_EQ(st.error().message(), kBadOffsite) << i;
    EXPECT_TRUE(st.error().Is(kBadOffsiteCode)) << i;
  }
  // No case wrote the settings file, which is also why the empty-passphrase case has nothing
  // stored to fall back on.
  EXPECT_FALSE(base::Exists(tmp_->Join("offsite.json")));
  Offsite upper = webdav();
  // The scheme check ignores case.
  upper.URL = "HTTP://dav.example.org";
  EXPECT_TRUE(store_->SetOffsite(upper).ok());
}

// Requests made at the same moment: exactly one is queued, every other one is refused
// as busy.
TEST_F(StoreTest, SimultaneousRequestsQueueOne) {
  agentReady();
  std::mutex mu;
  std::set<std::string> queued;
  int busy = 0;
  std::vector<std::thread> threads;
  // Eight threads race on the same action; only one may write the request and the other seven must
  // see kBusy.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      base::Result<Apply> got = store_->Request("backup");
      // The set and the counter are shared by all threads, so they are updated under this test's
      // own mutex.
      std::lock_guard<std::mutex> lock(mu);
      if (got.ok())
        queued.insert(got->ID);
      else if (got.error().Is(kBusy))
        busy++;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_EQ(busy, 7);
  // The one accepted request is the one left pending in "apply/request".
  EXPECT_EQ(store_->ApplyStatus().ID, *queued.begin());
}

TEST_F(StoreTest, AgentReportsReadAsNoneWhenMissingOrDamaged) {
  // With neither the agent's directory nor its files, every report reads as empty and ApplyStatus
  // has no state.
  EXPECT_FALSE(store_->OffsiteStatus().has_value());
  EXPECT_TRUE(store_->Backups().empty());
  EXPECT_EQ(store_->SystemInfo().members().size(), 0u);
  EXPECT_EQ(store_->ApplyStatus().State, "");

  agentReady();
  write("apply/offsite-status.json",
        R"({"mode":"tarvel-storage","result":"ok","message":"","file":"tarvel-20260101-020304.tar.gz","bytes":12,)"
        R"("at":"2026-01-01T02:03:10Z","remote":["a"]})");
  write("apply/backups.json",
        R"([{"name":"tarvel-20260101-020304.tar.gz","bytes":12,"time":"2026-01-01T02:03:04Z","manifest":{"schema":1}}])");
  write("apply/system-info.json", R"({"os":"Debian","disk":{"free":1}})");
  ASSERT_TRUE(store_->OffsiteStatus().has_value());
  EXPECT_EQ(store_->OffsiteStatus()->Remote, std::vector<std::string>{"a"});
  ASSERT_EQ(store_->Backups().size(), 1u);
  EXPECT_EQ(store_->Backups()[0].Bytes, 12);
  // Serialising a backup gives back the agent's JSON, manifest included, in the same field order.
  EXPECT_EQ(*base::ToJson(store_->Backups()[0]),
            R"({"name":"tarvel-20260101-020304.tar.gz","bytes":12,"time":"2026-01-01T02:03:04Z","manifest":{"schema":1}})");
  EXPECT_EQ(store_->SystemInfo()["os"].string_value(), "Debian");

  // Three ways to be damaged: "[" does not decode, "{}" is not a list, and "[1]" is not an object.
  write("apply/offsite-status.json", "[");
  write("apply/backups.json", "{}");
  write("apply/system-info.json", "[1]");
  EXPECT_FALSE(store_->OffsiteStatus().has_value());
  EXPECT_TRUE(store_->Backups().empty());
  EXPECT_EQ(store_->SystemInfo().members().size(), 0u);
}

TEST_F(StoreTest, CheckCodeNormalisesTheTypedCodeAndWantsExactly64Digits) {
  // The file holds the hex digest of the normalised code; every typed form below reduces to the
  // same letters and digits.
  const std::string digest = base::Sha256Hex("abcd1234");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string file;  // "" for no file
    std::string typed;
    bool match;
  };
  // Spaces, hyphens, dots, slashes, underscores and upper-case letters are all dropped or lowered;
  // the digest itself may be upper case with white space around it; 63 or 65 hex digits never
  // match.
  const Case cases[] = {
      {digest, "abcd1234", true},
      {digest, "AB CD-12 34", true},
      {digest, "ab.cd/12_34", true},
      {" " + upper + "\n", "abcd1234", true},
      {digest, "abcd12345", false},
      {digest.substr(1), "abcd1234", false},
      {digest + "0", "abcd1234", false},
      {"", "abcd1234", false},
  };
  for (const Case& c : cases) {
    // Removing a file that does not exist fails silently, which is all the no-file case needs.
    if (c.file.empty())
      (void)::unlink(tmp_->Join("setup_code").c_str());
    else
      write("setup_code", c.file);
    EXPECT_EQ(store_->CheckCode(c.typed), c.match) << "file " << c.file << " typed " << c.typed;
  }
  write("setup_code", digest);
  store_->ConsumeCode();
  EXPECT_FALSE(base::Exists(tmp_->Join("setup_code")));
  EXPECT_FALSE(store_->CheckCode("abcd1234"));
  store_->ConsumeCode();  // a missing file is no failure
}

TEST_F(StoreTest, UpdateRewritesSetupJsonButNeverCreatesIt) {
  EXPECT_FALSE(store_->Enabled());
  EXPECT_FALSE(store_->Open());
  // Update on a missing file returns the not-exist error and leaves the directory empty, with no
  // state file and no temporary one.
  base::Status none = store_->Update([](State& s) { s.Completed = true; });
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::IsNotExist(none.error())) << none.error().message();
  EXPECT_TRUE(base::ReadDir(tmp_->path())->empty());

  write("setup.json", R"({"completed":false,"homeAssistant":"home"})");
  EXPECT_TRUE(store_->Enabled());
  EXPECT_TRUE(store_->Open());
  ASSERT_TRUE(store_->Update([](State& s) {
                       s.Completed = true;
                       s.AdminOnly = true;
                       // The offset is discarded by UTC(), and the half second survives as ".5" in
                       // the written time.
                       s.CompletedAt = base::Time::Unix(1767225600, 500000000).WithOffset(3600).UTC();
                     })
                  .ok());
  // Two-space indent and a final newline; backupHomeAssistant is false and so is left out.
  EXPECT_EQ(*base::ReadFile(tmp_->Join("setup.json")),
            "{\n  \"completed\": true,\n  \"homeAssistant\": \"home\",\n  \"adminOnly\": true,\n"
            "  \"completedAt\": \"2026-01-01T00:00:00.5Z\"\n}\n");
  EXPECT_EQ(base::Stat(tmp_->Join("setup.json"))->mode, 0600u);
  // One entry means only setup.json remains after the rename.
  EXPECT_EQ(base::ReadDir(tmp_->path())->size(), 1u) << "no .tmp is left";
  // Completed now true, so Open turns false while Enabled stays true.
  EXPECT_FALSE(store_->Open());
  EXPECT_EQ(store_->State().HomeAssistant, "home");

  // An undecodable file reads as the zero state, so setup counts as open; the next
  // update keeps only its change.
  write("setup.json", "{broken");
  EXPECT_TRUE(store_->Open());
  ASSERT_TRUE(store_->Update([](State& s) { s.HomeAssistant = "server"; }).ok());
  EXPECT_EQ(*base::ReadFile(tmp_->Join("setup.json")), "{\n  \"completed\": false,\n  \"homeAssistant\": \"server\"\n}\n");
}

TEST_F(StoreTest, SaveHATokenChecksAndStoresTheTrimmedToken) {
  const std::string good(20, 'a');
  struct Case {
    std::string token;
    std::string stored;  // "" for a refusal
  };
  // 19 bytes is one under the minimum; a blank or tab inside is refused; 4097 bytes is one over
  // the maximum.
  const Case cases[] = {
      {std::string(19, 'a'), ""},
      {"aaaaaaaaaa aaaaaaaaaa", ""},
      {"aaaaaaaaaa\taaaaaaaaaa", ""},
      {std::string(4097, 'a'), ""},
      {good + "\n", good + "\n"},
      {"  " + std::string(4096, 'b') + "\r\n", std::string(4096, 'b') + "\n"},
  };
  for (const Case& c : cases) {
    base::Status st = store_->SaveHAToken(c.token);
    if (c.stored.empty()) {
      ASSERT_FALSE(st.ok()) << c.token.size();
      EXPECT_EQ(st.error().message(), kBadToken);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(*base::ReadFile(store_->HATokenPath()), c.stored);
    EXPECT_EQ(base::Stat(store_->HATokenPath())->mode, 0600u);
  }
  EXPECT_EQ(store_->HATokenPath(), tmp_->Join("ha_token"));
}

TEST(NoSetupStore, EveryReadFindsNothingAndEveryWriteFails) {
  // A null pointer selects the shared throw-away store, and a second call returns the same object.
  Store& none = StoreOr(nullptr);
  EXPECT_EQ(none.Dir(), kNoSetupDir);
  EXPECT_EQ(&StoreOr(nullptr), &none) << "one throw-away store";
  EXPECT_FALSE(none.CanApply());
  // Reads there give the defaults or nothing, and every write, the setup-state update included,
  // fails.
  EXPECT_EQ(none.Offsite().Keep, 7);
  EXPECT_FALSE(none.Request("backup").ok());
  EXPECT_FALSE(none.Enabled());
  EXPECT_FALSE(none.Open());
  EXPECT_FALSE(none.State().Completed);
  EXPECT_FALSE(none.CheckCode(""));
  EXPECT_FALSE(none.Update([](State&) {}).ok());
  EXPECT_FALSE(none.SaveHAToken(std::string(32, 'a')).ok());
}

}  // namespace
}  // namespace tarvel::setup
