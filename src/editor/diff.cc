/*
 * Turns the old and new versions of an automation configuration into readable change lines in one
 * of four languages. automationDiff compares the six sections of kSections through sectionOf and
 * compactJSON. It then names the remaining top-level keys outside sectionKeys whose values differ.
 */
#include "editor/diff.h"

#include <array>
#include <set>

#include "base/text.h"

namespace tarvel::editor {

namespace {

struct Section {
  std::string_view key;
  std::array<std::string_view, 4> label;  // Chinese, English, Japanese, Korean
};

// The order of this array is the order of the output lines.
constexpr std::array<Section, 6> kSections{{
    {"alias", {"名称", "name", "名前", "이름"}},
    {"description", {"说明", "description", "説明", "설명"}},
    {"triggers", {"触发", "triggers", "トリガー", "트리거"}},
    {"conditions", {"条件", "conditions", "条件", "조건"}},
    {"actions", {"动作", "actions", "アクション", "동작"}},
    {"mode", {"模式", "mode", "モード", "모드"}},
}};

constexpr std::array<std::string_view, 4> kOther = {"其他：", "also changed: ", "その他：", "그 밖의 변경: "};

// The members the sections cover (with their singular forms) and the id the save sets.
const std::set<std::string_view>& sectionKeys() {
  static const std::set<std::string_view> keys = {"alias",      "description", "triggers", "trigger", "conditions",
                                                  "condition",  "actions",     "action",   "mode",    "id"};
  return keys;
}

// A cut text ends in the ellipsis, so it may exceed max by the ellipsis' three bytes.
std::string cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  return std::string(base::TruncateUTF8(s, max)) + "…";
}

}  // namespace

const base::Json* sectionOf(const base::Json& config, std::string_view key) {
  if (const base::Json* v = config.Find(key)) return v;
  // "conditions" falls back to "condition"; keys not ending in s, such as mode, have no fallback.
  if (key.ends_with('s')) return config.Find(key.substr(0, key.size() - 1));
  return nullptr;
}

std::string compactJSON(const base::Json* value) {
  if (value == nullptr || value->is_null()) return "—";
  if (value->is_string()) return value->string_value();
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = true, .final_newline = false});
  w.Value(*value, base::JsonStyle::kGeneric);
  return w.text();
}

std::vector<std::string> automationDiff(const base::Json& oldConfig, const base::Json& newConfig, int lang) {
  // An index outside 0 to 3 falls back to 1, the English labels.
  const int li = lang >= 0 && lang < 4 ? lang : 1;
  std::vector<std::string> lines;
  for (const Section& sec : kSections) {
    const std::string before = compactJSON(sectionOf(oldConfig, sec.key));
    const std::string after = compactJSON(sectionOf(newConfig, sec.key));
    // A missing or null new mode gives "—" and is skipped, so no mode line appears.
    if (before == after || (sec.key == "mode" && after == "—")) continue;
    lines.push_back(std::string(sec.label[li]) + ": " + cut(before, 120) + " → " + cut(after, 120));
  }
  std::set<std::string> others;
  // Keys are taken from both configurations, so a member present on one side only is found; the
  // set removes duplicates and orders the names.
  for (const base::Json* config : {&oldConfig, &newConfig})
    for (const base::JsonMember& m : config->members())
      if (!sectionKeys().count(m.key) && compactJSON(oldConfig.Find(m.key)) != compactJSON(newConfig.Find(m.key)))
        others.insert(m.key);
  if (!others.empty()) {
    std::string line(kOther[li]);
    bool first = true;
    for (const std::string& k : others) {
      line += (first ? "" : ", ") + k;
      first = false;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace tarvel::editor
