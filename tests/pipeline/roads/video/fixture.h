#pragma once
// Projects for the video road tests: a short test video made by the real FFmpeg, a project
// created from it by the project manager, an engines folder with the real FFmpeg and FFprobe and
// the stand-in COLMAP and trainer, and the stand-ins' call log that proves which engines ran.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "engines/colmap/acceleration.h"
#include "engines/fixture.h"
#include "engines/paths.h"
#include "media/images/projection.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/roads/video/road.h"
#include "project/store/manager.h"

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
  // The same engines as a runner takes them.
  tz::engines::EnginePaths runner() const {
    tz::engines::EnginePaths p;
    p.root = root;
    p.ffmpeg = "/usr/bin/ffmpeg";
    p.ffprobe = "/usr/bin/ffprobe";
    p.colmap = colmap();
    p.brush = trainer();
    return p;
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

// `count` photographs of FFmpeg's test source ("photo_01.jpg", ...) of the given size; with `gps`
// each carries an EXIF GPS fix (written by exiftool) on a circle of 40 m radius with altitude.
void make_photos(const stdfs::path& folder, size_t count, bool gps,
                 const std::string& extension = "jpg", const std::string& size = "160x120");

// A photo-set project as a generation creates it: the GPS checkpoint "pending" and the chosen
// projection in state.json.
Project create_photo_project(const stdfs::path& root, const stdfs::path& folder,
                             media::VideoProjection projection = media::VideoProjection::Auto);

// A resumed generation as the dispatcher runs it: the interrupted publication first, then the
// road. Reads project.json and state.json from disk.
// `logs`, when given, collects the run's log lines and its stage messages ("stage: " first).
// `on_stage`, when given, hears every stage message as it is sent.
Result<PipelineResult> generate(const project::ProjectPaths& paths, const EnginePaths& engines,
                                std::vector<std::string>* logs = nullptr,
                                std::function<void(std::string_view)> on_stage = {});

// The same generation through a runner's view of the run (road_run_of), as the dispatcher runs
// it, with every event the runner sends collected into `events`.
Result<PipelineResult> generate_with_runner(const project::ProjectPaths& paths,
                                            const EnginePaths& engines,
                                            std::vector<PipelineEvent>& events);

// Whether `events` hold a progress event of `stage` and `engine` with a current count and a
// non-zero total.
bool has_counted_progress(const std::vector<PipelineEvent>& events, project::PipelineStage stage,
                          PipelineEngine engine);

engines::ColmapAccelerationStatus cpu_acceleration();

// The lower-case SHA-256 of a file (a test failure when it cannot be read).
std::string file_digest(const stdfs::path& p);

// final.ply published in the project folder as the result says, the state completed and the
// metadata pointing at it; checked by the independent PLY reader where it is installed.
void expect_published(const Project& p, const PipelineResult& result);

// Starts the generation of the project in a child process (this test program, filtered to the
// child test VideoRoadChild.DISABLED_Generate).
pid_t start_child(const stdfs::path& project, const EnginePaths& engines);

// Waits until `started` holds (the stage is running), then kills the child with SIGKILL. False
// when the child ended first or the wait timed out.
bool kill_when(pid_t child, const std::function<bool()>& started);

// Generates the project in a child process with the stand-ins' modes ("" for none) and kills it
// once `running` (an engine run of the call log, or "ffmpeg" for the frame extraction) has
// started; the modes are removed afterwards. True when the kill came in that stage.
bool kill_generation_in(const Project& p, const EnginePaths& engines, const stdfs::path& call_log,
                        const std::string& running, const std::string& colmap_mode,
                        const std::string& brush_mode);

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
