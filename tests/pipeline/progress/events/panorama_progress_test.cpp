/*
 * Runs the panorama preparation on two small images and checks the pipeline event built from its
 * progress reports. The reports are collected by the callback during prepare, then
 * panorama_preparation_event turns selected ones into events for a given caller. The comparison is
 * made on compact JSON, so names, numbers and key order are checked together.
 */
#include "pipeline/progress/events/panorama_progress.h"

#include <gtest/gtest.h>

#include "media/panorama/checkpoint.h"
#include "media/panorama/pano_support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;

// A real preparation of two panoramas; each report becomes one event, with the counts, the stage
// fraction and the caller's kind and message.
TEST(PanoramaPreparationEvent, EachPreparedImageIsOneExtractingFramesEvent) {
  testing::TempDir dir;
  const stdfs::path source = dir.path() / "source", work = dir.path() / "work";
  stdfs::create_directories(source);
  // One picture serves for both files, because the reports depend on how many images there are and
  // not on what they show.
  image::Image erp = testing::cube_colour_erp(64, 32);
  testing::write_png(source / "p1.png", erp);
  testing::write_png(source / "p2.png", erp);
  CancellationToken token;
  auto checkpoint = media::checkpoint_for_policy(source, presets::Quality::Fast, token, false);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  std::vector<media::PanoramaPreparationProgress> reports;
  auto r = media::prepare(
      source, *checkpoint, work / "frames", work / "colmap_frames", work / "masks", token,
      [&](const media::PanoramaPreparationProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(r) << r.error().display();
  // Fatal on a mismatch, since the table below indexes the reports by position.
  ASSERT_EQ(reports.size(), 2u);

  // Everything from the kind to the unit is the event's own; the sink writes the rest.
  struct Case {
    PanoramaPreparationCaller caller;
    size_t report;
    const char* fields;
  };
  // The stage fraction is current over total: 1/2 gives 0.5 and 2/2 gives 1.0, while the overall
  // progress stays at 0.0. The same second report gives a "stage" event with a counter in its
  // message for ImageFolder, but a "progress" event with a fixed message for Reshoot.
  for (const Case& c : {
           Case{PanoramaPreparationCaller::ImageFolder, 0,
                R"("kind":"stage","level":"info","stage":"extractingFrames","engine":"system",)"
                R"("progress":0.0,"stageProgress":0.5,"indeterminate":false,)"
                R"("message":"正在准备全景图片 1/2","current":1,"total":2,"unit":"images")"},
           Case{PanoramaPreparationCaller::ImageFolder, 1,
                R"("kind":"stage","level":"info","stage":"extractingFrames","engine":"system",)"
                R"("progress":0.0,"stageProgress":1.0,"indeterminate":false,)"
                R"("message":"正在准备全景图片 2/2","current":2,"total":2,"unit":"images")"},
           Case{PanoramaPreparationCaller::Reshoot, 1,
                R"("kind":"progress","level":"info","stage":"extractingFrames","engine":"system",)"
                R"("progress":0.0,"stageProgress":1.0,"indeterminate":false,)"
                R"("message":"正在准备全景图片","current":2,"total":2,"unit":"images")"},
       }) {
    std::string line = to_compact(panorama_preparation_event(reports[c.report], c.caller));
    // The fields are searched as one unbroken run, so an extra or reordered key between kind and
    // unit fails the test.
    EXPECT_NE(line.find(c.fields), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tz::pipeline
