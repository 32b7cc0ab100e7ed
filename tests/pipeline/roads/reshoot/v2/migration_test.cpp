/*
 * These tests drive try_migrate_pending_reshoot_v2 against real project files in a temporary
 * folder, with its side effects passed in as replaceable callbacks. The outcomes fall into three
 * groups: true means the work order was rewritten as a material request, false means it stays as
 * it was, and an error stops the run. Each test starts from the work order that arrange() builds,
 * swaps a callback or edits a record, and then calls migrate(). The checks compare the in-memory
 * state with what reached state.json and project.json. The last test covers a run that resumes
 * after only project.json was written.
 */
#include "pipeline/roads/reshoot/v2/migration.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/store/manager.h"
#include "project/test_env.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

// Prefers the bare text so that a test can compare it exactly, and falls back to display() when
// text() returns null.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// An untouched version-2 re-shoot of a video whose identity was stored at planning.
class Migration : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    arrange();
  }
  // A fresh work order and services in the same folder.
  void arrange() {
    // Clearing the folder removes any project.json or state.json left by an earlier arrangement,
    // so a later check that a file is absent concerns the current run alone.
    stdfs::remove_all(dir / "project");
    metadata = {};
    state = {};
    services = {};
    paths = project::ProjectPaths::existing(project::new_uuid(), dir / "project");
    stdfs::create_directories(paths.root);
    video = dir / "walk.mp4";
    // The bytes must be on disk before the recipe is filled in below, because
    // stored_input_identity is computed from this file. The untouched work order therefore matches
    // its video.
    write(video, "not really a video, but bytes with an identity");
    metadata.source_path = video;
    metadata.reshoot = project::ReshootProvenance{};
    state.reshoot = project::ReshootState{};
    project::ReshootRecipe recipe;
    recipe.normal_parameters_version = 1;
    recipe.options.projection = media::VideoProjection::Perspective;
    recipe.options.camera_relation = project::CameraRelation::Same;
    recipe.options.image_matching_strategy = project::ImageMatchingStrategy::Sequential;
    recipe.stored_input_identity = value_of(media::panorama::source_identity(video));
    state.reshoot->recipe = recipe;
    state.generation_policy = media::GenerationPolicy{};
    state.ordinary_image_preparation_version = 1;

    services.authorize_external_path = [](const stdfs::path&) -> Status { return {}; };
    // A video work order should need no image access, so a request for it gets an error instead of
    // passing unnoticed.
    services.authorize_external_images = [](const stdfs::path&) -> Status {
      return fail_message("images are not expected here");
    };
    services.input_identity = [](const stdfs::path& p) {
      return media::panorama::source_identity(p);
    };
    services.ensure_snapshot = [this](project::ProjectMetadata&,
                                      project::PipelineStateFile& s) -> Status {
      ++snapshots;
      s.reshoot->snapshot_v3_ready = true;
      return {};
    };
    // Both writers capture this and read paths when they are called, so they write to the project
    // folder of the latest arrange().
    services.write_metadata = [this](const project::ProjectMetadata& m) {
      return project::ProjectManager::write_metadata(paths.project_json, m);
    };
    services.write_state = [this](const project::PipelineStateFile& s) {
      return manager.write_state(paths.state_json, s);
    };
  }
  Result<bool> migrate() {
    return try_migrate_pending_reshoot_v2(paths, metadata, state, services);
  }

  project::ProjectPaths paths;
  stdfs::path video;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  MigrationServices services;
  project::ProjectManager manager{dir};
  int snapshots = 0;
};

TEST_F(Migration, UntouchedReshootBecomesOneMaterialRequest) {
  auto moved = migrate();
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_TRUE(*moved);
  auto saved = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, state);
  EXPECT_TRUE(saved->reshoot->snapshot_v3_ready);  // the snapshot's binding is kept
  auto inputs = input_checkpoint_of(*saved);
  // The first test is for the lookup succeeding, the second for a checkpoint being present in the
  // saved state.
  ASSERT_TRUE(inputs && *inputs);
  const GenerationInputs& request = (*inputs)->request;
  ASSERT_EQ(request.mode, GenerationInputs::Mode::Materials);
  ASSERT_EQ(request.items.size(), 1u);
  const MaterialInput& m = request.items[0];
  EXPECT_EQ(m.id, "reshoot-v2-input");
  EXPECT_EQ(m.source, InputSource::video(video));
  EXPECT_EQ(m.identity, *InputSource::video(video).identity());
  EXPECT_TRUE(m.confirmedSmallImages && m.confirmedImageOrder);
  // Sequential and Same are the values arrange() put in the recipe options, so these two checks
  // show that the choices are carried over into the material.
  EXPECT_EQ(m.imageMatchingStrategy, project::ImageMatchingStrategy::Sequential);
  EXPECT_EQ(m.cameraRelation, project::CameraRelation::Same);
  EXPECT_FALSE(m.frameRemovalFps);
  EXPECT_EQ((*inputs)->ordinaryImagePreparationVersion, 1u);
  EXPECT_TRUE(stdfs::exists(paths.project_json));
}

// Doubt about a work order is a successful call that returns false, not an error, and it must
// leave neither a changed state nor a state.json behind.
TEST_F(Migration, UncertainWorkOrdersStayOnTheirRoadUntouched) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // The lambdas run only after arrange() has rebuilt the fixture. Applied any earlier, their edits
  // would be wiped out.
  const std::vector<Case> cases = {
      {"stage already done", [&] { state.features_complete = true; }},
      {"video replaced", [&] { write(video, "another capture"); }},
      {"video gone", [&] { stdfs::remove(video); }},
      {"no stored identity", [&] { state.reshoot->recipe->stored_input_identity.reset(); }},
      {"snapshot not provably safe",
       [&] {
         // A plain text failure from ensure_snapshot counts as doubt and gives false, whereas
         // cancellation and I/O errors from the same callback fail the run in the next test.
         services.ensure_snapshot = [](project::ProjectMetadata&,
                                       project::PipelineStateFile&) -> Status {
           return fail_message("Reshoot snapshot manifest is invalid or unsupported");
         };
       }},
  };
  for (const Case& c : cases) {
    arrange();
    c.arrange();
    // Copied after the case's own edit, so the comparison catches only what the migration changed.
    const auto before = state;
    auto moved = migrate();
    ASSERT_TRUE(moved) << c.what << ": " << moved.error().display();
    EXPECT_FALSE(*moved) << c.what;
    EXPECT_EQ(state, before) << c.what;
    EXPECT_FALSE(stdfs::exists(paths.state_json)) << c.what;
  }
}

TEST_F(Migration, RefusedAccessCancellationAndIoFailTheRun) {
  services.authorize_external_path = [](const stdfs::path&) -> Status {
    return fail_message("PATH_NOT_ALLOWED: 路径不在设置中授权的目录内");
  };
  auto refused = migrate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "PATH_NOT_ALLOWED: 路径不在设置中授权的目录内");

  // Restores every callback as well as the records. Without it the refusing
  // authorize_external_path would still be installed and could hide the cancellation.
  arrange();
  services.ensure_snapshot = [](project::ProjectMetadata&, project::PipelineStateFile&) -> Status {
    // The cancellation is wrapped in a context, so the caller must still recognise it through the
    // wrapping. The ENOSPC case below does the same for I/O errors.
    return fail(Error::context("snapshot", Error::cancelled()));
  };
  auto cancelled = migrate();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());

  arrange();
  services.ensure_snapshot = [](project::ProjectMetadata&, project::PipelineStateFile&) -> Status {
    return fail(Error::context("copy", Error::io_errno(ENOSPC)));
  };
  auto io = migrate();
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().io_error());

  arrange();
  services.write_state = [](const project::PipelineStateFile&) -> Status {
    return fail_errno(EIO);
  };
  const auto before = state;
  ASSERT_FALSE(migrate());
  // The default ensure_snapshot sets snapshot_v3_ready on the state it is handed, so equality also
  // shows that a failed write leaves no such partial change with the caller.
  EXPECT_EQ(state, before);
}

// A migration stopped between its two writes (project.json written, state.json not) is
// finished on the next load from the records it set down first, even when its snapshot could
// not be proven again with the records as they then are.
TEST_F(Migration, AMigrationStoppedBetweenItsWritesIsFinishedOnTheNextLoad) {
  // This callback changes both records: the ply path belongs to project.json and the ready flag to
  // state.json. Stopping between the writes therefore saves one change and not the other.
  services.ensure_snapshot = [](project::ProjectMetadata& m, project::PipelineStateFile& s) {
    m.reshoot->source_final_ply = "work/reshoot-snapshot-v3/source/final.ply";
    s.reshoot->snapshot_v3_ready = true;
    return Status{};
  };
  metadata.id = paths.identifier;
  metadata.name = "reshoot";
  metadata.reshoot->source_project_id = project::new_uuid();
  // Both copies are taken before the first run, so the next load can be rebuilt whatever that run
  // does to the objects in memory.
  const auto metadata_before = metadata;
  const auto state_before = state;
  services.write_state = [](const project::PipelineStateFile&) -> Status {
    return fail_errno(EIO);
  };
  ASSERT_FALSE(migrate());
  const std::string frozen_ply = "work/reshoot-snapshot-v3/source/final.ply";
  // The new path in project.json together with the absent state.json shows the order of the
  // writes: metadata first, state second.
  EXPECT_NE(read(paths.project_json).find(frozen_ply), std::string::npos);
  EXPECT_FALSE(stdfs::exists(paths.state_json));

  // The next load reads the half-written pair; the snapshot no longer proves itself.
  metadata = metadata_before;
  // Mimics what a load would find: the old metadata with just the ply path updated, beside a state
  // that was never saved.
  metadata.reshoot->source_final_ply = frozen_ply;
  state = state_before;
  services.write_state = [this](const project::PipelineStateFile& s) {
    return manager.write_state(paths.state_json, s);
  };
  services.ensure_snapshot = [](project::ProjectMetadata&, project::PipelineStateFile&) -> Status {
    return fail_message("Reshoot snapshot manifest is invalid or unsupported");
  };
  auto moved = migrate();
  ASSERT_TRUE(moved) << moved.error().display();
  // With this same snapshot failure a fresh work order returns false, so true here means the run
  // was finished from what the first one recorded.
  EXPECT_TRUE(*moved);
  auto saved = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, state);
  auto inputs = input_checkpoint_of(*saved);
  ASSERT_TRUE(inputs && *inputs);
  // This run's ensure_snapshot sets nothing, so the flag has to come from the first run's records.
  EXPECT_TRUE(saved->reshoot->snapshot_v3_ready);
  EXPECT_EQ(metadata.reshoot->source_final_ply, frozen_ply);
  EXPECT_NE(read(paths.project_json).find(frozen_ply), std::string::npos);
  // Finished: a further load finds a material work order and nothing pending.
  for (const auto& e : stdfs::directory_iterator(paths.root / "work"))
    EXPECT_EQ(e.path().filename().string().find("migration"), std::string::npos) << e.path();
  // Uses the state the previous call has just updated, so the same call now returns false without
  // an error.
  auto again = migrate();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
