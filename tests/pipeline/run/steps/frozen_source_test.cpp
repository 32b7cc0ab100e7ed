// The re-extraction of a frozen video source through the run: its events and FFmpeg, and the
// refusal of a video that changed since it was frozen. (This unit cannot include the runner's
// header, see frozen_source.h.)
#include "pipeline/run/recoveries/frozen_source.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "engines/ffmpeg/support.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/run/test_runner.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than failing, so callers must check
// the content themselves.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RunnerFrozenSource : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::Uuid{}, dir.path() / "project");
    stdfs::create_directories(paths.logs);
  }
  engines::testing::TempDir dir;
  project::ProjectPaths paths;
};

TEST_F(RunnerFrozenSource, AFrozenSourceIsReExtractedThroughTheRunAndRefusedOnceItsVideoChanged) {
  const stdfs::path video = engines::testing::make_clip(dir.path());
  ASSERT_FALSE(video.empty());
  MaterialInput material;
  material.id = "cam";
  material.source = InputSource::video(video);
  // The fingerprint is taken while the clip is untouched. Material and checkpoint both carry it,
  // so the first restore finds them in agreement with the file.
  material.identity = *material.source.identity();
  SourceCheckpoint checkpoint;
  checkpoint.id = "cam";
  checkpoint.identity = *material.identity;
  checkpoint.projection = media::VideoProjection::Perspective;
  checkpoint.video = media::VideoInfo{};
  checkpoint.workingDimensions = std::pair<uint32_t, uint32_t>{96, 64};
  // Source frames 0, 10 and 20. Each pass adds one name and one record, which keeps the two lists
  // in the same order.
  for (uint64_t i : {0, 10, 20}) {
    const std::string name = "cam_" + media::frame_image_name(i, false);
    checkpoint.names.push_back(name);
    media::PanoramaFrameRecord r;
    r.prepared_name = name;
    r.batch_id = "cam";
    r.source_name = "clip.mp4";
    r.source_index = i;
    // The cast keeps the division fractional: frame 10 lies at 0.4 s, where integer division would
    // give 0.
    r.timestamp_seconds = static_cast<double>(i) / 25.0;
    checkpoint.panoramaRecords.push_back(r);
  }
  // Declared before the runner, whose event callback keeps this address and pushes into the
  // vector.
  std::vector<PipelineEvent> events;
  auto runner = runner_with_ffmpeg(&events);

  auto restored = restore_frozen_video_source(*runner, paths, material, checkpoint);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->workingDimensions, checkpoint.workingDimensions);
  bool announced = false;
  for (const auto& e : events)
    announced = announced ||
                (e.stage == PipelineStage::ExtractingFrames && e.message == "FFmpeg 开始提取画面");
  EXPECT_TRUE(announced);
  std::map<std::string, std::string> frames;
  // The bytes of the first extraction are the baseline for the check after the refusal.
  for (const auto& name : checkpoint.names) frames[name] = read_text(paths.frames / name);
  // A missing frame would have read as empty; the size check rules that out for the first name,
  // frame 0.
  EXPECT_GT(frames.begin()->second.size(), 100u);

  // Another video under the same name: refused by its fingerprint, the frames stay as they were.
  engines::testing::make_clip(dir.path(), "other.mp4");
  // The appended bytes make the content differ even if the second clip is encoded identically. The
  // temporary stream closes at the end of the statement, so the bytes are written before the
  // rename.
  std::ofstream(dir.path() / "other.mp4", std::ios::app) << "changed";
  // The rename replaces the old clip, so the material's path stays valid and only the content
  // behind it changes.
  stdfs::rename(dir.path() / "other.mp4", video);
  auto changed = restore_frozen_video_source(*runner, paths, material, checkpoint);
  ASSERT_FALSE(changed);
  ASSERT_TRUE(changed.error().text());
  EXPECT_EQ(*changed.error().text(), "INPUT_CHANGED");
  for (const auto& [name, bytes] : frames) EXPECT_EQ(read_text(paths.frames / name), bytes);
}

}  // namespace
}  // namespace tz::pipeline
