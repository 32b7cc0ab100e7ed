/*
 * Checks which parts of a saved pipeline state are dropped when the database has to be rebuilt,
 * and which are kept. States are parsed from JSON, edited in place, and compared field by field.
 * The first state has something to lose in each place; the second is nearly empty and shows that
 * absent fields are tolerated.
 */
#include "pipeline/artifacts/checks/invalidation.h"

#include <gtest/gtest.h>

namespace tz::pipeline {
namespace {

// The edit runs twice on one state: the second run must neither add cache names again nor clear
// the recovery reason set in between.
TEST(Invalidation, DatabaseRebuildForgetsWhatRestsOnTheDatabaseOnce) {
  auto parsed = json::from_text<project::PipelineStateFile>(
      R"({"stage":"trainingSplats","preset":"fast","featuresComplete":true,"matchingComplete":true,)"
      R"("reconstructionComplete":true,"brushComplete":true,"retryCachePending":["colmap"],)"
      R"("inputs":{"referenceImage":"a.png","unused":["x"],"sourceAdoption":[1],"sources":[2]},)"
      R"("gps":{"version":1,"status":"fallback","fingerprint":"","referenceValid":false}})");
  ASSERT_TRUE(parsed) << parsed.error().display();
  auto state = *parsed;
  state.artifact_manifests.entries["prepared"].upstream_identity = "p";
  state.artifact_manifests.entries["features"].upstream_identity = "f";
  invalidate_database_for_rebuild(state);
  state.database_recovery_pending = "kept";
  invalidate_database_for_rebuild(state);

  EXPECT_FALSE(state.features_complete || state.matching_complete ||
               state.reconstruction_complete || state.brush_complete);
  EXPECT_EQ(state.stage, project::PipelineStage::ExtractingFeatures);
  EXPECT_TRUE(state.gps->database_recovery_visual_only);
  // referenceImage is removed, unused and sourceAdoption become empty arrays, and sources is
  // untouched.
  EXPECT_EQ(state.inputs->dump(), R"({"unused":[],"sourceAdoption":[],"sources":[2]})");
  // Prepared images do not depend on the database, so their manifest stays while the features one
  // goes.
  EXPECT_EQ(state.artifact_manifests.entries.size(), 1u);
  EXPECT_TRUE(state.artifact_manifests.entries.contains("prepared"));
  EXPECT_EQ(state.database_recovery_pending, "kept");
  // "colmap" was already pending and keeps its first place without a duplicate.
  EXPECT_EQ(state.retry_cache_pending,
            (std::vector<std::string>{"colmap", "brush", "joint-bridge", "panorama-training",
                                      "undistorted-training", "ordinary-training-model",
                                      "sphere-training-model", "sphere-training-images"}));

  // A bare state is edited without error; a completed GPS fix keeps its flag.
  auto bare_parsed = json::from_text<project::PipelineStateFile>(
      R"({"stage":"created","preset":"fast","featuresComplete":false,"matchingComplete":false,)"
      R"("reconstructionComplete":false,"brushComplete":false,)"
      R"("gps":{"version":1,"status":"complete","fingerprint":"","referenceValid":false}})");
  ASSERT_TRUE(bare_parsed) << bare_parsed.error().display();
  auto bare = *bare_parsed;
  invalidate_database_for_rebuild(bare);
  EXPECT_FALSE(bare.gps->database_recovery_visual_only);
  mark_training_cache_invalid(bare);
  // The list was absent at the start, so these eight names come from the two calls.
  EXPECT_EQ(bare.retry_cache_pending.size(), 8u);
}

}  // namespace
}  // namespace tz::pipeline
