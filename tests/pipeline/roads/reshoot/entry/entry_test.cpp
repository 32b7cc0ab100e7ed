#include "pipeline/roads/reshoot/entry/entry.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/reshoot/source/source_fixture.h"
#include "pipeline/roads/reshoot/entry/novelty.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;
using reshoot_source::testing::message;

// A finished source project (real records, frames, model, database and catalogue entry), the
// real source verification, identity and novelty check, and a fake probe, store and dispatcher.
class ReshootEntry : public reshoot_source::testing::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    metadata.name = "garden";
    save();
    capture = dir / "captures" / "walk.mp4";
    write(capture, "a new capture");
    request = {metadata.id, capture, false, root, presets::Quality::Balanced};

    auto assets = reshoot_source::source_assets(metadata.id, services());
    ASSERT_TRUE(assets) << assets.error().display();
    project::ReshootOptions options;
    options.source_identity = value_of(reshoot_source::source_identity(*assets));
    options.input_identity = "capture-identity";
    options.camera_relation = project::CameraRelation::Same;
    s.options = options;
    s.policy = media::GenerationPolicy{};
    s.planner_enabled = true;
    s.gps = true;

    s.generate_inputs = [](const ReshootRequest&) -> Result<PipelineResult> {
      PipelineResult r;
      r.warning = "collection";
      return r;
    };
    s.legacy = [](const ReshootRequest&) -> Result<PipelineResult> {
      PipelineResult r;
      r.warning = "legacy";
      return r;
    };
    s.source_assets = [this](const project::Uuid& id) {
      return reshoot_source::source_assets(id, services());
    };
    s.inspect_source = [this](const project::Uuid& id) {
      return reshoot_source::inspect_reshoot_source_v2(id, {std::nullopt, services()});
    };
    s.probe_input = [this](const ReshootRequest&) -> Result<ReshootInputInfo> {
      ++probes;
      return probe;
    };
    probe.source_identity = "capture-identity";
    probe.estimated_frames = 40;
    probe.has_alpha = true;
    s.input_identity = [](const stdfs::path&) -> Result<std::string> {
      return std::string("capture-identity");
    };
    s.source_identity = [](const reshoot_source::SourceAssets& a) {
      return reshoot_source::source_identity(a);
    };
    s.source_model_path = [](const reshoot_source::SourceAssets& a) -> std::optional<stdfs::path> {
      return a.project_dir / "final.ply";
    };
    s.record_input_plan = [](const ReshootRequest&) -> Status { return {}; };
    s.verify_engines = []() -> Status { return {}; };
    s.create_project = [this](const ReshootRequest&) -> Result<project::ProjectPaths> {
      created = project::ProjectPaths::existing(project::new_uuid(), root / "new");
      stdfs::create_directories(created->root);
      project::ProjectMetadata m;
      m.id = created->identifier;
      m.name = "walk";
      TZ_CHECK(project::ProjectManager::write_metadata(created->project_json, m));
      TZ_CHECK(project::ProjectManager(root).write_state(
          created->state_json, project::PipelineStateFile::created_for(
                                   presets::Quality::Balanced, project::ProjectInputType::Video)));
      if (during_creation) during_creation();
      return *created;
    };
    s.save_hardware_plan = [](project::PipelineStateFile&) {};
    s.configuration = []() -> std::optional<presets::PipelineOptimizationConfig> {
      return std::nullopt;
    };
    s.execute_project = [this](const project::ProjectPaths& p) -> Result<PipelineResult> {
      PipelineResult r;
      r.projectPath = p.root;
      return r;
    };
    s.batch_id = [] { return std::string(32, 'a'); };
  }

  Result<PipelineResult> generate() { return generate_incremental_reshoot(request, s); }

  stdfs::path capture;
  ReshootRequest request;
  EntryServices s;
  ReshootInputInfo probe;
  int probes = 0;
  std::optional<project::ProjectPaths> created;
  std::function<void()> during_creation;
};

TEST_F(ReshootEntry, CreatesTheNewProjectWithProvenanceAndRecipeAndRunsIt) {
  const auto before = file_hashes();
  auto result = generate();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(file_hashes(), before);  // the source project is only read
  ASSERT_TRUE(created);
  EXPECT_EQ(result->projectPath, created->root);

  auto m = project::ProjectManager::read_metadata(created->project_json);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->name, "garden_补拍");
  ASSERT_TRUE(m->reshoot);
  const project::ReshootProvenance& p = *m->reshoot;
  EXPECT_EQ(p.source_project_id, metadata.id);
  EXPECT_EQ(p.source_project_path, folder);
  EXPECT_EQ(p.source_final_ply, folder / "final.ply");
  EXPECT_EQ(p.reshoot_source_path, capture);
  EXPECT_EQ(p.camera_id, 1u);
  EXPECT_EQ(p.camera_model, "PINHOLE");
  EXPECT_EQ(p.width, kWidth);
  EXPECT_TRUE(p.has_alpha);
  EXPECT_EQ(p.mask_count, 0u);
  EXPECT_EQ(p.source_image_count, 3u);
  EXPECT_EQ(p.reshoot_frame_count, 40u);

  auto state = project::ProjectManager::read_state(created->state_json);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(state->planner_enabled);
  EXPECT_EQ(state->generation_policy, s.policy);
  ASSERT_TRUE(state->gps);
  EXPECT_EQ(state->gps->status, "pending");
  ASSERT_TRUE(state->reshoot && state->reshoot->recipe);
  const project::ReshootRecipe& r = *state->reshoot->recipe;
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.normal_parameters_version, 1u);
  EXPECT_EQ(r.options, *s.options);
  EXPECT_EQ(r.stored_input_identity, "capture-identity");
  EXPECT_EQ(r.batch_id, std::string(32, 'a'));
  EXPECT_FALSE(state->reshoot->source_snapshot_complete);
}

TEST_F(ReshootEntry, ChangedSourceFailsBeforeOrAfterCreation) {
  const std::string changed = message(reshoot_source::changed());
  // One byte of the published model changed after the user confirmed.
  std::string ply = read(folder / "final.ply");
  ply.back() ^= 1;
  write(folder / "final.ply", ply);
  auto before = generate();
  ASSERT_FALSE(before);
  EXPECT_EQ(message(before.error()), changed);
  EXPECT_FALSE(created);

  // Restored, then changed while the project is being created.
  ply.back() ^= 1;
  write(folder / "final.ply", ply);
  auto assets = reshoot_source::source_assets(metadata.id, services());
  s.options->source_identity = value_of(reshoot_source::source_identity(*assets));
  during_creation = [&] {
    std::string again = read(folder / "final.ply");
    again.back() ^= 1;
    write(folder / "final.ply", again);
  };
  auto during = generate();
  ASSERT_FALSE(during);
  EXPECT_EQ(message(during.error()), changed);
  EXPECT_TRUE(created);
}

TEST_F(ReshootEntry, RefusalsBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input changed since the probe the user saw", [&] { probe.source_identity = "other"; },
       message(reshoot_source::changed())},
      {"incompatible with its reason",
       [&] {
         probe.compatible = false;
         probe.incompatibility_reason = std::string(kPanoramaOnlyReason);
       },
       std::string(kPanoramaOnlyReason)},
      {"incompatible without a reason", [&] { probe.compatible = false; }, "Invalid input"},
      {"the source's own prepared frames",
       [&] {
         request.input = folder / "work" / "frames";
         request.input_is_folder = true;
       },
       std::string(kRepeatedMaterial)},
      {"engines missing",
       [&] { s.verify_engines = []() -> Status { return fail_message("COLMAP missing"); }; },
       "COLMAP missing"},
  };
  const auto source_files = file_hashes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReshootInputInfo saved_probe = probe;
    const ReshootRequest saved_request = request;
    const EntryServices saved = s;
    c.arrange();
    auto r = generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.message);
    EXPECT_FALSE(created);
    EXPECT_EQ(file_hashes(), source_files);  // refused runs leave the source as it was
    probe = saved_probe;
    request = saved_request;
    s = saved;
  }
}

TEST_F(ReshootEntry, GenerationRequestAndMissingOptionsTakeTheOtherRoads) {
  s.has_generation_request = true;
  auto collection = generate();
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->warning, "collection");
  s.has_generation_request = false;
  s.options.reset();
  auto legacy = generate();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->warning, "legacy");
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
