// Creation of a collection project through the runner's generate entry, with the real FFmpeg and
// the stand-in engines: the records the multi-source road receives, the project name, the
// catalogue entry, and a changed material refused before any project exists.
#include <gtest/gtest.h>

#include "image/image.h"
#include "pipeline/collection/creation.h"
#include "pipeline/collection/fixture.h"
#include "pipeline/inputs/checkpoint.h"
#include "pipeline/runner/work_order.h"
#include "pipeline/video_road/fixture.h"
#include "project/catalog.h"

namespace tz::pipeline::collection {
namespace {

using engines::testing::EnvVar;

// Fields other than the id and the source keep their MaterialInput defaults; a test that needs
// confirmations or an identity sets them on the returned value.
MaterialInput material(std::string id, InputSource source) {
  MaterialInput m;
  m.id = std::move(id);
  m.source = std::move(source);
  return m;
}

TEST(CollectionProjectName, BaseNameAndInputTypeFollowTheRequest) {
  // A single material lends its own name: the file stem of a video, the last component of a folder
  // even with a trailing slash, or plain "images" for a list of files. No material, or more than
  // one, gives "mixed". The type is Video only for a single video, so two videos together still
  // count as Images.
  struct Case {
    GenerationInputs request;
    std::string base;
    project::ProjectInputType type;
  } cases[] = {
      {GenerationInputs::colmap({"/m", "/i", std::nullopt, std::nullopt}), "colmap",
       project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::video("/a/b/clip.mp4"))}), "clip",
       project::ProjectInputType::Video},
      {GenerationInputs::materials({material("a", InputSource::image_folder("/a/photos/"))}),
       "photos", project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::images({"/a/1.png", "/a/2.png"}))}),
       "images", project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::video("/a.mp4")),
                                    material("b", InputSource::video("/b.mp4"))}),
       "mixed", project::ProjectInputType::Images},
      {GenerationInputs::materials({}), "mixed", project::ProjectInputType::Images},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_base_name(c.request), c.base);
    EXPECT_EQ(project_input_type(c.request), c.type) << c.base;
  }
}

// Runs the real generate entry but replaces the road behind it, so a test can inspect exactly what
// creation hands over without any reconstruction taking place.
class CollectionCreation : public video_road::testing::VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    photos = tmp.path() / "photos";
    stdfs::create_directories(photos);
    // The photos are only 64 by 48 pixels, and the tests that use them set confirmedSmallImages on
    // their material.
    for (const char* n : {"a.png", "b.png"})
      ASSERT_TRUE(image::save_image(photos / n, testing::rgba(64, 48, false)));
  }

  Result<PipelineResult> generate(const GenerationInputs& request) {
    // The table is copied so that the two replacements below stay local to this runner and the
    // default table is left as it was.
    auto roads = std::make_shared<WorkOrderRoads>(*default_work_order_roads());
    roads->generate_inputs = generate_inputs_entry;
    // Stands in for the multi-source road: it keeps what it was given in the fixture's members and
    // returns the project's id and root, which the tests use to look at the folders on disk.
    roads->run_inputs_with_reconstruction =
        [this](PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths& paths,
               project::ProjectMetadata& metadata, project::PipelineStateFile state,
               const EngineVerification&) -> Result<PipelineResult> {
      // The state arrives by value and can be moved, while the metadata is a reference to the
      // caller's object and has to be copied.
      road_state = std::move(state);
      road_metadata = metadata;
      PipelineResult r;
      r.projectId = metadata.id;
      r.projectPath = paths.root;
      return r;
    };
    engines::EnginePaths e;
    e.root = engines.root;
    // FFmpeg and ffprobe are taken from fixed system paths, so both must be installed there; the
    // COLMAP and trainer paths come from the fixture's engines.
    e.ffmpeg = "/usr/bin/ffmpeg";
    e.ffprobe = "/usr/bin/ffprobe";
    e.colmap = engines.colmap();
    e.brush = engines.trainer();
    // The request travels as JSON, so a field lost in serialisation would also be missing from the
    // records checked afterwards.
    auto runner = PipelineRunner::new_with_planner(e, true, [](PipelineEvent) {})
                      .with_inputs(request.to_json())
                      .with_work_order_roads(roads);
    return runner.generate(request.primary_path(), projects(), presets::Quality::Fast);
  }
  stdfs::path projects() const { return tmp.path() / "projects"; }

  // As members, both variables are set while the fixture is constructed, before SetUp runs, and
  // they point below the temporary folder rather than at the user's real home.
  EnvVar data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  EnvVar home{"HOME", tmp.path().string()};
  stdfs::path photos;
  // Both stay empty until the replaced road is called, so an empty value after generate means that
  // creation stopped earlier.
  std::optional<project::PipelineStateFile> road_state;
  std::optional<project::ProjectMetadata> road_metadata;
};

TEST_F(CollectionCreation, MixedRequestIsCreatedRecordedAndHandedToTheRoad) {
  auto photo_set = material("p", InputSource::image_folder(photos));
  photo_set.confirmedSmallImages = true;
  photo_set.confirmedImageOrder = true;
  auto request = GenerationInputs::materials({material("v", InputSource::video(video)), photo_set});
  auto r = generate(request);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(road_state && road_metadata);

  // Only the ending is compared, because the name carries a prefix before the base name. Two
  // materials give "mixed" and the Images type, although the first one is a video.
  EXPECT_TRUE(road_metadata->name.ends_with("_mixed")) << road_metadata->name;
  EXPECT_EQ(road_metadata->input_type, project::ProjectInputType::Images);
  EXPECT_EQ(road_metadata->quality, presets::Quality::Fast);
  // The replaced road creates no folders, so whatever exists here was made by creation itself.
  for (const char* sub : {"source", "work/frames", "work/colmap_frames", "work/masks",
                          "work/colmap", "work/brush", "logs"})
    EXPECT_TRUE(stdfs::is_directory(r->projectPath / sub)) << sub;

  // The road gets the canonical request with every identity and projection settled.
  auto inputs = input_checkpoint_of(*road_state);
  // The first check covers a failed read of the checkpoint, the second a state that holds none.
  ASSERT_TRUE(inputs && *inputs);
  const auto& items = (*inputs)->request.items;
  ASSERT_EQ(items.size(), 2u);
  // The expected identity is recomputed from the canonical path, so the recorded one must belong
  // to the resolved file.
  EXPECT_EQ(items[0].identity, *InputSource::video(stdfs::canonical(video)).identity());
  EXPECT_TRUE(items[1].identity);
  for (const auto& item : items) EXPECT_NE(item.projection, media::VideoProjection::Auto);
  EXPECT_EQ(items[1].source.path, stdfs::canonical(photos));
  EXPECT_FALSE((*inputs)->prepared);
  EXPECT_TRUE(road_state->generation_policy);
  EXPECT_TRUE(road_state->configuration);
  EXPECT_TRUE(road_state->planner_enabled);
  EXPECT_EQ(road_state->image_matching_strategy, project::ImageMatchingStrategy::Sequential);

  // Entered in the catalogue under its id.
  auto index = project::load_index_from(*project::index_path());
  ASSERT_TRUE(index);
  // The index is read back from disk, which shows that the entry was saved and not merely held in
  // memory.
  bool listed = false;
  for (const auto& p : index->projects) listed = listed || p.id == road_metadata->id;
  EXPECT_TRUE(listed);
}

TEST_F(CollectionCreation, MaterialChangedSinceConfirmationCreatesNoProject) {
  auto m = material("p", InputSource::image_folder(photos));
  m.confirmedSmallImages = true;
  m.confirmedImageOrder = true;
  // An identity that does not match the photos plays the part of a material altered after it was
  // confirmed. Both confirmations are set, so a missing one cannot be the cause of the refusal.
  m.identity = std::string(64, '0');
  auto r = generate(GenerationInputs::materials({m}));
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(testing::text_of(r.error()).rfind("INPUT_CHANGED", 0), 0u) << r.error().display();
  EXPECT_FALSE(road_state);
  // The projects folder may be absent or empty. The existence check comes first because is_empty
  // throws on a missing path.
  EXPECT_FALSE(stdfs::exists(projects()) && !stdfs::is_empty(projects()));
}

}  // namespace
}  // namespace tz::pipeline::collection
