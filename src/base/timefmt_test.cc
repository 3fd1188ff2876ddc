/*
 * Checks the duration texts, the Time value type, time zones and the JSON binding of Time through
 * the public functions of timefmt.h, comparing exact strings and field values. The duration test
 * round-trips a list of values that includes both int64 extremes. The Time test derives civil
 * fields and arithmetic from one leap-day instant at +01:00. The zone test needs the system's zone
 * database to hold Europe/Berlin and Asia/Shanghai, and it sets TZ. The JSON test goes through a
 * small Stamp struct bound with JsonFields.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, RoundTripsThroughText) {
  // Duration::max and Duration::min check that formatting and parsing do not overflow at the int64
  // edges; 3723001ns + 3723s covers hours, minutes and a fractional second in one text.
  for (Duration d : std::initializer_list<Duration>{Duration(0), Duration(1), Duration(1500), 250ms, 1500ms, 65s, -62min,
                     3723001ns + 3723s, Duration::max(), Duration::min()}) {
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(*back, d) << FormatDuration(d);
  }
  // 62 minutes is written as 1h2m, and the seconds are still written when they are zero.
  EXPECT_EQ(FormatDuration(-62min), "-1h2m0s");
  EXPECT_EQ(ParseDuration("1d").error().message(), R"(time: unknown unit "d" in duration "1d")");
  // Besides the message, the error carries a machine-readable code.
  EXPECT_EQ(ParseDuration("1d").error().code(), "invalid_duration");
}

TEST(Time, ZeroTimeCivilFieldsAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  // The instant is 2024-02-29 23:30 at +01:00 with 5 ns; the Nano form keeps all nine digits
  // because the last one is non-zero, while the fixed three-digit form cuts them to .000.
  Time t = Time::FromCivil(2024, 2, 29, 23, 30, 0, 5, 3600);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-02-29T23:30:00.000000005+01:00");
  EXPECT_EQ(FormatRFC3339Fixed(t, 3), "2024-02-29T23:30:00.000+01:00");
  Time::Civil c = t.ToCivil();
  // With 0 = Sunday, 4 is Thursday; the yearday is the 31 days of January plus 29, which gives 60.
  EXPECT_EQ(c.weekday, 4);  // a Thursday
  EXPECT_EQ(c.yearday, 60);
  // UTC() only sets the offset to zero, so 23:30+01:00 is written as 22:30Z.
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2024-02-29T22:30:00Z");
  EXPECT_EQ(Time::FromCivil(2024, 13, 1, 0, 0, 0, 0, 0), Time::FromCivil(2025, 1, 1, 0, 0, 0, 0, 0));

  // Add keeps the offset the time is shown in, as the next checks confirm.
  Time later = t.Add(90min + 1ns);
  EXPECT_EQ(later.Sub(t), 90min + 1ns);
  EXPECT_EQ(later.offset, 3600);
  // nsec 5 minus 6 ns gives -1, which borrows a second and becomes 999999999.
  EXPECT_EQ(t.Add(-6ns).nsec, 999999999);
  // The zero time lies about 6.2e19 ns before the Unix epoch, beyond int64's limit of about
  // 9.2e18, so Sub returns the minimum.
  EXPECT_EQ(Time{}.Sub(Time::Unix(0)), Duration::min());  // saturates
  EXPECT_LT(t, later);
  EXPECT_EQ(t, t.UTC());  // the same instant in another offset
  // -1 ms is -1000000 ns, normalised to second -1 plus 999000000 ns.
  EXPECT_EQ(Time::UnixMilli(-1).nsec, 999000000);
  EXPECT_EQ(Time::FromSys(t.ToSys()), t);
}

TEST(TimeZone, LoadsByNameAndConvertsLocalTimes) {
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().message();
  // 12:00 UTC on July 1 is 14:00 in Berlin under summer time (+02:00).
  Time summer = berlin->In(Time::FromCivil(2024, 7, 1, 12, 0, 0, 0, 0));
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-01T14:00:00+02:00");
  EXPECT_EQ(berlin->Lookup(summer.sec).abbrev, "CEST");

  // 02:30 on the spring-forward day does not exist; 02:30 on the fall-back day exists twice.
  EXPECT_EQ(FormatRFC3339(berlin->FromLocal(2024, 3, 31, 2, 30, 0)), "2024-03-31T03:30:00+02:00");
  // On the fall-back day the earlier of the two 02:30s is still in summer time, so the offset is
  // +02:00.
  EXPECT_EQ(FormatRFC3339(berlin->FromLocal(2024, 10, 27, 2, 30, 0)), "2024-10-27T02:30:00+02:00");
  // In January Berlin is on standard time, so the wall time stays as given at +01:00.
  EXPECT_EQ(FormatRFC3339(berlin->FromLocal(2024, 1, 5, 8, 0, 0)), "2024-01-05T08:00:00+01:00");

  // An empty name loads UTC, and name() reports "UTC" rather than the empty string.
  EXPECT_EQ(TimeZone::Load("")->name(), "UTC");
  ASSERT_EQ(setenv("TZ", ":Asia/Shanghai", 1), 0);  // each test runs in its own process
  Result<TimeZone> local = TimeZone::Load("Local");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->name(), "Local");
  // "Local" follows TZ, which is set to Shanghai, so the offset at Unix 0 is 8 hours.
  EXPECT_EQ(local->Lookup(0).offset, 8 * 3600);
  EXPECT_EQ(TimeZone::Load("Mars/Olympus").error().message(), "unknown time zone Mars/Olympus");
  // A name with ".." or a leading "/" gets its own message instead of the unknown-zone one.
  EXPECT_EQ(TimeZone::Load("../../etc/passwd").error().message(), "time: invalid location name");
  EXPECT_EQ(TimeZone::Load("/etc/localtime").error().message(), "time: invalid location name");
}

struct Stamp {
  Time at;
};
// Binds the single field "at" so that DecodeJson reaches fromJson for Time through an enclosing
// object.
Status fromJson(const Json& j, Stamp& s, JsonDecoder& d) { return JsonFields(d, "test.Stamp").Field("at", s.at).Bind(j); }

TEST(Time, JsonReadsAndWritesRFC3339) {
  Stamp s;
  ASSERT_TRUE(DecodeJson(R"({"at":"2024-03-05T07:08:09.120+05:30"})", s).ok());
  // +05:30 is 5*3600 + 30*60 = 19800 seconds, kept as the offset.
  EXPECT_EQ(s.at.offset, 19800);
  Result<std::string> out = ToJson(s.at);
  ASSERT_TRUE(out.ok());
  // The fraction .120 is written back as .12, with the parsed offset kept.
  EXPECT_EQ(*out, R"("2024-03-05T07:08:09.12+05:30")");

  // The message quotes the raw JSON token and the layout, each with its quote marks.
  EXPECT_EQ(DecodeJson(R"({"at":"yesterday"})", s).error().message(),
            R"(parsing time "\"yesterday\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "yesterday\"" as "2006")");
  // A number token fails at the first expected character, the opening quote.
  EXPECT_EQ(DecodeJson(R"({"at":5})", s).error().message(),
            R"(parsing time "5" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "5" as "\"")");
  EXPECT_TRUE(DecodeJson(R"({"at":null})", s).ok());
  EXPECT_EQ(s.at.offset, 19800);  // null leaves it as it was

  // Year 10000 is outside 0..9999, so writing fails.
  EXPECT_FALSE(ToJson(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0)).ok());
}

}  // namespace
}  // namespace tarvel::base
