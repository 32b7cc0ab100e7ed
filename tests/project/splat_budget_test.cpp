/*
 * Checks that a splat budget record passes through JSON without loss, both as compact text and as
 * pretty text, and that null, unknown, absent and repeated keys are each treated in one fixed way.
 */
#include "project/checkpoints/splat_budget.h"

#include <gtest/gtest.h>

namespace tz::project {
namespace {

TEST(FineSplatBudgetTest, RealisticBudgetsRoundTripByteForByte) {
  // dump() is compared with these texts byte for byte, so the key order and number spelling must
  // be the serializer's own: 4.0 has to come back as 4.0, not 4.
  const char* texts[] = {
      R"({"version":1,"coefficient":0.5,"registeredImages":240,"effectivePixels":2985984000,)"
      R"("sparsePoints":183402,"trackedPoints":181977,"observations":1093514,)"
      R"("meanTrackLength":6.009078070305588,"requestedMaxSplats":4402614})",
      R"({"version":2,"coefficient":0.2,"registeredImages":96,"effectivePixels":184320000,)"
      R"("sparsePoints":40211,"trackedPoints":40002,"observations":160008,)"
      R"("meanTrackLength":4.0,"requestedMaxSplats":536274,"quality":"fast",)"
      R"("trainingMaxResolution":1200})",
  };
  for (const char* text : texts) {
    auto b = json::from_text<FineSplatBudget>(text);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->to_json().dump(), text);
    auto again = FineSplatBudget::from_json(json::parse(b->to_json().pretty()).value());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *b);
  }
  // A null quality reads as absent and the unknown key is skipped, so neither is written back.
  auto lenient = json::from_text<FineSplatBudget>(
      R"({"version":1,"coefficient":0.5,"registeredImages":1,"effectivePixels":1,)"
      R"("sparsePoints":1,"trackedPoints":1,"observations":1,"meanTrackLength":1.0,)"
      R"("requestedMaxSplats":1,"quality":null,"other":[1]})");
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->quality);
  EXPECT_EQ(lenient->to_json().find("quality"), nullptr);
  // Absent counts do not fall back to zero.
  EXPECT_FALSE(json::from_text<FineSplatBudget>(R"({"version":1,"coefficient":0.5})"));
  // A repeated key is refused even when both values agree.
  EXPECT_FALSE(json::from_text<FineSplatBudget>(
      R"({"version":1,"version":1,"coefficient":0.5,"registeredImages":1,"effectivePixels":1,)"
      R"("sparsePoints":1,"trackedPoints":1,"observations":1,"meanTrackLength":1.0,)"
      R"("requestedMaxSplats":1})"));
}

}  // namespace
}  // namespace tz::project
