// The pipeline runner with real processes: its builders and cells, the engine kind of an ended
// program, and cancellation of every engine process it started.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engines/colmap/check.h"
#include "engines/fixture.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using engines::testing::EnvVar;
using engines::testing::standin_dir;
using engines::testing::TempDir;
using namespace std::chrono_literals;

// Collects what a runner reports, with one mutex over both lists because engine steps may report
// from several threads. The two callbacks hold a pointer to this object, so it must outlive the
// runner; the tests declare it first for that reason.
struct Recorder {
  std::mutex mutex;
  std::vector<RunnerUpdate> updates;
  std::vector<PipelineEvent> events;
  LifecycleObserver observer() {
    return [this](const RunnerUpdate& u) {
      std::lock_guard lock(mutex);
      updates.push_back(u);
    };
  }
  EventCallback callback() {
    return [this](PipelineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // Copies the ended-program updates out under the lock, in the order they arrived, and skips the
  // other kinds of update. The caller can then read the result without holding the mutex.
  std::vector<RunnerUpdate::ProgramEnded> ended() {
    std::lock_guard lock(mutex);
    std::vector<RunnerUpdate::ProgramEnded> out;
    for (const auto& u : updates)
      if (auto* e = std::get_if<RunnerUpdate::ProgramEnded>(&u.event)) out.push_back(*e);
    return out;
  }
};

TEST(PipelineRunner, PolicyDefaultsAndBuilders) {
  // Empty paths and an empty callback are enough here, since the test starts no engine and reads
  // only the configuration.
  PipelineRunner plain(engines::EnginePaths{}, {});
  ASSERT_TRUE(plain.policy());
  EXPECT_EQ(plain.policy()->version, 7u);
  EXPECT_TRUE(plain.policy()->auto_retry_enabled);
  EXPECT_FALSE(plain.policy()->frame_sampling_ratio);
  EXPECT_TRUE(plain.planner_enabled());
  EXPECT_EQ(plain.camera_grouping_policy_version(), 2u);
  EXPECT_EQ(plain.ordinary_image_preparation_version(), 1u);

  // Starts from a runner that has no policy, so the next two steps show what each argument does to
  // the planner flag: an absent policy leaves it off, a default policy turns it on.
  auto planner = PipelineRunner::new_with_planner(engines::EnginePaths{}, false, {});
  EXPECT_FALSE(planner.policy());
  // The builder is called on an rvalue and its result is assigned back, so state carries over from
  // one step to the next and the order of these calls matters.
  planner = std::move(planner).with_generation_policy(std::nullopt);
  EXPECT_FALSE(planner.planner_enabled()) << "no policy leaves the flag";
  planner = std::move(planner).with_generation_policy(media::GenerationPolicy{});
  EXPECT_TRUE(planner.planner_enabled());
}

TEST(PipelineRunner, ANewExecutionRunIdClearsTerminalDiagnostics) {
  PipelineRunner runner(engines::EnginePaths{}, {});
  // Adds a single diagnostic, so that the block count after a builder call tells whether that call
  // kept it (1) or cleared it (0).
  auto record = [&] {
    runner.terminal_diagnostics().record(TerminalSaveStep::WriteTerminalMetadata,
                                         Error::message("x"));
  };
  record();
  // What clears the diagnostics is a change of id, not the call itself. Absent to absent keeps 1
  // block, absent to "run-a" leaves 0, "run-a" to "run-a" keeps 1, and "run-a" to absent leaves 0
  // again.
  runner = std::move(runner).with_execution_run_id(std::nullopt);
  EXPECT_EQ(runner.terminal_diagnostics().blocks().size(), 1u) << "absent after absent";
  runner = std::move(runner).with_execution_run_id("run-a");
  EXPECT_TRUE(runner.terminal_diagnostics().blocks().empty());
  // The previous step emptied the list, so it is filled again; otherwise there would be nothing
  // for the same id to keep.
  record();
  runner = std::move(runner).with_execution_run_id("run-a");
  EXPECT_EQ(runner.terminal_diagnostics().blocks().size(), 1u) << "the same id keeps them";
  runner = std::move(runner).with_execution_run_id(std::nullopt);
  EXPECT_TRUE(runner.terminal_diagnostics().blocks().empty());
}

// An ended program is tagged by the engine the runner was configured with, never by its file
// name: a trainer installed as "colmap-tools/colmap-train" is still the trainer, and a COLMAP
// installed as "brush" is still COLMAP.
TEST(PipelineRunner, EndedProgramIsTaggedByTheConfiguredEngine) {
  TempDir dir;
  stdfs::path trainer = dir.path() / "colmap-tools" / "colmap-train";
  stdfs::path colmap = dir.path() / "bin" / "brush";
  stdfs::create_directories(trainer.parent_path());
  stdfs::create_directories(colmap.parent_path());
  // The programs are copied under misleading names: the trainer sits below a folder and a file
  // name that contain "colmap", and COLMAP is called "brush". A tag derived from the path text
  // would come out swapped.
  stdfs::copy_file(standin_dir() / "brush_app", trainer);
  stdfs::copy_file(standin_dir() / "colmap", colmap);
  engines::EnginePaths paths;
  paths.brush = trainer;
  paths.colmap = colmap;
  // ffmpeg is a configured path too, yet its expected kind is Other: only the trainer and COLMAP
  // have a kind of their own among these cases.
  paths.ffmpeg = "/usr/bin/ffmpeg";
  Recorder rec;
  auto runner = PipelineRunner(paths, rec.callback()).with_lifecycle_observer(rec.observer());

  struct Case {
    stdfs::path program;
    std::vector<std::string> args;
    RunnerEngineKind kind;
  } cases[] = {{trainer, {"--version"}, RunnerEngineKind::Trainer},
               {colmap, {}, RunnerEngineKind::Colmap},
               {"/usr/bin/ffmpeg", {"-version"}, RunnerEngineKind::Other}};
  for (const auto& c : cases) {
    EngineStep step;
    // Stage and engine are the same for all three programs, so the differing tags cannot come from
    // the step's own fields. Even the trainer runs here in a step marked Colmap.
    step.stage = PipelineStage::Matching;
    step.engine = PipelineEngine::Colmap;
    step.spec.program = c.program;
    step.spec.args = c.args;
    // The steps run one after another on this thread, which is what lets ended[i] be compared with
    // cases[i] below.
    auto out = runner.run_engine(step);
    ASSERT_TRUE(out) << out.error().display();
  }
  auto ended = rec.ended();
  // The count is asserted before the loop indexes the list; a missing update would otherwise read
  // past its end.
  ASSERT_EQ(ended.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ended[i].engine, cases[i].kind) << cases[i].program;
    EXPECT_EQ(ended[i].exit_code, 0);
  }
}

TEST(PipelineRunner, SignalledProgramEndsWithoutAnExitCode) {
  Recorder rec;
  auto runner = PipelineRunner(engines::EnginePaths{}, {}).with_lifecycle_observer(rec.observer());
  EngineStep step;
  step.spec.program = "/bin/sh";
  // The shell replaces $$ with its own pid and sends itself SIGKILL, which cannot be caught. The
  // process therefore ends by a signal and has no exit status to report.
  step.spec.args = {"-c", "kill -9 $$"};
  // Death by signal is still a successful result of run_engine; what tells it apart is the empty
  // exit_code in the update. A caller that needs success has to look further than the result.
  ASSERT_TRUE(runner.run_engine(step));
  auto ended = rec.ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].engine, RunnerEngineKind::Other);
  EXPECT_FALSE(ended[0].exit_code);
}

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid can be signalled. A child that has
  // exited but has not been waited for still counts as present, so a false answer for one of our
  // children means it was reaped as well.
  return ::kill(pid, 0) == 0;
}

// Cancelling the run ends every engine it started, in their own process groups, within the
// process manager's grace period, and every child token taken from the runner is cancelled.
TEST(PipelineRunner, CancelEndsEveryEngineProcessItStarted) {
  // Set before the first engine starts, because the test needs programs that are still running
  // when cancel is called.
  EnvVar hang("TZ_STANDIN_COLMAP_MODE", "hang");
  Recorder rec;
  engines::EnginePaths paths;
  paths.colmap = standin_dir() / "colmap";
  PipelineRunner runner(paths, rec.callback());
  std::mutex pids_mutex;
  std::vector<uint32_t> pids;
  std::vector<std::thread> steps;
  // Filled in advance because each thread assigns its own element. The vector is never resized and
  // no two threads share an index, so these writes need no lock; they are read after the joins.
  std::vector<Result<process::ProcessOutput>> results(3, fail_message("not run"));
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and has to stay alive until the joins below.
    steps.emplace_back([&, i] {
      EngineStep step;
      step.stage = PipelineStage::ExtractingFeatures;
      step.engine = PipelineEngine::Colmap;
      step.parser = ObserverParser::FeatureExtraction;
      step.spec.program = paths.colmap;
      step.spec.args = {"feature_extractor", "-h"};
      // The pid is known from the Started update, long before run_engine returns. Three steps may
      // report at once, hence the mutex around the shared list.
      step.spec.on_update = [&](const process::ProcessUpdate& u) {
        if (auto* s = std::get_if<process::ProcessUpdate::Started>(&u.event)) {
          std::lock_guard lock(pids_mutex);
          pids.push_back(s->pid);
        }
      };
      results[i] = runner.run_engine(step);
    });
  }
  // Waits up to 200 × 20 ms, about 4 seconds, for three pids. The lock ends with the inner block,
  // so the sleep does not hold up the callbacks that add them.
  for (int wait = 0; wait < 200; ++wait) {
    {
      std::lock_guard lock(pids_mutex);
      if (pids.size() == 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pids.size(), 3u);
  // Taken before the cancel, while the last check takes another one after it: both an existing
  // child and a later one must read as cancelled.
  CancellationToken child = runner.child_token();
  // The measured time runs from just before the cancel until all three threads are joined, so the
  // 5 seconds cover ending the processes as well as the return of each run_engine call.
  auto start = std::chrono::steady_clock::now();
  runner.cancel();
  for (auto& t : steps) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const auto& r : results) {
    // A failure alone is not enough: each step must report cancellation, so that callers can tell
    // a stopped run from a broken engine.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
  }
  for (uint32_t pid : pids) EXPECT_FALSE(process_alive(static_cast<pid_t>(pid))) << pid;
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(runner.child_token().cancelled());
}

// The engine check before a run probes the GPU again: a device that has gone since the last
// decision of this long-lived process is not taken for present.
class RunnerEngineCheck : public engines::testing::EnginesTest {};

TEST_F(RunnerEngineCheck, ARunProbesTheGpuAfreshInsteadOfReusingARecentDecision) {
  const stdfs::path root = tmp.path() / "engines";
  engines::testing::make_engines_dir(root, engines::testing::EngineDirOptions{"cuda", "", true});
  const auto paths = engines::EnginePaths::from_root(root);
  use_nvidia_smi("");
  // Puts a GpuReady decision into this process first. Without it, the later NoNvidiaGpu answer
  // would not show that an earlier decision was passed over.
  ASSERT_EQ(engines::check_colmap_acceleration(paths).reasonCode,
            engines::AccelerationReasonCode::GpuReady);

  // Only the answer of the probe changes; the engine paths stay the same, so a decision reused for
  // these paths would still say GpuReady.
  use_nvidia_smi("no-gpu");
  Recorder r;
  PipelineRunner runner(paths, r.callback());
  // The video does not exist, so the run must fail, but the capability event has to be sent all
  // the same.
  auto result = runner.generate(tmp.path() / "no-such-video.mp4", tmp.path() / "projects",
                                presets::Quality::Fast);
  ASSERT_FALSE(result);
  std::lock_guard lock(r.mutex);
  // Looks for the first Capability event that carries a decision, since the checks below
  // dereference it. The lock is held to the end of the test because the iterator points into the
  // recorded list.
  auto capability = std::find_if(r.events.begin(), r.events.end(), [](const PipelineEvent& e) {
    return e.kind == EventKind::Capability && e.acceleration;
  });
  ASSERT_NE(capability, r.events.end());
  EXPECT_EQ(capability->acceleration->reasonCode, engines::AccelerationReasonCode::NoNvidiaGpu);
  EXPECT_EQ(capability->acceleration->backend, engines::ColmapBackend::Cpu);
}

}  // namespace
}  // namespace tz::pipeline
