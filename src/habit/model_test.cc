/*
 * Checks Train and Predict on small hand-built sample sets laid on a fixed local calendar, checks
 * that a model's JSON form decodes and re-encodes to the same bytes, and compares a trained model
 * with an external Python script over generated samples. at() places every time relative to
 * kMonday. generated() builds a repeatable sample stream, and RefQuery and RefRequest carry that
 * stream and the prediction queries to the script as JSON. The script's JSON answer is read back
 * field by field. Missing or non-numeric fields read as NaN, so they fail any comparison.
 */
#include "habit/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::habit {
namespace {

// Monday 2024-06-03 00:00 at +02:00.
const base::Time kMonday = base::Time::Unix(1717365600).WithOffset(7200);

// Day 0 is Monday and day d falls d days later, so day 5 is Saturday. Hour, minute and second are
// added as a plain duration on top of that.
base::Time at(int day, int hour, int minute, int second = 0) {
  return kMonday.Add(std::chrono::hours(24 * day + hour) + std::chrono::minutes(minute) + std::chrono::seconds(second));
}

TEST(HabitModel, CountsSlotsFollowsAndDecay) {
  // Weekday 07:10 then 07:25 (15 minutes: a follow), a weekend sample, a repeat.
  std::vector<Sample> s = {{at(0, 7, 10), "lamp|turnOn"},
                           {at(0, 7, 25), "kettle|turnOn"},
                           {at(0, 7, 40, 1), "tv|turnOn"},    // 15 min 1 s after: no follow
                           {at(0, 7, 41), "tv|turnOn"},       // itself: never a follow
                           {at(5, 23, 59), "lamp|turnOff"}};  // Saturday
  // A half-life of 0 falls back to 21 days. Now is midnight three weeks after kMonday, so every
  // sample lies in the past.
  Model m = Train(s, at(21, 0, 0), 0);
  EXPECT_EQ(m.HalfLife, 21);
  EXPECT_EQ(m.Samples, 5);
  ASSERT_EQ(m.Follow.size(), 1u);
  EXPECT_EQ(m.Follow["lamp|turnOn"].size(), 1u);
  // The follow weight takes the later sample's age: 504 h − 7 h 25 min = 496.58 h = 20.69 days.
  // Divided by the 21-day half-life that is 0.985, and 0.5^0.985 ≈ 0.505.
  EXPECT_NEAR(m.Follow["lamp|turnOn"]["kettle|turnOn"], std::pow(0.5, (21 * 24 - 7 - 25 / 60.0) / 24 / 21), 1e-12);
  // 07:10 on a weekday falls in row 0, half-hour 7 × 2 = 14.
  EXPECT_GT(m.Slot["lamp|turnOn"][0][14], 0);
  // 23:59 on Saturday falls in row 1 (weekend), half-hour 47.
  EXPECT_GT(m.Slot["lamp|turnOff"][1][47], 0);
  EXPECT_EQ(m.Slot.size(), m.Total.size());
  // A sample one half-life old weighs 0.5; one after now weighs 1.
  Model half = Train({{at(0, 8, 0), "a|x"}, {at(30, 8, 0), "b|x"}}, at(21, 8, 0), 21);
  EXPECT_DOUBLE_EQ(half.Total["a|x"], 0.5);
  // The second sample lies nine days after now, and its weight is capped at 1 rather than growing.
  EXPECT_DOUBLE_EQ(half.Total["b|x"], 1);
  // Under 40 samples: starting weights, no evaluation; not ready under 20.
  EXPECT_EQ(m.W, (std::vector<double>{1, 1, 0.3}));
  EXPECT_EQ(m.Eval.N, 0);
  EXPECT_FALSE(m.Ready());
}

TEST(HabitModel, PredictSkipsPreviousAndOrdersTies) {
  std::vector<Sample> s;
  for (int d = 0; d < 10; d++) {
    s.push_back({at(d, 7, 0), "a|on"});
    s.push_back({at(d, 7, 5), "b|on"});
    s.push_back({at(d, 12, 0), "c|on"});
  }
  // Thirty samples make the model ready (at least 20) but are too few to fit weights.
  Model m = Train(s, at(10, 0, 0), 0);
  ASSERT_TRUE(m.Ready());
  // Right after a, a is never predicted again and b follows with reason "after".
  std::vector<Prediction> p = Predict(m, at(10, 7, 3), {{at(10, 7, 0), "a|on"}}, 5);
  // Only three actions exist and a is excluded as the action just taken, so asking for 5 returns
  // 2.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Action, "b|on");
  EXPECT_EQ(p[0].Reason, "after");
  EXPECT_EQ(p[1].Action, "c|on");
  // 16 minutes later there is no previous action.
  p = Predict(m, at(10, 7, 16), {{at(10, 7, 0), "a|on"}}, 5);
  ASSERT_EQ(p.size(), 3u);
  for (const Prediction& x : p) EXPECT_NE(x.Reason, "after");
  // k of 0 asks for no predictions.
  EXPECT_TRUE(Predict(m, at(10, 7, 16), {}, 0).empty());
  // Equal probabilities come in ascending key order.
  Model tie = Train({{at(0, 9, 0), "z|on"}, {at(0, 12, 0), "y|on"}}, at(0, 12, 0), 1e9);
  p = Predict(tie, at(0, 3, 0), {}, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Action, "y|on");
  EXPECT_EQ(p[0].P, 0.5);
  // A default Model has an empty Total, so it predicts nothing.
  EXPECT_TRUE(Predict(Model{}, at(0, 0, 0), {}, 3).empty());
}

TEST(HabitModel, JsonRoundTripKeepsBytes) {
  std::vector<Sample> s;
  // One action repeated never forms a follow, which leaves Follow empty. The encoder must still
  // write it as an empty object.
  for (int d = 0; d < 30; d++) s.push_back({at(d, 7, 30), "dev|turnOn"});
  Model m = Train(s, at(30, 0, 0), 0);
  auto text = base::ToJson(m);
  ASSERT_TRUE(text.ok());
  Model back;
  ASSERT_TRUE(base::DecodeJson(*text, back).ok());
  EXPECT_TRUE(back.WellFormed());
  EXPECT_EQ(*base::ToJson(back), *text);
  // Midnight at +02:00 is 22:00 UTC on the previous day. The check shows that TrainedAt is stored
  // in UTC.
  EXPECT_NE(text->find("\"trainedAt\":\"2024-07-02T22:00:00Z\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"follow\":{}"), std::string::npos);
  // Dropping the weekend row leaves a table with only one row, which WellFormed must reject.
  back.Slot["dev|turnOn"].pop_back();
  EXPECT_FALSE(back.WellFormed());
}

// The model against the independent transcription in tests/ref: the weights and the raw
// probabilities agree to 1e-9, the evaluation and the rounded predictions exactly.
std::vector<Sample> generated(int n) {
  static const char* kActions[] = {"lamp|turnOn", "lamp|turnOff", "kettle|turnOn", "blind|open", "blind|close",
                                   "tv|turnOn"};
  std::vector<Sample> s;
  unsigned x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return static_cast<int>((x >> 16) & 0x7fff);
  };
  base::Time t = kMonday;
  for (int i = 0; i < n; i++) {
    // A third of the gaps lie within the follow window, the rest up to 18 hours.
    int gap = next() % 3 == 0 ? 60 + next() % 900 : 1800 + next() * 2;
    t = t.Add(std::chrono::seconds(gap));
    int a = static_cast<int>(next() % 6);
    if (i % 7 == 3) a = 2;  // a kettle after most mornings' lamp
    s.push_back({t, kActions[a]});
  }
  return s;
}

struct RefQuery {
  base::Time Now;
  std::vector<Sample> History;
  int K = 4;
};
void jsonFields(base::JsonRecord& r, RefQuery& q) {
  r.Name("ref.Query").Field("now", q.Now).Field("history", q.History).Field("k", q.K);
}
struct RefRequest {
  std::vector<Sample> Samples;
  base::Time Now;
  std::vector<RefQuery> Queries;
};
void jsonFields(base::JsonRecord& r, RefRequest& q) {
  r.Name("ref.Request").Field("samples", q.Samples).Field("now", q.Now).Field("queries", q.Queries);
}

double num(const base::Json& j) { return j.Double().value_or(NAN); }

TEST(HabitModel, AgreesWithReference) {
  // 39 is just under the 40-sample threshold for fitting and evaluation, 40 is exactly at it, and
  // 300 gives enough data for the weights to move.
  for (int n : {39, 40, 300}) {
    SCOPED_TRACE(n);
    RefRequest req;
    req.Samples = generated(n);
    const std::vector<Sample>& s = req.Samples;
    // Now is three hours after the last sample, so no previous action applies to the first query.
    req.Now = s.back().At.Add(std::chrono::hours(3));
    // The queries are: now with no history; 5 minutes after the middle sample, with history up to
    // and including it, so that sample counts as previous; and 2 minutes after the last sample,
    // with everything.
    req.Queries = {{req.Now, {}},
                   {s[n / 2].At.Add(std::chrono::minutes(5)), std::vector<Sample>(s.begin(), s.begin() + n / 2 + 1)},
                   {s.back().At.Add(std::chrono::minutes(2)), s}};
    Model m = Train(s, req.Now, 0);
    std::string dir = ::testing::TempDir();
    std::string in = dir + "/habit_ref_in.json", out = dir + "/habit_ref_out.json";
    ASSERT_TRUE(base::WriteFileDurable(in, *base::ToJson(req)).ok());
    std::string cmd = "/usr/bin/python3 " TARVEL_SOURCE_DIR "/tests/ref/habit_model.py <" + in + " >" + out;
    // Any non-zero exit status from the shell or the script fails the test before the output is
    // read.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto got = base::ReadFile(out);
    ASSERT_TRUE(got.ok());
    auto ref = base::ParseJson(*got);
    ASSERT_TRUE(ref.ok());
    const base::Json& rm = (*ref)["model"];
    // Fitted weights are compared within 1e-9 because the two sides may differ in floating-point
    // order.
    for (std::size_t l = 0; l < 3; l++) EXPECT_NEAR(m.W[l], num(rm["w"][l]), 1e-9);
    EXPECT_EQ(m.Eval.N, num(rm["eval"]["n"]));
    // Exact equality holds because both sides round these shares to three decimals.
    EXPECT_EQ(m.Eval.Top1, num(rm["eval"]["top1"]));
    EXPECT_EQ(m.Eval.Top3, num(rm["eval"]["top3"]));
    // The newest quarter is held out: 300 − 225 = 75 and 40 − 30 = 10. At 39 there is no
    // evaluation.
    EXPECT_EQ(m.Eval.N, n >= 40 ? n - 3 * n / 4 : 0);
    if (n == 300) {
      EXPECT_NE(m.W, (std::vector<double>{1, 1, 0.3}));
    }
    for (std::size_t i = 0; i < req.Queries.size(); i++) {
      const RefQuery& q = req.Queries[i];
      const base::Json& rq = (*ref)["queries"][i];
      // Score receives the same previous action that Predict derives, so the raw probabilities
      // line up with the script's.
      Scored sc = Score(m, q.Now, PrevOf(q.History, q.Now));
      ASSERT_EQ(sc.P.size(), rq["p"].size());
      for (std::size_t k = 0; k < sc.P.size(); k++) EXPECT_NEAR(sc.P[k], num(rq["p"][k]), 1e-9);
      std::vector<Prediction> ps = Predict(m, q.Now, q.History, q.K);
      const base::Json& rp = rq["predictions"];
      ASSERT_EQ(ps.size(), rp.size());
      for (std::size_t k = 0; k < ps.size(); k++) {
        EXPECT_EQ(ps[k].Action, rp[k]["action"].string_value());
        EXPECT_EQ(ps[k].P, num(rp[k]["p"]));
        EXPECT_EQ(ps[k].Reason, rp[k]["reason"].string_value());
      }
    }
  }
}

}  // namespace
}  // namespace tarvel::habit
