// The model export tools as an agent uses them: the official MCP SDK client (which checks every
// answer against the tool's output schema) starts, reads, confirms and cancels export jobs on
// the loopback endpoint, while the test plays the page's executor through the IPC table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>

#include "app/exports/agent_fixture.h"
#include "app/mcp/exports/tools.h"
#include "app/mcp/server.h"
#include "app/peer_process.h"
#include "core/files/fs.h"

namespace tz::app::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

// Passed to the peer script as its first argument by every agent() call.
const stdfs::path kPeers = stdfs::path(TZ_BINARY_DIR) / "peers";
const stdfs::path kScript = stdfs::path(TZ_SOURCE_DIR) / "tests/app/mcp/peer";

using tz::testing::run_peer_command;

// Looks a key up without failing: a value that is not an object, or an object without the key,
// gives a shared default Value. Nested lookups such as at(at(x, "error"), "code") are therefore
// fine at any depth, and comparing with Value() accepts an absent key. The result refers into v,
// so v has to outlive it.
const Value& at(const Value& v, std::string_view key) {
  static const Value missing;
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : missing;
}

// Runs a real endpoint over the base fixture's jobs and tasks. Tests act on both sides of it:
// agent() goes through a node process and HTTP port, while report() and run_ply() move the same
// job forward from the executor's side.
class ExportTools : public exports::testing::AgentExports {
 protected:
  void SetUp() override {
    AgentExports::SetUp();
    // The skip returns from SetUp before the endpoint exists. TearDown still runs then, and
    // resetting the empty pointer does nothing.
    if (std::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is missing";
    int status = 0;
    run_peer_command(
        fmt::format("'{}' '{}' 2>&1", (kScript / "install-mcp-sdk").string(), TZ_BINARY_DIR),
        &status);
    // A fatal failure here keeps the test body from running without the SDK.
    ASSERT_EQ(status, 0);
    McpTools tools;
    tools.settings.enabled = true;
    // A borrowed pointer: the fixture keeps ownership of the jobs, which the endpoint's tools go
    // on using after SetUp returns.
    tools.jobs = jobs.get();
    tools.tasks = tasks;
    tools.engine_paths = [] { return engines::EnginePaths::from_root("/nonexistent"); };
    // The process id picks the first port, so that test processes running side by side tend to
    // start apart: process 12345 begins at 45000 + 345 = 45345. A port that cannot be used moves
    // the search up by one, and the break leaves the working number in port for agent().
    for (port = static_cast<uint16_t>(45000 + ::getpid() % 2000);; ++port) {
      auto e = Endpoint::start(tools, port);
      if (e) {
        endpoint = std::move(*e);
        break;
      }
    }
  }
  void TearDown() override {
    // The endpoint goes first because its tools hold the raw jobs pointer from the fixture that is
    // torn down next.
    endpoint.reset();
    AgentExports::TearDown();
  }

  // Each call's structured answer, in order; one SDK client makes them all.
  std::vector<Value> agent(const std::vector<std::pair<std::string, std::string>>& list) {
    Value input = Value::array();
    for (const auto& [name, args] : list) {
      Value c = Value::object();
      c.set("name", Value(name));
      auto parsed = json::parse(args);
      // Arguments that do not parse fail the test but are still sent as an empty object, which
      // keeps answers lined up with calls.
      EXPECT_TRUE(parsed) << args;
      c.set("arguments", parsed ? *parsed : Value::object());
      input.push_back(std::move(c));
    }
    const stdfs::path file = dir / "calls.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it as its input.
    std::ofstream(file) << input.dump();
    int status = 0;
    // Unlike the install command, this one does not merge standard error into the output, which
    // has to parse as a single JSON array.
    const std::string out = run_peer_command(
        fmt::format("node '{}' '{}' {} calls < '{}'", (kScript / "mcp_peer.mjs").string(),
                    kPeers.string(), port, file.string()),
        &status);
    EXPECT_EQ(status, 0) << out;
    auto parsed = json::parse(out);
    EXPECT_TRUE(parsed && parsed->is_array()) << out;
    std::vector<Value> results;
    // Output that is not an array gives an empty list, which is why callers assert the size before
    // they index the answers.
    if (!parsed || !parsed->is_array()) return results;
    for (const auto& r : parsed->items()) {
      EXPECT_EQ(at(r, "thrown"), Value()) << "an answer failed its schema: " << r.dump();
      // An answer without structured content is kept as a default Value, so results[i] still
      // belongs to list[i].
      results.push_back(at(r, "structuredContent"));
    }
    EXPECT_EQ(results.size(), list.size());
    return results;
  }
  // Joins an error as "CODE message", and gives an empty string when the answer has no error
  // object. Comparing with "" thus checks that a call succeeded.
  static std::string code(const Value& answer) {
    const Value& e = at(answer, "error");
    return e.is_object() ? at(e, "code").as_string() + " " + at(e, "message").as_string() : "";
  }

  uint16_t port = 0;
  std::unique_ptr<Endpoint> endpoint;
};

TEST_F(ExportTools, AnSpzExportWaitsForItsConfirmationAndOnlyTheRightIdAnswersIt) {
  ready(executor);
  // The two starts differ only in the spelling of the project key. The camelCase one is refused as
  // an invalid argument, so it does not reach the busy check although the first export is already
  // active.
  auto started = agent(
      {{"start_model_export",
        fmt::format(R"({{"project_id":"{}","format":"spz","client_request_id":"a"}})", project)},
       {"start_model_export",
        fmt::format(R"({{"projectId":"{}","format":"spz","client_request_id":"a"}})", project)}});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(at(started[0], "phase"), Value("starting"));
  EXPECT_EQ(at(started[0], "confirmation"), Value());
  EXPECT_EQ(code(started[1]), "INVALID_ARGUMENT 工具参数无效");
  const std::string id = at(started[0], "export_id").as_string();

  // The executor finds the model outside SPZ's range and asks.
  ok(report(id, "preparing"));
  // Id 77 is what the agent has to send back; the extra text is spliced into the report after its
  // common fields.
  ok(report(id, "awaiting_confirmation",
            R"(,"confirmationId":77,"adjustment":{"center":[5000,0,0],"scale":0.5})"));
  const std::string export_arg = fmt::format(R"({{"export_id":"{}"}})", id);
  // The order matters, since each call meets the state the previous one left: read the question,
  // answer with the wrong id 76, accept with 77, repeat 77 once the question is used up, try a
  // second export while this one is active, cancel, and read the final phase.
  auto answers = agent({
      {"get_model_export_status", export_arg},
      {"confirm_model_export",
       fmt::format(R"({{"export_id":"{}","confirmation_id":76,"accepted":true}})", id)},
      {"confirm_model_export",
       fmt::format(R"({{"export_id":"{}","confirmation_id":77,"accepted":true}})", id)},
      {"confirm_model_export",
       fmt::format(R"({{"export_id":"{}","confirmation_id":77,"accepted":true}})", id)},
      {"start_model_export",
       fmt::format(R"({{"project_id":"{}","format":"ply","client_request_id":"b"}})", project)},
      {"cancel_model_export", export_arg},
      {"get_model_export_status", export_arg},
  });
  ASSERT_EQ(answers.size(), 7u);
  const Value& question = at(answers[0], "confirmation");
  EXPECT_EQ(at(answers[0], "phase"), Value("awaiting_confirmation"));
  EXPECT_EQ(at(question, "confirmation_id"), Value(77));
  EXPECT_EQ(at(at(question, "adjustment"), "scale"), Value(0.5));
  EXPECT_EQ(at(at(question, "title"), "zh-CN"), Value("是否自动调整模型坐标"));
  EXPECT_EQ(at(at(question, "confirm_label"), "en"), Value("Adjust and export"));
  EXPECT_EQ(at(at(question, "cancel_label"), "zh-CN"), Value("取消"));
  const std::string description = at(at(question, "description"), "en").as_string();
  EXPECT_TRUE(
      description.starts_with("Current model coordinates exceed the range SPZ can represent.\n\n"))
      << description;
  // Two of the six line breaks belong to the opening checked above, so four more come in the text
  // after it.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 6);

  EXPECT_EQ(code(answers[1]), "STALE_CONFIRMATION No matching pending SPZ confirmation");
  // Acceptance works here although the wrong id came first: a stale answer leaves the question
  // pending. The job returns to preparing and its question is gone.
  EXPECT_EQ(at(answers[2], "phase"), Value("preparing"));
  EXPECT_EQ(at(answers[2], "confirmation"), Value());
  EXPECT_EQ(code(answers[3]), "STALE_CONFIRMATION No matching pending SPZ confirmation");
  EXPECT_EQ(code(answers[4]), "EXPORT_BUSY Another export is active");
  EXPECT_EQ(at(answers[5], "phase"), Value("cancelled"));
  EXPECT_EQ(at(answers[6], "phase"), Value("cancelled"));

  auto control = events.of("mcp-model-export-control");
  // Three confirmations and one cancellation were sent, but the two stale confirmations produce no
  // event for the executor.
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(
      control[0].dump(),
      fmt::format(R"({{"action":"confirm","confirmationId":77,"executorId":"{}","exportId":"{}"}})",
                  executor, id));
  EXPECT_EQ(at(control[1], "action"), Value("cancel"));
  // Cancelling also frees the export slot that had refused the PLY start.
  EXPECT_FALSE(exports::desktop_exports().export_busy());
}

TEST_F(ExportTools, AnAgentSeesAPlyExportCompleteWithItsPublishedFile) {
  ready(executor);
  // The status call comes second in the same batch, so it sees the export just started as the
  // active one.
  auto started = agent(
      {{"start_model_export",
        fmt::format(R"({{"project_id":"{}","format":"ply","client_request_id":"p"}})", project)},
       {"get_app_status", "{}"}});
  ASSERT_EQ(started.size(), 2u);
  const std::string id = at(started[0], "export_id").as_string();
  const Value& availability = at(started[1], "model_export");
  EXPECT_EQ(at(availability, "executor_ready"), Value(true));
  EXPECT_EQ(at(availability, "busy"), Value(true));
  EXPECT_EQ(at(at(availability, "active_export"), "export_id"), Value(id));
  auto job = jobs->status(id);
  ASSERT_TRUE(job);
  // Plays the executor's whole part for this job, so the next status call finds it finished.
  run_ply(*job);
  // The second id is a fresh UUID: well formed but unknown, so the answer is about the job and not
  // about the argument.
  auto done = agent(
      {{"get_model_export_status", fmt::format(R"({{"export_id":"{}"}})", id)},
       {"get_model_export_status", fmt::format(R"({{"export_id":"{}"}})", crypto::uuid_v4())}});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(at(done[0], "phase"), Value("completed"));
  EXPECT_EQ(at(done[0], "progress"), Value(100.0));
  const std::string path = at(at(done[0], "result"), "path").as_string();
  // The published name is built from the job's session id, not from the export id the agent holds.
  EXPECT_EQ(stdfs::path(path).filename(), fmt::format("mcp-{}.ply", job->session_id));
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(at(at(done[0], "result"), "splat_count"), Value(50));
  EXPECT_EQ(code(done[1]), "EXPORT_NOT_FOUND Export job not found");
}

// A model that is no longer a regular file when the page reads it fails the job: the agent sees
// the failure with the code and the message the executor reported, as they were given. A start
// that the reservation refuses answers TASK_ERROR with the refusal's display text.
TEST_F(ExportTools, AFailureAndARefusalKeepTheirOwnTexts) {
  ready(executor);
  auto started = agent(
      {{"start_model_export",
        fmt::format(R"({{"project_id":"{}","format":"ply","client_request_id":"f"}})", project)}});
  ASSERT_EQ(started.size(), 1u);
  const std::string id = at(started[0], "export_id").as_string();
  // The model is swapped only after the start was accepted, so the failure belongs to a running
  // job and not to the start.
  stdfs::remove(folder / "final.ply");
  // A plain blocking open of a pipe for reading waits for a writer, so the test would hang below
  // if the read did not refuse it.
  ASSERT_EQ(::mkfifo((folder / "final.ply").c_str(), 0644), 0);
  // The page relays the refusal of its read of the model as the job's failure.
  auto opened = fs::open(folder / "final.ply", O_RDONLY);
  ASSERT_FALSE(opened);
  const std::string text = opened.error().display();
  // The message has to contain the full path, so that the comparisons below would notice a path
  // being shortened or removed on its way to the agent.
  ASSERT_NE(text.find((folder / "final.ply").string()), std::string::npos) << text;
  // Dumping the text as a JSON value adds the quotes and escapes it needs inside the report.
  ok(report(id, "failed",
            fmt::format(R"(,"errorCode":"IO_ERROR","error":{})", json::Value(text).dump())));
  auto failed = agent({{"get_model_export_status", fmt::format(R"({{"export_id":"{}"}})", id)}});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(at(failed[0], "phase"), Value("failed"));
  Value error = Value::object();
  error.set("code", "IO_ERROR");
  error.set("message", text);
  EXPECT_EQ(at(failed[0], "error").dump(), error.dump());
  // The stored job is compared too, which shows the text is kept unchanged and not just answered
  // that way.
  auto stored = jobs->status(id);
  ASSERT_TRUE(stored && stored->error);
  EXPECT_EQ(stored->error->dump(), error.dump());

  // The project's exports folder is a link: the reservation's refusal, as it words it.
  stdfs::remove(folder / "final.ply");
  // A regular model is put back so that the redirected folder is what the next start is refused
  // for.
  std::ofstream(folder / "final.ply", std::ios::binary) << exports::testing::small_model(50);
  stdfs::create_directories(dir / "elsewhere");
  // The folder has to go first, because a link cannot be created over an existing name.
  stdfs::remove_all(folder / "exports");
  stdfs::create_directory_symlink(dir / "elsewhere", folder / "exports");
  auto refused = agent(
      {{"start_model_export",
        fmt::format(R"({{"project_id":"{}","format":"ply","client_request_id":"g"}})", project)}});
  ASSERT_EQ(refused.size(), 1u);
  // The code is TASK_ERROR and not EXPORT_BUSY, so the failed job above no longer holds the export
  // slot.
  EXPECT_EQ(code(refused[0]),
            "TASK_ERROR 外部进程执行失败：Export directory must not be redirected");
}

TEST(ExportToolsWithoutWindow, EveryToolNeedsTheDesktop) {
  for (std::string_view tool : {"start_model_export", "get_model_export_status",
                                "confirm_model_export", "cancel_model_export"}) {
    // The arguments are empty for tools that need ids, yet the error is about the desktop: its
    // absence is reported before any missing argument.
    auto r = export_tool(nullptr, tool, Value::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "EXPORT_EXECUTOR_UNAVAILABLE: Desktop application required");
  }
  // Availability differs from the tools: without a desktop it still answers, as idle and not
  // ready, with the full list of formats.
  auto a = export_availability(nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(
      a->dump(),
      R"({"active_export":null,"busy":false,"executor_ready":false,"formats":["ply","compressed_ply","spz","sog"]})");
}

// The job file cannot be read: get_app_status fails with the file's error rather than answering
// without it, every later call tries the file again, and once it is repaired the status answers.
TEST_F(ExportTools, AnUnreadableJobFileFailsTheStatusCallUntilItIsRepaired) {
  // The name labels failures; spoil receives the job file's path while its folder exists and is
  // empty.
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"a folder in its place", [](const stdfs::path& f) { stdfs::create_directories(f); }},
      {"a file where its folder is",
       [](const stdfs::path& f) {
         // With a regular file in the folder's place, the job file's path can no longer be
         // resolved.
         stdfs::remove_all(f.parent_path());
         std::ofstream(f.parent_path()) << "x";
       }},
      {"a link to itself", [](const stdfs::path& f) { stdfs::create_symlink(f, f); }},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case left, be it a folder, a file or a link. The endpoint stays
    // the same throughout, so a remembered result would show in a later case.
    stdfs::remove_all(job_file.parent_path());
    stdfs::create_directories(job_file.parent_path());
    c.spoil(job_file);
    auto status = agent({{"get_app_status", "{}"}});
    ASSERT_EQ(status.size(), 1u) << c.name;
    // Only the code is compared, since the rest of the message depends on how the file was
    // spoiled.
    EXPECT_TRUE(code(status[0]).starts_with("IO_ERROR ")) << c.name << ": " << status[0].dump();
    EXPECT_EQ(at(status[0], "model_export"), Value()) << c.name << ": " << status[0].dump();
  }
  // Repaired means an empty folder: a job file that does not exist counts as having no jobs, not
  // as an error.
  stdfs::remove_all(job_file.parent_path());
  stdfs::create_directories(job_file.parent_path());
  auto status = agent({{"get_app_status", "{}"}});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(code(status[0]), "") << status[0].dump();
  // No executor was made ready in this test, so false is the expected answer here and not a
  // leftover of the failures.
  EXPECT_EQ(at(at(status[0], "model_export"), "executor_ready"), Value(false)) << status[0].dump();
  EXPECT_TRUE(at(status[0], "engines").is_array()) << status[0].dump();
}

}  // namespace
}  // namespace tz::app::mcp
