// Run finishing's details, the continuation of a project whose files are gone, and the adoption
// of catalogue projects.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "tasks/service/fake_run.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/snapshots.h"
#include "tasks/task_fixture.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFactory;

// Each call makes a new directory with a random name, so tests running side by side don't share
// files. The caller removes it.
stdfs::path fresh_folder() {
  stdfs::path p = stdfs::temp_directory_path() / ("tasksvc-" + crypto::uuid_v4());
  stdfs::create_directories(p);
  return p;
}

// Polls every 5 ms for up to 20 s. The ASSERT returns only from this helper, so on a timeout the
// test is marked failed but its body goes on.
void wait_settled(TaskService& s, const Uuid& run_id) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!s.execution_settled(run_id) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s.execution_settled(run_id));
}

// A file that can't be read comes back as an empty string. A check that some text is absent
// therefore passes on a missing file too, and means something only beside a check that other text
// is present.
std::string read_text(const stdfs::path& p) {
  auto b = fs::read_file_nofollow(p, 1 << 24);
  return b ? *b : std::string();
}

// Holds the run inside its body, plants two trainer executions and a log in its record, deletes
// the log's file, then lets the run end to see what finishing makes of each.
TEST(TaskFinish, OpenTrainerRunsEndAndADeletedLogHasNoEnd) {
  const stdfs::path root = fresh_folder();
  std::ofstream(root / "walk.mp4") << "x";
  testing::HeldRun held;
  FakeFactory f = held.factory();
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(f.factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt);
  // The body must be blocked before the record is edited; otherwise the run could finish first and
  // the planted values would miss the finishing step.
  held.wait_entered();
  std::ofstream(root / "run.log") << "some output";
  {
    // The handle lives only in this block, so it is gone before the run is released and the
    // service has to update the same record.
    auto records = s.records();
    TaskRun& run = records->registry.find(task->task_id)->runs.back();
    BrushExecutionSnapshot open;
    open.processId = 7;
    // An exit code without an end time is contradictory on purpose: finishing is expected to set
    // the end and clear the code.
    open.exitCode = 3;
    BrushExecutionSnapshot ended;
    ended.processId = 6;
    // A fixed past time, so the equality check below would notice if finishing stamped a new end
    // on an execution that already had one.
    ended.endedAt = testing::at_second(5);
    ended.exitCode = 0;
    run.brush_executions = {ended, open};
    json::Value log = json::Value::object();
    log.set("path", (root / "run.log").string());
    run.logs["run"] = log;
  }
  // The file goes while its log entry stays in the run, so finishing meets an entry whose end it
  // can't measure.
  stdfs::remove(root / "run.log");
  // This token is only a gate that lets the body return. The run's own token stays uncancelled, so
  // the result is an empty object and the task ends Completed rather than cancelled.
  held.release->cancel();
  wait_settled(s, *receipt->run_id);
  const TaskRecord done = *s.get(task->task_id);
  EXPECT_EQ(done.status, TaskStatus::Completed);
  const auto& executions = done.runs.back().brush_executions;
  // Index 0 is the execution that had already ended and must be unchanged; index 1 is the open
  // one.
  EXPECT_EQ(executions[0].endedAt, testing::at_second(5));
  EXPECT_EQ(executions[0].exitCode, 0);
  EXPECT_TRUE(executions[1].endedAt);
  EXPECT_FALSE(executions[1].exitCode);
  // The "end" key must be present and hold null: find gives a pointer that is dereferenced here,
  // so leaving the key out is not the same as having no end.
  EXPECT_TRUE(done.runs.back().logs.at("run").find("end")->is_null());

  // A finish for a run that is no longer the task's changes nothing, in memory or on disk.
  const std::string file = read_text(s.registry_path());
  // Built directly instead of through the factory, and passed below with a random run id, so
  // neither the run nor the id belongs to the task.
  auto stale = std::make_shared<testing::FakeRun>(f.script, RunSettings{}, RunObservers{});
  s.finish(task->task_id, crypto::uuid_v4(), stale, fail_message("late"));
  // Comparing the revision catches a change in memory, and comparing the whole file text catches a
  // write to disk, even one that leaves the revision alone.
  EXPECT_EQ(s.get(task->task_id)->revision, done.revision);
  EXPECT_EQ(read_text(s.registry_path()), file);
  stdfs::remove_all(root);
}

// The runner's checkpoints report the configuration without the generation policy; the end of
// the run reads the project's saved state back, so the finished task shows the policy it ran with
// and that it was retried.
TEST(TaskFinish, AFinishedRunKeepsThePolicyAndTheRetryItsProjectSaved) {
  const stdfs::path root = fresh_folder();
  const stdfs::path project = root / "walk_1";
  stdfs::create_directories(project);
  std::ofstream(root / "walk.mp4") << "x";
  auto state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                       project::ProjectInputType::Video);
  state.generation_policy = media::GenerationPolicy{};
  state.brush_training.oom_retry_started = true;
  std::ofstream(project / "state.json") << state.to_json().pretty();
  FakeFactory f;
  // The body neither creates nor binds a project, so this context is where the service learns
  // which folder holds the saved state.
  f.script.context.project_path = project;
  f.script.body = [state](const RunObservers& o, const CancellationToken&, const std::string&) {
    o.on_update(ActualConfiguration{checkpoint_snapshot(state)});
    return Result<json::Value>(json::Value::object());
  };
  // factory() copies the script when it is called, so the context and the body have to be set
  // before this line.
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(f.factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  ASSERT_TRUE(task);
  auto receipt = s.start(task->task_id, {});
  ASSERT_TRUE(receipt) << receipt.error().display();
  wait_settled(s, *receipt->run_id);
  // As the next start of the program reads it.
  auto done = TaskService::at(root / "svc").get(task->task_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, TaskStatus::Completed);
  ASSERT_TRUE(done->generation_policy);
  EXPECT_EQ(done->generation_policy->version, media::GenerationPolicy::kCurrentVersion);
  EXPECT_TRUE(done->automatically_retried);
  ASSERT_TRUE(done->actual_configuration);
  const json::Value* saved = done->actual_configuration->find("generation_policy");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(*saved, state.generation_policy->to_json());
  EXPECT_EQ(*done->actual_configuration->find("automatically_retried"), json::Value(true));
  stdfs::remove_all(root);
}

// Runs the same continuation twice, first with no state.json and then with an unreadable one, to
// tell the two error codes apart.
TEST(TaskContinue, AProjectWithoutItsStateIsRefusedAndTheStepIsLogged) {
  const stdfs::path root = fresh_folder();
  const stdfs::path project = root / "p";
  stdfs::create_directories(project);
  std::ofstream(root / "walk.mp4") << "x";
  FakeFactory f;
  f.script.body = [](const RunObservers&, const CancellationToken&, const std::string&) {
    return Result<json::Value>(json::Value::object());
  };
  TaskService s = TaskService::at(root / "svc").with_pipeline_factory(f.factory());
  CreateRequest r;
  r.input_path = root / "walk.mp4";
  r.projects_root = root;
  auto task = s.create(r);
  const Uuid run_id = crypto::uuid_v4();
  {
    // Puts the task by hand into the position of one whose run failed after its project was made.
    // No run was started, so the run list checked below stays empty unless the continuation builds
    // one.
    auto records = s.records();
    TaskRecord& t = *records->registry.find(task->task_id);
    t.status = TaskStatus::Failed;
    t.run_id = run_id;
    t.project_id = crypto::uuid_v4();
    t.project_path = project;
  }
  // The run id passed is the one just stored in the task, so the refusal comes from the missing
  // state and not from a mismatched run.
  auto refused = s.continue_identified(task->task_id, run_id, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "IO_ERROR");
  EXPECT_EQ(refused.error().details->find("preparation")->find("operation")->as_string(),
            "read_retry_state");
  // The failure is kept for a report, its tail the preparation's own journal lines, and the
  // message shown no longer names the project's folder.
  const json::Value* failure_id = refused.error().details->find("failureId");
  ASSERT_TRUE(failure_id);
  const auto snapshot = s.diagnostics().snapshot(failure_id->as_string());
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->log_tail.find("status=failed operation=read_retry_state"), std::string::npos)
      << snapshot->log_tail;
  EXPECT_EQ(refused.error().message.find(project.string()), std::string::npos)
      << refused.error().message;
  const std::string log = read_text(project / "logs" / "retry-preparation.log");
  EXPECT_NE(log.find("status=failed operation=read_retry_state path_role=project_state"),
            std::string::npos)
      << log;
  // The task already knows its project, so only the state step is logged; the project step belongs
  // to continuing a catalogued project without a task.
  EXPECT_EQ(log.find("read_retry_project"), std::string::npos) << log;
  EXPECT_TRUE(f.runs->empty());
  EXPECT_FALSE(lock_held_elsewhere(s.lock_path()));

  // A state that is there but does not read: the step's failure is a task error.
  std::ofstream(project / "state.json") << "{";
  // The same task and run id are accepted for a second attempt, so the first refusal has not used
  // them up. This time the file opens but its JSON is cut short, which gives TASK_ERROR instead of
  // IO_ERROR.
  auto damaged = s.continue_identified(task->task_id, run_id, {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "TASK_ERROR");
  EXPECT_EQ(damaged.error().details->find("code")->as_string(), "TASK_ERROR");
  EXPECT_TRUE(f.runs->empty());
  stdfs::remove_all(root);
}

// The catalogue lives in the user's data folder: each test gets its own.
class CatalogueImport : public ::testing::Test {
 protected:
  // The old values are saved before either variable is changed. They are copied into strings
  // because a pointer from getenv may not survive a later setenv, and nullopt keeps "was not set"
  // apart from "was empty".
  void SetUp() override {
    home_ = fresh_folder();
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", home_.c_str(), 1);
    // Set as well as HOME because XDG_DATA_HOME, when present, takes precedence over the default
    // folder under HOME; a value inherited from the user would lead to the real catalogue.
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  // Runs even when an ASSERT has ended the test early, so the environment is restored and the
  // folder removed here and not at the end of each test.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    stdfs::remove_all(home_);
  }

  // A project folder registered in the catalogue.
  project::ProjectMetadata add_project(const std::string& name, project::ProjectStatus status,
                                       std::optional<Uuid> task = std::nullopt, int logs = 0) {
    const stdfs::path folder = home_ / "projects" / name;
    stdfs::create_directories(folder / "logs");
    project::ProjectMetadata m;
    m.id = crypto::uuid_v4();
    m.workspace_task_id = task;
    m.name = name;
    m.project_path = folder;
    // The fixture doesn't create this video; adopting a project does not depend on its source
    // being there.
    m.source_path = home_ / "walk.mp4";
    m.status = status;
    m.created_at = std::chrono::system_clock::now();
    // EXPECT is used because ASSERT can't be used in a function that returns a value. A failed
    // write is reported, but the helper carries on.
    EXPECT_TRUE(fs::atomic_write_json(folder / "project.json", m.to_json()));
    EXPECT_TRUE(fs::atomic_write_json(folder / "state.json",
                                      project::PipelineStateFile::created_for(
                                          presets::Quality::Fast, project::ProjectInputType::Video)
                                          .to_json()));
    for (int i = 0; i < logs; ++i)
      std::ofstream(folder / "logs" / ("step-" + std::to_string(i) + ".log")) << "line\n";
    EXPECT_TRUE(project::register_project(m.id, folder));
    return m;
  }
  stdfs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CatalogueImport, AdoptsEachProjectOnceWithItsLogs) {
  project::ProjectMetadata failed =
      add_project("failed", project::ProjectStatus::Completed, std::nullopt, 40);
  // The status stays Completed, yet the import must still turn this message into a pipeline_failed
  // error on the task.
  failed.failure_message = "训练失败";
  ASSERT_TRUE(fs::atomic_write_json(failed.project_path / "project.json", failed.to_json()));
  // Marked Running with no process generating it, as after a run that was cut off. The import must
  // mark it Interrupted, both in the task and in project.json.
  const project::ProjectMetadata cut = add_project("cut", project::ProjectStatus::Running);

  TaskService s = TaskService::at(home_ / "svc");
  ASSERT_TRUE(s.import_projects());
  auto tasks = *s.all();
  ASSERT_EQ(tasks.size(), 2u);
  for (const TaskRecord& t : tasks) {
    ASSERT_EQ(t.runs.size(), 1u);
    EXPECT_EQ(t.runs[0].kind, "legacy");
    if (t.project_id == failed.id) {
      // The project has 40 log files, and the adopted run takes in 32 of them.
      EXPECT_EQ(t.runs[0].logs.size(), 32u);
      ASSERT_TRUE(t.error);
      EXPECT_EQ(t.error->code, "pipeline_failed");
      EXPECT_EQ(t.error->message, "训练失败");
    } else {
      EXPECT_EQ(t.status, TaskStatus::Interrupted);
    }
  }
  auto rewritten = project::ProjectManager::read_metadata(cut.project_path / "project.json");
  EXPECT_EQ(rewritten->status, project::ProjectStatus::Interrupted);
  // A second import finds both projects already known, so the count stays at two.
  ASSERT_TRUE(s.import_projects());
  EXPECT_EQ(s.all()->size(), 2u);
}

// A finished multi-source project whose checkpoint left a source out says so in its result.
TEST_F(CatalogueImport, TheResultOfAProjectThatLeftASourceOutWarnsOfIt) {
  project::ProjectMetadata m = add_project("partial", project::ProjectStatus::Completed);
  project::ProjectOutput output;
  // Only the path is recorded and no file is written there; the task gets its result from the
  // metadata.
  output.final_ply = m.project_path / "output/final.ply";
  m.output = output;
  ASSERT_TRUE(fs::atomic_write_json(m.project_path / "project.json", m.to_json()));
  auto material = [&](const char* id, const char* file) {
    pipeline::MaterialInput item =
        pipeline::new_material(pipeline::InputSource::video(home_ / file));
    // Replaces the id given by new_material, so that the unused list below can refer to the
    // material as "b".
    item.id = id;
    return item;
  };
  pipeline::InputCheckpoint checkpoint = pipeline::InputCheckpoint::make(
      pipeline::GenerationInputs::materials({material("a", "walk.mp4"), material("b", "run.mp4")}));
  // The list holds material ids while the warning shows file names: "b" was made from run.mp4, so
  // that is the name expected in the text.
  checkpoint.unused = {"b"};
  auto state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                       project::ProjectInputType::Images);
  pipeline::set_input_checkpoint(state, checkpoint);
  ASSERT_TRUE(fs::atomic_write_json(m.project_path / "state.json", state.to_json()));

  TaskService s = TaskService::at(home_ / "svc");
  ASSERT_TRUE(s.import_projects());
  const TaskRecord adopted = s.all()->at(0);
  ASSERT_TRUE(adopted.result);
  EXPECT_EQ(adopted.result->find("warning")->as_string(),
            "部分素材未能参与生成：run.mp4。本次仅使用已连接到同一场景的素材。");
}

TEST_F(CatalogueImport, ReLinksTheTaskNamedByTheProject) {
  TaskRecord waiting;
  waiting.task_id = crypto::uuid_v4();
  waiting.task_kind = "generation";
  waiting.status = TaskStatus::Interrupted;
  waiting.revision = 3;
  TaskRun run;
  run.run_id = crypto::uuid_v4();
  run.kind = "start";
  waiting.runs.push_back(run);
  waiting.run_id = run.run_id;
  TaskService s = TaskService::at(home_ / "svc");
  ASSERT_TRUE(s.initialize());
  // The record goes straight into the registry, and the temporary handle ends with this statement,
  // before the import needs the registry.
  s.records()->registry.put(waiting.task_id, waiting);
  const auto m = add_project("linked", project::ProjectStatus::Failed, waiting.task_id, 2);
  ASSERT_TRUE(s.import_projects());
  auto tasks = *s.all();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, waiting.task_id);
  EXPECT_EQ(tasks[0].project_id, m.id);
  EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
  // The import raises revision 3 to 4: linking the project, changing the status and adding the two
  // logs count as one change.
  EXPECT_EQ(tasks[0].revision, 4u);
  EXPECT_EQ(tasks[0].runs.back().logs.size(), 2u);
}

TEST_F(CatalogueImport, LeavesAloneAProjectThatAnotherProcessIsGenerating) {
  const project::ProjectMetadata live = add_project("live", project::ProjectStatus::Running);
  TaskService s = TaskService::at(home_ / "svc");
  // flock creates the lock file if needed but not its parent folder, so the folder has to exist
  // before the child starts.
  stdfs::create_directories(s.lock_path().parent_path());
  pid_t holder = fork();
  if (holder == 0) {
    // Gives the child its own process group, so the kill below reaches both flock and the sleep it
    // starts, and not the test itself.
    setpgid(0, 0);
    // As another process of this user's: its lock file is 0600.
    ::umask(077);
    // With -o the lock's descriptor is closed before sleep starts, so flock alone holds the lock
    // while it waits for sleep. execl returns only on failure, and _exit then leaves without
    // running the test program's exit handlers in the child.
    execl("/usr/bin/flock", "flock", "-o", s.lock_path().c_str(), "sleep", "60", (char*)nullptr);
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The child takes the lock at its own pace; importing before it has done so would treat the
  // project as abandoned.
  while (!lock_held_elsewhere(s.lock_path()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s.import_projects());
  EXPECT_TRUE(s.all()->empty());
  // Unlike the cut-off project in the adoption test, this one must keep its Running status on
  // disk, since its generation is still under way.
  EXPECT_EQ(project::ProjectManager::read_metadata(live.project_path / "project.json")->status,
            project::ProjectStatus::Running);
  kill(-holder, SIGKILL);
  // Waits until the holder is really gone, and its lock with it, so the next import sees a free
  // lock and adopts the project.
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(s.import_projects());
  EXPECT_EQ(s.all()->size(), 1u);
}

TEST_F(CatalogueImport, AnAdoptedReshootNamesItsSourceProject) {
  project::ProjectMetadata m = add_project("walk_补拍", project::ProjectStatus::Completed);
  project::ReshootProvenance reshoot;
  reshoot.source_project_id = crypto::uuid_v4();
  // No project is created or registered at this path; the adopted task takes the source's id from
  // the provenance alone.
  reshoot.source_project_path = home_ / "projects" / "walk";
  m.reshoot = reshoot;
  ASSERT_TRUE(fs::atomic_write_json(m.project_path / "project.json", m.to_json()));
  add_project("plain", project::ProjectStatus::Completed);
  TaskService s = TaskService::at(home_ / "svc");
  ASSERT_TRUE(s.import_projects());
  // Read back from tasks.json, as the next start sees them.
  TaskService again = TaskService::at(home_ / "svc");
  auto tasks = *again.all();
  ASSERT_EQ(tasks.size(), 2u);
  for (const TaskRecord& t : tasks) {
    if (t.project_id == m.id) {
      EXPECT_EQ(t.task_kind, "reshoot");
      EXPECT_EQ(t.source_project_id, std::optional<Uuid>(reshoot.source_project_id));
    } else {
      EXPECT_EQ(t.task_kind, "generation");
      EXPECT_FALSE(t.source_project_id);
    }
  }
}

// Continuing a catalogued project that no task knows checks the catalogue entry, project.json and
// state.json in turn, each step in the project's retry-preparation log.
TEST_F(CatalogueImport, AContinuationRecordsItsThreeStepsAlsoWhenTheProjectFileIsDamaged) {
  TaskService s = TaskService::at(home_ / "svc");
  const auto damaged = add_project("damaged", project::ProjectStatus::Failed);
  // The project is registered while sound and damaged afterwards, so the catalogue step succeeds
  // and project.json is the first thing to fail.
  std::ofstream(damaged.project_path / "project.json", std::ios::trunc) << "{";
  auto refused = s.resume(damaged.id, {});
  ASSERT_FALSE(refused);
  // The step's block wraps the unreadable data: a task error.
  EXPECT_EQ(refused.error().code, "TASK_ERROR") << refused.error().display();
  const std::string log = read_text(damaged.project_path / "logs" / "retry-preparation.log");
  for (const char* line : {"status=started operation=read_retry_project path_role=project_index",
                           "status=completed operation=read_retry_project path_role=project_index",
                           "status=failed operation=read_retry_project path_role=project_metadata"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The steps stop at the first failure, so the state is not looked at after project.json fails.
  EXPECT_EQ(log.find("project_state"), std::string::npos) << log;

  const auto sound = add_project("sound", project::ProjectStatus::Failed);
  std::ofstream(sound.project_path / "state.json", std::ios::trunc) << "{";
  auto unreadable = s.resume(sound.id, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "TASK_ERROR");
  const std::string steps = read_text(sound.project_path / "logs" / "retry-preparation.log");
  size_t at = 0;
  for (const char* line :
       {"status=completed operation=read_retry_project path_role=project_index",
        "status=completed operation=read_retry_project path_role=project_metadata",
        "status=failed operation=read_retry_state path_role=project_state"}) {
    // Each search starts where the previous line was found, so the three lines must appear in this
    // order. Once one is missing, the position is npos and the later searches fail as well.
    at = steps.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << steps;
  }
  EXPECT_TRUE(s.all()->empty()) << "nothing was adopted";
}

TEST_F(CatalogueImport, PreflightOfAnUnknownProject) {
  TaskService s = TaskService::at(home_ / "svc");
  // The catalogue is still empty here, so the random id has no entry and the answer is "not found"
  // rather than a read failure.
  auto missing = s.preflight_catalog_continuation(crypto::uuid_v4(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "TASK_NOT_FOUND");
  EXPECT_EQ(missing.error().message, "项目任务不存在");
  const auto m = add_project("damaged", project::ProjectStatus::Failed);
  std::ofstream(m.project_path / "state.json", std::ios::trunc) << "{";
  auto damaged = s.preflight_catalog_continuation(m.id, std::nullopt);
  ASSERT_FALSE(damaged);
  // The step's failure carries the step's block around the unreadable data: a task error, as an
  // unreadable file is an I/O error however it is wrapped.
  EXPECT_EQ(damaged.error().code, "TASK_ERROR");
  EXPECT_EQ(damaged.error().details->find("code")->as_string(), "TASK_ERROR");
  // The preflight writes the same journal as a real continuation, so its refusal can be traced in
  // the project's own logs.
  EXPECT_NE(read_text(m.project_path / "logs" / "retry-preparation.log")
                .find("status=failed operation=read_retry_state path_role=project_state"),
            std::string::npos);
}

}  // namespace
}  // namespace tz::tasks
