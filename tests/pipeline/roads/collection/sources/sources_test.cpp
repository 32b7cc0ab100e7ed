// Preparation of a collection's materials for real: a short video extracted by FFmpeg and an
// image folder with transparent PNGs become uniquely named project images, masks and source
// checkpoints; a second run reuses what is intact and prepares again what is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "image/codecs/image.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/recovery/prepared_recovery/restore.h"
#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/sources/sources.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::collection {
namespace {

using testing::all_samples;
using testing::read_image;
using testing::rgba;

class CollectionSources : public testing::CollectionProject {
 protected:
  void SetUp() override {
    CollectionProject::SetUp();
    video = dir / "in" / "clip.mp4";
    stdfs::create_directories(video.parent_path());
    video_road::testing::make_test_video(video, 2.0);
    photos = dir / "in" / "photos";
    stdfs::create_directories(photos);
    ASSERT_TRUE(image::save_image(photos / "01.png", rgba(64, 48, true)));
    ASSERT_TRUE(image::save_image(photos / "02.png", rgba(64, 48, false)));
    ASSERT_TRUE(image::save_image(photos / "03.png", rgba(64, 48, false)));
    inputs = InputCheckpoint::make(
        GenerationInputs::materials({confirmed("video", InputSource::video(video)),
                                     confirmed("photos", InputSource::image_folder(photos))}));
    save();
  }
  Status prepare() {
    auto ctx = context();
    return prepare_materials(ctx);
  }
  std::vector<std::string> partial_folders() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(paths.work / "inputs"))
      if (e.path().filename().string().find(".partial-") != std::string::npos)
        out.push_back(e.path().filename().string().substr(0, 4));
    return out;
  }

  stdfs::path video, photos;
};

TEST_F(CollectionSources, VideoAndImageFolderBecomeUniqueProjectImagesWithMasks) {
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().display();
  const InputCheckpoint saved = inputs_on_disk();
  ASSERT_EQ(saved.sources.size(), 2u);
  const auto& v = saved.sources[0];
  const auto& p = saved.sources[1];
  EXPECT_EQ(v.id, "video");
  EXPECT_EQ(p.id, "photos");
  EXPECT_EQ(v.identity, *inputs.request.items[0].identity);

  const std::string prefix = "b0b7d8a348f4e4a539d563a5d1c0b9e11_s";
  ASSERT_FALSE(v.names.empty());
  for (const auto& n : v.names) EXPECT_EQ(n.rfind(prefix + "0000_", 0), 0u) << n;
  EXPECT_EQ(p.names, (std::vector<std::string>{prefix + "0001_0000000000.png",
                                               prefix + "0001_0000000001.png",
                                               prefix + "0001_0000000002.png"}));
  std::set<std::string> all(v.names.begin(), v.names.end());
  all.insert(p.names.begin(), p.names.end());
  EXPECT_EQ(all.size(), v.names.size() + p.names.size());
  for (const auto& n : all) {
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / n)) << n;
    EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / n)) << n;
  }
  // Every photo has its mask; the opaque video's frames have none.
  for (const auto& n : p.names) EXPECT_TRUE(stdfs::is_regular_file(paths.masks / (n + ".png")));
  for (const auto& n : v.names) EXPECT_FALSE(stdfs::exists(paths.masks / (n + ".png")));
  // The transparent photo's mask carries its alpha; the opaque ones mask nothing.
  EXPECT_EQ(read_image(paths.masks / (p.names[0] + ".png")).sample(0, 0, 0), 0);
  EXPECT_TRUE(all_samples(read_image(paths.masks / (p.names[1] + ".png")), 255));

  // The video's facts, plan and one panorama record per frame, in plan order.
  ASSERT_TRUE(v.video);
  ASSERT_TRUE(v.frames);
  ASSERT_EQ(v.panoramaRecords.size(), v.names.size());
  ASSERT_LE(v.names.size(), v.frames->selected_frames.size());
  for (size_t k = 0; k < v.names.size(); ++k) {
    EXPECT_EQ(v.panoramaRecords[k].prepared_name, v.names[k]);
    EXPECT_EQ(v.panoramaRecords[k].source_index, v.frames->selected_frames[k].source_frame_index);
  }
  // The photos keep their originals and the preparation version of the run.
  ASSERT_EQ(p.originals.size(), 3u);
  EXPECT_EQ(p.originals[0].filename(), "01.png");
  EXPECT_EQ(p.panoramaRecords[2].source_index, 2u);
  EXPECT_EQ(on_disk().frames->extracted_frames, all.size());
  EXPECT_FALSE(saved.telemetry) << "two materials: no single source's frame plan";
}

// A panorama video's frames carry the time measured for them: the seconds and the presentation
// timestamp of the frame-time index entry of their source frame.
TEST_F(CollectionSources, PanoramaVideoFramesCarryTheirPresentationTimes) {
  const stdfs::path pano = dir / "in" / "pano.mp4";
  video_road::testing::make_test_video(pano, 2.0, {"-vf", "scale=320:160"});
  MaterialInput m = confirmed("pano", InputSource::video(pano));
  m.projection = media::VideoProjection::Equirectangular;
  inputs = InputCheckpoint::make(GenerationInputs::materials({m}));
  save();
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().display();
  const InputCheckpoint saved = inputs_on_disk();
  ASSERT_EQ(saved.sources.size(), 1u);
  const auto& v = saved.sources[0];
  EXPECT_EQ(v.projection, media::VideoProjection::Equirectangular);
  auto times = media::read_frame_times(paths.work / "inputs" / "0000");
  ASSERT_TRUE(times) << times.error().display();
  ASSERT_FALSE(v.panoramaRecords.empty());
  for (const auto& record : v.panoramaRecords) {
    SCOPED_TRACE(record.prepared_name);
    ASSERT_LT(record.source_index, times->size());
    const media::FrameTime& t = (*times)[record.source_index];
    ASSERT_EQ(t.source_frame_index, record.source_index);
    ASSERT_TRUE(record.pts);
    EXPECT_EQ(*record.pts, t.pts);
    ASSERT_TRUE(record.timestamp_seconds);
    EXPECT_EQ(*record.timestamp_seconds, t.timestamp_seconds);
  }
}

TEST_F(CollectionSources, ASingleMaterialKeepsItsFramePlanForAResumedRun) {
  PlannerEffectivenessTracker tracker;
  PipelineRunner tracked = std::move(*runner).with_planner_tracker(tracker);
  runner.reset();
  runner.emplace(std::move(tracked));
  inputs = InputCheckpoint::make(
      GenerationInputs::materials({confirmed("photos", InputSource::image_folder(photos))}));
  save();
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().display();
  const InputCheckpoint saved = inputs_on_disk();
  ASSERT_TRUE(saved.telemetry);
  auto telemetry = CollectionTelemetry::from_json(*saved.telemetry);
  ASSERT_TRUE(telemetry) << telemetry.error().display();
  EXPECT_EQ(telemetry->sourceId, "photos");
  EXPECT_EQ(telemetry->sourceIdentity, saved.request.items[0].identity);
  EXPECT_EQ(telemetry->framePlan, PlannerFramePlanMetrics::images(64, 48, 3));
  EXPECT_EQ(tracker.snapshot().framePlan, telemetry->framePlan);
}

TEST_F(CollectionSources, SecondRunReusesIntactSourcesAndRedoesABrokenOne) {
  ASSERT_TRUE(prepare());
  inputs = inputs_on_disk();
  const auto before = inputs.sources;
  // Nothing broken: nothing prepared again, no folder set aside.
  ASSERT_TRUE(prepare());
  EXPECT_EQ(inputs_on_disk().sources, before);
  EXPECT_TRUE(partial_folders().empty());

  // One COLMAP copy of the photos lost: that source alone is prepared again, in a fresh folder.
  stdfs::remove(paths.colmap_frames / before[1].names[1]);
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / before[1].names[1]));
  EXPECT_EQ(partial_folders(), (std::vector<std::string>{"0001"}));
  const auto after = inputs_on_disk().sources;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].names, before[1].names);
}

// A video source whose frames were frozen (kept for recovery) and then lost is extracted again
// from its video, announced as the FFmpeg extraction of that material.
TEST_F(CollectionSources, AFrozenVideoSourceIsExtractedAgainAndAnnouncedAsSuch) {
  ASSERT_TRUE(prepare());
  inputs = inputs_on_disk();
  const SourceCheckpoint frozen = inputs.sources.at(0);
  ASSERT_EQ(frozen.id, "video");
  for (const auto& name : frozen.names) {
    stdfs::remove(paths.frames / name);
    stdfs::remove(paths.colmap_frames / name);
  }
  inputs.recoverySources = {frozen};
  inputs.sources.erase(inputs.sources.begin());
  save();
  events.clear();
  ASSERT_TRUE(prepare());
  for (const auto& name : frozen.names)
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / name)) << name;
  const bool announced = std::any_of(events.begin(), events.end(), [](const PipelineEvent& e) {
    return e.stage == PipelineStage::ExtractingFrames && e.message == "FFmpeg 开始提取画面" &&
           e.operation && e.operation->sourceId == std::optional<std::string>("video");
  });
  EXPECT_TRUE(announced);
}

// The restore's size lookup and digests are jobs of their own: a lost one stops the source's
// preparation with the job's own failure, and no frame is installed.
TEST_F(CollectionSources, ALostRestoreJobStopsTheFrozenSourcesPreparation) {
  ASSERT_TRUE(prepare());
  inputs = inputs_on_disk();
  const SourceCheckpoint frozen = inputs.sources.at(0);
  for (const auto& name : frozen.names) {
    stdfs::remove(paths.frames / name);
    stdfs::remove(paths.colmap_frames / name);
  }
  inputs.recoverySources = {frozen};
  inputs.sources.erase(inputs.sources.begin());
  save();
  for (std::string_view job : {prepared_recovery::kSizeLookupJob, prepared_recovery::kDigestJob}) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("restore worker lost");
    });
    auto r = prepare();
    pool::set_job_fault({});
    ASSERT_FALSE(r) << job;
    EXPECT_NE(r.error().display().find("restore worker lost"), std::string::npos)
        << r.error().display();
    for (const auto& name : frozen.names)
      EXPECT_FALSE(stdfs::exists(paths.frames / name)) << job << " " << name;
  }
}

// A frozen 360° video is extracted again in the substage its first extraction reported.
TEST_F(CollectionSources, AFrozenPanoramaVideoIsExtractedAgainInThePanoramaSubstage) {
  const stdfs::path pano = dir / "in" / "pano.mp4";
  video_road::testing::make_test_video(pano, 2.0, {"-vf", "scale=320:160"});
  MaterialInput m = confirmed("pano", InputSource::video(pano));
  m.projection = media::VideoProjection::Equirectangular;
  inputs = InputCheckpoint::make(GenerationInputs::materials({m}));
  save();
  // The substages of the events that announce the extraction (`announcement`) or count its
  // frames.
  auto substages_of_the_extraction = [this](std::string_view announcement) {
    std::set<std::optional<std::string>> out;
    for (const auto& e : events)
      if (e.stage == PipelineStage::ExtractingFrames &&
          (e.message == announcement || (e.engine == PipelineEngine::Ffmpeg && e.current)))
        out.insert(e.substage);
    return out;
  };
  ASSERT_TRUE(prepare());
  const std::set<std::optional<std::string>> panorama{std::string("panoramaExtraction")};
  EXPECT_EQ(substages_of_the_extraction("正在提取全景画面"), panorama);

  inputs = inputs_on_disk();
  const SourceCheckpoint frozen = inputs.sources.at(0);
  for (const auto& name : frozen.names) {
    stdfs::remove(paths.frames / name);
    stdfs::remove(paths.colmap_frames / name);
  }
  inputs.recoverySources = {frozen};
  inputs.sources.clear();
  save();
  events.clear();
  ASSERT_TRUE(prepare());
  for (const auto& name : frozen.names)
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / name)) << name;
  EXPECT_EQ(substages_of_the_extraction("FFmpeg 开始提取画面"), panorama);
}

// A lost preparation job of an image folder fails the preparation with the job's own failure.
TEST_F(CollectionSources, ALostImagePreparationJobIsItsOwnFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  pool::set_job_fault([](std::string_view name) {
    if (name == kImagePreparationJob) throw std::runtime_error("worker lost");
  });
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r), "worker lost");
}

TEST_F(CollectionSources, ChangedMaterialIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(image::save_image(photos / "04.png", rgba(64, 48, false)));
  // The video goes first and is prepared; the photos were changed after confirmation.
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::text_of(r.error()), kInputChanged);
  const InputCheckpoint saved = inputs_on_disk();
  ASSERT_EQ(saved.sources.size(), 1u);
  EXPECT_EQ(saved.sources[0].id, "video");
  for (const auto& e : stdfs::directory_iterator(paths.frames))
    EXPECT_EQ(e.path().filename().string().find("_s0001_"), std::string::npos);
}

}  // namespace
}  // namespace tz::pipeline::collection
