/*
 * Covers the freezing of a source project into a snapshot inside a new re-shoot project: the first
 * build, its reuse, cancellation and refusals. SetUp prepares the target's records and confirms
 * the recipe against the source's current identity; ensure() then runs the build and updates
 * target_metadata and target_state, which the tests read afterwards. The service callbacks append
 * to one shared event list. A test that changes the source after SetUp makes the confirmed
 * identity stale.
 */
#include "pipeline/reshoot/source/snapshot.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/reshoot/source/source_fixture.h"

namespace tz::pipeline::reshoot_source {
namespace {

namespace stdfs = std::filesystem;
using testing::message;

// A source project and the new project of a re-shoot of it, with the recipe confirmed against
// the source's current identity.
class SnapshotTest : public testing::SourceProject {
 public:
  void SetUp() override {
    SourceProject::SetUp();
    // The target sits beside the source folder, not inside it, so file_hashes() never sees what
    // the build writes.
    target = project::ProjectPaths::existing(project::new_uuid(), root / "reshoot");
    stdfs::create_directories(target.work);
    target_metadata.id = target.identifier;
    target_metadata.reshoot = project::ReshootProvenance{};
    target_metadata.reshoot->source_project_id = metadata.id;
    target_state.reshoot = project::ReshootState{};
    target_state.reshoot->recipe = project::ReshootRecipe{};
    auto assets = source_assets(metadata.id, services());
    ASSERT_TRUE(assets) << assets.error().display();
    // This comes last because the identity follows the source as it is on disk. The build compares
    // it with a newly computed one and refuses with INPUT_CHANGED when they differ.
    target_state.reshoot->recipe->options.source_identity = value_of(source_identity(*assets));
  }

  // Gives services that log to events through a pointer to this fixture. Each call returns a new
  // set, so a cancellation made on one set must be passed on with that same set.
  SnapshotServices snapshot_services() {
    SnapshotServices s;
    s.set_event_source = [this](std::string_view id) {
      events.push_back("source " + std::string(id));
    };
    s.open_activity = [this](uint8_t substage, std::string_view label) {
      events.push_back("open " + std::to_string(substage) + " " + std::string(label));
      return Activity{[](uint64_t, uint64_t) {}, [this] { events.push_back("finish"); }};
    };
    // The job runs at once on the calling thread and its status is handed straight back, so the
    // logged events have a fixed order.
    s.run_blocking = [](const std::function<Status()>& job) { return job(); };
    s.source = InspectionServices{std::nullopt, services()};
    return s;
  }

  Result<FrozenReshootSource> ensure() {
    return ensure_reshoot_snapshot_v3(target, target_metadata, target_state, snapshot_services());
  }

  project::ProjectPaths target;
  project::ProjectMetadata target_metadata;
  project::PipelineStateFile target_state;
  std::vector<std::string> events;
};

TEST_F(SnapshotTest, BuildsOnceWithoutWritingIntoTheSource) {
  auto before = file_hashes();
  auto frozen = ensure();
  ASSERT_TRUE(frozen) << frozen.error().display();
  EXPECT_EQ(file_hashes(), before);

  const FrozenReshootSourceContext& c = frozen->context;
  EXPECT_EQ(c.source_identity, target_state.reshoot->recipe->options.source_identity);
  EXPECT_EQ(c.names, names);
  // The whole source becomes a single batch under the id __source, holding every name in the
  // model's order.
  ASSERT_EQ(c.source_batches.size(), 1u);
  EXPECT_EQ(c.source_batches[0].id, "__source");
  EXPECT_EQ(c.source_batches[0].names, names);
  EXPECT_TRUE(c.source_batches[0].video);
  EXPECT_EQ(c.source_batches[0].projection, media::VideoProjection::Perspective);
  EXPECT_TRUE(c.reshoot_eligible);

  const stdfs::path snap = target.work / "reshoot-snapshot-v3";
  EXPECT_EQ(frozen->frames, snap / "frames");
  for (const auto& n : names) EXPECT_TRUE(stdfs::is_regular_file(snap / "frames" / n)) << n;
  ASSERT_TRUE(frozen->source_ply);
  EXPECT_TRUE(stdfs::is_regular_file(*frozen->source_ply));
  EXPECT_EQ(target_metadata.reshoot->source_final_ply, *frozen->source_ply);

  const project::ReshootState& rs = *target_state.reshoot;
  EXPECT_EQ(rs.snapshot_v3_identity, frozen->snapshot.content_identity);
  EXPECT_TRUE(rs.snapshot_v3_ready);
  EXPECT_EQ(rs.recipe->init_georeference, c.source_identity);  // no GPS: the source identity
  // The model the recipe starts from is tied by hash to the copy inside the snapshot, not to the
  // file in the source folder.
  EXPECT_EQ(rs.recipe->init_sha256, frozen->snapshot.source_ply->sha256);
  EXPECT_EQ(rs.recipe->actual.training, project::TrainingMode::Warm);
  // The event source is set before any activity is opened.
  EXPECT_EQ(events.front(), "source __source");

  // No temporary context file is left behind.
  for (const auto& e : stdfs::directory_iterator(target.work))
    EXPECT_EQ(e.path().filename().string().rfind(".reshoot-snapshot-context-", 0),
              std::string::npos);

  // A later run verifies and reuses the same snapshot, without reading the source again.
  stdfs::remove_all(folder);
  // With the source folder gone a new build could not succeed, so the equal result below must come
  // from the snapshot on disk.
  events.clear();
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->snapshot, frozen->snapshot);
}

TEST_F(SnapshotTest, ReusedSnapshotMustCarryTheRecordedIdentity) {
  ASSERT_TRUE(ensure());
  target_state.reshoot->snapshot_v3_identity.reset();
  EXPECT_TRUE(ensure());  // nothing recorded: accepted
  // The value has the length of a SHA-256 in hex but does not match, so the existing snapshot is
  // refused instead of being rebuilt.
  target_state.reshoot->snapshot_v3_identity = std::string(64, 'a');
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "Reshoot source snapshot identity changed");
}

TEST_F(SnapshotTest, CancelledBuildLeavesNothingBehind) {
  SnapshotServices s = snapshot_services();
  // The token is cancelled before the build starts. The function is called directly, because
  // ensure() would make new services with a token that is not cancelled.
  s.cancel.cancel();
  auto r = ensure_reshoot_snapshot_v3(target, target_metadata, target_state, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
  EXPECT_TRUE(stdfs::is_empty(target.work));  // no snapshot, no temporary context
  EXPECT_FALSE(target_state.reshoot->snapshot_v3_ready);
}

TEST_F(SnapshotTest, Refusals) {
  {
    // The record is put back at the end of the block, so that the next refusal has a single cause.
    auto saved = target_metadata.reshoot;
    target_metadata.reshoot.reset();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "Missing reshoot provenance");
    target_metadata.reshoot = saved;
  }
  {
    auto saved = target_state.reshoot->recipe;
    target_state.reshoot->recipe.reset();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "Missing reshoot recipe");
    target_state.reshoot->recipe = saved;
  }
  {
    // The source changed after it was confirmed.
    write(folder / "work/colmap/sparse/0/points3D.txt",
          read(folder / "work/colmap/sparse/0/points3D.txt") + "\n");
    // One added newline is enough, since the identity covers the model file. This case stands last
    // because it leaves the source changed.
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "INPUT_CHANGED");
  }
  // None of the three refusals has left a snapshot folder in the target.
  EXPECT_FALSE(stdfs::exists(target.work / "reshoot-snapshot-v3"));
}

}  // namespace
}  // namespace tz::pipeline::reshoot_source
