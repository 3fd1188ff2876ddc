// Why an automation did not run: its triggers and conditions replayed (rehearse.h) over a
// recent window, with one verdict, the counts behind it, the condition that stopped it
// and one sentence in the person's language (Chinese, English, Japanese or Korean, by
// base::LangIndex). Pure: the caller reads the configuration and the history.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "habit/rehearse.h"

namespace tarvel::habit {

// An entity id to the name people see.
using Namer = std::function<std::string(const std::string&)>;

struct WhyNot {
  std::string Verdict;  // "off", "ran", "blocked", "never_triggered" or "unknown"
  std::int64_t Triggers = 0;
  std::int64_t Ran = 0;
  std::vector<std::string> Blocked;  // "blocked" only: the condition that stopped it most
  std::string Last;                  // "ran" and "blocked" only: HH:MM in the home's zone
  std::string Text;
};
void jsonFields(base::JsonRecord& r, WhyNot& w);

// The verdict over [from, to]. Trigger times are counted as found, unsorted and unmerged;
// the conditions are tried in list order up to the first that fails, one that cannot be
// judged holding. Equal tallies of blocking conditions go to the earlier condition.
WhyNot whyNot(const base::Json& config, bool on, const History& h, base::Time from, base::Time to,
              const base::TimeZone& zone, std::string_view lang, const Namer& namer);

// A trigger or condition in words, with the first entity's state at t.
std::string describeTrigger(const base::Json& trigger, int langIndex, const Namer& namer, const Rehearser& r,
                            base::Time t);
std::string describeCondition(const base::Json& cond, int langIndex, const Namer& namer, const Rehearser& r,
                              base::Time t);
// The names of the ids joined with the language's list separator.
std::string joinNames(const std::vector<std::string>& ids, const Namer& namer, int langIndex);

}  // namespace tarvel::habit
