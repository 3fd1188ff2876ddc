/*
 * Turns HACS and Home Assistant replies into the hub's repository records, repository details and
 * panel list, and filters and orders repository lists. Values are read through Member and TextOf
 * and through local helpers, so a value of the wrong type falls back to empty, zero or false
 * rather than failing. ReadHACSRepo builds the records that HACSCache::Repos stores and that
 * HACSFilter later narrows and sorts. Repos holds its mutex across the HACS command, so concurrent
 * callers wait for one read instead of starting their own.
 */
#include "haadmin/hacs.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.h"
#include "haadmin/json_read.h"

namespace tarvel::haadmin {

namespace {

// A list entry keeps at most 8 topics, and empty topics count toward the limit.
constexpr std::size_t kListTopics = 8;
// The read-me is cut to at most 200,000 bytes on a UTF-8 boundary, so it may end a few bytes short
// of the limit.
constexpr std::size_t kReadmeBytes = 200000;

// Only the JSON boolean true counts; "yes", 1 and null are all false.
bool isTrue(const base::Json& v) { return v.is_bool() && v.bool_value(); }

// Yields 0 for non-numbers (including numeric text such as "7"), non-finite values and magnitudes
// of 9.2e18 or more. That bound is below the int64 limit of about 9.22e18, so the cast always
// fits. Fractions are cut toward zero: 12.9 gives 12 and -3.7 gives -3.
std::int64_t truncated(const base::Json& v) {
  if (!v.is_number()) return 0;
  std::optional<double> d = v.Double();
  if (!d || !std::isfinite(*d)) return 0;
  if (*d >= 9.2e18 || *d <= -9.2e18) return 0;
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::string removeAll(std::string text, std::string_view what) {
  // Each search starts again from the front, so text that becomes joined after an erase is also
  // removed. For example, "home-assistant-card" becomes "-card".
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

// Non-string elements are skipped without using up a place, so with max 10 a list holding one
// number still yields ten strings if enough follow. A non-array gives [].
base::Json strings(const base::Json& list, std::size_t max) {
  base::Json out = base::Json::Array();
  if (!list.is_array()) return out;
  for (const base::Json& e : list.items()) {
    if (out.size() >= max) break;
    if (e.is_string()) out.Push(e);
  }
  return out;
}

// ASCII letters, digits, '_', '.' and '-' only; '/' is not allowed, so an owner or name can never
// hold a slash.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}
// A name part is 1 to 100 such characters.
bool namePart(std::string_view s) {
  return !s.empty() && s.size() <= 100 && std::all_of(s.begin(), s.end(), nameChar);
}

}  // namespace

// The order of the fields here is the order of keys in the output. Fields marked omit-empty are
// left out when empty or false, while id through installed are always written.
void jsonFields(base::JsonRecord& r, HACSRepo& h) {
  r.Name("haadmin.HACSRepo")
      .Field("id", h.ID)
      .Field("name", h.Name)
      .Field("fullName", h.FullName)
      .Field("description", h.Description, base::kJsonOmitEmpty)
      .Field("category", h.Category)
      .Field("stars", h.Stars)
      .Field("downloads", h.Downloads)
      .Field("installed", h.Installed)
      .Field("installedVersion", h.InstalledVersion, base::kJsonOmitEmpty)
      .Field("availableVersion", h.AvailableVersion, base::kJsonOmitEmpty)
      .Field("pendingUpgrade", h.PendingUpgrade, base::kJsonOmitEmpty)
      .Field("custom", h.Custom, base::kJsonOmitEmpty)
      .Field("new", h.New, base::kJsonOmitEmpty)
      .Field("domain", h.Domain, base::kJsonOmitEmpty)
      .Field("topics", h.Topics, base::kJsonOmitEmpty)
      .Field("lastUpdated", h.LastUpdated, base::kJsonOmitEmpty);
}

HACSRepo ReadHACSRepo(const base::Json& e) {
  HACSRepo h;
  // A non-empty text id is kept as it is. Any other id becomes the text of its whole number, so 42
  // gives "42" and "" or a missing id gives "0".
  const base::Json& id = Member(e, "id");
  if (id.is_string() && !id.string_value().empty())
    h.ID = id.string_value();
  else
    h.ID = std::to_string(truncated(id));
  h.FullName = TextOf(Member(e, "full_name"));
  h.Name = TextOf(Member(e, "name"));
  // An empty or missing name falls back to full_name.
  if (h.Name.empty()) h.Name = h.FullName;
  h.Description = TextOf(Member(e, "description"));
  h.Category = TextOf(Member(e, "category"));
  h.Stars = truncated(Member(e, "stars"));
  h.Downloads = truncated(Member(e, "downloads"));
  h.Installed = isTrue(Member(e, "installed"));
  h.InstalledVersion = TextOf(Member(e, "installed_version"));
  h.AvailableVersion = TextOf(Member(e, "available_version"));
  h.PendingUpgrade = isTrue(Member(e, "pending_upgrade"));
  h.Custom = isTrue(Member(e, "custom"));
  h.New = isTrue(Member(e, "new"));
  h.Domain = TextOf(Member(e, "domain"));
  h.LastUpdated = TextOf(Member(e, "last_updated"));
  // Each topic loses every "home-assistant" and is then trimmed. A bare "home-assistant", or a
  // non-text topic read by TextOf, becomes an empty topic that is still kept.
  if (const base::Json& topics = Member(e, "topics"); topics.is_array())
    for (const base::Json& t : topics.items()) {
      if (h.Topics.size() >= kListTopics) break;
      h.Topics.emplace_back(base::TrimSpace(removeAll(TextOf(t), "home-assistant")));
    }
  return h;
}

std::vector<HACSRepo> HACSFilter(const std::vector<HACSRepo>& list, std::string_view category, std::string_view q,
                                 std::string_view show, std::string_view sort) {
  // The needle is trimmed and lower-cased once. An empty or all-space q applies no text filter.
  const std::string needle = base::ToLower(base::TrimSpace(q));
  std::vector<HACSRepo> kept;
  for (const HACSRepo& h : list) {
    // Category must match exactly, case included, so "Integration" matches nothing.
    if (!category.empty() && h.Category != category) continue;
    // show values other than "installed" and "updates" filter nothing.
    if (show == "installed" && !h.Installed) continue;
    if (show == "updates" && !h.PendingUpgrade) continue;
    if (!needle.empty()) {
      // Name, full name, description and the space-joined topics form one space-separated text. A
      // needle that contains spaces can therefore match across two fields.
      std::string hay = h.Name + " " + h.FullName + " " + h.Description + " ";
      for (std::size_t i = 0; i < h.Topics.size(); i++) hay += (i > 0 ? " " : "") + h.Topics[i];
      if (base::ToLower(hay).find(needle) == std::string::npos) continue;
    }
    kept.push_back(h);
  }
  // When show is "installed" every kept entry is installed, so the installed-first rule is
  // dropped.
  const bool installedFirst = show != "installed";
  // Installed entries come first, then the chosen key. "updated" compares the timestamps as text
  // in descending order, so an empty lastUpdated sorts last. Unknown sort values fall back to
  // stars, highest first. The stable sort keeps HACS's order for ties, so with stars 5 and 5 the
  // entry that came first stays first.
  std::stable_sort(kept.begin(), kept.end(), [&](const HACSRepo& a, const HACSRepo& b) {
    if (installedFirst && a.Installed != b.Installed) return a.Installed;
    if (sort == "name") return base::ToLower(a.Name) < base::ToLower(b.Name);
    if (sort == "updated") return a.LastUpdated > b.LastUpdated;
    if (sort == "downloads") return a.Downloads > b.Downloads;
    return a.Stars > b.Stars;
  });
  return kept;
}

std::chrono::system_clock::time_point HACSCache::now() const {
  // A clock given to the constructor is used when present, so tests can move time; otherwise the
  // system clock is used.
  return clock_ != nullptr ? clock_->Now() : std::chrono::system_clock::now();
}

base::Result<std::vector<HACSRepo>> HACSCache::Repos(const base::Context& ctx, const CommandFn& command, bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  // A cached list is returned only while it is less than kFor (600 s) old. At exactly 600 s it is
  // read again.
  if (!force && list_ && now() - read_ < kFor) return *list_;
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "hacs/repositories/list");
  // On a failed command TRY returns the error before list_ or read_ change, so an older cached
  // list stays in place. It is still expired and will be read again next time.
  TRY(base::Json got, command(ctx, std::move(cmd)));
  std::vector<HACSRepo> list;
  // A reply that is not an array gives an empty list, and that empty list is cached like any
  // other.
  if (got.is_array())
    for (const base::Json& e : got.items()) {
      // Only a boolean true hide drops an entry; "yes" keeps it.
      if (isTrue(Member(e, "hide"))) continue;
      list.push_back(ReadHACSRepo(e));
    }
  list_ = list;
  read_ = now();
  return list;
}

void HACSCache::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing the list is enough to force the next Repos call to read; read_ is also reset to its
  // default value.
  list_.reset();
  read_ = {};
}

base::Json HACSInfo(const std::string& id, const base::Json& r) {
  base::Json o = base::Json::Object();
  o.Set("id", id);
  std::string name = TextOf(Member(r, "name"));
  // Like ReadHACSRepo, an empty name falls back to full_name. Unlike it, topics here are copied as
  // given, with no "home-assistant" removal and a cap of 10.
  o.Set("name", name.empty() ? TextOf(Member(r, "full_name")) : name);
  o.Set("fullName", TextOf(Member(r, "full_name")));
  o.Set("description", TextOf(Member(r, "description")));
  o.Set("category", TextOf(Member(r, "category")));
  o.Set("installedVersion", TextOf(Member(r, "installed_version")));
  o.Set("availableVersion", TextOf(Member(r, "available_version")));
  o.Set("lastUpdated", TextOf(Member(r, "last_updated")));
  o.Set("domain", TextOf(Member(r, "domain")));
  // The read-me comes from additional_info, cut with TruncateUTF8 at kReadmeBytes.
  o.Set("readme", std::string(base::TruncateUTF8(TextOf(Member(r, "additional_info")), kReadmeBytes)));
  o.Set("authors", strings(Member(r, "authors"), 10));
  o.Set("releases", strings(Member(r, "releases"), 20));
  o.Set("topics", strings(Member(r, "topics"), 10));
  o.Set("installed", isTrue(Member(r, "installed")));
  o.Set("pendingUpgrade", isTrue(Member(r, "pending_upgrade")));
  o.Set("stars", truncated(Member(r, "stars")));
  o.Set("downloads", truncated(Member(r, "downloads")));
  o.Set("issues", truncated(Member(r, "issues")));
  o.Set("homeassistant", TextOf(Member(r, "homeassistant")));
  return o;
}

bool HACSIDOK(std::string_view text) {
  // ASCII digits only, 1 to 20 of them, so signs such as "-1", letters and spaces are refused.
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> HACSCustomRepository(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // Only this exact https prefix is removed. An http or other-host address keeps its "://" slashes
  // and then fails the name check.
  if (s.starts_with("https://github.com/")) s.remove_prefix(std::string_view("https://github.com/").size());
  // Only one trailing slash is removed, so "o/n//" leaves the name "n/", which is refused.
  if (s.ends_with('/')) s.remove_suffix(1);
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = s.substr(0, slash), name = s.substr(slash + 1);
  // The name part cannot hold '/', so a text with more than one slash, such as a/b/c, is refused.
  if (!namePart(owner) || !namePart(name)) return std::nullopt;
  return std::string(s);
}

bool HACSCategoryOK(std::string_view c) {
  // The match is exact and case-sensitive.
  return c == "integration" || c == "plugin" || c == "theme" || c == "template";
}

base::Json ListPanels(const base::Json& result) {
  // An entry is hidden when either its component_name or its key is in this set, or when its key
  // starts with "_".
  static const std::set<std::string_view> kHidden = {
      "lovelace", "config",    "developer-tools", "profile", "notfound", "my",
      "light",    "security",  "climate",         "home",    "maintenance", "logbook",
      "history",  "energy",    "map",             "media-browser", "todo", "calendar"};
  std::vector<std::pair<std::string, base::Json>> panels;
  // A result that is not an object gives an empty array.
  if (!result.is_object()) return base::Json::Array();
  for (const base::JsonMember& m : result.members()) {
    const std::string component = TextOf(Member(m.value, "component_name"));
    if (kHidden.contains(component) || kHidden.contains(m.key) || m.key.starts_with("_")) continue;
    const bool iframe = component == "iframe";
    std::string path = TextOf(Member(m.value, "url_path"));
    std::string title = TextOf(Member(m.value, "title"));
    // An empty or null title falls back to the key, and an empty url_path makes the key the path.
    if (title.empty()) title = m.key;
    base::Json p = base::Json::Object();
    p.Set("path", path.empty() ? m.key : path);
    p.Set("title", title);
    if (std::string icon = TextOf(Member(m.value, "icon")); !icon.empty()) p.Set("icon", icon);
    p.Set("kind", iframe ? "iframe" : "custom");
    if (iframe) {
      std::string url = TextOf(Member(Member(m.value, "config"), "url"));
      // Only absolute http or https addresses are passed on; a relative one such as
      // "/local/page.html" is left out.
      if (url.starts_with("https://") || url.starts_with("http://")) p.Set("url", url);
    }
    panels.emplace_back(std::move(title), std::move(p));
  }
  // Titles are compared byte-wise, so upper-case titles come before lower-case ones. std::sort is
  // not stable, so panels with equal titles have no fixed order.
  std::sort(panels.begin(), panels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Json out = base::Json::Array();
  for (auto& [_, p] : panels) out.Push(std::move(p));
  return out;
}

}  // namespace tarvel::haadmin
