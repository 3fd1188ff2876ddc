/*
 * Tests notify and the smart center helpers against a temporary setup directory. The directory
 * holds a family.json with two phones and a notify.json with quiet hours off. pushHook records
 * each push as "target title text" and fails any push whose text is "fail", so no Home Assistant
 * is involved. The title is appTitle's app name for the language homeLang yields here.
 */
#include "api/notify.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

class NotifyGlue : public testing::Test {
 protected:
  void SetUp() override {
    server_.setupDir = dir_.path();
    ASSERT_TRUE(base::WriteFileDurable(dir_.Join("family.json"),
                                       R"({"phones":{"alice":"mobile_app_alice","bob":"mobile_app_bob"}})")
                    .ok());
    ASSERT_TRUE(base::WriteFileDurable(dir_.Join("notify.json"), R"({"quiet":false})").ok());
    server_.pushHook = [this](const base::Context&, const std::string& target, const std::string& title,
                              const std::string& text) -> base::Status {
      pushed_.push_back(target + " " + title + " " + text);
      return text == "fail" ? base::Status(base::Error("no phone")) : base::Ok();
    };
  }
  base::Status send(std::vector<std::string> members, std::vector<std::string> targets, std::string text,
                    std::string cat = "update") {
    NotifyMessage m;
    m.Cat = std::move(cat);
    m.Members = std::move(members);
    m.Targets = std::move(targets);
    m.Text = std::move(text);
    return notify(server_, base::Context::Background(), std::move(m));
  }

  base::TempDir dir_ = base::TempDir::Make().value();
  Server server_{Config{}, base::Logger(base::DiscardSink())};
  std::vector<std::string> pushed_;
};

// "*" expands to alice then bob in map order, and bob's phone named again as a target is not
// pushed twice. "notify.kitchen" keeps its prefix because the hook path passes targets as given.
// "carol" has no phone and empty lists have no destination, so neither pushes nor logs. Both
// "fail" pushes run, and the first error comes back.
TEST_F(NotifyGlue, DestinationsFromPhonesAndTargetsOnceEach) {
  EXPECT_TRUE(send({"*"}, {"mobile_app_bob", "notify.kitchen"}, "v2").ok());
  EXPECT_EQ(pushed_, (std::vector<std::string>{"mobile_app_alice 塔维 v2", "mobile_app_bob 塔维 v2",
                                               "notify.kitchen 塔维 v2"}));
  std::vector<notify::LogEntry> log = server_.notices.notifier(server_.setupDir).Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].To, "bob") << "a member's phone named as a target is logged under the member";
  EXPECT_EQ(log[2].To, "notify.kitchen");

  pushed_.clear();
  EXPECT_TRUE(send({"carol"}, {}, "nobody").ok());
  EXPECT_TRUE(send({}, {}, "nobody").ok());
  EXPECT_TRUE(pushed_.empty());
  EXPECT_EQ(server_.notices.notifier(server_.setupDir).Log().size(), 3u) << "no destination logs nothing";

  base::Status failed = send({"alice", "bob"}, {}, "fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no phone");
  EXPECT_EQ(pushed_.size(), 2u) << "one failure does not stop the others";
  EXPECT_EQ(server_.notices.notifier(server_.setupDir).Log().back().Status, "failed");
}

TEST_F(NotifyGlue, ANoteGetsItsIdAndThePauseItsTime) {
  CenterNote n;
  n.Who = "presence";
  CenterNote stored = centerNoteAdd(server_, n);
  // The id is "n-" and 16 more characters, 18 in all.
  EXPECT_TRUE(stored.ID.starts_with("n-") && stored.ID.size() == 18) << stored.ID;
  EXPECT_FALSE(stored.At.IsZero());
  EXPECT_FALSE(autoPaused(server_));
  // The pause is set five minutes ahead of the wall clock.
  server_.notices.center(server_.setupDir).SetPause(base::Time::Now().Add(std::chrono::minutes(5)));
  EXPECT_TRUE(autoPaused(server_));
}

}  // namespace
}  // namespace tarvel::api
