#pragma once
// The agents' export jobs over a registered project: a job controller of its own over the
// desktop's model export sessions, writing its job file into the temporary home, the IPC command
// table that the page's executor calls, and a recorder of the events sent to the page. The test
// plays the executor through the table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/table.h"
#include "app/editor/preview.h"
#include "app/exports/agent/jobs.h"
#include "app/exports/controller.h"
#include "app/exports/event_log.h"
#include "app/registered_project.h"
#include "core/records/crypto.h"
#include "project/test_env.h"

namespace tz::app::exports::testing {

namespace stdfs = std::filesystem;
using bus::Answer;

inline std::string small_model(uint32_t rows) {
  return tz::testing::gaussian_ply(rows, [](uint32_t i) {
    tz::testing::GaussianRow row{};
    row[0] = static_cast<float>(i % 10) * 0.1f;
    row[1] = static_cast<float>(i / 10) * 0.1f;
    row[10] = 1.0f;
    return row;
  });
}

class AgentExports : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    editor::desktop_preview().page_loaded();
    folder = home / "Documents" / "Quintavor" / "scan";
    project = tz::testing::register_completed_project(folder, "/videos/clip.mp4", small_model(50));
    // Beside the application data (which holds the catalogue), so a test can take it away.
    job_file = dir / "exports-state" / "mcp-exports.json";
    stdfs::create_directories(job_file.parent_path());
    open_jobs();
  }
  void TearDown() override {
    jobs.reset();
    editor::desktop_preview().page_loaded();
    desktop_exports().set_events(nullptr);
    TempHome::TearDown();
  }

  // A controller as a new start of the program would make it (the file is read again).
  void open_jobs(std::chrono::milliseconds acknowledge = std::chrono::seconds(10)) {
    jobs.reset();
    // The context's default is the desktop's controller; made first, so that this one is the
    // sessions' owner.
    commands::Context context{tasks,
                              [] { return engines::EnginePaths::from_root("/nonexistent"); }};
    jobs = std::make_unique<JobController>(desktop_exports(), JobOptions{job_file, acknowledge});
    jobs->set_events(&events);
    jobs->set_tasks(tasks);
    context.jobs = jobs.get();
    table = commands::build_table(context);
  }

  Answer call_with(std::string name, const json::Value& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> got;
    bus::Reply reply(name, [&](Answer a) {
      std::lock_guard lock(m);
      got = std::move(a);
      cv.notify_all();
    });
    EXPECT_TRUE(table.dispatch(bus::Request{name, args, {}}, reply));
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); });
    return got ? *got : Answer::error_text("no answer");
  }
  Answer call(std::string name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return call_with(std::move(name), parsed ? *parsed : json::Value::object());
  }
  static json::Value ok(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Value) << a.value.dump();
    return a.kind == Answer::Kind::Value ? a.value : json::Value();
  }
  // "CODE message" of a service error answer, or the text of a plain one.
  static std::string refusal(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Error) << a.value.dump();
    if (a.value.is_string()) return a.value.as_string();
    const json::Value* code = a.value.find("code");
    const json::Value* message = a.value.find("message");
    return code && message ? code->as_string() + " " + message->as_string() : a.value.dump();
  }

  void ready(const std::string& executor) {
    ok(call("mcp_export_executor_ready", fmt::format(R"({{"executorId":"{}"}})", executor)));
  }
  Answer report(const std::string& export_id, std::string_view phase, std::string_view extra = "") {
    return call("update_mcp_model_export",
                fmt::format(R"({{"update":{{"exportId":"{}","executorId":"{}","phase":"{}"{}}}}})",
                            export_id, executor, phase, extra));
  }
  // Waits (by the clock, generously) until no export session is left.
  static bool sessions_end() {
    for (int i = 0; i < 1500 && desktop_exports().export_busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !desktop_exports().export_busy();
  }
  // Waits (by the clock, generously) until the job reaches `phase`.
  Phase wait_for(const std::string& export_id, Phase phase,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto job = jobs->status(export_id);
      if (!job) return Phase::Failed;
      if (job->phase == phase || std::chrono::steady_clock::now() > end) return job->phase;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The executor's work on a started PLY job, from the work message to the completion.
  json::Value run_ply(const Job& job) {
    const std::string& s = job.session_id;
    EXPECT_EQ(ok(report(job.export_id, "preparing")), json::Value());
    ok(call("prepare_gaussian_model_export", fmt::format(R"({{"exportId":"{}"}})", s)));
    EXPECT_EQ(ok(report(job.export_id, "encoding", R"(,"progress":10)")), json::Value());
    ok(call("start_gaussian_model_encoding",
            fmt::format(R"({{"exportId":"{}","format":"ply"}})", s)));
    ok(report(job.export_id, "validating"));
    ok(report(job.export_id, "publishing"));
    return ok(call("complete_gaussian_model_export",
                   fmt::format(R"({{"exportId":"{}","validation":null}})", s)));
  }

  EventLog events;
  stdfs::path folder, job_file;
  std::string project;
  std::string executor = crypto::uuid_v4();
  tasks::TaskService tasks =
      tasks::TaskService::at(stdfs::temp_directory_path() / "tz-agent-export-tasks");
  std::unique_ptr<JobController> jobs;
  bus::CommandTable table;
};

}  // namespace tz::app::exports::testing
