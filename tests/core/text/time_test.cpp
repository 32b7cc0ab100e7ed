/*
 * Checks the writing and reading of RFC 3339 times on system clock time points, down to the
 * nanosecond. Counts of nanoseconds since 1970 become time points, are written as text and parsed
 * back, so a test can compare either the text or the integer. Around that round trip stand the
 * accepted variants, the refused texts and the two ends of the 64-bit range. The local stamp is
 * checked for its shape alone, because its value depends on when and where the test runs.
 */
#include "core/text/time.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>

namespace tz::timefmt {
namespace {

using namespace std::chrono;

// The cast keeps each digit only if the clock ticks in nanoseconds, which the exact comparisons
// below rely on.
SystemTime at_nanos(int64_t ns) {
  return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(ns)));
}

TEST(Rfc3339, WritesUtcWithChosenFraction) {
  const SystemTime t = at_nanos(1'798'706'155'123'456'789);  // 2026-12-31T08:35:55.123456789Z
  EXPECT_EQ(rfc3339(t), "2026-12-31T08:35:55.123456789Z");
  EXPECT_EQ(rfc3339(t, 0), "2026-12-31T08:35:55Z");
  EXPECT_EQ(rfc3339(t, 3), "2026-12-31T08:35:55.123Z");
  EXPECT_EQ(rfc3339(t, 6), "2026-12-31T08:35:55.123456Z");
  // Asking for more than nine digits gives nine, with no zeros added.
  EXPECT_EQ(rfc3339(t, 12), "2026-12-31T08:35:55.123456789Z");
  EXPECT_EQ(rfc3339(at_nanos(0), 3), "1970-01-01T00:00:00.000Z");
  // A time before 1970 rounds down to the whole second and keeps a positive fraction: -0.5 s is -1
  // s + 0.500 s, hence 23:59:59.500.
  EXPECT_EQ(rfc3339(at_nanos(-500'000'000), 3), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(rfc3339(at_nanos(951'782'400'000'000'000), 0), "2000-02-29T00:00:00Z");
  // Ten characters of date, the T, eight of time and the Z make 20.
  EXPECT_EQ(now_rfc3339(0).size(), 20u);
}

TEST(Rfc3339, RoundTripsAndReadsOffsetsAndFractions) {
  // The values cover both sides of zero, a leap day, 1900-01-01 and a date in 2255; -1 shows that
  // a borrow from the second survives both directions.
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{951'782'400'000'000'000},
                     int64_t{1'798'706'155'123'456'789}, int64_t{-2'208'988'800'000'000'000},
                     int64_t{9'000'000'000'123'456'789}}) {
    auto back = parse_rfc3339(rfc3339(at_nanos(ns)));
    ASSERT_TRUE(back) << rfc3339(at_nanos(ns));
    EXPECT_EQ(unix_nanos(*back), ns);
  }
  auto z = parse_rfc3339("2024-02-29T04:00:00Z");
  ASSERT_TRUE(z);
  struct Case {
    const char* text;
    int64_t offset_ms;
  };
  // Offsets are subtracted to reach UTC: 12:00 at +08:00 is 04:00, and 22:30 at -05:30 is 28:00,
  // so 04:00 on the next day.
  const Case same[] = {
      {"2024-02-29T12:00:00+08:00", 0},
      {"2024-02-28T22:30:00-05:30", 0},
      {"2024-02-29t04:00:00z", 0},
      {"2024-02-29 04:00:00Z", 0},
      {"2024-02-29T04:00:00.5Z", 500},
      {"2024-02-29T04:00:00.000000001+00:00", 0},
      {"2024-02-29T04:00:00.1234567891Z", 123},
  };
  for (const auto& c : same) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    // The cast drops anything below a millisecond, so one nanosecond counts as 0 and .1234567891
    // as 123.
    EXPECT_EQ(duration_cast<milliseconds>(*t - *z).count(), c.offset_ms) << c.text;
  }
  EXPECT_EQ(unix_nanos(value_of(parse_rfc3339("1970-01-01T00:00:00.000000001Z"))), 1);
  // A leap second reads as the last second of its minute.
  EXPECT_EQ(value_of(parse_rfc3339("2016-12-31T23:59:60Z")),
            value_of(parse_rfc3339("2016-12-31T23:59:59Z")));
}

TEST(Rfc3339, RefusesMalformedAndImpossibleDates) {
  for (const char* bad : {"",
                          "2024-02-29",
                          "2024-02-29T04:00:00",
                          "2023-02-29T00:00:00Z",
                          "1900-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z",
                          "2024-00-10T00:00:00Z",
                          "2024-04-31T00:00:00Z",
                          "2024-01-00T00:00:00Z",
                          "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z",
                          "2024-01-01T00:00:61Z",
                          "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00ZZ",
                          "2024-01-01T00:00:00+0800",
                          "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00+08:60",
                          "2024-01-01T00:00:00+08",
                          "2024-1-01T00:00:00Z",
                          "2024-01-01X00:00:00Z",
                          "+024-01-01T00:00:00Z",
                          "2024-01-01T00:00:00 Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
  // 2000 is a leap year because 400 divides it, while 1900 in the list above is not.
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z"));
}

// The clock holds 64-bit nanoseconds since 1970 (1677-09-21 to 2262-04-11): its two ends read
// and write back exactly, and an RFC 3339 date beyond them is refused, never wrapped into another.
TEST(Rfc3339, HoldsTheClockRangeExactlyAndRefusesDatesBeyondIt) {
  for (const char* edge : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    auto t = parse_rfc3339(edge);
    ASSERT_TRUE(t) << edge;
    EXPECT_EQ(rfc3339(*t), edge);
  }
  EXPECT_EQ(unix_nanos(value_of(parse_rfc3339("2262-04-11T23:47:16.854775807Z"))), INT64_MAX);
  // The lowest value is second -9223372037 plus .145224192. That second times 10^9 does not fit in
  // 64 bits by itself, although the sum does, so the order of the arithmetic matters here.
  EXPECT_EQ(unix_nanos(value_of(parse_rfc3339("1677-09-21T00:12:43.145224192Z"))), INT64_MIN);
  // An offset may bring a date from beyond the range back into it.
  EXPECT_EQ(rfc3339(value_of(parse_rfc3339("2262-04-12T07:00:00+08:00")), 0),
            "2262-04-11T23:00:00Z");
  // The range applies after the offset: 16:00 at -08:00 is midnight UTC on April 12, past the end,
  // though the written time is before it.
  for (const char* beyond :
       {"1000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
        "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
        "2262-04-11T16:00:00-08:00", "3000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(beyond)) << beyond;
  }
}

TEST(LocalStamp, HasDateDashTimeForm) {
  std::string s = local_stamp(system_clock::now());
  ASSERT_EQ(s.size(), 15u);
  EXPECT_EQ(s[8], '-');
}

}  // namespace
}  // namespace tz::timefmt
