/*
 * Pins down what the JSON parser accepts, how it words and places its errors, and how values are
 * written and compared. Rejected texts go through one helper that turns the outcome into a string,
 * so a test can check either the exact message or just that parsing failed. Accepted texts are
 * compared as values or written out again and reparsed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records/json.h"

namespace tz::json {
namespace {

// Returns the parse error, or a text starting with "parsed" when the input was accepted. Callers
// test for refusal with rfind("parsed", 0), which looks at the start of the text and gives npos
// when it is something else.
std::string error_text(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed: " + v->dump();
  EXPECT_EQ(v.error().kind(), Error::Kind::Json);
  return *v.error().text();
}

TEST(JsonMore, DeepNestingIsRefusedNotOverflowed) {
  // Hostile documents must not exhaust the stack while parsing, comparing, writing or freeing.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  // 128 levels is the deepest nesting accepted.
  ASSERT_TRUE(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // The error is raised at the 129th opening bracket, which is column 129, before any closing
  // bracket is read.
  EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // These objects are left open, so the text is also incomplete. The depth error has to come
  // first, which shows that the limit is checked on the way down and counts objects as well as
  // arrays.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_NE(error_text(objects).find("recursion limit exceeded"), std::string::npos);
  EXPECT_NE(error_text(std::string(1'000'000, '[')).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(JsonMore, LargeNumbersAndSigns) {
  struct Case {
    const char* in;
    const char* out;
    Type type;
  };
  // A whole number that is not negative is UInt even when it would fit a signed type, and a
  // negative one is Int. One step past either 64-bit range, as with 18446744073709551616, the
  // value becomes a Float and loses digits. A fraction or exponent makes a Float too, so 1.0 keeps
  // its ".0" and -0.0 its sign.
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807", Type::UInt},
      {"-9223372036854775808", "-9223372036854775808", Type::Int},
      {"18446744073709551615", "18446744073709551615", Type::UInt},
      {"18446744073709551616", "1.8446744073709552e19", Type::Float},
      {"-9223372036854775809", "-9.223372036854776e18", Type::Float},
      {"1e308", "1e308", Type::Float},
      {"-0.0", "-0.0", Type::Float},
      {"5e-324", "5e-324", Type::Float},
      {"1.0", "1.0", Type::Float},
      {"0.1", "0.1", Type::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->dump(), c.out) << c.in;
    EXPECT_EQ(v->type(), c.type) << c.in;
  }
  // Doubles end near 1.8e308, so this is refused instead of becoming infinity, which could not be
  // written back as a number.
  EXPECT_NE(error_text("1e400").find("at line 1"), std::string::npos);
  for (const char* bad :
       {"NaN", "Infinity", "-Infinity", "nan", "01", "1.", ".5", "+1", "0x10", "1e", "--1"})
    EXPECT_EQ(error_text(bad).rfind("parsed", 0), std::string::npos) << bad;
  // Non-finite floats cannot be written as numbers.
  EXPECT_EQ(Value(std::nan("")).dump(), "null");
  EXPECT_EQ(Value(std::numeric_limits<float>::infinity()).dump(), "null");
}

TEST(JsonMore, StringsMustBeValidUtf8AndProperlyEscaped) {
  auto ok = parse(R"(["\ud83d\ude00", "\u00e9", "\/", "é中"])");
  ASSERT_TRUE(ok);
  // The two escapes form a surrogate pair: 0x10000 + 0x3d * 0x400 + 0x200 gives the single code
  // point U+1F600.
  EXPECT_EQ(ok->items()[0].as_string(), "😀");
  EXPECT_EQ(ok->items()[1].as_string(), "é");
  EXPECT_EQ(ok->items()[2].as_string(), "/");
  // Writing does not bring the escapes back: characters outside ASCII go out as UTF-8 and the
  // slash stands alone.
  EXPECT_EQ(ok->dump(), R"(["😀","é","/","é中"])");
  // The raw byte cases are a byte UTF-8 does not use, a cut sequence, an encoded surrogate and an
  // overlong slash. The escaped ones include a high or low surrogate without its partner. Raw
  // control characters, unknown or short escapes and a missing closing quote are refused as well.
  for (const char* bad :
       {"\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", R"("\ud800")", R"("\udc00x")",
        R"("\ud83d\u0041")", "\"a\nb\"", "\"\x01\"", R"("\x41")", R"("\u12")", "\"abc"})
    EXPECT_EQ(error_text(bad).rfind("parsed", 0), std::string::npos) << bad;
}

// An object is a set of members: a record written with sorted keys and read back equals the
// record it was written from.
TEST(JsonMore, ObjectsCompareAsSetsOfMembers) {
  // Dereferences the result unchecked, so it is meant for the valid literals of this test.
  const auto v = [](std::string_view text) { return *parse(text); };
  const Value written = v(R"({"quality":"fast","policy":{"version":7,"ratio":0.5},"list":[1,2]})");
  EXPECT_EQ(written, v(written.dump_sorted()));
  EXPECT_EQ(written, v(R"({"list":[1,2],"policy":{"ratio":0.5,"version":7},"quality":"fast"})"));
  // Each text differs from the record in one way. The order of array items counts, unlike that of
  // members. Renaming "ratio" to "rate" keeps the member count, so comparing sizes is not enough,
  // and an extra null member is not the same as an absent one.
  for (std::string_view other :
       {R"({"quality":"high","policy":{"version":7,"ratio":0.5},"list":[1,2]})",
        R"({"quality":"fast","policy":{"version":7,"ratio":0.5},"list":[2,1]})",
        R"({"quality":"fast","policy":{"version":7},"list":[1,2]})",
        R"({"quality":"fast","policy":{"version":7,"rate":0.5},"list":[1,2]})",
        R"({"quality":"fast","policy":{"version":7,"ratio":0.5},"list":[1,2],"extra":null})"})
    EXPECT_NE(written, v(other)) << other;
}

// The reader for files read entry by entry keeps a repeated key, which the strict reader refuses.
TEST(JsonMore, ARepeatedKeyIsKeptOnlyWhenAsked) {
  // Column 23 is the closing quote of the second "port", so the repeat is reported as soon as the
  // key is read, before its value.
  EXPECT_EQ(error_text(R"({"mcp":{"port":1,"port":2}})"),
            "duplicate field `port` at line 1 column 23");
  auto kept = parse_keeping_repeated_keys(R"({"mcp":{"port":1,"port":2},"other":true})");
  ASSERT_TRUE(kept) << kept.error().display();
  const Value& mcp = *kept->find("mcp");
  ASSERT_EQ(mcp.members().size(), 2u);
  // Repeated members stay in document order, so the second entry holds the later value.
  EXPECT_EQ(mcp.members()[1].value, Value(2));
  EXPECT_EQ(*kept->find("other"), Value(true));
  // The lenient reader relaxes the rule on keys alone; text after the value is still an error.
  EXPECT_FALSE(parse_keeping_repeated_keys(R"({"a":1} x)"));
}

TEST(JsonMore, StrayTextIsRefused) {
  EXPECT_EQ(error_text("{} {}").rfind("trailing characters", 0), 0u);
  // A NUL byte ends nothing: what follows a value is still trailing text.
  EXPECT_EQ(error_text(std::string_view("{}\0", 3)), "trailing characters at line 1 column 3");
  EXPECT_EQ(error_text(std::string_view("[1]\n \0{\"x\":1}", 13)),
            "trailing characters at line 2 column 2");
  // Inside a string a raw NUL is refused like other unescaped control characters; the next case
  // has one between array items.
  EXPECT_EQ(error_text(std::string_view("\"a\0\"", 4)).rfind("parsed", 0), std::string::npos);
  EXPECT_EQ(error_text(std::string_view("[1,\0 2]", 7)).rfind("parsed", 0), std::string::npos);
  EXPECT_EQ(error_text("/* c */ {}").rfind("parsed", 0), std::string::npos);
  EXPECT_EQ(error_text("{\"a\":1,}").rfind("parsed", 0), std::string::npos);
  ASSERT_TRUE(parse(" \t\r\n{}\n "));
}

TEST(JsonMore, WritersReparseToTheSameValue) {
  // Mixes signs, a fraction, an exponent, escapes, empty containers and keys out of order, so that
  // a writer losing one of them shows up on reparsing.
  auto v = parse(R"({"b":[1,-2,3.25,1e-7,"\u0001\"\\"],"a":{"z":null,"y":true,"x":{}},"c":[]})");
  ASSERT_TRUE(v);
  for (const std::string& text : {v->dump(), v->pretty()}) {
    auto again = parse(text);
    ASSERT_TRUE(again) << text;
    EXPECT_TRUE(*again == *v) << text;
  }
  // Sorted forms reorder keys; they read back to the same sorted text.
  for (const std::string& text : {v->dump_sorted(), v->pretty_sorted()}) {
    auto again = parse(text);
    ASSERT_TRUE(again) << text;
    // Compares text instead of values, because value equality ignores member order and would not
    // notice keys left unsorted.
    EXPECT_EQ(again->dump_sorted(), v->dump_sorted());
  }
}

}  // namespace
}  // namespace tz::json
