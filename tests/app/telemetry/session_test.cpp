/*
 * Checks how a pipeline session turns stage events and the end of a run into telemetry events, and
 * how errors map to error codes. The fixture's service delivers into a debug sink, which parses
 * each line back to JSON and collects it under a mutex; the helpers wait for the service to be
 * idle before they read. The trainer export cases need no service and call the classifier
 * directly.
 */
#include "app/telemetry/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors/failure.h"

namespace tz::app::telemetry {
namespace {

using pipeline::EventKind;
using pipeline::PipelineEvent;
using pipeline::PipelineStage;

// A consenting service in debug mode whose lines the test reads back as events.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tz-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    TelemetrySettings s;
    s.config_path = dir_ / "telemetry.json";
    s.debug = true;
    s.today = [] { return std::string("2027-01-01"); };
    // The JSON starts at the first brace, after the line's prefix. The heartbeat is left out, so
    // the counts in the tests cover session events alone.
    s.debug_sink = [this](std::string_view line) {
      auto v = json::parse(line.substr(line.find('{')));
      std::lock_guard lock(mutex_);
      if (v && v->find("event")->as_string() != "daily_active") events_.push_back(*v);
    };
    service_.emplace(s);
    // Consent and its heartbeat are finished before the test body starts, so events tracked there
    // are not refused.
    service_->set_consent(true);
    service_->wait_idle();
  }
  void TearDown() override {
    service_->wait_idle();  // its deliveries write into this fixture
    std::filesystem::remove_all(dir_);
  }

  // The events delivered so far, by name; in the order they were tracked when the test waits
  // between calls.
  std::vector<json::Value> events() {
    // Wait first, lock second: the sink takes the same mutex, so waiting while holding it would
    // block the very deliveries being waited for.
    service_->wait_idle();
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Adds the stage where an event has one, as in "pipeline_stage_completed:probing_video". Sorted,
  // since deliveries may finish in any order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string name = e.find("event")->as_string();
      if (const json::Value* stage = e.find("properties")->find("stage"))
        name += ":" + stage->as_string();
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the first match, or a null value if no such event came, which lets a test check for
  // absence with is_null().
  json::Value properties(std::string_view name) {
    for (const auto& e : events())
      if (e.find("event")->as_string() == name) return *e.find("properties");
    return json::Value();
  }

  // Progress is in percent. Without it the event only says that the stage was entered.
  static PipelineEvent stage(PipelineStage s, std::optional<float> progress = {},
                             std::optional<std::string> substage = {}) {
    PipelineEvent e;
    e.kind = EventKind::Stage;
    e.stage = s;
    e.stageProgress = progress;
    e.substage = std::move(substage);
    return e;
  }

  std::filesystem::path dir_;
  std::optional<TelemetryService> service_;
  std::mutex mutex_;
  std::vector<json::Value> events_;
};

// Probing ends when frame extraction starts, because the planning stage between them is passed
// over and the matching event is mere progress. Extraction ends at its own 100. The three training
// events, at 99.998, 100 with a substage and 99.999, must give a single completion between them.
TEST_F(SessionTest, TimesStagesUntilTheNextStageOrTheirOwnCompletion) {
  auto s = PipelineTelemetrySession::for_input(*service_, presets::Quality::Fast, InputType::Video);
  s->generation_started();
  s->observe(stage(PipelineStage::ProbingVideo));
  s->observe(stage(PipelineStage::PlanningFrames));  // neither starts nor ends timing
  PipelineEvent progress = stage(PipelineStage::Matching);
  progress.kind = EventKind::Progress;  // not a stage event: ignored
  s->observe(progress);
  s->observe(stage(PipelineStage::ExtractingFrames));
  s->observe(stage(PipelineStage::ExtractingFrames, 100.0f));
  s->observe(stage(PipelineStage::TrainingSplats, 99.998f));
  s->observe(stage(PipelineStage::TrainingSplats, 100.0f, "panoramaTrainingValidation"));
  s->observe(stage(PipelineStage::TrainingSplats, 99.999f));
  // The figures go out partly as buckets: 2500 frames become "2000+" and 45 seconds "30-60s",
  // while the duration stays exact.
  s->generation_completed(7'200'000, 2500, 45.0);
  EXPECT_EQ(names(), (std::vector<std::string>{"generation_completed", "generation_started",
                                               "pipeline_stage_completed:extracting_frames",
                                               "pipeline_stage_completed:probing_video",
                                               "pipeline_stage_completed:training_splats"}));
  EXPECT_EQ(
      properties("generation_completed").dump(),
      R"({"durationMs":7200000,"frameCountBucket":"2000+","inputDurationBucket":"30-60s","qualityPreset":"fast"})");
  s->generation_completed(1, 1, std::nullopt);  // once only
  EXPECT_EQ(events().size(), 5u);
}

TEST_F(SessionTest, FailuresAreClassifiedByMessageAndStage) {
  struct Case {
    std::optional<PipelineStage> stage;
    const char* message;
    const char* code;
  };
  // The first three cases share a stage and differ in message, so a known message goes ahead of
  // the stage. The stage decides when the message says nothing, and with neither the code is
  // "unknown".
  const Case cases[] = {
      {PipelineStage::Reconstructing, "注册率过低", "low_registered_images"},
      {PipelineStage::Reconstructing, "DISK FULL while writing", "disk_space_low"},
      {PipelineStage::Reconstructing, "something else", "colmap_mapper_failed"},
      {PipelineStage::ExtractingFrames, "broken", "ffmpeg_failed"},
      {std::nullopt, "broken", "unknown"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      // Without this, properties() would return the failure of the previous case, as it takes the
      // first match.
      events_.clear();
    }
    auto s = PipelineTelemetrySession::for_input(*service_, presets::Quality::High, std::nullopt);
    s->generation_started();  // no input type: nothing
    if (c.stage) s->observe(stage(*c.stage));
    // The message sits beneath a context layer, so the classifier must look further than the
    // outermost text.
    s->generation_failed(Error::context("while running", Error::message(c.message)));
    json::Value failed = properties("generation_failed");
    ASSERT_TRUE(failed.is_object()) << c.message;
    EXPECT_EQ(failed.find("errorCode")->as_string(), c.code) << c.message;
    // The stage key is present exactly when the session has seen a stage.
    EXPECT_EQ(failed.find("stage") != nullptr, c.stage.has_value()) << c.message;
    EXPECT_TRUE(properties("generation_started").is_null());
  }
  // Here the kind of error is enough; there is neither a stage nor a telling message.
  EXPECT_EQ(classify_failure(Error::io_errno(ENOSPC), std::nullopt), ErrorCode::DiskSpaceLow);
  EXPECT_EQ(classify_failure(Error::engine_not_found("colmap"), std::nullopt),
            ErrorCode::EngineUnavailable);
}

// The trainer's failed final export is classified by the operating-system error its console
// line gave, ahead of every other rule for engine failures (the out-of-memory kind included).
TEST(TrainerExportFailure, IsClassifiedByTheErrorNumberItReported) {
  struct Case {
    const char* console;  // the trainer's last lines
    ErrorCode code;
  };
  // With 3000 as the final iteration, error 28 means a full disk, and other numbers, even -5,
  // count as failed I/O. A line with no number, or one spelled out in words, falls back to the
  // trainer's general code. A time stamp in front does not matter.
  const Case cases[] = {
      {"Export at iteration 3000 failed: No space left on device (os error 28)",
       ErrorCode::DiskSpaceLow},
      {"[12:00:01] Export at iteration 3000 failed: Permission denied (os error 13)",
       ErrorCode::IoFailed},
      {"Export at iteration 3000 failed: (os error -5)", ErrorCode::IoFailed},
      {"Export at iteration 3000 failed: writer closed", ErrorCode::BrushFailed},
      {"Export at iteration 3000 failed: (os error twenty-eight)", ErrorCode::BrushFailed},
      {"out of memory\nExport at iteration 3000 failed: disk (os error 28)",
       ErrorCode::DiskSpaceLow},
      // An export of another iteration is not the final one: the usual rules apply.
      {"Export at iteration 1000 failed: (os error 28)", ErrorCode::BrushFailed},
      {"CUDA error: out of memory", ErrorCode::BrushOutOfMemory},
  };
  for (const auto& c : cases) {
    EngineFailureEvidence evidence(3000);
    process::ProcessOutput output;
    output.stderr_text = c.console;
    output.termination.exit_code = 1;
    std::string_view text = c.console;
    // Feeds the evidence one line at a time without the newline, as the text "a\nb" gives "a" and
    // then "b". When no newline is left, substr takes the rest and the empty view ends the loop.
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      evidence.observe(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    const Error failure = Error::engine_failed(
        EngineProcessFailure::from_output_with_evidence(kEngineTrainer, "train", output, evidence));
    EXPECT_EQ(classify_failure(Error::context("while training", failure), Stage::TrainingSplats),
              c.code)
        << c.console;
  }
}

// Matching is still open when the run is cancelled and must be dropped, not reported as completed.
// The planner evaluation is held back too, although this session was created with one.
TEST_F(SessionTest, ACancelledRunSendsNoFinalEventAndNoStage) {
  auto s = PipelineTelemetrySession::with_planner_evaluation(
      *service_, presets::Quality::Balanced, InputType::Images, RunKind::New, true, {});
  s->observe(stage(PipelineStage::Matching));
  s->generation_failed(Error::cancelled());
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionTest, PlannerEvaluationFollowsTheFinalEventOnce) {
  auto s = PipelineTelemetrySession::with_planner_evaluation(
      *service_, presets::Quality::Balanced, InputType::Images, RunKind::Resume, false, {});
  s->generation_completed(10, 10, std::nullopt);
  json::Value p = properties("planner_evaluation");
  ASSERT_TRUE(p.is_object());
  // These two keys are present with a null value, while the planner version below is missing
  // altogether: find() gives a null pointer for it.
  EXPECT_TRUE(p.find("failureStage")->is_null());
  EXPECT_TRUE(p.find("errorCode")->is_null());
  EXPECT_FALSE(p.find("plannerEnabled")->as_bool());
  EXPECT_FALSE(p.find("plannerVersion"));
  EXPECT_EQ(p.find("runKind")->as_string(), "resume");
  EXPECT_FALSE(properties("generation_completed").find("inputDurationBucket"));
  // The evaluation already went out with the completed event, so this explicit call adds nothing
  // and the total stays at two.
  s->emit_planner_evaluation(PlannerOutcome::Failed, std::nullopt, std::nullopt);
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace tz::app::telemetry
