/*
 * Checks UTF-8 repair, validation, counting, cutting and trimming on byte strings. Malformed input
 * goes through lossy and must come out valid, while the scalar tests build text one code point at
 * a time and decode it again. Lengths and cuts are measured in code points, not bytes.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace tz::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence could still have become a character.
  // ED allows only 80 to 9F next, so ED A0 80 gives three; E2 82 is a good beginning, so it gives
  // one.
  const Case cases[] = {
      {"plain é 中 😀", "plain é 中 😀"},
      // The Unicode standard's own example: F1 80 80 | E1 80 | C2 | 80 | 80 | BF.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"x\xE2\x82", "x" + R},  // truncated at the end: one replacement
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98x", R + "x"},
      {"\xE2\x82\xE2\x82\xAC", R + "€"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(valid(lossy(c.in)));
    // Input is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(valid(c.in), c.in == c.out) << c.in;
  }
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_TRUE(valid("\xED\x9F\xBF"));      // U+D7FF
}

TEST(Utf8Scalars, CountCutDecodeAppend) {
  const std::string text = "aé中😀z";
  EXPECT_EQ(count(text), 5u);
  EXPECT_EQ(count(""), 0u);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 3), "aé中");
  EXPECT_EQ(first_chars(text, 5), text);
  // A count beyond the five characters returns the whole text.
  EXPECT_EQ(first_chars(text, 99), text);
  EXPECT_EQ(last_chars(text, 0), "");
  EXPECT_EQ(last_chars(text, 2), "😀z");
  EXPECT_EQ(last_chars(text, 4), "é中😀z");
  EXPECT_EQ(last_chars(text, 99), text);

  // These values sit at the edges where the encoding grows from one to two, three and four bytes,
  // with zero and the highest code point as the outer limits.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append(s, cp);
    EXPECT_TRUE(valid(s)) << static_cast<uint32_t>(cp);
    size_t pos = 0;
    // decode_at moves pos past the character it read, which is what lets the loop below walk the
    // text.
    EXPECT_EQ(decode_at(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
  size_t pos = 0;
  std::u32string got;
  while (pos < text.size()) got += decode_at(text, pos);
  EXPECT_EQ(got, U"aé中😀z");
}

TEST(Utf8Text, TrimUnicodeWhiteSpaceAndAsciiCase) {
  EXPECT_EQ(trim("\u3000 \t x y\u00A0\n\u2029"), "x y");
  EXPECT_EQ(trim_start("\u2003 x "), "x ");
  EXPECT_EQ(trim_end(" x\u0085\u202F"), " x");
  EXPECT_EQ(trim(" \u3000\u1680 "), "");
  EXPECT_EQ(trim(""), "");
  // Zero-width space and BOM are not white space.
  EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim("中 "), "中");
  // Only ASCII letters change case; the accented ones keep their bytes.
  EXPECT_EQ(ascii_lower("MiXeD ÀÉ 123"), "mixed ÀÉ 123");
  EXPECT_EQ(ascii_upper("mixed àé"), "MIXED àé");
  EXPECT_TRUE(contains("abc中d", "中"));
  EXPECT_FALSE(contains("abc", "abcd"));
}

}  // namespace
}  // namespace tz::utf8
