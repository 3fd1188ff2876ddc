/*
 * Tests for checking an organize plan and for helpers beside it. They cover checkPlan's refusals
 * and step lines, innerErr's reading of an inner route's answer, pushTo's delivery to several
 * notify services, and validClock. Each Server has a default Config and a discarding logger, so it
 * knows no rooms or devices, and only plans that create rooms can pass.
 */
#include "api/organize.h"

#include <gtest/gtest.h>

#include "api/ai_agent.h"
#include "api/assistant.h"
#include "api/notify.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

// The JSON text must parse into an array; value() is taken directly.
std::vector<base::Json> steps(const char* json) { return base::ParseJson(json).value().items(); }

std::string planError(Server& s, const char* json) {
  base::Result<CheckedPlan> plan = checkPlan(s, steps(json));
  return plan.ok() ? "ok" : plan.error().message();
}

TEST(CheckPlan, RefusesWithTheStepAndItsReason) {
  Server s{Config{}, base::Logger(base::DiscardSink())};
  // Ops are trimmed before lookup, and a step that is not an object has an empty op in its
  // message. A room created earlier in the plan cannot be renamed or deleted later in it. A second
  // create with the name trimmed and case-folded is a duplicate. A name of only blanks is refused.
  struct Case {
    const char* steps;
    const char* error;
  } cases[] = {
      {"[]", "no steps"},
      {R"([{"op":"create_room","name":"Office"},{"op":" merge "}])",
       "step 2 (merge): unknown op; use create_room, rename_room, delete_room, move_device or rename_device"},
      {R"([{"op":"create_room","name":"Office"},{"op":"rename_room","room":"office","name":"Study"}])",
       "step 2 (rename_room): give the new room its final name when creating it"},
      {R"([{"op":"create_room","name":"Office"},{"op":"delete_room","room":"Office"}])",
       "step 2 (delete_room): give the new room its final name when creating it"},
      {R"([{"op":"create_room","name":"Office"},{"op":"create_room","name":"  OFFICE "}])",
       "step 2 (create_room): there is already a room called OFFICE"},
      {R"([{"op":"rename_room","room":"Attic","name":"x"}])", "step 1 (rename_room): no room \"Attic\"; call list_rooms"},
      {R"([{"op":"move_device","device_id":"lamp","room":""}])",
       "step 1 (move_device): no such device \"lamp\"; call find_devices"},
      {R"(["not an object"])", "step 1 (): unknown op; use create_room, rename_room, delete_room, move_device or rename_device"},
      {R"([{"op":"create_room","name":"   "}])", "step 1 (create_room): a room needs a name of 1 to 60 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(planError(s, c.steps), c.error) << c.steps;

  std::string longName(61, 'a');
  // 30 letters, three blanks and 29 letters make 62 characters. The blank run collapses to one,
  // giving 60, which is exactly the limit.
  std::string sixty = "[{\"op\":\"create_room\",\"name\":\"" + std::string(30, 'a') + "   " + std::string(29, 'b') + "\"}]";
  EXPECT_EQ(planError(s, sixty.c_str()), "ok") << "runs of blanks count as one";
  std::string tooLong = "[{\"op\":\"create_room\",\"name\":\"" + longName + "\"}]";
  EXPECT_EQ(planError(s, tooLong.c_str()), "step 1 (create_room): a room needs a name of 1 to 60 characters");

  // Forty create steps pass. A forty-first fails with a whole-plan error that names no step.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"op":"create_room","name":"R)" + std::to_string(i) + "\"}";
  EXPECT_EQ(planError(s, (forty + "]").c_str()), "ok");
  EXPECT_EQ(planError(s, (forty + R"(,{"op":"create_room","name":"R40"}])").c_str()), "at most 40 steps at a time");
}

TEST(CheckPlan, LinesNameWhatEachStepDoes) {
  Server s{Config{}, base::Logger(base::DiscardSink())};
  base::Result<CheckedPlan> plan = checkPlan(s, steps(R"([{"op":"create_room","name":"Office  Two"}])"));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // The double blank collapses in both the stored name and the line, and the line of a new room
  // starts with "＋".
  EXPECT_EQ(plan->lines, std::vector<std::string>{"＋Office Two"});
  EXPECT_EQ(plan->steps[0].Name, "Office Two");
}

// Any status up to 399 is success whatever the body. Otherwise the body's error.message is used
// when present. An error that is a plain string, or a body that is not JSON, is kept whole.
TEST(InnerErr, StatusAndMessage) {
  EXPECT_TRUE(innerErr(200, "{}").ok());
  EXPECT_TRUE(innerErr(399, "not json").ok());
  EXPECT_EQ(innerErr(502, "gateway down").error().message(), "gateway down");
  EXPECT_EQ(innerErr(404, R"({"error":{"code":"not_found","message":"no such room"}})").error().message(),
            "no such room");
  EXPECT_EQ(innerErr(400, R"({"error":"flat"})").error().message(), R"({"error":"flat"})");
  std::string wide;
  // 120 three-byte characters make 360 bytes. The cut at 300 bytes falls on a character boundary
  // (100 characters), and "…" is added after it.
  for (int i = 0; i < 120; ++i) wide += "房";  // 360 bytes
  std::string cut = innerErr(500, wide).error().message();
  EXPECT_EQ(cut, wide.substr(0, 300) + "…");
}

TEST(PushTo, GoesOnAfterAFailureAndReturnsTheFirstError) {
  Server s{Config{}, base::Logger(base::DiscardSink())};
  std::vector<std::string> called;
  // The hook records each call instead of reaching a service. A target without "notify." is sent
  // to the notify domain, as mobile_app_b shows.
  s.serviceHook = [&](const base::Context&, std::string_view domain, std::string_view service,
                      const std::vector<std::string>&, const base::Json& data) -> base::Status {
    called.push_back(std::string(domain) + "." + std::string(service) + " " + data["title"].string_value() + " " +
                     data["message"].string_value());
    if (service == "mobile_app_a") return base::Error("phone a is gone");
    if (service == "mobile_app_c") return base::Error("phone c is gone");
    return base::Ok();
  };
  // Phone a fails first, yet b and c are still called, and the first error (a's) is returned
  // rather than c's.
  base::Status st = pushTo(s, base::Context::Background(), {"notify.mobile_app_a", "mobile_app_b", "notify.mobile_app_c"},
                           "Tarvel", "hello");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "phone a is gone");
  EXPECT_EQ(called, (std::vector<std::string>{"notify.mobile_app_a Tarvel hello", "notify.mobile_app_b Tarvel hello",
                                              "notify.mobile_app_c Tarvel hello"}));
}

// Hours and minutes must each have exactly two digits, with no seconds and no surrounding blanks.
TEST(ValidClock, OnlyTwoDigitHoursAndMinutes) {
  for (const char* good : {"07:30", "00:00", "23:59"}) EXPECT_TRUE(validClock(good)) << good;
  for (const char* bad : {"7:30", "24:00", "07:30:00", "07:60", "", "ab:cd", " 7:30", "07:3 "})
    EXPECT_FALSE(validClock(bad)) << bad;
}

}  // namespace
}  // namespace tarvel::api
