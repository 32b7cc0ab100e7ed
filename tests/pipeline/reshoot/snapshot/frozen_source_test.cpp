/*
 * Checks how a re-shoot recovers the batches of its frozen source and the image preparation policy
 * of each frame. The fixture builds a real snapshot around a context record and stores the
 * snapshot's identity in the pipeline state; the lookup then has to find state, snapshot and
 * checkpoint in agreement. Tests break one of these links at a time and expect a refusal with a
 * fixed message. The policy tests need no snapshot and work from the frames folder or from an
 * input checkpoint.
 */
#include "pipeline/reshoot/snapshot/frozen_source.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "sfm/colmap_test_support.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using colmap_test::write_file;

std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// The identity is derived from the id, so sources with different ids also differ in identity.
SourceCheckpoint source(std::string id, std::vector<std::string> names) {
  SourceCheckpoint s;
  s.id = std::move(id);
  s.identity = "identity-of-" + s.id;
  s.names = std::move(names);
  s.projection = media::VideoProjection::Perspective;
  return s;
}

FrozenReshootSourceBatch batch(std::vector<std::string> names) {
  FrozenReshootSourceBatch b;
  b.id = "cam";
  b.identity = "i";
  b.names = std::move(names);
  b.projection = media::VideoProjection::Perspective;
  return b;
}

TEST(FrozenSource, BatchPreparationPolicy) {
  FrozenReshootSourceBatch b = batch({"a.png"});
  EXPECT_TRUE(validate_batch_preparation(b));
  // Version 1 is accepted for a still-image batch with perspective projection, and so is no
  // version at all. The changes below each start from this accepted batch and break a single
  // condition.
  b.ordinary_image_preparation_version = 1;
  EXPECT_TRUE(validate_batch_preparation(b));
  for (auto change : std::vector<std::function<void(FrozenReshootSourceBatch&)>>{
           [](auto& x) { x.ordinary_image_preparation_version = 2; },
           [](auto& x) { x.video = true; },
           [](auto& x) { x.projection = media::VideoProjection::Auto; },
       }) {
    FrozenReshootSourceBatch c = b;
    change(c);
    EXPECT_EQ(message(error_of(validate_batch_preparation(c))),
              "Unsupported source image preparation policy");
  }
}

TEST(FrozenSource, ContextRecordDefaults) {
  // The record leaves out the batches and the eligibility flag, which take their defaults, and
  // carries an unknown key "later", which is ignored. Records with fewer or additional keys can
  // therefore still be read.
  auto c = json::from_text<FrozenReshootSourceContext>(
      R"({"sourceIdentity":"s","names":["a"],"panoramaRecords":[],"transform":{"position":[0.0,0.0,0.0],"rotation":[0.0,0.0,0.0],"scale":1.0},"later":1})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(c->source_batches.empty());
  EXPECT_TRUE(c->reshoot_eligible);
  // The same record without its transform is an error: that field has no default.
  EXPECT_FALSE(json::from_text<FrozenReshootSourceContext>(
      R"({"sourceIdentity":"s","names":["a"],"panoramaRecords":[]})"));
  auto b = json::from_text<FrozenReshootSourceBatch>(
      R"({"id":"x","identity":"i","names":["a"],"projection":"perspective"})");
  ASSERT_TRUE(b);
  // Encoding writes defaulted lists and the video flag explicitly, but leaves out the unset
  // preparation version. The text is compared whole, so key order counts too.
  EXPECT_EQ(
      b->to_json().dump(),
      R"({"id":"x","identity":"i","names":["a"],"projection":"perspective","cameraIds":[],"panoramaRecords":[],"video":false})");
}

// A re-shoot project whose frozen source is bound to a real snapshot holding `context`.
class BoundSnapshot : public ::testing::Test {
 protected:
  // Writes the model and the context first, because the builder takes them from disk. A failed
  // ASSERT in here ends only this helper, and the calling test carries on with an unbound state.
  void build(const FrozenReshootSourceContext& context) {
    const stdfs::path src = dir / "source";
    sfm::Model m = colmap_test::sample_model(2, 3, 2);
    stdfs::create_directories(src / "sparse");
    ASSERT_TRUE(m.write(src / "sparse"));
    write_file(src / "context.json", context.to_json().pretty());
    sfm::ReshootSnapshotBuilder b;
    b.asset({src / "context.json", "source/context.json", sfm::SnapshotAssetRole::Other})
        .model(src / "sparse")
        .coordinate_frame_id("frame");
    auto s = sfm::build_observed(b, project / "work" / "reshoot-snapshot-v3", {}, {});
    ASSERT_TRUE(s) << s.error().display();
    state.reshoot = project::ReshootState{};
    // Taken from the snapshot just built, which binds the state to exactly these files; another
    // build needs its new identity stored again.
    state.reshoot->snapshot_v3_identity = s->content_identity;
    state.reshoot->snapshot_v3_ready = true;
  }
  FrozenReshootSourceContext context_with(std::vector<FrozenReshootSourceBatch> batches) {
    FrozenReshootSourceContext c;
    c.source_identity = "s";
    // The batches of a context have to divide these three names among themselves.
    c.names = {"a.png", "b.png", "c.png"};
    c.source_batches = std::move(batches);
    return c;
  }

  colmap_test::TempDir dir;
  // Initialized from dir, so it must stay declared after it. It shares its name with the
  // namespace, but a name before :: ignores variables, so project::PipelineStateFile below still
  // resolves.
  stdfs::path project = dir / "project";
  project::PipelineStateFile state;
  // Lists the same names as the context in another order; the successful lookups show that order
  // does not matter when the two are compared.
  SourceCheckpoint frozen = source("__source", {"c.png", "a.png", "b.png"});
};

TEST_F(BoundSnapshot, BatchesComeFromTheBoundContext) {
  FrozenReshootSourceBatch b1 = batch({"a.png", "c.png"});
  FrozenReshootSourceBatch b2 = batch({"b.png"});
  // The batch helper gives every batch the id "cam", so the second one gets its own here.
  b2.id = "video";
  b2.video = true;
  build(context_with({b1, b2}));
  auto batches = frozen_source_batches(project, state, frozen);
  ASSERT_TRUE(batches) << batches.error().display();
  EXPECT_EQ(*batches, (std::vector<FrozenReshootSourceBatch>{b1, b2}));

  // A context file changed by one byte, its size kept, no longer counts.
  const stdfs::path file = project / "work" / "reshoot-snapshot-v3" / "source" / "context.json";
  std::string bytes = colmap_test::read_file(file);
  // Only the first occurrence changes, from "a.png" to "A.png". The file stays valid JSON of equal
  // length, so neither a parse nor a size check would notice.
  bytes[bytes.find("a.png")] = 'A';
  // Adds the owner's write permission first, so that the overwrite works even if the builder left
  // the file read-only.
  stdfs::permissions(file, stdfs::perms::owner_write, stdfs::perm_options::add);
  write_file(file, bytes);
  EXPECT_EQ(message(error_of(frozen_source_batches(project, state, frozen))),
            "Reshoot snapshot source mapping is inconsistent");
}

TEST_F(BoundSnapshot, InconsistentBatchesAreRefused) {
  const std::vector<std::vector<FrozenReshootSourceBatch>> bad = {
      {batch({"a.png", "c.png"})},                             // b.png missing
      {batch({"a.png", "c.png"}), batch({"b.png", "a.png"})},  // a.png twice
      {batch({"a.png", "b.png", "c.png"}), batch({})},         // an empty batch
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    stdfs::remove_all(dir / "source");
    // The first round has no project folder yet, and the directory iterator throws on a missing
    // path. In later rounds write permission is restored before removal, since read-only folders
    // would block it.
    if (stdfs::exists(project)) {
      for (const auto& e : stdfs::recursive_directory_iterator(project))
        stdfs::permissions(e.path(), stdfs::perms::owner_write, stdfs::perm_options::add);
      stdfs::remove_all(project);
    }
    build(context_with(bad[i]));
    EXPECT_EQ(message(error_of(frozen_source_batches(project, state, frozen))),
              "Reshoot snapshot source mapping is inconsistent");
  }
}

TEST_F(BoundSnapshot, EmptyBatchListAndUnboundSources) {
  build(context_with({}));
  auto one = frozen_source_batches(project, state, frozen);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  // A bound context without batches still yields one: the frozen checkpoint itself, turned into a
  // batch.
  EXPECT_EQ((*one)[0], batch_from_checkpoint(frozen));

  // A snapshot file without a bound identity, and a ready flag without a snapshot.
  project::PipelineStateFile unbound;
  // The project still contains the snapshot from build, but this state names no identity for it,
  // so it is refused rather than ignored. The same state passes below with a folder that has no
  // snapshot.
  EXPECT_EQ(message(error_of(frozen_source_batches(project, unbound, frozen))),
            "Reshoot snapshot source mapping is inconsistent");
  const stdfs::path empty = dir / "empty";
  EXPECT_TRUE(frozen_source_batches(empty, unbound, frozen));
  project::PipelineStateFile ready;
  ready.reshoot = project::ReshootState{};
  ready.reshoot->snapshot_v3_ready = true;
  EXPECT_EQ(message(error_of(frozen_source_batches(empty, ready, frozen))),
            "Reshoot snapshot source mapping is inconsistent");

  // The frozen source may not carry a preparation version of its own, even version 1, which is
  // valid elsewhere.
  SourceCheckpoint inherited = frozen;
  inherited.ordinaryImagePreparationVersion = 1;
  EXPECT_EQ(message(error_of(frozen_source_batches(project, state, inherited))),
            "Invalid inherited image preparation policy");
  // An ordinary source goes through the same policy as a batch, and video combined with version 1
  // breaks it.
  SourceCheckpoint video = source("cam", {"v.png"});
  video.video = media::VideoInfo{};
  video.ordinaryImagePreparationVersion = 1;
  EXPECT_EQ(message(error_of(frozen_source_batches(project, state, video))),
            "Unsupported source image preparation policy");
}

TEST(FrozenSource, PreparationPolicyMap) {
  colmap_test::TempDir dir;
  const stdfs::path project = dir / "project";
  for (const char* n : {"a.png", "b.png"}) write_file(project / "work" / "frames" / n, "x");
  // Without an input checkpoint the frames are listed as every reader lists them: what is not
  // an image is no prepared image.
  write_file(project / "work" / "frames" / "notes.txt", "x");
  // An image in a subfolder is not listed either: the expected map holds only the two images
  // directly under frames.
  write_file(project / "work" / "frames" / "old" / "c.png", "x");
  project::PipelineStateFile state;
  state.input_type = project::ProjectInputType::Images;
  state.video_projection = media::VideoProjection::Perspective;
  state.ordinary_image_preparation_version = 1;
  auto map = source_preparation_policies(project, state);
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, (std::map<std::string, std::optional<uint32_t>>{{"a.png", 1}, {"b.png", 1}}));
  state.input_type = project::ProjectInputType::Video;
  // For video input the frame keeps its entry but has no version, although the state says 1.
  EXPECT_EQ(source_preparation_policies(project, state)->at("a.png"), std::nullopt);
  state.ordinary_image_preparation_version = 2;
  EXPECT_FALSE(source_preparation_policies(project, state));
  state.ordinary_image_preparation_version = 1;
  // The version is back to 1, so the missing folder alone causes the error; it does not count as
  // an empty list of frames.
  EXPECT_FALSE(source_preparation_policies(dir / "missing", state));

  // With an input checkpoint: each name mapped once, through the safe join.
  state.ordinary_image_preparation_version = 1;
  InputCheckpoint c;
  c.ordinaryImagePreparationVersion = 1;
  // With a checkpoint, the version of each source decides: a.png gets 1 from its source, while
  // b.png gets none despite the checkpoint's own version of 1. The state's input type is still
  // Video and does not override this.
  c.sources = {source("cam", {"a.png"}), source("cam2", {"b.png"})};
  c.sources[0].ordinaryImagePreparationVersion = 1;
  set_input_checkpoint(state, c);
  map = source_preparation_policies(project, state);
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, (std::map<std::string, std::optional<uint32_t>>{{"a.png", 1}, {"b.png", {}}}));
  // Two sources now claim a.png; a map could hold only one of their policies, so the lookup fails
  // instead of choosing.
  c.sources[1].names = {"a.png"};
  set_input_checkpoint(state, c);
  EXPECT_EQ(message(error_of(source_preparation_policies(project, state))),
            "Prepared image names are unsafe or duplicated");
  c.sources[1].names = {"../escape.png"};
  set_input_checkpoint(state, c);
  EXPECT_FALSE(source_preparation_policies(project, state));
}

}  // namespace
}  // namespace tz::pipeline
