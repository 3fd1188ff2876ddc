/*
 * Tests the calendar helpers on fixed inputs. One test checks how start and end texts become an
 * event window and a request path. The other checks how Home Assistant calendar states and event
 * JSON become entries and events. Every expectation is an exact string, so each case also pins the
 * output format.
 */
#include "family/calendar.h"

#include <gtest/gtest.h>

namespace tarvel::family {
namespace {

// Parses an RFC 3339 text and aborts the test through value() if it does not parse.
base::Time at(std::string_view text) { return base::ParseRFC3339(text).value(); }

TEST(Calendar, EventWindow) {
  // The offset is +02:00, so now is 13:04:05.25Z, and its UTC midnight is the default start
  // 2024-05-07T00:00:00Z.
  const base::Time now = at("2024-05-07T15:04:05.25+02:00");
  struct Case {
    std::string start, end, wantStart, wantEnd;
  } cases[] = {
      // Today's 00:00 in UTC by default, and 14 days on.
      {"", "", "2024-05-07T00:00:00Z", "2024-05-21T00:00:00Z"},
      {"tomorrow", "", "2024-05-07T00:00:00Z", "2024-05-21T00:00:00Z"},
      {"2024-05-01T00:00:00+02:00", "", "2024-04-30T22:00:00Z", "2024-05-14T22:00:00Z"},
      {"2024-05-01T00:00:00.5Z", "2024-05-02T00:00:00+01:00", "2024-05-01T00:00:00.5Z", "2024-05-01T23:00:00Z"},
      // An end not after the start, 400 days or more away, or unreadable keeps the default.
      {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"2024-05-01T00:00:00Z", "2024-04-30T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"2024-05-01T00:00:00Z", "2025-06-05T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"2024-05-01T00:00:00Z", "2025-06-04T23:59:59Z", "2024-05-01T00:00:00Z", "2025-06-04T23:59:59Z"},
      {"2024-05-01T00:00:00Z", "2024-05-02", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
  };
  // Each failure message prints the start and end texts, which identify the case.
  for (const Case& c : cases) {
    Window w = eventWindow(now, c.start, c.end);
    EXPECT_EQ(base::FormatRFC3339Nano(w.Start), c.wantStart) << c.start << " " << c.end;
    EXPECT_EQ(base::FormatRFC3339Nano(w.End), c.wantEnd) << c.start << " " << c.end;
  }
  // The calendar id is escaped (" " as %20, "/" as %2F), colons in the times as %3A, and end comes
  // before start. The .5 s fraction of the start is not in the path, and end is 14 days after
  // start.
  EXPECT_EQ(eventsPath("calendar.a b/c", eventWindow(now, "2024-05-01T00:00:00.5Z", "")),
            "/api/calendars/calendar.a%20b%2Fc?end=2024-05-15T00%3A00%3A00Z&start=2024-05-01T00%3A00%3A00Z");
}

// A state's supported_features decides CanAdd and CanDelete: 3 gives both, 4 neither, the text "3"
// no add, and 2.0 delete.
TEST(Calendar, EntriesAndEventsFromHomeAssistant) {
  auto state = [](const std::string& features) {
    ha::State st;
    st.entity_id = "calendar.x";
    st.attributes = base::ParseJson(R"({"supported_features":)" + features + "}").value();
    return st;
  };
  EXPECT_TRUE(calendarOf(state("3")).CanAdd && calendarOf(state("3")).CanDelete);
  EXPECT_FALSE(calendarOf(state("4")).CanAdd || calendarOf(state("4")).CanDelete);
  EXPECT_FALSE(calendarOf(state(R"("3")")).CanAdd);
  // No friendly_name attribute is given here, so the expected name is the entity id.
  EXPECT_EQ(calendarOf(state("2.0")).Name, "calendar.x");
  EXPECT_TRUE(calendarOf(state("2.0")).CanDelete);

  // The uid is a number rather than text and start has an empty dateTime, so the event should fall
  // back to the date and count as all-day.
  CalendarEvent e = eventOf("calendar.x", base::ParseJson(R"({"uid":5,"summary":"S",)"
                                                          R"("start":{"dateTime":"","date":"2024-05-01"},)"
                                                          R"("end":{"dateTime":"2024-05-02T10:00:00Z"}})")
                                              .value());
  EXPECT_EQ(e.UID, "");
  EXPECT_EQ(e.Start, "2024-05-01");
  EXPECT_EQ(e.End, "2024-05-02T10:00:00Z");
  EXPECT_TRUE(e.AllDay);
}

}  // namespace
}  // namespace tarvel::family
