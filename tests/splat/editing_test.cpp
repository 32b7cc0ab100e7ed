/*
 * Covers the editing state of a splat scene: the transform, the crop region and the record that
 * ties a crop and deletion counts to a source file. Validation tests sit on the limits and compare
 * exact messages, which also fixes the order in which checks run when several could fail. The JSON
 * tests pin the written text, read it back, and list the malformed inputs that parsing must
 * refuse. Parsing and validation are separate steps, tested separately.
 */
#include "splat/edits/editing.h"
#include "core/result_checks.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tz::splat {
namespace {

// Returns the plain text where the error has one, so the comparisons below do not depend on what
// display() may add.
std::string message_of(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

TEST(GaussianTransform, ValidationBoundsAndOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double scale;
    Vec3 rotation;
    const char* error;  // nullptr: valid
  };
  // Both scale limits are inclusive. Infinity is also out of range but must give the
  // invalid-number message, so finiteness is checked before the range. Angles have no range: 720
  // degrees is accepted.
  const Case cases[] = {
      {0.001, {0, 0, 0}, nullptr},
      {10000, {720, -45, 0}, nullptr},
      {0.000999, {0, 0, 0}, "Uniform Scale 必须位于 0.001–10000 之间"},
      {10000.5, {0, 0, 0}, "Uniform Scale 必须位于 0.001–10000 之间"},
      {inf, {0, 0, 0}, "Transform 包含无效数值"},
      {nan, {0, 0, 0}, "Transform 包含无效数值"},
      {1.0, {0, nan, 0}, "Transform 包含无效数值"},
  };
  for (const auto& c : cases) {
    GaussianTransform t;
    t.scale = c.scale;
    t.rotation = c.rotation;
    auto r = t.validate();
    if (!c.error) {
      ASSERT_TRUE(r) << c.scale;
      // On success validate hands back the transform unchanged, without wrapping the 720 into a
      // single turn.
      EXPECT_EQ(*r, t);
    } else {
      ASSERT_FALSE(r) << c.scale;
      EXPECT_TRUE(r.error().is(Error::Kind::Message));
      EXPECT_EQ(message_of(r.error()), c.error);
    }
  }
}

TEST(GaussianTransform, JsonFormsObjectAndArray) {
  GaussianTransform t;
  t.position = {1, -2.5, 3};
  t.rotation = {0, 90, 0};
  t.scale = 2;
  // Whole numbers are written with a decimal point, and the keys keep a fixed order, since the
  // text is compared as a whole.
  EXPECT_EQ(t.to_json().dump(),
            R"({"position":[1.0,-2.5,3.0],"rotation":[0.0,90.0,0.0],"scale":2.0})");
  auto back = json::from_text<GaussianTransform>(t.to_json().dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // The array form is positional: position, rotation, scale. Integers are accepted where the
  // writer would emit 1.0.
  auto arr = json::from_text<GaussianTransform>(R"([[1,2,3],[0,0,0],1])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->position, (Vec3{1, 2, 3}));

  // Vectors need exactly three numbers, both forms need all three members, and a number in quotes
  // is not converted.
  const char* refused[] = {
      R"({"position":[1,2],"rotation":[0,0,0],"scale":1})",
      R"({"position":[1,2,3,4],"rotation":[0,0,0],"scale":1})",
      R"({"position":[1,2,3],"scale":1})",
      R"([[1,2,3],[0,0,0]])",
      R"("transform")",
      R"({"position":[1,2,3],"rotation":[0,0,0],"scale":"1"})",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_text<GaussianTransform>(text)) << text;
  auto missing = json::from_text<GaussianTransform>(R"({"position":[1,2,3],"scale":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("missing field `rotation`"), std::string::npos);
}

TEST(GaussianCrop, ValidationBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e-6 and 1e12 are both still valid, for a box edge and, at the upper end, for a sphere radius.
  EXPECT_TRUE(GaussianCrop::box({0, 0, 0}, {1e-6, 1e12, 1}).validate());
  EXPECT_TRUE(GaussianCrop::sphere({0, 0, 0}, 1e12).validate());
  // Zero, negative, oversized and NaN values share one message, so the caller cannot tell position
  // from size by the error.
  const GaussianCrop bad[] = {
      GaussianCrop::box({0, 0, 0}, {0, 1, 1}),    GaussianCrop::box({0, 0, 0}, {1, -1, 1}),
      GaussianCrop::box({0, 0, 0}, {1, 1, 2e12}), GaussianCrop::box({nan, 0, 0}, {1, 1, 1}),
      GaussianCrop::sphere({0, 0, 0}, 0),         GaussianCrop::sphere({0, 0, 0}, nan),
  };
  for (const auto& c : bad) {
    auto r = c.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "Gaussian 裁切区域包含无效的位置或尺寸");
  }
}

TEST(GaussianCrop, ContainmentBoundaryAndInversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto box = GaussianCrop::box({0, 0, 0}, {2, 2, 2});
  // Size is the full edge length, so a box of size 2 reaches from -1 to 1, and its faces belong to
  // it.
  EXPECT_TRUE(box.contains(1, -1, 0.5));
  EXPECT_FALSE(box.contains(1.0000001, 0, 0));
  // A NaN coordinate is never inside the region. Inversion flips that result, so an inverted crop
  // does contain it.
  EXPECT_FALSE(box.contains(nan, 0, 0));
  auto inv = GaussianCrop::box({0, 0, 0}, {2, 2, 2}, true);
  EXPECT_FALSE(inv.contains(1, 1, 1));
  EXPECT_TRUE(inv.contains(nan, 0, 0));
  auto sphere = GaussianCrop::sphere({1, 0, 0}, 2);
  // The point lies exactly at distance 2 and counts as inside. Adding 0.01 in y makes the squared
  // distance 4.0001 against 4. For the inverted sphere the same surface point is outside.
  EXPECT_TRUE(sphere.contains(3, 0, 0));
  EXPECT_FALSE(sphere.contains(3, 0.01, 0));
  EXPECT_FALSE(GaussianCrop::sphere({1, 0, 0}, 2, true).contains(3, 0, 0));
}

TEST(GaussianCrop, JsonTagAndDefaults) {
  auto box = json::from_text<GaussianCrop>(R"({"kind":"box","center":[0,0,0],"size":[1,2,3]})");
  ASSERT_TRUE(box) << box.error().display();
  EXPECT_FALSE(box->inverted);
  EXPECT_EQ(box->to_json().dump(),
            R"({"kind":"box","center":[0.0,0.0,0.0],"size":[1.0,2.0,3.0],"inverted":false})");
  // The tag may come after the fields it governs and unknown keys are ignored, so a reader cannot
  // rely on kind arriving first.
  auto sphere = json::from_text<GaussianCrop>(
      R"({"center":[1,2,3],"radius":0.5,"inverted":true,"kind":"sphere","extra":1})");
  ASSERT_TRUE(sphere);
  EXPECT_EQ(*sphere, GaussianCrop::sphere({1, 2, 3}, 0.5, true));
  EXPECT_EQ(sphere->to_json().dump(),
            R"({"kind":"sphere","center":[1.0,2.0,3.0],"radius":0.5,"inverted":true})");

  auto no_kind = json::from_text<GaussianCrop>(R"({"center":[0,0,0],"radius":1})");
  ASSERT_FALSE(no_kind);
  EXPECT_NE(no_kind.error().display().find("missing field `kind`"), std::string::npos);
  auto other = json::from_text<GaussianCrop>(R"({"kind":"cube","center":[0,0,0]})");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().display().find("`sphere`, `box`"), std::string::npos);
  EXPECT_FALSE(json::from_text<GaussianCrop>(R"({"kind":"box","center":[0,0,0]})"));
  // A repeated kind is refused even though both values agree.
  EXPECT_FALSE(json::from_text<GaussianCrop>(
      R"({"kind":"box","kind":"box","center":[0,0,0],"size":[1,1,1]})"));
}

TEST(GaussianEditing, DefaultsAndRoundTrip) {
  // An empty object is a valid record: every field falls back to its default.
  auto e = json::from_text<GaussianEditing>("{}");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, GaussianEditing{});
  EXPECT_EQ(e->to_json().dump(),
            R"({"crop":null,"revision":0,"sourceSplatCount":0,"deletedCount":0,"cleanup":null})");
  GaussianEditing full;
  full.crop = GaussianCrop::sphere({0, 0, 0}, 1);
  full.revision = 3;
  full.source_splat_count = 1000;
  full.deleted_count = 7;
  full.cleanup = CleanupStrength::Strong;
  // Goes through the indented form, so whitespace is covered along with the values.
  auto back = json::from_text<GaussianEditing>(full.to_json().pretty());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Counts must be non-negative integers, and the cleanup name is case-sensitive. An explicit null
  // is not the same as a missing revision: the latter defaults to 0, the former is an error.
  EXPECT_FALSE(json::from_text<GaussianEditing>(R"({"revision":-1})"));
  EXPECT_FALSE(json::from_text<GaussianEditing>(R"({"revision":1.5})"));
  EXPECT_FALSE(json::from_text<GaussianEditing>(R"({"cleanup":"Strong"})"));
  EXPECT_FALSE(json::from_text<GaussianEditing>(R"({"revision":null})"));
}

TEST(GaussianEditing, ValidateOrder) {
  GaussianEditing e;
  // The record's own count is still 0, meaning not yet tied to a file, so validation fills in the
  // actual count of 1000 instead of reporting a mismatch.
  auto ok = e.validate(1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source_splat_count, 1000u);

  // Deleting all 1000 splats is allowed; 1001 is one more than exist.
  e.deleted_count = 1000;
  EXPECT_TRUE(e.validate(1000));
  e.deleted_count = 1001;
  EXPECT_EQ(message_of(error_of(e.validate(1000))), "编辑状态中的删除数量无效");

  // Clears the bad deletion count, so that the next error can only come from the splat count.
  e.deleted_count = 0;
  e.source_splat_count = 1000;
  EXPECT_EQ(message_of(error_of(e.validate(999))),
            "编辑状态与当前 Gaussian 文件的 Splat 数量不一致");
  // The crop is now invalid as well, but the count mismatch is still reported first. The crop
  // error shows only once the counts agree.
  e.crop = GaussianCrop::sphere({0, 0, 0}, 0);
  EXPECT_EQ(message_of(error_of(e.validate(999))),
            "编辑状态与当前 Gaussian 文件的 Splat 数量不一致");
  EXPECT_EQ(message_of(error_of(e.validate(1000))), "Gaussian 裁切区域包含无效的位置或尺寸");
}

}  // namespace
}  // namespace tz::splat
