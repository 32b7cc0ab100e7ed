// The retry-preparation journal of a prepared project, the runner's bound context, and the
// terminal-save diagnostics.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pipeline/recovery/retry_preparation/context.h"
#include "pipeline/run/runner.h"
#include "pipeline/run/terminal_persistence/diagnostics.h"
#include "project/test_env.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using Preparation = project::testing::TempHome;

// Wraps in list order, so the last entry ends up outermost and the first sits right next to the
// errno.
Error io_in_contexts(int err, std::vector<std::string> contexts) {
  Error e = Error::io_errno(err);
  for (auto& c : contexts) e = Error::context(std::move(c), std::move(e));
  return e;
}

TEST_F(Preparation, StepJournalsInMemoryAndInTheProjectLog) {
  stdfs::path project = dir / "p";
  stdfs::create_directories(project / "logs");
  // Earlier content of a known length, so the test can tell appending from overwriting and check
  // the recorded start offset.
  write(project / "logs" / "retry-preparation.log", std::string(1234, 'x'));
  PreparationContext ctx("id-1", project);
  auto ok = ctx.step(PreparationOperation::ReadRetryState, "project_state", std::nullopt,
                     []() -> Result<int> { return 7; });
  ASSERT_TRUE(ok);
  auto failed =
      ctx.step(PreparationOperation::RecoverWorkingDatabase, "colmap_database", "colmap", [] {
        return Result<int>(fail(io_in_contexts(ENOENT, {"io_substep=rename", "io_substep=copy"})));
      });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("重试准备上下文：retry_preparation_operation="
                                          "recover_working_database; path_role=colmap_database; "
                                          "cache=colmap"),
            std::string::npos);
  auto snap = ctx.snapshot();
  ASSERT_EQ(snap.lines.size(), 4u);
  EXPECT_NE(snap.lines[0].find(" status=started operation=read_retry_state path_role=project_state "
                               "cache=none error_kind=none os_error=none io_substep=none\n"),
            std::string::npos);
  // The error carries copy outside and rename inside; the journal names rename, the substep
  // nearest the errno. ENOENT appears as os_error 2.
  EXPECT_NE(snap.lines[3].find("status=failed operation=recover_working_database "
                               "path_role=colmap_database cache=colmap error_kind=NotFound "
                               "os_error=2 io_substep=rename\n"),
            std::string::npos);
  EXPECT_EQ(snap.details.dump(),
            "{\"cache\":\"colmap\",\"errorKind\":\"NotFound\",\"ioSubstep\":\"rename\","
            "\"operation\":\"recover_working_database\",\"osError\":2,"
            "\"pathRole\":\"colmap_database\",\"preparationId\":\"" +
                ctx.preparation_id() + "\"}");
  auto log = ctx.registered_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->start_offset, 1234u);
  // The file holds the 1234 old bytes plus exactly the four lines held in memory, so nothing was
  // truncated or written twice.
  EXPECT_EQ(read(log->file).size(), 1234 + snap.lines[0].size() + snap.lines[1].size() +
                                        snap.lines[2].size() + snap.lines[3].size());

  // The user-visible text: the error's own context lines dropped, one canonical line appended.
  std::string message =
      failed.error().display() + "\n" +
      PreparationContext::context_line(PreparationOperation::ReadRetryState, "x", std::nullopt);
  // The message already ends in a context line for another operation. That line must go, and the
  // one appended in its place describes the failed step of the snapshot.
  std::string shown = snap.redacted_message(message, {});
  EXPECT_EQ(shown.find("retry_preparation_operation=read_retry_state"), std::string::npos);
  EXPECT_TRUE(shown.ends_with(
      "\n重试准备上下文：retry_preparation_operation=recover_working_database; "
      "path_role=colmap_database; cache=colmap; io_substep=rename; error_kind=NotFound; "
      "os_error=2"));
}

TEST_F(Preparation, NonIoFailureCarriesNoContextLineAndNullFacts) {
  PreparationContext ctx(std::nullopt, std::nullopt);
  auto failed = ctx.step(PreparationOperation::ReadRetryProject, "project index", std::nullopt,
                         [] { return Result<int>(fail_message("项目索引中不存在该项目")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), Error::message("项目索引中不存在该项目").display());
  auto snap = ctx.snapshot();
  // The role "project index" is not written as given but as unknown. The error has no errno behind
  // it, so its kind and OS error read none.
  EXPECT_NE(snap.lines[1].find("path_role=unknown cache=none error_kind=none os_error=none"),
            std::string::npos);
  // The keys stay in the details with a null value. find() is dereferenced directly, so an absent
  // key would not pass as null.
  EXPECT_TRUE(snap.details.find("cache")->is_null());
  EXPECT_TRUE(snap.details.find("osError")->is_null());
  EXPECT_FALSE(ctx.registered_log()) << "no root: memory only";
  // A default context has no failure to describe and returns the message unchanged.
  EXPECT_EQ(PreparationDiagnosticContext{}.redacted_message("a\nb", {}), "a\nb");
}

TEST_F(Preparation, HeldLinesAreBoundedAndALinkedLogsFolderIsNeverWritten) {
  stdfs::path project = dir / "p";
  stdfs::path elsewhere = dir / "elsewhere";
  stdfs::create_directories(project);
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, project / "logs");
  PreparationContext ctx("id", project);
  for (int i = 0; i < 201; ++i) ctx.append_line("line " + std::to_string(i) + "\n");
  auto snap = ctx.snapshot();
  EXPECT_EQ(snap.lines.size(), 200u);
  EXPECT_EQ(snap.lines.front(), "line 1\n");
  // The held lines are bounded by size as well as by count. This line exceeds the size bound
  // alone, so dropping older lines is not enough and it goes too.
  ctx.append_line(std::string(70000, 'y') + "\n");
  EXPECT_TRUE(ctx.snapshot().lines.empty()) << "one oversized line empties the held lines";
  EXPECT_FALSE(ctx.registered_log());
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST_F(Preparation, RunnerKeepsOneContextPerProjectFolder) {
  // Collects the tag of each update; the observer captures it by reference, so it is declared
  // before the runner.
  std::vector<size_t> updates;
  auto runner =
      PipelineRunner(engines::EnginePaths{}, {})
          .with_lifecycle_observer([&](const RunnerUpdate& u) { updates.push_back(u.tag()); });
  // There is no context until a project first asks for one.
  EXPECT_FALSE(runner.preparation_diagnostic_context());
  stdfs::create_directories(dir / "a");
  auto a = project::ProjectPaths::existing("id-a", dir / "a");
  auto first = runner.retry_preparation_context(a);
  auto again = runner.retry_preparation_context(a);
  EXPECT_EQ(first.preparation_id(), again.preparation_id());
  // Same project id but another folder: the id alone does not let a context be reused.
  auto moved = runner.retry_preparation_context(project::ProjectPaths::existing("id-a", dir / "b"));
  EXPECT_NE(moved.preparation_id(), first.preparation_id());
  auto r = runner.retry_preparation_step(a, PreparationOperation::ReadRetryState, "project_state",
                                         std::nullopt, []() -> Result<int> { return 1; });
  ASSERT_TRUE(r);
  // Asking for contexts sent no update. The step wrote two lines but reported the journal once, at
  // its registration.
  EXPECT_EQ(updates, (std::vector<size_t>{4})) << "the journal file, once it is registered";
  // Only the start and end lines of the one step: the current context is that of folder a again,
  // and requesting contexts journals nothing.
  EXPECT_EQ(runner.preparation_diagnostic_context()->lines.size(), 2u);
}

TEST(TerminalDiagnostics, BlocksAreDistinctBoundedAndNameTheSubsteps) {
  Diagnostics d;
  // Substeps are spread over two nested contexts, with write_state_temp in both. The expected
  // block lists it once, keeps the outer order and leaves out "other".
  Error io = Error::context(
      "io_substep=write_state_temp\nio_substep=replace_state",
      Error::context("io_substep=write_state_temp\nio_substep=other", Error::io_errno(ENOSPC)));
  d.record(TerminalSaveStep::WriteTerminalState, io);
  // The same failure again yields an identical block, which is not stored a second time.
  d.record(TerminalSaveStep::WriteTerminalState, io);
  ASSERT_EQ(d.blocks().size(), 1u);
  EXPECT_EQ(d.blocks()[0],
            "terminal_save_operation=write_terminal_state\npath_role=project_state\n"
            "io_substep=write_state_temp\nio_substep=replace_state\n"
            "secondary_error_kind=StorageFull\nsecondary_os_error=28");
  d.record(TerminalSaveStep::ReadTerminalState, Error::json("expected value at line 3 column 7"));
  EXPECT_EQ(d.blocks()[1],
            "terminal_save_operation=read_terminal_state\npath_role=project_state\n"
            "secondary_error_kind=json_Syntax\njson_line=3\njson_column=7");
  d.record(TerminalSaveStep::WriteTerminalMetadata, Error::message("a"));
  // The state write, the JSON error and the plain message already fill the three places, so this
  // block is distinct but not kept.
  d.record(TerminalSaveStep::WriteTerminalMetadata, Error::io_errno(EACCES));
  ASSERT_EQ(d.blocks().size(), 3u) << "a fourth distinct block is dropped";
  // The third block is the plain message "a", which has neither an errno nor a JSON position and
  // gets the generic kind.
  EXPECT_NE(d.blocks()[2].find("unexpected_persistence_error"), std::string::npos);
}

}  // namespace
}  // namespace tz::pipeline
