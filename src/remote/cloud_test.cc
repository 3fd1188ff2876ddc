/*
 * Tests of the cloud view, compared as whole JSON text so omitted and present members are both
 * checked, and of the e-mail check and the refusal reading over tables of cases.
 */
#include "remote/cloud.h"

#include <gtest/gtest.h>

namespace tarvel::remote {
namespace {

// Rendering the view as JSON checks member order, omission of empty optionals and the field names
// in one comparison.
std::string view(const std::string& status, const std::string& subscription = "") {
  CloudStatus v = StatusOf(*base::ParseJson(status));
  if (!subscription.empty()) AddSubscription(v, *base::ParseJson(subscription));
  return *base::ToJson(v);
}

TEST(Cloud, StatusViewTakesOnlyMembersOfTheExpectedType) {
  // The subscription lacks "plan_renewal_date", so "renews" appears as "" rather than being left
  // out.
  EXPECT_EQ(view(R"({"logged_in":true,"email":"a@b.test","cloud":"connected","remote_connected":true,)"
                 R"("remote_domain":"abc.ui.nabu.test","prefs":{"remote_enabled":true,"alexa_enabled":false,)"
                 R"("google_enabled":true}})",
                 R"({"human_description":"Monthly","provider":"Stripe"})"),
            R"({"available":true,"loggedIn":true,"email":"a@b.test","connected":true,"remoteEnabled":true,)"
            R"("remoteConnected":true,"alexa":false,"google":true,"url":"https://abc.ui.nabu.test",)"
            R"("plan":"Monthly","renews":"","provider":"Stripe"})");
  // Wrong types read as false or empty; without prefs the three switches are off.
  EXPECT_EQ(view(R"({"logged_in":"true","email":5,"cloud":"connecting","remote_connected":1,"remote_domain":"",)"
                 R"("prefs":[true]})"),
            R"({"available":true,"loggedIn":false,"email":"","connected":false,"remoteEnabled":false,)"
            R"("remoteConnected":false,"alexa":false,"google":false})");
  // Without prefs, domain or subscription, "url", "plan", "renews" and "provider" are all left
  // out.
  EXPECT_EQ(view(R"({"logged_in":true})"),
            R"({"available":true,"loggedIn":true,"email":"","connected":false,"remoteEnabled":false,)"
            R"("remoteConnected":false,"alexa":false,"google":false})");
}

TEST(Cloud, BareEmail) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The byte limit: 191 letters plus "@fake.test" (10 bytes) make 201 and are refused, 190 plus 10
  // make exactly 200 and pass; "jörg" passes because its UTF-8 bytes are at or above 0x80.
  const Case cases[] = {
      {"a@b.test", true},
      {"first.last+tag@sub.fake.test", true},
      {"a@b", true},
      {"jörg@fake.test", true},
      {std::string(191, 'a') + "@fake.test", false},
      {std::string(190, 'a') + "@fake.test", true},
      {"A <a@b.test>", false},
      {"<a@b.test>", false},
      {"a@b.test (home)", false},
      {"a b@fake.test", false},
      {"a..b@fake.test", false},
      {".a@fake.test", false},
      {"a@fake..test", false},
      {"a@", false},
      {"@fake.test", false},
      {"fake.test", false},
      {"a@b@c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BareEmail(c.in), c.ok) << c.in;
}

TEST(Cloud, RefusalOf) {
  struct Case {
    std::string body, code, message;
  };
  // The second case has no message, so the whole body becomes the message; an array or plain text
  // is no JSON object and gives "cloud_error" with the body.
  const Case cases[] = {
      {R"({"code":"UserNotConfirmed","message":"Confirm your e-mail first"})", "usernotconfirmed",
       "Confirm your e-mail first"},
      {R"({"code":"UserNotConfirmed"})", "usernotconfirmed", R"({"code":"UserNotConfirmed"})"},
      {R"({"message":"nope"})", "cloud_error", "nope"},
      {R"(["refused"])", "cloud_error", R"(["refused"])"},
      {"Bad gateway", "cloud_error", "Bad gateway"},
  };
  for (const Case& c : cases) {
    Refusal r = RefusalOf(c.body);
    EXPECT_EQ(r.Code, c.code) << c.body;
    EXPECT_EQ(r.Message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace tarvel::remote
