// The task service driven through a scripted pipeline run: creation and its idempotency, start
// under the generation lock (held by a real second process too), the execution job and finishing,
// cancel, resume of a cut-off task, event intake under a fast stream, and project binding.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/result_checks.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/request.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/test_env.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/run/run_lock.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::EventKind;
using testing::event;
using testing::FakeFactory;

class TaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
    stdfs::create_directories(root_ / "projects");
    std::ofstream(root_ / "walk.mp4") << "not really a video";
    stdfs::create_directories(root_ / "photos");
    for (const char* name : {"a.png", "b.png"})
      std::ofstream(root_ / "photos" / name) << project::testing::png(8, 6, 1);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  TaskService service(const FakeFactory& f) {
    return TaskService::at(root_ / "svc").with_pipeline_factory(f.factory());
  }
  CreateRequest request(stdfs::path input = {}) {
    CreateRequest r;
    r.input_path = input.empty() ? root_ / "walk.mp4" : input;
    r.projects_root = root_ / "projects";
    r.source = "gui";
    return r;
  }
  // Waits until the run's execution has released the run lock.
  static void wait_settled(TaskService& s, const Uuid& run_id) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!s.execution_settled(run_id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(s.execution_settled(run_id));
  }
  static void wait_status(TaskService& s, const Uuid& task, TaskStatus status) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (s.get(task)->status != status && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(to_json_string(s.get(task)->status), to_json_string(status));
  }

  stdfs::path root_;
};

FakeFactory succeeding() {
  FakeFactory f;
  f.script.body = [](const RunObservers& o, const CancellationToken&, const std::string&) {
    o.on_event(event(1, EventKind::Stage, project::PipelineStage::ProbingVideo, 1));
    json::Value result = json::Value::object();
    result.set("finalPly", "/p/model.ply");
    return Result<json::Value>(result);
  };
  return f;
}

// Blocks until the run is cancelled.
FakeFactory blocking() {
  FakeFactory f;
  f.script.body = [](const RunObservers& o, const CancellationToken& token,
                     const std::string&) -> Result<json::Value> {
    o.on_event(event(1, EventKind::Stage, project::PipelineStage::ExtractingFrames, 5));
    token.wait();
    return fail(Error::cancelled());
  };
  return f;
}

TEST_F(TaskServiceTest, CreationChecksTheRequest) {
  std::ofstream(root_ / "CLIP.MOV") << "x";
  std::ofstream(root_ / "clip.avi") << "x";
  std::ofstream(root_ / "clip") << "x";
  struct Case {
    stdfs::path input;
    stdfs::path projects_root;
    const char* code;  // empty: created
    const char* message;
  };
  const std::vector<Case> cases = {
      {root_ / "CLIP.MOV", root_ / "projects", "", ""},
      {root_ / "photos", root_ / "projects", "", ""},
      {root_ / "clip.avi", root_ / "projects", "INVALID_INPUT", "仅支持 MP4/MOV 或图片目录"},
      {root_ / "clip", root_ / "projects", "INVALID_INPUT", "仅支持 MP4/MOV 或图片目录"},
      {root_ / "missing.mp4", root_ / "projects", "INVALID_PATH", "本地输入不存在或不可访问"},
      {root_ / "walk.mp4", "projects", "INVALID_PATH", "项目根目录必须为绝对路径"},
  };
  FakeFactory f = succeeding();
  TaskService s = service(f);
  for (const Case& c : cases) {
    CreateRequest r = request(c.input);
    r.projects_root = c.projects_root;
    auto created = s.create(r);
    if (*c.code == 0) {
      ASSERT_TRUE(created) << c.input << ": " << created.error().display();
      EXPECT_EQ(created->status, TaskStatus::Created);
      EXPECT_EQ(created->revision, 1u);
      EXPECT_EQ(created->input_type, stdfs::is_directory(c.input)
                                         ? project::ProjectInputType::Images
                                         : project::ProjectInputType::Video);
    } else {
      ASSERT_FALSE(created) << c.input;
      EXPECT_EQ(created.error().code, c.code);
      EXPECT_EQ(created.error().message, c.message);
    }
  }
  EXPECT_EQ(s.all()->size(), 2u);  // refused requests registered nothing
}

// A materials request is stored in canonical form and admitted through the materials layer: its
// recorded identities must still match, COLMAP data is refused as a single path too, and an image
// set must come from one camera (one image size).
TEST_F(TaskServiceTest, CreationAdmitsMaterialsThroughTheMaterialsLayer) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  const auto material_request = [&](const stdfs::path& video, std::optional<std::string> identity) {
    pipeline::MaterialInput m = pipeline::new_material(pipeline::InputSource::video(video));
    m.id = "clip";
    m.identity = std::move(identity);
    CreateRequest r = request(video);
    r.parameters = json::Value::object();
    r.parameters->set("inputs", pipeline::GenerationInputs::materials({m}).to_json());
    return r;
  };
  const std::string identity = *pipeline::InputSource::video(root_ / "walk.mp4").identity();

  // Written through "..": stored resolved, as one video.
  auto created = s.create(material_request(root_ / "photos" / ".." / "walk.mp4", identity));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->input_type, project::ProjectInputType::Video);
  auto stored = pipeline::GenerationInputs::from_json(*created->request_parameters->find("inputs"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->items[0].source.path, stdfs::canonical(root_ / "walk.mp4"));

  // A material that is not there: its library error converts as one, a task error in its own
  // words, not the I/O error of a file the service itself failed to read or write.
  auto missing = s.create(material_request(root_ / "gone.mp4", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "TASK_ERROR") << missing.error().display();
  EXPECT_EQ(missing.error().message.rfind("文件读写失败：", 0), 0u) << missing.error().message;

  std::ofstream(root_ / "walk.mp4", std::ios::app) << "changed since it was inspected";
  auto changed = s.create(material_request(root_ / "walk.mp4", identity));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "INPUT_CHANGED");

  stdfs::create_directories(root_ / "recon" / "sparse" / "0");
  std::ofstream(root_ / "recon" / "sparse" / "0" / "cameras.bin") << "x";
  stdfs::create_directories(root_ / "mixed");
  std::ofstream(root_ / "mixed" / "a.png") << project::testing::png(8, 6, 1);
  std::ofstream(root_ / "mixed" / "b.png") << project::testing::png(10, 6, 2);
  struct Case {
    stdfs::path input;
    const char* code;
  };
  for (const Case& c :
       {Case{root_ / "recon", "UNSUPPORTED_INPUT"}, Case{root_ / "mixed", "TASK_ERROR"}}) {
    auto refused = s.create(request(c.input));
    ASSERT_FALSE(refused) << c.input;
    EXPECT_EQ(refused.error().code, c.code) << refused.error().display();
  }
  auto colmap = s.create(request(root_ / "recon"));
  ASSERT_FALSE(colmap);
  EXPECT_EQ(colmap.error().reason, InputAdmissionReason::ColmapDisabled);
  EXPECT_EQ(s.all()->size(), 1u);
}

// A start reads its inputs afresh: a path outside the invocation's folders, or a video whose
// recorded identity no longer matches, refuses the start and leaves the task as it was.
TEST_F(TaskServiceTest, StartRefusesUnauthorisedOrChangedInputs) {
  FakeFactory f = succeeding();
  stdfs::create_directories(root_ / "allowed");
  std::ofstream(root_ / "allowed" / "inside.mp4") << "x";
  TaskService s = service(f).with_invocation_access(
      pipeline::InvocationAccess({stdfs::canonical(root_ / "allowed")}));
  const auto create = [&](const stdfs::path& input, std::optional<std::string> identity) {
    CreateRequest r = request(input);
    if (identity) {
      r.parameters = json::Value::object();
      r.parameters->set("videoSourceIdentity", *identity);
    }
    return s.create(r).value();
  };
  struct Case {
    const char* what;
    TaskRecord task;
    const char* code;
    const char* message;  // empty: any
  };
  const Case cases[] = {
      {"outside the folders", create(root_ / "walk.mp4", std::nullopt), "TASK_ERROR", ""},
      {"changed since inspection", create(root_ / "allowed" / "inside.mp4", "stale"),
       "INPUT_CHANGED", "素材文件已发生变化，请重新分析后再生成"},
  };
  for (const Case& c : cases) {
    auto started = s.start(c.task.task_id, {});
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().code, c.code) << c.what << ": " << started.error().display();
    if (*c.message) {
      EXPECT_EQ(started.error().message, c.message) << c.what;
    }
    EXPECT_EQ(s.get(c.task.task_id)->to_json(), c.task.to_json()) << c.what;
  }
  EXPECT_NE(error_of(s.start(cases[0].task.task_id, {})).message.find("PATH_NOT_AUTHORIZED"),
            std::string::npos);

  const std::string identity = value_of(
      media::panorama::source_identity(stdfs::canonical(root_ / "allowed" / "inside.mp4")));
  const TaskRecord fresh = create(root_ / "allowed" / "inside.mp4", identity);
  auto started = s.start(fresh.task_id, {});
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(started->accepted);
  wait_settled(s, *started->run_id);
  ASSERT_EQ(f.runs->size(), 1u);
  EXPECT_EQ(f.runs->back()->settings().invocation_access, s.invocation_access());
}

// A material that is gone by the time its task starts: the refusal is the materials layer's own
// text, naming the file the user gave, and the task stays as it was.
TEST_F(TaskServiceTest, AStartRefusalOfAMaterialKeepsItsOwnText) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  const stdfs::path clip = root_ / "clip.mp4";
  stdfs::copy_file(root_ / "walk.mp4", clip);
  pipeline::MaterialInput m = pipeline::new_material(pipeline::InputSource::video(clip));
  m.id = "clip";
  CreateRequest r = request(clip);
  r.parameters = json::Value::object();
  r.parameters->set("inputs", pipeline::GenerationInputs::materials({m}).to_json());
  const TaskRecord task = value_of(s.create(r));
  stdfs::remove(clip);

  auto started = s.start(task.task_id, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "TASK_ERROR") << started.error().display();
  EXPECT_EQ(started.error().message.rfind("文件读写失败：", 0), 0u) << started.error().message;
  EXPECT_NE(started.error().message.find(clip.string()), std::string::npos)
      << started.error().message;
  EXPECT_EQ(s.get(task.task_id)->to_json(), task.to_json());
  EXPECT_TRUE(f.runs->empty());
}

TEST_F(TaskServiceTest, ARepeatedKeyReturnsTheSameTaskOnlyForTheSameRequest) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  auto with_policy = [&](bool auto_retry) {
    CreateRequest r = request();
    r.client_request_id = std::string(256, 'k');
    json::Value policy = json::Value::object();
    policy.set("version", 7u);
    policy.set("autoRetryEnabled", auto_retry);
    r.parameters = json::Value::object();
    r.parameters->set("generationPolicy", policy);
    return r;
  };
  auto first = s.create(with_policy(true));
  ASSERT_TRUE(first) << first.error().display();
  const auto written = stdfs::last_write_time(s.registry_path());
  auto again = s.create(with_policy(true));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task_id, first->task_id);
  EXPECT_EQ(again->revision, first->revision);
  EXPECT_EQ(stdfs::last_write_time(s.registry_path()), written);
  EXPECT_EQ(error_of(s.create(with_policy(false))).code, "IDEMPOTENCY_CONFLICT");

  for (std::string bad : {std::string(), std::string(257, 'k')}) {
    CreateRequest r = request();
    r.client_request_id = bad;
    EXPECT_EQ(error_of(s.create(r)).code, "INVALID_ARGUMENT") << bad.size();
  }

  // A caller-chosen task id is a key of the same kind: the same request gets the task back, a
  // different one is refused rather than answered with the earlier task.
  CreateRequest by_id = request();
  by_id.task_id = crypto::uuid_v4();
  ASSERT_TRUE(s.create(by_id));
  EXPECT_EQ(s.create(by_id)->task_id, *by_id.task_id);
  CreateRequest other = by_id;
  other.parameters = with_policy(false).parameters;
  auto conflict = s.create(other);
  ASSERT_FALSE(conflict) << "a different request was answered with the earlier task";
  EXPECT_EQ(conflict.error().code, "IDEMPOTENCY_CONFLICT");
}

// A run whose end cannot be written to tasks.json is not passed off as saved: the service keeps
// the failure for the front end to report (the command line then exits non-zero).
TEST_F(TaskServiceTest, ARunWhoseTerminalSaveFailsSaysSo) {
  FakeFactory f;
  const stdfs::path records = root_ / "svc";
  f.script.body = [records](const RunObservers&, const CancellationToken&,
                            const std::string&) -> Result<json::Value> {
    // The records folder is swapped for a link while the run works: the last write is refused.
    stdfs::rename(records, records.string() + ".moved");
    stdfs::create_directory_symlink(records.string() + ".moved", records);
    return json::Value::object();
  };
  TaskService s = service(f);
  auto task = s.create(request());
  ASSERT_TRUE(task) << task.error().display();
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  wait_settled(s, *receipt->run_id);
  const std::optional<ServiceError> unsaved = s.unsaved_run(receipt->run_id);
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->code, "INVALID_PATH");
  EXPECT_FALSE(s.unsaved_run(std::string("00000000-0000-4000-8000-000000000000")));
}

TEST_F(TaskServiceTest, ARunCompletesAndReleasesTheLock) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  auto task = s.create(request());
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_TRUE(receipt->accepted);
  EXPECT_EQ(receipt->status, TaskStatus::Starting);
  wait_settled(s, *receipt->run_id);
  auto done = s.get(task->task_id);
  EXPECT_EQ(done->status, TaskStatus::Completed);
  EXPECT_EQ(done->stage, project::PipelineStage::Completed);
  EXPECT_EQ(done->progress, 100.0f);
  EXPECT_EQ(done->estimated_progress, 100.0f);
  ASSERT_TRUE(done->result);
  EXPECT_EQ(done->result->find("finalPly")->as_string(), "/p/model.ply");
  ASSERT_EQ(done->runs.size(), 1u);
  EXPECT_TRUE(done->runs[0].ended_at);
  // The run's creation intent was reserved and handed to the runner.
  ASSERT_TRUE(done->creation_intent);
  EXPECT_EQ((*f.runs)[0]->settings().creation_intent, done->creation_intent);
  // What the file says is what memory says.
  auto reread = TaskService::at(root_ / "svc").get(task->task_id);
  EXPECT_EQ(reread->status, TaskStatus::Completed);
  // The lock is free again, for this process and for others.
  EXPECT_FALSE(lock_held_elsewhere(s.lock_path()));
  // A second start of a finished task changes nothing.
  auto second = s.start(task->task_id, {});
  EXPECT_FALSE(second->accepted);
  EXPECT_EQ(second->revision, done->revision);
}

// A projects root given through a link is resolved once, at the start: the project the run will
// create, the root its road is given and the record all name the folder the link led to then, so
// turning the link later leads the run nowhere else.
TEST_F(TaskServiceTest, TheProjectsRootIsResolvedOnceAtTheStart) {
  stdfs::create_directory_symlink(root_ / "projects", root_ / "link");
  const stdfs::path resolved = stdfs::canonical(root_ / "projects");
  FakeFactory f = succeeding();
  TaskService s = service(f);
  CreateRequest r = request();
  r.projects_root = root_ / "link";
  auto task = s.create(r);
  ASSERT_TRUE(task) << task.error().display();
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  wait_settled(s, *receipt->run_id);
  const auto& run = *(*f.runs)[0];
  ASSERT_TRUE(run.settings().creation_intent);
  EXPECT_EQ(run.settings().creation_intent->project_path.parent_path(), resolved);
  EXPECT_EQ(run.road_projects_root, resolved);
  EXPECT_EQ(s.get(task->task_id)->projects_root, resolved);
}

TEST_F(TaskServiceTest, BusyCancelAndStaleRun) {
  FakeFactory f = blocking();
  TaskService s = service(f);
  auto a = s.create(request());
  auto b = s.create(request(root_ / "photos"));
  auto started = s.start(a->task_id, {});
  ASSERT_TRUE(started);
  wait_status(s, a->task_id, TaskStatus::Running);

  auto busy = s.start(b->task_id, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "TASK_BUSY");
  EXPECT_EQ(busy.error().message, "已有任务正在运行");
  EXPECT_EQ(busy.error().task_id, a->task_id);
  EXPECT_EQ(busy.error().run_id, started->run_id);
  EXPECT_EQ((*s.running())->task_id, a->task_id);

  EXPECT_EQ(error_of(s.cancel(a->task_id, crypto::uuid_v4())).code, "STALE_RUN_ID");
  EXPECT_EQ(error_of(s.set_gpu_selection(a->task_id, {})).code, "TASK_BUSY");
  auto cancelling = s.cancel(a->task_id, *started->run_id);
  ASSERT_TRUE(cancelling);
  EXPECT_EQ(cancelling->status, TaskStatus::Cancelling);
  wait_settled(s, *started->run_id);
  auto ended = s.get(a->task_id);
  EXPECT_EQ(ended->status, TaskStatus::Cancelled);
  EXPECT_EQ(ended->stage, project::PipelineStage::Cancelled);
  ASSERT_TRUE(ended->error);
  EXPECT_EQ(ended->error->code, "cancelled");
  EXPECT_FALSE(ended->error->failure_id);
  // Cancelling an ended task returns it unchanged.
  EXPECT_EQ(s.cancel(a->task_id, *started->run_id)->revision, ended->revision);
  EXPECT_FALSE(*s.running());
}

TEST_F(TaskServiceTest, AnotherProcessHoldingTheLockRefusesTheStartUntilItDies) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  auto task = s.create(request());
  stdfs::create_directories(s.lock_path().parent_path());
  // A real second process takes the lock, as the other front end would.
  pid_t holder = fork();
  if (holder == 0) {
    setpgid(0, 0);  // its own group, so that killing it ends the sleep too
    // As another process of this user's: its lock file is 0600.
    ::umask(077);
    execl("/usr/bin/flock", "flock", "-o", s.lock_path().c_str(), "sleep", "60", (char*)nullptr);
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!lock_held_elsewhere(s.lock_path()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const std::string before = value_of(fs::read_file_nofollow(s.registry_path(), 1 << 20));
  auto refused = s.start(task->task_id, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "TASK_BUSY");
  EXPECT_EQ(refused.error().message, "已有任务正在运行");
  ASSERT_TRUE(refused.error().details);
  EXPECT_TRUE(refused.error().details->find("lock")->as_string().starts_with(
      "Generation execution is locked: "));
  EXPECT_EQ(value_of(fs::read_file_nofollow(s.registry_path(), 1 << 20)), before);

  // A killed holder leaves the file but not the lock.
  kill(-holder, SIGKILL);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  while (lock_held_elsewhere(s.lock_path()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  wait_settled(s, *receipt->run_id);
  EXPECT_EQ(s.get(task->task_id)->status, TaskStatus::Completed);
}

TEST_F(TaskServiceTest, AFailedPersistLeavesTheRecordAndTheLockAsTheyWere) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  auto task = s.create(request());
  // tasks.json replaced by a folder: the rename of the next write fails.
  stdfs::remove(s.registry_path());
  stdfs::create_directories(s.registry_path() / "x");
  auto refused = s.start(task->task_id, {});
  ASSERT_FALSE(refused);
  auto same = s.get(task->task_id);
  EXPECT_EQ(same->status, TaskStatus::Created);
  EXPECT_EQ(same->revision, task->revision);
  EXPECT_TRUE(same->runs.empty());
  EXPECT_FALSE(lock_held_elsewhere(s.lock_path()));
  EXPECT_TRUE(f.runs->size() <= 1);
}

TEST_F(TaskServiceTest, AThrowingRoadFinishesTheTaskAsFailed) {
  FakeFactory f;
  f.script.body = [](const RunObservers&, const CancellationToken&,
                     const std::string&) -> Result<json::Value> {
    throw std::runtime_error("stage exploded");
  };
  TaskService s = service(f);
  auto task = s.create(request());
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt);
  wait_settled(s, *receipt->run_id);
  auto failed = s.get(task->task_id);
  EXPECT_EQ(failed->status, TaskStatus::Failed);
  EXPECT_TRUE(failed->error->message.find("任务执行异常：stage exploded") != std::string::npos)
      << failed->error->message;
}

// The failed stage of a run's error is the one its command error names: a run that cannot say
// where it stood has none, wherever its events last put the task.
TEST_F(TaskServiceTest, AFailedRunsStageIsTheOneItsErrorNames) {
  for (const std::optional<project::PipelineStage> said :
       {std::optional<project::PipelineStage>(), std::optional(project::PipelineStage::Matching)}) {
    FakeFactory f;
    f.script.context.failed_stage = said;
    f.script.body = [](const RunObservers& o, const CancellationToken&,
                       const std::string&) -> Result<json::Value> {
      o.on_event(event(1, EventKind::Stage, project::PipelineStage::ExtractingFrames, 5));
      return fail_message("no frames");
    };
    TaskService s = service(f);
    auto task = s.create(request());
    auto receipt = s.start(task->task_id, {});
    ASSERT_TRUE(receipt);
    wait_settled(s, *receipt->run_id);
    auto failed = s.get(task->task_id);
    ASSERT_EQ(failed->status, TaskStatus::Failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->failed_stage, said);
  }
}

TEST_F(TaskServiceTest, ACutOffTaskIsInterruptedAndResumesItsProject) {
  // A registry written by a process that died mid-run: the task is still "running".
  const stdfs::path project = root_ / "projects" / "p1";
  stdfs::create_directories(project);
  const Uuid project_id = crypto::uuid_v4();
  TaskRecord cut;
  {
    FakeFactory f = blocking();
    TaskService first = service(f);
    cut = *first.create(request());
    auto receipt = first.start(cut.task_id, {});
    wait_status(first, cut.task_id, TaskStatus::Running);
    {
      auto records = first.records();
      auto& r = *records->registry.find(cut.task_id);
      r.project_id = project_id;
      r.project_path = project;
      cut = r;
    }
    ASSERT_TRUE(first.persist());
    // This "process" is gone: its lock dies with it. (The run is cancelled so that the test's
    // own threads end; what the file says stays "running".)
    project::ProjectMetadata m;
    m.id = project_id;
    m.workspace_task_id = cut.task_id;
    m.project_path = project;
    m.source_path = root_ / "walk.mp4";
    ASSERT_TRUE(fs::atomic_write_json(project / "project.json", m.to_json()));
    ASSERT_TRUE(fs::atomic_write_json(project / "state.json",
                                      project::PipelineStateFile::created_for(
                                          presets::Quality::Fast, project::ProjectInputType::Video)
                                          .to_json()));
    const std::string snapshot = value_of(fs::read_file_nofollow(first.registry_path(), 1 << 20));
    first.cancel(cut.task_id, *receipt->run_id);
    wait_settled(first, *receipt->run_id);
    std::ofstream(first.registry_path(), std::ios::trunc) << snapshot;
  }

  FakeFactory f = succeeding();
  TaskService next = service(f);
  auto loaded = next.get(cut.task_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, TaskStatus::Interrupted);
  auto receipt = next.resume(project_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_TRUE(receipt->accepted);
  wait_settled(next, *receipt->run_id);
  ASSERT_EQ(f.runs->size(), 1u);
  EXPECT_EQ((*f.runs)[0]->resumed_project, project_id);
  auto resumed = next.get(cut.task_id);
  EXPECT_EQ(resumed->status, TaskStatus::Completed);
  ASSERT_EQ(resumed->runs.size(), 2u);
  EXPECT_EQ(resumed->runs[1].kind, "continue");
  EXPECT_EQ(resumed->runs[1].continued_from_status, TaskStatus::Interrupted);
  // A completed task is not continued again.
  EXPECT_EQ(error_of(next.resume(project_id, {})).code, "TASK_NOT_RESUMABLE");
}

TEST_F(TaskServiceTest, EventIntakeKeepsOrderAndBounds) {
  // The run feeds its events from the test, then ends when released.
  testing::HeldRun held;
  auto& observers = held.observers;
  auto& release = held.release;
  TaskService s = service(held.factory());
  auto task = s.create(request());
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  const auto record = [&] { return *s.get(task->task_id); };
  using project::PipelineStage;

  auto stage = event(10, EventKind::Stage, PipelineStage::ExtractingFrames, 40);
  stage.stageProgress = 150;
  s.on_event(task->task_id, run, stage);
  EXPECT_EQ(record().status, TaskStatus::Running);
  EXPECT_EQ(record().progress, 100.0f);
  EXPECT_EQ(record().estimated_progress, 40.0f);

  const uint64_t revision = record().revision;
  s.on_event(task->task_id, crypto::uuid_v4(),
             event(11, EventKind::Log, PipelineStage::ExtractingFrames));
  s.on_event(task->task_id, run, event(10, EventKind::Log, PipelineStage::ExtractingFrames));
  s.on_event(task->task_id, run, event(11, EventKind::Log, PipelineStage::Completed));
  EXPECT_EQ(record().revision, revision);  // foreign run, repeated sequence, terminal stage
  s.on_event(task->task_id, run, event(0, EventKind::Log, PipelineStage::ExtractingFrames));
  EXPECT_EQ(record().revision, revision + 1);
  EXPECT_EQ(record().sequence, 10u);

  // A new step clears the step's progress but never lowers the estimate; 100 caps at 99.9.
  auto next = event(12, EventKind::Stage, PipelineStage::Matching, 20);
  s.on_event(task->task_id, run, next);
  EXPECT_FALSE(record().progress);
  EXPECT_EQ(record().estimated_progress, 40.0f);
  s.on_event(task->task_id, run, event(13, EventKind::Stage, PipelineStage::Reconstructing, 100));
  EXPECT_FLOAT_EQ(*record().estimated_progress, 99.9f);

  // A fast stream from the run's own thread: heartbeats are not kept, 500 newest others are.
  const uint64_t base = record().sequence;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (uint64_t i = 1; i <= 20000; ++i)
      observers->on_event(event(base + i, i % 2 ? EventKind::Heartbeat : EventKind::Log,
                                PipelineStage::Reconstructing, 50));
  });
  producer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 5.0) << "20000 events took " << seconds << " s";
  auto after = record();
  EXPECT_EQ(after.sequence, base + 20000);
  ASSERT_EQ(after.recent_events.size(), 500u);
  EXPECT_EQ(after.recent_events.back().sequence, base + 20000);
  EXPECT_EQ(after.recent_events.back().kind, pipeline::EventKind::Log);
  EXPECT_EQ(after.recent_events.back().runId, run);

  release->cancel();
  wait_settled(s, run);
  // Events after the end change nothing.
  const uint64_t final_revision = record().revision;
  s.on_event(task->task_id, run,
             event(base + 20001, EventKind::Log, PipelineStage::Reconstructing));
  EXPECT_EQ(record().revision, final_revision);
}

// The followed events keep the pipeline's diagnostic lines like any other; an ended stage,
// the closing "completed" announcement too, is not an event of the run: the record's end is the
// finishing's business.
TEST_F(TaskServiceTest, FollowedEventsKeepDiagnosticsAndDropEndedStages) {
  testing::HeldRun held;
  TaskService s = service(held.factory());
  auto task = s.create(request());
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  held.wait_entered();
  const auto record = [&] { return *s.get(task->task_id); };
  using project::PipelineStage;

  s.on_event(task->task_id, run, event(1, EventKind::Stage, PipelineStage::Exporting, 99.9f));
  auto diagnostic = event(2, EventKind::Log, PipelineStage::Exporting, 99.9f,
                          "[SplatBudget] version=2 k=0.2 maxSplats=10");
  s.on_event(task->task_id, run, diagnostic);
  auto warning = event(3, EventKind::Log, PipelineStage::Exporting, 99.9f, "[BrushRetry] low");
  warning.level = pipeline::EventLevel::Warning;
  s.on_event(task->task_id, run, warning);
  const uint64_t revision = record().revision;
  for (PipelineStage ended :
       {PipelineStage::Completed, PipelineStage::Failed, PipelineStage::Cancelled}) {
    auto closing = event(4, EventKind::Stage, ended, 100, "全部处理完成");
    closing.stageProgress = 100;
    s.on_event(task->task_id, run, closing);
  }

  auto r = record();
  EXPECT_EQ(r.sequence, 3u);
  EXPECT_EQ(r.revision, revision);
  std::vector<std::string> followed;
  for (const auto& e : r.recent_events) followed.push_back(e.message);
  EXPECT_EQ(followed,
            (std::vector<std::string>{"step", "[SplatBudget] version=2 k=0.2 maxSplats=10",
                                      "[BrushRetry] low"}));
  EXPECT_EQ(r.status, TaskStatus::Running);
  EXPECT_EQ(r.stage, PipelineStage::Exporting);
  EXPECT_FLOAT_EQ(*r.estimated_progress, 99.9f);

  held.release->cancel();
  wait_settled(s, run);
}

TEST_F(TaskServiceTest, ProjectBinding) {
  testing::HeldRun held;
  auto& release = held.release;
  TaskService s = service(held.factory());
  auto task = s.create(request());
  auto receipt = s.start(task->task_id, {});
  const Uuid run = *receipt->run_id;
  auto intent = *s.get(task->task_id)->creation_intent;
  project::ProjectMetadata m;
  m.id = intent.project_id;
  m.project_path = intent.project_path;
  m.workspace_task_id = task->task_id;

  ASSERT_TRUE(s.bind_created_project(task->task_id, run, m));
  const uint64_t revision = s.get(task->task_id)->revision;
  ASSERT_TRUE(s.bind_created_project(task->task_id, run, m));
  EXPECT_EQ(s.get(task->task_id)->revision, revision + 1);
  EXPECT_EQ(s.get(task->task_id)->project_id, intent.project_id);

  project::ProjectMetadata other = m;
  other.workspace_task_id = crypto::uuid_v4();
  EXPECT_EQ(error_of(s.bind_created_project(task->task_id, run, other)).code, "INVALID_DATA");
  other = m;
  other.project_path = "/elsewhere";
  EXPECT_EQ(error_of(s.bind_created_project(task->task_id, run, other)).code, "INVALID_DATA");

  release->cancel();
  wait_settled(s, run);
  // A finished task is no longer the run's: the same binding is stale, not a mismatch.
  EXPECT_EQ(error_of(s.bind_created_project(task->task_id, run, m)).code, "STALE_RUN_ID");
}

TEST_F(TaskServiceTest, GpuSelectionAndSettledAndClaim) {
  FakeFactory f = succeeding();
  TaskService s = service(f);
  auto task = s.create(request());
  engines::GpuSelection gpu;
  gpu.localDeviceId = "pci:0000:01:00.0";
  ASSERT_TRUE(s.set_gpu_selection(task->task_id, gpu));
  EXPECT_EQ(s.get(task->task_id)->gpu_selection, gpu);
  EXPECT_EQ(error_of(s.set_gpu_selection(crypto::uuid_v4(), gpu)).code, "TASK_NOT_FOUND");
  s.records()->registry.find(task->task_id)->request_parameters = json::Value::array();
  EXPECT_EQ(error_of(s.set_gpu_selection(task->task_id, gpu)).code, "INVALID_DATA");

  EXPECT_TRUE(s.execution_settled(std::nullopt));
  EXPECT_TRUE(s.execution_settled(crypto::uuid_v4()));

  // The records folder is created below a root that does not exist yet, and claimed once.
  const stdfs::path records = root_ / "new" / "root" / ".cli-task-records";
  auto first = claim(records);
  ASSERT_TRUE(first) << first.error().display();
  auto second = claim(records);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "TASK_BUSY");
  EXPECT_TRUE(second.error().message.starts_with("CLI task records are already in use: "));
  first = std::unexpected(ServiceError());  // closing the file releases the claim
  EXPECT_TRUE(claim(records));
}

}  // namespace
}  // namespace tz::tasks
