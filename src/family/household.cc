/*
 * Turns the family's stored dates, household items and upkeep tasks into views for one day.
 * makeDateView finds each date's next solar or lunar occurrence, the days until it, the years it
 * marks and the days since it. The three list builders wrap every record, then stable-sort soonest
 * first. The toJson overloads write the stored record's own fields followed by the computed ones.
 * dateValid decides whether a date may be stored; all day counts assume midnights, because seconds
 * are divided by whole days.
 */
#include "family/household.h"

#include <algorithm>
#include <array>

#include "base/json_record.h"
#include "lunar/lunar.h"

namespace tarvel::family {

namespace {

constexpr std::int64_t kDay = 86400;

// Integer division truncates toward zero and is exact between midnights; the result is negative
// when to is before from.
std::int64_t daysBetween(const base::Time& from, const base::Time& to) { return (to.sec - from.sec) / kDay; }

struct Ymd {
  int y, m, d;
};
// Reads the civil date in UTC, so the Time should be a UTC midnight.
Ymd ymd(const base::Time& midnight) {
  const base::Time::Civil c = midnight.UTC().ToCivil();
  return {c.year, c.month, c.day};
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month and day in year y; 29 February becomes the 28th in a common year.
base::Time inYear(int y, int m, int d) {
  // A 2000-02-29 birthday gives 2026-02-28, which is 49 days after 2026-01-10, and 2028-02-29 in
  // the leap year 2028.
  if (m == 2 && d == 29 && !leapYear(y)) d = 28;
  return base::Time::FromCivil(y, m, d, 0, 0, 0, 0, 0);
}

}  // namespace

void toJson(const dateView& v, base::JsonWriter& w) {
  base::JsonRecord r(w);
  // jsonFields takes a mutable record because the same function is also used for reading.
  jsonFields(r, const_cast<familyDate&>(v.date));
  // Field takes references, so the computed values are copied into locals first.
  std::string next = v.nextDate, text = v.lunarText;
  std::int64_t days = v.days, years = v.years, since = v.since;
  // years, lunarText and since are left out when empty or zero; nextDate and days are always
  // written.
  r.Field("nextDate", next)
      .Field("days", days)
      .Field("years", years, base::kJsonOmitEmpty)
      .Field("lunarText", text, base::kJsonOmitEmpty)
      .Field("since", since, base::kJsonOmitEmpty);
  r.End();
}

void toJson(const itemView& v, base::JsonWriter& w) {
  base::JsonRecord r(w);
  jsonFields(r, const_cast<famItem&>(v.item));
  std::int64_t days = v.days;
  r.Field("days", days);
  r.End();
}

void toJson(const upkeepView& v, base::JsonWriter& w) {
  base::JsonRecord r(w);
  jsonFields(r, const_cast<famUpkeep&>(v.upkeep));
  std::string next = v.next;
  std::int64_t days = v.days;
  r.Field("next", next).Field("days", days);
  r.End();
}

std::string lunarText(int month, int day) {
  static constexpr std::array<const char*, 12> kMonths = {"正", "二", "三", "四", "五", "六",
                                                          "七", "八", "九", "十", "冬", "腊"};
  static constexpr std::array<const char*, 4> kTens = {"初", "十", "廿", "三"};
  static constexpr std::array<const char*, 10> kDigits = {"十", "一", "二", "三", "四",
                                                          "五", "六", "七", "八", "九"};
  // A month outside 1..12 leaves only the month suffix with no month word.
  std::string out = month >= 1 && month <= 12 ? kMonths[static_cast<std::size_t>(month - 1)] : "";
  out += "月";
  // The tens-plus-digit path would pair a tens word with kDigits[0], so 10, 20 and 30 get fixed
  // words.
  if (day == 10) return out + "初十";
  if (day == 20) return out + "二十";
  if (day == 30) return out + "三十";
  // Days outside 1..30 return only the month part.
  if (day < 1 || day > 30) return out;
  // Day 23 picks kTens[2] and kDigits[3], and 15 picks kTens[1] and kDigits[5], giving 三月廿三 and
  // 八月十五.
  return out + kTens[static_cast<std::size_t>(day / 10)] + kDigits[static_cast<std::size_t>(day % 10)];
}

dateView makeDateView(const familyDate& d, const base::Time& today) {
  dateView v;
  v.date = d;
  std::optional<base::Time> day = parseDay(d.date);
  // An unparsable date leaves nextDate empty and every count at 0.
  if (!day) return v;
  // A countdown targets the stored day itself; once it is past, days is 0 and since holds how many
  // days ago it was.
  if (d.kind == "countdown") {
    v.nextDate = d.date;
    v.days = daysBetween(today, *day);
    if (v.days < 0) v.since = -v.days, v.days = 0;
    return v;
  }
  // For lunar dates these stored numbers are read as a lunar year, month and day.
  const Ymd stored = ymd(*day);
  base::Time next;
  if (d.lunar) {
    v.lunarText = lunarText(stored.m, stored.d);
    std::optional<base::Time> at = lunar::Next(stored.m, stored.d, today);
    // When lunar::Next fails, only lunarText is filled.
    if (!at) return v;
    next = *at;
    // years is the lunar year of the next occurrence minus the stored lunar year, and stays 0 if
    // the conversion fails.
    if (base::Result<lunar::Date> l = lunar::FromSolar(next); l.ok()) v.years = l->year - stored.y;
  } else {
    const int y = ymd(today).y;
    next = inYear(y, stored.m, stored.d);
    // Today still counts as this year's occurrence with days 0; 1990-05-01 seen on 2026-05-02
    // moves to 2027-05-01, 364 days away and 37 years.
    if (next < today) next = inYear(y + 1, stored.m, stored.d);
    v.years = ymd(next).y - stored.y;
  }
  v.nextDate = dayText(next);
  v.days = daysBetween(today, next);
  if (d.kind == "memorial") {
    if (!d.lunar) {
      v.since = daysBetween(*day, today);
    } else if (base::Result<base::Time> was = lunar::ToSolar(stored.y, stored.m, stored.d, false); was.ok()) {
      v.since = daysBetween(*was, today);
    }
  }
  return v;
}

std::vector<dateView> dateViews(const familyData& d, const base::Time& today) {
  std::vector<dateView> out;
  for (const familyDate& x : d.dates) out.push_back(makeDateView(x, today));
  auto past = [](const dateView& v) { return v.date.kind == "countdown" && v.since > 0; };
  std::stable_sort(out.begin(), out.end(), [&](const dateView& a, const dateView& b) {
    // Returning past(b) puts not-past entries before past countdowns; within each group, fewer
    // days come first and ties keep list order.
    if (past(a) != past(b)) return past(b);
    return a.days < b.days;
  });
  return out;
}

std::vector<itemView> itemViews(const familyData& d, const base::Time& today) {
  std::vector<itemView> out;
  for (const famItem& i : d.items) {
    itemView v{i, 0};
    // An unparsable expiry leaves days at 0, so the item sorts among those due today.
    if (std::optional<base::Time> e = parseDay(i.expires)) v.days = daysBetween(today, *e);
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const itemView& a, const itemView& b) { return a.days < b.days; });
  return out;
}

std::vector<upkeepView> upkeepViews(const familyData& d, const base::Time& today) {
  std::vector<upkeepView> out;
  for (const famUpkeep& u : d.upkeep) {
    upkeepView v{u, "", 0};
    if (std::optional<base::Time> last = parseDay(u.last)) {
      // every is a day count added as seconds, so last 2024-05-01 with every 30 gives next
      // 2024-05-31.
      const base::Time next = base::Time::Unix(last->sec + u.every * kDay);
      v.next = dayText(next);
      v.days = daysBetween(today, next);
    }
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const upkeepView& a, const upkeepView& b) { return a.days < b.days; });
  return out;
}

bool dateValid(const familyDate& d) {
  const bool kind = d.kind == "birthday" || d.kind == "anniversary" || d.kind == "countdown" || d.kind == "memorial";
  std::optional<base::Time> day = parseDay(d.date);
  // remind must be within 0..60 inclusive.
  if (d.name.empty() || !kind || !day || d.remind < 0 || d.remind > 60) return false;
  if (!d.lunar) return true;
  const Ymd l = ymd(*day);
  // The day is capped at 29 for the ToSolar check, so a 30th still passes when the year and month
  // are in the table, even in a 29-day month.
  return d.kind != "countdown" && l.d <= 30 && lunar::ToSolar(l.y, l.m, std::min(l.d, 29), false).ok();
}

}  // namespace tarvel::family
