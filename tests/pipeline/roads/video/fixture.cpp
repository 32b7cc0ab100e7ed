/*
 * Builds the inputs, projects and checks that the video road tests share, and drives real
 * generations for them. FFmpeg makes a clip or photos, a project is created around them, and its
 * metadata and state are read from disk and sent through one dispatch function, so a later call
 * resumes from what an earlier one stored. Engine runs are counted from the lines of a call log,
 * while stage messages and events go to vectors the caller owns. For the kill tests the generation
 * runs in a child process, which is killed once the log or a log file shows the wanted stage, and
 * the mode files are then removed before the resume.
 */
#include "pipeline/roads/video/fixture.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "core/files/fs.h"
#include "core/records/crypto.h"

#include "pipeline/program/roads.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/roads/handoff/handoff.h"
#include "pipeline/run/road_run.h"
#include "sfm/gps/gps.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline::video_road::testing {

// The source is 160x120 at 10 frames a second, so 2.0 seconds give 20 frames, with a keyframe at
// least every 5. A failed assertion leaves only this helper; a caller that must stop too has to
// check HasFatalFailure.
void make_test_video(const stdfs::path& out, double seconds,
                     const std::vector<std::string>& extra) {
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner",
               "-nostdin",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=160x120:rate=10",
               "-t",
               std::to_string(seconds),
               "-pix_fmt",
               "yuv420p",
               "-c:v",
               "libx264",
               "-g",
               "5"};
  // FFmpeg applies options to the next file named, so the extra ones must come before the output
  // path. There they can also override an option set above.
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back(out.string());
  auto r = pm.run(std::move(spec));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->success) << r->failure_detail();
}

// Reduces each logged command line to the name the tests count: "colmap mapper --x 1" becomes
// "colmap mapper", and "brush_app data" becomes "brush_app". Order and repeats are kept.
std::vector<std::string> engine_runs(const stdfs::path& call_log) {
  std::vector<std::string> runs;
  for (const auto& line : engines::testing::read_lines(call_log)) {
    // Requests for help text do no stage work, so they must not count as runs.
    if (line.find(" -h") != std::string::npos || line.find("--help") != std::string::npos) continue;
    const auto first = line.find(' ');
    // With no space in the line, first is npos and first + 1 wraps to 0; the second search then
    // finds nothing either, and substr keeps the whole line.
    const auto second = line.find(' ', first + 1);
    if (line.starts_with("colmap "))
      runs.push_back(line.substr(0, second));
    else
      runs.push_back(line.substr(0, first));
  }
  return runs;
}

// Despite the parameter's name the whole entry must match: "colmap" does not count "colmap
// mapper". Each comparison adds 0 or 1.
size_t count_runs(const std::vector<std::string>& runs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : runs) n += r == prefix;
  return n;
}

// Returns a value, so it cannot use the ASSERT macros: a failure is recorded with EXPECT, and a
// failed creation gives back an empty Project.
Project create_project(const stdfs::path& root, const stdfs::path& video,
                       presets::Quality quality) {
  project::ProjectManager manager(root);
  auto created = manager.create_with_progress(video, quality, nullptr, {});
  EXPECT_TRUE(created) << created.error().display();
  if (!created) return {};
  // As a generation starts it: under the run's generation policy and resolution plan, which let
  // the road hand its working set to the shared executor for training.
  auto state = project::ProjectManager::read_state(created->first.state_json);
  EXPECT_TRUE(state);
  if (state) {
    state->generation_policy = media::GenerationPolicy{};
    state->planner_enabled = true;
    state->resolution_policy_version = 1;
    EXPECT_TRUE(manager.write_state(created->first.state_json, *state));
  }
  return {created->first, created->second};
}

// Writes count frames of the test pattern as photo_01, photo_02 and so on. With gps set, each
// photo is then tagged with a position on a circle of 40 metres radius around 40 degrees north, 3
// degrees west.
void make_photos(const stdfs::path& folder, size_t count, bool gps, const std::string& extension,
                 const std::string& size) {
  stdfs::create_directories(folder);
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner",
               "-nostdin",
               "-loglevel",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=" + size + ":rate=10",
               "-frames:v",
               std::to_string(count),
               (folder / ("photo_%02d." + extension)).string()};
  auto made = pm.run(std::move(spec));
  ASSERT_TRUE(made && made->success) << (made ? made->failure_detail() : made.error().display());
  if (!gps) return;
  for (size_t i = 0; i < count; ++i) {
    // The photos are spread evenly over a full turn. With count 4, photo 0 lies 40 m east of the
    // centre and photo 1 lies 40 m north, at latitude 40 + 40 / 111320, about 40.00036.
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count);
    const double north = 40 * std::sin(t), east = 40 * std::cos(t);
    const double lat = 40.0 + north / 111320.0;
    // The value is written as degrees west, so going east lowers it. A degree of longitude shrinks
    // with the cosine of the latitude: 40 m east is about 0.00047 degrees here, giving 2.99953.
    const double lon = 3.0 - east / (111320.0 * std::cos(40.0 * std::numbers::pi / 180.0));
    process::ProcessSpec tag;
    tag.program = "/usr/bin/exiftool";
    // Without -overwrite_original, exiftool would keep a renamed copy of every photo in the same
    // folder. FFmpeg numbers its files from 1, hence i + 1 in the name.
    tag.args = {"-q",
                "-overwrite_original",
                fmt::format("-GPSLatitude={:.8f}", lat),
                "-GPSLatitudeRef=N",
                fmt::format("-GPSLongitude={:.8f}", lon),
                "-GPSLongitudeRef=W",
                "-GPSAltitude=600",
                "-GPSAltitudeRef=0",
                (folder / fmt::format("photo_{:02}.{}", i + 1, extension)).string()};
    auto tagged = pm.run(std::move(tag));
    ASSERT_TRUE(tagged && tagged->success)
        << (tagged ? tagged->failure_detail() : tagged.error().display());
  }
}

// The folder takes the place of the video in create_project. The state is then read again and
// written back, so the policy fields stored there survive beside the pending GPS checkpoint and
// the projection.
Project create_photo_project(const stdfs::path& root, const stdfs::path& folder,
                             media::VideoProjection projection) {
  Project p = create_project(root, folder);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  EXPECT_TRUE(state);
  if (!state) return p;
  state->gps = sfm::gps::Checkpoint::pending();
  state->video_projection = projection;
  EXPECT_TRUE(project::ProjectManager(root).write_state(p.paths.state_json, *state));
  return p;
}

// A fixed answer, so the path taken does not depend on the graphics hardware of the machine
// running the tests.
engines::ColmapAccelerationStatus cpu_acceleration() {
  return engines::cpu_status(engines::AccelerationReasonCode::NoNvidiaGpu, "no GPU here", {});
}

namespace {

// The road as the dispatcher runs it: an interrupted publication first; then a material work
// order (what the hand-off leaves) on the shared executor, and anything else on the video road,
// which hands its working set to the shared executor for training.
Result<PipelineResult> dispatch(PipelineRunner& runner, const RoadRun& run,
                                const project::ProjectManager& manager,
                                const project::ProjectPaths& paths,
                                project::ProjectMetadata& metadata,
                                project::PipelineStateFile state) {
  TZ_TRY(finished, reconcile_publish_transaction(run, manager, paths, metadata, state));
  // A value here is the complete result of the generation, so neither road below is entered.
  if (finished) return *finished;
  if (state.inputs)
    return default_work_order_roads()->run_inputs_with_reconstruction(
        runner, manager, paths, metadata, std::move(state),
        EngineVerification{cpu_acceleration(), std::nullopt});
  return run_project(run, manager, paths, metadata, std::move(state), cpu_acceleration(),
                     training_handoff(runner));
}

}  // namespace

// When logs is given it receives stage messages with the prefix "stage: " and log and warning
// lines without it, in the order the handlers are called. It is held as a plain pointer and must
// outlive the run.
Result<PipelineResult> generate(const project::ProjectPaths& paths, const EnginePaths& engines,
                                std::vector<std::string>* logs,
                                std::function<void(std::string_view)> on_stage) {
  project::ProjectManager manager(paths.root.parent_path());
  TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  PipelineRunner runner(engines.runner(), [](PipelineEvent) {});
  // The road's own events are heard as it sends them (the runner's sink delivers later).
  RoadRun run = road_run_of(runner);
  const auto heard = [logs, on_stage](std::string_view message) {
    if (logs) logs->push_back("stage: " + std::string(message));
    if (on_stage) on_stage(message);
  };
  // The initialiser of next copies the handler before the assignment replaces it, so the runner's
  // own handler is still called after the message is recorded. It may be empty, hence the test.
  run.on_stage = [heard, next = run.on_stage](project::PipelineStage s, std::string_view m,
                                              double f) {
    heard(m);
    if (next) next(s, m, f);
  };
  run.on_detailed_stage = [heard, next = run.on_detailed_stage](project::PipelineStage s,
                                                                std::string_view m, double f,
                                                                const StageDetail& d) {
    heard(m);
    if (next) next(s, m, f, d);
  };
  // Without a vector to fill, the log and warning handlers stay as the runner set them.
  if (logs) {
    run.on_log = [logs, next = run.on_log](project::PipelineStage s, std::string_view line) {
      logs->emplace_back(line);
      if (next) next(s, line);
    };
    run.on_warning = [logs, next = run.on_warning](project::PipelineStage s,
                                                   std::string_view line) {
      logs->emplace_back(line);
      if (next) next(s, line);
    };
    run.on_detailed_log = [logs, next = run.on_detailed_log](
                              project::PipelineStage s, std::string_view line, const LogDetail& d) {
      logs->emplace_back(line);
      if (next) next(s, line, d);
    };
  }
  return dispatch(runner, run, manager, paths, metadata, std::move(state));
}

// Unlike generate, this leaves the run's handlers alone and collects what the runner's sink
// delivers. The sink refers to events directly, so the vector must outlive the runner.
Result<PipelineResult> generate_with_runner(const project::ProjectPaths& paths,
                                            const EnginePaths& engines,
                                            std::vector<PipelineEvent>& events) {
  project::ProjectManager manager(paths.root.parent_path());
  TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  // Engine observers call back from the process manager's reader threads.
  auto mutex = std::make_shared<std::mutex>();
  // The lambda shares ownership of the mutex, so the lock exists for as long as any copy of the
  // sink does.
  PipelineRunner runner(engines.runner(), [&events, mutex](PipelineEvent e) {
    std::lock_guard lock(*mutex);
    events.push_back(std::move(e));
  });
  auto done = dispatch(runner, road_run_of(runner), manager, paths, metadata, std::move(state));
  return done;
}

// One single event has to meet all the conditions; a stage, an engine and a count spread over
// several events do not add up. A total of zero is not counted progress.
bool has_counted_progress(const std::vector<PipelineEvent>& events, project::PipelineStage stage,
                          PipelineEngine engine) {
  return std::any_of(events.begin(), events.end(), [&](const PipelineEvent& e) {
    return e.kind == EventKind::Progress && e.stage == stage && e.engine == engine && e.current &&
           e.total && *e.total > 0;
  });
}

// The engines folder must exist before its colmap can be run to write the tree file, and the clip
// is made last.
void VideoRoadTest::SetUp() {
  engines.root = tmp.path() / "engines";
  engines::testing::make_engines_dir(engines.root);
  // The vocabulary tree that loop detection verifies, where the locked build ships it.
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = engines.colmap();
  spec.args = {"stand_in_vocab_tree",
               (engines.root / "linux/colmap/lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin")
                   .string()};
  auto out = pm.run(std::move(spec));
  ASSERT_TRUE(out && out->success);
  // Each test starts without a call log, so its counts cover only runs made after the setup.
  stdfs::remove(tmp.path() / "calls.log");
  video = tmp.path() / "clip.mp4";
  make_test_video(video);
}

// Runs a whole generation before each test, so a test may damage the project's files without
// affecting another.
void FinishedProjectTest::SetUp() {
  VideoRoadTest::SetUp();
  // A failed ASSERT in the base setup returns only from that function; without this check the work
  // would go on with missing engines or no video.
  if (HasFatalFailure()) return;
  p = create_project(tmp.path() / "projects", video);
  auto done = generate(p.paths, engines);
  ASSERT_TRUE(done) << done.error().display();
  run.processes = &processes;
  manager.emplace(tmp.path() / "projects");
  auto m = project::ProjectManager::read_metadata(p.paths.project_json);
  auto s = project::ProjectManager::read_state(p.paths.state_json);
  // Both records are read after the generation, so they hold what it left on disk. The tests alter
  // these copies and compare them with the files.
  ASSERT_TRUE(m && s);
  metadata = *m;
  state = *s;
}

namespace {

stdfs::path peer_cli() {
  return stdfs::path(TZ_BINARY_DIR) / "peers" / "node_modules" / "@playcanvas" / "splat-transform" /
         "bin" / "cli.mjs";
}

// The independent reader's row count of a PLY, or none when the reader is not installed.
std::optional<uint64_t> peer_rows(const stdfs::path& ply) {
  // None tells expect_published to skip the comparison, so the tests also run where node or the
  // package is absent.
  auto node = fs::find_program("node");
  if (!node || !stdfs::exists(peer_cli())) return std::nullopt;
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = *node;
  spec.args = {peer_cli().string(), "-q", ply.string(), "null", "-m"};
  spec.timeout = std::chrono::milliseconds(120000);
  auto out = pm.run(std::move(spec));
  EXPECT_TRUE(out && out->success) << (out ? out->failure_detail() : out.error().display());
  if (!out) return std::nullopt;
  const std::string label = "**Row Count:** ";
  const auto at = out->stdout_text.find(label);
  // A report without the label gives 0 and not none, so the comparison with a non-empty model
  // fails where none would have skipped it.
  if (at == std::string::npos) return 0;
  return std::strtoull(out->stdout_text.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

// A failed digest gives an empty string, and two of those would compare equal; the recorded
// failure still fails the test.
std::string file_digest(const stdfs::path& p) {
  auto d = crypto::sha256_file(p);
  EXPECT_TRUE(d) << p;
  return d ? crypto::hex(*d) : std::string();
}

// Holds the returned result, the PLY itself and the records on disk against each other: the splat
// count, for one, must agree in the file, the result and the validated output.
void expect_published(const Project& p, const PipelineResult& result) {
  const auto final_ply = p.paths.root / "final.ply";
  EXPECT_EQ(result.finalPly, final_ply);
  auto info = splat::inspect_gaussian_ply(final_ply);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_GT(info->splat_count, 0u);
  EXPECT_EQ(result.splatCount, info->splat_count);
  EXPECT_EQ(result.fileSize, info->file_size);
  auto trained = splat::validate_training_ply(final_ply, CancellationToken());
  EXPECT_TRUE(trained) << trained.error().display();
  if (auto rows = peer_rows(final_ply)) {
    EXPECT_EQ(*rows, info->splat_count);
  }

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stage, project::PipelineStage::Completed);
  EXPECT_TRUE(state->brush_complete);
  ASSERT_TRUE(state->validated_output);
  EXPECT_EQ(state->validated_output->splat_count, info->splat_count);
  auto metadata = project::ProjectManager::read_metadata(p.paths.project_json);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, project::ProjectStatus::Completed);
  ASSERT_TRUE(metadata->output);
  EXPECT_EQ(metadata->output->final_ply, final_ply);
}

// Starts the generation in a child process (this test program, filtered to the child test).
pid_t start_child(const stdfs::path& project, const EnginePaths& engines) {
  // The variables are set after the fork, so only the child gets them, and execl passes them on to
  // the new program image. The caller has to wait for the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TZ_VIDEO_ROAD_CHILD_PROJECT", project.c_str(), 1);
    ::setenv("TZ_VIDEO_ROAD_CHILD_ENGINES", engines.root.c_str(), 1);
    // readlink writes no terminating zero. The zeroed buffer and the size less one keep the path a
    // valid string.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the parent.
    if (n <= 0) ::_exit(127);
    ::execl(self, self, "--gtest_filter=VideoRoadChild.DISABLED_Generate",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until `started` holds (the stage is running), then kills the child with SIGKILL. False
// when the child ended first or the wait timed out.
bool kill_when(pid_t child, const std::function<bool()>& started) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once its pid comes back the child has been reaped and
    // the number may be reused, so it must not be signalled any more.
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    if (started()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // The child can still finish by itself between the check and the signal; only a death by
      // SIGKILL counts as an interrupted stage.
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

// The call log and the project's ffmpeg.log must hold nothing from before, or the stage would seem
// to have started at once. The mode files are written before the child starts, so its engines find
// them.
bool kill_generation_in(const Project& p, const EnginePaths& engines, const stdfs::path& call_log,
                        const std::string& running, const std::string& colmap_mode,
                        const std::string& brush_mode) {
  const auto colmap = engines.colmap().string() + ".mode";
  const auto trainer = engines.trainer().string() + ".mode";
  if (!colmap_mode.empty()) engines::testing::write_text(colmap, colmap_mode);
  if (!brush_mode.empty()) engines::testing::write_text(trainer, brush_mode);
  const pid_t child = start_child(p.paths.root, engines);
  const auto ffmpeg_log = p.paths.logs / "ffmpeg.log";
  // A failed fork gives -1, and kill with -1 would signal every process the user may signal, so
  // the pid is tested first.
  const bool killed = child > 0 && kill_when(child, [&] {
                        if (running == "ffmpeg") return stdfs::exists(ffmpeg_log);
                        return count_runs(engine_runs(call_log), running) > 0;
                      });
  // Removed whether or not the kill succeeded; a mode left behind would hang or slow the resumed
  // generation as well. Removing a file that was never written does nothing.
  stdfs::remove(colmap);
  stdfs::remove(trainer);
  return killed;
}

}  // namespace tz::pipeline::video_road::testing
