/*
 * Turns one line of plain Chinese or English into a Home Assistant automation config, or into
 * nothing. parseAutomation tries a device trigger, then a sun trigger, then an English clock and
 * then a Chinese clock pattern. A device or sun match without a target or actions falls through to
 * the next kind, but a clock match without actions gives nothing. The rest of the line goes to
 * actionsOf, which splits it at separators and turns each piece naming a known target into an
 * action. findTarget takes the first name it finds, so it depends on the longest-first order that
 * sortTargets gives.
 */
#include "editor/migrate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tarvel::editor {

namespace {

constexpr const char kDescription[] = "Moved to Tarvel with the migration assistant";

const RE2& chineseDevice() {
  // Group 1 is the device text before the event word, matched lazily; group 2 is the event word;
  // group 3 is the action text after an optional time suffix and separators.
  static const RE2 re(
      "^(.*?)(打开|开启|开了|关闭|关了|检测到人|有人|没人|无人)\\s*(?:时|后|的时候|以后)[，,\\s]*(.*)$");
  return re;
}
const RE2& englishDevice() {
  // Case-insensitive. Group 1 is the device between "when" and the event phrase, and group 3 is
  // the rest after an optional comma.
  static const RE2 re(
      "(?i)^when\\s+(.*?)\\s+(opens|is opened|turns on|is switched on|closes|turns off|detects motion)\\s*,?\\s*(.*)$");
  return re;
}
const RE2& sunPattern() {
  // Group 1 is the sun word, group 2 the side and group 3 the minutes; groups 2 and 3 are null
  // when no offset follows.
  static const RE2 re(
      "(?i)(日落|天黑|日出|天亮|sunset|sunrise)(?:\\s*(前|后|before|after)\\s*(\\d+)\\s*(?:分钟|分|min(?:utes)?))?");
  return re;
}
const RE2& englishClock() {
  // Group 1 is the day phrase, group 2 the hour, group 3 the minutes and group 4 am or pm. The
  // pattern is unanchored, so "at" may appear anywhere in the line.
  static const RE2 re("(?i)(?:(every day|on weekdays|on weekends)\\s*)?at\\s+(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm)?");
  return re;
}
const RE2& chineseClock() {
  // Group 1 is the day word, group 2 the part-of-day word, group 3 the hour, and group 4 either
  // the word read as 30 minutes or digits with an optional suffix.
  static const RE2 re(
      "(每天|工作日|周末|每周末)?\\s*(早上|上午|中午|下午|傍晚|晚上|夜里|凌晨)?\\s*(\\d{1,2})\\s*(?:点|:|：)\\s*(半|\\d{1,2}分?)?");
  return re;
}
const RE2& splitter() {
  // The separators actionsOf splits at: Chinese and Western commas and semicolons, the enumeration
  // comma, three Chinese words, and "and" or "then" as whole English words.
  static const RE2 re("(?i)[，,、;；]|和|并且|然后|\\band\\b|\\bthen\\b");
  return re;
}
const RE2& verbWord() {
  // Group 1 captures the verb, so actionsOf can carry it on to later pieces that have none.
  static const RE2 re("(?i)(打开|开启|关闭|关掉|turn on|turn off|switch on|switch off|open|close)");
  return re;
}
const RE2& offWord() {
  // The bare one-character form also matches inside names, so verbAction tests these words on the
  // text with the name removed.
  static const RE2 re("(关闭|关掉|关上|关)");
  return re;
}
const RE2& onWord() {
  static const RE2 re("(打开|开启|开)");
  return re;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The groups of the first match of re in text, [0] being the whole match; a group that
// took no part is a null piece.
template <std::size_t N>
bool find(const RE2& re, std::string_view text, std::array<re2::StringPiece, N>& groups) {
  // Fills N pieces from the first match, so N must cover group 0 and every capture group that is
  // read.
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(N));
}

std::string str(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

// text without the match at groups[0].
std::string without(std::string_view text, const re2::StringPiece& match) {
  // match must point into text itself, because its offset is found by pointer difference.
  const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
  return std::string(text.substr(0, at)) + std::string(text.substr(at + match.size()));
}

// The position of a character in text in bytes, or -1.
long positionOf(std::string_view text, std::string_view ch) {
  // Used to compare where the on and off characters fall when both are present.
  std::size_t at = text.find(ch);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

std::optional<base::Json> verbAction(const std::string& piece, const std::vector<NameTarget>& targets) {
  // The first target whose name the piece contains decides. With the longest-first sort, a longer
  // name wins over a shorter one it contains.
  const NameTarget* t = findTarget(piece, targets);
  if (t == nullptr) return std::nullopt;
  std::string rest = piece;
  // Only the first occurrence of the name is removed, so words inside the name are not read as on
  // or off.
  if (std::size_t at = rest.find(t->Name); at != std::string::npos) rest.erase(at, t->Name.size());
  const std::string lowerRest = base::ToLower(rest);
  // Off holds for an off word outside the name, for an off word anywhere when the name has no 关,
  // or for "off" or "close" in the lowercased rest.
  const bool off = RE2::PartialMatch(rest, offWord()) ||
                   (!contains(t->Name, "关") && RE2::PartialMatch(piece, offWord())) || contains(lowerRest, "off") ||
                   contains(lowerRest, "close");
  // " on" is matched with its leading space, so an "on" at the very start of rest does not count.
  const bool on = RE2::PartialMatch(rest, onWord()) || contains(lowerRest, " on") || contains(lowerRest, "open");
  if (!on && !off) return std::nullopt;
  bool turnOn = on && !off;
  // When both hold, the action is on only if 关 sits at a later byte position in rest than 开; an
  // absent character counts as -1.
  if (on && off) turnOn = positionOf(rest, "关") > positionOf(rest, "开");
  std::string service = turnOn ? "homeassistant.turn_on" : "homeassistant.turn_off";
  // Covers map to open and close, and scenes always to scene.turn_on; every other domain uses the
  // generic homeassistant services.
  if (t->Domain == "cover") service = turnOn ? "cover.open_cover" : "cover.close_cover";
  if (t->Domain == "scene") service = "scene.turn_on";
  base::Json target = base::Json::Object();
  target.Set("entity_id", t->Entity);
  base::Json action = base::Json::Object();
  action.Set("action", service);
  action.Set("target", std::move(target));
  return action;
}

// The single trigger is wrapped in a list, and the config members are set in a fixed order.
base::Json configOf(std::string_view line, base::Json trigger, base::Json conditions, std::vector<base::Json> actions) {
  base::Json triggers = base::Json::Array();
  triggers.Push(std::move(trigger));
  base::Json list = base::Json::Array();
  for (base::Json& a : actions) list.Push(std::move(a));
  base::Json c = base::Json::Object();
  c.Set("alias", line);
  c.Set("description", kDescription);
  c.Set("mode", "single");
  c.Set("conditions", std::move(conditions));
  c.Set("triggers", std::move(triggers));
  c.Set("actions", std::move(list));
  return c;
}

base::Json stateTrigger(const std::string& entity, bool on) {
  base::Json t = base::Json::Object();
  t.Set("trigger", "state");
  t.Set("entity_id", entity);
  // The device trigger only ever targets the states on and off.
  t.Set("to", on ? "on" : "off");
  return t;
}

enum class Days { kAll, kWeekdays, kWeekends };

// The time trigger and its day condition, or none for an hour or minute out of range.
std::optional<base::Json> clockConfig(std::string_view line, int hour, int minute, Days days,
                                      std::vector<base::Json> actions) {
  // number() reads digits only, so values are never negative. An hour of 24 or more, or a minute
  // of 60 or more, gives no config.
  if (hour > 23 || minute > 59) return std::nullopt;
  base::Json t = base::Json::Object();
  t.Set("trigger", "time");
  // For example, hour 7 and minute 5 give 07:05:00.
  t.Set("at", fmt::format("{:02}:{:02}:00", hour, minute));
  base::Json conditions = base::Json::Array();
  if (days != Days::kAll) {
    base::Json weekday = base::Json::Array();
    if (days == Days::kWeekdays)
      for (const char* d : {"mon", "tue", "wed", "thu", "fri"}) weekday.Push(d);
    else
      for (const char* d : {"sat", "sun"}) weekday.Push(d);
    base::Json c = base::Json::Object();
    c.Set("condition", "time");
    c.Set("weekday", std::move(weekday));
    conditions.Push(std::move(c));
  }
  return configOf(line, std::move(t), std::move(conditions), std::move(actions));
}

int number(const re2::StringPiece& p) {
  // Non-digits are skipped rather than ending the number, so a minutes group with its suffix still
  // reads its digits, and a null piece reads as 0.
  int n = 0;
  for (char c : std::string_view(p.data(), p.size()))
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
  return n;
}

std::optional<base::Json> deviceTrigger(std::string_view line, const std::vector<NameTarget>& targets) {
  std::array<re2::StringPiece, 4> g;
  // A Chinese match whose device text names no target, or whose rest yields no action, falls
  // through to the English form.
  if (find(chineseDevice(), line, g)) {
    const NameTarget* t = findTarget(str(g[1]), targets);
    std::vector<base::Json> actions = actionsOf(str(g[3]), targets);
    if (t != nullptr && !actions.empty()) {
      const std::string word = str(g[2]);
      // Any event word not listed here makes the trigger state off.
      const bool on = word == "打开" || word == "开启" || word == "开了" || word == "检测到人" || word == "有人";
      return configOf(line, stateTrigger(t->Entity, on), base::Json::Array(), std::move(actions));
    }
  }
  if (find(englishDevice(), line, g)) {
    const NameTarget* t = findTarget(str(g[1]), targets);
    std::vector<base::Json> actions = actionsOf(str(g[3]), targets);
    if (t != nullptr && !actions.empty()) {
      const std::string word = base::ToLower(str(g[2]));
      // Only "close" or "off" in the phrase make the trigger state off.
      const bool off = contains(word, "close") || contains(word, "off");
      return configOf(line, stateTrigger(t->Entity, !off), base::Json::Array(), std::move(actions));
    }
  }
  return std::nullopt;
}

std::optional<base::Json> sunTrigger(std::string_view line, const std::vector<NameTarget>& targets) {
  std::array<re2::StringPiece, 4> g;
  if (!find(sunPattern(), line, g)) return std::nullopt;
  // The whole sun phrase is cut out of the line before the actions are parsed.
  std::vector<base::Json> actions = actionsOf(without(line, g[0]), targets);
  if (actions.empty()) return std::nullopt;
  const std::string word = base::ToLower(str(g[1]));
  base::Json t = base::Json::Object();
  t.Set("trigger", "sun");
  t.Set("event", word == "日出" || word == "天亮" || word == "sunrise" ? "sunrise" : "sunset");
  // An offset is written only when the minutes group took part; for example, 30 minutes before
  // gives -00:30:00.
  if (g[3].data() != nullptr) {
    const std::string side = base::ToLower(str(g[2]));
    const int minutes = number(g[3]);
    t.Set("offset", sunOffset(side == "前" || side == "before" ? -minutes : minutes));
  }
  return configOf(line, std::move(t), base::Json::Array(), std::move(actions));
}

}  // namespace

void sortTargets(std::vector<NameTarget>& targets) {
  // Sorts by character count, longest first. The sort is stable, so names of equal length keep
  // their given order.
  std::stable_sort(targets.begin(), targets.end(), [](const NameTarget& a, const NameTarget& b) {
    return base::RuneCount(a.Name) > base::RuneCount(b.Name);
  });
}

const NameTarget* findTarget(std::string_view text, const std::vector<NameTarget>& targets) {
  // A case-insensitive containment test. Empty names are skipped, since an empty name would match
  // any text.
  const std::string lower = base::ToLower(text);
  for (const NameTarget& t : targets)
    if (!t.Name.empty() && contains(lower, base::ToLower(t.Name))) return &t;
  return nullptr;
}

std::vector<base::Json> actionsOf(std::string_view text, const std::vector<NameTarget>& targets) {
  std::vector<std::string> pieces;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece sep;
  // Each separator match ends a piece. The text after the last separator becomes the final piece.
  while (!rest.empty() && splitter().Match(rest, 0, rest.size(), RE2::UNANCHORED, &sep, 1)) {
    if (sep.empty()) break;  // the pattern never matches empty; kept safe all the same
    pieces.emplace_back(rest.data(), static_cast<std::size_t>(sep.data() - rest.data()));
    rest.remove_prefix(static_cast<std::size_t>(sep.data() - rest.data()) + sep.size());
  }
  pieces.emplace_back(rest.data(), rest.size());

  std::vector<base::Json> out;
  std::string verb;
  for (const std::string& raw : pieces) {
    std::string piece(base::TrimSpace(raw));
    if (piece.empty()) continue;
    std::string word;
    // A piece with its own verb replaces the carried verb, and a piece without one gets the last
    // verb prefixed. So "turn on A and B" yields two on actions.
    if (RE2::PartialMatch(piece, verbWord(), &word))
      verb = word;
    else if (!verb.empty())
      piece = verb + " " + piece;
    // Pieces that name no target, or give no direction, are dropped without error.
    if (std::optional<base::Json> a = verbAction(piece, targets)) out.push_back(std::move(*a));
  }
  return out;
}

std::string sunOffset(int minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  const int m = minutes < 0 ? -minutes : minutes;
  // The minutes are split into hours and minutes, so -90 gives -01:30:00 and 5 gives +00:05:00.
  return fmt::format("{}{:02}:{:02}:00", sign, m / 60, m % 60);
}

std::optional<base::Json> parseAutomation(std::string_view line, const std::vector<NameTarget>& targets) {
  // A line that matches several kinds gets the first kind that yields a config.
  if (std::optional<base::Json> c = deviceTrigger(line, targets)) return c;
  if (std::optional<base::Json> c = sunTrigger(line, targets)) return c;

  std::array<re2::StringPiece, 5> g;
  if (find(englishClock(), line, g)) {
    int hour = number(g[2]);
    const int minute = g[3].data() != nullptr ? number(g[3]) : 0;
    // pm adds 12 to hours below 12, so 7 pm gives 19; am leaves the hour as written.
    if (base::ToLower(str(g[4])) == "pm" && hour < 12) hour += 12;
    const std::string days = base::ToLower(str(g[1]));
    const Days d = days == "on weekdays" ? Days::kWeekdays : days == "on weekends" ? Days::kWeekends : Days::kAll;
    // A clock match without actions answers nothing, without trying the Chinese clock pattern.
    std::vector<base::Json> actions = actionsOf(without(line, g[0]), targets);
    if (actions.empty()) return std::nullopt;
    return clockConfig(line, hour, minute, d, std::move(actions));
  }
  if (find(chineseClock(), line, g)) {
    int hour = number(g[3]);
    const std::string minutes = str(g[4]);
    // A missing minutes group reads as 0 through number().
    const int minute = minutes == "半" ? 30 : number(g[4]);
    const std::string part = str(g[2]);
    // The four listed part-of-day words add 12 to hours below 12. 中午 adds 12 only to hours below
    // 11, so 12 stays 12 and 1 becomes 13.
    if ((part == "下午" || part == "傍晚" || part == "晚上" || part == "夜里") && hour < 12) hour += 12;
    if (part == "中午" && hour < 11) hour += 12;
    const std::string days = str(g[1]);
    // Both weekend words give the weekend condition; no day word means every day.
    const Days d = days == "工作日" ? Days::kWeekdays : days == "周末" || days == "每周末" ? Days::kWeekends : Days::kAll;
    std::vector<base::Json> actions = actionsOf(without(line, g[0]), targets);
    if (actions.empty()) return std::nullopt;
    return clockConfig(line, hour, minute, d, std::move(actions));
  }
  return std::nullopt;
}

}  // namespace tarvel::editor
