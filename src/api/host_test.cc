/*
 * Tests updateHACore against a real setup::Store kept in a temporary directory, with a Home
 * Assistant client that is always connected at one fixed version. The first test gets the store's
 * refusal back when another request is already pending; the second runs a thread that plays the
 * apply agent, reading the filed request and writing status files, to show that a status for
 * another request id is skipped and the failure of the filed one ends the update with its message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/maintain.h"
#include "api/server.h"
#include "base/files.h"
#include "ha/client_stub.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

// A Home Assistant client that only reports its connection and version.
class VersionClient : public ha::StubClient {
 public:
  // Always connected, so a connection check made during these tests never fails.
  bool Connected() const override { return true; }
  std::string Version() const override { return "2025.1.0"; }
};

class CoreUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir::Make's result is dereferenced without a check; the optional keeps the directory
    // alive for the whole fixture.
    tmp_.emplace(*base::TempDir::Make("core-update-"));
    // The store keeps its request and status.json files under "apply", where the agent thread
    // below reads and writes them.
    ASSERT_TRUE(base::MkdirAll(tmp_->Join("apply"), 0700).ok());
    server_ = std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()));
    server_->Setup = std::make_shared<setup::Store>(tmp_->path());
    // client_ is declared before server_, so server_ is destroyed first and this raw pointer never
    // outlives the client.
    server_->ha = &client_;
  }
  std::optional<base::TempDir> tmp_;
  VersionClient client_;
  std::unique_ptr<Server> server_;
};

TEST_F(CoreUpdate, TheStoresRefusalComesBackAtOnce) {
  // A pending "backup" request makes the store refuse "update-ha" at once, so updateHACore returns
  // from its TRY before any polling.
  ASSERT_TRUE(server_->Setup->Request("backup").ok());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Status st = updateHACore(*server_, ctx);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "another change is still running");
}

// The agent's failure for the request filed, after a status of another request that is
// ignored.
TEST_F(CoreUpdate, TheAgentsFailureEndsTheUpdateWithItsMessage) {
  const std::string apply = tmp_->Join("apply");
  std::thread agent([&] {
    while (!base::Exists(apply + "/request")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = *base::ReadFile(apply + "/request");
    // The request id is the 12 characters starting at offset 3 of the request file's text.
    const std::string id = text.substr(3, 12);
    // A failed status under an id that is not the filed one: updateHACore must skip it rather than
    // return "old".
    ASSERT_TRUE(base::WriteFileAtomic(apply + "/status.json",
                                      R"({"id":"000000000000","action":"update-ha","state":"failed","message":"old"})")
                    .ok());
    ASSERT_TRUE(base::RemoveAll(apply + "/request").ok());
    // 3.5 s is longer than one 3 s status poll, so at least one poll sees the other request's
    // status before the real one lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // Written under the filed id, so this failure's message is what updateHACore returns.
    ASSERT_TRUE(base::WriteFileAtomic(apply + "/status.json", R"({"id":")" + id +
                                                                  R"(","action":"update-ha","state":"failed",)"
                                                                  R"("message":"no space left for the new image"})")
                    .ok());
  });
  // The 60 s cap only bounds a hung test; both paths end long before it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Status st = updateHACore(*server_, ctx);
  cancel();
  agent.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no space left for the new image");
}

}  // namespace
}  // namespace tarvel::api
