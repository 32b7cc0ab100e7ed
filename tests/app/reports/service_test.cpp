/*
 * Follows an error report from a captured failure to its upload. A failure is captured in a
 * DiagnosticService, whose ID prepare() turns into a draft, and the draft's ID is what send()
 * uploads. The first tests read the draft's JSON to check which texts are masked, kept or cut. The
 * later ones send drafts to a local TLS stub and check how its answers, a missing endpoint and a
 * second concurrent send are reported.
 */
#include "app/reports/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/services/reports.h"
#include "tls_stub.h"

namespace tz::app::reports {
namespace {

using testing::http_reply;
using testing::StubReply;
using testing::StubRequest;
using testing::TlsStub;
using namespace std::chrono_literals;

// Points the hardware probe at a path and a tool name that are not expected to exist, so that
// preparing a report does not pull the test machine's hardware into it.
ReportSettings quiet_settings() {
  ReportSettings s;
  s.probe = ProbeSources{"/nonexistent/os-release", "no-such-lspci-tool", false};
  return s;
}

// Returns the failure ID that prepare() takes. The stage and error code are fixed because the
// first test expects the stage name and the readable reason that follow from them. The private
// value is a project folder, which lets a test put that path into a text and look for it in the
// draft.
std::string capture(const tasks::DiagnosticService& d, std::string detail = "mapper failed",
                    std::string log = "log line", std::optional<std::string> context = {}) {
  tasks::FailureCapture c;
  c.stage = pipeline::PipelineStage::Reconstructing;
  c.error_code = "mapper_source";
  c.detail = std::move(detail);
  c.log_tail = std::move(log);
  c.private_values = {"/projects/zqvault-project"};
  c.terminal_save_message = std::move(context);
  return d.capture_with_log(std::move(c));
}

TEST(ErrorReports, PreparingTwiceGivesOneDraftAndUnknownIdsHaveExpired) {
  tasks::DiagnosticService diagnostics;
  ReportService reports(diagnostics, quiet_settings());
  std::string failure = capture(diagnostics);
  auto first = reports.prepare(failure);
  ASSERT_TRUE(first);
  auto second = reports.prepare(failure);
  ASSERT_TRUE(second);
  // Comparing the whole dumps covers the draft ID too, so a second prepare() that made a new draft
  // for the same failure would fail here.
  EXPECT_EQ(first->dump(), second->dump());
  const json::Value& report = *first->find("report");
  EXPECT_EQ(report.find("reportId")->as_string(), failure);
  EXPECT_EQ(report.find("stage")->as_string(), "reconstructing");
  EXPECT_EQ(report.find("reason")->as_string(),
            "The images could not be connected into a reconstruction.");
  EXPECT_TRUE(report.find("environment")->find("actualDevice")->is_null());

  // A well-formed ID that was not handed out here gets the same code from both calls, whether it
  // is given as a failure ID to prepare() or as a draft ID to send().
  auto expired = reports.prepare("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(expired);
  EXPECT_EQ(
      expired.error().to_json().dump(),
      R"({"code":"report_expired","message":"This report is not available in the current app session."})");
  auto never = reports.send("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, "report_expired");
}

TEST(ErrorReports, TheReportCarriesNoHomePathUserOrHostName) {
  // A home under a distinctive name, a distinctive user; the host name is the machine's own.
  const std::string home = "/tmp/qzhome-" + std::to_string(::getpid());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", "qzuserx", 1);
  // The zeroed buffer and the length of one less than its size keep the name terminated even if
  // gethostname() cuts it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  ReportSettings s = quiet_settings();
  // Has to come after HOME and USER are set above, because the values searched for in the draft
  // are those set there.
  s.private_values = machine_private_values();

  tasks::DiagnosticService diagnostics;
  ReportService reports(diagnostics, s);
  // The private names go in by three ways: the detail, the log tail and the message about saving
  // the final state. The search below runs over the whole draft, so a name that escapes through
  // another field is found as well.
  std::string failure =
      capture(diagnostics, "cannot read " + home + "/captures/a.mp4 on " + host + " as qzuserx",
              "open " + home + "/x failed",
              "saving /projects/zqvault-project/state.json failed for qzuserx");
  auto draft = reports.prepare(failure);
  ASSERT_TRUE(draft);
  std::string text = draft->dump();
  EXPECT_EQ(text.find("qzhome"), std::string::npos) << text;
  EXPECT_EQ(text.find("qzuserx"), std::string::npos) << text;
  EXPECT_EQ(text.find("zqvault"), std::string::npos) << text;
  // An empty host name would be found at position 0 of the text, and a single character could
  // easily occur in it by chance, so the check needs at least two.
  if (std::string_view(host).size() >= 2) {
    EXPECT_EQ(text.find(host), std::string::npos) << text;
  }
}

// The snapshot's texts were redacted when the run failed: the report masks only the machine's
// values in them and leaves the rest, labels and masks included, as the snapshot has it, within
// the snapshot's caps.
TEST(ErrorReports, SnapshotTextsAreCleanedOnlyOfTheMachinesValues) {
  ReportSettings s = quiet_settings();
  // None of these values occurs in the cases below, so there the report has nothing to mask and
  // must equal the snapshot exactly. They appear only in the last capture of this test.
  s.private_values = {"/home/qzfolk", "qzfolk", "qzbox"};
  tasks::DiagnosticService diagnostics;
  ReportService reports(diagnostics, s);
  struct Case {
    std::string detail;
    std::string log;
    bool already_redacted = false;  // the run redacted it itself, by its own rules
  };
  const Case cases[] = {
      {"trainer step 100/3000 lr=0.001 (wrote point_cloud.ply)", "frame 12/40 ok: out/0012.png",
       true},
      {"COLMAP mapper failed: stage=reconstructing code=mapper_source", "exit status 1"},
      {"saving /projects/zqvault-project/state.json failed; see final.ply and run.log",
       "[REDACTED] [REDACTED_PRIVATE_LINE] token=abcdef0123456789abcdef0123456789"},
      {"训练失败：显存不足（CUDA out of memory）\ntrainer summary: steps=3000 splats=120000",
       "C:\\Users\\someone\\x https://example.invalid/a?b=c 10.0.0.7"},
  };
  for (const Case& c : cases) {
    tasks::FailureCapture run;
    run.detail = c.detail;
    run.log_tail = c.log;
    run.already_redacted = c.already_redacted;
    run.private_values = {"/projects/zqvault-project"};
    const std::string failure = diagnostics.capture_with_log(std::move(run));
    // The snapshot is the reference, not the text of the case, because capturing may already have
    // changed that text. A second general redaction by the report would show up as a difference.
    auto snapshot = diagnostics.snapshot(failure);
    ASSERT_TRUE(snapshot);
    auto draft = reports.prepare(failure);
    ASSERT_TRUE(draft);
    const json::Value& report = *draft->find("report");
    EXPECT_EQ(report.find("detail")->as_string(), snapshot->detail) << c.detail;
    EXPECT_EQ(report.find("logTail")->as_string(), snapshot->log_tail) << c.log;
  }

  // The machine's values are masked where the snapshot kept them (its run knew other values),
  // and a detail at its cap stays within it although each mask is longer than the name.
  std::string crowded;
  while (crowded.size() < tasks::kDiagnosticDetailBytes) crowded += "qzbox ";
  tasks::FailureCapture c;
  c.detail = "opened /home/qzfolk/a.mp4 on qzbox as qzfolk; " + crowded;
  c.log_tail = "qzfolk@qzbox:/home/qzfolk$ run";
  const std::string failure = diagnostics.capture_with_log(std::move(c));
  auto draft = reports.prepare(failure);
  ASSERT_TRUE(draft);
  const json::Value& report = *draft->find("report");
  const std::string& detail = report.find("detail")->as_string();
  // Each "qzbox " of 6 bytes becomes "[REDACTED] " of 11, so masking nearly doubles a detail that
  // already fills its cap. The limit therefore has to hold for the masked text, not just for the
  // text before it.
  EXPECT_LE(detail.size(), tasks::kDiagnosticDetailBytes);
  // The expected piece starts after the path, so the test leaves open how much of the path the
  // first mask covers.
  EXPECT_NE(detail.find(" on [REDACTED] as [REDACTED]; [REDACTED] [REDACTED]"), std::string::npos)
      << detail.substr(0, 200);
  for (const char* value : {"qzfolk", "qzbox"}) {
    EXPECT_EQ(detail.find(value), std::string::npos) << value;
    EXPECT_EQ(report.find("logTail")->as_string().find(value), std::string::npos) << value;
  }
}

TEST(ErrorReports, ALongLogTailIsCutToFitTheLimit) {
  tasks::DiagnosticService diagnostics;
  ReportService reports(diagnostics, quiet_settings());
  // Quotes double in JSON: a 64 KiB tail of them makes a report of more than 128 KiB.
  std::string log;
  while (log.size() < 70000) log += std::string(24, '"') + "\n";
  tasks::FailureCapture c;
  c.detail = "x";
  c.log_tail = log;
  std::string failure = diagnostics.capture_with_log(std::move(c));
  auto draft = reports.prepare(failure);
  ASSERT_TRUE(draft);
  // The limit applies to the serialized report, in which escaping counts. Each log line of 25
  // bytes takes 50 in JSON, so 70000 bytes of log would take 140000.
  EXPECT_LE(draft->dump().size(), kReportLimit);
  const json::Value& report = *draft->find("report");
  EXPECT_TRUE(report.find("logsTruncated")->as_bool());
  EXPECT_LE(report.find("logTail")->as_string().size(), kTruncatedLogBytes);
  // The lower bound stops the cut from throwing away much more than it must: with lines of 25
  // bytes, the tail may end up at most 99 bytes under its cap.
  EXPECT_GT(report.find("logTail")->as_string().size(), kTruncatedLogBytes - 100);
}

// What the window's "send an error report" shows, asked for through its command: every token
// of the failure's texts that looks like a path, an address or a file name is masked whole,
// the user text joined to it by "：" included, and so is a lone "/" or "@".
TEST(ErrorReports, TheDraftMasksEverySuspiciousTokenWhole) {
  tasks::DiagnosticService diagnostics;
  auto reports = std::make_shared<const ReportService>(diagnostics, quiet_settings());
  bus::CommandTable table;
  commands::add_report_commands(table, reports);
  tasks::FailureCapture c;
  c.detail =
      "不支持的文件路径：/srv/qzshots/0003.jpg\n候选池 54 帧 / 最高约 9.00 FPS @ "
      "qzmail@example.org";
  c.log_tail = "open C:\\qzcorp\\a.mp4 failed\nframes 12/40 from qzvideo.mov to 10.0.0.7:8080";
  c.private_values = {"/srv/qzshots"};
  const std::string failure = diagnostics.capture_with_log(std::move(c));

  std::mutex m;
  std::condition_variable cv;
  std::optional<bus::Answer> got;
  // The reply may run on another thread, so the answer is stored under the mutex and the waiting
  // test is woken.
  bus::Reply reply("prepare_error_report", [&](bus::Answer a) {
    std::lock_guard lock(m);
    got = std::move(a);
    cv.notify_all();
  });
  json::Value args = json::Value::object();
  args.set("failureId", failure);
  ASSERT_TRUE(table.dispatch(bus::Request{"prepare_error_report", args, {}}, reply));
  // Locked only after dispatch: the reply takes the same mutex, so holding it earlier would
  // deadlock if the command answered on this thread. The predicate covers an answer that arrived
  // before the wait began.
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); }));
  ASSERT_EQ(got->kind, bus::Answer::Kind::Value) << got->value.dump();
  const json::Value& report = *got->value.find("report");
  EXPECT_EQ(report.find("detail")->as_string(),
            "[REDACTED]\n候选池 54 帧 [REDACTED] 最高约 9.00 FPS [REDACTED] [REDACTED]");
  // A slash alone does not condemn a token: the frame count 12/40 stays, as does the decimal 9.00
  // in the detail, while the drive path, the video's name and the address with its port are
  // masked.
  EXPECT_EQ(report.find("logTail")->as_string(),
            "open [REDACTED] failed\nframes 12/40 from [REDACTED] to [REDACTED]");
  const std::string text = got->value.dump();
  // The last entry comes from the words in front of the path. They have no space between them and
  // the path, so they must vanish with it.
  for (const char* secret : {"qzshots", "0003", "qzmail", "qzcorp", "qzvideo", "10.0.0.7", "支持"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

// Shares one DiagnosticService between the captures and the ReportService each test builds on it,
// since prepare() can only find failures recorded there. As a fixture member it outlives those
// services, which are locals of the test bodies.
class ReportSendTest : public ::testing::Test {
 protected:
  // Captures a new failure on each call and returns the draft's ID, not the failure's, because
  // send() is keyed by the draft.
  std::string prepared(ReportService& reports) {
    auto draft = reports.prepare(capture(diagnostics_));
    EXPECT_TRUE(draft);
    return draft->find("draftId")->as_string();
  }
  ReportSettings settings(const TlsStub& stub) const {
    ReportSettings s = quiet_settings();
    // The blanks at both ends are part of the test: the sends that succeed below do so with this
    // value, so the service has to cope with them.
    s.endpoint = " https://reports.maker.test/api/telemetry/event ";
    s.transport = stub.transport();
    return s;
  }
  tasks::DiagnosticService diagnostics_;
};

// Answers with the ID found in the uploaded body, as a receipt counts only for its own report. An
// unreadable body gives an empty ID. The extra text is pasted in before the closing brace, so it
// has to bring its own leading comma.
std::string receipt(const StubRequest& r, bool accepted = true, std::string extra = "") {
  auto body = json::parse(r.body);
  std::string id = body ? body->find("reportId")->as_string() : "";
  return R"({"reportId":")" + id + R"(","accepted":)" + (accepted ? "true" : "false") + extra + "}";
}

TEST_F(ReportSendTest, AnAcceptedReceiptIsSentOnceWithTheReportHeader) {
  TlsStub stub({"reports.maker.test"},
               [](const StubRequest& r) { return http_reply(201, receipt(r)); });
  ReportService reports(diagnostics_, settings(stub));
  std::string draft = prepared(reports);
  auto sent = reports.send(draft);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->accepted);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers["x-quintavor-report"], "diagnostic-v1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(json::parse(seen[0].body)->find("reportId")->as_string(), sent->reportId);
  // Sending the same draft again succeeds with the first receipt's ID, and the request count of 1
  // below shows that nothing was uploaded for it.
  auto again = reports.send(draft);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reportId, sent->reportId);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(ReportSendTest, RefusedAnswersAreUnavailableAndTheReportCanBeSentAgain) {
  // The stub's handler reads this by reference. It is changed only between sends, each of which
  // has returned before the next value is set.
  std::string mode;
  TlsStub stub({"reports.maker.test"}, [&](const StubRequest& r) {
    if (mode == "refused") return http_reply(200, receipt(r, false));
    if (mode == "other")
      return http_reply(200,
                        R"({"reportId":"0f8fad5b-d9cb-469f-a165-70867728950e","accepted":true})");
    // Each of these answers is wrong in one respect. This one has the right ID and acceptance but
    // an unknown field, the 500 carries a good receipt under a failing status, and the big one is
    // still valid JSON but padded with 5000 blanks.
    if (mode == "extra") return http_reply(200, receipt(r, true, R"(,"more":1)"));
    if (mode == "redirect") return testing::redirect_reply("https://reports.maker.test/ok");
    if (mode == "500") return http_reply(500, receipt(r));
    if (mode == "big") return http_reply(200, receipt(r) + std::string(5000, ' '));
    if (mode == "garbled") return http_reply(200, "{");
    return http_reply(200, receipt(r));
  });
  ReportService reports(diagnostics_, settings(stub));
  std::string draft = prepared(reports);
  // The same draft goes through seven failures in a row, so a failed send must neither use it up
  // nor leave it marked as sent. The final send shows that it still works.
  for (const char* m : {"refused", "other", "extra", "redirect", "500", "big", "garbled"}) {
    mode = m;
    auto r = reports.send(draft);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().code, "report_unavailable") << m;
  }
  mode = "ok";
  EXPECT_TRUE(reports.send(draft));
}

TEST_F(ReportSendTest, WithoutAnHttpsEndpointNothingIsSent) {
  TlsStub stub({"reports.maker.test"},
               [](const StubRequest& r) { return http_reply(200, receipt(r)); });
  for (const char* endpoint : {"", "http://reports.maker.test/api/telemetry/event"}) {
    ReportSettings s = settings(stub);
    s.endpoint = endpoint;
    ReportService reports(diagnostics_, s);
    auto r = reports.send(prepared(reports));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "report_unavailable");
  }
  EXPECT_EQ(stub.request_count(), 0u);
  // The settings from the build have no endpoint here either, so a service using them unchanged
  // falls under the empty case above.
  EXPECT_TRUE(ReportSettings::from_build().endpoint.empty());
}

TEST_F(ReportSendTest, ASecondSendWhileUploadingIsBusyAndASilentServiceEndsInTenSeconds) {
  std::atomic<int> seen{0};
  TlsStub stub({"reports.maker.test"}, [&](const StubRequest& r) {
    // Only the first request is left without an answer. A later one gets a proper receipt, so if
    // the concurrent send below reached the stub it would succeed instead of being busy.
    return ++seen == 1 ? StubReply{{}, true} : http_reply(200, receipt(r));
  });
  ReportService reports(diagnostics_, settings(stub));
  std::string draft = prepared(reports);
  auto start = std::chrono::steady_clock::now();
  // Runs on its own thread because send() blocks until the upload ends, and the test has to call
  // it again in the meantime.
  auto first = std::async(std::launch::async, [&] { return reports.send(draft); });
  // Waiting until the request has reached the stub makes sure the first send is under way. Without
  // it the second call could get in first and become the silent upload.
  ASSERT_TRUE(stub.wait_for_requests(1, 20s));
  auto busy = reports.send(draft);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "report_busy");
  auto r = first.get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "report_unavailable");
  // The clock started before the first send, so the span covers its whole wait. The bounds leave a
  // margin around ten seconds: giving up at once fails the lower one, and hanging fails the upper
  // one.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  // The in-flight mark is cleared: the next try uploads again.
  EXPECT_TRUE(reports.send(draft));
}

}  // namespace
}  // namespace tz::app::reports
