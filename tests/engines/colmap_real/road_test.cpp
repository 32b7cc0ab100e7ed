// The video road on the sample scene's orbit video with the stand-in COLMAP in real mode: real
// FFmpeg frames, Debian's COLMAP 3.8 reconstructing them, the stand-in trainer placing one splat
// per sparse point, and a published final.ply. Also the benchmark of the pipeline's own time on
// such a run (disabled in ordinary runs; scripts/bench-real-colmap runs it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/text/utf8.h"
#include "engines/colmap/acceleration.h"
#include "engines/colmap_real/reprojection.h"
#include "engines/fixture.h"
#include "pipeline/roads/handoff/handoff.h"
#include "pipeline/roads/video/road.h"
#include "pipeline/run/road_run.h"
#include "project/store/manager.h"
#include "sfm/model/colmap_model.h"

namespace tz::engines {
namespace {

using testing::EnvVar;
using testing::TempDir;

// The sparse model of a project with the most registered images.
std::optional<sfm::Model> largest_model(const stdfs::path& colmap_folder) {
  std::optional<sfm::Model> best;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(colmap_folder, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "images.bin") continue;
    auto m = sfm::read_model(it->path().parent_path());
    if (m && (!best || m->images.size() > best->images.size())) best = std::move(*m);
  }
  return best;
}

class RealColmapRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/colmap", X_OK) != 0) GTEST_SKIP() << "Debian's colmap is not installed";
    ASSERT_TRUE(stdfs::is_regular_file(video)) << "the build renders " << video;
    testing::EngineDirOptions layout;
    layout.colmap_mode = "real";
    testing::make_engines_dir(engines_root, layout);
    // The vocabulary tree that loop detection checks for, where the locked build ships it.
    process::ProcessSpec spec;
    spec.program = colmap;
    spec.args = {
        "stand_in_vocab_tree",
        (engines_root / "linux/colmap/lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin")
            .string()};
    auto out = processes.run(std::move(spec));
    ASSERT_TRUE(out && out->success);
  }

  // A new project of the sample video generated to its end.
  Result<pipeline::PipelineResult> generate() {
    project::ProjectManager manager(tmp.path() / "projects");
    auto created = manager.create_with_progress(video, presets::Quality::Fast, nullptr, {});
    if (!created) return std::unexpected(created.error());
    paths = created->first;
    TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
    // Under a generation policy and resolution plan, as a generation runs: the road hands its
    // working set to the shared executor, which trains and publishes.
    state.generation_policy = media::GenerationPolicy{};
    state.planner_enabled = true;
    state.resolution_policy_version = 1;
    EnginePaths engines;
    engines.root = engines_root;
    engines.ffmpeg = ffmpeg;
    engines.ffprobe = ffprobe;
    engines.colmap = colmap;
    engines.brush = trainer;
    pipeline::PipelineRunner runner(engines, [this](pipeline::PipelineEvent e) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(e));
    });
    return pipeline::video_road::run_project(
        pipeline::road_run_of(runner), manager, paths, created->second, std::move(state),
        cpu_status(AccelerationReasonCode::NoNvidiaGpu, "no GPU here", {}),
        pipeline::training_handoff(runner));
  }

  const stdfs::path video = stdfs::path(TZ_BINARY_DIR) / "sample-scene" / "orbit.mp4";
  TempDir tmp;
  EnvVar state_home{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  EnvVar path{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  EnvVar colmap_mode{"TZ_STANDIN_COLMAP_MODE", std::nullopt};
  EnvVar times{"TZ_STANDIN_COLMAP_REAL_TIMES", (tmp.path() / "times.txt").string()};
  const stdfs::path engines_root = tmp.path() / "engines";
  const stdfs::path colmap = engines_root / "linux" / "colmap" / "bin" / "colmap";
  stdfs::path ffmpeg = "/usr/bin/ffmpeg";
  stdfs::path ffprobe = "/usr/bin/ffprobe";
  stdfs::path trainer = engines_root / "linux" / "brush" / "brush_app";
  process::ProcessManager processes;
  project::ProjectPaths paths;
  std::mutex events_mutex;
  std::vector<pipeline::PipelineEvent> events;
};

TEST_F(RealColmapRoad, SampleSceneVideoIsReconstructedAndPublished) {
  auto result = generate();
  ASSERT_TRUE(result) << result.error().display();
  // A run measured 36 of 36 frames registered at 0.3 px.
  EXPECT_GE(result->inputImages, 20u);
  EXPECT_GE(result->registeredRatio, 0.9);
  auto model = largest_model(paths.colmap);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->images.size(), result->registeredImages);
  const double error = testing::mean_reprojection_error(*model);
  EXPECT_LT(error, 0.8);
  std::cout << "sample road: " << result->registeredImages << "/" << result->inputImages
            << " frames registered, " << model->points.size() << " points, mean reprojection "
            << error << " px\n";
  // The trainer stand-in places one splat per sparse point.
  EXPECT_EQ(result->splatCount, model->points.size());
  EXPECT_TRUE(stdfs::is_regular_file(paths.root / "final.ply"));
  // COLMAP 3.8 really ran: the real mode's timing lines for the three stages.
  const std::string timing = testing::read_text(tmp.path() / "times.txt");
  for (const char* stage : {"feature_extractor ", "sequential_matcher ", "mapper "})
    EXPECT_NE(timing.find(stage), std::string::npos) << stage << "\n" << timing;
  // The mapper's count is said as the images registered, and a retriangulation or global bundle
  // adjustment carries it in COLMAP's own words.
  std::lock_guard lock(events_mutex);
  size_t registering = 0, engine_words = 0;
  for (const pipeline::PipelineEvent& e : events) {
    if (e.unit != "registeredImages" || !e.current || *e.current == 0) continue;
    if (e.message == fmt::format("已注册 {} 张图像", *e.current)) {
      ++registering;
    } else {
      const std::string lower = utf8::ascii_lower(e.message);
      EXPECT_TRUE(lower.find("retriangulation") != std::string::npos ||
                  lower.find("global bundle adjustment") != std::string::npos)
          << e.message;
      ++engine_words;
    }
  }
  EXPECT_GT(registering, 0u);
  EXPECT_GT(engine_words, 0u);
}

// The pipeline's own time on a real-mode road: the road's wall time minus the time inside the
// engines (COLMAP 3.8 from the real mode's timing lines; FFmpeg, FFprobe and the trainer from
// wrappers that time each run), as a share of the engines' time. The stand-in COLMAP's own
// translation work counts as the pipeline's here, and is also shown apart.
TEST_F(RealColmapRoad, DISABLED_PipelineOverheadBenchmark) {
  const stdfs::path engine_times = tmp.path() / "engine-times.txt";
  for (stdfs::path* program : {&ffmpeg, &ffprobe, &trainer}) {
    const stdfs::path wrapper = tmp.path() / "wrappers" / program->filename();
    testing::write_text(wrapper, "#!/bin/sh\ns=$(date +%s%N)\n" + program->string() +
                                     " \"$@\"\nrc=$?\necho $s $(date +%s%N) >> " +
                                     engine_times.string() + "\nexit $rc\n");
    ::chmod(wrapper.c_str(), 0755);
    *program = wrapper;
  }
  const auto started = std::chrono::steady_clock::now();
  auto result = generate();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(result) << result.error().display();
  double colmap38 = 0, standin = 0, others = 0;
  {
    std::istringstream in(testing::read_text(tmp.path() / "times.txt"));
    std::string sub;
    double real = 0, total = 0;
    while (in >> sub >> real >> total) colmap38 += real, standin += total - real;
  }
  {
    std::istringstream in(testing::read_text(engine_times));
    double s = 0, e = 0;
    while (in >> s >> e) others += (e - s) / 1e9;
  }
  const double engines = colmap38 + others;
  const double overhead = wall - engines;
  std::cout << "real-mode road: wall " << wall << " s, COLMAP 3.8 " << colmap38
            << " s, FFmpeg/FFprobe/trainer " << others << " s, overhead " << overhead
            << " s = " << 100 * overhead / engines
            << "% of the engines' time; without the stand-in "
            << "COLMAP's translation (" << standin
            << " s): " << 100 * (overhead - standin) / engines << "%\n";
  EXPECT_LT(overhead, 0.02 * engines);
}

}  // namespace
}  // namespace tz::engines
