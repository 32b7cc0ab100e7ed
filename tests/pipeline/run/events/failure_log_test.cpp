// Which engine log a failed run freezes for its report.
#include <gtest/gtest.h>

#include "core/errors/failure.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {
namespace {

// Checks which failures make the runner ask for an engine's log, using a registry that records
// each request and always has a log to give. An empty result therefore comes from the runner's own
// decision, not from a lookup that found nothing. A request needs an execution run id, a registry
// and a current operation, and the error must fit the engine asked about.
struct Registry : ExecutionLogRegistry {
  void opened(const std::string&, const PipelineOperation&, PipelineEngine, uint32_t,
              const std::filesystem::path&, const std::filesystem::path&, uint64_t) override {}
  void closed(const std::string&, const PipelineOperation&, PipelineEngine, uint32_t,
              const process::ProcessUpdate::LogClosed&) override {}
  std::optional<FrozenExecutionLog> freeze_for_failure(
      const std::string& run_id, const PipelineOperation& operation, engines::EngineKind engine,
      const std::optional<process::ProcessTermination>& termination) override {
    asked.push_back({run_id, operation, engine, termination});
    return FrozenExecutionLog{"mapper: segfault", false};
  }
  struct Ask {
    std::string run_id;
    PipelineOperation operation;
    engines::EngineKind engine;
    std::optional<process::ProcessTermination> termination;
  };
  std::vector<Ask> asked;
};

// The engine failure is wrapped in a context, so the runner has to look through the outer error to
// find the engine and the signal.
Error colmap_crash() {
  EngineProcessFailure f;
  f.engine = kEngineColmap;
  f.termination.signal = 11;
  return Error::context("while mapping", Error::engine_failed(f));
}

TEST(FailureLog, OnlyTheFailuresOwnEngineLogIsFrozen) {
  auto registry = std::make_shared<Registry>();
  auto runner = PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {})
                    .with_execution_run_id("run-1")
                    .with_execution_logs(registry);
  EXPECT_FALSE(runner.freeze_failure_log(colmap_crash(), engines::EngineKind::Colmap))
      << "no current operation";
  // Makes an operation current in the runner's own events. The same call on the runner gave
  // nothing before this.
  const EventSink bound = runner.events().begin_operation(PipelineStage::Reconstructing);
  (void)bound;

  struct Case {
    const char* name;
    Error error;
    engines::EngineKind engine;
    bool frozen;
  };
  // An engine failure matches just its own engine. A plain message names no engine, so the one
  // asked about is accepted. An invalid video and an I/O error have causes of their own and freeze
  // nothing.
  const std::vector<Case> cases = {
      {"COLMAP crash asked for the trainer", colmap_crash(), engines::EngineKind::Brush, false},
      {"COLMAP crash asked for COLMAP", colmap_crash(), engines::EngineKind::Colmap, true},
      {"plain message asked for FFprobe", Error::message("probe failed"),
       engines::EngineKind::Ffprobe, true},
      {"invalid video asked for FFmpeg", Error::invalid_video("bad"), engines::EngineKind::Ffmpeg,
       false},
      {"I/O error", Error::io_errno(EIO), engines::EngineKind::Ffprobe, false},
  };
  for (const auto& c : cases) {
    // Requests pile up in the shared registry, so the list is emptied for each case to make its
    // count 0 or 1.
    registry->asked.clear();
    auto frozen = runner.freeze_failure_log(c.error, c.engine);
    EXPECT_EQ(frozen.has_value(), c.frozen) << c.name;
    // A refused case must not reach the registry at all; an empty result alone would not show
    // that.
    EXPECT_EQ(registry->asked.size(), c.frozen ? 1u : 0u) << c.name;
  }
  // The crash's termination is what the log's must match; a message asks without one.
  registry->asked.clear();
  runner.freeze_failure_log(colmap_crash(), engines::EngineKind::Colmap);
  runner.freeze_failure_log(Error::message("x"), engines::EngineKind::Ffprobe);
  ASSERT_EQ(registry->asked.size(), 2u);
  EXPECT_EQ(registry->asked[0].run_id, "run-1");
  // The request names the operation current in the runner, so the frozen log belongs to the step
  // that failed.
  EXPECT_EQ(registry->asked[0].operation, *runner.events().current_operation());
  ASSERT_TRUE(registry->asked[0].termination);
  EXPECT_EQ(registry->asked[0].termination->signal, 11);
  EXPECT_FALSE(registry->asked[1].termination);

  // Without an execution run id nothing is looked up.
  auto anonymous =
      PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {}).with_execution_logs(registry);
  (void)anonymous.events().begin_operation(PipelineStage::Reconstructing);
  registry->asked.clear();
  EXPECT_FALSE(anonymous.freeze_failure_log(colmap_crash(), engines::EngineKind::Colmap));
  EXPECT_TRUE(registry->asked.empty());
}

}  // namespace
}  // namespace tz::pipeline
