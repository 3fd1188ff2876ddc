/*
 * Maps the family board records to and from JSON and supplies the helpers that handlers use on
 * them. Each jsonFields lists a record's keys in write order, with the rule for empty values.
 * fromJson binds the known keys and then keeps every other top-level member of family.json in
 * unknown, which familyData's jsonFields writes back after the known keys. encodeBoard and
 * encodeTimers turn the data into file bytes and famWrite stores them. The day, turn, star and
 * duration helpers compute the values that chore views and timers show.
 */
#include "family/board.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::family {

namespace {

// famAddStars inserts at the front and cuts the tail, so once the log passes this size the oldest
// entries are dropped.
constexpr std::size_t kStarLogKept = 200;
// The top-level keys that fromJson treats as bound. A key written by familyData's jsonFields but
// missing here would be bound and also copied into unknown, so it would be written twice.
constexpr std::string_view kKnown[] = {"notes", "chores", "dates", "wifi", "phones", "items",
                                       "upkeep", "stars", "rewards", "starLog", "itemsTold"};

// Shared by encodeBoard and encodeTimers; the test expects this style to give a one-space indent
// and a final newline.
constexpr base::JsonWriteOptions kFileStyle{1, false, true};

}  // namespace

void jsonFields(base::JsonRecord& r, familyNote& n) {
  r.Name("family.familyNote")
      .Field("id", n.id)
      .Field("text", n.text)
      .Field("by", n.by)
      .Field("at", n.at)
      .Field("pinned", n.pinned, base::kJsonOmitEmpty)
      .Field("color", n.color, base::kJsonOmitEmpty)
      .Field("expires", n.expires, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, choreDone& d) {
  r.Name("family.choreDone")
      .Field("at", d.at)
      .Field("who", d.who)
      .Field("by", d.by)
      .Field("skip", d.skip, base::kJsonOmitEmpty)
      .Field("person", d.person, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, familyChore& c) {
  r.Name("family.familyChore")
      .Field("id", c.id)
      .Field("name", c.name)
      .Field("people", c.people, base::kJsonNullIfEmpty)
      .Field("turn", c.turn)
      .Field("every", c.every)
      .Field("next", c.next)
      .Field("notify", c.notify, base::kJsonOmitEmpty)
      .Field("stars", c.stars, base::kJsonOmitEmpty)
      .Field("history", c.history, base::kJsonOmitEmpty)
      .Field("notified", c.notified, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, familyWifi& w) {
  r.Name("family.familyWifi")
      .Field("ssid", w.ssid)
      .Field("password", w.password, base::kJsonOmitEmpty)
      .Field("security", w.security)
      .Field("hidden", w.hidden, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, famReward& w) {
  r.Name("family.famReward").Field("id", w.id).Field("name", w.name).Field("cost", w.cost);
}

void jsonFields(base::JsonRecord& r, famStarLog& l) {
  r.Name("family.famStarLog")
      .Field("at", l.at)
      .Field("who", l.who)
      .Field("delta", l.delta)
      .Field("why", l.why)
      .Field("by", l.by, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, familyDate& d) {
  r.Name("family.familyDate")
      .Field("id", d.id)
      .Field("name", d.name)
      .Field("kind", d.kind)
      .Field("date", d.date)
      .Field("lunar", d.lunar, base::kJsonOmitEmpty)
      .Field("remind", d.remind, base::kJsonOmitEmpty)
      .Field("by", d.by, base::kJsonOmitEmpty)
      .Field("notified", d.notified, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, famItem& i) {
  r.Name("family.famItem")
      .Field("id", i.id)
      .Field("name", i.name)
      .Field("kind", i.kind)
      .Field("where", i.where, base::kJsonOmitEmpty)
      .Field("qty", i.qty, base::kJsonOmitEmpty)
      .Field("expires", i.expires)
      .Field("by", i.by, base::kJsonOmitEmpty)
      .Field("added", i.added, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, famUpkeep& u) {
  r.Name("family.famUpkeep")
      .Field("id", u.id)
      .Field("name", u.name)
      .Field("every", u.every)
      .Field("last", u.last)
      .Field("notify", u.notify, base::kJsonOmitEmpty)
      .Field("history", u.history, base::kJsonOmitEmpty)
      .Field("notified", u.notified, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, familyData& d) {
  // Notes, chores and dates are written as null when empty, while the other keys are left out; the
  // test sees "chores": null even though the input had no chores.
  r.Name("family.familyData")
      .Field("notes", d.notes, base::kJsonNullIfEmpty)
      .Field("chores", d.chores, base::kJsonNullIfEmpty)
      .Field("dates", d.dates, base::kJsonNullIfEmpty)
      .Field("wifi", d.wifi, base::kJsonOmitEmpty)
      .Field("phones", d.phones, base::kJsonOmitEmpty)
      .Field("items", d.items, base::kJsonOmitEmpty)
      .Field("upkeep", d.upkeep, base::kJsonOmitEmpty)
      .Field("stars", d.stars, base::kJsonOmitEmpty)
      .Field("rewards", d.rewards, base::kJsonOmitEmpty)
      .Field("starLog", d.starLog, base::kJsonOmitEmpty)
      .Field("itemsTold", d.itemsTold, base::kJsonOmitEmpty);
  // Unknown members are only written, never read here, because fromJson fills them. Each goes out
  // under its own key with its stored value, after all known keys.
  if (r.writing())
    for (base::JsonMember& m : d.unknown) r.Custom(m.key, nullptr, [&m](base::JsonWriter& w) { w.Value(m.value); });
}

base::Status fromJson(const base::Json& j, familyData& d, base::JsonDecoder& dec) {
  RETURN_IF_ERROR(base::BindJsonFields(j, d, dec));
  // Cleared first so that decoding into a reused familyData does not keep members from an earlier
  // read.
  d.unknown.clear();
  // A non-object document leaves unknown empty.
  if (j.is_object())
    for (const base::JsonMember& m : j.members())
      if (std::find(std::begin(kKnown), std::end(kKnown), m.key) == std::end(kKnown)) d.unknown.push_back(m);
  return base::Ok();
}

void toJson(const familyData& d, base::JsonWriter& w) {
  base::JsonRecord r(w);
  // jsonFields takes a non-const record because the same function serves both reading and writing.
  jsonFields(r, const_cast<familyData&>(d));
  r.End();
}

void jsonFields(base::JsonRecord& r, familyTimer& t) {
  r.Name("family.familyTimer")
      .Field("id", t.id)
      .Field("name", t.name)
      .Field("seconds", t.seconds)
      .Field("ends", t.ends)
      .Field("left", t.left, base::kJsonOmitEmpty)
      .Field("paused", t.paused, base::kJsonOmitEmpty)
      .Field("by", t.by)
      .Field("tell", t.tell, base::kJsonOmitEmpty)
      .Field("rang", t.rang)
      .Field("notified", t.notified, base::kJsonOmitEmpty);
}

void toJson(const choreView& v, base::JsonWriter& w) {
  base::JsonRecord r(w);
  jsonFields(r, const_cast<familyChore&>(v.chore));
  // The derived values are copied into locals and added after the chore's own keys, so a view is
  // one object: the stored chore plus whose, days and nextWho.
  std::string whose = v.whose, nextWho = v.nextWho;
  std::int64_t days = v.days;
  r.Field("whose", whose).Field("days", days).Field("nextWho", nextWho);
  r.End();
}

base::Result<std::string> encodeBoard(const familyData& d) {
  base::JsonWriter w(kFileStyle);
  w.Write(d);
  return w.Finish();
}

base::Result<std::string> encodeTimers(const std::vector<familyTimer>& t) {
  base::JsonWriter w(kFileStyle);
  w.Write(t);
  return w.Finish();
}

base::Status famWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  return base::WriteFileDurable(path, bytes, base::DurableWriteOptions{.mode = static_cast<mode_t>(mode)});
}

base::Result<std::string> famID() {
  // Fails only when RandomBytes fails and passes its error on; 6 bytes give 12 hex digits.
  TRY(std::string raw, base::RandomBytes(6));
  return base::HexEncode(raw);
}

// n limits code points, not bytes; a trimmed text shorter than n is returned whole.
std::string famClean(std::string_view s, std::size_t n) {
  std::string_view t = base::TrimSpace(s);
  std::size_t i = 0, count = 0;
  while (i < t.size() && count < n) {
    const auto c = static_cast<unsigned char>(t[i]);
    // Byte length comes from the UTF-8 lead byte: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. Any other byte counts as a one-byte code point. For example, each "é" is
    // 2 bytes, so famClean("ééé", 2) stops at i = 4.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Clamped so that a sequence cut short at the end cannot run past the text.
    i = std::min(t.size(), i + len);
    ++count;
  }
  return std::string(t.substr(0, i));
}

std::string dayText(const base::Time& midnight) {
  // Read in UTC, so a time that is not a midnight still gives its UTC day.
  const base::Time::Civil c = midnight.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::optional<base::Time> parseDay(std::string_view s) {
  // Only the exact shape YYYY-MM-DD passes; "2026-1-01" fails on length.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Month and day are not range-checked here. The date is formatted back and compared, so any date
  // that does not come back as the same text is refused.
  const base::Time t = base::Time::FromCivil(num(0, 4), num(5, 2), num(8, 2), 0, 0, 0, 0, 0);
  if (dayText(t) != s) return std::nullopt;  // 2026-02-30 and the like
  return t;
}

void famAddStars(familyData& d, const std::string& who, std::int64_t delta, const std::string& why,
                 const std::string& by, const base::Time& now) {
  // A name not seen before starts at 0 through map insertion; delta may be negative and is added
  // as given.
  d.stars[who] += delta;
  // Newest entry first; the insert shifts at most 200 entries.
  d.starLog.insert(d.starLog.begin(), famStarLog{now, who, delta, why, by});
  if (d.starLog.size() > kStarLogKept) d.starLog.resize(kStarLogKept);
}

std::size_t turnIndex(std::int64_t turn, std::size_t n) {
  const auto m = static_cast<std::int64_t>(n);
  // n must be nonzero; callers check that people is not empty. In C++ the % of a negative number
  // is negative, so the value is shifted back into range. For example, turn -7 with n = 3 gives -7
  // % 3 = -1, then (-1 + 3) % 3 = 2.
  return static_cast<std::size_t>(((turn % m) + m) % m);
}

std::vector<choreView> choreViews(const familyData& d, const base::Time& today) {
  std::vector<choreView> out;
  for (const familyChore& c : d.chores) {
    // With no people, whose and nextWho stay empty. A next date that fails to parse keeps days at
    // 0, which sorts the chore among those due today.
    choreView v{c, "", 0, ""};
    if (!c.people.empty()) {
      const std::size_t i = turnIndex(c.turn, c.people.size());
      v.whose = c.people[i];
      // Wraps from the last person to the first; with one person, whose and nextWho are the same
      // name.
      v.nextWho = c.people[(i + 1) % c.people.size()];
    }
    // Both times are UTC midnights, so the difference is whole days; an overdue chore gets a
    // negative count and sorts first.
    if (std::optional<base::Time> next = parseDay(c.next)) v.days = (next->sec - today.sec) / 86400;
    out.push_back(std::move(v));
  }
  // A stable sort keeps chores with the same days in file order.
  std::stable_sort(out.begin(), out.end(), [](const choreView& a, const choreView& b) { return a.days < b.days; });
  return out;
}

std::string durationName(std::int64_t seconds) {
  // Hours are not folded into days, so 86400 becomes "24h0m0s". Once a larger unit is shown, the
  // smaller ones are shown too, even when zero.
  const std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::int64_t secondsLeft(const base::Time& ends, const base::Time& now) {
  const double left = std::chrono::duration<double>(ends.Sub(now)).count();
  // llround rounds half away from zero: 2.5 s becomes 3 and 2.499999999 s becomes 2. An end at or
  // before now gives 0.
  return left <= 0 ? 0 : static_cast<std::int64_t>(std::llround(left));
}

}  // namespace tarvel::family
