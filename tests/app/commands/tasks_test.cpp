// The task and project commands through the IPC table, without the window: a scripted pipeline
// run stands in for the roads, everything else (task service, tasks.json, settings, catalogue)
// is real.
#include "app/commands/generation/tasks.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "app/commands/call.h"
#include "app/registered_project.h"
#include "app/telemetry/run_factory.h"
#include "app/telemetry/service.h"
#include "core/records/crypto.h"
#include "core/threads/job.h"
#include "core/unprivileged.h"
#include "image/test_support.h"
#include "media/panorama/identity.h"
#include "pipeline/publication/result.h"
#include "project/records/metadata.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "project/test_env.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/run/run_lock.h"
#include "tls_stub.h"

namespace tz::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tasks::testing::FakeFactory;

using testing::call;

// Text that is not JSON fails the test here but still returns an empty object, so the caller goes
// on to an ordinary refusal instead of dereferencing an empty result.
json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

// A key that is absent or does not hold a string gives a marker such as "<code absent>" instead of
// a null dereference. An equality check then fails with a message that names the key.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "<" + std::string(key) + " absent>";
}

// A run that ends at once with success. It reports one stage event and returns a fixed result, and
// the later checks for "/p/final.ply" and 42 splats show that an answer came from this run. The
// body writes no files and gives the same project id for each task, so tests that need a real
// project set it on the record themselves.
FakeFactory succeeding() {
  FakeFactory f;
  f.script.body = [](const tasks::RunObservers& o, const CancellationToken&, const std::string&) {
    o.on_event(tasks::testing::event(1, pipeline::EventKind::Stage,
                                     project::PipelineStage::ProbingVideo, 1));
    pipeline::PipelineResult r;
    r.projectId = "3b1f5f3e-8a52-4d43-9d0e-4f6f0b8f2a11";
    r.finalPly = "/p/final.ply";
    r.splatCount = 42;
    return Result<json::Value>(r.to_json());
  };
  return f;
}

// A run that reports one event and then sleeps on its cancellation token, so it stays running for
// as long as a test needs. It has no other way to end: a test that starts one must cancel it, or
// whatever waits for its result waits forever.
FakeFactory blocking() {
  FakeFactory f;
  f.script.body = [](const tasks::RunObservers& o, const CancellationToken& token,
                     const std::string&) -> Result<json::Value> {
    o.on_event(tasks::testing::event(1, pipeline::EventKind::Stage,
                                     project::PipelineStage::ExtractingFrames, 5));
    token.wait();
    return fail(Error::cancelled());
  };
  return f;
}

// Fixture with a temporary home, an empty projects folder and an input file. The service member is
// the one behind the table under test, so a test can send a command and then look at or edit the
// task records directly. Tests that need other engine paths, a folder opener or telemetry build
// their own Context, but still assign service first.
class TaskCommands : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stdfs::create_directories(dir / "projects");
    video = dir / "walk.mp4";
    // Plain text is enough here because creating a task and running the scripted body do not
    // decode the file. The test that probes its materials overwrites it with a real video.
    std::ofstream(video) << "not really a video";
  }
  // Replaces the service with a new one over the same folder. Called a second time within one
  // test, it acts as a restart of the program: the new service has to find the earlier tasks in
  // tasks.json.
  bus::CommandTable table(const FakeFactory& f) {
    service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(f.factory());
    return build_table(Context{service, [] { return engines::EnginePaths{}; }, {}});
  }
  // The extra text is pasted in as raw JSON before the closing brace, so it must begin with a
  // comma, as in ,"workspaceTaskId":"x". The paths go through json::Value to be quoted and
  // escaped; pasted in as they are, a path with a quote or backslash would break the object.
  json::Value create_args(std::string_view extra = "") {
    return obj(fmt::format(R"({{"path":{},"quality":"fast","projectsRoot":{}{}}})",
                           json::Value(video.string()).dump(),
                           json::Value((dir / "projects").string()).dump(), extra));
  }
  // Polls every 5 ms for at most 20 seconds. A status that lasts less than one interval can be
  // missed, so wait only for one that stays, such as Completed, or Running of a blocking run. The
  // statuses are compared as text to make a failure readable. A failed ASSERT leaves this helper,
  // not the calling test.
  void wait_status(const tasks::Uuid& id, tasks::TaskStatus status) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (service.get(id)->status != status && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(tasks::to_json_string(service.get(id)->status), tasks::to_json_string(status));
  }

  // A run of a new task that finished, then recorded as the given project's task.
  std::string finished_task_of(const bus::CommandTable& t, const std::string& project,
                               const stdfs::path& folder) {
    // The task is created and run through the commands, so its record carries a real run and a
    // stored result. Only the link to the project is written by hand afterwards.
    auto created = call(t, "create_gui_task", create_args());
    const std::string task_id = str(created.value, "task_id");
    auto started = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", task_id)));
    EXPECT_EQ(started.kind, bus::Answer::Kind::Value) << started.value.dump();
    wait_status(task_id, tasks::TaskStatus::Completed);
    auto records = service.records();
    // The scripted run reports its own fixed project id, so the record is pointed at the caller's
    // project and folder here. This edits the loaded registry directly; callers follow it with
    // service.persist() to put the change into tasks.json.
    auto& r = records->registry.tasks.at(task_id);
    r.project_id = project;
    r.project_path = folder;
    return task_id;
  }

  stdfs::path video;
  // The member needs a value before SetUp() has run. Each test assigns a service over its own
  // temporary folder before using it, so this path is not worked with.
  tasks::TaskService service = tasks::TaskService::at("/nonexistent");
};

// The older and newer spellings of a choice are sent together with different values. The record
// keeps a single entry for each, under the video name, and the value comes from the input
// spelling: equirectangular wins over perspective, and the real identity wins over "ignored". A
// policy that was not sent is filled in with version 7, and a missing GPU choice is stored as
// null.
TEST_F(TaskCommands, CreateGuiTaskFoldsTheChoicesIntoFiveParameters) {
  auto t = table(succeeding());
  auto identity = media::panorama::source_identity(video);
  ASSERT_TRUE(identity);
  const std::string id = crypto::uuid_v4();
  auto a =
      call(t, "create_gui_task",
           create_args(fmt::format(
               R"(,"workspaceTaskId":"{}","plannerEnabled":false,"videoProjection":"perspective",)"
               R"("inputProjection":"equirectangular","videoSourceIdentity":"ignored",)"
               R"("inputSourceIdentity":{},"imageMatchingStrategy":"sequential")",
               id, json::Value(*identity).dump())));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  EXPECT_EQ(str(a.value, "task_id"), id);
  EXPECT_EQ(str(a.value, "status"), "created");
  auto record = service.get(id);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->planner_enabled);
  ASSERT_TRUE(record->request_parameters);
  const json::Value& p = *record->request_parameters;
  EXPECT_EQ(str(p, "videoProjection"), "equirectangular");
  EXPECT_EQ(str(p, "videoSourceIdentity"), *identity);
  EXPECT_EQ(str(p, "imageMatchingStrategy"), "sequential");
  EXPECT_EQ(p.find("generationPolicy")->find("version")->as_uint(), 7u);
  EXPECT_TRUE(p.find("gpuSelection")->is_null());

  // The same id with the same request is the same task; with another request it is refused,
  // never answered with the old task as if it were the new one.
  const std::string same = fmt::format(
      R"(,"workspaceTaskId":"{}","plannerEnabled":false,"inputProjection":"equirectangular",)"
      R"("inputSourceIdentity":{},"imageMatchingStrategy":"sequential")",
      id, json::Value(*identity).dump());
  // This request leaves out the two overridden video keys that the first one sent, yet it counts
  // as the same request. What is compared is therefore the folded parameters, not the argument
  // text.
  auto again = call(t, "create_gui_task", create_args(same));
  ASSERT_EQ(again.kind, bus::Answer::Kind::Value) << again.value.dump();
  EXPECT_EQ(str(again.value, "task_id"), id);
  // Only the workspace id is repeated here. The planner flag, the projection, the identity and the
  // matching strategy all fall back to defaults, so the request differs from the stored one.
  auto other =
      call(t, "create_gui_task", create_args(fmt::format(R"(,"workspaceTaskId":"{}")", id)));
  ASSERT_EQ(other.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(str(other.value, "code"), "IDEMPOTENCY_CONFLICT");
}

// Every creation in this test is refused, which is what allows the last check to demand an empty
// task list. An empty message in a case means that only the code is compared.
TEST_F(TaskCommands, CreateGuiTaskRefusals) {
  auto t = table(succeeding());
  auto identity = media::panorama::source_identity(video);
  ASSERT_TRUE(identity);
  const std::string good = json::Value(*identity).dump();
  struct Case {
    std::string extra, code, message;
  };
  const std::vector<Case> cases = {
      {R"(,"inputSourceIdentity":"stale")", "INPUT_CHANGED",
       "素材文件已发生变化，请重新分析后再生成"},
      // The identity is checked before the workspace id.
      {R"(,"inputSourceIdentity":"stale","workspaceTaskId":"nope")", "INPUT_CHANGED", ""},
      {fmt::format(R"(,"inputSourceIdentity":{},"workspaceTaskId":"nope")", good),
       "INVALID_ARGUMENT", "工作区任务 ID 无效"},
      {R"(,"projectsRoot":"relative/root")", "INVALID_PATH", "项目根目录必须为绝对路径"},
  };
  for (const auto& c : cases) {
    json::Value args = create_args();
    // Drops the leading comma and wraps the rest in braces, so ,"projectsRoot":"relative/root"
    // becomes an object of its own. Its members are then set over the defaults one by one. Pasting
    // the text into create_args() would write projectsRoot twice in the same object.
    auto extra = obj("{" + c.extra.substr(1) + "}");
    for (const auto& m : extra.members()) args.set(m.key, m.value);
    auto a = call(t, "create_gui_task", args);
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << c.extra;
    EXPECT_EQ(str(a.value, "code"), c.code) << c.extra;
    if (!c.message.empty()) {
      EXPECT_EQ(str(a.value, "message"), c.message) << c.extra;
    }
  }
  // The video swapped for another file of the same size with its modification time copied is
  // not the one analysed.
  {
    // Size and modification time are made equal on purpose: both files hold 18 bytes, and the time
    // is copied before the rename, while the original is still there to read it from. An identity
    // built from the path, the size and that time alone would accept the swapped file.
    const stdfs::path planted = dir / "planted.mp4";
    std::ofstream(planted) << std::string(stdfs::file_size(video), 'x');
    stdfs::last_write_time(planted, stdfs::last_write_time(video));
    stdfs::rename(planted, video);
    auto swapped =
        call(t, "create_gui_task", create_args(fmt::format(R"(,"inputSourceIdentity":{})", good)));
    ASSERT_EQ(swapped.kind, bus::Answer::Kind::Error);
    EXPECT_EQ(str(swapped.value, "code"), "INPUT_CHANGED");
  }
  // A deleted input with an identity: the library's text under INPUT_CHANGED.
  stdfs::remove(video);
  // With the file gone there is no identity to compare, so this is a failed read and not a
  // mismatch. The code is the same as for a changed file, and the message is what tells the two
  // apart.
  auto gone = call(t, "create_gui_task", create_args(R"(,"inputSourceIdentity":"x")"));
  ASSERT_EQ(gone.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(str(gone.value, "code"), "INPUT_CHANGED");
  EXPECT_NE(str(gone.value, "message"), "素材文件已发生变化，请重新分析后再生成");
  // Arguments of the wrong form never reach the service.
  auto bad =
      call(t, "create_gui_task", obj(R"({"path":"/x","quality":"ultra","projectsRoot":"/p"})"));
  ASSERT_EQ(bad.kind, bus::Answer::Kind::Error);
  ASSERT_TRUE(bad.value.is_string());
  // Column 30 is the closing quote of "ultra": the path pair and its comma take 13 characters, the
  // quality key and colon reach 23, and the quoted value fills 24 to 30.
  EXPECT_EQ(bad.value.as_string(),
            "invalid args `quality` for command `create_gui_task`: unknown variant `ultra`, "
            "expected one of `fast`, `balanced`, `high` at line 1 column 30");
  EXPECT_TRUE(service.all()->empty());
}

TEST_F(TaskCommands, AReusedWorkspaceTaskIdMustNameTheSameRequest) {
  auto t = table(succeeding());
  const std::string id = crypto::uuid_v4();
  const std::string workspace = fmt::format(R"(,"workspaceTaskId":"{}")", id);
  auto first = call(t, "create_gui_task", create_args(workspace));
  ASSERT_EQ(first.kind, bus::Answer::Kind::Value) << first.value.dump();
  auto again = call(t, "create_gui_task", create_args(workspace));
  ASSERT_EQ(again.kind, bus::Answer::Kind::Value) << again.value.dump();
  // Compares the whole answer and not just the id, so a repeated call may not raise the revision
  // or touch any other field that the answer shows.
  EXPECT_EQ(again.value.dump(), first.value.dump());

  const stdfs::path other_video = dir / "other.mp4";
  std::ofstream(other_video) << "another video";
  stdfs::create_directories(dir / "elsewhere");
  // Starts from the accepted request and changes a single key, so each refusal in the loop can be
  // traced to that one difference. It stores strings only, which is why the planner flag, a
  // boolean, is built separately below.
  auto with = [&](std::string_view key, const std::string& value) {
    json::Value args = create_args(workspace);
    args.set(key, json::Value(value));
    return args;
  };
  json::Value planner_off = create_args(workspace);
  planner_off.set("plannerEnabled", json::Value(false));
  for (const json::Value& changed : {with("path", other_video.string()), with("quality", "high"),
                                     with("projectsRoot", (dir / "elsewhere").string()),
                                     with("imageMatchingStrategy", "sequential"), planner_off}) {
    auto refused = call(t, "create_gui_task", changed);
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << changed.dump();
    EXPECT_EQ(str(refused.value, "code"), "IDEMPOTENCY_CONFLICT") << changed.dump();
  }
  // The same folders spelled otherwise are the same request.
  auto slashed =
      call(t, "create_gui_task", with("projectsRoot", (dir / "projects").string() + "/"));
  ASSERT_EQ(slashed.kind, bus::Answer::Kind::Value) << slashed.value.dump();
  EXPECT_EQ(str(slashed.value, "task_id"), id);
  auto record = service.get(id);
  ASSERT_TRUE(record);
  // The record holds the canonical path of the input. Even after five refused requests and a
  // respelled one, the service still has a single task.
  EXPECT_EQ(record->input_path, stdfs::canonical(video));
  EXPECT_EQ(service.all()->size(), 1u);

  // After a restart the record comes back from tasks.json, and the identical call still answers it
  // unchanged (a policy given, so that nested objects are compared too).
  const std::string policy =
      R"(,"generationPolicy":{"version":7,"frameSamplingRatio":0.5,"autoRetryEnabled":false})";
  const std::string second_id = crypto::uuid_v4();
  const std::string second = fmt::format(R"(,"workspaceTaskId":"{}"{})", second_id, policy);
  auto created = call(t, "create_gui_task", create_args(second));
  ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
  // A new service over the same folder now stands behind the table, so the replies below rest on
  // what was saved. Revision 1 shows that neither loading a task nor replaying its request counts
  // as a change to it.
  auto restarted = table(succeeding());
  for (const std::string& extra : {workspace, second}) {
    auto replay = call(restarted, "create_gui_task", create_args(extra));
    ASSERT_EQ(replay.kind, bus::Answer::Kind::Value) << replay.value.dump();
    EXPECT_EQ(replay.value.find("revision")->as_uint(), 1u);
  }
  EXPECT_EQ(service.all()->size(), 2u);
  EXPECT_EQ(str(call(restarted, "create_gui_task", create_args(second)).value, "task_id"),
            second_id);
}

TEST_F(TaskCommands, StartThenWaitAnswersTheStoredResult) {
  auto t = table(succeeding());
  auto created = call(t, "create_gui_task", create_args());
  ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
  const std::string id = str(created.value, "task_id");
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  EXPECT_TRUE(receipt.value.find("accepted")->as_bool());
  // Blocks until the run is over. The receipt above only says that the start was accepted, so the
  // result may not exist before this returns.
  auto result = wait_task_result(service, id);
  ASSERT_TRUE(result) << result.error().to_json().dump();
  EXPECT_EQ(str(*result, "finalPly"), "/p/final.ply");
  // A second start of the finished task is not accepted and starts nothing.
  auto second = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(second.kind, bus::Answer::Kind::Value);
  EXPECT_FALSE(second.value.find("accepted")->as_bool());
  // The one-call road: created, started and waited for.
  auto piped = call(t, "start_pipeline", create_args());
  ASSERT_EQ(piped.kind, bus::Answer::Kind::Value) << piped.value.dump();
  EXPECT_EQ(piped.value.find("splatCount")->as_uint(), 42u);
  // Called again for its finished workspace task, it answers the stored result and runs nothing.
  const std::string workspace = crypto::uuid_v4();
  // The arguments are kept in one variable because the replay has to be the same request down to
  // each key. With another request under this workspace id the call would be refused as a
  // conflict.
  const auto with_workspace = create_args(fmt::format(R"(,"workspaceTaskId":"{}")", workspace));
  auto first = call(t, "start_pipeline", with_workspace);
  ASSERT_EQ(first.kind, bus::Answer::Kind::Value) << first.value.dump();
  // Taken after the first run has finished. An unchanged revision and a single entry in runs show
  // that the second call read the stored result and did not start the body again; the result alone
  // would be the same either way.
  const uint64_t revision = service.get(workspace)->revision;
  auto again = call(t, "start_pipeline", with_workspace);
  ASSERT_EQ(again.kind, bus::Answer::Kind::Value) << again.value.dump();
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(service.get(workspace)->revision, revision);
  EXPECT_EQ(service.get(workspace)->runs.size(), 1u);
}

TEST_F(TaskCommands, WaitTurnsTheRecordIntoTheCommandError) {
  auto t = table(succeeding());
  auto created = call(t, "create_gui_task", create_args());
  const std::string id = str(created.value, "task_id");
  // Never started: no result, no error.
  auto idle = wait_task_result(service, id);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message, "外部进程执行失败：任务未产生结果");
  // A stored result that is no run result is unreadable data, never a success.
  service.records()->registry.tasks.at(id).status = tasks::TaskStatus::Completed;
  service.records()->registry.tasks.at(id).result = obj(R"({"finalPly":3})");
  auto unreadable = wait_task_result(service, id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "pipeline_failed");
  EXPECT_TRUE(unreadable.error().message.starts_with("无法解析引擎输出："))
      << unreadable.error().message;
  // The service's own code is carried inside the message here, as text before the colon, because
  // this function reports pipeline errors and not service errors.
  auto missing = wait_task_result(service, crypto::uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "外部进程执行失败：TASK_NOT_FOUND: 任务不存在");
}

TEST_F(TaskCommands, CancelNamedAndActiveRuns) {
  auto t = table(blocking());
  auto created = call(t, "create_gui_task", create_args());
  const std::string id = str(created.value, "task_id");
  // Cancelling with no run in progress is a success with a null value, not an error, so the window
  // may send it without checking first.
  EXPECT_TRUE(call(t, "cancel_pipeline", json::Value::object()).value.is_null());  // nothing runs
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  const std::string run = str(receipt.value, "run_id");
  wait_status(id, tasks::TaskStatus::Running);

  // A cancel names both the task and the run. The right task with another run's id is refused, and
  // the request below with a valid run id under an unknown task is refused as well, so a late
  // click cannot stop a newer run.
  auto stale = call(t, "cancel_shared_task",
                    obj(fmt::format(R"({{"taskId":"{}","runId":"{}"}})", id, crypto::uuid_v4())));
  ASSERT_EQ(stale.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(str(stale.value, "code"), "STALE_RUN_ID");
  auto unknown =
      call(t, "cancel_shared_task",
           obj(fmt::format(R"({{"taskId":"{}","runId":"{}"}})", crypto::uuid_v4(), run)));
  EXPECT_EQ(str(unknown.value, "code"), "TASK_NOT_FOUND");
  // A second cancel of the same run is accepted too. The run ends on its own thread, so by the
  // time of either answer it may still be cancelling or already be cancelled, and both are right.
  for (int i = 0; i < 2; ++i) {
    auto cancelling = call(t, "cancel_shared_task",
                           obj(fmt::format(R"({{"taskId":"{}","runId":"{}"}})", id, run)));
    ASSERT_EQ(cancelling.kind, bus::Answer::Kind::Value) << cancelling.value.dump();
    EXPECT_TRUE(str(cancelling.value, "status") == "cancelling" ||
                str(cancelling.value, "status") == "cancelled");
  }
  // The first run has to be over before the next part begins, since a start during a run is
  // refused as busy.
  auto ended = wait_task_result(service, id);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "cancelled");

  // cancel_pipeline ends a waiting start_pipeline with "cancelled".
  auto pending =
      std::async(std::launch::async, [&] { return call(t, "start_pipeline", create_args()); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The cancel must not be sent before the run exists: with nothing running it succeeds and does
  // nothing, and pending.get() would then wait forever for a run that nobody stops.
  while (!(service.running() && *service.running()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(call(t, "cancel_pipeline", json::Value::object()).value.is_null());
  auto answer = pending.get();
  ASSERT_EQ(answer.kind, bus::Answer::Kind::Error) << answer.value.dump();
  EXPECT_EQ(str(answer.value, "code"), "cancelled");
}

TEST_F(TaskCommands, ResumeRefusals) {
  auto t = table(succeeding());
  auto bad = call(t, "resume_pipeline", obj(R"({"projectId":"abc"})"));
  ASSERT_EQ(bad.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(str(bad.value, "message"), "外部进程执行失败：项目 ID 无效");
  // A well-formed id that no task belongs to gets past the id check and is refused by the service.
  // The page sees the general pipeline_failed code, with the service's code only inside the
  // message.
  auto none =
      call(t, "resume_pipeline", obj(fmt::format(R"({{"projectId":"{}"}})", crypto::uuid_v4())));
  ASSERT_EQ(none.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(str(none.value, "code"), "pipeline_failed");
  EXPECT_NE(str(none.value, "message").find("TASK_NOT_FOUND"), std::string::npos)
      << none.value.dump();
}

TEST_F(TaskCommands, SettingsAndOverview) {
  auto t = table(succeeding());
  auto planner = call(t, "set_planner_enabled", obj(R"({"enabled":false})"));
  ASSERT_EQ(planner.kind, bus::Answer::Kind::Value) << planner.value.dump();
  EXPECT_FALSE(planner.value.find("plannerEnabled")->as_bool());
  EXPECT_GE(planner.value.find("schemaVersion")->as_uint(), 2u);

  // Neither folder of this path exists yet, so the command has to create the parents as well as
  // the root itself.
  const stdfs::path root = dir / "new" / "root";
  auto moved =
      call(t, "set_projects_root",
           obj(fmt::format(R"({{"projectsRoot":{}}})", json::Value(root.string()).dump())));
  ASSERT_EQ(moved.kind, bus::Answer::Kind::Value) << moved.value.dump();
  EXPECT_EQ(str(moved.value, "projectsRoot"), root.string());
  EXPECT_TRUE(stdfs::is_directory(root));
  const std::string saved = read(app_data() / "settings.json");

  // A relative root, a plain file, a pseudo file system's folder and a root holding a NUL are
  // refused; the saved settings stay as they were.
  std::ofstream(dir / "plain") << "x";
  // The last path is the existing folder "new", then a NUL, then "x". Code that cut it at the NUL
  // would see a valid folder and accept it. The NUL is appended as a character because a string
  // literal would end there, and json::Value escapes it for the request.
  for (std::string path : {std::string("relative/root"), (dir / "plain").string(),
                           std::string("/proc/self"), (dir / "new").string() + '\0' + "x"}) {
    auto refused = call(t, "set_projects_root",
                        obj(fmt::format(R"({{"projectsRoot":{}}})", json::Value(path).dump())));
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << path;
    EXPECT_EQ(read(app_data() / "settings.json"), saved) << path;
    // The plain file fails where the folder is made: the path already exists.
    if (path == (dir / "plain").string()) {
      EXPECT_EQ(refused.value.as_string(), "文件读写失败：File exists (os error 17)");
    }
  }
  // A relative root would have been resolved against the current folder of the test program, so
  // this looks there for a folder made before the refusal.
  EXPECT_FALSE(stdfs::exists(stdfs::current_path() / "relative"));

  auto overview = call(t, "get_project_overview", json::Value::object());
  ASSERT_EQ(overview.kind, bus::Answer::Kind::Value) << overview.value.dump();
  EXPECT_EQ(str(overview.value, "projectsRoot"), root.string());
  EXPECT_TRUE(overview.value.find("projects")->items().empty());
}

// The refusals run in order against one project, and after each the files are checked to be in
// place; the last call succeeds. The task is only created, and its finished state is written by
// hand, since deletion looks at the record and not at how it came about.
TEST_F(TaskCommands, DeleteProjectMovesItToTheTrashOnlyWhenItMay) {
  auto t = table(succeeding());
  // A catalogued project of ours, with a finished task.
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_1";
  stdfs::create_directories(folder / "logs");
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  auto created = call(t, "create_gui_task", create_args());
  const std::string task_id = str(created.value, "task_id");
  {
    auto records = service.records();
    auto& r = records->registry.tasks.at(task_id);
    r.project_id = id;
    r.project_path = folder;
    r.status = tasks::TaskStatus::Completed;
    r.result = obj(R"({"finalPly":"/p/final.ply"})");
  }
  auto del = [&](const std::string& project) {
    return call(t, "delete_project", obj(fmt::format(R"({{"projectId":"{}"}})", project)));
  };

  // A generation running in another program (it holds the generation lock) refuses deletion.
  {
    // Holding the lock file from this test plays the part of the other program. The callback
    // supplies the error for a lock that cannot be taken, which the check below rules out. The
    // lock is released when held leaves this block, so the deletions further down are not blocked
    // by it.
    auto held = tasks::try_lock_file(service.lock_path(), [](const tasks::LockRefusal&) {
      return ServiceError("TASK_BUSY", "held");
    });
    ASSERT_TRUE(held);
    auto busy = del(id);
    ASSERT_EQ(busy.kind, bus::Answer::Kind::Error);
    EXPECT_EQ(busy.value.as_string(), "外部进程执行失败：任务运行期间不能删除项目");
    EXPECT_TRUE(stdfs::exists(folder / "project.json"));
  }
  auto bad = del("nope");
  ASSERT_EQ(bad.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(bad.value.as_string(), "外部进程执行失败：项目 ID 无效");
  auto unknown = del(crypto::uuid_v4());
  ASSERT_EQ(unknown.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(unknown.value.as_string(), "外部进程执行失败：项目索引中不存在该项目");

  // A folder without our mark is never touched.
  m.app_id = "someone.else";
  write(folder / "project.json", m.to_json().pretty());
  auto foreign = del(id);
  ASSERT_EQ(foreign.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(foreign.value.as_string(), "外部进程执行失败：目录没有 Quintavor 所有权标记，拒绝删除");
  EXPECT_TRUE(stdfs::exists(folder / "project.json"));
  // Reads the index from disk each time, so it shows what was saved and not what the program
  // remembers.
  auto listed = [&] {
    auto index = project::load_index_from(*project::index_path());
    return index && std::any_of(index->projects.begin(), index->projects.end(),
                                [&](const auto& p) { return p.id == id; });
  };
  EXPECT_TRUE(listed());

  m.app_id = std::string(project::kAppId);
  write(folder / "project.json", m.to_json().pretty());
  // The move to the trash is a blocking job: one that is lost fails the deletion with the
  // failure's text, and the folder and its catalogue entry stay.
  pool::set_job_fault([](std::string_view name) {
    if (name == kTrashJob) throw std::runtime_error("trash worker lost");
  });
  auto lost = del(id);
  // Cleared straight after the call and before any check. An ASSERT that failed first would leave
  // the test with the fault still set, and later deletions would fail as well.
  pool::set_job_fault({});
  ASSERT_EQ(lost.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(lost.value.as_string(), "外部进程执行失败：trash worker lost");
  EXPECT_TRUE(stdfs::exists(folder / "project.json"));
  EXPECT_TRUE(listed());

  auto done = del(id);
  ASSERT_EQ(done.kind, bus::Answer::Kind::Value) << done.value.dump();
  EXPECT_TRUE(done.value.is_null());
  EXPECT_FALSE(stdfs::exists(folder));
  const stdfs::path trash = data / "Trash";
  // The trash keeps the folder under files and a description with the same name under info, which
  // holds the original path and the deletion time. Both are needed for a desktop to offer to
  // restore it.
  EXPECT_TRUE(stdfs::exists(trash / "files" / "walk_1" / "project.json"));
  const std::string info = read(trash / "info" / "walk_1.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + folder.string() + "\nDeletionDate="))
      << info;
  EXPECT_FALSE(listed());
  auto task = service.get(task_id);
  ASSERT_TRUE(task);
  // The task record outlives its project. It is marked as deleted, and its path and result are
  // cleared so that it no longer points at files that have moved.
  EXPECT_TRUE(task->project_deleted);
  EXPECT_FALSE(task->project_path);
  EXPECT_FALSE(task->result);
}

// The home trash takes what is deleted only as the user's alone: one that another user may
// write, or whose "files" another user made, or that leads to another user's folder, is refused
// with its text and nothing moves into it.
TEST_F(TaskCommands, DeleteProjectRefusesATrashThatIsNotTheUsersAlone) {
  // Giving a folder to another user takes root, so the test is skipped for ordinary accounts.
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed";
  const unprivileged::User her = unprivileged::user();
  auto t = table(succeeding());
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_2";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  const stdfs::path trash = data / "Trash", hers = dir / "hers";
  // Each case carries a function that builds its trash, run just before the deletion, because all
  // three use the same path and could not exist side by side. An ASSERT inside one of them ends
  // only that function.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;
  } const cases[] = {
      {"open to others",
       [&] {
         // The folders are made first and then opened with chmod, since create_directories() is
         // subject to the umask and would not give 0777 by itself. The refusal names the trash
         // folder itself, although the folders inside it are open too.
         stdfs::create_directories(trash);
         ::chmod(trash.c_str(), 0777);
         // Her own folders where the trash keeps what it takes.
         for (const char* sub : {"files", "info"}) {
           stdfs::create_directories(trash / sub);
           ::chmod((trash / sub).c_str(), 0777);
           ASSERT_EQ(::chown((trash / sub).c_str(), her.uid, her.gid), 0);
         }
       },
       fmt::format("回收站允许其他用户写入：{0}；请执行 chmod go-w {0} 后重试", trash.string())},
      {"her files folder",
       [&] {
         // Here the trash itself is private and belongs to the test's user; only the folder inside
         // it has another owner. A check of the outer folder alone would pass, and the refusal has
         // to name the inner one.
         stdfs::create_directories(trash / "files");
         ::chmod(trash.c_str(), 0700);
         ::chmod((trash / "files").c_str(), 0700);
         ASSERT_EQ(::chown((trash / "files").c_str(), her.uid, her.gid), 0);
       },
       fmt::format("回收站属于其他用户：{}", (trash / "files").string())},
      {"a link to her folder",
       [&] {
         stdfs::create_directories(hers / "files");
         stdfs::create_directories(hers / "info");
         ASSERT_TRUE(unprivileged::give(hers));
         // The trash path is now a link, and the expected text names the folder it leads to. The
         // owner that counts is that of the target, since that is where the files would land.
         stdfs::create_symlink(hers, trash);
       },
       fmt::format("回收站属于其他用户：{}", hers.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all() deletes a link and not what it points to, so the target folder is removed on
    // its own line. The error_code form keeps an unexpected failure from throwing out of the loop.
    stdfs::remove_all(trash, ec);
    stdfs::remove_all(hers, ec);
    c.make();
    auto refused = call(t, "delete_project", obj(fmt::format(R"({{"projectId":"{}"}})", id)));
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error);
    EXPECT_EQ(refused.value.as_string(), "外部进程执行失败：无法移入回收站：" + c.refusal);
    EXPECT_TRUE(stdfs::exists(folder / "project.json"));
    // Looks in both places where the project could have landed, the trash path and the folder that
    // the link leads to. A folder that was never made for a case counts as empty.
    for (const stdfs::path& f : {trash / "files", trash / "info", hers / "files", hers / "info"})
      EXPECT_TRUE(!stdfs::exists(f) || stdfs::is_empty(f)) << f;
  }
}

TEST_F(TaskCommands, GpuSettingsFollowTheProbeAndForgetAMissedDefault) {
  // The stand-in trainer lists one discrete adapter.
  service = tasks::TaskService::at(dir / "svc");
  auto t = build_table(Context{
      service,
      [] { return engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"); },
      {}});
  auto got = call(t, "get_gpu_settings", obj(R"({"refresh":true})"));
  ASSERT_EQ(got.kind, bus::Answer::Kind::Value) << got.value.dump();
  const auto& devices = got.value.find("inventory")->find("devices")->items();
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = str(devices[0], "localDeviceId");
  const std::string confidence = str(devices[0], "selectionConfidence");
  EXPECT_TRUE(got.value.find("settings")->find("askOnMultipleGpus")->as_bool());
  // A default that was never chosen is left out of the answer entirely; find() returns a null
  // pointer, not a JSON null.
  EXPECT_EQ(got.value.find("settings")->find("defaultGpu"), nullptr);

  // The device's own confidence is stored, whatever the caller sent.
  const std::string other = confidence == "ordered" ? "pciIdentity" : "ordered";
  auto set = call(t, "set_gpu_settings",
                  obj(fmt::format(R"({{"hardware":{{"defaultGpu":{{"localDeviceId":"{}",)"
                                  R"("deviceKind":"discreteGpu","selectionConfidence":"{}"}},)"
                                  R"("askOnMultipleGpus":false}}}})",
                                  device, other)));
  ASSERT_EQ(set.kind, bus::Answer::Kind::Value) << set.value.dump();
  EXPECT_EQ(str(*set.value.find("settings")->find("defaultGpu"), "selectionConfidence"),
            confidence);
  const std::string saved = read(app_data() / "settings.json");

  struct Case {
    std::string hardware, error;
  };
  // The first case turns off the question without naming a default GPU, which would leave nothing
  // to choose with. The second names the listed device by its id but with the wrong kind, so the
  // id alone is not enough to select it.
  const std::vector<Case> refusals = {
      {R"({"askOnMultipleGpus":false})",
       "外部进程执行失败：A default GPU is required when multi-GPU confirmation is disabled"},
      {fmt::format(R"({{"defaultGpu":{{"localDeviceId":"{}","deviceKind":"integratedGpu",)"
                   R"("selectionConfidence":"ordered"}},"askOnMultipleGpus":true}})",
                   device),
       "外部进程执行失败：GPU_SELECTION_UNAVAILABLE"},
  };
  for (const auto& c : refusals) {
    auto refused = call(t, "set_gpu_settings", obj(R"({"hardware":)" + c.hardware + "}"));
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.hardware;
    EXPECT_EQ(refused.value.as_string(), c.error);
    EXPECT_EQ(read(app_data() / "settings.json"), saved);
  }

  // A default the probe no longer finds is forgotten, and the user is asked from then on.
  ASSERT_TRUE(project::update_settings([](project::AppSettings& s) -> Status {
    s.hardware.default_gpu->localDeviceId = "pci:0000:09:00.0";
    s.hardware.ask_on_multiple_gpus = false;
    return {};
  }));
  auto missed = call(t, "get_gpu_settings", json::Value::object());
  ASSERT_EQ(missed.kind, bus::Answer::Kind::Value) << missed.value.dump();
  auto reread = project::load_settings();
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->hardware.default_gpu);
  // Both fields have to change together. A forgotten default with asking still off is the very
  // state that the first refusal above keeps out of the file.
  EXPECT_TRUE(reread->hardware.ask_on_multiple_gpus);

  // Reads write nothing: the file keeps its inode, its time and its text.
  const stdfs::path file = app_data() / "settings.json";
  const std::string text = read(file);
  // The inode and the time are both compared because they catch different writes: replacing the
  // file by a rename gives it a new inode, and writing into it changes its time, even if the text
  // comes out the same.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  for (const char* args : {"{}", R"({"refresh":true})", "{}"}) {
    auto again = call(t, "get_gpu_settings", obj(args));
    ASSERT_EQ(again.kind, bus::Answer::Kind::Value) << again.value.dump();
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read(file), text);
}

TEST_F(TaskCommands, OverviewCountsARunOfTheOtherProgram) {
  auto t = table(succeeding());
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_2";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  // The saved status says Running in both halves of the test and is not changed in between. What
  // differs is only whether the generation lock is held, so the status shown has to be worked out
  // from the lock.
  m.status = project::ProjectStatus::Running;
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  auto status = [&] {
    auto a = call(t, "get_project_overview", json::Value::object());
    EXPECT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    const auto& projects = a.value.find("projects")->items();
    return projects.empty() ? std::string("<none>") : str(projects[0], "status");
  };
  {
    // The command line generating it holds the machine-wide lock: it is running.
    auto held = tasks::try_lock_file(service.lock_path(), [](const tasks::LockRefusal&) {
      return ServiceError("TASK_BUSY", "held");
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(status(), "running");
  }
  // Nobody runs it any more: it was cut off.
  EXPECT_EQ(status(), "interrupted");
}

// The detail of a project recorded as running, with no task here: running while another program
// generates it, interrupted (its resume offered) once nobody does, as the list says.
TEST_F(TaskCommands, ProjectDetailOfARunNobodyRunsAnyMoreSaysInterrupted) {
  auto t = table(succeeding());
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_7";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  m.status = project::ProjectStatus::Running;
  write(folder / "project.json", m.to_json().pretty());
  // The detail reads this file and fails without it, even for a project whose state is still at
  // its defaults.
  write(folder / "state.json", project::PipelineStateFile{}.pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  auto status = [&] {
    auto a = call(t, "get_project_task_detail", obj(fmt::format(R"({{"projectId":"{}"}})", id)));
    EXPECT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    // An answer that is not a value has no project to look into, so the lambda returns an empty
    // string and lets the comparison fail.
    return a.kind == bus::Answer::Kind::Value ? str(*a.value.find("project"), "status") : "";
  };
  {
    auto held = tasks::try_lock_file(service.lock_path(), [](const tasks::LockRefusal&) {
      return ServiceError("TASK_BUSY", "held");
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(status(), "running");
  }
  EXPECT_EQ(status(), "interrupted");
}

TEST_F(TaskCommands, SharedTaskLogsPageARunAndRefuseBadWindows) {
  auto t = table(succeeding());
  auto created = call(t, "create_gui_task", create_args());
  const std::string id = str(created.value, "task_id");
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  // The run has to be finished before its log is read, so that the page belongs to a run that no
  // longer changes.
  ASSERT_TRUE(wait_task_result(service, id));
  auto page =
      call(t, "read_shared_task_logs", obj(fmt::format(R"({{"request":{{"task_id":"{}"}}}})", id)));
  ASSERT_EQ(page.kind, bus::Answer::Kind::Value) << page.value.dump();
  EXPECT_EQ(str(page.value, "task_id"), id);
  EXPECT_EQ(str(page.value, "run_id"), str(receipt.value, "run_id"));
  EXPECT_TRUE(page.value.find("content_is_untrusted")->as_bool());

  struct Case {
    std::string request, code;
  };
  // An unknown task, a window of zero bytes and a tail of 501 lines. The last two name the
  // finished task, so it is the window that is refused and not the id.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"task_id":"{}"}})", crypto::uuid_v4()), "TASK_NOT_FOUND"},
      {fmt::format(R"({{"task_id":"{}","max_bytes":0}})", id), "INVALID_ARGUMENT"},
      {fmt::format(R"({{"task_id":"{}","tail_lines":501}})", id), "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    auto refused = call(t, "read_shared_task_logs", obj(R"({"request":)" + c.request + "}"));
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.request;
    EXPECT_EQ(str(refused.value, "code"), c.code) << c.request;
  }
}

// The ids of the window's task list.
std::vector<std::string> listed_ids(bus::CommandTable& t) {
  std::vector<std::string> ids;
  auto listed = call(t, "get_shared_tasks", json::Value::object());
  EXPECT_EQ(listed.kind, bus::Answer::Kind::Value) << listed.value.dump();
  // Iterates only over a real list. After an error answer the function returns no ids, and the
  // failure recorded above explains why.
  if (listed.value.is_array())
    for (const auto& r : listed.value.items()) ids.push_back(str(r, "task_id"));
  return ids;
}

// A start refused because the other program generates keeps the task the window created, in
// tasks.json too; once the other run is over the same task starts.
TEST_F(TaskCommands, AStartWhileTheOtherProgramGeneratesIsBusyAndKeepsItsTask) {
  // Creating a task does not need the generation lock, while starting one does. The test holds the
  // lock through both, so the first command succeeds and the second is refused.
  auto t = table(succeeding());
  std::string id;
  {
    auto held = tasks::try_lock_file(service.lock_path(), [](const tasks::LockRefusal&) {
      return ServiceError("TASK_BUSY", "held");
    });
    ASSERT_TRUE(held);
    auto created = call(t, "create_gui_task", create_args());
    ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
    id = str(created.value, "task_id");
    auto busy = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
    ASSERT_EQ(busy.kind, bus::Answer::Kind::Error) << busy.value.dump();
    EXPECT_EQ(str(busy.value, "code"), "TASK_BUSY");
    // The one-call road answers at once too, never waiting for the other run to end.
    auto piped = call(t, "start_pipeline", create_args());
    ASSERT_EQ(piped.kind, bus::Answer::Kind::Error) << piped.value.dump();
    EXPECT_EQ(str(piped.value, "code"), "TASK_BUSY");
    // The refused start_pipeline call had already created its task, which makes two with the one
    // from create_gui_task.
    EXPECT_EQ(listed_ids(t).size(), 2u);
    // A second service over the same folder reads what is on disk, so the count shows that both
    // tasks were saved and are not just held in memory.
    auto reloaded = tasks::TaskService::at(dir / "svc");
    auto all = reloaded.all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    auto kept = service.get(id);
    ASSERT_TRUE(kept);
    // The refused start must leave the status at Created. A task marked as running or failed here
    // would not be the fresh one that starts normally once the lock is released.
    EXPECT_EQ(kept->status, tasks::TaskStatus::Created);
  }
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  EXPECT_TRUE(receipt.value.find("accepted")->as_bool());
  ASSERT_TRUE(wait_task_result(service, id));
}

// A second start while the window's own run goes on is refused, and the refused task stays
// listed beside the running one, whichever front end created it.
TEST_F(TaskCommands, ASecondStartDuringARunIsRefusedAndKeepsItsTask) {
  // The blocking run keeps the window's own service busy, so here it is a run in the same program
  // that refuses the second start and not a lock held elsewhere.
  auto t = table(blocking());
  const std::string first = str(call(t, "create_gui_task", create_args()).value, "task_id");
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", first)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  wait_status(first, tasks::TaskStatus::Running);

  const std::string second = str(call(t, "create_gui_task", create_args()).value, "task_id");
  auto busy = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", second)));
  ASSERT_EQ(busy.kind, bus::Answer::Kind::Error) << busy.value.dump();
  EXPECT_EQ(str(busy.value, "code"), "TASK_BUSY");
  EXPECT_EQ(str(busy.value, "message"), "已有任务正在运行");
  auto listed = listed_ids(t);
  // Both lists are sorted because the order of the task list is not what is being tested, and the
  // ids are random.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> both{first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed, both);

  // Built directly on the service with another source, because tasks made by the window's command
  // carry the source "gui".
  tasks::CreateRequest agents;
  agents.input_path = video;
  agents.projects_root = dir / "projects";
  agents.quality = presets::Quality::Fast;
  agents.source = "mcp";
  auto waiting = service.create(agents);
  ASSERT_TRUE(waiting) << waiting.error().message;
  auto refused =
      call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", waiting->task_id)));
  ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << refused.value.dump();
  EXPECT_TRUE(service.get(waiting->task_id));

  // The blocking run ends only when cancelled, so it is stopped here and waited for before the
  // service goes away.
  auto cancelled = call(
      t, "cancel_shared_task",
      obj(fmt::format(R"({{"taskId":"{}","runId":"{}"}})", first, str(receipt.value, "run_id"))));
  ASSERT_EQ(cancelled.kind, bus::Answer::Kind::Value) << cancelled.value.dump();
  ASSERT_FALSE(wait_task_result(service, first));
}

TEST_F(TaskCommands, ResumeGuiTaskPutsTheGpuOnTheTaskItContinues) {
  auto t = table(succeeding());
  const std::string project = crypto::uuid_v4();
  // Two failed tasks of one project: the older one was updated last.
  std::vector<std::string> ids, runs;
  for (int i = 0; i < 2; ++i) {
    auto created = call(t, "create_gui_task", create_args());
    ASSERT_EQ(created.kind, bus::Answer::Kind::Value) << created.value.dump();
    ids.push_back(str(created.value, "task_id"));
    runs.push_back(crypto::uuid_v4());
  }
  const auto now = std::chrono::system_clock::now();
  {
    auto records = service.records();
    for (int i = 0; i < 2; ++i) {
      auto& r = records->registry.tasks.at(ids[i]);
      r.project_id = project;
      r.status = tasks::TaskStatus::Failed;
      r.run_id = runs[i];
      r.project_path = dir / "projects" / "p";
      // The two times are set to disagree. Task 0 was created two hours ago and updated one minute
      // ago; task 1 was created one hour ago and updated thirty minutes ago. Choosing by creation
      // time gives task 1 and choosing by last update gives task 0, and the checks below expect
      // task 1.
      r.created_at = now - std::chrono::hours(2 - i);
      r.updated_at = now - std::chrono::minutes(i == 0 ? 1 : 30);
    }
  }
  // The records were edited directly, so they are saved by hand to bring tasks.json in line with
  // them.
  ASSERT_TRUE(service.persist());
  const std::string gpu =
      R"("gpuSelection":{"localDeviceId":"pci:0000:01:00.0","deviceKind":"discreteGpu",)"
      R"("selectionConfidence":"pciIdentity"})";
  // As with create_args(), the extra text is raw JSON that starts with a comma, or is empty.
  auto resume = [&](const std::string& project_id, const std::string& extra) {
    return call(t, "resume_gui_task",
                obj(fmt::format(R"({{"projectId":"{}"{}}})", project_id, extra)));
  };
  auto selection = [&](const std::string& id) {
    const auto record = service.get(id);
    const auto& p = record->request_parameters;
    const json::Value* g = p ? p->find("gpuSelection") : nullptr;
    return g && g->is_object() ? str(*g, "localDeviceId") : std::string("<none>");
  };

  // A stale run id is refused by the continuation of the newest task, which got the GPU.
  auto stale = resume(project, fmt::format(R"(,"expectedRunId":"{}",{})", runs[0], gpu));
  ASSERT_EQ(stale.kind, bus::Answer::Kind::Error) << stale.value.dump();
  EXPECT_EQ(str(stale.value, "code"), "STALE_RUN_ID");
  EXPECT_EQ(selection(ids[1]), "pci:0000:01:00.0");
  EXPECT_EQ(selection(ids[0]), "<none>");

  // With the newest task's run id its continuation goes ahead, and stops only at the project's
  // saved state, which this fixture has none of (the older task's run would be stale).
  auto resumed = resume(project, fmt::format(R"(,"expectedRunId":"{}")", runs[1]));
  ASSERT_EQ(resumed.kind, bus::Answer::Kind::Error) << resumed.value.dump();
  EXPECT_EQ(str(resumed.value, "code"), "IO_ERROR") << resumed.value.dump();
  const json::Value* details = resumed.value.find("details");
  ASSERT_TRUE(details && details->find("pipelineError"));
  // The refusal's run error is the library error's, without the facts of a run.
  EXPECT_EQ(details->find("pipelineError")->find("projectId"), nullptr);
  // A saved state that does not read: the failed step is a task error, and the payload's
  // details list their keys sorted, as every object of a service error's payload does.
  stdfs::create_directories(dir / "projects" / "p");
  // The folder now exists and holds a state file with a single brace. The resume gets past the
  // missing file that stopped it before and fails while reading, which gives a different code.
  tz::testing::write_bytes(dir / "projects" / "p" / "state.json", "{");
  auto damaged = resume(project, fmt::format(R"(,"expectedRunId":"{}")", runs[1]));
  ASSERT_EQ(damaged.kind, bus::Answer::Kind::Error) << damaged.value.dump();
  EXPECT_EQ(str(damaged.value, "code"), "TASK_ERROR") << damaged.value.dump();
  const std::string payload = damaged.value.dump();
  // The searches for the later keys start from this position, because the payload also has a
  // message outside its details, and that one must not be mistaken for the one inside.
  const size_t code = payload.find(R"("details":{"code":"TASK_ERROR","failureId":)");
  EXPECT_NE(code, std::string::npos) << payload;
  EXPECT_LT(payload.find(R"("message":)", code), payload.find(R"("pipelineError":)", code));
  EXPECT_LT(payload.find(R"("pipelineError":)", code), payload.find(R"("preparation":)", code));
  // A completed task cannot be resumed, which sets up the last case below.
  service.records()->registry.tasks.at(ids[1]).status = tasks::TaskStatus::Completed;

  struct Case {
    std::string project, extra, code, message;
  };
  // The first two cases both name an unknown project and differ only in the GPU choice. With one,
  // storing it fails first and its message is in English; without one, the resume itself reports
  // the missing project task.
  const std::vector<Case> refusals = {
      {crypto::uuid_v4(), "," + gpu, "TASK_NOT_FOUND", "Task does not exist"},
      {crypto::uuid_v4(), "", "TASK_NOT_FOUND", "项目任务不存在"},
      {project, "", "TASK_NOT_RESUMABLE", ""},
  };
  for (const auto& c : refusals) {
    auto refused = resume(c.project, c.extra);
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.extra;
    EXPECT_EQ(str(refused.value, "code"), c.code) << refused.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(str(refused.value, "message"), c.message);
    }
  }
  auto bad = resume("abc", "");
  ASSERT_EQ(bad.kind, bus::Answer::Kind::Error);
  EXPECT_TRUE(bad.value.is_string()) << "the argument error, before the service";
}

// A project the catalogue knows but no task names: the resume checks its files before adopting
// it, and a refusal names the run the window expected.
TEST_F(TaskCommands, AResumeOfACatalogueProjectRefusesWithTheRunItExpected) {
  auto t = table(succeeding());
  const stdfs::path folder = dir / "projects" / "walk_9";
  const std::string project =
      tz::testing::register_completed_project(folder, video.string(), "not a model");
  // The registered project had a state that reads; this overwrites it, so that the check of the
  // files fails before a task is made for the project.
  write(folder / "state.json", "{ damaged");
  const std::string expected = crypto::uuid_v4();
  auto refused =
      call(t, "resume_gui_task",
           obj(fmt::format(R"({{"projectId":"{}","expectedRunId":"{}"}})", project, expected)));
  ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << refused.value.dump();
  // No run exists for this project, so the id in the refusal can only be the one the request sent.
  EXPECT_EQ(str(refused.value, "run_id"), expected) << refused.value.dump();
  // Nothing was adopted.
  auto all = service.all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(TaskCommands, RuntimeStatusFollowsTheRun) {
  FakeFactory run = blocking();
  // The acceleration status is handed to the script in advance, so the command has a known value
  // to show while the run is active.
  run.script.acceleration = engines::cpu_status(
      engines::AccelerationReasonCode::ColmapCudaUnavailable, "COLMAP runs on the CPU", {});
  auto t = table(run);
  auto idle = call(t, "get_app_runtime_status", json::Value::object());
  ASSERT_EQ(idle.kind, bus::Answer::Kind::Value) << idle.value.dump();
  // Compares the full text, so the order of the keys and the nulls for missing values are checked
  // too. With nothing running, the ids are null but the two times are numbers, 0 and not null.
  EXPECT_EQ(idle.value.dump(),
            R"({"pipelineRunning":false,"pipelineProjectId":null,"pipelineWorkspaceTaskId":null,)"
            R"("pipelineRunElapsedMs":0,"pipelineElapsedOffsetMs":0,"previewProjectId":null,)"
            R"("taskAcceleration":null})");
  auto created = call(t, "create_gui_task", create_args());
  const std::string id = str(created.value, "task_id");
  auto receipt = call(t, "start_gui_task", obj(fmt::format(R"({{"taskId":"{}"}})", id)));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  wait_status(id, tasks::TaskStatus::Running);
  auto busy = call(t, "get_app_runtime_status", json::Value::object());
  ASSERT_EQ(busy.kind, bus::Answer::Kind::Value);
  EXPECT_TRUE(busy.value.find("pipelineRunning")->as_bool());
  EXPECT_EQ(str(busy.value, "pipelineWorkspaceTaskId"), id);
  EXPECT_EQ(busy.value.find("taskAcceleration")->dump(), run.script.acceleration->to_json().dump());
  EXPECT_EQ(str(*busy.value.find("taskAcceleration"), "backend"), "cpu");
  // Ends the blocking run; without this the wait below would not return.
  ASSERT_EQ(call(t, "cancel_pipeline", json::Value::object()).kind, bus::Answer::Kind::Value);
  EXPECT_FALSE(wait_task_result(service, id));
}

TEST_F(TaskCommands, OpenProjectLocationOpensOnlyExistingFoldersOfTheProject) {
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_3";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  std::vector<std::string> opened;
  std::string refusal;
  service = tasks::TaskService::at(dir / "svc");
  // The third member of the context opens a folder for the user. Here it records the path, or
  // fails with the text in refusal when that is set, so no file manager is started and the test
  // can see exactly what would have been opened.
  auto t = build_table(Context{service, [] { return engines::EnginePaths{}; },
                               [&](const std::string& f) -> Status {
                                 if (!refusal.empty()) return fail_message(refusal);
                                 opened.push_back(f);
                                 return {};
                               }});
  auto open = [&](const std::string& project, const std::string& location) {
    return call(t, "open_project_location",
                obj(fmt::format(R"({{"projectId":"{}","location":{}}})", project, location)));
  };
  // The id is stripped of its hyphens and written in capitals. It must still find the project,
  // whose catalogue entry uses the hyphenated lower-case form.
  std::string simple = id;
  std::erase(simple, '-');
  std::transform(simple.begin(), simple.end(), simple.begin(), ::toupper);
  auto a = open(simple, R"("project")");
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  // This is an ASSERT because later checks count on the list holding one entry; they use it to
  // show that refused requests opened nothing.
  ASSERT_EQ(opened, std::vector<std::string>{folder.string()});

  struct Case {
    std::string project, location, error;
  };
  // The location is raw JSON: a plain word for the project or its source, and an object with a
  // null value for the logs folder. The logs folder does not exist yet, which is why that location
  // is refused with its path.
  const std::vector<Case> refusals = {
      {id, R"({"logs":null})", "不支持的文件路径：" + (folder / "logs").string()},
      {id, R"("source")", "外部进程执行失败：该项目没有外部源文件"},
      {"abc", R"("project")", "外部进程执行失败：项目 ID 无效"},
      {crypto::uuid_v4(), R"("project")", "外部进程执行失败：项目索引中不存在该项目"},
  };
  for (const auto& c : refusals) {
    auto refused = open(c.project, c.location);
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.location;
    EXPECT_EQ(refused.value.as_string(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(folder / "logs")) << "nothing is created";
  // Locations of another spelling or shape are argument errors.
  for (std::string location : {R"("Project")", R"({"logs":1})", R"(["logs"])"}) {
    auto refused = open(id, location);
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << location;
    EXPECT_TRUE(refused.value.as_string().starts_with("invalid args `location`"))
        << refused.value.dump();
  }
  // From here the opener fails, so the refusal comes from opening and not from looking up the
  // folder. The list stays at one entry, and the text is cleared afterwards for the requests that
  // follow.
  refusal = "no handler";
  auto failed = open(id, R"("project")");
  ASSERT_EQ(failed.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(failed.value.as_string(), "外部进程执行失败：无法打开文件夹：no handler");
  EXPECT_EQ(opened.size(), 1u);
  refusal.clear();

  // An imported model's source opens the folder that held the imported file; once that folder
  // is gone, the unsupported path names it.
  const stdfs::path outside = dir / "downloads";
  write(outside / "scan.ply", "ply");
  project::ProjectMetadata imported;
  imported.id = crypto::uuid_v4();
  imported.name = "imported";
  auto& provenance = imported.imported.emplace();
  // The provenance records the model file itself, but the folder is what gets opened, so the
  // expected paths below are those of the parent.
  provenance.source_model_path = outside / "scan.ply";
  provenance.source_fingerprint.sha256 = std::string(64, 'a');
  const stdfs::path imported_folder = dir / "projects" / "imported";
  write(imported_folder / "project.json", imported.to_json().pretty());
  ASSERT_TRUE(project::register_project(imported.id, imported_folder));
  ASSERT_EQ(open(imported.id, R"("source")").kind, bus::Answer::Kind::Value);
  EXPECT_EQ(opened.back(), outside.string());
  stdfs::remove_all(outside);
  auto gone = open(imported.id, R"("source")");
  ASSERT_EQ(gone.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(gone.value.as_string(), "不支持的文件路径：" + outside.string());
}

TEST_F(TaskCommands, ADamagedSettingsFileIsKeptAsideAndTheOverviewSaysSo) {
  auto t = table(succeeding());
  // The text breaks off after a key, as a write cut short would leave it. It has a schema version,
  // so what makes it unreadable is the syntax and not an unknown version.
  const std::string damaged = R"({"schemaVersion": 2, "projectsRoot": )";
  write(app_data() / "settings.json", damaged);
  auto overview = call(t, "get_project_overview", json::Value::object());
  ASSERT_EQ(overview.kind, bus::Answer::Kind::Value) << overview.value.dump();
  const std::string kept = str(overview.value, "settingsSetAside");
  // Only the start of the name is fixed; the rest varies, so the path to the copy is taken from
  // the answer.
  ASSERT_TRUE(kept.starts_with((app_data() / "settings.json.corrupt-").string())) << kept;
  EXPECT_EQ(read(kept), damaged) << "the damaged file is kept whole";
  // A later save writes fresh settings beside the kept copy, which stays.
  ASSERT_EQ(call(t, "set_planner_enabled", obj(R"({"enabled":true})")).kind,
            bus::Answer::Kind::Value);
  EXPECT_EQ(read(kept), damaged);
  // The saving command has to leave a file at the usual path that loads again, with the damaged
  // copy beside it untouched.
  EXPECT_TRUE(project::load_settings_from(app_data() / "settings.json"));
  // Without a damaged copy the overview has no such key.
  stdfs::remove(kept);
  auto clean = call(t, "get_project_overview", json::Value::object());
  EXPECT_EQ(clean.value.find("settingsSetAside"), nullptr);
}

TEST_F(TaskCommands, AnUnreadableMcpEntryCostsOnlyThatEntry) {
  auto t = table(succeeding());
  const std::string root = json::Value((dir / "projects").string()).dump();
  // The first value repeats a key inside the object, and the second is a list where an object
  // belongs. Neither reads as an mcp entry, but the file around each is well formed, so the other
  // settings must still be used.
  for (std::string_view mcp : {R"({"port":40000,"port":40001})", "[true, 40000, [], 4]"}) {
    SCOPED_TRACE(mcp);
    const std::string text = fmt::format(
        R"({{"mcp":{},"schemaVersion":2,"projectsRoot":{},"plannerEnabled":false}})", mcp, root);
    write(app_data() / "settings.json", text);
    auto overview = call(t, "get_project_overview", json::Value::object());
    ASSERT_EQ(overview.kind, bus::Answer::Kind::Value) << overview.value.dump();
    // The file must not be treated as damaged: setting it aside would also lose the projects root
    // and the planner choice, which are checked next.
    EXPECT_EQ(overview.value.find("settingsSetAside"), nullptr);
    EXPECT_FALSE(overview.value.find("plannerEnabled")->as_bool());
    EXPECT_EQ(str(overview.value, "projectsRoot"), (dir / "projects").string());
    EXPECT_EQ(read(app_data() / "settings.json"), text) << "reading changes nothing";
  }
}

TEST_F(TaskCommands, StartGuiInputsCreatesAndStartsTheWindowsTask) {
  // The materials are probed for real: a short FFmpeg video and the engines folder.
  ASSERT_TRUE(tz::testing::make_lavfi_video(video, "testsrc=size=160x120:rate=10", 1.0, "libx264",
                                            "yuv420p"));
  // table() is not used here because it hands over empty engine paths, while this command needs a
  // real engines folder to probe the materials.
  service = tasks::TaskService::at(dir / "svc").with_pipeline_factory(succeeding().factory());
  auto t = build_table(Context{
      service,
      [] { return engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"); },
      {}});
  const std::string id = crypto::uuid_v4();
  // All requests in this test carry the same workspace id. A refused start that still created a
  // task would therefore get in the way of the good request at the end, which must receive exactly
  // this id.
  auto args = [&](std::string_view inputs, std::string_view policy) {
    return obj(
        fmt::format(R"({{"inputs":{},"quality":"fast","projectsRoot":{},"workspaceTaskId":"{}",)"
                    R"("generationPolicy":{}}})",
                    inputs, json::Value((dir / "projects").string()).dump(), id, policy));
  };
  const std::string materials = fmt::format(
      R"({{"mode":"materials","items":[{{"id":"m","source":{{"kind":"video","path":{}}}}}]}})",
      json::Value(video.string()).dump());
  const std::string policy = R"({"version":7,"autoRetryEnabled":true})";
  struct Case {
    std::string inputs, policy, code, message;
  };
  // The COLMAP input is refused although its policy is valid, while the other two pair valid
  // materials with policies that are not accepted: version 8, and version 3 with a sampling rate.
  const std::vector<Case> refusals = {
      {R"({"mode":"colmap","input":{"model":"/m","images":"/i","database":null,"identity":null}})",
       policy, "UNSUPPORTED_INPUT", ""},
      {materials, R"({"version":8,"autoRetryEnabled":true})", "TASK_ERROR",
       "外部进程执行失败：Invalid generation policy"},
      {materials, R"({"version":3,"autoRetryEnabled":true,"frameSamplingFps":2.0})", "TASK_ERROR",
       "外部进程执行失败：Invalid generation policy"},
  };
  for (const auto& c : refusals) {
    auto refused = call(t, "start_gui_inputs", args(c.inputs, c.policy));
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.inputs;
    EXPECT_EQ(str(refused.value, "code"), c.code) << refused.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(str(refused.value, "message"), c.message);
    }
  }
  EXPECT_TRUE(service.all()->empty()) << "a refused start creates no task";

  auto receipt = call(t, "start_gui_inputs", args(materials, policy));
  ASSERT_EQ(receipt.kind, bus::Answer::Kind::Value) << receipt.value.dump();
  EXPECT_TRUE(receipt.value.find("accepted")->as_bool());
  EXPECT_EQ(str(receipt.value, "task_id"), id);
  ASSERT_TRUE(wait_task_result(service, id));
  auto record = service.get(id);
  ASSERT_TRUE(record && record->request_parameters);
  std::vector<std::string> keys;
  for (const auto& m : record->request_parameters->members()) keys.push_back(m.key);
  for (std::string key : {"inputs", "generationPolicy"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  // The arguments do not name a source, so the command itself marks the task as coming from the
  // window.
  EXPECT_EQ(record->source, "gui");
}

TEST_F(TaskCommands, ProjectTaskDetailStandsWhereTheSavedStateSays) {
  auto t = table(succeeding());
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk_4";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  m.status = project::ProjectStatus::Failed;
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(id, folder));
  project::PipelineStateFile state;
  // Recording the frames marks that step as done, so the project stands at the one after it. With
  // 30 extracted frames and nothing later, the detail shows feature extraction at 20 percent.
  state.frames.emplace();
  state.frames->extracted_frames = 30;
  write(folder / "state.json", state.pretty());
  // The path below logs, without its extension, becomes the source: colmap/mapper.log gives
  // "colmap/mapper". The empty middle line must not become an entry of its own.
  write(folder / "logs" / "colmap" / "mapper.log", "first\n\nsecond\n");
  auto detail = [&](const std::string& project) {
    return call(t, "get_project_task_detail", obj(fmt::format(R"({{"projectId":"{}"}})", project)));
  };
  auto d = detail(id);
  ASSERT_EQ(d.kind, bus::Answer::Kind::Value) << d.value.dump();
  EXPECT_EQ(str(*d.value.find("project"), "status"), "failed") << "no task: the catalogue's";
  EXPECT_EQ(str(d.value, "stage"), "extractingFeatures");
  EXPECT_EQ(d.value.find("progress")->as_double(), 20.0);
  // No activity journal: the engine logs' tail, blank lines left out.
  EXPECT_EQ(d.value.find("logs")->dump(), R"([{"source":"colmap/mapper","message":"first"},)"
                                          R"({"source":"colmap/mapper","message":"second"}])");
  // The key is present only when something went wrong, so a normal detail does not carry it with
  // the value false.
  EXPECT_EQ(d.value.find("logsUnavailable"), nullptr);

  // The activity tail is read in a blocking job: a lost job leaves the logs unavailable, the
  // engine logs unread, and the detail still answers.
  pool::set_job_fault([](std::string_view name) {
    if (name == kActivityTailJob) throw std::runtime_error("tail worker lost");
  });
  auto lost = detail(id);
  // Cleared before the checks, so that one that stops the test cannot leave the fault in place for
  // the next one.
  pool::set_job_fault({});
  ASSERT_EQ(lost.kind, bus::Answer::Kind::Value) << lost.value.dump();
  EXPECT_TRUE(lost.value.find("logs")->items().empty());
  EXPECT_TRUE(lost.value.find("logsUnavailable")->as_bool());
  EXPECT_EQ(str(lost.value, "stage"), "extractingFeatures");

  // A linked logs folder is not followed: the logs are unavailable, the detail still answers.
  stdfs::rename(folder / "logs", dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", folder / "logs");
  auto linked = detail(id);
  ASSERT_EQ(linked.kind, bus::Answer::Kind::Value) << linked.value.dump();
  EXPECT_TRUE(linked.value.find("logs")->items().empty());
  EXPECT_TRUE(linked.value.find("logsUnavailable")->as_bool());

  struct Case {
    std::string project, error;
  };
  const std::vector<Case> refusals = {
      {"abc", "外部进程执行失败：项目 ID 无效"},
      {crypto::uuid_v4(), "外部进程执行失败：项目索引中不存在该项目"},
  };
  for (const auto& c : refusals) {
    auto refused = detail(c.project);
    ASSERT_EQ(refused.kind, bus::Answer::Kind::Error) << c.project;
    EXPECT_EQ(refused.value.as_string(), c.error);
  }
  // The state file is the one part the detail cannot do without. Missing logs still gave an answer
  // above, but without this file the command reports the failed read.
  stdfs::remove(folder / "state.json");
  auto unreadable = detail(id);
  ASSERT_EQ(unreadable.kind, bus::Answer::Kind::Error);
  EXPECT_TRUE(unreadable.value.as_string().starts_with("文件读写失败")) << unreadable.value.dump();
}

TEST_F(TaskCommands, ACompletedProjectWhoseModelIsGoneShowsAsInterruptedAndResumes) {
  auto t = table(succeeding());
  const stdfs::path folder = dir / "projects" / "walk_5";
  const std::string id = tz::testing::register_completed_project(
      folder, video.string(), tz::testing::gaussian_ply(8, [](uint32_t) {
        // The same row is written for each of the eight splats; they only have to make a model
        // file that passes as a finished project's result.
        tz::testing::GaussianRow row{};
        row[10] = 1.0f;
        return row;
      }));
  // A finished run of the project's task.
  const std::string task_id = finished_task_of(t, id, folder);
  ASSERT_TRUE(service.persist());
  auto status_of = [&]() -> std::string {
    auto overview = call(t, "get_project_overview", json::Value::object());
    EXPECT_EQ(overview.kind, bus::Answer::Kind::Value) << overview.value.dump();
    for (const auto& p : overview.value.find("projects")->items())
      if (str(p, "id") == id) return str(p, "status");
    return "<not listed>";
  };
  EXPECT_EQ(status_of(), "completed");
  // Read after the first overview, which found the model in place, so the checks below count only
  // what its removal causes.
  const uint64_t revision = service.get(task_id)->revision;

  stdfs::remove(folder / "final.ply");
  // Both files are copied after the model is removed and before the next overview, so a rewrite by
  // the reconciliation would show as a difference.
  const std::string metadata = read(folder / "project.json");
  const std::string state = read(folder / "state.json");
  // Asking for the overview is what notices the missing model. It also changes the task record, so
  // this call has to come before the record is examined.
  EXPECT_EQ(status_of(), "interrupted");
  auto task = service.get(task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(tasks::to_json_string(task->status), "interrupted");
  EXPECT_FALSE(task->result);
  ASSERT_TRUE(task->error);
  EXPECT_EQ(task->error->code, "ARTIFACT_UNAVAILABLE");
  EXPECT_EQ(task->error->message, "项目产物当前不可访问，可以使用现有恢复入口检查并修复");
  // Exactly one step: status, error and result change together in a single update. The repeated
  // overview further down must leave the number alone, or each refresh of the window would count
  // as a change.
  EXPECT_EQ(task->revision, revision + 1);
  // The project's summary says why it is interrupted: its model is gone, not that the program
  // was closed.
  {
    auto overview = call(t, "get_project_overview", json::Value::object());
    std::string why = "<not listed>";
    for (const auto& p : overview.value.find("projects")->items())
      if (str(p, "id") == id) why = str(p, "failureMessage");
    EXPECT_EQ(why, "项目产物当前不可访问，可以使用现有恢复入口检查并修复");
  }
  // Saved, changed once, and nothing of the project is removed or rewritten.
  EXPECT_NE(read(service.registry_path()).find("ARTIFACT_UNAVAILABLE"), std::string::npos);
  EXPECT_EQ(status_of(), "interrupted");
  EXPECT_EQ(service.get(task_id)->revision, revision + 1);
  EXPECT_EQ(read(folder / "project.json"), metadata);
  EXPECT_EQ(read(folder / "state.json"), state);

  // The resume is possible because the overview turned the completed task into an interrupted one.
  // The scripted run then supplies the 42 splats and the task ends as completed.
  auto resumed = call(t, "resume_pipeline", obj(fmt::format(R"({{"projectId":"{}"}})", id)));
  ASSERT_EQ(resumed.kind, bus::Answer::Kind::Value) << resumed.value.dump();
  EXPECT_EQ(resumed.value.find("splatCount")->as_uint(), 42u);
  EXPECT_EQ(tasks::to_json_string(service.get(task_id)->status), "completed");
}

// A resumed pipeline's run opens its telemetry session with the desktop's telemetry service, as
// every run of the desktop's task service does: with the user's consent its events are sent.
TEST_F(TaskCommands, AResumedPipelineRunSendsItsTelemetryWithConsent) {
  // Answers each request with an empty success reply and keeps it for inspection. It is declared
  // before the telemetry service that sends through it, so it is destroyed after that service.
  tz::testing::TlsStub stub({"telemetry.maker.test"}, [](const tz::testing::StubRequest&) {
    return tz::testing::http_reply(204);
  });
  telemetry::TelemetrySettings settings;
  settings.config_path = app_data() / "telemetry.json";
  settings.endpoint = "https://telemetry.maker.test/api/telemetry/event";
  settings.transport = stub.transport();
  telemetry::TelemetryService statistics(settings);
  // The factory is wrapped before the service gets it, so runs started by a resume report their
  // events just as new ones do.
  service =
      tasks::TaskService::at(dir / "svc")
          .with_pipeline_factory(telemetry::with_telemetry(succeeding().factory(), statistics));
  auto t = build_table(Context{service, [] { return engines::EnginePaths{}; }, {}});
  const stdfs::path folder = dir / "projects" / "walk_6";
  const std::string id = tz::testing::register_completed_project(
      folder, video.string(), tz::testing::gaussian_ply(8, [](uint32_t) {
        tz::testing::GaussianRow row{};
        row[10] = 1.0f;
        return row;
      }));
  const std::string task_id = finished_task_of(t, id, folder);
  ASSERT_TRUE(service.persist());
  // The model is removed by hand: the overview shows the task interrupted, and it may resume.
  stdfs::remove(folder / "final.ply");
  // Called for its effect and not for its answer: the task has to be turned from completed to
  // interrupted first, or the resume would not start a run.
  ASSERT_EQ(call(t, "get_project_overview", json::Value::object()).kind, bus::Answer::Kind::Value);

  // Consent is given only after the preparing run is over. Whatever giving it sends is waited for
  // and counted here, so the requests after this point belong to the resumed run.
  statistics.set_consent(true);
  statistics.wait_idle();
  const size_t before = stub.request_count();
  auto resumed = call(t, "resume_pipeline", obj(fmt::format(R"({{"projectId":"{}"}})", id)));
  ASSERT_EQ(resumed.kind, bus::Answer::Kind::Value) << resumed.value.dump();
  // Events are sent in the background, so the answer of the command does not mean that they have
  // arrived. The list of requests may only be read once the service is idle.
  statistics.wait_idle();
  std::vector<std::string> names;
  const auto requests = stub.requests();
  // Starts at the count taken before the resume. A body that is not JSON is passed over, and the
  // final check looks for the two event names wherever they stand among the rest.
  for (size_t i = before; i < requests.size(); ++i)
    if (auto body = json::parse(requests[i].body)) names.push_back(str(*body, "event"));
  for (const char* event : {"generation_started", "generation_completed"})
    EXPECT_NE(std::find(names.begin(), names.end(), event), names.end()) << event;
}

// The overview and the deletion after a restart: the tasks of the earlier start are those the
// next start loads from tasks.json.
TEST_F(TaskCommands, TheTasksOfAnEarlierStartAreReconciledAndMarkedDeleted) {
  const auto model = tz::testing::gaussian_ply(8, [](uint32_t) {
    tz::testing::GaussianRow row{};
    row[10] = 1.0f;
    return row;
  });
  // Two projects with the same model: one loses its file and the other keeps it. The second shows
  // that the reconciliation touches only the project whose model is missing.
  const stdfs::path gone = dir / "projects" / "walk_gone", kept = dir / "projects" / "walk_kept";
  const std::string gone_id = tz::testing::register_completed_project(gone, video.string(), model);
  const std::string kept_id = tz::testing::register_completed_project(kept, video.string(), model);
  std::map<std::string, std::string> task_of;  // project id -> task id
  {
    // The first program start. Both tasks are finished and linked to their projects, and then
    // saved, because the next service sees only what is in the file.
    auto earlier = table(succeeding());
    for (const auto& [project, folder] : {std::pair{gone_id, gone}, std::pair{kept_id, kept}})
      task_of[project] = finished_task_of(earlier, project, folder);
    ASSERT_TRUE(service.persist());
  }
  // The program is closed; the user removes one project's model by hand.
  stdfs::remove(gone / "final.ply");

  // The second start over the same folder. The tasks are loaded explicitly, and the loop checks
  // that they are there; without them the overview would have no records to correct.
  auto t = table(succeeding());
  ASSERT_TRUE(service.initialize());
  for (const auto& [project, task_id] : task_of)
    ASSERT_TRUE(service.records()->registry.find(task_id)) << "loaded";
  auto overview = call(t, "get_project_overview", json::Value::object());
  ASSERT_EQ(overview.kind, bus::Answer::Kind::Value) << overview.value.dump();
  std::map<std::string, std::string> shown;
  for (const auto& p : overview.value.find("projects")->items())
    shown[str(p, "id")] = str(p, "status");
  EXPECT_EQ(shown[gone_id], "interrupted");
  EXPECT_EQ(shown[kept_id], "completed");

  auto del = call(t, "delete_project", obj(fmt::format(R"({{"projectId":"{}"}})", kept_id)));
  ASSERT_EQ(del.kind, bus::Answer::Kind::Value) << del.value.dump();

  // What the next start reads.
  auto next = tasks::TaskService::at(dir / "svc");
  auto interrupted = next.get(task_of[gone_id]);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(tasks::to_json_string(interrupted->status), "interrupted");
  ASSERT_TRUE(interrupted->error);
  EXPECT_EQ(interrupted->error->code, "ARTIFACT_UNAVAILABLE");
  EXPECT_FALSE(interrupted->result);
  auto deleted = next.get(task_of[kept_id]);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->project_deleted);
  EXPECT_FALSE(deleted->project_path);
  EXPECT_FALSE(deleted->result);
  // Deleting a project does not rewrite how its run ended: the status stays completed while the
  // path and the result are gone.
  EXPECT_EQ(tasks::to_json_string(deleted->status), "completed");
}

TEST_F(TaskCommands, ProjectTaskDetailOfAnImportedModelAndOfAReshoot) {
  auto t = table(succeeding());
  auto detail = [&](const std::string& project) {
    auto d =
        call(t, "get_project_task_detail", obj(fmt::format(R"({{"projectId":"{}"}})", project)));
    EXPECT_EQ(d.kind, bus::Answer::Kind::Value) << d.value.dump();
    return d.value;
  };
  // An imported model with its COLMAP reconstruction: the database is there, the images are not,
  // the outside model file is gone. No state file is read.
  const stdfs::path colmap = dir / "colmap";
  // Only the database is created. The images folder and the sparse model are named in the metadata
  // but do not exist, which gives one true and one false among the availability flags below.
  write(colmap / "database.db", "db");
  project::ProjectMetadata imported;
  imported.id = crypto::uuid_v4();
  imported.name = "imported";
  imported.status = project::ProjectStatus::Completed;
  imported.source_path = dir / "outside.ply";
  auto& provenance = imported.imported.emplace();
  provenance.source_model_path = dir / "outside.ply";
  provenance.source_fingerprint.sha256 = std::string(64, 'a');
  auto& recon = provenance.colmap.emplace();
  recon.root_path = colmap;
  recon.sparse_model_path = colmap / "sparse" / "0";
  recon.database_path = colmap / "database.db";
  recon.images_path = colmap / "images";
  // Eligibility is a stored decision. It is shown as true although the images are missing now, and
  // the reason is null.
  recon.reshoot_eligible = true;
  const stdfs::path imported_folder = dir / "projects" / "imported";
  write(imported_folder / "project.json", imported.to_json().pretty());
  ASSERT_TRUE(project::register_project(imported.id, imported_folder));
  auto i = detail(imported.id);
  // The whole object is compared as text, so the order of the keys and the null reason are part of
  // the check.
  EXPECT_EQ(i.find("imported")->dump(),
            fmt::format(R"({{"sourceModelPath":{},"format":"ply","sourceAvailable":false,)"
                        R"("colmapRoot":{},"sparseModelPath":{},"databaseAvailable":true,)"
                        R"("imagesAvailable":false,"reshootEligible":true,"reshootReason":null}})",
                        json::Value((dir / "outside.ply").string()).dump(),
                        json::Value(colmap.string()).dump(),
                        json::Value((colmap / "sparse" / "0").string()).dump()));
  // These keys stay in the answer with null values, since they describe a run and an imported
  // model has none.
  for (const char* key : {"inputType", "stage", "progress", "videoProjection", "inputProjection",
                          "reshootRecipe", "sourceProjectId"})
    EXPECT_TRUE(i.find(key)->is_null()) << key;
  EXPECT_FALSE(i.find("automaticallyRetried")->as_bool());

  // A re-shoot of another project that fell back once in training, with no task of its own.
  const std::string source = crypto::uuid_v4();
  project::ProjectMetadata m;
  m.id = crypto::uuid_v4();
  m.name = "reshoot";
  m.status = project::ProjectStatus::Failed;
  m.reshoot.emplace().source_project_id = source;
  const stdfs::path folder = dir / "projects" / "reshoot";
  write(folder / "project.json", m.to_json().pretty());
  ASSERT_TRUE(project::register_project(m.id, folder));
  project::PipelineStateFile state;
  state.generation_policy.emplace();
  state.video_projection = project::VideoProjection::Equirectangular;
  // A reference into the state, so the fields set below go into the file written from it, and the
  // same object later gives the expected text for the answer.
  auto& recipe = state.reshoot.emplace().recipe.emplace();
  recipe.batch_id = json::uuid_simple(crypto::uuid_v4());
  // One recorded fallback is enough for the detail to say that the project was retried
  // automatically, although no task holds that fact.
  recipe.training_fallbacks = 1;
  write(folder / "state.json", state.pretty());
  auto r = detail(m.id);
  EXPECT_TRUE(r.find("automaticallyRetried")->as_bool());
  EXPECT_EQ(r.find("reshootRecipe")->dump(), recipe.to_json().dump());
  EXPECT_EQ(str(r, "sourceProjectId"), source);
  EXPECT_EQ(str(r, "videoProjection"), "equirectangular");
  // The state stores a single projection, and the answer gives it under both the video and the
  // input name.
  EXPECT_EQ(str(r, "inputProjection"), "equirectangular");
  EXPECT_TRUE(r.find("imported")->is_null());
}

}  // namespace
}  // namespace tz::app::commands
