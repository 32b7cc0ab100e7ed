// Failure snapshots: the reason chosen by the failure code, the detail's budget with and without
// trainer summaries, redaction of the run's private values, and a failed run's error naming the
// snapshot it left with its failed engine's log tail (a cancelled one leaves none).
#include "tasks/diagnostics/service.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "tasks/registry.h"
#include "tasks/service/fake_run.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The 1,100-byte backend alone pushes the summary past 1,024 bytes, so each copy is cut to the
// same length and the size of the joined summaries can be computed exactly.
pipeline::BrushExecutionSnapshot execution_with_summary_over_1024_bytes() {
  pipeline::BrushExecutionSnapshot e;
  e.processId = 9;
  e.backend = std::string(1100, 'b');
  return e;
}

// Checks one snapshot per case, then redaction. The 20,000-byte detail is all 'd', so the first
// other byte marks where the kept text ends and the training summaries begin.
TEST(DiagnosticService, CodesBudgetsAndRedaction) {
  const DiagnosticService service;
  struct Case {
    const char* what;
    std::optional<std::string> code;
    size_t executions;
    std::string expected_code;
    std::string_view reason;
    size_t kept_head;  // bytes of the 20,000-byte detail kept at its start
    const char* heading;
  };
  // Without executions the detail keeps 16,384 bytes. With them its head shrinks to 12,288, which
  // frees 4,096 bytes for the 49-byte heading and 3,074 bytes of summaries: 12,288 + 49 + 3,074 =
  // 15,411, still under 16,384. The heading counts what was dropped: 30 - 3 = 27.
  const Case cases[] = {
      {"no code, no executions", std::nullopt, 0, "pipeline_failed",
       "The generation step could not be completed. See the diagnostic details.", 16384, nullptr},
      {"out of memory, 30 executions", "brush_out_of_memory", 30, "brush_out_of_memory",
       "GPU memory was exhausted during training.", 12288,
       "\n\nBrush executions (27 earlier entries omitted):\n"},
  };
  for (const Case& c : cases) {
    FailureCapture capture;
    capture.error_code = c.code;
    capture.detail = std::string(20000, 'd');
    capture.executions.assign(c.executions, execution_with_summary_over_1024_bytes());
    const std::string id = service.capture_with_log(std::move(capture));
    const auto s = service.snapshot(id);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->report_id, id);
    EXPECT_EQ(s->error_code, c.expected_code) << c.what;
    EXPECT_EQ(s->reason, c.reason) << c.what;
    // With a heading, the first byte that is not 'd' is the heading's newline, at offset 12,288.
    // Without one nothing but 'd' may remain, hence npos, and the size check below proves the cut.
    EXPECT_EQ(s->detail.find_first_not_of('d'), c.heading ? c.kept_head : std::string::npos)
        << c.what;
    if (!c.heading) {
      EXPECT_EQ(s->detail.size(), c.kept_head) << c.what;
      continue;
    }
    const std::string rest = s->detail.substr(c.kept_head);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(rest.rfind(c.heading, 0), 0u) << rest.substr(0, 80);
    // The three newest summaries (attempts 28 to 30 cut to their last 1,024 bytes), oldest first.
    const std::string summaries = rest.substr(std::string_view(c.heading).size());
    // Three summaries of 1,024 bytes and two bytes between them: 3,074. A fourth summary or an
    // uncut one would change the total.
    EXPECT_EQ(summaries.size(), 3 * 1024 + 2);
  }

  // The run's private values never show, unless the caller redacted the texts itself.
  for (bool already : {false, true}) {
    // Built anew in each round, because capture_with_log takes it by move.
    FailureCapture capture;
    capture.detail = "COLMAP could not read /home/alice/captures/walk.mp4";
    capture.log_tail = "opening /home/alice/captures/walk.mp4";
    capture.private_values = {"/home/alice/captures/walk.mp4"};
    capture.already_redacted = already;
    const auto s = service.snapshot(service.capture_with_log(std::move(capture)));
    // The comparison checks both directions: with already_redacted false the name must be gone,
    // with true it must still be there, which proves that the texts were left as given.
    EXPECT_EQ(s->detail.find("alice") == std::string::npos, !already) << s->detail;
    EXPECT_EQ(s->log_tail.find("alice") == std::string::npos, !already) << s->log_tail;
  }
  // An id that was never captured gives an empty result, not an error.
  EXPECT_FALSE(service.snapshot(crypto::uuid_v4()));
}

// Creates a task on root/walk.mp4, starts it and waits until its run has been finished.
TaskRecord run_to_end(TaskService& s, const stdfs::path& root) {
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root / "projects";
  auto task = s.create(r);
  EXPECT_TRUE(task) << task.error().display();
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed step is recorded by
  // EXPECT and left by an explicit return, before the empty result is dereferenced.
  if (!task) return {};
  auto receipt = s.start(task->task_id, {});
  EXPECT_TRUE(receipt) << receipt.error().display();
  if (!receipt) return {};
  // The deadline keeps a stuck run from hanging the suite. When it passes, the record is returned
  // as it stands and the caller's own checks have to fail.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!s.execution_settled(receipt->run_id) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return *s.get(task->task_id);
}

// Runs the same script twice, failing and cancelled. Both runs end with an error on the task, but
// only the failing one may carry a failure_id.
TEST(DiagnosticService, AFailedRunNamesItsSnapshotAndACancelledOneHasNone) {
  const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(root / "projects");
  std::ofstream(root / "walk.mp4") << "x";
  for (bool cancelled : {false, true}) {
    testing::FakeFactory f;
    // canonical needs an existing file, so walk.mp4 is written first. The resolved path goes into
    // both the error message and the log tail, the two places where it must later be missing.
    const std::string input = stdfs::canonical(root / "walk.mp4").string();
    f.script.body = [cancelled, input](const RunObservers&, const CancellationToken&,
                                       const std::string&) -> Result<json::Value> {
      if (cancelled) return fail(Error::cancelled());
      return fail_message("could not read " + input);
    };
    // The failed engine's tail (a probe, for a plain message) goes into the snapshot.
    auto asked = std::make_shared<std::optional<engines::EngineKind>>();
    // The callback stores the engine it was asked for through a shared pointer it owns a share of,
    // so the slot stays valid for as long as the script is kept.
    f.script.failure_log = [asked, input](const Error&, engines::EngineKind engine) {
      *asked = engine;
      return std::optional(logs::DiagnosticTail{"ffprobe: " + input + ": Invalid data", true});
    };
    // to_string turns the flag into 0 or 1, so the two rounds use the folders svc0 and svc1 and
    // share no stored tasks.
    TaskService s = TaskService::at(root / ("svc" + std::to_string(cancelled)))
                        .with_pipeline_factory(f.factory());
    const TaskRecord done = run_to_end(s, root);
    ASSERT_TRUE(done.error) << cancelled;
    if (cancelled) {
      EXPECT_FALSE(done.error->failure_id);
      continue;
    }
    ASSERT_TRUE(done.error->failure_id);
    // The task's error and the error of its latest run must name the same snapshot.
    EXPECT_EQ(done.runs.back().error->failure_id, done.error->failure_id);
    const auto snapshot = s.diagnostics().snapshot(*done.error->failure_id);
    ASSERT_TRUE(snapshot);
    // The message itself survives and only the path inside it is removed; an empty detail would
    // fail here.
    EXPECT_NE(snapshot->detail.find("could not read"), std::string::npos);
    EXPECT_EQ(snapshot->detail.find(input), std::string::npos) << snapshot->detail;
    EXPECT_EQ(*asked, engines::EngineKind::Ffprobe);
    EXPECT_TRUE(snapshot->log_tail.starts_with("ffprobe: ")) << snapshot->log_tail;
    EXPECT_EQ(snapshot->log_tail.find(input), std::string::npos) << snapshot->log_tail;
    // The flag comes from the tail's second field, set to true by the script above.
    EXPECT_TRUE(snapshot->logs_truncated);
  }
  stdfs::remove_all(root);
}

// A run that failed re-reading its saved project is reported by its preparation: the task shows
// the preparation's message without the project's folder, and the snapshot's log is the
// preparation's own journal lines, none when it wrote none.
TEST(DiagnosticService, ARunThatFailedItsPreparationIsReportedByThePreparation) {
  const std::string id = crypto::uuid_v4();
  const std::string started =
      "t preparation_id=" + id + " status=started operation=read_retry_state";
  const std::string failed = "t preparation_id=" + id + " status=failed operation=read_retry_state";
  const std::string other = "t preparation_id=another status=started operation=read_retry_state";
  // Each pair holds the journal lines and the log tail expected from them. In the first, the line
  // with the other id is dropped and the two remaining lines are joined by one newline, with none
  // at the end. In the second no line carries this id, so the tail is empty.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{started + "\n", other + "\n", failed + "\n"}, started + "\n" + failed},
      {{other + "\n"}, ""},
  };
  for (const auto& [lines, tail] : cases) {
    const stdfs::path root = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
    stdfs::create_directories(root / "projects");
    std::ofstream(root / "walk.mp4") << "x";
    // This folder is never opened: it only appears in the error text and as project_root, from
    // which the service learns what to hide.
    const std::string project = "/home/alice/Projects/walk";
    testing::FakeFactory f;
    f.script.body = [project](const RunObservers&, const CancellationToken&,
                              const std::string&) -> Result<json::Value> {
      return fail_message("cannot read " + project + "/state.json");
    };
    pipeline::PreparationDiagnosticContext preparation;
    preparation.preparation_id = id;
    preparation.project_root = project;
    preparation.lines = lines;
    preparation.details = json::Value::object();
    preparation.details.set("preparationId", id);
    preparation.details.set("operation", "read_retry_state");
    preparation.details.set("pathRole", "project_state");
    f.script.preparation = preparation;

    TaskService s = TaskService::at(root / "svc").with_pipeline_factory(f.factory());
    const TaskRecord done = run_to_end(s, root);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->message.find("alice"), std::string::npos) << done.error->message;
    // The suffix is built from the details set above: operation gives read_retry_state and
    // pathRole gives project_state.
    EXPECT_TRUE(done.error->message.ends_with(
        "重试准备上下文：retry_preparation_operation=read_retry_state; path_role=project_state"))
        << done.error->message;
    ASSERT_TRUE(done.error->failure_id);
    const auto snapshot = s.diagnostics().snapshot(*done.error->failure_id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->log_tail, tail);
    EXPECT_FALSE(snapshot->logs_truncated);
    stdfs::remove_all(root);
  }
}

}  // namespace
}  // namespace tz::tasks
