// The agents' model export jobs: the job record and its file, the rules of the executor's
// reports, the controller's start, cancel, failure and acknowledgement watchdog, and the
// executor's commands through the IPC table, over a registered project and real files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "app/exports/agent/job.h"
#include "app/exports/agent_fixture.h"
#include "core/files/fs.h"
#include "splat/ply/ply.h"

namespace tz::app::exports {
namespace {

using testing::AgentExports;
namespace stdfs = std::filesystem;

// Builds one record as the job file stores it, with snake_case keys and new random executor and
// session ids on each call. The extra text goes in just before the closing brace, so it must begin
// with a comma, as in `,"extra_key":true`. The request id is made from the first four characters
// of the export id, so two records of one job share it.
std::string job_json(const std::string& export_id, const std::string& project_id,
                     std::string_view phase, std::string_view extra = "") {
  return fmt::format(
      R"({{"export_id":"{}","project_id":"{}","format":"spz","phase":"{}","progress":null,)"
      R"("confirmation_id":null,"adjustment":null,"result":null,"error":null,)"
      R"("client_request_id":"r-{}","executor_id":"{}","session_id":"{}",)"
      R"("transform":{{"position":[0,0,0],"rotation":[0,0,0],"scale":1}},"edit_revision":0{}}})",
      export_id, project_id, phase, export_id.substr(0, 4), crypto::uuid_v4(), crypto::uuid_v4(),
      extra);
}

// ---- Records --------------------------------------------------------------------------------

TEST(AgentExportRecords, AdjustmentIsValidOnlyWithAFiniteCentreAndAScaleInZeroToOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::array<double, 3> center;
    double scale;
    bool valid;
  };
  // Zero is outside the range and one is inside it. The smallest positive double passes, so the
  // lower bound is a plain "greater than zero" with no tolerance. NaN and infinity are tried in
  // the centre as well as in the scale.
  const Case cases[] = {{{0, 0, 0}, 1, true},
                        {{1e9, -3, 2}, 0.5, true},
                        {{0, 0, 0}, std::numeric_limits<double>::denorm_min(), true},
                        {{0, 0, 0}, 0, false},
                        {{0, 0, 0}, -0.5, false},
                        {{0, 0, 0}, 1.0000001, false},
                        {{0, 0, 0}, inf, false},
                        {{0, 0, 0}, nan, false},
                        {{nan, 0, 0}, 0.5, false},
                        {{0, inf, 0}, 0.5, false}};
  for (const auto& c : cases)
    EXPECT_EQ((Adjustment{c.center, c.scale}.valid()), c.valid)
        << c.center[0] << " " << c.center[1] << " " << c.scale;
}

TEST(AgentExportRecords, ExecutorReportsAreReadStrictly) {
  const std::string e = crypto::uuid_v4(), x = crypto::uuid_v4();
  // Parsing and reading end in the same kind of result, so the cases below need not say which of
  // the two steps refused a text.
  auto read = [](const std::string& text) -> Result<ExecutorUpdate> {
    auto v = json::parse(text);  // a repeated key is refused here already
    if (!v) return std::unexpected(std::move(v).error());
    return ExecutorUpdate::from_json(*v);
  };
  auto full = read(fmt::format(
      R"({{"exportId":"{}","executorId":"{}","phase":"awaiting_confirmation","progress":3,)"
      R"("confirmationId":7,"adjustment":{{"center":[1,2,3],"scale":0.5}}}})",
      e, x));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->phase, Phase::AwaitingConfirmation);
  EXPECT_EQ(full->confirmation_id, 7u);
  EXPECT_EQ(full->adjustment, (Adjustment{{1, 2, 3}, 0.5}));
  // A report may also come as an array, its fields given by position. All eight places must be
  // there, with null for those not used; the last refused text below has seven.
  auto array = read(fmt::format(R"(["{}","{}","encoding",null,null,null,null,null])", e, x));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->phase, Phase::Encoding);

  // Each text departs from a good report in one way: an unknown key, a repeated key, a fractional
  // or a negative confirmation id, an export id that is no UUID, a phase in the wrong case, and an
  // array that is too short.
  const std::string refused[] = {
      fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":"encoding","extra":1}})", e, x),
      fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":"encoding","phase":"encoding"}})",
                  e, x),
      fmt::format(
          R"({{"exportId":"{}","executorId":"{}","phase":"encoding","confirmationId":1.5}})", e, x),
      fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":"encoding","confirmationId":-1}})",
                  e, x),
      fmt::format(R"({{"exportId":"job-1","executorId":"{}","phase":"encoding"}})", x),
      fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":"Encoding"}})", e, x),
      fmt::format(R"(["{}","{}","encoding",null,null,null,null])", e, x),
  };
  for (const auto& text : refused) EXPECT_FALSE(read(text)) << text;
  // The error has to name the absent field, so that the sender can tell what was wrong with its
  // report.
  auto missing = read(R"({"phase":"encoding"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("exportId"), std::string::npos);
}

TEST(AgentExportRecords, ReportsMoveAJobOnlyForwardAndNeverEndIt) {
  struct Case {
    ExportFormat format;
    Phase current;
    std::string update;  // phase, and the rest of the object
    // Empty when observe is expected to accept the report. Accepting does not mean acting on it:
    // many accepted reports leave the job as it was.
    std::optional<std::string> refused;
    Phase after;
    // What observe returns. It is true only where the phase moves, so a report of new progress
    // within "encoding" gives false.
    bool changed;
  };
  // Begins with the phase value itself, because the loop pastes it directly after the "phase" key.
  const std::string ask =
      R"("awaiting_confirmation","confirmationId":9,"adjustment":{"center":[1,2,3],"scale":0.5})";
  const std::string only = "Only the backend may finish or cancel exports";
  const std::string spz = "Invalid SPZ confirmation";
  // A report for an earlier phase is accepted and ignored, as when "encoding" arrives during
  // validating. The phases that only the backend sets are refused while the job is active, yet
  // "completed" on a completed job passes quietly, because a job that has ended takes no notice of
  // reports. A confirmation request needs an SPZ job in a phase before it, a confirmation id and a
  // valid adjustment.
  const Case cases[] = {
      {ExportFormat::Ply, Phase::Starting, R"("preparing")", {}, Phase::Preparing, true},
      {ExportFormat::Ply,
       Phase::Encoding,
       R"("encoding","progress":50)",
       {},
       Phase::Encoding,
       false},
      {ExportFormat::Ply, Phase::Validating, R"("encoding")", {}, Phase::Validating, false},
      {ExportFormat::Ply, Phase::Encoding, R"("completed")", only, Phase::Encoding, false},
      {ExportFormat::Ply, Phase::Encoding, R"("failed")", only, Phase::Encoding, false},
      {ExportFormat::Ply, Phase::Encoding, R"("cancelling")", only, Phase::Encoding, false},
      {ExportFormat::Ply, Phase::Encoding, R"("starting")", only, Phase::Encoding, false},
      {ExportFormat::Ply, Phase::Cancelling, R"("publishing")", {}, Phase::Cancelling, false},
      {ExportFormat::Ply, Phase::Completed, R"("completed")", {}, Phase::Completed, false},
      {ExportFormat::Spz,
       Phase::AwaitingConfirmation,
       R"("encoding")",
       {},
       Phase::AwaitingConfirmation,
       false},
      {ExportFormat::Spz, Phase::Preparing, ask, {}, Phase::AwaitingConfirmation, true},
      {ExportFormat::Ply, Phase::Preparing, ask, spz, Phase::Preparing, false},
      {ExportFormat::Spz, Phase::Encoding, ask, spz, Phase::Encoding, false},
      {ExportFormat::Spz, Phase::Preparing,
       R"("awaiting_confirmation","adjustment":{"center":[1,2,3],"scale":0.5})", spz,
       Phase::Preparing, false},
      {ExportFormat::Spz, Phase::Preparing,
       R"("awaiting_confirmation","confirmationId":9,"adjustment":{"center":[1,2,3],"scale":0})",
       spz, Phase::Preparing, false},
      {ExportFormat::Spz, Phase::Preparing,
       R"("awaiting_confirmation","confirmationId":9,"adjustment":{"center":[1,2,3],"scale":1.5})",
       spz, Phase::Preparing, false},
  };
  for (const auto& c : cases) {
    Job job;
    job.format = c.format;
    job.phase = c.current;
    job.progress = 5;
    auto update = ExecutorUpdate::from_json(
        *json::parse(fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":{}}})",
                                 crypto::uuid_v4(), crypto::uuid_v4(), c.update)));
    ASSERT_TRUE(update) << c.update;
    auto r = job.observe(*update);
    if (c.refused) {
      ASSERT_FALSE(r) << c.update;
      EXPECT_EQ(r.error().code, "INVALID_EXPORT_UPDATE");
      EXPECT_EQ(r.error().message, *c.refused) << c.update;
    } else {
      ASSERT_TRUE(r) << c.update << " " << r.error().display();
      EXPECT_EQ(*r, c.changed) << c.update;
    }
    // Checked for refused reports as well: a refusal must not leave the job half changed.
    EXPECT_EQ(job.phase, c.after) << c.update;
  }
  // Progress is kept only within 0 <= p < 100; a confirmation request clears it.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"42.5", 42.5}, {"100", std::nullopt}, {"-1", std::nullopt}, {"0", 0.0}}) {
    Job job;
    job.phase = Phase::Encoding;
    auto update = ExecutorUpdate::from_json(*json::parse(
        fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":"encoding","progress":{}}})",
                    crypto::uuid_v4(), crypto::uuid_v4(), given)));
    ASSERT_TRUE(update && job.observe(*update));
    EXPECT_EQ(job.progress, kept) << given;
  }
  Job spz_job;
  spz_job.format = ExportFormat::Spz;
  spz_job.phase = Phase::Preparing;
  spz_job.progress = 12;
  // The request carries a progress of 40 and the job already holds 12. Neither may survive, since
  // the job is now waiting for an answer.
  auto request = ExecutorUpdate::from_json(
      *json::parse(fmt::format(R"({{"exportId":"{}","executorId":"{}","phase":{},"progress":40}})",
                               crypto::uuid_v4(), crypto::uuid_v4(), ask)));
  ASSERT_TRUE(request && spz_job.observe(*request));
  EXPECT_EQ(spz_job.progress, std::nullopt);
  EXPECT_EQ(spz_job.confirmation_id, 9u);
  // A second request once an adjustment is held is refused.
  spz_job.phase = Phase::Preparing;
  // The phase was set back to preparing by hand, so the refusal comes from what the first request
  // left in the job and not from the phase.
  auto again = spz_job.observe(*request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, spz);
}

TEST(AgentExportRecords, TheWorkMessageNamesTheFormatAsTheEncoderDoes) {
  Job job;
  job.export_id = crypto::uuid_v4();
  job.executor_id = crypto::uuid_v4();
  job.session_id = crypto::uuid_v4();
  job.project_id = crypto::uuid_v4();
  job.format = ExportFormat::CompressedPly;
  job.edit_revision = 3;
  const json::Value work = job.work();
  // The message to the page uses camelCase keys and the format name "compressedPly", while the
  // stored record checked below says "compressed_ply". The two spellings must not be mixed: a job
  // file with the camelCase name is treated as malformed.
  EXPECT_EQ(work.dump(),
            fmt::format(R"({{"editRevision":3,"executorId":"{}","exportId":"{}",)"
                        R"("format":"compressedPly","projectId":"{}","sessionId":"{}",)"
                        R"("transform":{}}})",
                        job.executor_id, job.export_id, job.project_id, job.session_id,
                        job.transform.to_json().dump()));
  EXPECT_EQ(json::Value(job.to_json().find("format")->as_string()), json::Value("compressed_ply"));
}

// ---- The job file -----------------------------------------------------------------------------

TEST_F(AgentExports, LoadingEndsActiveJobsAsInterruptedAndRewritesTheFileInOrder) {
  // Three ids in descending order; the first two the same id (the later record wins).
  const std::string a = "ffffffff-0000-4000-8000-000000000001";
  const std::string b = "11111111-0000-4000-8000-000000000002";
  // The unknown key must not make the record unreadable, and it must be gone once the file is
  // rewritten.
  const std::string waiting = job_json(b, project, "awaiting_confirmation", R"(,"extra_key":true)");
  std::string waiting_fields = waiting;
  // Progress, a confirmation id and an adjustment on the waiting job.
  waiting_fields.replace(waiting_fields.find(R"("progress":null)"), 15, R"("progress":30)");
  // The lengths passed to replace are those of the searched texts, 22 here and 17 for the
  // adjustment. They have to change together with the texts.
  waiting_fields.replace(waiting_fields.find(R"("confirmation_id":null)"), 22,
                         R"("confirmation_id":4)");
  waiting_fields.replace(waiting_fields.find(R"("adjustment":null)"), 17,
                         R"("adjustment":{"center":[1,2,3],"scale":0.25})");
  // Job a comes twice, first active and then completed. If the earlier record won, it would be
  // loaded as interrupted, so the completed phase below shows which one was kept. It also stands
  // before b although its id is greater, which gives the rewrite something to reorder.
  write(job_file, fmt::format("[{},{},{}]", job_json(a, project, "encoding"),
                              job_json(a, project, "completed"), waiting_fields));
  // The session ids are random, so the one needed for the name of the temporary file is read back
  // from the record.
  auto session = [&](std::string_view record) {
    auto v = json::parse(record);
    return v->find("session_id")->as_string();
  };
  const stdfs::path temp =
      folder / fmt::format(".quintavor-model-{}.encoded.tmp", session(waiting_fields));
  // Stands for the half-written output of an export that was cut off. Loading has to find it
  // through the project's folder and the session id.
  write(temp, "partial");

  open_jobs();
  auto first = jobs->status(a);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->phase, Phase::Completed);
  auto second = jobs->status(b);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, Phase::Interrupted);
  EXPECT_EQ(second->progress, std::nullopt);
  EXPECT_EQ(second->confirmation_id, std::nullopt);
  // The adjustment outlives the interruption, while the progress and the confirmation id, which
  // mean something only to a running job, are cleared.
  EXPECT_EQ(second->adjustment, (Adjustment{{1, 2, 3}, 0.25}));
  EXPECT_FALSE(stdfs::exists(temp));

  auto file = json::parse(read(job_file));
  ASSERT_TRUE(file && file->is_array());
  ASSERT_EQ(file->items().size(), 2u);
  EXPECT_EQ(file->items()[0].find("export_id")->as_string(), b);  // ascending export id
  // Only known fields are written back.
  EXPECT_EQ(file->items()[0].find("extra_key"), nullptr);
  EXPECT_EQ(file->items()[0].find("phase")->as_string(), "interrupted");
  EXPECT_EQ(file->items()[1].find("export_id")->as_string(), a);
}

TEST_F(AgentExports, AMalformedFileIsKeptAsideAndTheTableStartsEmpty) {
  std::string wrong_format = job_json(crypto::uuid_v4(), project, "completed");
  // Replaces the five characters of "spz" with its quotes by the spelling used for the page, which
  // the job file does not accept.
  wrong_format.replace(wrong_format.find("\"spz\""), 5, "\"compressedPly\"");
  // Three ways to be malformed: text that is not JSON, a record with an unknown format name, and a
  // record that lacks nearly all its fields. One bad record is enough to set the whole file aside.
  const std::string bad[] = {
      "{not json",
      "[" + wrong_format + "]",
      R"([{"export_id":"11111111-0000-4000-8000-000000000002"}])",
  };
  for (const auto& text : bad) {
    // Removes what the previous round set aside, so that the comparison at the end of the loop
    // sees one file.
    for (const auto& e : stdfs::directory_iterator(job_file.parent_path()))
      if (e.path().filename().string().starts_with("mcp-exports.json.corrupt-")) stdfs::remove(e);
    write(job_file, text);
    open_jobs();
    auto a = jobs->availability();
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->active, std::nullopt);
    // An empty list takes the place of the bad file, so the next start has a readable one.
    EXPECT_EQ(read(job_file), "[]");
    std::vector<std::string> aside;
    for (const auto& e : stdfs::directory_iterator(job_file.parent_path()))
      if (e.path().filename().string().starts_with("mcp-exports.json.corrupt-"))
        aside.push_back(read(e.path()));
    // The text set aside must be exactly what was found, so that nothing of it is lost.
    EXPECT_EQ(aside, std::vector<std::string>{text});
  }
}

TEST_F(AgentExports, WithoutAnApplicationDataFolderNothingIsWritten) {
  jobs.reset();
  jobs = std::make_unique<JobController>(desktop_exports(), JobOptions{std::nullopt});
  auto s = jobs->status(crypto::uuid_v4());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "EXPORT_STATE_FAILED");
  // No executor has announced itself to this controller either, so the code also shows that the
  // missing state is noticed before the missing executor.
  auto started = jobs->start(project, ExportFormat::Ply, "r");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "EXPORT_STATE_FAILED");
  // A relative name, so this looks in the working directory, where a file would land if the absent
  // folder were treated as an empty path.
  EXPECT_FALSE(stdfs::exists("mcp-exports.json"));
  EXPECT_FALSE(desktop_exports().export_busy());
}

TEST_F(AgentExports, TheFileKeepsTheActiveJobsAndOnlyTheNewestFinishedOnes) {
  std::string records;
  for (int i = 0; i < 5; ++i) {
    if (!records.empty()) records += ",";
    // The creation time is passed as extra text, as job_json writes none itself. The five jobs get
    // the days 01 to 05.
    records += job_json(crypto::uuid_v4(), project, "completed",
                        fmt::format(R"(,"created_at":"2026-01-0{}T00:00:00Z")", i + 1));
  }
  write(job_file, "[" + records + "]");
  jobs.reset();
  // The last option is the number of finished jobs to keep. With 2, only the records of days 04
  // and 05 remain.
  jobs = std::make_unique<JobController>(desktop_exports(),
                                         JobOptions{job_file, std::chrono::seconds(10), 2});
  // Asking for the availability makes the controller load the file, and loading writes it back
  // trimmed.
  ASSERT_TRUE(jobs->availability());
  auto file = json::parse(read(job_file));
  ASSERT_TRUE(file);
  std::vector<std::string> kept;
  for (const auto& j : file->items()) kept.push_back(j.find("created_at")->as_string());
  // The file is ordered by export id, and these ids are random, so the times come out in no fixed
  // order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-01-04T00:00:00Z", "2026-01-05T00:00:00Z"}));
}

// ---- Start, the road to completion and the watchdog ---------------------------------------------

TEST_F(AgentExports, APlyJobRunsThroughTheExecutorToAPublishedFileNamedAfterItsSession) {
  // This refusal must not use up the request id "first": the same id starts a real job once the
  // executor is ready.
  auto refused = jobs->start(project, ExportFormat::Ply, "first");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "EXPORT_EXECUTOR_UNAVAILABLE: The desktop export executor is not ready");
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "first");
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->phase, Phase::Starting);
  EXPECT_NE(job->session_id, job->export_id);
  auto work = events.of("mcp-model-export-work");
  // One message in all, so the refused start above sent none.
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0], job->work());

  // A second job while this one runs, and the GUI's own export, are refused.
  auto busy = jobs->start(project, ExportFormat::Sog, "second");
  ASSERT_FALSE(busy);
  // This wording is for another job of the same controller. A session begun by the window gives
  // "Another GUI or MCP export is active" instead.
  EXPECT_EQ(busy.error().display(), "EXPORT_BUSY: Another export is active");

  const json::Value published = run_ply(*job);
  auto done = jobs->status(job->export_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, Phase::Completed);
  // The folder is made canonical because the published path has its symbolic links resolved. The
  // file is named after the session and not after the export id, and the check that the two ids
  // differ gives this its meaning.
  const stdfs::path target =
      stdfs::canonical(folder) / "exports" / fmt::format("mcp-{}.ply", job->session_id);
  ASSERT_TRUE(done->result);
  EXPECT_EQ(done->result->find("path")->as_string(), target.string());
  EXPECT_EQ(done->result->find("format")->as_string(), "ply");
  // The fixture's model has 50 rows, and the same count must come back from the published file
  // when it is inspected below.
  EXPECT_EQ(done->result->find("splat_count")->as_uint(), 50u);
  EXPECT_EQ(done->result->find("file_size")->as_uint(), stdfs::file_size(target));
  EXPECT_EQ(published.find("path")->as_string(), target.string());
  auto info = splat::inspect_gaussian_ply(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->splat_count, 50u);
  EXPECT_FALSE(desktop_exports().export_busy());

  // The same request again answers the finished job; another format under its id conflicts.
  auto replay = jobs->start(project, ExportFormat::Ply, "first");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->export_id, job->export_id);
  EXPECT_EQ(replay->phase, Phase::Completed);
  auto conflict = jobs->start(project, ExportFormat::Spz, "first");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "IDEMPOTENCY_CONFLICT");
  // Both sides of the limit are tried: 0 and 257 bytes are refused here, and 256 bytes are
  // accepted at the end of the test.
  for (const std::string& id : {std::string(), std::string(257, 'x')}) {
    auto r = jobs->start(project, ExportFormat::Ply, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "INVALID_ARGUMENT: client_request_id must contain 1–256 bytes");
  }
  EXPECT_TRUE(jobs->start(project, ExportFormat::Ply, std::string(256, 'x')));
}

TEST_F(AgentExports, TheWindowsVideoOrPageExportMakesAnAgentsStartBusy) {
  ready(executor);
  ASSERT_TRUE(editor::desktop_preview().prepare_preview(project));
  auto& ex = desktop_exports();
  using Cancel = Status (ExportController::*)(const std::string&);
  // Each way to begin a session is paired with the member function that cancels it, so the loop
  // can run the same checks on a video and on a page export.
  const std::pair<std::function<Result<json::Value>()>, Cancel> sessions[] = {
      {[&] { return ex.begin_video(project, false, std::nullopt); },
       &ExportController::cancel_video},
      {[&] { return ex.begin_html(project, 0, HtmlView{}, "en"); }, &ExportController::cancel_html},
  };
  for (const auto& [begin, cancel] : sessions) {
    auto begun = begin();
    ASSERT_TRUE(begun) << begun.error().display();
    auto availability = jobs->availability();
    ASSERT_TRUE(availability);
    EXPECT_TRUE(availability->busy);
    // A new request id for each round, so that the answer cannot be a replay of an earlier
    // request.
    auto busy = jobs->start(project, ExportFormat::Ply, "during-" + crypto::uuid_v4());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "EXPORT_BUSY: Another GUI or MCP export is active");
    ASSERT_TRUE((ex.*cancel)(begun->find("exportId")->as_string()));
  }
  // With both sessions cancelled nothing is busy, so the refused starts left no session of their
  // own behind.
  EXPECT_FALSE(jobs->availability()->busy);
}

TEST_F(AgentExports, AProgressReportIsKeptInMemoryAndDoesNotRewriteTheFile) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Sog, "p");
  ASSERT_TRUE(job);
  // This first report moves the job from starting to encoding, and such a change of phase is
  // written. The next one only raises the progress from 5 to 60, so the file must stay byte for
  // byte the same.
  ok(report(job->export_id, "encoding", R"(,"progress":5)"));
  const std::string written = read(job_file);
  ok(report(job->export_id, "encoding", R"(,"progress":60)"));
  EXPECT_EQ(read(job_file), written);
  EXPECT_EQ(jobs->status(job->export_id)->progress, 60.0);
}

TEST_F(AgentExports, AJobTheExecutorNeverAcknowledgesFailsAndReleasesItsSession) {
  // Shortens the time allowed for the acknowledgement from ten seconds to one and a half, so that
  // the watchdog fires within the test.
  open_jobs(std::chrono::milliseconds(1500));
  ready(executor);
  auto quiet = jobs->start(project, ExportFormat::Ply, "quiet");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(desktop_exports().export_busy());
  EXPECT_EQ(wait_for(quiet->export_id, Phase::Failed), Phase::Failed);
  // Waited for separately, since the failed phase can be seen before the session has gone.
  EXPECT_TRUE(sessions_end());
  auto failed = jobs->status(quiet->export_id);
  EXPECT_EQ(
      failed->error->dump(),
      R"({"code":"EXPORT_EXECUTOR_UNAVAILABLE","message":"Desktop executor did not acknowledge"})");
  EXPECT_FALSE(desktop_exports().export_busy());
  auto control = events.of("mcp-model-export-control");
  // The silent executor is still told to cancel, once, in case it is working on the job after all.
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].dump(),
            fmt::format(R"({{"action":"cancel","executorId":"{}","exportId":"{}"}})", executor,
                        quiet->export_id));

  // One that reached "preparing" in time is left alone.
  auto answered = jobs->start(project, ExportFormat::Ply, "answered");
  ASSERT_TRUE(answered);
  ok(report(answered->export_id, "preparing"));
  // Longer than the 1.5 seconds allowed, so the deadline for this job has passed by the time its
  // phase is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(jobs->status(answered->export_id)->phase, Phase::Preparing);
}

TEST_F(AgentExports, ARestartWithAnActiveJobMarksItInterruptedAndRemovesItsTemporaryFile) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Sog, "restart");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "preparing"));
  ok(call("prepare_gaussian_model_export", fmt::format(R"({{"exportId":"{}"}})", job->session_id)));
  ok(call("start_gaussian_model_encoding",
          fmt::format(R"({{"exportId":"{}","format":"sog"}})", job->session_id)));
  // The name is built from the session id, so a later start can work out which file belongs to an
  // interrupted job from its record alone.
  const stdfs::path temp = folder / fmt::format(".quintavor-model-{}.encoded.tmp", job->session_id);
  ASSERT_TRUE(stdfs::exists(temp));
  // The program ends without a word: the session's file stays behind, as after a kill.
  stdfs::copy_file(temp, dir / "kept.tmp");
  // Ends the session, which takes its temporary file along. The copy made before is then put back;
  // copy_file fails if the target exists, so this also depends on the file really having gone.
  editor::desktop_preview().page_loaded();
  stdfs::copy_file(dir / "kept.tmp", temp);
  jobs.reset();
  open_jobs();
  auto after = jobs->status(job->export_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Phase::Interrupted);
  EXPECT_FALSE(stdfs::exists(temp));
}

// ---- Cancel, failure and publication ------------------------------------------------------------

TEST_F(AgentExports, CancelEndsAnActiveJobAndLeavesAFinishedOneAsItIs) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Sog, "c");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "encoding"));
  auto cancelled = jobs->cancel(job->export_id);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(cancelled->phase, Phase::Cancelled);
  EXPECT_FALSE(desktop_exports().export_busy());
  // One control message tells the executor to stop. The count is checked again after the second
  // cancel, which must not send another.
  EXPECT_EQ(events.of("mcp-model-export-control").size(), 1u);
  // Reports after the end change nothing, a failure report included.
  EXPECT_EQ(ok(report(job->export_id, "failed")), json::Value());
  EXPECT_EQ(jobs->status(job->export_id)->phase, Phase::Cancelled);
  auto again = jobs->cancel(job->export_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, Phase::Cancelled);
  EXPECT_EQ(events.of("mcp-model-export-control").size(), 1u);
  auto unknown = jobs->cancel(crypto::uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "EXPORT_NOT_FOUND: Export job not found");
}

TEST_F(AgentExports, AJobWhosePublicationIsUnderWayIsKeptUntilThePublicationEnds) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "pub");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "validating"));
  // The session's publication has begun (as complete_gaussian_model_export begins it).
  ASSERT_TRUE(jobs->publishing(job->session_id));
  // From here on the file may already be on its way to its final place, so a cancel is refused
  // outright instead of being answered with a job that might still complete.
  auto cancel = jobs->cancel(job->export_id);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().code, "EXPORT_PUBLISHING");
  // Normally this ends the jobs of the executor. A job being published is passed over, and so is
  // the failure that follows: both calls succeed, and the phase remains validating.
  ok(call("mcp_export_executor_stopped", fmt::format(R"({{"executorId":"{}"}})", executor)));
  EXPECT_TRUE(jobs->fail(job->export_id, "EXPORT_FAILED", "late"));
  EXPECT_EQ(jobs->status(job->export_id)->phase, Phase::Validating);
  // The result arrives with camelCase names and is kept in the job with snake_case ones,
  // "fileSize" becoming "file_size". The path is only recorded here, so no such file has to exist.
  json::Value result = json::Value::object();
  result.set("path", json::Value("/p/exports/mcp-x.ply"));
  result.set("fileSize", json::Value(10));
  result.set("splatCount", json::Value(2));
  result.set("format", json::Value("ply"));
  jobs->published(job->session_id, result);
  auto done = jobs->status(job->export_id);
  EXPECT_EQ(done->phase, Phase::Completed);
  EXPECT_EQ(done->result->dump(),
            R"({"path":"/p/exports/mcp-x.ply","file_size":10,"splat_count":2,"format":"ply"})");
  // A publication of a job that has ended is refused before anything is moved, with the job
  // table's answer to a result that comes too late.
  auto ended = jobs->publishing(job->session_id);
  // The job is completed by now, so a second publication of the same session must be turned away.
  // A session that no job knows gets a different error.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(),
            "外部进程执行失败：EXPORT_INTERRUPTED: Export job is no longer active");
  auto unknown = jobs->publishing(crypto::uuid_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "外部进程执行失败：EXPORT_NOT_FOUND: Export job not found");
}

// Releasing the project's preview ends an agent's export of it as the page's cancel would: the
// session goes, and the executor's next command is told so and fails the job. Another project's
// release leaves it running.
TEST_F(AgentExports, ReleasingTheProjectsPreviewEndsAnAgentsExportOfIt) {
  ready(executor);
  ASSERT_TRUE(editor::desktop_preview().prepare_preview(project));
  auto job = jobs->start(project, ExportFormat::Ply, "released");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "preparing"));
  // The release names a project, so one for an unrelated id must leave both the export session and
  // the preview in place.
  const std::string other = crypto::uuid_v4();
  EXPECT_TRUE(ok(call("release_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", other)))
                  .is_null());
  EXPECT_TRUE(desktop_exports().has_model());
  EXPECT_TRUE(editor::desktop_preview().has_preview());
  EXPECT_TRUE(ok(call("release_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", project)))
                  .is_null());
  EXPECT_FALSE(desktop_exports().export_busy());
  EXPECT_FALSE(editor::desktop_preview().has_preview());
  // The release ended the session, but the job learns of it only through the executor: its next
  // command fails, and its failure report then ends the job.
  EXPECT_EQ(refusal(call("prepare_gaussian_model_export",
                         fmt::format(R"({{"exportId":"{}"}})", job->session_id))),
            "外部进程执行失败：模型导出会话不存在或已结束");
  ok(report(job->export_id, "failed", R"(,"error":"gone")"));
  EXPECT_EQ(jobs->status(job->export_id)->phase, Phase::Failed);
  // The export slot is free for the next job.
  EXPECT_TRUE(jobs->start(project, ExportFormat::Ply, "after"));
}

// An agent exports the saved state: a transform stored since its reservation (written behind
// the program's back, since the window's own save waits for the export) stops its preparation,
// its start and its completion; with the stored one back the preparation and the start go on.
TEST_F(AgentExports, AnAgentsExportHoldsOnlyWhileTheSavedTransformIsUnchanged) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "moved");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "preparing"));
  // The original text is kept so that it can be put back exactly. The changed version moves the
  // model by 1 along the first axis and leaves the rest of the file alone.
  const std::string saved = read(folder / "project.json");
  auto moved = json::parse(saved);
  ASSERT_TRUE(moved);
  moved->set("transform", *json::parse(R"({"position":[1,0,0],"rotation":[0,0,0],"scale":1})"));
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", job->session_id);
  const std::string start = fmt::format(R"({{"exportId":"{}","format":"ply"}})", job->session_id);
  const std::string refused = "外部进程执行失败：编辑状态已变化，请重新保存编辑并导出";
  // Each round tries the command with the changed transform, checks that the session is still
  // held, restores the file and runs the same command again. The order matters, as the encoding
  // can start only after the preparation has succeeded.
  for (const auto& [command, args] : {std::pair{"prepare_gaussian_model_export", ref},
                                      std::pair{"start_gaussian_model_encoding", start}}) {
    write(folder / "project.json", moved->dump());
    EXPECT_EQ(refusal(call(command, args)), refused) << command;
    EXPECT_TRUE(desktop_exports().has_model()) << command;
    write(folder / "project.json", saved);
    ok(call(command, args));
  }
  // The transform changes once more after the encoding, so the encoded model no longer matches the
  // saved state. The completion must refuse it before anything appears in the exports folder.
  write(folder / "project.json", moved->dump());
  EXPECT_EQ(refusal(call("complete_gaussian_model_export",
                         fmt::format(R"({{"exportId":"{}","validation":null}})", job->session_id))),
            refused);
  EXPECT_FALSE(stdfs::exists(stdfs::canonical(folder) / "exports" /
                             fmt::format("mcp-{}.ply", job->session_id)));
}

// ---- The executor's commands ------------------------------------------------------------------

TEST_F(AgentExports, ReportsAreRefusedFromAnyoneButTheRegisteredExecutor) {
  const std::string some_job = crypto::uuid_v4();
  // No executor has announced itself and the job does not exist. The answer speaks of the
  // executor, so the sender is checked before the job is looked up.
  EXPECT_EQ(refusal(report(some_job, "preparing")), "STALE_EXECUTOR Export executor replaced");
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "e");
  ASSERT_TRUE(job);
  const std::string old = executor;
  // The report helper sends this field as the sender, so changing it makes the next report come
  // from an executor that has not announced itself.
  executor = crypto::uuid_v4();
  EXPECT_EQ(refusal(report(job->export_id, "preparing")),
            "STALE_EXECUTOR Export executor replaced");
  // The new executor's announcement ends the old one's job; it is not the new one's either.
  ready(executor);
  EXPECT_EQ(jobs->status(job->export_id)->phase, Phase::Interrupted);
  // The executor is now the registered one, but the job belonged to the previous one. It is
  // answered as not found, although its status can still be read.
  EXPECT_EQ(refusal(report(job->export_id, "preparing")), "EXPORT_NOT_FOUND Export job not found");
  EXPECT_FALSE(desktop_exports().export_busy());

  // Bad arguments are the bridge's refusals, and leave the job as it is.
  auto fresh = jobs->start(project, ExportFormat::Ply, "f");
  ASSERT_TRUE(fresh);
  // The unknown key "x" is refused while the arguments are read, so the otherwise valid phase
  // "encoding" never reaches the job, which is still starting below.
  const std::string bad = refusal(call(
      "update_mcp_model_export",
      fmt::format(R"({{"update":{{"exportId":"{}","executorId":"{}","phase":"encoding","x":1}}}})",
                  fresh->export_id, executor)));
  EXPECT_TRUE(bad.starts_with("invalid args `update` for command `update_mcp_model_export`"))
      << bad;
  // Compares the 13 characters of "invalid args ", as the rest of the message is not of interest
  // here.
  EXPECT_EQ(refusal(call("mcp_export_executor_ready", R"({"executorId":"nope"})")).substr(0, 13),
            "invalid args ");
  EXPECT_EQ(jobs->status(fresh->export_id)->phase, Phase::Starting);

  // A failure report without its texts gets the plain ones.
  EXPECT_EQ(ok(report(fresh->export_id, "failed")), json::Value());
  EXPECT_EQ(jobs->status(fresh->export_id)->error->dump(),
            R"({"code":"EXPORT_FAILED","message":"Export failed"})");
  (void)old;
}

TEST_F(AgentExports, APageLoadEndsTheJobsOfTheEarlierPagesExecutorOnly) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "page");
  ASSERT_TRUE(job);
  ok(report(job->export_id, "preparing"));
  jobs->page_loading();
  // The interruption is waited for, because it may happen after page_loading has returned. The
  // same goes for the end of the session.
  EXPECT_EQ(wait_for(job->export_id, Phase::Interrupted), Phase::Interrupted);
  EXPECT_TRUE(sessions_end());
  auto a = jobs->availability();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->executor_ready);

  // The new page's executor announces itself; a later check of the same load leaves it.
  ready(executor);
  a = jobs->availability();
  EXPECT_TRUE(a->executor_ready);
  auto next = jobs->start(project, ExportFormat::Ply, "page-2");
  ASSERT_TRUE(next) << next.error().display();
  // A stop that names another executor changes nothing. Only the one below, with the id of the
  // registered executor, interrupts the job.
  ok(call("mcp_export_executor_stopped",
          fmt::format(R"({{"executorId":"{}"}})", crypto::uuid_v4())));
  EXPECT_EQ(jobs->status(next->export_id)->phase, Phase::Starting);
  ok(call("mcp_export_executor_stopped", fmt::format(R"({{"executorId":"{}"}})", executor)));
  EXPECT_EQ(jobs->status(next->export_id)->phase, Phase::Interrupted);
}

}  // namespace
}  // namespace tz::app::exports

namespace tz::app::exports {
namespace {

using testing::AgentExports;
namespace stdfs = std::filesystem;

// The job file's folder replaced by a plain file: every later write fails.
void break_job_folder(const stdfs::path& folder) {
  // With a plain file in the folder's place, opening a path beneath it fails even for root, which
  // taking away write permission would not ensure. The old content stays under the ".moved" name.
  stdfs::rename(folder, folder.string() + ".moved");
  std::ofstream(folder) << "not a folder";
}

TEST_F(AgentExports, AStartThatCannotWriteItsJobLeavesNeitherJobNorSession) {
  ready(executor);
  break_job_folder(job_file.parent_path());
  // The job has to be on disk before the executor hears of it. When the write fails, the reserved
  // session is given back, no work message goes out and the job is taken out of the table again.
  auto r = jobs->start(project, ExportFormat::Ply, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "IO_ERROR");
  EXPECT_FALSE(desktop_exports().export_busy());
  EXPECT_TRUE(events.of("mcp-model-export-work").empty());
  auto a = jobs->availability();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->active, std::nullopt);
}

TEST_F(AgentExports, AnInvalidationWhoseWriteFailsStillEndsTheSessions) {
  ready(executor);
  auto job = jobs->start(project, ExportFormat::Ply, "kept");
  ASSERT_TRUE(job);
  break_job_folder(job_file.parent_path());
  // Unlike a failed start, a failed write does not undo the interruption. The command reports the
  // IO error, but in memory the job is interrupted and its session released, so the export slot is
  // not held by an executor that has stopped.
  auto stopped =
      call("mcp_export_executor_stopped", fmt::format(R"({{"executorId":"{}"}})", executor));
  EXPECT_TRUE(refusal(stopped).starts_with("IO_ERROR ")) << refusal(stopped);
  EXPECT_EQ(jobs->status(job->export_id)->phase, Phase::Interrupted);
  EXPECT_FALSE(desktop_exports().export_busy());
}

}  // namespace
}  // namespace tz::app::exports
