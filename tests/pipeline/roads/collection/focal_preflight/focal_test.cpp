// The two-phase focal preflight of a collection over real project records: a first change
// invalidates the later stages on disk before any cache is touched and then commits; the same
// records again change nothing; an interrupted change resumes without inspecting; and an
// inspection that does not apply leaves earlier records alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/focal_preflight/focal.h"

namespace tz::pipeline::collection {
namespace {

// Everything but the focal length is fixed, so records of 3600 and 3700 count as a change of the
// same image.
FocalRecord record(double focal) {
  FocalRecord r;
  r.sourceId = "photos";
  r.checkpoint.image_name = "a.png";
  r.checkpoint.sha256 = std::string(64, 'a');
  r.checkpoint.width = 4000;
  r.checkpoint.height = 3000;
  r.checkpoint.camera_params = {focal, 2000, 1500, 0};
  r.rawFocalLength = "28/1";
  r.rawXResolution = "4000000/244";
  r.unit = 2;
  return r;
}

// The checkpoint keeps its records as JSON values, so expected records are converted before they
// are compared.
std::vector<json::Value> values(const std::vector<FocalRecord>& records) {
  std::vector<json::Value> out;
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// Starts each test from a saved project whose stages are all marked complete, with an inspection
// that returns whatever `found` holds. A test sets `found` or the checkpoint's records, saves
// again if it changed the checkpoint, calls apply(), and compares state.json with the members in
// memory.
class CollectionFocal : public testing::CollectionProject {
 protected:
  void SetUp() override {
    CollectionProject::SetUp();
    // The request has no materials; what the inspection finds comes from `found` alone.
    inputs = InputCheckpoint::make(GenerationInputs::materials({}));
    inputs.prepared = true;
    state.features_complete = state.matching_complete = state.reconstruction_complete = true;
    state.brush_complete = true;
    state.stage = project::PipelineStage::TrainingSplats;
    for (const char* m : {"prepared", "features", "matches"})
      state.artifact_manifests.entries[m] = {};
    save();
    services.inspect =
        [this](CollectionContext&) -> Result<std::optional<std::vector<FocalRecord>>> {
      // `found` is read when the inspection runs, so a test can set it after SetUp and change it
      // between two runs.
      ++inspections;
      return found;
    };
  }
  Status apply() {
    auto ctx = context();
    auto s = apply_collection_focal_preflight(ctx, services);
    return s;
  }
  // Counts the reported events that announce an invalidation, which tells a real change from a run
  // that left the caches alone.
  size_t invalidation_lines() const {
    size_t n = 0;
    for (const auto& e : events)
      if (e.message.ends_with(" cacheInvalidated=true")) ++n;
    return n;
  }

  FocalServices services;
  std::optional<std::vector<FocalRecord>> found;
  int inspections = 0;
};

TEST_F(CollectionFocal, FirstChangeInvalidatesOnDiskBeforeTheCachesAndThenCommits) {
  found = std::vector{record(3600)};
  bool checked_phase_one = false;
  // Runs inside apply(), between the two writes of state.json, and so sees what a process stopped
  // at this point would leave on disk.
  services.restore_database_base = [&](CollectionContext&) -> Status {
    // By the time caches are rebuilt, the pending change and the reset stages are durable.
    auto disk = on_disk();
    auto saved = inputs_on_disk();
    EXPECT_EQ(saved.temporaryPngFocalPendingRecords, values(*found));
    EXPECT_FALSE(saved.temporaryPngFocalRecords);
    EXPECT_FALSE(disk.features_complete || disk.matching_complete || disk.reconstruction_complete ||
                 disk.brush_complete);
    EXPECT_EQ(disk.stage, project::PipelineStage::ExtractingFeatures);
    EXPECT_EQ(disk.artifact_manifests.entries.size(), 1u);
    EXPECT_TRUE(disk.artifact_manifests.entries.contains("prepared"));
    // Without this flag the test would also pass if the service were never called and none of the
    // checks above ran.
    checked_phase_one = true;
    return {};
  };
  ASSERT_TRUE(apply());
  EXPECT_TRUE(checked_phase_one);
  const auto saved = inputs_on_disk();
  // The commit moves the pending records to the confirmed key and clears the pending one.
  EXPECT_EQ(saved.temporaryPngFocalRecords, values(*found));
  EXPECT_FALSE(saved.temporaryPngFocalPendingRecords);
  EXPECT_EQ(inputs.appliedFocalRecords, values(*found));
  // Committing the records does not take the two caches off the pending list.
  EXPECT_EQ(on_disk().retry_cache_pending, (std::vector<std::string>{"brush", "colmap"}));
  EXPECT_EQ(invalidation_lines(), 1u);
}

// Both writes of state.json are the journaled preparation step "project_state": their lines in
// the retry-preparation log, and the step's context on the error of a write that fails.
TEST_F(CollectionFocal, EachStateWriteIsTheJournaledProjectStateStep) {
  found = std::vector{record(3600)};
  ASSERT_TRUE(apply());
  // A line counts only if it has the status directly before the operation and also names
  // project_state, so steps for other paths are left out.
  auto lines_with = [this](std::string_view status) {
    std::istringstream in(read(paths.logs / "retry-preparation.log"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find(fmt::format("status={} operation=write_retry_reuse_barrier", status)) !=
               std::string::npos &&
           line.find("project_state") != std::string::npos;
    return n;
  };
  // One write stores the pending records and the other commits them.
  EXPECT_EQ(lines_with("started"), 2u);
  EXPECT_EQ(lines_with("completed"), 2u);

  // A state.json that cannot be replaced fails the first write, with the step named.
  found = std::vector{record(3700)};
  // The first run committed 3600, so 3700 is a new change and a write is attempted.
  stdfs::remove(paths.state_json);
  // A directory with an entry in it takes the place of the file, so the new state cannot be moved
  // there.
  stdfs::create_directories(paths.state_json / "held");
  auto s = apply();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("retry_preparation_operation=write_retry_reuse_barrier; "
                                     "path_role=project_state"),
            std::string::npos)
      << s.error().display();
  // The run stops at the first failed write; a second attempt would make this 2.
  EXPECT_EQ(lines_with("failed"), 1u);
}

TEST_F(CollectionFocal, SameRecordsAgainWriteNothing) {
  found = std::vector{record(3600)};
  // The checkpoint already holds exactly what the inspection will find.
  inputs.temporaryPngFocalRecords = values(*found);
  save();
  const std::string before = read(paths.state_json);
  ASSERT_TRUE(apply());
  EXPECT_EQ(read(paths.state_json), before);
  // The applied records are set in memory even when nothing is written.
  EXPECT_EQ(inputs.appliedFocalRecords, values(*found));
  EXPECT_EQ(invalidation_lines(), 0u);
}

TEST_F(CollectionFocal, InterruptedChangeResumesWithItsPendingRecordsWithoutInspecting) {
  inputs.temporaryPngFocalRecords = values({record(3600)});
  // Both keys are filled, as after a stop between the two writes: 3600 was confirmed earlier and
  // 3700 is still to be committed.
  inputs.temporaryPngFocalPendingRecords = values({record(3700)});
  state.features_complete = false;
  save();
  ASSERT_TRUE(apply());
  // `found` is never set here, so 3700 can only come from the saved pending records.
  EXPECT_EQ(inspections, 0);
  const auto saved = inputs_on_disk();
  EXPECT_EQ(saved.temporaryPngFocalRecords, values({record(3700)}));
  EXPECT_FALSE(saved.temporaryPngFocalPendingRecords);
}

TEST_F(CollectionFocal, InspectionThatDoesNotApplyKeepsEarlierRecordsAndStages) {
  inputs.temporaryPngFocalRecords = values({record(3600)});
  save();
  const std::string before = read(paths.state_json);
  // An empty optional means the inspection does not apply, which differs from a list of records.
  found.reset();
  ASSERT_TRUE(apply());
  EXPECT_EQ(read(paths.state_json), before);
  // The saved 3600 record stays on disk but is not reported as applied to this run.
  EXPECT_FALSE(inputs.appliedFocalRecords);
}

TEST_F(CollectionFocal, CancelledChangeKeepsItsPendingRecordsForTheNextRun) {
  found = std::vector{record(3600)};
  services.prepare_continuation = [this](CollectionContext&) -> Status {
    // The service cancels the runner and still returns success, so the error has to come from a
    // cancellation check after it.
    runner->cancel();
    return {};
  };
  auto s = apply();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_cancelled());
  // The pending records were written before the service ran and are not committed, which lets the
  // next run resume from them.
  EXPECT_EQ(inputs_on_disk().temporaryPngFocalPendingRecords, values(*found));
}

}  // namespace
}  // namespace tz::pipeline::collection
