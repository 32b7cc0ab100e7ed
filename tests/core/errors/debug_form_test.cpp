/*
 * Compares the text that debug_opt and debug_form::str produce for optionals and strings with
 * literal expected strings in the manner of Rust's Debug output.
 */
#include "core/errors/debug_form.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

TEST(DebugForm, OptionalsOfNumbersAndBooleans) {
  EXPECT_EQ(debug_opt(std::optional<int>(2)), "Some(2)");
  EXPECT_EQ(debug_opt(std::optional<int>(-1)), "Some(-1)");
  EXPECT_EQ(debug_opt(std::optional<int>()), "None");
  // This is 2^64 - 1, the largest uint64_t; a conversion through a signed type would print
  // Some(-1) instead.
  EXPECT_EQ(debug_opt(std::optional<uint64_t>(18446744073709551615ull)),
            "Some(18446744073709551615)");
  EXPECT_EQ(debug_opt(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(debug_opt(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug_opt(std::optional<bool>()), "None");
  // The outer optional holds a value, which is itself empty, so only the inner level prints None.
  EXPECT_EQ(debug_opt(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
}

TEST(DebugForm, TextsQuotedLikeRustDebug) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"中文 é ✓", R"("中文 é ✓")"},
      {"e\xcc\x81", R"("e\u{301}")"},                         // combining acute accent
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u{200b}\u{feff}")"},  // format characters
      {"\xc2\xa0|\xe2\x80\xa8", R"("\u{a0}|\u{2028}")"},      // separators
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                     // invalid bytes decoded lossily
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form::str(c.in), c.out) << c.in;
  EXPECT_EQ(debug_opt(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug_opt(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_opt(std::optional<std::string_view>("a\"")), R"(Some("a\""))");
}

}  // namespace
}  // namespace tz
