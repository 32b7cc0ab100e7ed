/*
 * Converts between clock instants and RFC 3339 text using its own calendar arithmetic, so neither
 * direction depends on the machine's time zone. The writer splits nanoseconds since 1970 into day,
 * second of the day and fraction, then turns the day into a date. The reader checks each field's
 * range, rebuilds the seconds, and refuses what the clock cannot hold. Only the stamp for names
 * uses local time.
 */
#include "core/text/time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

namespace tz::timefmt {

namespace {

static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>,
              "the reader's range check assumes a clock of 64-bit nanoseconds");

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306. For 1970-01-01 the era
  // is 4, yoe 369 and doe 135080, and 584388 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of days_from_civil: the shift makes 0000-03-01 day zero. Day 0 of 1970 becomes era
  // 4, doe 135080, yoe 369 and doy 306, which the steps below turn back into 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr int64_t kPowers[] = {1,       10,        100,        1'000,       10'000,
                               100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// On failure `out` may hold a partial number, so it counts only when true comes back. Callers ask
// for at most four digits, which cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int64_t unix_nanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string_view rfc3339_into(SystemTime t, int fraction_digits, char (&out)[kRfc3339Max]) {
  int64_t ns = unix_nanos(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow, here and for the days. -1
  // ns becomes second -1 with fraction 999999999, then day -1 with second 86399.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The clamp keeps the index into kPowers in range. Digits are cut, not rounded: 123456789 ns at
  // three digits is divided by 1'000'000 and prints 123.
  if (fraction_digits < 0) fraction_digits = 0;
  if (fraction_digits > 9) fraction_digits = 9;
  // The fraction's first digits; nanoseconds have nine.
  const auto r =
      fraction_digits > 0
          ? fmt::format_to_n(out, kRfc3339Max, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", y, m,
                             d, rem / 3600, (rem / 60) % 60, rem % 60,
                             frac / kPowers[9 - fraction_digits], fraction_digits)
          : fmt::format_to_n(out, kRfc3339Max, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d,
                             rem / 3600, (rem / 60) % 60, rem % 60);
  // format_to_n reports the untruncated length, hence the cap. The view points into the caller's
  // buffer.
  return std::string_view(out, std::min(r.size, kRfc3339Max));
}

std::string rfc3339(SystemTime t, int fraction_digits) {
  char buf[kRfc3339Max];
  return std::string(rfc3339_into(t, fraction_digits, buf));
}

std::string now_rfc3339(int fraction_digits) {
  return rfc3339(std::chrono::system_clock::now(), fraction_digits);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, mi, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // The month is checked before it indexes mdays. Second 60 is accepted for leap seconds and
  // counted as 59 below.
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 ||
      mi > 59 || sec > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The scale reaches 0 after nine digits, so further ones are read but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Subtracted later to reach UTC: 10:00+02:00 is 08:00Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Years 0000-9999 fit in 64-bit seconds; the clock's 64-bit nanoseconds hold only about
  // 1677-2262. A date outside that is refused rather than wrapped into another one.
  int64_t secs = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                 h * 3600 + mi * 60 + std::min(sec, 59) - offset;
  // Before 1970 the fraction counts back from the next second, so the earliest instant of the
  // clock does not overflow on the way.
  if (secs < 0 && nanos > 0) {
    // Half a second before 1970 arrives as -1 s plus 500000000 ns and becomes 0 s minus 500000000
    // ns.
    ++secs;
    nanos -= 1'000'000'000;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total))
    return std::nullopt;
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(total)));
}

// Has a resolution of one second, so two calls within the same second give equal names.
std::string local_stamp(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace tz::timefmt
