// The reader's cost grows with the size of the text, whatever its shape: a key given twice is
// found without searching every earlier key of its object.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/records/json.h"

namespace tz::json {
namespace {

constexpr size_t kMegabyte = 1 << 20;

// Repeats `item(i)` separated by commas inside `open`/`close` until the text reaches a megabyte.
std::string fill(std::string_view open, std::string_view close,
                 const std::function<std::string(size_t)>& item) {
  std::string text(open);
  for (size_t i = 0; text.size() < kMegabyte; ++i) {
    if (i) text += ',';
    text += item(i);
  }
  text += close;
  return text;
}

std::string nested(size_t depth, std::string_view leaf) {
  std::string s;
  for (size_t d = 0; d < depth; ++d) s += "{\"k\":";
  s += leaf;
  s.append(depth, '}');
  return s;
}

TEST(JsonSize, AMegabyteOfAnyShapeParsesQuickly) {
  struct Shape {
    const char* name;
    std::string text;
  };
  const Shape shapes[] = {
      {"flat object of short keys",
       fill("{", "}", [](size_t i) { return fmt::format("\"{}\":0", i); })},
      // Keys that share a long prefix make every comparison of a linear search expensive.
      {"flat object of long keys",
       fill("{", "}",
            [](size_t i) { return fmt::format("\"{}{}\":null", std::string(200, 'x'), i); })},
      {"wide objects inside a wide object", fill("{", "}",
                                                 [](size_t i) {
                                                   std::string inner = "{";
                                                   for (size_t j = 0; j < 2000; ++j)
                                                     inner += fmt::format("{}\"{}\":{}",
                                                                          j ? "," : "", j, j);
                                                   return fmt::format("\"{}\":{}}}", i, inner);
                                                 })},
      {"many small objects",
       fill("[", "]", [](size_t i) { return fmt::format("{{\"a\":{},\"b\":[true]}}", i); })},
      // Objects just under and over the size from which keys are indexed.
      {"many objects of 15 and 17 keys", fill("[", "]",
                                              [](size_t i) {
                                                std::string o = "{";
                                                for (size_t j = 0; j < 15 + (i % 2) * 2; ++j)
                                                  o += fmt::format("{}\"{}\":1", j ? "," : "", j);
                                                return o + "}";
                                              })},
      {"deep nesting, many times",
       fill("[", "]", [](size_t i) { return nested(120, std::to_string(i)); })},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_GE(shape.text.size(), kMegabyte);
    const auto start = std::chrono::steady_clock::now();
    auto v = parse(shape.text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(v.has_value()) << *v.error().text();
    EXPECT_EQ(v->dump(), shape.text);
    // Linear reading takes a small fraction of this, even in a sanitizer build; a search of every
    // earlier key takes seconds on the flat objects.
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(JsonSize, AKeyGivenTwiceIsFoundInObjectsOfAnySize) {
  struct Case {
    size_t keys;       // distinct keys before the repeated one
    size_t repeats;    // which earlier key is given again
    bool nested_only;  // the same key in a nested object is not a repeat
  };
  const Case cases[] = {
      {3, 1, false},    {15, 0, false},     {16, 15, false},       {17, 16, false},
      {1000, 0, false}, {1000, 999, false}, {100000, 4711, false}, {100000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} keys, repeat of key {}", c.keys, c.repeats));
    std::string text = "{";
    for (size_t i = 0; i < c.keys; ++i) text += fmt::format("\"key{}\":{},", i, i);
    std::string repeated = fmt::format("\"key{}\"", c.repeats);
    text += c.nested_only ? fmt::format("\"inner\":{{{}:1}}}}", repeated)
                          : fmt::format("{}:1}}", repeated);
    auto v = parse(text);
    if (c.nested_only) {
      ASSERT_TRUE(v.has_value()) << *v.error().text();
      EXPECT_EQ(v->size(), c.keys + 1);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().text()->starts_with(
        fmt::format("duplicate field `key{}` at line 1 column ", c.repeats)))
        << *v.error().text();
  }
}

}  // namespace
}  // namespace tz::json
