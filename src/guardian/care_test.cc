/*
 * Tests of the care watch, run in UTC on 2026-01-20 with day histories built by hand. Each
 * careEval test sets up a CareState, settings and sensor states, then calls careEval once or twice
 * at chosen minutes. It checks the notice ids, their text through careText and the day record left
 * behind. Further tests cover gapInDaytime, the choice of watched sensors, all four languages of
 * careText, the round trip of both JSON files in a temporary directory, and the HH:MM shape check.
 */
#include "guardian/care.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::guardian {
namespace {

// Every time here is UTC, so local days and minutes of the day equal the civil fields passed to
// at().
const base::TimeZone kUTC = base::TimeZone::UTC();

// 2026-01-20 at hh:mm, UTC.
base::Time at(int hh, int mm, int day = 20) { return base::Time::FromCivil(2026, 1, day, hh, mm, 0, 0, 0); }

// Builds a state with the given device_class and last_changed. The class defaults to motion and
// the state to "on", which careEval accepts as activity.
ha::State sensor(std::string id, const base::Time& changed, std::string cls = "motion", std::string state = "on") {
  ha::State s;
  s.entity_id = std::move(id);
  s.state = std::move(state);
  s.attributes.Set("device_class", cls);
  s.last_changed = changed;
  return s;
}

// The person is "Mum", and that name then appears in English texts as "at Mum".
CareSettings enabled() {
  CareSettings s;
  s.Enabled = true;
  s.Person = "Mum";
  s.MorningBy = "10:00";
  return s;
}

// The ids of the notices.
std::vector<std::string> ids(const std::vector<CareInsight>& in) {
  std::vector<std::string> out;
  for (const CareInsight& i : in) out.push_back(i.ID);
  return out;
}

// Five other days before the 20th with these first minutes, gaps and fridge flags.
CareState history(std::vector<int> firsts, std::vector<int> gaps = {}, bool fridge = false) {
  // Keys run "2026-01-11", "2026-01-12" and on, one per entry, so up to nine entries stay inside
  // the 21-day window before the 20th and never collide with today's record.
  CareState st;
  for (std::size_t i = 0; i < firsts.size(); i++) {
    CareDay d;
    d.First = firsts[i];
    d.MaxGap = i < gaps.size() ? gaps[i] : 0;
    d.Fridge = fridge;
    st.Days["2026-01-1" + std::to_string(i + 1)] = d;
  }
  return st;
}

TEST(CareEval, MorningNeedsFiveDaysAndSixtyPercent) {
  // 06:30, 07:00, 07:15, 08:00, 11:00 and variations; nothing today yet.
  struct Case {
    std::vector<int> firsts;
    bool raised;
  };
  // The hall's 21:00 change on the 19th belongs to the day before, so today has no first activity
  // at 10:00 (600 minutes). In the first case 390, 420, 435 and 480 came by 600. In the second
  // only 390, 420 and 435 did, which still raises. Two of five does not, and four known days are
  // too few even with all four early.
  const Case cases[] = {
      {{390, 420, 435, 480, 660}, true},   // 4 of 5
      {{390, 420, 435, 660, 700}, true},   // 3 of 5
      {{390, 420, 620, 660, 700}, false},  // 2 of 5
      {{390, 420, 435, 480}, false},       // only 4 known days
  };
  for (const Case& c : cases) {
    CareState st = history(c.firsts);
    std::vector<ha::State> sensors = {sensor("binary_sensor.hall", at(21, 0, 19))};
    std::vector<CareInsight> got = careEval(at(10, 0), kUTC, st, enabled(), sensors, std::nullopt);
    EXPECT_EQ(ids(got), c.raised ? std::vector<std::string>{"care|morning"} : std::vector<std::string>{})
        << c.firsts.size() << " days, last " << c.firsts.back();
    if (c.raised) {
      EXPECT_EQ(got[0].Level, "alert");
      EXPECT_EQ(careText(1, got[0]),
                "It is 10:00 and there has been no movement at Mum yet (usually there is by now). Maybe give a call?");
    }
  }
  // Not before the time it is usually expected.
  CareState st = history({390, 420, 435, 480, 660});
  // At 09:59, one minute before morningBy, the same history that raises at 10:00 raises nothing.
  EXPECT_TRUE(careEval(at(9, 59), kUTC, st, enabled(), {}, std::nullopt).empty());
}

TEST(CareEval, FirstActivityAfterFourAndTheDayRecord) {
  CareState st;
  CareSettings s = enabled();
  // Activity at 03:30 is still the night; the first after 04:00 counts.
  careEval(at(3, 40), kUTC, st, s, {sensor("light.hall", at(3, 30), "")}, std::nullopt);
  // The 03:40 evaluation already created today's record, but with First -1 because the 03:30
  // change falls before 04:00.
  EXPECT_EQ(st.Days["2026-01-20"].First, -1);
  EXPECT_TRUE(st.Dirt) << "the first evaluation of the day makes its record";
  careEval(at(6, 20), kUTC, st, s, {sensor("light.hall", at(6, 15), "")}, std::nullopt);
  // 06:15 gives First 6 * 60 + 15 = 375, the first change after 04:00.
  EXPECT_EQ(st.Days["2026-01-20"].First, 6 * 60 + 15);
  // A sensor whose state is unknown, or a change after now, is no activity.
  careEval(at(7, 0), kUTC, st, s,
           {sensor("light.hall", at(6, 59), "", "unavailable"), sensor("binary_sensor.door", at(7, 5), "door")},
           std::nullopt);
  // Neither the unavailable light at 06:59 nor the door change at 07:05, five minutes after now,
  // moved Last from 06:15.
  EXPECT_EQ(st.Last, at(6, 15));
  // Records older than 21 days go.
  st.Days["2025-12-29"] = CareDay{400, 10, false};
  st.Days["2025-12-31"] = CareDay{400, 10, false};
  st.Dirt = false;
  careEval(at(7, 1), kUTC, st, s, {}, std::nullopt);
  // Counting back from 2026-01-20, 2025-12-29 is 22 days back and goes, while 2025-12-31 is 20
  // days back and stays. The pruning alone set Dirt again after it had been cleared.
  EXPECT_FALSE(st.Days.contains("2025-12-29"));
  EXPECT_TRUE(st.Days.contains("2025-12-31"));
  EXPECT_TRUE(st.Dirt);
  // Switched off: nothing changes.
  s.Enabled = false;
  CareState before = st;
  EXPECT_TRUE(careEval(at(12, 0), kUTC, st, s, {sensor("light.hall", at(11, 0), "")}, std::nullopt).empty());
  // Although the light changed at 11:00, the disabled watch did not record it as Last.
  EXPECT_EQ(st.Last, before.Last);
}

TEST(CareEval, QuietThresholdAndDaytimeHours) {
  struct Case {
    std::vector<int> gaps;  // of the other days
    int lastH, lastM, nowH, nowM;
    bool raised;
  };
  // A gap raises once it reaches the threshold: 179 minutes do not, 180 do. With a largest history
  // gap of 200, 08:00 to 12:59 is 299 minutes, one short of 300, and 13:00 reaches 300. From
  // 18:00, 21:59 still raises, but at 22:00 the night stops the notice.
  const Case cases[] = {
      {{}, 8, 0, 10, 59, false},                      // 179 minutes
      {{}, 8, 0, 11, 0, true},                        // 180: the fixed threshold
      {{100, 100, 100, 100, 100}, 8, 0, 11, 0, true},  // 150 is below the floor of 180
      {{100, 100, 100, 100, 200}, 8, 0, 12, 59, false},  // threshold 200 * 3 / 2 = 300
      {{100, 100, 100, 100, 200}, 8, 0, 13, 0, true},
      {{}, 18, 0, 21, 59, true},  // still daytime
      {{}, 18, 0, 22, 0, false},  // night
  };
  for (const Case& c : cases) {
    // Every history day has First 420, well before 10:00, and today has activity at the last time,
    // so the morning notice never joins these cases.
    std::vector<int> firsts(c.gaps.size(), 420);
    CareState st = history(firsts, c.gaps);
    std::vector<ha::State> sensors = {sensor("binary_sensor.hall", at(c.lastH, c.lastM))};
    // The first evaluation at the last activity records it as Last; the second measures the gap
    // from there.
    careEval(at(c.lastH, c.lastM), kUTC, st, enabled(), sensors, std::nullopt);
    std::vector<CareInsight> got = careEval(at(c.nowH, c.nowM), kUTC, st, enabled(), sensors, std::nullopt);
    EXPECT_EQ(ids(got), c.raised ? std::vector<std::string>{"care|quiet"} : std::vector<std::string>{})
        << c.lastH << ":" << c.lastM << " to " << c.nowH << ":" << c.nowM;
    // Only the 11:00 cases end on a 180-minute gap, so h is 180 / 60 = 3 and since is the last
    // activity's 08:00.
    if (c.raised && c.nowH == 11) {
      EXPECT_EQ(got[0].Params.at("h"), "3");
      EXPECT_EQ(got[0].Params.at("since"), "08:00");
      EXPECT_EQ(careText(1, got[0]), "No movement at Mum for 3 hours (last at 08:00): much quieter than usual.");
    }
  }
  // A gap that ends records its daytime minutes: 21:00 to 08:00 is 60 + 60.
  CareState st;
  // The 19th's evening change seeds Last; the 08:00 change on the 20th ends the gap and so records
  // it.
  careEval(at(21, 0, 19), kUTC, st, enabled(), {sensor("binary_sensor.hall", at(21, 0, 19))}, std::nullopt);
  careEval(at(8, 0), kUTC, st, enabled(), {sensor("binary_sensor.hall", at(8, 0))}, std::nullopt);
  EXPECT_EQ(st.Days["2026-01-20"].MaxGap, 60);  // from the day start at 04:00: 07:00-08:00
}

TEST(CareEval, GapInDaytime) {
  struct Case {
    base::Time from, to;
    int minutes;
  };
  // Each case traces the 07:00-22:00 window. 06:00 to 06:30 lies wholly before it, and 10:00 to
  // 12:30 gives 150 minutes inside it. Noon on the 18th to 09:00 on the 20th adds 600 minutes of
  // the 18th, a full 900-minute 19th and 120 minutes of the 20th. An end before the start gives 0.
  const Case cases[] = {
      {at(21, 0, 19), at(8, 0), 120},
      {at(6, 0), at(6, 30), 0},
      {at(10, 0), at(12, 30), 150},
      {at(12, 0, 18), at(9, 0), 600 + 900 + 120},
      {at(12, 0), at(11, 0), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gapInDaytime(c.from, c.to, kUTC), c.minutes) << base::FormatRFC3339(c.from);
}

TEST(CareEval, FridgeByEightyPercentAfterEight) {
  CareSettings s = enabled();
  s.Fridge = "binary_sensor.fridge";
  // The fridge last changed at 19:00 on the 19th, not today. The hall moved at 19:50, so neither
  // the morning nor the quiet notice can join in.
  std::optional<ha::State> fridge = sensor("binary_sensor.fridge", at(19, 0, 19), "door");
  std::vector<ha::State> active = {sensor("binary_sensor.hall", at(19, 50))};
  auto eval = [&](const CareSettings& set, int hh, int mm, bool days) {
    CareState st = history({420, 420, 420, 420, 420}, {}, days);
    return ids(careEval(at(hh, mm), kUTC, st, set, active, fridge));
  };
  EXPECT_EQ(eval(s, 20, 0, true), std::vector<std::string>{"care|fridge"});
  EXPECT_TRUE(eval(s, 19, 59, true).empty()) << "never before 20:00";
  EXPECT_TRUE(eval(s, 20, 0, false).empty()) << "the fridge is not usually opened";
  CareSettings none = enabled();
  EXPECT_TRUE(eval(none, 20, 0, true).empty()) << "no fridge sensor set";
  // Opened today: no notice.
  fridge = sensor("binary_sensor.fridge", at(12, 0), "door");
  // A change at 12:00 today counts as an opening today.
  EXPECT_TRUE(eval(s, 20, 0, true).empty());
}

TEST(CareSensors, CandidatesAndTheWatchList) {
  base::Time t = at(8, 0);
  std::vector<ha::State> states = {
      sensor("binary_sensor.leak", t, "moisture"), sensor("binary_sensor.garage", t, "garage_door"),
      sensor("light.hall", t, ""),                 sensor("sensor.temperature", t, "temperature"),
      sensor("binary_sensor.bed", t, "occupancy"),
  };
  auto names = [](const std::vector<ha::State>& v) {
    std::vector<std::string> out;
    for (const ha::State& s : v) out.push_back(s.entity_id);
    return out;
  };
  // Without listed entities, the moisture leak sensor and the temperature sensor drop out. The
  // light with no device class is kept, and the result comes in entity-id order.
  EXPECT_EQ(names(careSensors(states, CareSettings{})),
            (std::vector<std::string>{"binary_sensor.bed", "binary_sensor.garage", "light.hall"}));
  CareSettings listed;
  listed.Entities = {"sensor.temperature", "binary_sensor.leak"};
  // Once it is listed, the moisture sensor is watched even though its class is not a candidate
  // class.
  EXPECT_EQ(names(careSensors(states, listed)), std::vector<std::string>{"binary_sensor.leak"})
      << "a listed entity of another domain is never read";
}

TEST(CareText, FourLanguagesAndTheHomeWithoutAName) {
  // This quiet notice carries no person name, so its texts speak of the home. The fridge notice's
  // "name" parameter puts "Mum" in that place instead.
  CareInsight quiet{"care|quiet", "care", "warn", {{"h", "4"}, {"since", "09:15"}}};
  CareInsight fridge{"care|fridge", "care", "warn", {{"name", "Mum"}}};
  CareInsight morning{"care|morning", "care", "alert", {{"by", "09:30"}}};
  EXPECT_EQ(careText(0, quiet), "家里已经 4 小时没有活动了（最后一次在 09:15），比平时安静得多。");
  EXPECT_EQ(careText(1, quiet), "No movement at home for 4 hours (last at 09:15): much quieter than usual.");
  EXPECT_EQ(careText(2, quiet), "家で 4 時間動きがありません（最後は 09:15）。普段よりずっと静かです。");
  EXPECT_EQ(careText(3, quiet), "집에서 4시간째 움직임이 없어요(마지막 09:15). 평소보다 훨씬 조용해요.");
  EXPECT_EQ(careText(1, fridge),
            "The fridge at Mum has not been opened today, though it is every day. Maybe check they have eaten?");
  EXPECT_EQ(careText(0, fridge), "Mum今天一次都没开过冰箱，平时每天都会开。可能没吃饭，问问看？");
  EXPECT_EQ(careText(0, morning), "到 09:30 了，家里还没有任何活动（平时这时已经起来了）。要不要打个电话问问？");
  EXPECT_EQ(careText(2, morning),
            "09:30 になりましたが、家でまだ動きがありません（普段はこの時間には起きています）。電話してみますか？");
  EXPECT_EQ(careText(3, morning),
            "09:30인데 집에서 아직 움직임이 없어요(평소엔 이 시간이면 일어나 있어요). 전화해 볼까요?");
  // An id that is not the watch's comes back unchanged as the text.
  EXPECT_EQ(careText(1, CareInsight{"other|x", "other", "info", {}}), "other|x");
}

TEST(CareFiles, SettingsAndDaysRoundTripCompactly) {
  base::TempDir dir = *base::TempDir::Make("care-test-");
  EXPECT_EQ(careSettings(dir.path()).MorningBy, "10:00") << "defaults without a file";
  CareSettings s = enabled();
  s.MorningBy = "";
  ASSERT_TRUE(saveCareSettings(dir.path(), s).ok());
  // The file is compact JSON holding every field, including the empty entities list and the empty
  // morningBy.
  EXPECT_EQ(*base::ReadFile(dir.Join("care.json")),
            R"({"enabled":true,"person":"Mum","entities":[],"fridge":"","morningBy":""})");
  EXPECT_EQ(careSettings(dir.path()).MorningBy, "10:00") << "stored empty, read as the default";
  // Saving with an empty data directory fails.
  EXPECT_FALSE(saveCareSettings("", s).ok());

  CareState st;
  st.Days["2026-01-20"] = CareDay{-1, 0, false};
  careSave(dir.path(), st);
  EXPECT_FALSE(base::Exists(dir.Join("care_days.json"))) << "nothing changed";
  st.Dirt = true;
  careSave(dir.path(), st);
  // A successful write clears Dirt.
  EXPECT_FALSE(st.Dirt);
  EXPECT_EQ(*base::ReadFile(dir.Join("care_days.json")), R"({"days":{"2026-01-20":{"first":-1,"maxGap":0,"fridge":false}}})");
  CareState back;
  careLoad(dir.path(), back);
  EXPECT_EQ(back.Days, st.Days);
  // Overwriting the good file with broken JSON must not wipe back: careLoad then keeps its one
  // day.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("care_days.json"), "{broken").ok());
  careLoad(dir.path(), back);
  EXPECT_EQ(back.Days.size(), 1u) << "an unreadable file leaves the state as it is";
}

TEST(CareSettingsShape, MorningBy) {
  // "ab:cd" passes because only the shape is checked. Single-digit hours, a missing colon,
  // seconds, an empty string and a three-digit hour all fail.
  for (const char* ok : {"09:30", "ab:cd", "00:00"}) EXPECT_TRUE(careMorningShape(ok)) << ok;
  for (const char* bad : {"9:30", "09:3", "0930", "09:30:00", "", "093:0"}) EXPECT_FALSE(careMorningShape(bad)) << bad;
}

}  // namespace
}  // namespace tarvel::guardian
