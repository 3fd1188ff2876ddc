/*
 * Tests of the cabinet's consumables on the CabinetTest fixture, with its clock, identity table
 * and usage figures. Consumables are put in through PutConsumable, with installation times set
 * relative to home.now, and read back through Status. That covers the order of validation, what an
 * update keeps, replacement, day and hour estimates, and ordering by life left. The last tests
 * check the attention items built from warranties and consumables, and the status's JSON form.
 */
#include <gtest/gtest.h>

#include "guardian/cabinet.h"
#include "guardian/cabinet_test_support.h"

namespace tarvel::guardian {
namespace {

using testing::CabinetTest;
using testing::errorOf;
using testing::kDay;

// A filter with the given lifetimes; a zero leaves that lifetime out.
Consumable part(std::string name, std::int64_t days = 0, std::int64_t hours = 0) {
  Consumable c;
  c.Name = std::move(name);
  c.Kind = "filter";
  c.LifetimeDays = days;
  c.LifetimeHours = hours;
  return c;
}

class ConsumablesTest : public CabinetTest {
 protected:
  // A consumable fitted `ago` before now.
  Consumable fitted(Consumable c, base::Duration ago) {
    // Returns the stored consumable with its new id. A refusal fails the test and returns the
    // input as given.
    c.InstalledAt = home.now.Add(-ago);
    base::Result<Consumable> r = cab->PutConsumable(c);
    EXPECT_TRUE(r.ok()) << errorOf(r);
    return r.ok() ? *r : c;
  }
  ConsumableStatus statusOf(const std::string& id) {
    for (ConsumableStatus& s : cab->Status())
      if (s.Part.ID == id) return s;
    ADD_FAILURE() << "no status of " << id;
    return {};
  }
};

TEST_F(ConsumablesTest, PutChecksInOrder) {
  auto with = [](auto change) {
    Consumable c = part("Filter", 90);
    change(c);
    return c;
  };
  // Each case carries two faults, so the error it gets shows which check runs first: name and kind
  // before the device, the device before negative numbers, negative numbers before the source, and
  // the source before the id.
  struct Case {
    Consumable c;
    std::string error;
  } cases[] = {
      {with([](Consumable& c) { c.Name = "  "; }), "a consumable needs a name and a kind"},
      {with([](Consumable& c) { c.Kind = ""; c.Device = "nope"; }), "a consumable needs a name and a kind"},
      {with([](Consumable& c) { c.Device = "nope"; c.OnHand = -1; }), R"(no such device "nope")"},
      {with([](Consumable& c) { c.LifetimeDays = -1; c.Source = "x"; }), "negative numbers are not allowed"},
      {with([](Consumable& c) { c.LifetimeHours = -1; }), "negative numbers are not allowed"},
      {with([](Consumable& c) { c.OnHand = -1; }), "negative numbers are not allowed"},
      {with([](Consumable& c) { c.Source = "Usage"; c.ID = "nope"; }), "source is manufacturer, usage or manual"},
      {with([](Consumable& c) { c.ID = "nope"; }), "no such consumable"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(cab->PutConsumable(c.c)), c.error);
  // None of the refusals committed anything: there are no consumables and no cabinet file.
  EXPECT_TRUE(cab->Status().empty());
  EXPECT_FALSE(base::Exists(file("guardian/cabinet.json")));
  // The refusals left the list never started: the next save writes it as null.
  ASSERT_TRUE(cab->Update("d_lamp", DeviceRecord{}).ok());
  EXPECT_NE(base::ReadFile(file("guardian/cabinet.json")).value_or("").find("\"consumables\": null"),
            std::string::npos);
}

TEST_F(ConsumablesTest, AddingAndReplacingOne) {
  Consumable c = part("Filter", 90);
  c.Device = "fan.hall";
  c.History = {{base::Time::Unix(100), "bought", "", ""}};
  base::Result<Consumable> added = cab->PutConsumable(c);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->ID.size(), 12u);
  // "fan.hall" was resolved to its device "d_fan".
  EXPECT_EQ(added->Device, "d_fan");
  EXPECT_EQ(added->Source, "manual");
  EXPECT_EQ(added->InstalledAt, home.now);
  // The caller's "bought" entry stays, and the "installed" entry follows it.
  ASSERT_EQ(added->History.size(), 2u);
  EXPECT_EQ(added->History[1], (ServiceEntry{home.now, "installed", "", ""}));
  Consumable second = cab->PutConsumable(part("Brush", 30)).value();

  home.Advance(kDay);
  Consumable change = part("Better filter");
  change.ID = added->ID;
  change.Source = "usage";
  change.History = {{base::Time::Unix(5), "forged", "", ""}};
  // The update leaves out device, lifetime and installation time. The stored record loses the
  // first two and takes the advanced now as its installation time; the forged history is ignored.
  base::Result<Consumable> replaced = cab->PutConsumable(change);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->Name, "Better filter");
  EXPECT_EQ(replaced->Device, "");
  EXPECT_EQ(replaced->LifetimeDays, 0);
  EXPECT_EQ(replaced->InstalledAt, home.now);  // left out: now
  EXPECT_EQ(replaced->History, added->History);
  // It kept its place in the list.
  std::vector<ConsumableStatus> all = cab->Status();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Part.ID, second.ID);  // 29/30 of its life left beats unknown
  EXPECT_EQ(all[1].Part, *replaced);

  start();
  EXPECT_EQ(cab->Status().size(), 2u);
  EXPECT_TRUE(cab->RemoveConsumable(second.ID).ok());
  // The second removal finds nothing and fails.
  EXPECT_FALSE(cab->RemoveConsumable(second.ID).ok());
  start();
  EXPECT_EQ(cab->Status().size(), 1u);
}

TEST_F(ConsumablesTest, Replaced) {
  EXPECT_EQ(errorOf(cab->Replaced("nope", "")), "no such consumable");
  // 50 of 60 days leaves a sixth, so ok; 59 of 60 leaves 1/60, so soon.
  Consumable none = fitted(part("Bag", 60), 50 * kDay);
  Consumable two = part("Filter", 60);
  two.OnHand = 2;
  two = fitted(two, 59 * kDay);
  ASSERT_EQ(statusOf(two.ID).State, "soon");
  base::Result<Consumable> r = cab->Replaced(two.ID, "new one from the box");
  ASSERT_TRUE(r.ok());
  // OnHand falls from 2 to 1, and the fresh installation turns the state back to ok.
  EXPECT_EQ(r->OnHand, 1);
  EXPECT_EQ(r->InstalledAt, home.now);
  EXPECT_EQ(r->History.back(), (ServiceEntry{home.now, "replaced", "", "new one from the box"}));
  EXPECT_EQ(statusOf(two.ID).State, "ok");
  r = cab->Replaced(none.ID, "");
  ASSERT_TRUE(r.ok());
  // With no spare, OnHand stays 0, and the history holds just installed and replaced.
  EXPECT_EQ(r->OnHand, 0);
  EXPECT_EQ(r->History.size(), 2u);
}

TEST_F(ConsumablesTest, TimeBasedEstimates) {
  struct Case {
    int daysAgo;
    const char* state;
    double remaining;
  } cases[] = {{90, "due", 0}, {120, "due", 0}, {77, "soon", 1 - 77.0 / 90}, {76, "ok", 1 - 76.0 / 90}, {0, "ok", 1}};
  // 90 days used leaves 0 and 120 days a negative share clamped to 0; both are due. 77 days leaves
  // 0.144, soon, and 76 leaves 0.156, ok.
  for (const Case& c : cases) {
    Consumable p = fitted(part("Filter", 90), c.daysAgo * kDay);
    ConsumableStatus s = statusOf(p.ID);
    EXPECT_EQ(s.State, c.state) << c.daysAgo;
    EXPECT_NEAR(s.Remaining, c.remaining, 1e-9) << c.daysAgo;
    EXPECT_EQ(s.DueAt, p.InstalledAt.Add(90 * kDay));
    EXPECT_FALSE(s.UsedHours);
    EXPECT_EQ(s.EstimateNote, "from the lifetime you entered");
    ASSERT_TRUE(cab->RemoveConsumable(p.ID).ok());
  }
  // 1 - 77/90 is about 0.144, within the 0.15 limit for soon.
  EXPECT_NEAR(statusOf(fitted(part("Filter", 90), 77 * kDay).ID).Remaining, 0.144, 0.001);
}

TEST_F(ConsumablesTest, UseBasedEstimates) {
  // fan.hall's 999999 minutes would dominate if they counted, so the result of 950 shows only
  // d_lamp's entities count; 950 * 60 + 59 minutes truncate to 950. 950 of 1000 hours leaves 0.05,
  // which beats 80/90 by days.
  usage = {{"light.bedroom", 950 * 60 + 59}, {"sensor.lamp_power", 10}, {"fan.hall", 999999}};
  Consumable both = part("Bulb", 90, 1000);
  both.Device = "d_lamp";
  both.Source = "usage";
  both = fitted(both, 10 * kDay);
  ConsumableStatus s = statusOf(both.ID);
  EXPECT_EQ(s.UsedHours, 950);
  EXPECT_NEAR(s.Remaining, 0.05, 1e-9);
  EXPECT_EQ(s.State, "soon");
  EXPECT_EQ(s.EstimateNote, "estimated from how long the device was on");
  // Installed 10 days ago, so usage is asked for 11 days.
  EXPECT_EQ(usageAsked, std::vector<int>{11});

  // The time-based share wins when it is the smaller.
  usage = {{"light.bedroom", 60}};
  s = statusOf(both.ID);
  EXPECT_EQ(s.UsedHours, 1);
  // 60 minutes make 1 hour and leave 0.999, so the days share of 80/90 wins.
  EXPECT_NEAR(s.Remaining, 80.0 / 90, 1e-9);

  // Hours only and no device, or no usage, or a device the identities do not know:
  // unknown, and the intelligence is not asked.
  ASSERT_TRUE(cab->RemoveConsumable(both.ID).ok());
  usageAsked.clear();
  Consumable loose = fitted(part("Cartridge", 0, 100), kDay);
  s = statusOf(loose.ID);
  EXPECT_EQ(s.State, "unknown");
  // With no estimate the state is unknown and Remaining keeps its initial 1.
  EXPECT_EQ(s.Remaining, 1);
  EXPECT_FALSE(s.UsedHours);
  EXPECT_FALSE(s.DueAt);
  Consumable stale = part("Brush", 0, 100);
  stale.Device = "d_fan";
  stale = fitted(stale, kDay);
  identities.erase("d_fan");
  EXPECT_EQ(statusOf(stale.ID).State, "unknown");
  // A failed identity lookup stops usedHours before usage is asked.
  EXPECT_TRUE(usageAsked.empty());
}

TEST_F(ConsumablesTest, UsageReachesBack35DaysAtMost) {
  usage = {{"fan.hall", 120}};
  // Installed 34 days ago, the consumable asks for 35 days, and 2 of 100 hours leave 0.98, ok. At
  // 35 days it is beyond reach, so unknown and no call.
  for (auto [daysAgo, state, asked] : {std::tuple{34, "ok", 35}, std::tuple{35, "unknown", 0}}) {
    usageAsked.clear();
    Consumable c = part("Filter", 0, 100);
    c.Device = "fan.hall";
    c.Source = "manufacturer";
    c = fitted(c, daysAgo * kDay);
    ConsumableStatus s = statusOf(c.ID);
    EXPECT_EQ(s.State, state) << daysAgo;
    EXPECT_EQ(s.EstimateNote, "from the manufacturer's schedule");
    EXPECT_EQ(usageAsked, asked ? std::vector<int>{asked} : std::vector<int>{}) << daysAgo;
    ASSERT_TRUE(cab->RemoveConsumable(c.ID).ok());
  }
  withUsage = false;
  // Without a usage source, even a consumable fitted a day ago stays unknown.
  start();
  Consumable c = part("Filter", 0, 100);
  c.Device = "fan.hall";
  EXPECT_EQ(statusOf(fitted(c, kDay).ID).State, "unknown");
}

TEST_F(ConsumablesTest, StatusCallsTheIntelligenceWithoutTheCabinetLock) {
  // A usage source that reads the cabinet would wait forever if Status held its lock.
  withUsage = false;
  start();
  // This usage callback reads Records from inside Status, and 600 minutes give 10 hours.
  cab = std::make_unique<Cabinet>(
      home, [this](std::string_view ref) -> std::optional<Identity> { return identities.at(std::string(ref)); },
      [this](int) {
        EXPECT_TRUE(cab->Records().empty());
        return std::vector<UsageFigure>{{"fan.hall", 600}};
      },
      dir.path(), base::Logger(base::DiscardSink()));
  Consumable c = part("Filter", 0, 100);
  c.Device = "d_fan";
  EXPECT_EQ(statusOf(fitted(c, kDay).ID).UsedHours, 10);
}

TEST_F(ConsumablesTest, SortedByLifeLeftTiesInListOrder) {
  // A has half its life left, B no lifetime, C a tenth and D half. A and D tie and keep their list
  // order, and B's unknown status sorts last.
  Consumable a = fitted(part("A", 100), 50 * kDay);
  Consumable b = fitted(part("B"), kDay);
  Consumable c = fitted(part("C", 10), 9 * kDay);
  Consumable d = fitted(part("D", 200), 100 * kDay);
  std::vector<std::string> order;
  for (const ConsumableStatus& s : cab->Status()) order.push_back(s.Part.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "D", "B"}));
}

TEST_F(ConsumablesTest, Reminders) {
  auto warranty = [&](const std::string& device, std::string name, std::optional<base::Duration> in) {
    DeviceRecord v;
    v.Name = std::move(name);
    if (in) v.WarrantyEnd = home.now.Add(*in);
    ASSERT_TRUE(cab->Update(device, v).ok());
  };
  know(Identity{"d_a", "", "", "", {}}, {});
  know(Identity{"d_b", "", "", "", {}}, {});
  know(Identity{"d_c", "", "", "", {}}, {});
  // 30 days ahead shows as 31 days, and 36 hours as 2, with the device id standing in for the
  // missing name. An ended warranty, one 31 days away and one without an end give no item.
  warranty("d_fan", "Hall fan", 30 * kDay);
  warranty("d_lamp", "", std::chrono::hours(36));
  warranty("d_a", "ended", -kDay);
  warranty("d_b", "too far", 31 * kDay);
  warranty("d_c", "none", std::nullopt);
  // Updating d_b a second time adds no second item.
  warranty("d_b", "too far", 31 * kDay);
  know(Identity{"d_new", "", "", "", {}}, {});
  warranty("d_new", "", 10 * kDay);
  ASSERT_TRUE(cab->MarkReplacement("d_new", "d_c").ok());  // a replaced device raises none

  // The water filter is at the end of its 90 days with no spare. The brush, at 80 of 90 days, is
  // soon but has one spare, so it gets no no-spare remark. Fine has nearly all its life left and
  // gives no item.
  Consumable due = fitted(part("Water filter", 90), 90 * kDay);
  Consumable soon = part("Brush", 90);
  soon.OnHand = 1;
  soon = fitted(soon, 80 * kDay);
  fitted(part("Fine", 90), kDay);

  std::vector<AttentionEntry> items = cab->Attention();
  // Two warranty items come first, then the two consumable items.
  ASSERT_EQ(items.size(), 4u);
  AttentionEntry fan{"warranty", "info", 1.2, {"保修快到期", "Warranty ending"}, "warranty:d_fan", "d_fan", home.now,
                     "Hall fan's warranty ends in 31 days — report any fault before then.",
                     {"Hall fan 的保修还有 31 天到期，有问题请尽快报修。",
                      "Hall fan's warranty ends in 31 days — report any fault before then."},
                     "open_cabinet"};
  EXPECT_EQ(items[0], fan);
  EXPECT_EQ(items[1].Key, "warranty:d_lamp");
  EXPECT_EQ(items[1].Detail, "d_lamp's warranty ends in 2 days — report any fault before then.");
  AttentionEntry water{"consumable", "info", 1.3, {"耗材更换", "Consumable"}, "consumable:" + due.ID, due.ID, home.now,
                       "Water filter due for replacement (estimate); no spare on hand",
                       {"Water filter 到更换时间了（估计），家里没有备件",
                        "Water filter due for replacement (estimate); no spare on hand"},
                       "open_consumables"};
  EXPECT_EQ(items[2], water);
  EXPECT_EQ(items[3].Key, "consumable:" + soon.ID);
  EXPECT_EQ(items[3].DetailText, (Text{"Brush 快到更换时间了（估计）", "Brush due soon (estimate)"}));
}

TEST_F(ConsumablesTest, StatusJSON) {
  Consumable c = part("Filter", 90);
  c.PartNumber = "F-1";
  // 77 of 90 days leaves 0.1444..., which is soon, and dueAt comes 90 days after installation.
  c.InstalledAt = base::Time::Unix(1767225600).Add(-77 * kDay);
  c = cab->PutConsumable(c).value();
  ConsumableStatus s = statusOf(c.ID);
  // A UsedHours present as 0 is written, while the empty device and the zero lifetimeHours are
  // left out.
  s.UsedHours = 0;
  EXPECT_EQ(base::ToJson(s).value(),
            R"({"id":")" + c.ID +
                R"(","kind":"filter","name":"Filter","partNumber":"F-1","installedAt":"2025-10-16T00:00:00Z",)"
                R"("lifetimeDays":90,"source":"manual","onHand":0,)"
                R"("history":[{"at":"2025-10-16T00:00:00Z","what":"installed"}],"dueAt":"2026-01-14T00:00:00Z",)"
                R"("usedHours":0,"remaining":0.1444444444444445,"state":"soon",)"
                R"("estimateNote":"from the lifetime you entered"})");
}

}  // namespace
}  // namespace tarvel::guardian
