/*
 * Tests the secret files, secret references, the inbox request round trip and the hour bucket. The
 * fixture starts the plugin kID and a second plugin kOther; as the cases show, only kOther holds
 * storage.secrets. Tests that play the plugin run it on a std::thread that fetches requests with
 * Next and answers with an inbox.reply Call, while the main thread blocks in askPlugin. The thread
 * is joined before the results are checked, so the plugin's expectations have run by then.
 */
#include "api/pluginapi/plugin_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi.h"
#include "base/http.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

using std::chrono::milliseconds;
using testing::kID;

// Fixture that starts two plugins and gives shorthands for acting as either one.
class PluginRequestsTest : public testing::PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    Start(R"("permissions": {"required": ["storage.secrets"]},)", plugins::testing::kDeclarative, kOther);
    token_ = session()->Token();
  }
  // A call of the other plugin.
  std::string Other(const std::string& body) { return Call(body, session(kOther)->Token()); }
  // The plugin's side: the next request in its inbox.
  plugins::InboxMessage Next(const std::string& id = kID) {
    // Polls in one-second rounds for up to 30 seconds; on timeout it returns an empty message, so
    // the following checks fail instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<plugins::InboxMessage> got = session(id)->Poll(base::Context::Background(), 1, std::chrono::seconds(1));
      if (!got.empty()) return got.front();
    }
    return {};
  }
  static constexpr const char kOther[] = "demo.plugins.other";
};

TEST_F(PluginRequestsTest, RuntimeSecretsStayWithTheirPlugin) {
  // Call results read as the response body, a newline, a space and the status code.
  const std::string ok = "{\"result\":{\"ok\":true}}\n 200";
  // An owner secret named "token" exists first, so the run-time secret set next must be kept apart
  // from it.
  ASSERT_TRUE(setPluginSecret(*server_, kOther, "token", "owner-value").ok()) << "an owner secret of the same name";
  EXPECT_EQ(Other(R"({"op":"secrets.set","args":{"key":"token","value":"rt-value"}})"), ok);
  EXPECT_EQ(Other(R"({"op":"secrets.set","args":{"key":"b.key-2_x","value":"2"}})"), ok);
  // secrets.get must return the run-time value, not the owner's.
  EXPECT_EQ(Other(R"({"op":"secrets.get","args":{"key":"token"}})"),
            "{\"result\":{\"value\":\"rt-value\",\"found\":true}}\n 200")
      << "never the owner's secret";
  // Lists the two keys the plugin set, sorted.
  EXPECT_EQ(Other(R"({"op":"secrets.list"})"), "{\"result\":{\"keys\":[\"b.key-2_x\",\"token\"]}}\n 200");
  // kID lacks storage.secrets, so the same operation is refused with 403.
  EXPECT_EQ(Call(R"({"op":"secrets.get","args":{"key":"token"}})"),
            R"({"error":{"code":"not_permitted","message":"secrets.get needs the storage.secrets permission"}})"
            "\n 403");

  // A 65-character key is over the limit of 64, "a/b" holds a character outside the allowed set,
  // and a value of 16385 bytes is too large.
  struct Case {
    std::string args, reply;
  } refusals[] = {
      {R"({"key":")" + std::string(65, 'k') + R"(","value":"v"})",
       R"({"error":{"code":"bad_request","message":"key: 1–64 letters, digits, _ . -"}})" "\n 400"},
      {R"({"key":"a/b","value":"v"})", R"({"error":{"code":"bad_request","message":"key: 1–64 letters, digits, _ . -"}})" "\n 400"},
      {R"({"key":"big","value":")" + std::string(16385, 'v') + R"("})",
       R"({"error":{"code":"bad_request","message":"value too large"}})" "\n 400"},
  };
  for (const Case& c : refusals) EXPECT_EQ(Other(R"({"op":"secrets.set","args":)" + c.args + "}"), c.reply) << c.args;

  // A full file refuses new values but still lets a secret be removed.
  ASSERT_TRUE(updatePluginSecrets(*server_, kOther, [](std::map<std::string, std::string>& m) {
                // Owner secrets are added until the file holds 500 members, the point at which
                // run-time additions are refused.
                for (int i = 0; m.size() < 500; i++) m["owner" + std::to_string(i)] = "x";
                return true;
              }).ok());
  EXPECT_EQ(Other(R"({"op":"secrets.set","args":{"key":"new","value":"v"}})"),
            R"({"error":{"code":"quota","message":"too many secrets"}})" "\n 413");
  // An empty value removes the secret, and a removal is allowed even when the file is full.
  EXPECT_EQ(Other(R"({"op":"secrets.set","args":{"key":"token","value":""}})"), ok);
  EXPECT_EQ(pluginSecrets(*server_, kOther).count("rt:token"), 0u);
  // Removing the run-time "token" leaves the owner's "token" untouched.
  EXPECT_EQ(pluginSecrets(*server_, kOther).at("token"), "owner-value");
  auto info = base::Stat(pluginSecretPath(*server_, kOther));
  ASSERT_TRUE(info.ok());
  // The rewritten file must be readable and writable by its owner only.
  EXPECT_EQ(info->mode, 0600);
}

TEST_F(PluginRequestsTest, ConcurrentWritersLoseNoSecret) {
  std::vector<std::thread> writers;
  // Four writers each add 25 distinct keys; a lost read-modify-write would leave fewer than 100.
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; i++)
        EXPECT_TRUE(setPluginSecret(*server_, kOther, "k" + std::to_string(t) + "_" + std::to_string(i), "v").ok());
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(pluginSecrets(*server_, kOther).size(), 100u);

  // An unreadable file is set aside, not overwritten.
  const std::string path = pluginSecretPath(*server_, kOther);
  // Text that is not JSON stands for a damaged file.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{not json").ok());
  EXPECT_TRUE(pluginSecrets(*server_, kOther).empty());
  // Writing to the damaged file sets it aside and starts from an empty map, so one member remains.
  ASSERT_TRUE(setPluginSecret(*server_, kOther, "fresh", "v").ok());
  EXPECT_EQ(pluginSecrets(*server_, kOther).size(), 1u);
  int kept = 0;
  // Exactly one copy whose name contains ".damaged-" must remain beside the new file.
  for (const base::DirEntry& e : *base::ReadDir(base::JoinPath(server_->setupDir, "plugin_secrets")))
    kept += e.name.find(".damaged-") != std::string::npos;
  EXPECT_EQ(kept, 1);
  // keep set to true leaves the file in place; false removes it.
  setPluginSecretFile(*server_, kOther, true);
  EXPECT_TRUE(base::Exists(path));
  setPluginSecretFile(*server_, kOther, false);
  EXPECT_FALSE(base::Exists(path));
}

TEST(FillSecrets, OwnerSecretsFirstThenRuntimeSecrets) {
  // "api" has both kinds of secret, "only" has just a run-time one, and "empty" has an empty owner
  // value with a run-time fallback.
  const std::map<std::string, std::string> secrets = {
      {"api", "owner"}, {"rt:api", "runtime"}, {"rt:only", "rt"}, {"empty", ""}, {"rt:empty", "fallback"}};
  auto in = base::ParseJson(
      R"({"a":"{{secret:api}}","b":["{{secret:only}}","{{secret:none}}",3,{"c":"{{secret:empty}}"}],)"
      R"("d":"x {{secret:api}}","e":"{{secret:api}","f":null})");
  ASSERT_TRUE(in.ok());
  base::JsonWriter w;
  w.Value(fillSecrets(*in, secrets));
  // The missing "none" gives "", the number and null pass through, and the embedded and unclosed
  // references stay as text.
  EXPECT_EQ(w.text(), R"({"a":"owner","b":["rt","",3,{"c":"fallback"}],"d":"x {{secret:api}}","e":"{{secret:api}","f":null})");
}

TEST_F(PluginRequestsTest, AskPluginGetsItsReplyOnce) {
  std::thread plugin([&] {
    plugins::InboxMessage m = Next();
    EXPECT_EQ(m.Kind, "command");
    EXPECT_TRUE(m.ID.starts_with("command_")) << m.ID;
    // "command_" is 8 characters and the 12 hex characters of six random bytes make 20.
    EXPECT_EQ(m.ID.size(), 20u);
    EXPECT_EQ(m.Payload["command"].string_value(), "ping");
    EXPECT_EQ(Call(R"({"op":"inbox.reply","args":{"id":")" + m.ID + R"(","result":{"pong":true}}})"),
              "{\"result\":{\"ok\":true}}\n 200");
    // The first reply took the request out of the pending map, so a second reply finds nothing
    // waiting.
    EXPECT_EQ(Call(R"({"op":"inbox.reply","args":{"id":")" + m.ID + R"(","result":1}})"),
              R"({"error":{"code":"not_found","message":"nothing is waiting for )" + m.ID +
                  R"x( (it may have timed out)"}})x" "\n 404")
        << "a second reply";
  });
  base::Json payload = base::Json::Object();
  payload.Set("command", "ping");
  auto got = askPlugin(*server_, base::Context::Background(), session(), "command", payload, std::chrono::seconds(30));
  plugin.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The result comes back as compact JSON text, not as a parsed value.
  EXPECT_EQ(*got, R"({"pong":true})");

  // An error reply comes back redacted; a result over 64 KiB is replaced.
  std::thread errors([&] {
    plugins::InboxMessage m = Next();
    // The error text has spaces at both ends and a token value; the asker gets it trimmed and
    // redacted.
    Call(R"({"op":"inbox.reply","args":{"id":")" + m.ID + R"(","error":" refused: token=abc123 "}})");
    m = Next();
    // A 70000-character string makes the result's JSON text larger than 64 KiB, yet the plugin's
    // reply still succeeds.
    EXPECT_EQ(Call(R"({"op":"inbox.reply","args":{"id":")" + m.ID + R"(","result":")" + std::string(70000, 'x') + R"("}})"),
              "{\"result\":{\"ok\":true}}\n 200");
  });
  got = askPlugin(*server_, base::Context::Background(), session(), "skill", base::Json::Object(), std::chrono::seconds(30));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "refused: token=[redacted]");
  got = askPlugin(*server_, base::Context::Background(), session(), "skill", base::Json::Object(), std::chrono::seconds(30));
  errors.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"error":"result too large"})");
}

TEST_F(PluginRequestsTest, AnUnansweredRequestIsWithdrawn) {
  // With a 50 ms limit the asker gives up while the request is still in the inbox, so Next fetches
  // it afterwards and the late reply gets 404.
  auto got = askPlugin(*server_, base::Context::Background(), session(), "command", base::Json::Object(), milliseconds(50));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unavailable: the plugin did not answer in time");
  const std::string late = Next().ID;
  EXPECT_EQ(Call(R"({"op":"inbox.reply","args":{"id":")" + late + R"("}})"),
            R"({"error":{"code":"not_found","message":"nothing is waiting for )" + late + R"x( (it may have timed out)"}})x"
            "\n 404");

  // The asker's context ends: the request is withdrawn at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The asker waits up to 60 seconds, so only the cancel can end it within the test.
  std::thread asker([&, ctx = ctx] {
    auto r = askPlugin(*server_, ctx, session(), "command", base::Json::Object(), std::chrono::seconds(60));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "context canceled");
  });
  // Fetching the request first shows that askPlugin has already registered and pushed it before
  // the cancel.
  const std::string id = Next().ID;
  cancel();
  asker.join();
  {
    // An empty pending map after the join shows the canceled request was withdrawn.
    std::lock_guard<std::mutex> lock(server_->pluginHost->mu);
    EXPECT_TRUE(server_->pluginHost->pending.empty());
  }
  EXPECT_NE(Call(R"({"op":"inbox.reply","args":{"id":")" + id + R"("}})").find(R"("code":"not_found")"), std::string::npos);
}

TEST_F(PluginRequestsTest, AnErrorCutMidCharacterStillEncodes) {
  // "refused: " and 999 two-byte characters: the cut at 2000 bytes splits one.
  std::string text = "refused: ";
  // "refused: " is 9 bytes and 999 two-byte characters add 1998, 2007 bytes in all; 1991 bytes
  // remain after the prefix at the 2000-byte cut, an odd count that splits a character.
  for (int i = 0; i < 999; i++) text += "é";
  std::thread plugin([&] {
    plugins::InboxMessage m = Next();
    base::Json args = base::Json::Object();
    args.Set("id", m.ID);
    args.Set("error", text);
    // Calls pluginCall directly so the long error is passed as a Json value instead of a
    // hand-built body.
    EXPECT_TRUE(pluginCall(*server_, base::Context::Background(), session(), "inbox.reply", args, "").ok());
  });
  auto got = askPlugin(*server_, base::Context::Background(), session(), "command", base::Json::Object(), std::chrono::seconds(30));
  plugin.join();
  ASSERT_FALSE(got.ok());
  base::ResponseRecorder rec;
  writePluginAnswerError(rec, got.error());
  EXPECT_EQ(rec.code(), 409);
  auto body = base::ParseJson(rec.body());
  ASSERT_TRUE(body.ok()) << rec.body();
  const std::string message = (*body)["error"]["message"].string_value();
  // The message must end with a whole "é", the UTF-8 replacement character for the split byte, and
  // an ellipsis, and it must still parse as JSON.
  EXPECT_TRUE(message.ends_with("é\xEF\xBF\xBD…")) << message.substr(message.size() - 12);
}

TEST(HourBucket, AFixedWindowOfAnHour) {
  HourBucket b;
  const base::Time t0 = base::Time::Unix(1700000000);
  EXPECT_TRUE(b.Take(t0, 2));
  EXPECT_TRUE(b.Take(t0.Add(std::chrono::minutes(30)), 2));
  // A third take inside the first hour exceeds the limit of 2.
  EXPECT_FALSE(b.Take(t0.Add(std::chrono::minutes(59)), 2));
  EXPECT_FALSE(b.Take(t0.Add(std::chrono::hours(1)), 2)) << "the window is over only after more than an hour";
  EXPECT_TRUE(b.Take(t0.Add(std::chrono::hours(1) + std::chrono::seconds(1)), 2));
}

}  // namespace
}  // namespace tarvel::api
