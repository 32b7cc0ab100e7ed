// The shared GPS pieces: the photographs read for GPS (authorised again before use), the GPS
// mapper command, its progress parser, and the identity of a model folder.
#include "pipeline/roads/video/gps/gps.h"

#include "core/files/input_access.h"
#include "core/result_checks.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

// Both commands are compared as whole argument lists, so a flag that moves fails the test even
// when its value is right.
TEST(VideoRoadGpsMapper, ArgumentsFollowTheFlagsInTheirFixedOrder) {
  TempDir tmp;
  auto paths = project::ProjectPaths::existing("id", tmp.path());
  // With both optional fields empty, the input model is the third field, "sparse/0". The expected
  // paths are relative, with "gps-v1" beside "sparse" and the frames one level up, so they only
  // resolve from the colmap folder.
  GpsMapperInput plain{std::nullopt, std::nullopt, "sparse/0", &paths, false, false};
  const std::vector<std::string> base = {"mapper",
                                         "--database_path",
                                         "gps-v1/database.db",
                                         "--image_path",
                                         "../colmap_frames",
                                         "--input_path",
                                         "sparse/0",
                                         "--output_path",
                                         "gps-v1/native",
                                         "--Mapper.ba_refine_principal_point",
                                         "0"};
  EXPECT_EQ(gps_mapper_args(plain), base);

  GpsMapperInput all{"frozen/0", "frozen/cameras.txt", "sparse/0", &paths, true, true};
  // Written after the plain command was checked, so that command is built without this file in the
  // colmap folder and must stay free of the extra flags.
  engines::testing::write_text(paths.colmap / "panorama-camera.json", "{}");
  auto expected = base;
  // Index 0 is the subcommand and index 6 the value after "--input_path". "sparse/0" is still
  // passed in, so this shows that a frozen model takes its place; the other base arguments stay as
  // they were.
  expected[0] = "pose_prior_mapper";
  expected[6] = "frozen/0";
  expected.insert(
      expected.end(),
      {"--Mapper.tri_ignore_two_view_tracks", "0", "--use_robust_loss_on_prior_position", "1",
       "--prior_position_loss_scale", "7.815", "--Mapper.fix_existing_frames", "1",
       "--Mapper.constant_camera_list_path", "frozen/cameras.txt", "--Mapper.init_min_tri_angle",
       "1", "--Mapper.init_max_forward_motion", "1"});
  EXPECT_EQ(gps_mapper_args(all), expected);

  using P = ObserverCode;
  // The first argument alone decides here: the unknown "--x" does not matter, both mapper commands
  // share one code, and a command without a progress parser, an empty list or a byte that is not
  // valid UTF-8 gives no observer.
  EXPECT_EQ(gps_command_observer({"mapper", "--x"}), P::MapperCount);
  EXPECT_EQ(gps_command_observer({"pose_prior_mapper"}), P::MapperCount);
  EXPECT_EQ(gps_command_observer({"spatial_matcher"}), P::Matching);
  EXPECT_EQ(gps_command_observer({"model_aligner"}), std::nullopt);
  EXPECT_EQ(gps_command_observer({}), std::nullopt);
  EXPECT_EQ(gps_command_observer({"\xff"}), std::nullopt);
}

TEST(VideoRoadGpsInputs, RecordedOriginalPathsAreAuthorisedAgainBeforeUse) {
  TempDir tmp;
  const auto source = tmp / "photos";
  engines::testing::write_text(source / "b.jpg", "b");
  engines::testing::write_text(source / "a.jpg", "a");
  engines::testing::write_text(tmp / "outside" / "secret.jpg", "s");
  // The expected paths are built from this canonical form, while the metadata keeps the folder as
  // it was made, so the two may differ when the temporary folder is reached through a link.
  const auto root = stdfs::canonical(source);
  RoadRun run;
  // Stands in for the run's own authorisation with one permitted root. Any refusal becomes an
  // error carrying the path that was asked for, which is what the last check reads back.
  run.authorize = [root](const stdfs::path& p) -> Result<stdfs::path> {
    const stdfs::path roots[] = {root};
    auto ok = fs::authorize_input(p, roots);
    if (!ok) return fail(Error::unsupported_path(p));
    return *ok;
  };
  project::ProjectMetadata metadata;
  metadata.source_path = source;
  project::PipelineStateFile state;

  auto listed = generation_inputs(run, metadata, state);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // "b.jpg" was written first, so finding "a.jpg" at the front shows that the list does not follow
  // the order of creation.
  EXPECT_EQ((*listed)[0].path, root / "a.jpg");
  EXPECT_TRUE((*listed)[0].name.starts_with("frame_"));

  // A panorama checkpoint's mappings: the source name under the source folder, or the recorded
  // original, which here points outside what the run may read.
  media::PanoramaCheckpoint panorama;
  // No original is recorded here, so the path has to come from the source name joined to the
  // source folder, and the prepared name becomes the image's name.
  media::ImageSourceMapping inside;
  inside.source_name = "b.jpg";
  inside.prepared_name = "pano_0001.jpg";
  panorama.image_sources = std::vector{inside};
  state.panorama = panorama;
  auto mapped = generation_inputs(run, metadata, state);
  ASSERT_TRUE(mapped) << mapped.error().display();
  EXPECT_EQ(*mapped, (std::vector<GpsImage>{{"pano_0001.jpg", root / "b.jpg"}}));

  media::ImageSourceMapping hostile = inside;
  // The file exists, so the refusal comes from the permitted root and not from a missing photo.
  hostile.original = media::OriginalImageIdentity{tmp / "outside" / "secret.jpg", 1, "0"};
  // One good mapping stands beside the refused one: the whole call must fail, not return a shorter
  // list.
  state.panorama->image_sources = std::vector{inside, hostile};
  auto refused = generation_inputs(run, metadata, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().path(), tmp / "outside" / "secret.jpg");
}

TEST(VideoRoadModelIdentity, FollowsTheBinarySetsContentsOnly) {
  TempDir tmp;
  for (const char* f : {"cameras.bin", "images.bin", "points3D.bin"})
    engines::testing::write_text(tmp / "a" / f, std::string("content of ") + f);
  auto a = model_identity(tmp / "a", CancellationToken());
  ASSERT_TRUE(a) << a.error().display();
  // The identity is 64 lowercase hexadecimal digits, a form the checkpoint can store and compare
  // as plain text.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same contents elsewhere, with a text set beside them: the same identity.
  stdfs::copy(tmp / "a", tmp / "b");
  engines::testing::write_text(tmp / "b" / "cameras.txt", "ignored");
  EXPECT_EQ(value_of(model_identity(tmp / "b", CancellationToken())), *a);
  // Only the bytes of one binary file change; its name and the rest of the folder stay, so the
  // difference can come from nothing but the contents.
  engines::testing::write_text(tmp / "b" / "images.bin", "changed");
  EXPECT_NE(value_of(model_identity(tmp / "b", CancellationToken())), *a);
  EXPECT_FALSE(model_identity(tmp / "missing", CancellationToken()));
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
