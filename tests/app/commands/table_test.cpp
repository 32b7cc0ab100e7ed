/*
 * Sends requests through the command table by name with JSON arguments and checks the answers that
 * come back through a reply callback. Call turns that callback into a blocking call: it stores the
 * answer under a mutex and wakes the test, so a handler may answer from another thread. Each test
 * builds its own table over a task service in a temporary folder, mostly with an engines root that
 * does not exist. The checks cover the list of names, the text of commands not built yet, the two
 * forms of errors and the reuse of a GPU decision.
 */
#include "app/commands/table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "engines/colmap/check.h"
#include "engines/fixture.h"

namespace tz::app::commands {
namespace {

namespace stdfs = std::filesystem;

// Serves one request. The wait in run() ends as soon as got holds an answer, so a second run() on
// the same object would return the first answer again; take a fresh Call for each request. The
// mutex guards got, which the reply callback may fill from another thread.
struct Call {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bus::Answer> got;

  bus::Answer run(const bus::CommandTable& table, std::string name,
                  json::Value args = json::Value::object()) {
    // The callback holds a pointer to this Call, so the object has to live until the answer has
    // arrived. Answers are appended rather than overwritten, which lets the size check below
    // notice a handler that answered twice before the caller woke.
    bus::Reply reply(name, [this](bus::Answer a) {
      std::lock_guard lock(m);
      got.push_back(std::move(a));
      cv.notify_all();
    });
    EXPECT_TRUE(table.dispatch(bus::Request{name, std::move(args), {}}, reply)) << name;
    std::unique_lock lock(m);
    // The predicate is tested before sleeping, so an answer given inside dispatch() is not missed.
    // After 60 seconds without one the wait gives up, the size check records the failure, and an
    // error answer stands in, because front() on an empty vector is undefined.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? bus::Answer::error_text("no answer") : got.front();
  }
};

Context missing_engines_context(const stdfs::path& tasks_dir) {
  return Context{tasks::TaskService::at(tasks_dir),
                 [] { return engines::EnginePaths::from_root("/nonexistent/engines"); },
                 {}};
}

// The process id keeps test programs that run at the same time apart, and clearing the folder
// first removes what an earlier process with the same id left behind. Two calls with one name in
// the same process share a path, and the second wipes the first, so each test passes its own name.
stdfs::path temp_dir(std::string_view name) {
  stdfs::path p = stdfs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

TEST(CommandNames, All86AreRegisteredAndNoneIsNotFound) {
  const auto& names = command_names();
  EXPECT_EQ(names.size(), 86u);
  // The size alone would accept a repeated name: 85 different names and one duplicate still make
  // 86 entries, but only 85 members of the set.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 86u);
  auto table = build_table(missing_engines_context(temp_dir("command-names")));
  const std::set<std::string_view> built = {
      "check_engines", "check_colmap_acceleration", "get_shared_tasks", "get_shared_task",
      // the task and project commands
      "create_gui_task", "start_gui_task", "start_pipeline", "resume_pipeline",
      "get_project_overview", "cancel_shared_task", "cancel_pipeline", "set_planner_enabled",
      "set_projects_root", "get_project_task_detail", "delete_project", "get_gpu_settings",
      "set_gpu_settings", "read_shared_task_logs", "open_project_location",
      "get_app_runtime_status", "resume_gui_task", "start_gui_inputs",
      // the model viewer's commands
      "prepare_gaussian_preview", "read_gaussian_preview_chunk", "release_gaussian_preview",
      "begin_gaussian_edit_save", "commit_gaussian_edit_save", "save_gaussian_transform",
      "reset_gaussian_edits", "apply_gaussian_cleanup", "prepare_editor_model",
      // the input analysis and re-shoot commands
      "analyze_input", "probe_and_plan", "classify_dropped_input", "classify_generation_paths",
      "classify_material_paths", "detect_image_gps", "detect_material_gps",
      "inspect_material_inputs", "estimate_material_inputs", "estimate_project_runtime",
      "inspect_reshoot_source", "probe_reshoot_input", "start_gui_reshoot",
      "start_incremental_reshoot_pipeline",
      // the exports
      "export_ply", "export_transformed_gaussian", "begin_gaussian_video_export",
      "commit_gaussian_video_export", "cancel_gaussian_video_export", "begin_gaussian_html_export",
      "commit_gaussian_html_export", "cancel_gaussian_html_export", "begin_gaussian_model_export",
      "prepare_gaussian_model_export", "start_gaussian_model_encoding",
      "read_gaussian_model_export_chunk", "write_gaussian_model_export_chunk",
      "complete_gaussian_model_export", "cancel_gaussian_model_export",
      // telemetry consent, the update check and diagnostic reports
      "initialize_telemetry", "set_telemetry_consent", "check_app_update", "prepare_error_report",
      "send_error_report",
      // the model import
      "select_gaussian_import_source", "probe_gaussian_import", "begin_gaussian_import",
      "read_gaussian_import_chunk", "write_gaussian_import_chunk", "cancel_gaussian_import",
      "complete_gaussian_import", "relink_imported_project",
      // the page's export executor
      "mcp_export_executor_ready", "mcp_export_executor_stopped", "update_mcp_model_export"};
  for (std::string_view name : names) {
    ASSERT_TRUE(table.contains(name)) << name;
    // The names in the set have handlers with answers of their own and are not run here. Any other
    // name must answer the unbuilt text, so a command that gains a handler has to be added to the
    // set, or the checks below fail for it.
    if (built.count(name)) continue;
    Call call;
    bus::Answer a = call.run(table, std::string(name));
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << name;
    EXPECT_EQ(a.value.as_string(), bus::unbuilt_text(name));
  }
}

// Missing programs are a normal state for this command: the answer is a value with one entry per
// program and exists set to false. The acceleration check likewise answers a value that names the
// cpu backend, not an error.
TEST(CheckEngines, WithoutAnEnginesFolderEveryProgramIsReportedMissingNotAsAnError) {
  auto table = build_table(missing_engines_context(temp_dir("check-engines")));
  Call first, second;
  // Two calls issued together both answer complete lists.
  std::thread other([&] { second.run(table, "check_engines"); });
  bus::Answer a = first.run(table, "check_engines");
  other.join();
  // The second answer is read straight from its Call without the lock, which is allowed only
  // because the thread was joined above. at(0) throws if that thread got no answer, where an index
  // would read past the end.
  for (const bus::Answer* answer : {&a, &second.got.at(0)}) {
    ASSERT_EQ(answer->kind, bus::Answer::Kind::Value);
    ASSERT_EQ(answer->value.items().size(), 4u);
    std::vector<std::string> kinds;
    for (const auto& status : answer->value.items()) {
      kinds.push_back(status.find("kind")->as_string());
      EXPECT_FALSE(status.find("exists")->as_bool());
    }
    // Vectors compare in order, so the sequence of the four programs is part of what is checked,
    // not just their presence.
    EXPECT_EQ(kinds, (std::vector<std::string>{"ffmpeg", "ffprobe", "colmap", "brush"}));
  }
  Call acceleration;
  bus::Answer status = acceleration.run(table, "check_colmap_acceleration");
  ASSERT_EQ(status.kind, bus::Answer::Kind::Value);
  EXPECT_EQ(status.value.find("backend")->as_string(), "cpu");
}

// The engine screen answers from a recent GPU decision of the process instead of probing again
// (and never queues behind a probe that runs): a device gone since then still shows as it was.
class CheckEnginesProbe : public engines::testing::EnginesTest {};

TEST_F(CheckEnginesProbe, TheEngineScreenReusesTheRecentGpuDecision) {
  const stdfs::path root = tmp.path() / "engines";
  engines::testing::make_engines_dir(root, engines::testing::EngineDirOptions{"cuda", "", true});
  use_nvidia_smi("");
  // This direct call makes the decision that the command has to find later. It must come before
  // nvidia-smi is switched to its no-gpu form below; in the other order there would be no earlier
  // GpuReady decision to reuse.
  ASSERT_EQ(engines::check_colmap_acceleration(engines::EnginePaths::from_root(root)).reasonCode,
            engines::AccelerationReasonCode::GpuReady);
  use_nvidia_smi("no-gpu");
  auto table = build_table(Context{tasks::TaskService::at(tmp.path() / "tasks"),
                                   [root] { return engines::EnginePaths::from_root(root); },
                                   {}});
  Call call;
  bus::Answer a = call.run(table, "check_engines");
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value);
  // Points into the answer's own value, so it is valid while that answer lives. It stays null if
  // no entry is for colmap, and the check after the loop stops the test before it is followed.
  const json::Value* colmap = nullptr;
  for (const auto& status : a.value.items())
    if (status.find("kind")->as_string() == "colmap") colmap = &status;
  ASSERT_TRUE(colmap);
  EXPECT_EQ(colmap->find("acceleration")->find("reasonCode")->as_string(), "gpuReady");
}

TEST(SharedTask, ArgumentsAndServiceErrorsReachThePageInTheirForms) {
  auto table = build_table(missing_engines_context(temp_dir("shared-task")));
  struct Case {
    std::string args;
    std::string text_prefix;  // a plain text error, or empty for a service error object
  };
  const Case cases[] = {
      {"{}", "command get_shared_task missing required key taskId"},
      {R"({"taskId":5})", "invalid args `taskId` for command `get_shared_task`: "},
      {R"({"taskId":"not-a-uuid"})", "invalid args `taskId` for command `get_shared_task`: "},
      {R"({"taskId":"6f1c1f1e-8d64-4c1b-9a55-0b6d6d1d2a10"})", ""},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    Call call;
    bus::Answer a = call.run(table, "get_shared_task", *args);
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << c.args;
    // The first three cases fail while the arguments are read and come back as plain text. The
    // last one holds a well-formed id, gets as far as the service and returns an object whose code
    // can be tested.
    if (c.text_prefix.empty()) {
      ASSERT_TRUE(a.value.is_object()) << a.value.dump();
      EXPECT_EQ(a.value.find("code")->as_string(), "TASK_NOT_FOUND");
    } else {
      ASSERT_TRUE(a.value.is_string()) << a.value.dump();
      EXPECT_TRUE(a.value.as_string().starts_with(c.text_prefix)) << a.value.as_string();
    }
  }
  Call all;
  bus::Answer list = all.run(table, "get_shared_tasks");
  ASSERT_EQ(list.kind, bus::Answer::Kind::Value) << list.value.dump();
  EXPECT_TRUE(list.value.is_array());
}

// An argument that does not read is refused in one form: the key, the command and the reader's own
// words, with no display prefix of the library's errors.
TEST(ArgumentErrors, NameTheKeyAndTheCommandInTheReadersWords) {
  auto table = build_table(missing_engines_context(temp_dir("argument-errors")));
  struct Case {
    std::string command;
    std::string args;
    std::string text;
  };
  // The column counts characters of the arguments up to the closing quote of the refused value. In
  // the first case the path pair and its comma end at 17, the quality key with its colon at 27,
  // and "ultra" with its quotes fills 28 to 34. Changing, reordering or adding keys before the bad
  // value therefore changes the expected number.
  const Case cases[] = {
      {"probe_and_plan", R"({"path":"/v.mp4","quality":"ultra"})",
       "invalid args `quality` for command `probe_and_plan`: unknown variant `ultra`, expected "
       "one of `fast`, `balanced`, `high` at line 1 column 34"},
      {"probe_reshoot_input", R"({"projectId":"p","path":"/v.mp4","inputType":"photos"})",
       "invalid args `inputType` for command `probe_reshoot_input`: unknown variant `photos`, "
       "expected one of `images`, `video` at line 1 column 53"},
      {"apply_gaussian_cleanup", R"({"projectId":"p","strength":"max"})",
       "invalid args `strength` for command `apply_gaussian_cleanup`: unknown variant `max`, "
       "expected one of `light`, `normal`, `strong` at line 1 column 33"},
      {"create_gui_task",
       R"({"path":"/v.mp4","quality":"fast","projectsRoot":"/p","videoProjection":"fisheye"})",
       "invalid args `videoProjection` for command `create_gui_task`: unknown variant `fisheye`, "
       "expected one of `auto`, `perspective`, `equirectangular` at line 1 column 81"},
      {"create_gui_task",
       R"({"path":"/v.mp4","quality":"fast","projectsRoot":"/p","inputProjection":"cube"})",
       "invalid args `inputProjection` for command `create_gui_task`: unknown variant `cube`, "
       "expected one of `auto`, `perspective`, `equirectangular` at line 1 column 78"},
      {"create_gui_task",
       R"({"path":"/v.mp4","quality":"fast","projectsRoot":"/p","imageMatchingStrategy":"random"})",
       "invalid args `imageMatchingStrategy` for command `create_gui_task`: unknown variant "
       "`random`, expected one of `exhaustive`, `sequential` at line 1 column 86"},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    Call call;
    bus::Answer a = call.run(table, c.command, *args);
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << c.command;
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_EQ(a.value.as_string(), c.text) << c.command;
  }
}

}  // namespace
}  // namespace tz::app::commands
