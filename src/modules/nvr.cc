/*
 * Checks the form of recorder event ids and reshapes the recorder's event list into the hub's
 * JSON. NvrEvents walks the list and drops entries whose id fails ValidEventID. For the rest it
 * copies the plain fields and turns the fractional start and end times into RFC 3339 strings
 * through wholeSeconds.
 */
#include "modules/nvr.h"

#include <cmath>

#include <re2/re2.h>

#include "base/timefmt.h"

namespace tarvel::modules {

namespace {

// The whole seconds of a recorder time (seconds since 1970 with a fraction).
std::string wholeSeconds(const base::Json& t) {
  // A missing or non-numeric time reads as 0, giving the epoch. floor, unlike a plain cast, also
  // moves negative fractions to the earlier second.
  const double v = t.Double().value_or(0);
  return base::FormatRFC3339(base::Time::Unix(static_cast<std::int64_t>(std::floor(v))));
}

}  // namespace

bool ValidEventID(std::string_view id) {
  // Compiled once, on first use. FullMatch together with the anchors means the whole id must fit
  // the form, so '../x' or a trailing '/b' is refused.
  static const RE2 form(R"(^[0-9]+\.[0-9]+-[a-z0-9]+$)");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), form);
}

base::Json NvrEvents(const base::Json& events) {
  base::Json out = base::Json::Array();
  if (!events.is_array()) return out;
  for (const base::Json& e : events.items()) {
    const std::string& id = e["id"].string_value();
    if (!ValidEventID(id)) continue;
    base::Json item = base::Json::Object();
    item.Set("id", id);
    item.Set("camera", e["camera"].string_value());
    item.Set("label", e["label"].string_value());
    item.Set("start", wholeSeconds(e["start_time"]));
    item.Set("snapshot", e["has_snapshot"].bool_value());
    base::Json zones = base::Json::Array();
    for (const base::Json& z : e["zones"].items())
      if (z.is_string()) zones.Push(z.string_value());
    item.Set("zones", std::move(zones));
    // end is written only when end_time exists and is not null, so an event that is still running
    // has no end key.
    if (const base::Json* end = e.Find("end_time"); end != nullptr && !end->is_null()) item.Set("end", wholeSeconds(*end));
    out.Push(std::move(item));
  }
  return out;
}

}  // namespace tarvel::modules
