#include "api/developer.h"

#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/async.h"
#include "base/files.h"
#include "devapi/devapi.h"

namespace tarvel::api {
namespace {

// A hub whose every other path under /api/v1/ is one guarded route that answers with a
// body and no status, called in process with an admin token.
TEST(TokenRequest, PersonOnlyPrefixesArePlainPrefixes) {
  base::TempDir dir = *base::TempDir::Make("tokens-");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.auth = std::make_shared<auth::Authenticator>(auth::Config{});
  auto dev = devapi::Store::Open(dir.Join("developer.json"));
  attachDeveloper(s, dev);
  auto made = dev->CreateToken("ci", "admin", false, 0, "admin");
  ASSERT_TRUE(made.ok());
  s.extraRoutes.push_back([](Router& r, Server& srv) {
    r.Handle("/api/v1/{rest...}", srv.need(auth::kScopeRead, [](base::ResponseWriter& w, base::Request&) {
      (void)w.Write("reached");
    }));
  });

  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"/api/v1/developerx", 403},     {"/api/v1/auth", 200},
      {"/api/v1/auth/x", 403},         {"/api/v1/pairingx", 403},
      {"/api/v1/clientsx", 403},       {"/api/v1/membersx", 403},
      {"/api/v1/setupwizard", 403},    {"/api/v1/ha", 200},
      {"/api/v1/ha/x", 403},           {"/api/v1/intelligence/aix", 403},
      {"/api/v1/intelligence/a", 200}, {"/api/v1/backup/offsite2", 403},
      {"/api/v1/backup/x", 200},       {"/api/v1/hardware", 200},
  };
  for (const Case& c : cases) {
    base::Request req = base::NewRequest("GET", c.path);
    req.headers.Set("Authorization", "Bearer " + made->Text);
    base::ResponseRecorder rec = s.serveInProcess(std::move(req));
    EXPECT_EQ(rec.code(), c.want) << c.path << " " << rec.body();
    std::vector<devapi::Call> calls = dev->Activity(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Path, c.path);
    EXPECT_EQ(calls[0].Status, c.want) << c.path;  // a body without a status is logged 200
  }
  EXPECT_EQ(dev->Activity(0).size(), std::size(cases));
}

// A route that finishes its reply later, from a timer, is logged once the reply is
// complete, with the status it went out with.
TEST(TokenRequest, LoggedWithTheStatusOfAReplyFinishedLater) {
  base::TempDir dir = *base::TempDir::Make("tokens-");
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.auth = std::make_shared<auth::Authenticator>(auth::Config{});
  auto dev = devapi::Store::Open(dir.Join("developer.json"));
  attachDeveloper(s, dev);
  auto made = dev->CreateToken("ci", "admin", false, 0, "admin");
  ASSERT_TRUE(made.ok());
  s.extraRoutes.push_back([](Router& r, Server& srv) {
    r.Handle("GET /api/v1/later", srv.need(auth::kScopeRead, [](base::ResponseWriter& w, base::Request&) {
      std::shared_ptr<base::AsyncReply> hold = w.Suspend();
      base::After(std::chrono::milliseconds(20), [hold] {
        hold->WriteHeader(202);
        hold->Finish();
      });
    }));
  });
  base::Request req = base::NewRequest("GET", "/api/v1/later");
  req.headers.Set("Authorization", "Bearer " + made->Text);
  base::ResponseRecorder rec = s.serveInProcess(std::move(req));
  EXPECT_EQ(rec.code(), 202);
  std::vector<devapi::Call> calls = dev->Activity(0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Status, 202);
}

}  // namespace
}  // namespace tarvel::api
