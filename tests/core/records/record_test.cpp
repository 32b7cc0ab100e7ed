#include "core/records/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/process_records.h"

namespace tz::json {
namespace {

// A level written as "L{n}".
Value write_level(const uint8_t& level) {
  return Value(fmt::format("L{}", level));
}
Result<uint8_t> read_level(const Value& v) {
  if (v.is_string() && v.as_string().size() == 2 && v.as_string()[0] == 'L' &&
      v.as_string()[1] >= '0' && v.as_string()[1] <= '9')
    return static_cast<uint8_t>(v.as_string()[1] - '0');
  return std::unexpected(error_at("invalid value: expected a level", v.pos));
}

std::string unnamed() {
  return "unnamed";
}

struct Inner {
  uint32_t n = 0;

  bool operator==(const Inner&) const = default;
  Value to_json() const;
  static Result<Inner> from_json(const Value& v);
};

// A strict record with every field rule that reads an absent key.
struct Strict {
  std::optional<std::string> note;
  uint32_t count = 0;
  std::optional<double> ratio;
  Inner inner;
  bool flag = true;
  std::string label;
  std::optional<uint32_t> cap;
};

// A lenient record without the array form, written with sorted keys.
struct Lenient {
  std::string zeta;
  int32_t alpha = 7;
  uint8_t level = 0;
  std::vector<Inner> items;
};

constexpr auto kInner = record<Inner>("Inner", array_form, field("n", &Inner::n));
TZ_JSON_RECORD(Inner, kInner)

constexpr auto kStrict = record<Strict>(
    "Strict", refuse_unknown | array_form, field("_comment", &Strict::note, comment),
    field("count", &Strict::count).alias("total"), field("ratio", &Strict::ratio, nullable),
    field("inner", &Strict::inner), field("flag", &Strict::flag, defaulted),
    field("label", &Strict::label, defaulted_by(&unnamed)), field("cap", &Strict::cap, omitted));

constexpr auto kLenient =
    record<Lenient>("Lenient", skip_unknown | sorted_keys, field("zeta", &Lenient::zeta),
                    field("alpha", &Lenient::alpha, defaulted_or_null),
                    field("level", &Lenient::level, required, codec(&write_level, &read_level)),
                    field("items", &Lenient::items, defaulted));

// What reading a text gives: the record written back compactly, or the error text.
template <class R>
std::string outcome(const R& description, const char* text) {
  auto v = parse(text);
  if (!v) return "parse: " + *v.error().text();
  auto r = description.read(*v);
  if (!r) return *r.error().text();
  return description.write(*r).dump();
}

TEST(RecordDescription, ReadsAndWritesByEachRule) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case strict[] = {
      // Absent: comment and ratio none (written as null), flag and label their defaults, cap
      // left out.
      {R"({"count":3,"inner":{"n":1}})",
       R"({"_comment":null,"count":3,"ratio":null,"inner":{"n":1},"flag":true,"label":"unnamed"})"},
      // Keys in any order, the alias, null for the optional ones.
      {R"({"cap":9,"flag":false,"inner":[2],"total":4,"ratio":null,"_comment":"c","label":"x"})",
       R"({"_comment":"c","count":4,"ratio":null,"inner":{"n":2},"flag":false,"label":"x","cap":9})"},
      {R"({"count":3,"inner":{"n":1},"cap":null})",
       R"({"_comment":null,"count":3,"ratio":null,"inner":{"n":1},"flag":true,"label":"unnamed"})"},
      // Array form: the fields that may be left off the end are.
      {R"([null,5,0.5,[1]])",
       R"({"_comment":null,"count":5,"ratio":0.5,"inner":{"n":1},"flag":true,"label":"unnamed"})"},
      {R"(["c",5,null,{"n":1},false,"y",2])",
       R"({"_comment":"c","count":5,"ratio":null,"inner":{"n":1},"flag":false,"label":"y","cap":2})"},
      // Errors.
      {R"("x")", "invalid type: string \"x\", expected struct Strict at line 1 column 3"},
      {R"({"inner":{"n":1}})", "missing field `count` at line 1 column 17"},
      {R"({})", "missing field `count` at line 1 column 2"},
      {R"({"count":1,"inner":{}})", "missing field `n` at line 1 column 21"},
      {R"({"count":1,"total":2,"inner":{"n":1}})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":1,"inner":{"n":1},"extra":0})",
       "unknown field `extra`, expected one of `_comment`, `total`, `count`, `ratio`, `inner`, "
       "`flag`, `label`, `cap` at line 1 column 34"},
      // Members are read in document order: the bad value wins over the missing key.
      {R"({"ratio":"half"})", "invalid type: string \"half\", expected f64 at line 1 column 15"},
      {R"({"count":-1,"inner":{"n":1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      // A defaulted field reads null as a value of its type.
      {R"({"count":1,"inner":{"n":1},"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {R"([])", "invalid length 1, expected struct Strict with 7 elements at line 1 column 2"},
      {R"([null,1,null])",
       "invalid length 3, expected struct Strict with 7 elements at line 1 column 13"},
      {R"([null,1,null,[1],true,"l",null,8])", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : strict) EXPECT_EQ(outcome(kStrict, c.text), c.outcome) << c.text;

  const Case lenient[] = {
      {R"({"zeta":"z","level":"L3","other":[1,2]})",
       R"({"alpha":7,"items":[],"level":"L3","zeta":"z"})"},
      {R"({"alpha":null,"zeta":"z","level":"L0","items":[{"n":4}]})",
       R"({"alpha":7,"items":[{"n":4}],"level":"L0","zeta":"z"})"},
      {R"({"alpha":-2,"zeta":"z","level":"L9"})",
       R"({"alpha":-2,"items":[],"level":"L9","zeta":"z"})"},
      {R"(["z",1,"L1",[]])", "invalid type: sequence, expected struct Lenient at line 1 column 15"},
      {R"({"zeta":"z","level":"Q"})", "invalid value: expected a level at line 1 column 23"},
      {R"({"zeta":"z","level":"L1","items":[{"n":"1"}]})",
       "invalid type: string \"1\", expected u32 at line 1 column 42"},
  };
  for (const auto& c : lenient) EXPECT_EQ(outcome(kLenient, c.text), c.outcome) << c.text;
}

TEST(RecordDescription, ReadsValuesBuiltInMemory) {
  // A value built in memory may hold a key twice; the reader refuses it as a text would be.
  Value v = kStrict.write(Strict{std::nullopt, 1, std::nullopt, {2}, true, "a", std::nullopt});
  v.members().push_back(Member{"inner", Value::object(), {}});
  auto r = kStrict.read(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "duplicate field `inner` at line 0 column 0");

  // An optional whose default is set is reset when absent; a defaulted field keeps its default.
  struct WithDefaults {
    std::optional<int32_t> opt = 5;
    int32_t plain = 6;
  };
  constexpr auto kWithDefaults =
      record<WithDefaults>("WithDefaults", skip_unknown, field("opt", &WithDefaults::opt, nullable),
                           field("plain", &WithDefaults::plain, defaulted));
  auto empty = kWithDefaults.read(Value::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->opt, std::nullopt);
  EXPECT_EQ(empty->plain, 6);
}

TEST(RecordDescription, EqualityComparesTheDescribedMembers) {
  Strict a{"n", 1, 0.5, {2}, true, "l", 3};
  Strict b = a;
  EXPECT_TRUE(kStrict.equal(a, b));
  b.cap.reset();
  EXPECT_FALSE(kStrict.equal(a, b));
  b = a;
  b.inner.n = 9;
  EXPECT_FALSE(kStrict.equal(a, b));
}

// Every record of core written from a text reads back to the same bytes.
TEST(RecordDescription, CoreRecordsRoundTripByteForByte) {
  struct Case {
    const char* type;
    std::string (*round_trip)(const char*);
    const char* text;
  };
  auto via = []<class T>(T*) {
    return +[](const char* text) -> std::string {
      auto r = from_text<T>(text);
      return r ? r->to_json().dump() : r.error().display();
    };
  };
  const Case cases[] = {
      {"ProcessTermination", via((process::ProcessTermination*)nullptr), R"({"exitCode":0})"},
      {"ProcessTermination", via((process::ProcessTermination*)nullptr),
       R"({"exitCode":null,"windowsStatus":"0xC0000005","signal":11,"coreDumped":true})"},
      {"GpuResources", via((process::GpuResources*)nullptr),
       R"({"uuid":"GPU-1","name":"T4","utilizationPercent":0.5,"memoryUsedMib":null,"memoryTotalMib":15360})"},
      {"ProcessResources", via((process::ProcessResources*)nullptr),
       R"({"processId":7,"sampledAt":"2026-01-02T03:04:05.123Z","cpuPercent":12.5,"memoryBytes":null,"gpus":[],"gpuStatus":"unsupported"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.text), c.text) << c.type;
}

}  // namespace
}  // namespace tz::json
