/*
 * Makes a small clip, a project and an engines folder, and runs a generation inside the test
 * process. VideoRoadTest prepares the engines folder and the clip; FinishedProjectTest goes on
 * from there, creates a project, passes it through generate and reads its records back. generate
 * takes only paths from the project, so it works on what the project's files hold on disk.
 */
#include "pipeline/video_road/fixture.h"

#include "pipeline/video_road/publication.h"

namespace tz::pipeline::video_road::testing {

void make_test_video(const stdfs::path& out, double seconds,
                     const std::vector<std::string>& extra) {
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  // Frames come at 10 per second and -g 5 puts at most 5 frames between key frames, so half a
  // second; the default 3 seconds give about 30 frames.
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
  // Options apply to the output file named after them, so the extra ones must go in before the
  // path; there they can also replace a setting made above.
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back(out.string());
  auto r = pm.run(std::move(spec));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->success) << r->failure_detail();
}

std::vector<std::string> engine_runs(const stdfs::path& call_log) {
  std::vector<std::string> runs;
  for (const auto& line : engines::testing::read_lines(call_log)) {
    if (line.find(" -h") != std::string::npos || line.find("--help") != std::string::npos) continue;
    // For "colmap mapper --x 1" first is 6 and second is 13, which keeps "colmap mapper"; a line
    // without a blank gives npos and is kept whole.
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (line.starts_with("colmap "))
      runs.push_back(line.substr(0, second));
    else
      runs.push_back(line.substr(0, first));
  }
  return runs;
}

size_t count_runs(const std::vector<std::string>& runs, std::string_view prefix) {
  size_t n = 0;
  // An entry must equal prefix as a whole: "colmap" does not count "colmap mapper".
  for (const auto& r : runs) n += r == prefix;
  return n;
}

Project create_project(const stdfs::path& root, const stdfs::path& video,
                       presets::Quality quality) {
  project::ProjectManager manager(root);
  auto created = manager.create_with_progress(video, quality, nullptr, {});
  EXPECT_TRUE(created) << created.error().display();
  return {created->first, created->second};
}

engines::ColmapAccelerationStatus cpu_acceleration() {
  return engines::cpu_status(engines::AccelerationReasonCode::NoNvidiaGpu, "no GPU here", {});
}

Result<PipelineResult> generate(const project::ProjectPaths& paths, const EnginePaths& engines) {
  project::ProjectManager manager(paths.root.parent_path());
  TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  process::ProcessManager processes;
  RoadRun run;
  run.processes = &processes;
  run.cancel = processes.child_token();
  run.engines = engines.engines();
  TZ_TRY(finished, reconcile_publish_transaction(run, manager, paths, metadata, state));
  if (finished) return *finished;
  return run_project(run, manager, paths, metadata, std::move(state), cpu_acceleration());
}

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
  // Starts the test with no call log, so the run above cannot show up in engine_runs.
  stdfs::remove(tmp.path() / "calls.log");
  video = tmp.path() / "clip.mp4";
  make_test_video(video);
}

void FinishedProjectTest::SetUp() {
  VideoRoadTest::SetUp();
  // A failed ASSERT in the base SetUp only leaves that function, so without this check the set-up
  // would go on with missing inputs.
  if (HasFatalFailure()) return;
  p = create_project(tmp.path() / "projects", video);
  auto done = generate(p.paths, engines);
  ASSERT_TRUE(done) << done.error().display();
  run.processes = &processes;
  manager.emplace(tmp.path() / "projects");
  auto m = project::ProjectManager::read_metadata(p.paths.project_json);
  auto s = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(m && s);
  metadata = *m;
  state = *s;
}

}  // namespace tz::pipeline::video_road::testing
