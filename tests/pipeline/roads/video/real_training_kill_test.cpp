// The video road with the trainer's real mode (CPU training against the images, a fixed seed and
// thread count): a generation killed with SIGKILL after the training has refined its splats
// resumes without running the reconstruction again and publishes, byte for byte, the model of a
// generation that was never interrupted.
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

using engines::testing::read_text;

class VideoRoadRealTraining : public VideoRoadTest {
 protected:
  // A budget that trains for a few seconds here and refines more than once.
  EnvVar real{"TZ_STANDIN_BRUSH_MODE", std::string("real=300,threads=2,max-resolution=96")};
};

TEST_F(VideoRoadRealTraining, ResumesAfterSigkillInTheTrainingToTheUninterruptedModel) {
  auto reference = create_project(tmp.path() / "reference", video);
  auto uninterrupted = generate(reference.paths, engines);
  ASSERT_TRUE(uninterrupted) << uninterrupted.error().display();
  expect_published(reference, *uninterrupted);
  const std::string model = read_text(reference.paths.root / "final.ply");
  ASSERT_NE(model.substr(0, 200).find("\ncomment CPU trainer\n"), std::string::npos)
      << "the reference was not trained by the CPU trainer";

  auto p = create_project(tmp.path() / "projects", video);
  const auto log = tmp.path() / "calls.log";
  stdfs::remove(log);
  const auto brush_log = p.paths.logs / "brush.log";
  const pid_t child = start_child(p.paths.root, engines);
  ASSERT_TRUE(kill_when(child, [&] {
    return read_text(brush_log).find("brush_process: Refine iter ") != std::string::npos;
  })) << "the training never refined its splats";
  ASSERT_FALSE(stdfs::exists(p.paths.root / "final.ply")) << "the run ended before the kill";

  stdfs::remove(log);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"),
            file_digest(reference.paths.root / "final.ply"));
  const auto runs = engine_runs(log);
  for (const char* r : {"colmap feature_extractor", "colmap sequential_matcher", "colmap mapper"})
    EXPECT_EQ(count_runs(runs, r), 0u) << r << " ran again";
  // The training ran once more (its version and adapter checks aside).
  size_t trainings = 0;
  for (const auto& line : engines::testing::read_lines(log))
    trainings +=
        line.starts_with("brush_app ") && line.find(" --export-path ") != std::string::npos;
  EXPECT_EQ(trainings, 1u);
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
