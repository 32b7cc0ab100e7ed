#pragma once
// Projects for the video road tests: a short test video made by the real FFmpeg, a project
// created from it by the project manager, an engines folder with the real FFmpeg and FFprobe and
// the stand-in COLMAP and trainer, and the stand-ins' call log that proves which engines ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "engines/colmap/acceleration.h"
#include "engines/fixture.h"
#include "pipeline/video_road/road.h"
#include "project/manager.h"

namespace tz::pipeline::video_road::testing {

namespace stdfs = std::filesystem;
using engines::testing::EnvVar;
using engines::testing::TempDir;

// Makes an MP4 with FFmpeg's test source: `seconds` long at 10 frames per second, 160x120,
// with `extra` output options before the file name.
void make_test_video(const stdfs::path& out, double seconds = 3.0,
                     const std::vector<std::string>& extra = {});

// The engines folder layout of make_engines_dir.
struct EnginePaths {
  stdfs::path root;
  stdfs::path colmap() const { return root / "linux" / "colmap" / "bin" / "colmap"; }
  stdfs::path trainer() const { return root / "linux" / "brush" / "brush_app"; }
  RoadEngines engines() const {
    return {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", colmap(), trainer()};
  }
};

// The stand-ins' runs in the call log, help queries left out: "colmap feature_extractor",
// "colmap sequential_matcher", "colmap mapper", "brush_app", ...
std::vector<std::string> engine_runs(const stdfs::path& call_log);
size_t count_runs(const std::vector<std::string>& runs, std::string_view prefix);

struct Project {
  project::ProjectPaths paths;
  project::ProjectMetadata metadata;
};

Project create_project(const stdfs::path& root, const stdfs::path& video,
                       presets::Quality quality = presets::Quality::Fast);

// A resumed generation as the dispatcher runs it: the interrupted publication first, then the
// road. Reads project.json and state.json from disk.
Result<PipelineResult> generate(const project::ProjectPaths& paths, const EnginePaths& engines);

engines::ColmapAccelerationStatus cpu_acceleration();

class VideoRoadTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir tmp;
  EnvVar state_home{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  EnvVar path{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  EnvVar call_log{"TZ_STANDIN_CALL_LOG", (tmp.path() / "calls.log").string()};
  EnvVar colmap_mode{"TZ_STANDIN_COLMAP_MODE", std::nullopt};
  EnvVar brush_mode{"TZ_STANDIN_BRUSH_MODE", std::nullopt};
  EnginePaths engines;
  stdfs::path video;
};

// A project generated to the end, with its records read back and a run to call steps with.
class FinishedProjectTest : public VideoRoadTest {
 protected:
  void SetUp() override;

  Project p;
  process::ProcessManager processes;
  RoadRun run;
  std::optional<project::ProjectManager> manager;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
};

}  // namespace tz::pipeline::video_road::testing
