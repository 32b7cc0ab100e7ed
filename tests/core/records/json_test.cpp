/*
 * Checks JSON text in both directions and the two layers that read typed data from parsed values.
 * Tables pair an input with the exact output or with part of an error message, so the wording and
 * positions of errors are fixed here as well as success or failure. Text goes through parse to a
 * Value, which is dumped again, decoded as a variant, or read into Sample through its record
 * description.
 */
#include "core/records/json.h"
#include "core/records/record.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>

namespace tz::json {
namespace {

TEST(JsonNumbers, ShortestFloatForms) {
  struct Case {
    Value v;
    const char* text;
  };
  // The literal's suffix picks the float or double form, and the limits differ: 1e13f prints as
  // "1e13", while the double 1e15 is still written out in full. The last row is the double nearest
  // to what 0.3f holds, so it must keep its long digits and not shrink to "0.3".
  const Case cases[] = {
      {Value(0.0025f), "0.0025"},
      {Value(1.0f), "1.0"},
      {Value(0.1), "0.1"},
      {Value(2.0), "2.0"},
      {Value(-0.5f), "-0.5"},
      {Value(1e20), "1e20"},
      {Value(3.4028235e38f), "3.4028235e38"},
      // Doubles in exponent notation below 1e-5 and from 1e16 up, floats below 1e-6 and from
      // 1e13 up; plain decimals in between.
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e16), "1.5e16"},
      {Value(1e-5), "0.00001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.25e-7), "-1.25e-7"},
      {Value(123456.5), "123456.5"},
      {Value(-0.0), "-0.0"},
      {Value(1e12f), "1000000000000.0"},
      {Value(1e13f), "1e13"},
      {Value(1e-6f), "0.000001"},
      {Value(1e-7f), "1e-7"},
      {Value(0.30000001192092896), "0.30000001192092896"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.dump(), c.text);
}

TEST(JsonWriter, KeyOrderPrettyAndSorted) {
  Value v = Value::object();
  // Keys are set out of alphabetical order so that dump, which keeps insertion order, and
  // dump_sorted give different texts.
  v.set("b", 1).set("a", Value::array({Value(true), Value(nullptr)})).set("c", Value::object());
  EXPECT_EQ(v.dump(), R"({"b":1,"a":[true,null],"c":{}})");
  EXPECT_EQ(v.dump_sorted(), R"({"a":[true,null],"b":1,"c":{}})");
  EXPECT_EQ(v.pretty(), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}");
  Value s("q\"\\\n\x01é");
  EXPECT_EQ(s.dump(), "\"q\\\"\\\\\\n\\u0001é\"");
}

TEST(JsonReader, RoundTripsAndKeepsOrder) {
  // The last number is the largest uint64_t. It fits neither int64_t nor a double exactly, so it
  // survives only if it is kept as an unsigned integer.
  auto v = parse(R"( {"z": [1, -2, 3.5, "x"], "a": {"k": null}, "u": 18446744073709551615} )");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->dump(), R"({"z":[1,-2,3.5,"x"],"a":{"k":null},"u":18446744073709551615})");
}

TEST(JsonReader, ErrorsCarryPositions) {
  struct Case {
    const char* text;
    const char* prefix;
  };
  // The column counts what was read before the text ended: five characters for the unfinished
  // object, none for empty input. A leading byte order mark is refused, not skipped.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column"},
      {"{\"a\":1} x", "trailing characters at line 1 column"},
      {"{\"a\":1}\n\n}", "trailing characters at line 3 column"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "syntax error"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The check must stop the test here, since calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(v) << c.text;
    ASSERT_EQ(v.error().kind(), Error::Kind::Json);
    EXPECT_NE(v.error().text()->find(c.prefix), std::string::npos) << *v.error().text();
  }
}

// from_json is only declared here: its body needs kSample, whose member pointers need Sample to be
// complete.
struct Sample {
  std::string name;
  uint32_t count = 0;
  std::optional<float> ratio;
  static Result<Sample> from_json(const Value& v);
};

// Field order matters: it is the element order of the array form and the order of names in the
// unknown-field message.
constexpr auto kSample =
    record<Sample>("Sample", refuse_unknown | array_form, field("name", &Sample::name),
                   field("count", &Sample::count), field("ratio", &Sample::ratio, nullable));

Result<Sample> Sample::from_json(const Value& v) {
  return kSample.read(v);
}

TEST(RecordReader, FieldErrorsAndArrayForm) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A missing field is reported at the object's closing brace, column 12 in the first row. The
  // array form needs its third element even though ratio may be null.
  const Case cases[] = {
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","count":1,"extra":0})",
       "unknown field `extra`, expected one of `name`, `count`, `ratio`"},
      {R"(["n",1])", "invalid length 2, expected struct Sample with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto s = from_text<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().text()->find(c.error), std::string::npos) << *s.error().text();
  }
  auto a = from_text<Sample>(R"(["n",2,null])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 2u);
  EXPECT_FALSE(a->ratio);
  auto o = from_text<Sample>(R"({"ratio":0.25,"count":3,"name":"m"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o->ratio, 0.25f);
}

TEST(RecordReader, Variants) {
  auto v = parse(R"(["fast", {"high": null}, "Fast", 3])");
  ASSERT_TRUE(v);
  // The result is the index of the name in the given list, so "high" gives 2 even when written as
  // an object key with a null value.
  EXPECT_EQ(value_of(decode_variant(v->items()[0], {"fast", "balanced", "high"})), 0u);
  EXPECT_EQ(value_of(decode_variant(v->items()[1], {"fast", "balanced", "high"})), 2u);
  auto bad = decode_variant(v->items()[2], {"fast", "balanced", "high"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text()->find(
                "unknown variant `Fast`, expected one of `fast`, `balanced`, `high`"),
            std::string::npos);
  EXPECT_FALSE(decode_variant(v->items()[3], {"fast"}));
}

}  // namespace
}  // namespace tz::json
