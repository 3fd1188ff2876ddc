// The views of the family's dates, household items and upkeep tasks for a given day:
// when each next comes and in how many days. Computed per request, never stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family/board.h"

namespace tarvel::family {

struct dateView {
  familyDate date;
  std::string nextDate;  // empty when unknown
  std::int64_t days = 0;
  std::int64_t years = 0;
  std::string lunarText;
  std::int64_t since = 0;
};
void toJson(const dateView& v, base::JsonWriter& w);

struct itemView {
  famItem item;
  std::int64_t days = 0;
};
void toJson(const itemView& v, base::JsonWriter& w);

struct upkeepView {
  famUpkeep upkeep;
  std::string next;  // empty when `last` does not parse
  std::int64_t days = 0;
};
void toJson(const upkeepView& v, base::JsonWriter& w);

// The lunar month and day as written on a calendar ("八月十五").
std::string lunarText(int month, int day);

// today is a UTC midnight.
dateView makeDateView(const familyDate& d, const base::Time& today);
// Soonest first; countdowns already past last.
std::vector<dateView> dateViews(const familyData& d, const base::Time& today);
std::vector<itemView> itemViews(const familyData& d, const base::Time& today);
std::vector<upkeepView> upkeepViews(const familyData& d, const base::Time& today);

// Whether a date may be stored: a known kind, a day text, remind 0..60 and, for a lunar
// date, not a countdown and a lunar year of the table.
bool dateValid(const familyDate& d);

}  // namespace tarvel::family
