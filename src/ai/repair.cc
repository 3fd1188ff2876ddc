/*
 * Finds and rewrites entity references in configuration JSON, ranks replacement candidates for a
 * missing entity id, and reads secret field names and known issues. collect and rewrite walk the
 * tree recursively. Each value gets the key it sits under, so texts under keys like alias or
 * action are skipped, and array items inherit their array's key. Both walks find ids through
 * matches, and use templateOrList to decide whether an id may sit inside longer text.
 * suggestReplacement scores candidates either by a numeric suffix, through numericBase, or by
 * shared words, through words.
 */
#include "ai/repair.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"

namespace tarvel::ai {

namespace {

// Only ids whose part before the dot is one of these count. std::less<> lets lookups compare
// without building a new std::string.
const std::set<std::string, std::less<>>& refDomains() {
  static const std::set<std::string, std::less<>> d = {
      "light", "switch", "sensor", "binary_sensor", "climate", "cover", "fan", "media_player", "lock",
      "vacuum", "humidifier", "water_heater", "camera", "alarm_control_panel", "input_boolean",
      "input_number", "input_select", "input_text", "input_datetime", "input_button", "counter", "timer",
      "person", "device_tracker", "zone", "sun", "weather", "button", "number", "select", "text", "scene",
      "script", "automation", "event", "update", "siren", "valve", "lawn_mower", "image", "todo", "calendar",
      "remote"};
  return d;
}

// Strings under these keys are never scanned or rewritten, so "action": "light.turn_on" is not
// taken as a reference.
bool nonRefKey(std::string_view key) {
  static const std::set<std::string, std::less<>> k = {"service", "action",     "platform", "trigger",
                                                        "condition", "event_type", "mode",     "alias",
                                                        "description", "id"};
  return k.count(key) > 0;
}

const re2::RE2& refPattern() {
  // Lower-case only, with \b on both sides. The match is greedy, so "light.older" is one whole
  // match and never yields "light.old".
  static const re2::RE2 re(R"(\b([a-z_]+)\.([a-z0-9_]+)\b)");
  return re;
}

// A text with template markers or a comma is searched for ids anywhere. Any other text counts only
// when it is one id as a whole.
bool templateOrList(std::string_view s) {
  return s.find("{{") != std::string_view::npos || s.find("{%") != std::string_view::npos ||
         s.find(',') != std::string_view::npos;
}

struct Match {
  // at and len give the byte span of the whole match. id is that matched text, and domain is the
  // part before the dot.
  std::size_t at = 0, len = 0;
  std::string domain, id;
};

// Every match of the reference pattern in s, left to right, not overlapping.
std::vector<Match> matches(std::string_view s) {
  std::vector<Match> out;
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Each search runs over the whole text starting at pos. pos then moves past the match, and by at
  // least one byte, so the loop always advances.
  while (pos <= s.size() &&
         refPattern().Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED, groups, 3)) {
    Match m;
    m.at = static_cast<std::size_t>(groups[0].data() - s.data());
    m.len = groups[0].size();
    m.domain = std::string(groups[1].data(), groups[1].size());
    m.id = std::string(groups[0].data(), groups[0].size());
    out.push_back(std::move(m));
    pos = m.at + std::max<std::size_t>(out.back().len, 1);
  }
  return out;
}

// Object members pass their own key down, and array items inherit the array's key, so "entity_id":
// ["light.x"] is scanned under entity_id.
void collect(const base::Json& v, std::string_view key, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const base::JsonMember& m : v.members()) collect(m.value, m.key, out);
  } else if (v.is_array()) {
    for (const base::Json& x : v.items()) collect(x, key, out);
  } else if (v.is_string() && !nonRefKey(key)) {
    const std::string& s = v.string_value();
    const bool loose = templateOrList(s);
    for (const Match& m : matches(s))
      if (refDomains().count(m.domain) && (loose || m.len == s.size())) out.insert(m.id);
  }
}

base::Json rewrite(const base::Json& v, std::string_view key,
                   const std::vector<std::pair<std::string, std::string>>& replace, int& n) {
  // Linear scan; when an old id appears twice in replace, the first pair wins.
  auto newOf = [&replace](std::string_view old) -> const std::string* {
    for (const auto& [from, to] : replace)
      if (from == old) return &to;
    return nullptr;
  };
  // Builds a new tree instead of changing config, with each member rewritten under its own key.
  if (v.is_object()) {
    base::Json out = base::Json::Object();
    for (const base::JsonMember& m : v.members()) out.Set(m.key, rewrite(m.value, m.key, replace, n));
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::Array();
    for (const base::Json& x : v.items()) out.Push(rewrite(x, key, replace, n));
    return out;
  }
  // Numbers, booleans, nulls and strings under skipped keys come back unchanged.
  if (!v.is_string() || nonRefKey(key)) return v;
  const std::string& s = v.string_value();
  // A whole-text match is replaced even in plain text, and without any domain check.
  if (const std::string* to = newOf(s)) {
    ++n;
    return base::Json(*to);
  }
  // Plain texts that are not a whole old id are never edited, so "light.old is on" stays.
  if (!templateOrList(s)) return v;
  std::string out;
  std::size_t done = 0;
  // Splices: copies the text between the last replaced match and this one, then writes the new id.
  // Ids not in replace stay inside the copied gaps.
  for (const Match& m : matches(s)) {
    const std::string* to = newOf(m.id);
    if (to == nullptr) continue;
    out.append(s, done, m.at - done);
    out += *to;
    done = m.at + m.len;
    ++n;
  }
  // Every replaced match ends after byte 0, so done is still 0 only when nothing was replaced, and
  // then the original is returned.
  if (done == 0) return v;
  out.append(s, done, std::string::npos);
  return base::Json(std::move(out));
}

// The words of a text: lower-cased runs of a-z, 0-9 and Han characters, longer than one
// byte, each once.
std::set<std::string> words(std::string_view text) {
  static const re2::RE2 word(R"(([a-z0-9\p{Han}]+))");
  // Lower-cased first, so "Hall" and "hall" are one word. Underscores, dots and spaces split
  // words.
  const std::string low = base::ToLower(text);
  std::set<std::string> out;
  re2::StringPiece in(low);
  std::string w;
  while (re2::RE2::FindAndConsume(&in, word, &w))
    if (w.size() > 1) out.insert(w);
  return out;
}

std::string numericBase(std::string_view objectID) {
  // Only a trailing "_" and digits come off: "temp_3" becomes "temp", while "kitchen_lamp" stays.
  static const re2::RE2 suffix(R"(_\d+$)");
  std::string out(objectID);
  re2::RE2::Replace(&out, suffix, "");
  return out;
}

}  // namespace

std::vector<std::string> configRefs(const base::Json& config) {
  // The std::set sorts the ids by byte and drops duplicates.
  std::set<std::string> out;
  collect(config, "", out);
  return {out.begin(), out.end()};
}

std::pair<base::Json, int> replaceRefs(const base::Json& config,
                                       const std::vector<std::pair<std::string, std::string>>& replace) {
  int n = 0;
  base::Json out = rewrite(config, "", replace, n);
  return {std::move(out), n};
}

Suggestion suggestReplacement(std::string_view missing, const std::vector<KnownEntity>& candidates) {
  const std::size_t dot = missing.find('.');
  // An id without a dot has no domain to match, so nothing is suggested.
  if (dot == std::string_view::npos) return {};
  const std::string domain(missing.substr(0, dot));
  const std::string object(missing.substr(dot + 1));
  const std::string base = numericBase(object);
  const std::set<std::string> want = words(object);
  double best = -1;
  Suggestion out;
  for (const KnownEntity& c : candidates) {
    // Only candidates of the same domain are scored, and the missing id itself is skipped.
    if (!c.ID.starts_with(domain + ".") || c.ID == missing) continue;
    const std::string cobj = c.ID.substr(domain.size() + 1);
    // A candidate with no suffix relation, when the missing object has no words, keeps score 0 and
    // an empty why, which is below the bar.
    double score = 0;
    std::string why;
    // 0.95 beats any word score, since word scores reach at most 0.8.
    if (cobj == object + "_2" || object == cobj + "_2" || numericBase(cobj) == base) {
      score = 0.95;
      why = "same entity id apart from a numeric suffix";
    } else if (!want.empty()) {
      const std::set<std::string> have = words(cobj + " " + c.Name);
      int found = 0;
      for (const std::string& w : want) found += have.count(w) ? 1 : 0;
      // Counts the missing id's words found in the candidate's object id or name, scaled to at
      // most 0.8: 3 of 3 gives 0.8, and 1 of 2 gives 0.4.
      score = static_cast<double>(found) / static_cast<double>(want.size()) * 0.8;
      why = std::to_string(found) + " of " + std::to_string(want.size()) + " words of the id match";
    }
    // best starts at -1, so the first same-domain candidate is always taken. Equal scores go to
    // the smaller id.
    if (score > best || (score == best && c.ID < out.id)) {
      best = score;
      out = {c.ID, why};
    }
  }
  // The epsilon lets an exact 0.5, such as 5/8 × 0.8, pass even if floating point lands just below
  // it.
  if (best < 0.5 - 1e-9) return {};
  return out;
}

bool factoryName(std::string_view name) {
  // Case-insensitive. The code must stand between start or whitespace and whitespace or end. It
  // takes one of three forms: an alphanumeric token with "." or "_", "0x" and six or more hex
  // digits, or ten or more hex digits.
  static const re2::RE2 re(R"((?i)(^|\s)([a-z0-9]+[._][a-z0-9._]+|0x[0-9a-f]{6,}|[0-9a-f]{10,})(\s|$))");
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

namespace {
void secretsOf(const base::Json& fields, std::vector<std::string>& out) {
  if (!fields.is_array()) return;
  for (const base::Json& f : fields.items()) {
    if (!f.is_object()) continue;
    const base::Json* type = f.Find("type");
    // A missing or non-string type becomes "", which matches neither branch.
    const std::string t = type != nullptr && type->is_string() ? type->string_value() : "";
    if (t == "password") out.push_back(base::FormatV(f["name"]));
    // Sections recurse into their nested fields, so their passwords are listed where the section
    // stands.
    if (t == "section")
      if (const base::Json* inner = f.Find("fields")) secretsOf(*inner, out);
  }
}
}  // namespace

std::vector<std::string> secretFields(const base::Json& step) {
  std::vector<std::string> out;
  // A step that is not an object, or has no fields, yields nothing.
  if (step.is_object())
    if (const base::Json* fields = step.Find("fields")) secretsOf(*fields, out);
  return out;
}

base::Json playbookJSON(const std::vector<Playbook>& items) {
  // An empty list gives JSON null, not an empty array.
  if (items.empty()) return base::Json();
  base::Json out = base::Json::Array();
  for (const Playbook& p : items) {
    base::Json o = base::Json::Object();
    o.Set("ID", p.ID);
    o.Set("Problem", p.Problem);
    o.Set("Fix", p.Fix);
    out.Push(std::move(o));
  }
  return out;
}

std::vector<Playbook> knownIssues(std::string_view domain, const std::vector<std::string>& entryStates,
                                  const std::vector<std::string>& logLines, const IssueCounts& n) {
  std::string log;
  // The lines are joined and lower-cased once, so every has() is a case-insensitive substring
  // search over the whole log.
  for (std::size_t i = 0; i < logLines.size(); ++i) log += (i ? "\n" : "") + logLines[i];
  log = base::ToLower(log);
  auto has = [&log](std::string_view s) { return log.find(s) != std::string::npos; };
  std::vector<Playbook> out;
  // The checks run in playbook order, which is the order of the result.
  if (domain == "xiaomi_home" && n.restored > 0)
    out.push_back({"xiaomi_home_v050_migration",
                   std::to_string(n.restored) +
                       " Xiaomi Home entities came back disabled after the integration was added again (v0.5.0 "
                       "unique-id migration)",
                   "xiaomi_home_repair_plan, then xiaomi_home_repair_apply (keeps the entity ids automations use; "
                   "add aliases for renamed ones)"});
  if (has("session is closed") || has("session closed"))
    out.push_back({"closed_session", "the integration's cloud session is closed (reloading does not reopen it)",
                   "restart_home_assistant"});
  // One item per matching entry state, so two setup_retry entries give two items. Other states add
  // nothing.
  for (const std::string& st : entryStates) {
    if (st == "setup_error" || st == "migration_error")
      out.push_back({st, "the integration failed to set up",
                     "read the log lines; check_ha_config; a restart after an update; re-adding it as a last resort "
                     "(setup_integration)"});
    else if (st == "setup_retry")
      out.push_back({"setup_retry", "the integration keeps retrying its setup (network, cloud or device not reachable)",
                     "read the log lines; fix_integration once the cause is gone"});
    else if (st == "not_loaded")
      out.push_back({"not_loaded", "the integration is not loaded", "fix_integration"});
  }
  // "401" anywhere in the log is enough.
  if (has("reauth") || has("invalid_grant") || (has("token") && has("expired")) || has("401"))
    out.push_back({"reauth", "the account sign-in expired",
                   "the person signs in again: setup_integration continues the reauth flow (passwords stay in the "
                   "app)"});
  // More than half must be unavailable: 6 of 10 gives 10 < 12, true, while 5 of 10 gives 10 < 10,
  // false.
  if (n.total > 0 && n.total < 2 * n.unavailable)
    out.push_back({"mostly_unavailable",
                   std::to_string(n.unavailable) + " of " + std::to_string(n.total) + " entities are unavailable",
                   "check the log lines and the integration's state; fix_integration; restart_home_assistant if a "
                   "reload does not help"});
  // Never added for xiaomi_home, or when any entity was restored.
  if (n.userDisabled > 0 && n.restored == 0 && domain != "xiaomi_home")
    out.push_back({"disabled_entities", std::to_string(n.userDisabled) + " entities are disabled by the user",
                   "leave them unless the person says they should be on (set_entities_enabled)"});
  return out;
}

}  // namespace tarvel::ai
