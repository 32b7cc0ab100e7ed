/*
 * Checks that the decimal readers accept a whole string or nothing, giving no value for signs out
 * of place, stray characters or numbers outside the target type.
 */
#include "core/text/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tz {
namespace {

TEST(Numbers, StrictDecimalReaders) {
  EXPECT_EQ(parse_digits<uint64_t>("0042"), 42u);
  EXPECT_EQ(parse_digits<uint64_t>("+1"), std::nullopt);
  EXPECT_EQ(parse_plain_unsigned<uint64_t>("+18446744073709551615"), UINT64_MAX);
  // The third entry is one more than UINT64_MAX, so it must be refused and not wrap to 0.
  const char* bad_unsigned[] = {"", "+", "18446744073709551616", "1 ", " 1", "-1", "1.0", "0x1"};
  for (const char* s : bad_unsigned)
    EXPECT_EQ(parse_plain_unsigned<uint64_t>(s), std::nullopt) << s;
  EXPECT_EQ(parse_plain_unsigned<uint8_t>("255"), 255);
  EXPECT_EQ(parse_plain_unsigned<uint8_t>("256"), std::nullopt);

  // The minimum's magnitude is one more than INT32_MAX, so it cannot be read as a positive int32_t
  // and then negated.
  EXPECT_EQ(parse_plain_signed<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_plain_signed<int32_t>("+2147483647"), INT32_MAX);
  EXPECT_EQ(parse_plain_signed<int64_t>("-9223372036854775808"), INT64_MIN);
  const char* bad_signed[] = {"", "-", "+", "+-5", "--5", "2147483648", "-2147483649", "5x"};
  for (const char* s : bad_signed) EXPECT_EQ(parse_plain_signed<int32_t>(s), std::nullopt) << s;
}

}  // namespace
}  // namespace tz
