/*
 * Checks how a RuntimeSnapshot is written to JSON and which keys its reader insists on. The first
 * test takes a snapshot from an idle RuntimeTracker and sends it through text and back; the second
 * feeds the reader hand-written objects.
 */
#include "pipeline/progress/runtime/snapshot.h"

#include <gtest/gtest.h>

#include "pipeline/progress/runtime/tracker.h"

namespace tz::pipeline {
namespace {

TEST(RuntimeSnapshotTest, FreshSnapshotWritesEveryKeyAndConfigInByteOrder) {
  RuntimeTracker tracker;
  RuntimeSnapshot s = tracker.refresh(std::chrono::steady_clock::now());
  json::Value v = s.to_json();
  // The update time changes from run to run, so it is removed before the exact comparison.
  v.erase("updatedAt");
  EXPECT_EQ(v.dump(), R"({"processId":0,"phase":"starting","lastOutputAgeMs":0,"training":null,)"
                      R"("device":null,"backend":null,"config":{},"resources":null})");
  s.config = {{"seed", "7"}, {"device_driver_version", "580"}};
  EXPECT_NE(s.to_json().dump().find(R"("config":{"device_driver_version":"580","seed":"7"})"),
            std::string::npos);
  auto back = RuntimeSnapshot::from_json(json::parse(s.to_json().dump()).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(RuntimeSnapshotTest, ReaderRequiresItsKeysAndSkipsUnknownOnes) {
  // Left without its closing brace so that each case can append further keys before closing it.
  const std::string base =
      R"({"processId":4,"phase":"training","updatedAt":"2026-08-01T10:00:00Z",)"
      R"("lastOutputAgeMs":3,"config":{},"extra":[1])";
  EXPECT_TRUE(RuntimeSnapshot::from_json(json::parse(base + "}").value()));
  // Differs from the accepted form by having no config, which is required even when empty.
  EXPECT_FALSE(RuntimeSnapshot::from_json(
      json::parse(R"({"processId":4,"phase":"x","updatedAt":"2026-08-01T10:00:00Z",)"
                  R"("lastOutputAgeMs":3})")
          .value()));
  // A training object may lack its iteration, which then stays unset; the case below shows that
  // lod may not be missing.
  auto t = RuntimeSnapshot::from_json(
      json::parse(base + R"(,"training":{"startIter":0,"lod":1,"other":{}}})").value());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->training);
  EXPECT_FALSE(t->training->iteration);
  EXPECT_FALSE(RuntimeSnapshot::from_json(
      json::parse(base + R"(,"training":{"startIter":0,"iteration":5}})").value()));
}

}  // namespace
}  // namespace tz::pipeline
