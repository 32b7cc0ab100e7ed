/*
 * Tests the parts of the focal preflight on their own: the JSON and text forms of a record, the
 * start of an update on a project state, the grouping of a source's images by size, and the choice
 * of sources to inspect. The update tests work on an in-memory state and compare it whole, so an
 * unwanted change to any compared field shows. The grouping and inspection tests share a fixture
 * with three small PNG files.
 */
#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"

#include "core/process/process.h"
#include "core/result_checks.h"
#include "pipeline/artifacts/project_fixture.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;

// Records made with the same source and group differ only in the first camera parameter, so a test
// can produce a changed record by passing another focal length.
FocalRecord record(std::string source, uint64_t group, double focal) {
  FocalRecord r;
  r.sourceId = std::move(source);
  r.groupIndex = group;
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

TEST(FocalRecords, FormsAndTexts) {
  const FocalRecord r = record("s1", 1, 3612.5);
  const std::string text = r.to_json().dump();
  auto back = json::from_text<FocalRecord>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, r);
  // Comparing the dumped text as well as the value pins the key order and the number format, which
  // equality of records would not show.
  EXPECT_EQ(back->to_json().dump(), text);
  EXPECT_TRUE(text.starts_with(R"({"sourceId":"s1","groupIndex":1,"checkpoint":{)"));

  // The positional form of exactly six values; a missing key is refused.
  json::Value array = json::Value::array();
  const json::Value object = r.to_json();
  // The array takes its values in the order to_json() writes the keys, so the positional reader
  // has to use that same order.
  for (const auto& m : object.members()) array.push_back(m.value);
  EXPECT_EQ(value_of(FocalRecord::from_json(array)), r);
  json::Value missing = r.to_json();
  missing.erase("unit");
  EXPECT_NE(error_of(FocalRecord::from_json(missing)).display().find("missing field `unit`"),
            std::string::npos);

  // Fractions are kept and whole numbers print without a decimal point: 3612.5, but 2000 and not
  // 2000.0.
  EXPECT_EQ(r.camera_params(), "3612.5,2000,1500,0");
  EXPECT_EQ(r.log_summary(),
            "[TemporaryPngFocal] enabled=true source=s1 group=1 first=a.png focal=28/1 "
            "xres=4000000/244 unit=2 camera_params=3612.5,2000,1500,0");

  json::Value inputs = json::Value::object();
  inputs.set("temporaryPngFocalRecords", nullptr);
  // A null key reads successfully as no records. The array below gives records, and the string
  // makes the read itself fail.
  EXPECT_FALSE(value_of(focal_records(inputs, "temporaryPngFocalRecords")));
  inputs.set("temporaryPngFocalRecords", json::Value::array({r.to_json()}));
  EXPECT_EQ(value_of(value_of(focal_records(inputs, "temporaryPngFocalRecords"))), std::vector{r});
  inputs.set("temporaryPngFocalRecords", "x");
  EXPECT_FALSE(focal_records(inputs, "temporaryPngFocalRecords"));
}

TEST(FocalUpdate, BeginsOnlyForChangedRecords) {
  project::PipelineStateFile state;
  EXPECT_FALSE(begin_collection_focal_update(state, {}));  // no input checkpoint
  const std::vector<FocalRecord> records{record("s1", 0, 100)};
  json::Value inputs = json::Value::object();
  inputs.set("referenceImage", "a.png");
  inputs.set("temporaryPngFocalRecords", json::encode(records));
  state.inputs = inputs;
  state.features_complete = state.matching_complete = state.brush_complete = true;
  // One stage before feature extraction and two that depend on the focal length, to show which
  // manifests an update drops.
  for (const char* stage : {"prepared", "features", "brushCandidate"})
    state.artifact_manifests.entries[stage] = {};
  state.retry_cache_pending = {"colmap"};

  const project::PipelineStateFile unchanged = state;
  // The records equal the saved ones, so nothing is reset even though every stage flag set above
  // is true.
  EXPECT_FALSE(begin_collection_focal_update(state, records));
  EXPECT_EQ(state, unchanged);

  // Only the focal length moves, from 100 to 101, and that is enough to start an update.
  const std::vector<FocalRecord> changed{record("s1", 0, 101)};
  EXPECT_TRUE(begin_collection_focal_update(state, changed));
  EXPECT_EQ(value_of(value_of(focal_records(*state.inputs, "temporaryPngFocalPendingRecords"))),
            changed);
  // The saved reference image is dropped along with the stages that follow preparation.
  EXPECT_FALSE(state.inputs->find("referenceImage"));
  EXPECT_FALSE(state.features_complete || state.matching_complete || state.brush_complete);
  EXPECT_EQ(state.stage, project::PipelineStage::ExtractingFeatures);
  ASSERT_EQ(state.artifact_manifests.entries.size(), 1u);
  EXPECT_TRUE(state.artifact_manifests.entries.contains("prepared"));
  // "colmap" was already waiting and is not listed twice; "brush" is added after it.
  EXPECT_EQ(state.retry_cache_pending, (std::vector<std::string>{"colmap", "brush"}));
  // A second begin while one is pending changes nothing.
  const project::PipelineStateFile pending = state;
  // Focal 102 differs from both the saved 100 and the pending 101, yet the pending records stay as
  // they are.
  EXPECT_FALSE(begin_collection_focal_update(state, {record("s1", 0, 102)}));
  EXPECT_EQ(state, pending);
}

// Two landscape images and one portrait image of the same pixel count. The source lists only their
// names, so the sizes have to come from the PNG files.
class FeatureGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = project::ProjectPaths::existing("6c1f5d4e-9a1b-4c2d-8e3f-0a1b2c3d4e5f", t_ / "p");
    ASSERT_TRUE(colmap_test::make_png(paths_.colmap_frames / "wide.png", 40, 30));
    ASSERT_TRUE(colmap_test::make_png(paths_.colmap_frames / "tall.png", 30, 40));
    ASSERT_TRUE(colmap_test::make_png(paths_.colmap_frames / "wide2.png", 40, 30));
    source_.id = "s1";
    source_.identity = "i";
    source_.names = {"wide.png", "tall.png", "wide2.png"};
  }
  // Runs the grouping with the given policy version in the checkpoint; nullopt stands for a
  // checkpoint that has none.
  Result<FeatureGroups> groups(std::optional<uint32_t> version) {
    InputCheckpointView inputs;
    inputs.camera_grouping_policy_version = version;
    return collection_feature_groups(paths_, inputs, source_);
  }
  colmap_test::TempDir t_;
  project::ProjectPaths paths_;
  SourceView source_;
};

TEST_F(FeatureGroupsTest, GroupsByDisplayedSize) {
  using Groups = std::vector<std::vector<std::string>>;
  // Without a version each image is a group of its own in the order of the names, even the two of
  // equal size.
  EXPECT_EQ(groups(std::nullopt)->groups, (Groups{{"wide.png"}, {"tall.png"}, {"wide2.png"}}));
  // Portrait and landscape shots of one camera: two groups, ordered by size.
  EXPECT_EQ(groups(2)->groups, (Groups{{"tall.png"}, {"wide.png", "wide2.png"}}));
  // Version 1 accepts a single size for an image sequence. The first name, wide.png, sets 40×30,
  // and tall.png is the first to break it.
  EXPECT_EQ(message_of(groups(1)), "图片序列分辨率不一致：tall.png 为 30×40，预期 40×30");
  EXPECT_EQ(message_of(groups(3)), "Unsupported camera grouping policy version: 3");
  source_.names.clear();
  // With no names, version 1 reports too few images, while a checkpoint without a version just
  // gives no groups.
  EXPECT_EQ(message_of(groups(1)), "图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片");
  EXPECT_TRUE(groups(std::nullopt)->groups.empty());

  source_.names = {"wide.png", "tall.png"};
  source_.has_video = true;
  // Once the source has video, version 1 puts both sizes in one group instead of refusing the mix.
  EXPECT_EQ(groups(1)->groups, (Groups{{"wide.png", "tall.png"}}));
  source_.id = "__source";
  // The id "__source" yields no groups under version 1, although the names and the video flag are
  // unchanged.
  EXPECT_TRUE(groups(1)->groups.empty());
}

TEST_F(FeatureGroupsTest, InspectionAsksOnlyOrdinaryImageSources) {
  project::PipelineStateFile state;
  json::Value material = json::Value::object();
  // The same id appears in the request's item and in the prepared source below; it ties the source
  // to its material kind.
  material.set("id", "s1");
  json::Value kind = json::Value::object();
  kind.set("kind", "imageFolder");
  material.set("source", kind);
  json::Value request = json::Value::object();
  request.set("mode", "materials");
  request.set("items", json::Value::array({material}));
  json::Value source = json::Value::object();
  source.set("id", "s1");
  source.set("identity", "i");
  source.set("names", json::Value::array({json::Value("wide.png"), json::Value("wide2.png")}));
  json::Value inputs = json::Value::object();
  inputs.set("request", request);
  inputs.set("sources", json::Value::array({source}));
  inputs.set("prepared", true);
  state.inputs = inputs;

  auto view = read_input_checkpoint(inputs);
  ASSERT_TRUE(view);
  EXPECT_TRUE(ordinary_image_source(*view, view->sources[0]));
  kind.set("kind", "video");
  material.set("source", kind);
  json::Value video_request = request;
  video_request.set("items", json::Value::array({material}));
  InputCheckpointView video = *view;
  video.request = video_request;
  // The source entry is the same as before, so the kind in the request is what decides.
  EXPECT_FALSE(ordinary_image_source(video, video.sources[0]));

  // Debian's COLMAP is not the build that loses PNG focal lengths: no group needs an override.
  process::ProcessManager manager;
  auto r = inspect_collection_focal("colmap", manager, paths_, state, CancellationToken());
  ASSERT_TRUE(r) << r.error().display();
  // The call succeeds with an empty optional, which means that there is nothing to apply and is
  // not an error.
  EXPECT_FALSE(*r);
  CancellationToken cancelled;
  cancelled.cancel();
  // With prepared inputs a cancelled token ends the inspection with a cancellation error.
  EXPECT_TRUE(error_of(inspect_collection_focal("colmap", manager, paths_, state, cancelled))
                  .is_cancelled());
  state.inputs->set("prepared", false);
  // The token is still cancelled, but unprepared inputs return an empty result before cancellation
  // matters.
  EXPECT_FALSE(value_of(inspect_collection_focal("colmap", manager, paths_, state, cancelled)));
}

}  // namespace
}  // namespace tz::pipeline
